#pragma once
// A user's presence as the screens read it: its kind and the wall time of the last activity.
// The wire gives that time as an age ("last_active_ago", in ms) measured when the server
// answered, so it is turned into a time once, when the answer arrives.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace brelo::matrix {

struct UserPresence {
  enum class Kind { online, unavailable, offline };
  std::string userId;
  Kind kind = Kind::offline;
  std::optional<std::int64_t> lastActiveMs;  // wall time, ms since the epoch

  bool operator==(const UserPresence&) const = default;
};

// The presence of `content` (an m.presence content or a presence status answer) received at
// `receivedMs`. An unknown or missing "presence" reads as offline; a "last_active_ago" that is
// not a non-negative integer, or one older than the epoch, is left out.
UserPresence presenceFromContent(std::string userId, const nlohmann::json& content, std::int64_t receivedMs);

}  // namespace brelo::matrix
