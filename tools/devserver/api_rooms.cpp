// Rooms: creation, membership, aliases, state, sending, redaction, history, relations, receipts, typing.
#include <glib.h>

#include <algorithm>
#include <optional>

#include "api.h"

namespace brelo::devserver {

namespace {

// Turns a token such as "s42" into position 42, written to `position`; the returned string is just
// the token again, and the callers here use only the position. A position lies between events:
// reading backward takes the events at or before it, reading forward those after it, so one token
// works in both directions.
std::string parseToken(const std::string& token, std::int64_t& position) {
  // Tokens are stream positions: "s<position>".
  if (token.size() < 2 || token[0] != 's') fail(400, "M_INVALID_PARAM", "Unknown token");
  try {
    std::size_t used = 0;
    position = std::stoll(token.substr(1), &used);
    // std::stoll stops at the first character that is no digit, so the count of characters read is
    // compared with the length. "s42x" reads 2 of 3 characters and is refused, and so is "s-1".
    // The exception thrown here lands in the catch below, so every malformed token gets the same
    // answer.
    if (used != token.size() - 1 || position < 0) throw std::invalid_argument("token");
  } catch (const std::exception&) {
    fail(400, "M_INVALID_PARAM", "Unknown token");
  }
  return token;
}

// The inverse of parseToken: position 42 becomes "s42". Both must change together, as clients send
// these tokens back as `from`, `to` and `at`.
std::string makeToken(std::int64_t position) { return "s" + std::to_string(position); }

// An absent limit gives `fallback`, which is not held to `max`, so callers must pass a fallback
// within their own range. A given limit is cut silently: 5000 becomes 1000 by default, or 100 for
// the context route. Zero is accepted and gives an empty page.
std::size_t parseLimit(const Request& request, std::size_t fallback, std::size_t max = 1000) {
  if (!request.hasQuery("limit")) return fallback;
  try {
    long long value = std::stoll(request.queryValue("limit"));
    if (value < 0) fail(400, "M_INVALID_PARAM", "limit must not be negative");
    return std::min<std::size_t>(static_cast<std::size_t>(value), max);
  } catch (const std::logic_error&) {
    fail(400, "M_INVALID_PARAM", "limit must be a number");
  }
}

// Without a filter the result is an empty object, which eventPassesFilter lets everything through,
// so callers need no separate case. A given filter is checked once here, before the code that
// reads its lists runs.
Json parseFilterParam(const Request& request) {
  if (!request.hasQuery("filter")) return Json::object();
  Json filter = parseRequestJson(request.queryValue("filter"), "filter");
  checkEventFilter(filter, "filter");
  return filter;
}

bool matchesPattern(const std::string& value, const std::string& pattern) {
  // Event type filters accept a trailing "*".
  if (!pattern.empty() && pattern.back() == '*') return value.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
  return value == pattern;
}

// An empty list matches nothing, so an empty `types` filter shuts out every event while an empty
// `not_types` shuts out none. Items that are not strings are passed over.
bool listMatches(const Json& list, const std::string& value) {
  for (const auto& item : list) {
    if (item.is_string() && matchesPattern(value, item.get<std::string>())) return true;
  }
  return false;
}

// The room must exist and the user must be (or have been) a member to read it.
Room& readableRoom(Homeserver& hs, Request& request, const std::string& roomId) {
  Room* room = hs.findRoom(roomId);
  // A room that does not exist is answered with the same error as one the user was never in, so
  // the answer does not tell the two apart.
  if (!room) fail(403, "M_FORBIDDEN", "You are not a member of this room");
  const auto membership = room->membership(request.user->id);
  if (membership == "join") return *room;
  // Past this point the user is not joined. A world-readable room is open to anyone; otherwise
  // only a former member gets in, and an invited or knocking user is refused. Callers must still
  // cut what they return with readableUntil, since the reference gives access to the whole room.
  const Json* visibility = room->stateContent("m.room.history_visibility");
  if (visibility && stringAt(*visibility, "history_visibility") == "world_readable") return *room;
  if (membership == "leave" || membership == "ban") {
    // Former members read up to their departure.
    return *room;
  }
  fail(403, "M_FORBIDDEN", "You are not a member of this room");
}

// The last stream position the user may read in the room: their departure for a former member.
std::int64_t readableUntil(const Room& room, const std::string& user) {
  const auto membership = room.membership(user);
  if (membership == "leave" || membership == "ban") {
    // The user's own member event is the current state for that key, so for someone who left or
    // was banned its stream position is the moment of departure. If that event has position 40,
    // nothing after 40 is shown to them.
    auto it = room.state.find({"m.room.member", user});
    if (it != room.state.end()) return it->second->stream;
  }
  // No bound for everyone else. Callers take the minimum with another position or compare against
  // it, so the largest value needs no special case.
  return INT64_MAX;
}

// Builds the content of a member event from the target's current profile. The profile is copied
// into the event, and a user this server does not know gets the membership alone. From the request
// body only a string `reason` is taken over, so a client cannot set other fields this way.
Json memberContent(Homeserver& hs, const std::string& userId, const std::string& membership, const Json& body) {
  Json content = {{"membership", membership}};
  if (User* user = hs.findUser(userId)) {
    if (!user->displayName.empty()) content["displayname"] = user->displayName;
    if (!user->avatarUrl.empty()) content["avatar_url"] = user->avatarUrl;
  }
  if (body.contains("reason") && body["reason"].is_string()) content["reason"] = body["reason"];
  return content;
}

// The shared path of join, invite, leave, kick, ban and unban. `sender` is who acts and `target`
// whose membership changes; the target is the state key, so the new event takes the place of that
// user's previous membership. For a join or a leave the two are the same user.
EventPtr changeMembership(Homeserver& hs, Room& room, const std::string& sender, const std::string& target,
                          const std::string& membership, const Json& body) {
  Json content = memberContent(hs, target, membership, body);
  // A departure carries no profile, only the membership and perhaps a reason, so the name and
  // avatar that memberContent filled in are taken out again.
  if (membership == "leave" || membership == "ban") {
    content.erase("displayname");
    content.erase("avatar_url");
  }
  return hs.sendEvent(room, {{"type", "m.room.member"}, {"sender", sender}, {"state_key", target}, {"content", content}});
}

// Transactions are stored per user, so the device id in the key keeps two devices of one user
// apart when both pick the same transaction id. The scope keeps a send and a redaction apart, and
// also the same id used in two rooms. The request must carry a device.
std::string transactionKey(const Request& request, const std::string& scope, const std::string& txnId) {
  return request.device->id + "\n" + scope + "\n" + txnId;
}

// The answer of a transaction this user already made: the event it created, again.
std::optional<Response> repeatedTransaction(const Request& request, const std::string& key) {
  // An empty result means the transaction is new and the caller goes on with the work. The caller
  // also has to store the event id under the same key afterwards, or a retry would create a second
  // event.
  auto known = request.user->transactions.find(key);
  if (known == request.user->transactions.end()) return std::nullopt;
  Response r;
  r.json = {{"event_id", known->second}};
  return r;
}

// The length is counted in bytes, not characters; 255 still passes.
void checkEventType(const std::string& type) {
  if (type.empty() || type.size() > 255) fail(400, "M_INVALID_PARAM", "Bad event type");
}

// Run by the timers that the typing route starts. The room is looked up again by id, and a room
// that is gone is simply ignored.
void expireTyping(Homeserver& hs, const std::string& roomId) {
  Room* room = hs.findRoom(roomId);
  if (!room) return;
  const auto now = nowMs();
  bool changed = false;
  for (auto it = room->typing.begin(); it != room->typing.end();) {
    // The stored value is the time the notice ends, not when it began. A user who renewed their
    // notice has a later end, so the timer of the earlier request finds nothing to remove and the
    // newer timer does the work.
    if (it->second <= now) {
      // erase returns the next entry, so the iterator moves on by itself only in the other branch;
      // advancing in both would skip an entry.
      it = room->typing.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  // Several timers can run for one notice, so the stream moves and listeners are called only when
  // an entry really went away.
  if (changed) {
    room->typingStream = hs.nextStream();
    if (hs.onChange) hs.onChange();
  }
}

// The data a typing timer carries. It keeps the room's id rather than a pointer, so the room need
// not exist when the timer fires; the Homeserver pointer, on the other hand, must still be valid
// then.
struct TypingTimer {
  Homeserver* hs;
  std::string roomId;
};

// Events are rendered for the asking user and device, so the result belongs to this request and
// must not be reused for another one.
Json eventsJson(Homeserver& hs, const std::vector<EventPtr>& events, const Request& request) {
  Json out = Json::array();
  for (const auto& event : events) out.push_back(hs.clientEvent(*event, request.user->id, request.device->id));
  return out;
}

// Member events for the senders of `events`, for lazy loading.
Json lazyMembers(Homeserver& hs, const Room& room, const std::vector<EventPtr>& events, std::int64_t at,
                 const Request& request) {
  // A set, so a sender with many events in the page gets one member event, and the order of
  // `events` does not matter.
  std::set<std::string> senders;
  for (const auto& event : events) senders.insert(event->sender());
  StateMap state = room.stateAt(at);
  Json out = Json::array();
  for (const auto& sender : senders) {
    auto it = state.find({"m.room.member", sender});
    // A sender without a member event at position `at` is left out, not reported as an error.
    if (it != state.end()) out.push_back(hs.clientEvent(*it->second, request.user->id, request.device->id));
  }
  return out;
}

// Each condition that is present must hold; one that is absent does not restrict. With `types`
// ["m.room.*"] and `not_types` ["m.room.member"], a name event passes and a member event does not,
// because exclusion wins over inclusion. The sender lists go through the same matching, so a
// trailing star works there too.
bool eventPassesFilter(const Event& event, const Json& filter) {
  if (filter.contains("types") && !listMatches(filter["types"], event.type())) return false;
  if (filter.contains("not_types") && listMatches(filter["not_types"], event.type())) return false;
  if (filter.contains("senders") && !listMatches(filter["senders"], event.sender())) return false;
  if (filter.contains("not_senders") && listMatches(filter["not_senders"], event.sender())) return false;
  if (filter.contains("contains_url") && filter["contains_url"].is_boolean()) {
    // Only the presence of a top-level `url` in the content counts, whatever its value; a url
    // nested deeper is not seen.
    bool hasUrl = event.json["content"].contains("url");
    if (hasUrl != filter["contains_url"].get<bool>()) return false;
  }
  return true;
}

}  // namespace

void addRoomRoutes(Router& router, Homeserver& hs) {
  router.add("POST", "createRoom", [&hs](Request& request) {
    Response r;
    r.json = hs.createRoom(*request.user, request.json());
    return r;
  });

  // Serves both join routes. An alias is resolved to a room id first, and the answer holds that id
  // even when the client sent an alias. Anything that starts with neither "#" nor "!" is refused
  // before the lookup.
  auto join = [&hs](Request& request, const std::string& idOrAlias) {
    std::string roomId = idOrAlias;
    if (!idOrAlias.empty() && idOrAlias[0] == '#') {
      roomId = hs.resolveAlias(idOrAlias);
      if (roomId.empty()) fail(404, "M_NOT_FOUND", "Room alias " + idOrAlias + " not found");
    } else if (idOrAlias.empty() || idOrAlias[0] != '!') {
      fail(400, "M_INVALID_PARAM", "Not a room id or alias");
    }
    Room* room = hs.findRoom(roomId);
    if (!room) fail(404, "M_NOT_FOUND", "Unknown room");
    const Json& body = request.json();
    // Joining a room one is already in succeeds without a new member event, so a repeated request
    // leaves no trace in the timeline. The room is taken off the forgotten list in either case.
    if (room->membership(request.user->id) != "join") {
      changeMembership(hs, *room, request.user->id, request.user->id, "join", body);
    }
    request.user->forgottenRooms.erase(roomId);
    Response r;
    r.json = {{"room_id", roomId}};
    return r;
  };
  router.add("POST", "join/{roomIdOrAlias}", [join](Request& request) { return join(request, request.params[0]); });
  router.add("POST", "rooms/{roomId}/join", [join](Request& request) { return join(request, request.params[0]); });

  router.add("POST", "rooms/{roomId}/invite", [&hs](Request& request) {
    Room& room = hs.requireRoom(request.params[0]);
    const Json& body = request.json();
    const std::string target = requireString(body, "user_id");
    if (!hs.findUser(target)) fail(404, "M_NOT_FOUND", "Unknown user " + target);
    if (room.membership(request.user->id) != "join") fail(403, "M_FORBIDDEN", "You are not in this room");
    changeMembership(hs, room, request.user->id, target, "invite", body);
    return Response{};
  });

  router.add("POST", "rooms/{roomId}/leave", [&hs](Request& request) {
    Room* room = hs.findRoom(request.params[0]);
    if (!room) fail(404, "M_NOT_FOUND", "Unknown room");
    const auto membership = room->membership(request.user->id);
    // Leaving twice is a success with no new event. This has to come before the change below: for
    // a banned user, a "leave" event would otherwise be sent on top of the ban. An invited user
    // passes on, so leaving also declines an invitation.
    if (membership == "leave" || membership == "ban") return Response{};
    if (membership.empty()) fail(403, "M_FORBIDDEN", "You are not in this room");
    changeMembership(hs, *room, request.user->id, request.user->id, "leave", request.json());
    return Response{};
  });

  // Kick and unban both end in "leave", so the membership alone cannot tell them apart and the
  // last path segment decides which check applies. Kick needs a target who is joined, invited or
  // knocking; unban needs a banned one. A kick therefore cannot lift a ban. Ban itself has no
  // condition here on the target's current membership.
  auto moderate = [&hs](const std::string& membership) {
    return [&hs, membership](Request& request) {
      Room& room = hs.requireRoom(request.params[0]);
      const Json& body = request.json();
      const std::string target = requireString(body, "user_id");
      const auto current = room.membership(target);
      if (membership == "leave" && request.segments.back() == "kick" && current != "join" && current != "invite" &&
          current != "knock") {
        fail(403, "M_FORBIDDEN", target + " is not in the room");
      }
      if (request.segments.back() == "unban" && current != "ban") fail(403, "M_FORBIDDEN", target + " is not banned");
      changeMembership(hs, room, request.user->id, target, membership, body);
      return Response{};
    };
  };
  router.add("POST", "rooms/{roomId}/kick", moderate("leave"));
  router.add("POST", "rooms/{roomId}/ban", moderate("ban"));
  router.add("POST", "rooms/{roomId}/unban", moderate("leave"));

  router.add("POST", "rooms/{roomId}/forget", [&hs](Request& request) {
    Room* room = hs.findRoom(request.params[0]);
    if (!room) fail(404, "M_NOT_FOUND", "Unknown room");
    const auto membership = room->membership(request.user->id);
    // Only a joined or invited user is stopped. The mark is kept per user and the room itself
    // stays as it is; a later join removes the mark again.
    if (membership == "join" || membership == "invite") fail(400, "M_UNKNOWN", "You are still in this room");
    request.user->forgottenRooms.insert(room->id);
    hs.touchUser(request.user->id);
    return Response{};
  });

  router.add("GET", "joined_rooms", [&hs](Request& request) {
    Json list = Json::array();
    for (Room* room : hs.roomsOf(request.user->id, "join")) list.push_back(room->id);
    Response r;
    r.json = {{"joined_rooms", list}};
    return r;
  });

  // Aliases and the directory.
  router.add(
      "GET", "directory/room/{roomAlias}",
      [&hs](Request& request) {
        auto roomId = hs.resolveAlias(request.params[0]);
        if (roomId.empty()) fail(404, "M_NOT_FOUND", "Room alias " + request.params[0] + " not found");
        Response r;
        r.json = {{"room_id", roomId}, {"servers", {hs.serverName()}}};
        return r;
      },
      Auth::Optional);
  router.add("PUT", "directory/room/{roomAlias}", [&hs](Request& request) {
    const auto& alias = request.params[0];
    const std::string suffix = ":" + hs.serverName();
    // The length test comes before compare, because the subtraction there would wrap around for an
    // alias shorter than the suffix.
    if (alias.size() < 2 || alias[0] != '#' || alias.size() <= suffix.size() ||
        alias.compare(alias.size() - suffix.size(), suffix.size(), suffix) != 0) {
      fail(400, "M_INVALID_PARAM", "Alias must be on this server");
    }
    // The localpart is what remains without the "#" and the suffix. For "#dev:host" the suffix
    // ":host" has 5 characters, so 9 - 1 - 5 = 3 are taken from index 1, giving "dev".
    if (!validAliasLocalpart(alias.substr(1, alias.size() - 1 - suffix.size()))) {
      fail(400, "M_INVALID_PARAM", "Invalid room alias");
    }
    const std::string roomId = requireString(request.json(), "room_id");
    Room& room = hs.requireRoom(roomId);
    if (room.membership(request.user->id) != "join") fail(403, "M_FORBIDDEN", "You are not in this room");
    // An existing alias is never moved to another room, not even by its creator; it must be
    // deleted first. Pointing it again at the room it already names is a conflict too.
    if (!hs.resolveAlias(alias).empty()) fail(409, "M_UNKNOWN", "Room alias " + alias + " already exists");
    hs.setAlias(alias, roomId, request.user->id);
    return Response{};
  });
  router.add("DELETE", "directory/room/{roomAlias}", [&hs](Request& request) {
    const auto& alias = request.params[0];
    auto roomId = hs.resolveAlias(alias);
    if (roomId.empty()) fail(404, "M_NOT_FOUND", "Room alias not found");
    Room* room = hs.findRoom(roomId);
    // There are two ways to be allowed. The creator may remove the alias even after leaving the
    // room. Anyone else must be joined and hold the level needed to send the canonical alias state
    // event, and that way needs the room to exist.
    bool mayRemove = hs.aliasCreators[alias] == request.user->id;
    if (room && hs.powerLevel(*room, request.user->id) >= hs.eventLevel(*room, "m.room.canonical_alias", true) &&
        room->membership(request.user->id) == "join") {
      mayRemove = true;
    }
    if (!mayRemove) fail(403, "M_FORBIDDEN", "You may not remove this alias");
    hs.removeAlias(alias);
    return Response{};
  });
  router.add("GET", "rooms/{roomId}/aliases", [&hs](Request& request) {
    Room& room = readableRoom(hs, request, request.params[0]);
    Response r;
    r.json = {{"aliases", hs.aliasesOf(room.id)}};
    return r;
  });
  router.add(
      "GET", "directory/list/room/{roomId}",
      [&hs](Request& request) {
        Room& room = hs.requireRoom(request.params[0]);
        Response r;
        r.json = {{"visibility", room.published ? "public" : "private"}};
        return r;
      },
      Auth::None);
  router.add("PUT", "directory/list/room/{roomId}", [&hs](Request& request) {
    Room& room = hs.requireRoom(request.params[0]);
    // Publishing has no level of its own, so the one for changing the canonical alias is used, as
    // in alias removal.
    if (hs.powerLevel(room, request.user->id) < hs.eventLevel(room, "m.room.canonical_alias", true)) {
      fail(403, "M_FORBIDDEN", "You may not publish this room");
    }
    // An absent `visibility` publishes the room; any string other than "public" takes it off the
    // list.
    room.published = request.json().value("visibility", "public") == "public";
    hs.touchRoom(room.id);
    return Response{};
  });

  // State.
  router.add("GET", "rooms/{roomId}/state", [&hs](Request& request) {
    Room& room = readableRoom(hs, request, request.params[0]);
    // A former member gets the state as it was at their departure, and a current member, whose
    // bound is INT64_MAX, gets the latest.
    StateMap state = room.stateAt(readableUntil(room, request.user->id));
    Json list = Json::array();
    for (const auto& [key, event] : state) list.push_back(hs.clientEvent(*event, request.user->id, request.device->id));
    Response r;
    r.json = list;
    return r;
  });
  auto getState = [&hs](Request& request) {
    Room& room = readableRoom(hs, request, request.params[0]);
    // The route without a state key fills only two parameters, and the key is then the empty
    // string, the one used by state events that exist once per room. putState does the same, so
    // both routes reach the same entry.
    const std::string stateKey = request.params.size() > 2 ? request.params[2] : "";
    StateMap state = room.stateAt(readableUntil(room, request.user->id));
    auto it = state.find({request.params[1], stateKey});
    if (it == state.end()) fail(404, "M_NOT_FOUND", "Event not found");
    Response r;
    // By default only the content is returned; format=event gives the whole event, rendered for
    // this user and device.
    if (request.queryValue("format") == "event") {
      r.json = hs.clientEvent(*it->second, request.user->id, request.device->id);
    } else {
      r.json = it->second->json["content"];
    }
    return r;
  };
  router.add("GET", "rooms/{roomId}/state/{eventType}/{stateKey}", getState);
  router.add("GET", "rooms/{roomId}/state/{eventType}", getState);
  auto putState = [&hs](Request& request) {
    Room& room = hs.requireRoom(request.params[0]);
    const std::string type = request.params[1];
    checkEventType(type);
    const std::string stateKey = request.params.size() > 2 ? request.params[2] : "";
    const Json& content = request.json();
    if (type == "m.room.member") {
      // Membership changes through state follow the same rules as the membership endpoints.
      if (!content.contains("membership") || !content["membership"].is_string()) {
        fail(400, "M_BAD_JSON", "membership is required");
      }
    }
    if (type == "m.room.canonical_alias") {
      for (const char* key : {"alias"}) {
        // The alias must already lead to this room, so it has to be created through the directory
        // before it can be announced here. An absent or non-string `alias` is not checked, which
        // lets a client clear it.
        if (content.contains(key) && content[key].is_string() && hs.resolveAlias(content[key]) != room.id) {
          fail(400, "M_BAD_ALIAS", "The alias does not point to this room");
        }
      }
      if (content.contains("alt_aliases") && content["alt_aliases"].is_array()) {
        for (const auto& alias : content["alt_aliases"]) {
          // Stricter than the check on `alias`: an entry that is no string is an error too, and
          // one bad entry refuses the whole event.
          if (!alias.is_string() || hs.resolveAlias(alias) != room.id) {
            fail(400, "M_BAD_ALIAS", "An alternative alias does not point to this room");
          }
        }
      }
    }
    auto event = hs.sendEvent(
        room, {{"type", type}, {"sender", request.user->id}, {"state_key", stateKey}, {"content", content}});
    Response r;
    r.json = {{"event_id", event->id()}};
    return r;
  };
  router.add("PUT", "rooms/{roomId}/state/{eventType}/{stateKey}", putState);
  router.add("PUT", "rooms/{roomId}/state/{eventType}", putState);

  // Sending, with transaction ids: a retried request answers the first event again.
  router.add("PUT", "rooms/{roomId}/send/{eventType}/{txnId}", [&hs](Request& request) {
    // A transaction id is scoped to the device and the request path (room and event type).
    const auto key = transactionKey(request, "send/" + request.params[0] + "/" + request.params[1], request.params[2]);
    // This comes before the room, type and size checks, so a retry is answered with its first
    // event even if the user has left the room in the meantime.
    if (auto repeated = repeatedTransaction(request, key)) return *repeated;
    Room& room = hs.requireRoom(request.params[0]);
    const std::string type = request.params[1];
    checkEventType(type);
    const Json& content = request.json();
    // The limit applies to the content as serialized here, not to the bytes the client sent, so
    // extra whitespace in the request does not count. Exactly 65536 bytes still pass.
    if (content.dump().size() > 65536) fail(413, "M_TOO_LARGE", "Event too large");
    auto event = hs.sendEvent(room, {{"type", type}, {"sender", request.user->id}, {"content", content}},
                              request.device->id, request.params[2]);
    // Recorded only once the event exists. If sendEvent fails, the transaction id stays unused and
    // the client can retry with it.
    request.user->transactions[key] = event->id();
    hs.touchTransaction(request.user->id, key);
    Response r;
    r.json = {{"event_id", event->id()}};
    return r;
  });

  router.add("PUT", "rooms/{roomId}/redact/{eventId}/{txnId}", [&hs](Request& request) {
    const auto key = transactionKey(request, "redact/" + request.params[0] + "/" + request.params[1], request.params[2]);
    if (auto repeated = repeatedTransaction(request, key)) return *repeated;
    Room& room = hs.requireRoom(request.params[0]);
    const std::string& targetId = request.params[1];
    auto target = room.byId.find(targetId);
    // An event the user cannot see gets the same answer as one that does not exist, and this is
    // checked before any permission so that the errors do not differ.
    if (target == room.byId.end() || !hs.canSee(room, *target->second, request.user->id)) {
      fail(404, "M_NOT_FOUND", "Event not found");
    }
    if (room.membership(request.user->id) != "join") fail(403, "M_FORBIDDEN", "You are not in this room");
    // Redacting another user's event needs the "redact" level.
    if (target->second->sender() != request.user->id &&
        hs.powerLevel(room, request.user->id) < hs.powerLevels(room).redact) {
      fail(403, "M_FORBIDDEN", "You do not have permission to redact this event");
    }
    Json content = Json::object();
    const Json& body = request.json();
    if (body.contains("reason")) content["reason"] = body["reason"];
    // From room version 11 on, the target's id belongs in the content. It is also kept at the top
    // level for every version, so version "10" has it in one place and "11" in two.
    if (std::stoi(room.version) >= 11) content["redacts"] = targetId;
    Json event = {{"type", "m.room.redaction"}, {"sender", request.user->id}, {"content", content}, {"redacts", targetId}};
    // The redaction is sent first because the target is then redacted with that event as its
    // reason. If sending fails, the target is left untouched.
    auto redaction = hs.sendEvent(room, event, request.device->id, request.params[2]);
    Json because = redaction->json;
    hs.redact(room, *target->second, because);
    request.user->transactions[key] = redaction->id();
    hs.touchTransaction(request.user->id, key);
    Response r;
    r.json = {{"event_id", redaction->id()}};
    return r;
  });

  // History.
  router.add("GET", "rooms/{roomId}/messages", [&hs](Request& request) {
    Room& room = readableRoom(hs, request, request.params[0]);
    const std::string dir = request.queryValue("dir");
    if (dir != "b" && dir != "f") fail(400, "M_INVALID_PARAM", "dir must be b or f");
    const bool backward = dir == "b";
    const std::size_t limit = parseLimit(request, 10);
    const Json filter = parseFilterParam(request);
    // The bound is held to the current stream position as well, so a backward request without
    // `from` reports a real position in `start` instead of INT64_MAX.
    const std::int64_t until = std::min(readableUntil(room, request.user->id), hs.stream());
    std::int64_t from = backward ? until : 0;
    if (request.hasQuery("from")) parseToken(request.queryValue("from"), from);
    std::optional<std::int64_t> to;
    if (request.hasQuery("to")) {
      std::int64_t value = 0;
      parseToken(request.queryValue("to"), value);
      to = value;
    }
    const Visibility canSee(room, request.user->id);
    std::vector<EventPtr> chunk;
    bool more = false;
    std::int64_t end = from;
    if (backward) {
      // Taking the smaller of `from` and `until` keeps a former member from reading past their
      // departure with a later token. The forward loop gets the same bound from its own check
      // against `until`.
      for (auto it = std::make_reverse_iterator(room.after(std::min(from, until))); it != room.timeline.rend(); ++it) {
        const auto& event = *it;
        if (to && event->stream <= *to) break;
        // Going backward, the first hidden event ends the page and no `end` token is given. The
        // forward loop skips hidden events instead, because visible ones may follow them.
        if (!canSee(*event)) break;
        // Tested only when another visible event turns up, so a page that exactly uses up the
        // history does not announce more. The filter has not been applied to that event yet, so
        // the next page may still turn out empty.
        if (chunk.size() == limit) {
          more = true;
          break;
        }
        // The token moves on before the filter is applied, so the next page does not scan rejected
        // events again. Backward it is one less than the event's position, since a backward read
        // includes the position itself; forward it is the position, since that read starts after
        // it.
        end = event->stream - 1;
        if (eventPassesFilter(*event, filter)) chunk.push_back(event);
      }
    } else {
      for (auto it = room.after(from); it != room.timeline.end(); ++it) {
        const auto& event = *it;
        if (event->stream > until) break;
        if (to && event->stream > *to) break;
        if (!canSee(*event)) continue;
        if (chunk.size() == limit) {
          more = true;
          break;
        }
        end = event->stream;
        if (eventPassesFilter(*event, filter)) chunk.push_back(event);
      }
    }
    Response r;
    r.json = {{"chunk", eventsJson(hs, chunk, request)}, {"start", makeToken(from)}};
    // No `end` tells the client that there is nothing further in this direction.
    if (more) r.json["end"] = makeToken(end);
    if (boolAt(filter, "lazy_load_members", false) && !chunk.empty()) {
      r.json["state"] = lazyMembers(hs, room, chunk, hs.stream(), request);
    }
    return r;
  });

  router.add("GET", "rooms/{roomId}/event/{eventId}", [&hs](Request& request) {
    Room* room = hs.findRoom(request.params[0]);
    // Every refusal in this route is the same 404, for an unknown room, a user who never had a
    // membership, and an event that is hidden or later than their departure.
    if (!room || room->membership(request.user->id).empty()) fail(404, "M_NOT_FOUND", "Event not found");
    auto it = room->byId.find(request.params[1]);
    if (it == room->byId.end() || !hs.canSee(*room, *it->second, request.user->id) ||
        it->second->stream > readableUntil(*room, request.user->id)) {
      fail(404, "M_NOT_FOUND", "Event not found");
    }
    Response r;
    r.json = hs.clientEvent(*it->second, request.user->id, request.device->id);
    return r;
  });

  router.add("GET", "rooms/{roomId}/members", [&hs](Request& request) {
    Room& room = readableRoom(hs, request, request.params[0]);
    std::int64_t at = readableUntil(room, request.user->id);
    if (request.hasQuery("at")) {
      std::int64_t position = 0;
      parseToken(request.queryValue("at"), position);
      // The token can only move the view into the past. With a departure at 40, "s55" still gives
      // 40 while "s12" gives 12.
      at = std::min(at, position);
    }
    const auto membership = request.queryValue("membership");
    const auto notMembership = request.queryValue("not_membership");
    Json chunk = Json::array();
    for (const auto& [key, event] : room.stateAt(at)) {
      if (key.first != "m.room.member") continue;
      const auto value = stringAt(event->json["content"], "membership");
      // Both parameters may be given together, and a member must then pass both; an empty one does
      // not restrict.
      if (!membership.empty() && value != membership) continue;
      if (!notMembership.empty() && value == notMembership) continue;
      chunk.push_back(hs.clientEvent(*event, request.user->id, request.device->id));
    }
    Response r;
    r.json = {{"chunk", chunk}};
    return r;
  });

  router.add("GET", "rooms/{roomId}/joined_members", [&hs](Request& request) {
    Room& room = readableRoom(hs, request, request.params[0]);
    // readableRoom also lets in former members and readers of world-readable rooms, but the list
    // of current members is only for those who are joined.
    if (room.membership(request.user->id) != "join") fail(403, "M_FORBIDDEN", "You are not in this room");
    Json joined = Json::object();
    for (const auto& user : room.membersWith("join")) {
      const Json* content = room.stateContent("m.room.member", user);
      Json entry = Json::object();
      // The names differ on purpose: the member event says `displayname`, this answer
      // `display_name`. The pointer is used unchecked, which relies on every user listed by
      // membersWith having a member event.
      if (auto name = matrix::optionalStringAt(*content, "displayname")) entry["display_name"] = *name;
      if (auto avatar = matrix::optionalStringAt(*content, "avatar_url")) entry["avatar_url"] = *avatar;
      joined[user] = entry;
    }
    Response r;
    r.json = {{"joined", joined}};
    return r;
  });

  router.add("GET", "rooms/{roomId}/context/{eventId}", [&hs](Request& request) {
    Room& room = readableRoom(hs, request, request.params[0]);
    auto found = room.byId.find(request.params[1]);
    const std::int64_t until = readableUntil(room, request.user->id);
    if (found == room.byId.end() || !hs.canSee(room, *found->second, request.user->id) ||
        found->second->stream > until) {
      fail(404, "M_NOT_FOUND", "Event not found");
    }
    const std::size_t limit = parseLimit(request, 10, 100);
    const Json filter = parseFilterParam(request);
    const Visibility canSee(room, request.user->id);
    // With an odd limit the extra event goes after the target: 5 gives 2 before and 3 after, and 1
    // gives none before. The target itself is not counted.
    const std::size_t beforeCount = limit / 2;
    const std::size_t afterCount = limit - beforeCount;
    std::vector<EventPtr> before, after;
    // Relies on every event in `byId` also being in the timeline. The index is signed, so for the
    // first event the backward loop starts at -1 and ends at once.
    auto index = std::find(room.timeline.begin(), room.timeline.end(), found->second) - room.timeline.begin();
    // With no neighbours the two tokens lie directly around the target. For a target at position
    // 20 they are "s19" and "s20", so paging backward from `start` and forward from `end` neither
    // repeats the target nor skips an event.
    std::int64_t start = found->second->stream - 1, end = found->second->stream;
    for (auto i = index - 1; i >= 0 && before.size() < beforeCount; --i) {
      const auto& event = room.timeline[static_cast<std::size_t>(i)];
      if (!canSee(*event)) break;
      // As in the messages route, the token moves past events that the filter then rejects; these
      // do not count towards the limit, so the scan goes on until enough have passed.
      start = event->stream - 1;
      if (eventPassesFilter(*event, filter)) before.push_back(event);
    }
    for (auto i = static_cast<std::size_t>(index) + 1; i < room.timeline.size() && after.size() < afterCount; ++i) {
      const auto& event = room.timeline[i];
      if (event->stream > until) break;
      if (!canSee(*event)) continue;
      end = event->stream;
      if (eventPassesFilter(*event, filter)) after.push_back(event);
    }
    // Only used to collect senders for lazy loading. `before` runs from newest to oldest, so this
    // list is not in timeline order and must not be returned as such.
    std::vector<EventPtr> all = before;
    all.push_back(found->second);
    all.insert(all.end(), after.begin(), after.end());
    Json state = Json::array();
    if (boolAt(filter, "lazy_load_members", false)) {
      state = lazyMembers(hs, room, all, end, request);
    } else {
      // The state is the one after the last event the scan reached, not the one at the target.
      for (const auto& [key, event] : room.stateAt(end)) {
        state.push_back(hs.clientEvent(*event, request.user->id, request.device->id));
      }
    }
    Response r;
    r.json = {{"event", hs.clientEvent(*found->second, request.user->id, request.device->id)},
              {"events_before", eventsJson(hs, before, request)},
              {"events_after", eventsJson(hs, after, request)},
              {"start", makeToken(start)},
              {"end", makeToken(end)},
              {"state", state}};
    return r;
  });

  // Relations: children of an event, newest first unless dir=f.
  auto relations = [&hs](Request& request) {
    Room& room = readableRoom(hs, request, request.params[0]);
    const std::string& parentId = request.params[1];
    auto parent = room.byId.find(parentId);
    if (parent == room.byId.end() || !hs.canSee(room, *parent->second, request.user->id)) {
      fail(404, "M_NOT_FOUND", "Event not found");
    }
    const std::string relType = request.params.size() > 2 ? request.params[2] : "";
    const std::string eventType = request.params.size() > 3 ? request.params[3] : "";
    const std::string dir = request.queryValue("dir", "b");
    if (dir != "b" && dir != "f") fail(400, "M_INVALID_PARAM", "dir must be b or f");
    const bool backward = dir == "b";
    const std::size_t limit = parseLimit(request, 50);
    const std::int64_t until = readableUntil(room, request.user->id);
    // Without `from`, the bounds include the whole timeline in either direction. The departure of
    // a former member is applied per event in isChild instead.
    std::int64_t from = backward ? INT64_MAX : 0;
    if (request.hasQuery("from")) parseToken(request.queryValue("from"), from);
    std::optional<std::int64_t> to;
    if (request.hasQuery("to")) {
      std::int64_t value = 0;
      parseToken(request.queryValue("to"), value);
      to = value;
    }
    const Visibility canSee(room, request.user->id);
    // The cheap comparisons come first and the visibility check last, as most events of a room are
    // not children of the parent. An empty relation or event type, from the shorter routes,
    // accepts any.
    auto isChild = [&](const Event& event) {
      const Json& content = event.json["content"];
      if (!content.contains("m.relates_to") || !content["m.relates_to"].is_object()) return false;
      const Json& relatesTo = content["m.relates_to"];
      if (stringAt(relatesTo, "event_id") != parentId) return false;
      if (!relType.empty() && stringAt(relatesTo, "rel_type") != relType) return false;
      if (!eventType.empty() && event.type() != eventType) return false;
      return event.stream <= until && canSee(event);
    };
    std::vector<EventPtr> chunk;
    bool more = false;
    std::int64_t next = from;
    // Returns whether the walk should go on, so an event that is no child returns true. Unlike in
    // the messages route the limit is tested after the match, so `next_batch` appears only when
    // another matching child exists.
    auto visit = [&](const EventPtr& event) {
      if (!isChild(*event)) return true;
      if (chunk.size() == limit) {
        more = true;
        return false;
      }
      chunk.push_back(event);
      // With children at 5, 7 and 9 and a limit of 2, going backward takes 9 and 7 and leaves 7 -
      // 1 = 6. Child 5 then sets `more`, and the client gets "s6"; the next request skips all
      // above 6 and begins with 5.
      next = backward ? event->stream - 1 : event->stream;
      return true;
    };
    if (backward) {
      for (auto it = room.timeline.rbegin(); it != room.timeline.rend(); ++it) {
        // Events newer than `from` are skipped, not a reason to stop, since this walk begins at
        // the newest end of the timeline. Passing `to` does end it, because all that follows is
        // older still.
        if ((*it)->stream > from) continue;
        if (to && (*it)->stream <= *to) break;
        if (!visit(*it)) break;
      }
    } else {
      for (const auto& event : room.timeline) {
        if (event->stream <= from) continue;
        if (to && event->stream > *to) break;
        if (!visit(event)) break;
      }
    }
    Response r;
    r.json = {{"chunk", eventsJson(hs, chunk, request)}};
    if (more) r.json["next_batch"] = makeToken(next);
    if (request.hasQuery("from")) r.json["prev_batch"] = request.queryValue("from");
    return r;
  };
  router.add("GET", "rooms/{roomId}/relations/{eventId}", relations);
  router.add("GET", "rooms/{roomId}/relations/{eventId}/{relType}", relations);
  router.add("GET", "rooms/{roomId}/relations/{eventId}/{relType}/{eventType}", relations);

  // Receipts and read markers.
  auto putReceipt = [&hs](Room& room, User& user, const std::string& type, const std::string& eventId,
                          const std::string& threadId) {
    if (!room.byId.count(eventId)) fail(404, "M_NOT_FOUND", "Event not found");
    // The fully-read marker is the user's own and goes into their account data for the room, not
    // into the room's receipts. Other types are kept by user, type and thread, so a new receipt
    // replaces only the one for the same thread.
    if (type == "m.fully_read") {
      auto& entry = user.roomAccountData[room.id]["m.fully_read"];
      entry.content = {{"event_id", eventId}};
      entry.stream = hs.nextStream();
    } else {
      room.receipts[user.id][type][threadId] = {eventId, nowMs(), threadId, hs.nextStream()};
      room.receiptStream = hs.stream();
    }
    hs.touchUser(user.id);
    hs.touchRoom(room.id);
    if (hs.onChange) hs.onChange();
  };
  router.add("POST", "rooms/{roomId}/receipt/{receiptType}/{eventId}", [&hs, putReceipt](Request& request) {
    Room& room = hs.requireRoom(request.params[0]);
    if (room.membership(request.user->id) != "join") fail(403, "M_FORBIDDEN", "You are not in this room");
    const auto& type = request.params[1];
    if (type != "m.read" && type != "m.read.private" && type != "m.fully_read") {
      fail(400, "M_INVALID_PARAM", "Unknown receipt type");
    }
    const Json& body = request.json();
    std::string threadId;
    if (body.contains("thread_id")) {
      // An empty thread id is refused because the empty string is the key of receipts without a
      // thread, and a client could not tell the two apart.
      if (!body["thread_id"].is_string() || body["thread_id"] == "") fail(400, "M_INVALID_PARAM", "Bad thread_id");
      threadId = body["thread_id"];
      if (type == "m.fully_read") fail(400, "M_INVALID_PARAM", "m.fully_read takes no thread");
    }
    putReceipt(room, *request.user, type, request.params[2], threadId);
    return Response{};
  });
  router.add("POST", "rooms/{roomId}/read_markers", [&hs, putReceipt](Request& request) {
    Room& room = hs.requireRoom(request.params[0]);
    if (room.membership(request.user->id) != "join") fail(403, "M_FORBIDDEN", "You are not in this room");
    const Json& body = request.json();
    // Absent markers are left as they are, and a body with none of the three succeeds without
    // doing anything. These markers never belong to a thread, hence the empty thread id.
    for (const char* type : {"m.fully_read", "m.read", "m.read.private"}) {
      if (body.contains(type)) {
        if (!body[type].is_string()) fail(400, "M_INVALID_PARAM", std::string(type) + " must be an event id");
        putReceipt(room, *request.user, type, body[type], "");
      }
    }
    return Response{};
  });

  router.add("PUT", "rooms/{roomId}/typing/{userId}", [&hs](Request& request) {
    if (request.params[1] != request.user->id) fail(403, "M_FORBIDDEN", "Cannot set typing for another user");
    Room& room = hs.requireRoom(request.params[0]);
    if (room.membership(request.user->id) != "join") fail(403, "M_FORBIDDEN", "You are not in this room");
    const Json& body = request.json();
    if (!body.contains("typing") || !body["typing"].is_boolean()) fail(400, "M_MISSING_PARAM", "Missing typing");
    if (body["typing"].get<bool>()) {
      // 30 seconds if the client names no timeout, and at most two minutes. The clamp also keeps a
      // negative value from turning into a huge one in the cast to guint below.
      std::int64_t timeout = std::clamp<std::int64_t>(body.value("timeout", std::int64_t(30000)), 0, 120000);
      room.typing[request.user->id] = nowMs() + timeout;
      auto* timer = new TypingTimer{&hs, room.id};
      // Fires 10 ms after the notice ends, so that the end has passed when expireTyping compares
      // it with the clock: a 30000 ms notice is checked after 30010 ms. Earlier timers for the
      // same user are not cancelled; they find the renewed end and do nothing.
      GSource* source = g_timeout_source_new(static_cast<guint>(timeout + 10));
      g_source_set_callback(
          source,
          [](gpointer data) -> gboolean {
            auto* t = static_cast<TypingTimer*>(data);
            expireTyping(*t->hs, t->roomId);
            return G_SOURCE_REMOVE;
          },
          timer, [](gpointer data) { delete static_cast<TypingTimer*>(data); });
      // Attached to the context of the calling thread; a null result means the default context.
      // The context holds its own reference, so the one from creation is given up right after.
      g_source_attach(source, g_main_context_get_thread_default());
      g_source_unref(source);
    } else {
      room.typing.erase(request.user->id);
    }
    room.typingStream = hs.nextStream();
    if (hs.onChange) hs.onChange();
    return Response{};
  });

  router.add(
      "GET", "publicRooms",
      [&hs](Request&) {
        Json chunk = Json::array();
        for (auto& [id, room] : hs.rooms) {
          if (!room.published) continue;
          Json entry = {{"room_id", id},
                        {"num_joined_members", room.membersWith("join").size()},
                        {"world_readable", false},
                        {"guest_can_join", false}};
          // Stored state is whatever its senders put there: only values of the right type are listed.
          auto listText = [&](const char* type, const char* key, const char* as) {
            if (const Json* content = room.stateContent(type)) {
              if (auto value = matrix::optionalStringAt(*content, key)) entry[as] = *value;
            }
          };
          listText("m.room.name", "name", "name");
          listText("m.room.topic", "topic", "topic");
          listText("m.room.canonical_alias", "alias", "canonical_alias");
          listText("m.room.join_rules", "join_rule", "join_rule");
          chunk.push_back(entry);
        }
        Response r;
        // There is no paging: the chunk holds every published room, so the estimate is the exact
        // count.
        r.json = {{"chunk", chunk}, {"total_room_count_estimate", chunk.size()}};
        return r;
      },
      Auth::Optional);
}

}  // namespace brelo::devserver
