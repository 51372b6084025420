/*
 * Turns a room's version text into the number its rules hang on, and derives from that number
 * which keys of an event outlast a redaction. A version that can't be read as 1 to 12 keeps the
 * default number 12, so `redactionKeys` treats it like the latest version without looking at
 * `known`.
 */
#include "matrix/room_version.h"

#include "matrix/redaction.h"

namespace brelo::matrix {

RoomVersionRules RoomVersionRules::of(std::string_view version) {
  RoomVersionRules rules;
  // Two characters at most keep n below 100, so the sum can't overflow. A leading zero is refused:
  // "07" is unknown, not version 7.
  if (version.empty() || version.size() > 2 || version.front() == '0') {
    rules.known = false;
    return rules;
  }
  int n = 0;
  for (char c : version) {
    if (c < '0' || c > '9') {
      rules.known = false;
      return rules;
    }
    n = n * 10 + (c - '0');
  }
  // "13" passes the digit test, gives 1 * 10 + 3 = 13 and is turned down here.
  if (n < 1 || n > kLatestRoomVersion) {
    rules.known = false;
    return rules;
  }
  rules.number = n;
  return rules;
}

// A type without a branch keeps `content` empty, as does m.room.aliases from version 6 on.
RedactionKeys redactionKeys(const RoomVersionRules& rules, std::string_view type) {
  const int v = rules.number;
  RedactionKeys keys;
  keys.topLevel = {"event_id", "type",       "room_id",     "sender",      "state_key", "content",
                   "hashes",   "signatures", "depth",       "prev_events", "auth_events", "origin_server_ts"};
  if (v < 11) keys.topLevel.insert(keys.topLevel.end(), {"prev_state", "origin", "membership"});
  if (type == "m.room.member") {
    keys.content = {"membership"};
    if (v >= 9) keys.content.push_back("join_authorised_via_users_server");
    keys.thirdPartySigned = v >= 11;
  } else if (type == "m.room.create") {
    if (v >= 11) keys.wholeContent = true;
    else keys.content = {"creator"};
  } else if (type == "m.room.join_rules") {
    keys.content = {"join_rule"};
    if (v >= 8) keys.content.push_back("allow");
  } else if (type == "m.room.power_levels") {
    keys.content = {"ban", "events", "events_default", "kick", "redact", "state_default", "users", "users_default"};
    if (v >= 11) keys.content.push_back("invite");
  } else if (type == "m.room.aliases") {
    if (v <= 5) keys.content = {"aliases"};
  } else if (type == "m.room.history_visibility") {
    keys.content = {"history_visibility"};
  } else if (type == "m.room.redaction") {
    if (v >= 11) keys.content = {"redacts"};
  }
  return keys;
}

}  // namespace brelo::matrix
