/*
 * Finds the level of a user, event type or notification by looking for a listed value first and
 * falling back to a default, and turns level strings into integers. The lookups only read a filled
 * PowerLevels; parseLevelString() stands apart from them and serves parsePowerLevel() while the
 * values are being read.
 */
#include "matrix/power_levels.h"

#include <charconv>

namespace brelo::matrix {

// A listed level wins even when it is below the default.
std::int64_t PowerLevels::userLevel(const std::string& userId) const {
  auto it = users.find(userId);
  return it == users.end() ? usersDefault : it->second;
}

std::int64_t PowerLevels::eventLevel(const std::string& eventType, bool isState) const {
  auto it = events.find(eventType);
  if (it != events.end()) return it->second;
  return isState ? stateDefault : eventsDefault;
}

std::int64_t PowerLevels::notificationLevel(const std::string& key) const {
  auto it = notifications.find(key);
  if (it != notifications.end()) return it->second;
  return 50;  // "room", the only key the protocol defines, defaults to 50
}

std::optional<std::int64_t> parseLevelString(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // One sign is already taken, so a second one, as in "+-5", is refused here.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  std::uint64_t magnitude = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  if (negative) {
    // The negative side reaches one further: a magnitude of 2^63 is INT64_MIN, which negating an
    // int64_t cannot produce.
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace brelo::matrix
