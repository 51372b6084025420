#pragma once
// Power levels read as a homeserver reads them, by room version: integers everywhere; before
// version 10 also strings of an integer (" +050 "); before version 6 also floats, truncated.
// A value of any other form is ignored and its default applies.
//
//   PowerLevels levels = parsePowerLevels(contentOrNull, room.roomVersion());
//   if (levels.userLevel(sender) >= levels.eventLevel(type, isState)) …

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "matrix/room_version.h"

namespace brelo::matrix {

struct PowerLevels {
  bool present = false;  // the room has an m.room.power_levels event
  std::int64_t usersDefault = 0;
  std::int64_t eventsDefault = 0;
  std::int64_t stateDefault = 50;  // 0 when the room has no power levels at all
  std::int64_t ban = 50;
  std::int64_t kick = 50;
  std::int64_t redact = 50;
  std::int64_t invite = 0;
  std::map<std::string, std::int64_t> users;
  std::map<std::string, std::int64_t> events;
  std::map<std::string, std::int64_t> notifications;  // "room" defaults to 50

  // The listed level of `userId`, else users_default (creators are the caller's business).
  std::int64_t userLevel(const std::string& userId) const;
  std::int64_t eventLevel(const std::string& eventType, bool isState) const;
  std::int64_t notificationLevel(const std::string& key) const;
};

// A string holding an integer as the early room versions allow it.
std::optional<std::int64_t> parseLevelString(std::string_view text);

template <class Json>
std::optional<std::int64_t> parsePowerLevel(const Json& value, const RoomVersionRules& rules) {
  if (value.is_number_unsigned()) {
    auto u = value.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.template get<std::int64_t>();
  if (value.is_number_float() && rules.powerLevelsAsFloats()) {
    double d = std::trunc(value.template get<double>());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string() && rules.powerLevelsAsStrings())
    return parseLevelString(value.template get_ref<const std::string&>());
  return std::nullopt;
}

// `content` is the power levels event's content, or null when the room has none.
template <class Json>
PowerLevels parsePowerLevels(const Json* content, std::string_view roomVersion) {
  PowerLevels pl;
  if (!content) {
    pl.stateDefault = 0;
    return pl;
  }
  pl.present = true;
  if (!content->is_object()) return pl;
  const RoomVersionRules rules = RoomVersionRules::of(roomVersion);
  auto read = [&](const char* key, std::int64_t& out) {
    auto it = content->find(key);
    if (it == content->end()) return;
    if (auto level = parsePowerLevel(*it, rules)) out = *level;
  };
  read("users_default", pl.usersDefault);
  read("events_default", pl.eventsDefault);
  read("state_default", pl.stateDefault);
  read("ban", pl.ban);
  read("kick", pl.kick);
  read("redact", pl.redact);
  read("invite", pl.invite);
  auto readMap = [&](const char* key, std::map<std::string, std::int64_t>& out) {
    auto it = content->find(key);
    if (it == content->end() || !it->is_object()) return;
    for (auto m = it->begin(); m != it->end(); ++m)
      if (auto level = parsePowerLevel(m.value(), rules)) out[m.key()] = *level;
  };
  readMap("users", pl.users);
  readMap("events", pl.events);
  readMap("notifications", pl.notifications);
  return pl;
}

}  // namespace brelo::matrix
