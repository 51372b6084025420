/*
 * Reads a presence object field by field into a UserPresence, starting from an offline user
 * without a known time and overwriting only what it can read.
 */
#include "matrix/presence.h"

#include <nlohmann/json.hpp>

namespace brelo::matrix {

UserPresence presenceFromContent(std::string userId, const nlohmann::json& content, std::int64_t receivedMs) {
  UserPresence out;
  out.userId = std::move(userId);
  if (!content.is_object()) return out;
  if (auto it = content.find("presence"); it != content.end() && it->is_string()) {
    const auto& kind = it->get_ref<const std::string&>();
    if (kind == "online") out.kind = UserPresence::Kind::online;
    else if (kind == "unavailable") out.kind = UserPresence::Kind::unavailable;
  }
  if (auto it = content.find("last_active_ago"); it != content.end() && it->is_number_integer()) {
    // Unsigned values above the signed range and negative ages are not ages.
    if (!(it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX))) {
      const std::int64_t ago = it->get<std::int64_t>();
      // Received at 1000000 with an age of 4000 gives 996000; an age above receivedMs would fall
      // before the epoch.
      if (ago >= 0 && ago <= receivedMs) out.lastActiveMs = receivedMs - ago;
    }
  }
  return out;
}

}  // namespace brelo::matrix
