#include "sync.h"

#include "push_rules.h"

#include <algorithm>

namespace brelo::devserver {

namespace {

bool matchesPattern(const std::string& value, const std::string& pattern) {
  if (!pattern.empty() && pattern.back() == '*') return value.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
  return value == pattern;
}

bool listMatches(const Json& list, const std::string& value) {
  if (!list.is_array()) return false;
  for (const auto& item : list) {
    if (item.is_string() && matchesPattern(value, item.get<std::string>())) return true;
  }
  return false;
}

// An event filter of the filter API: types, not_types, senders, not_senders.
bool passes(const Json& filter, const std::string& type, const std::string& sender) {
  if (!filter.is_object()) return true;
  if (filter.contains("types") && !listMatches(filter["types"], type)) return false;
  if (filter.contains("not_types") && listMatches(filter["not_types"], type)) return false;
  if (!sender.empty() && filter.contains("senders") && !listMatches(filter["senders"], sender)) return false;
  if (!sender.empty() && filter.contains("not_senders") && listMatches(filter["not_senders"], sender)) return false;
  return true;
}

bool roomPasses(const Json& roomFilter, const std::string& roomId) {
  if (roomFilter.contains("rooms") && !listMatches(roomFilter["rooms"], roomId)) return false;
  if (roomFilter.contains("not_rooms") && listMatches(roomFilter["not_rooms"], roomId)) return false;
  return true;
}

std::string token(std::int64_t position) { return "s" + std::to_string(position); }

// Sources live on the server thread's own context, which g_source_remove() would not search.
void removeSource(guint id) {
  if (GSource* source = g_main_context_find_source_by_id(g_main_context_get_thread_default(), id)) {
    g_source_destroy(source);
  }
}

}  // namespace

void checkEventFilter(const Json& filter, const std::string& where) {
  auto bad = [&](const std::string& what) { fail(400, "M_BAD_JSON", where + ": " + what); };
  if (!filter.is_object()) bad("must be an object");
  for (const char* key : {"types", "not_types", "senders", "not_senders", "rooms", "not_rooms"}) {
    if (!filter.contains(key)) continue;
    if (!filter[key].is_array()) bad(std::string(key) + " must be a list");
    for (const auto& item : filter[key]) {
      if (!item.is_string()) bad(std::string(key) + " must be a list of text");
    }
  }
  if (filter.contains("limit") && (!filter["limit"].is_number_integer() || intAt(filter, "limit", -1) < 0)) {
    bad("limit must be a positive integer");
  }
  for (const char* key : {"lazy_load_members", "include_redundant_members", "include_leave", "contains_url",
                          "unread_thread_notifications"}) {
    if (filter.contains(key) && !filter[key].is_boolean()) bad(std::string(key) + " must be true or false");
  }
}

void checkFilter(const Json& filter) {
  if (!filter.is_object()) fail(400, "M_BAD_JSON", "A filter must be an object");
  if (filter.contains("event_format") && !filter["event_format"].is_string()) fail(400, "M_BAD_JSON", "Bad event_format");
  if (filter.contains("event_fields")) {
    if (!filter["event_fields"].is_array()) fail(400, "M_BAD_JSON", "event_fields must be a list");
    for (const auto& field : filter["event_fields"]) {
      if (!field.is_string()) fail(400, "M_BAD_JSON", "event_fields must be a list of text");
    }
  }
  for (const char* key : {"account_data", "presence"}) {
    if (filter.contains(key)) checkEventFilter(filter[key], key);
  }
  if (!filter.contains("room")) return;
  const Json& room = filter["room"];
  checkEventFilter(room, "room");
  for (const char* key : {"timeline", "state", "ephemeral", "account_data"}) {
    if (room.contains(key)) checkEventFilter(room[key], std::string("room.") + key);
  }
}

SyncService::SyncService(Homeserver& hs) : _hs(hs) {}

const std::set<std::string>& SyncService::sharedWith(const std::string& userId) {
  // Who shares a room with whom changes only with membership: kept until a member event.
  auto& cached = _shared[userId];
  if (cached.first != _hs.lastMemberChange || _hs.lastMemberChange == 0) {
    cached = {_hs.lastMemberChange, _hs.usersSharingRoomsWith(userId)};
  }
  return cached.second;
}

SyncService::~SyncService() {
  if (_wakeSource) removeSource(_wakeSource);
  for (auto& waiter : _waiters) {
    if (waiter->timeout) removeSource(waiter->timeout);
  }
}

bool SyncService::hasNewRoomAccountData(const User& user, const std::string& roomId, std::int64_t since) {
  auto data = user.roomAccountData.find(roomId);
  if (data == user.roomAccountData.end()) return false;
  for (const auto& [type, entry] : data->second) {
    if (entry.stream > since) return true;
  }
  return false;
}

// Notification counts: the events of others after the user's read receipt (or own last event)
// that the user's push rules say notify or highlight. Each event is judged once, when it is first
// counted (as a homeserver judges it on arrival); a moved receipt or new rules count again.
SyncService::UnreadCounts SyncService::unreadCounts(const Room& room, const User& user) {
  std::int64_t readUpTo = 0;
  auto mine = room.receipts.find(user.id);
  if (mine != room.receipts.end()) {
    for (const auto& [type, byThread] : mine->second) {
      for (const auto& [thread, receipt] : byThread) {
        auto event = room.byId.find(receipt.eventId);
        if (event != room.byId.end()) readUpTo = std::max(readUpTo, event->second->stream);
      }
    }
  }
  auto rules = user.accountData.find("m.push_rules");
  const std::int64_t rulesStream = rules == user.accountData.end() ? 0 : rules->second.stream;
  UnreadCounts& cached = _unread[{room.id, user.id}];
  if (cached.readUpTo != readUpTo || cached.rulesStream != rulesStream || cached.countedUpTo == 0) {
    cached = UnreadCounts{};
    cached.readUpTo = readUpTo;
    cached.rulesStream = rulesStream;
    // From the end back to the receipt or the user's own last event.
    auto first = room.timeline.end();
    while (first != room.timeline.begin()) {
      const auto& event = *std::prev(first);
      if (event->stream <= readUpTo || event->sender() == user.id) break;
      --first;
    }
    cached.countedUpTo = first == room.timeline.begin() ? 0 : (*std::prev(first))->stream;
  }
  for (auto it = room.after(cached.countedUpTo); it != room.timeline.end(); ++it) {
    const Event& event = **it;
    if (event.sender() == user.id) {
      cached.notifications = cached.highlights = 0;
    } else if (event.stream > readUpTo) {
      const PushOutcome outcome = evaluatePushRules(_hs, room, user, event);
      if (outcome.notify) ++cached.notifications;
      if (outcome.notify && outcome.highlight) ++cached.highlights;
    }
  }
  // Marks the counts as computed even for an empty room (countedUpTo 0 means "not yet").
  cached.countedUpTo = std::max<std::int64_t>(room.lastStream(), 1);
  return cached;
}

Json SyncService::build(User& user, Device& device, std::int64_t since, const Json& filter, bool fullState,
                        bool& hasContent) {
  hasContent = false;
  // To-device messages stay queued until a sync from the token of the answer that carried them
  // shows they arrived; an answer carries at most kToDeviceBatchSize of them.
  if (since > 0) {
    auto acknowledged = device.toDeviceBatches.find(since);
    if (acknowledged != device.toDeviceBatches.end()) {
      while (!device.inbox.empty() && device.inbox.front().stream <= acknowledged->second) {
        device.inbox.pop_front();
        _hs.touchUser(user.id);
      }
    }
    auto stale = device.toDeviceBatches.lower_bound(since);
    if (stale != device.toDeviceBatches.begin()) {
      device.toDeviceBatches.erase(device.toDeviceBatches.begin(), stale);
      _hs.touchUser(user.id);
    }
  }
  // An answer that carries messages gets a token of its own, so that two answers with different
  // messages never share one.
  if (!device.inbox.empty() && device.toDeviceBatches.count(_hs.stream())) _hs.nextStream();
  const std::int64_t now = _hs.stream();
  Json roomFilter = objectOrEmpty(objectAt(filter, "room"));
  if (!roomFilter.is_object()) roomFilter = Json::object();
  Json timelineFilter = objectOrEmpty(objectAt(roomFilter, "timeline"));
  Json stateFilter = objectOrEmpty(objectAt(roomFilter, "state"));
  Json ephemeralFilter = objectOrEmpty(objectAt(roomFilter, "ephemeral"));
  Json roomDataFilter = objectOrEmpty(objectAt(roomFilter, "account_data"));
  const std::size_t limit =
      static_cast<std::size_t>(std::clamp<std::int64_t>(intAt(timelineFilter, "limit", 10), 0, 1000));
  const bool lazy = boolAt(stateFilter, "lazy_load_members", false);
  const bool redundantMembers = boolAt(stateFilter, "include_redundant_members", false);
  const bool includeLeave = boolAt(roomFilter, "include_leave", false);

  // Lazy loading: the member events this device was sent with this filter, and when.
  Device::LazyMembers* sentMembers = nullptr;
  if (lazy) {
    sentMembers = &device.lazyMembersSent[filter.dump()];
    sentMembers->lastUsed = now;
    while (device.lazyMembersSent.size() > kLazyFiltersPerDevice) {
      auto oldest = device.lazyMembersSent.end();
      for (auto it = device.lazyMembersSent.begin(); it != device.lazyMembersSent.end(); ++it) {
        if (&it->second != sentMembers && (oldest == device.lazyMembersSent.end() ||
                                           it->second.lastUsed < oldest->second.lastUsed)) {
          oldest = it;
        }
      }
      device.lazyMembersSent.erase(oldest);
    }
  }
  // The client holds a member event when an answer it built on (next_batch at or before `since`)
  // carried that very event. An answer after `since` may never have arrived, so it does not count.
  auto holdsMember = [&](const Room& room, const Event& member) {
    if (!sentMembers || redundantMembers) return false;
    auto inRoom = sentMembers->rooms.find(room.id);
    if (inRoom == sentMembers->rooms.end()) return false;
    auto sent = inRoom->second.find(member.stateKey());
    return sent != inRoom->second.end() && sent->second.event == member.stream && sent->second.answer <= since;
  };
  // Called once a room's section is part of the answer: the member events it carries.
  auto rememberMembers = [&](const Room& room, const std::vector<EventPtr>& members) {
    if (!sentMembers || members.empty()) return;
    auto& inRoom = sentMembers->rooms[room.id];
    for (const auto& member : members) inRoom[member->stateKey()] = {member->stream, now};
  };

  Json join = Json::object(), invite = Json::object(), leave = Json::object();

  auto clientEvents = [&](const std::vector<EventPtr>& events) {
    Json out = Json::array();
    for (const auto& e : events) out.push_back(_hs.clientEvent(*e, user.id, device.id, false));
    return out;
  };

  // The timeline and state of a room between `since` and `until` (inclusive), as sync shows them;
  // `members` receives the member events it carries, state first, then the timeline's in order.
  auto roomSection = [&](Room& room, bool initial, std::int64_t until, Json& section,
                         std::vector<EventPtr>& members) {
    const Visibility canSee(room, user.id);
    // From `until` back: the last `limit` visible events of the range, and whether there are more
    // (for an initial sync, any older visible history). The walk never goes further back than that.
    std::vector<EventPtr> timeline;
    bool limited = false;
    for (auto it = room.after(until); it != room.timeline.begin();) {
      const EventPtr& event = *--it;
      if (!initial && event->stream <= since) break;
      if (!passes(timelineFilter, event->type(), event->sender()) || !canSee(*event)) continue;
      if (timeline.size() == limit) {
        limited = true;
        break;
      }
      timeline.push_back(event);
    }
    std::reverse(timeline.begin(), timeline.end());
    const std::int64_t start = timeline.empty() ? std::min(until, now) + 1 : timeline.front()->stream;
    std::set<std::string> senders;
    for (const auto& e : timeline) senders.insert(e->sender());
    senders.insert(user.id);
    std::vector<EventPtr> state;
    auto addState = [&](const StateKey& key, const EventPtr& event) {
      if (!passes(stateFilter, key.first, event->sender())) return;
      state.push_back(event);
    };
    if (initial) {
      // Lazy loading: of the members, only this batch's senders and the user.
      for (const auto& [key, event] : room.stateAt(start - 1)) {
        if (!lazy || key.first != "m.room.member" || senders.count(key.second)) addState(key, event);
      }
    } else {
      // The state that changed between `since` and the timeline's start, at the timeline's start.
      // A membership change is sent even with lazy loading: the client may hold that member.
      std::set<StateKey> changed;
      for (auto it = room.after(since); it != room.timeline.end() && (*it)->stream < start; ++it) {
        if ((*it)->isState()) changed.insert({(*it)->type(), (*it)->stateKey()});
      }
      for (const auto& key : changed) {
        if (auto event = room.stateEventAt(key, start - 1)) addState(key, event);
      }
      if (lazy) {
        // Lazy loading: the member events of this batch's senders that did not change (those that
        // did are above) and that this device was not sent already.
        for (const auto& sender : senders) {
          auto member = room.stateEventAt({"m.room.member", sender}, start - 1);
          if (member && member->stream <= since && !holdsMember(room, *member)) state.push_back(member);
        }
      }
    }
    for (const auto* events : {&state, &timeline}) {
      for (const auto& event : *events) {
        if (event->type() == "m.room.member" && event->isState()) members.push_back(event);
      }
    }
    section["timeline"] = {{"events", clientEvents(timeline)}, {"limited", limited}, {"prev_batch", token(start - 1)}};
    section["state"] = {{"events", clientEvents(state)}};
    return !timeline.empty() || !state.empty();
  };

  const bool incremental = since > 0 && !fullState;
  for (auto& [roomId, room] : _hs.rooms) {
    // Nothing happened in the room since the token (no event, so no membership change either, no
    // typing, receipt or room account data): it is left out before anything else is looked up, as
    // every branch below would. A woken sync walks every room of the server: this keeps the walk
    // to a few integer comparisons per room.
    if (incremental && room.lastStream() <= since && room.typingStream <= since && room.receiptStream <= since &&
        !hasNewRoomAccountData(user, roomId, since)) {
      continue;
    }
    const std::string membership = room.membership(user.id);
    if (membership.empty() || user.forgottenRooms.count(roomId) || !roomPasses(roomFilter, roomId)) continue;
    auto memberEvent = room.state.at({"m.room.member", user.id});
    const std::string membershipAtSince = since > 0 ? room.membershipAt(user.id, since + 1) : "";

    if (membership == "join") {
      const bool initial = since == 0 || fullState || membershipAtSince != "join";
      // Nothing new in this room: it is left out without looking at its history.
      if (!initial && room.lastStream() <= since && room.typingStream <= since &&
          room.receiptStream <= since && !hasNewRoomAccountData(user, roomId, since)) {
        continue;
      }
      Json section = Json::object();
      std::vector<EventPtr> members;
      bool changed = roomSection(room, initial, now, section, members);

      Json ephemeral = Json::array();
      const auto nowTime = nowMs();
      for (auto it = room.typing.begin(); it != room.typing.end();) {
        it = it->second <= nowTime ? room.typing.erase(it) : std::next(it);
      }
      if ((initial || room.typingStream > since) && passes(ephemeralFilter, "m.typing", "")) {
        Json users = Json::array();
        for (const auto& [typingUser, expiry] : room.typing) users.push_back(typingUser);
        if (!initial || !users.empty()) ephemeral.push_back({{"type", "m.typing"}, {"content", {{"user_ids", users}}}});
      }
      Json receipts = Json::object();
      for (const auto& [receiptUser, byType] : room.receipts) {
        for (const auto& [type, byThread] : byType) {
          if (type == "m.read.private" && receiptUser != user.id) continue;
          for (const auto& [thread, receipt] : byThread) {
            if (!initial && receipt.stream <= since) continue;
            Json entry = {{"ts", receipt.ts}};
            if (!thread.empty()) entry["thread_id"] = thread;
            receipts[receipt.eventId][type][receiptUser] = entry;
          }
        }
      }
      if (!receipts.empty() && passes(ephemeralFilter, "m.receipt", "")) {
        ephemeral.push_back({{"type", "m.receipt"}, {"content", receipts}});
      }
      Json accountData = Json::array();
      auto data = user.roomAccountData.find(roomId);
      if (data != user.roomAccountData.end()) {
        for (const auto& [type, entry] : data->second) {
          if ((initial || entry.stream > since) && passes(roomDataFilter, type, "")) {
            accountData.push_back({{"type", type}, {"content", entry.content}});
          }
        }
      }
      if (!initial && !changed && ephemeral.empty() && accountData.empty()) continue;
      section["ephemeral"] = {{"events", ephemeral}};
      section["account_data"] = {{"events", accountData}};

      auto joined = room.membersWith("join");
      auto invited = room.membersWith("invite");
      Json heroes = Json::array();
      for (const auto* list : {&joined, &invited}) {
        for (const auto& member : *list) {
          if (member != user.id && heroes.size() < 5) heroes.push_back(member);
        }
      }
      section["summary"] = {{"m.heroes", heroes},
                            {"m.joined_member_count", joined.size()},
                            {"m.invited_member_count", invited.size()}};

      const UnreadCounts counts = unreadCounts(room, user);
      const std::int64_t notifications = counts.notifications, highlights = counts.highlights;
      section["unread_notifications"] = {{"highlight_count", highlights}, {"notification_count", notifications}};
      join[roomId] = std::move(section);
      rememberMembers(room, members);
      hasContent = true;
    } else if (membership == "invite") {
      if (since > 0 && memberEvent->stream <= since) continue;
      Json events = _hs.strippedState(room);
      events.push_back({{"content", memberEvent->json["content"]},
                        {"sender", memberEvent->sender()},
                        {"state_key", user.id},
                        {"type", "m.room.member"}});
      if (auto inviter = room.state.find({"m.room.member", memberEvent->sender()}); inviter != room.state.end()) {
        events.push_back({{"content", inviter->second->json["content"]},
                          {"sender", inviter->second->sender()},
                          {"state_key", inviter->second->stateKey()},
                          {"type", "m.room.member"}});
      }
      invite[roomId] = {{"invite_state", {{"events", events}}}};
      hasContent = true;
    } else if (membership == "leave" || membership == "ban") {
      const bool newSince = since > 0 && memberEvent->stream > since;
      if (!newSince && !(includeLeave && (since == 0 || fullState))) continue;
      Json section = Json::object();
      // A room the user never saw (an invitation refused before any sync) still shows its departure.
      const bool initial = since == 0 || membershipAtSince.empty() || membershipAtSince == "invite";
      std::vector<EventPtr> members;
      roomSection(room, initial, memberEvent->stream, section, members);
      section["account_data"] = {{"events", Json::array()}};
      leave[roomId] = std::move(section);
      rememberMembers(room, members);
      hasContent = true;
    }
  }

  Json out = Json::object();
  out["next_batch"] = token(now);
  // Moved, not copied: an initial answer holds every room's events.
  Json& rooms = out["rooms"] = Json::object();
  rooms["join"] = std::move(join);
  rooms["invite"] = std::move(invite);
  rooms["leave"] = std::move(leave);

  Json accountDataFilter = objectOrEmpty(objectAt(filter, "account_data"));
  Json accountData = Json::array();
  for (const auto& [type, entry] : user.accountData) {
    if ((since == 0 || entry.stream > since) && passes(accountDataFilter, type, "")) {
      accountData.push_back({{"type", type}, {"content", entry.content}});
    }
  }
  if (!accountData.empty()) hasContent = true;
  out["account_data"] = {{"events", accountData}};

  Json presenceFilter = objectOrEmpty(objectAt(filter, "presence"));
  Json presence = Json::array();
  const std::set<std::string>& shared = sharedWith(user.id);
  for (const auto& other : shared) {
    User* u = _hs.findUser(other);
    if (!u || u->presenceStream == 0 || u->presenceStream <= since) continue;
    if (!passes(presenceFilter, "m.presence", other)) continue;
    Json content = {{"presence", u->presence}, {"currently_active", u->presence == "online"}};
    if (!u->displayName.empty()) content["displayname"] = u->displayName;
    if (!u->avatarUrl.empty()) content["avatar_url"] = u->avatarUrl;
    if (!u->statusMsg.empty()) content["status_msg"] = u->statusMsg;
    if (u->lastActiveTs) content["last_active_ago"] = std::max<std::int64_t>(0, nowMs() - u->lastActiveTs);
    presence.push_back({{"type", "m.presence"}, {"sender", other}, {"content", content}});
  }
  if (!presence.empty()) hasContent = true;
  out["presence"] = {{"events", presence}};

  Json toDevice = Json::array();
  std::int64_t lastDelivered = 0;
  for (const auto& message : device.inbox) {
    if (message.stream > now || toDevice.size() >= kToDeviceBatchSize) break;
    toDevice.push_back(message.event);
    lastDelivered = message.stream;
  }
  if (lastDelivered > 0) {
    device.toDeviceBatches[now] = lastDelivered;
    _hs.touchUser(user.id);
    // A client uses one of its last few tokens; older answers are forgotten (their messages come again).
    while (device.toDeviceBatches.size() > 16) device.toDeviceBatches.erase(device.toDeviceBatches.begin());
  }
  if (!toDevice.empty()) hasContent = true;
  out["to_device"] = {{"events", toDevice}};

  Json changed = Json::array(), left = Json::array();
  if (since > 0) {
    const std::set<std::string>& nowShared = shared;
    std::set<std::string> thenShared;
    // No member came or went anywhere since: the users shared then are those shared now.
    if (_hs.lastMemberChange <= since) thenShared = nowShared;
    for (auto& [roomId, room] : _hs.rooms) {
      if (_hs.lastMemberChange <= since) break;
      if (room.membershipAt(user.id, since + 1) != "join") continue;
      if (room.lastMemberStream <= since) {
        // No member came or went since: the members then are the members now.
        thenShared.insert(room.joinedMembers.begin(), room.joinedMembers.end());
        continue;
      }
      for (const auto& [key, events] : room.stateHistory) {
        if (key.first != "m.room.member") continue;
        auto event = room.stateEventAt(key, since);
        if (event && stringAt(objectOrEmpty(objectAt(event->json, "content")), "membership") == "join") {
          thenShared.insert(key.second);
        }
      }
    }
    for (const auto& other : nowShared) {
      User* u = _hs.findUser(other);
      if (!u || other == user.id) continue;
      if (u->deviceListStream > since || !thenShared.count(other)) changed.push_back(other);
    }
    // The user's own devices count whether or not they share a room with anyone.
    if (user.deviceListStream > since) changed.push_back(user.id);
    for (const auto& other : thenShared) {
      if (!nowShared.count(other) && other != user.id) left.push_back(other);
    }
    if (!changed.empty() || !left.empty()) hasContent = true;
  }
  out["device_lists"] = {{"changed", changed}, {"left", left}};

  Json counts = Json::object();
  counts["signed_curve25519"] = 0;
  for (const auto& [keyId, key] : device.oneTimeKeys) {
    const auto algorithm = keyId.substr(0, keyId.find(':'));
    counts[algorithm] = counts.value(algorithm, 0) + 1;
  }
  out["device_one_time_keys_count"] = counts;
  Json unused = Json::array();
  for (const auto& [keyId, key] : device.fallbackKeys) {
    const auto algorithm = keyId.substr(0, keyId.find(':'));
    if (!device.usedFallbackAlgorithms.count(algorithm)) unused.push_back(algorithm);
  }
  out["device_unused_fallback_key_types"] = unused;
  if (since == 0) hasContent = true;
  return out;
}

void SyncService::handle(Request& request, Reply reply) {
  std::int64_t since = 0;
  if (request.hasQuery("since")) {
    const auto value = request.queryValue("since");
    try {
      std::size_t used = 0;
      if (value.size() < 2 || value[0] != 's') throw std::invalid_argument("token");
      since = std::stoll(value.substr(1), &used);
      if (used != value.size() - 1 || since < 0) throw std::invalid_argument("token");
    } catch (const std::exception&) {
      fail(400, "M_INVALID_PARAM", "Unknown since token");
    }
    since = std::min(since, _hs.stream());
  }
  Json filter = Json::object();
  if (request.hasQuery("filter")) {
    const auto value = request.queryValue("filter");
    if (!value.empty() && value[0] == '{') {
      filter = parseRequestJson(value, "filter");
    } else {
      auto it = request.user->filters.find(value);
      if (it == request.user->filters.end()) fail(400, "M_INVALID_PARAM", "Unknown filter");
      filter = it->second;
    }
    checkFilter(filter);
  }
  const bool fullState = request.queryValue("full_state") == "true";
  std::int64_t timeout = 0;
  if (request.hasQuery("timeout")) {
    try {
      timeout = std::clamp<std::int64_t>(std::stoll(request.queryValue("timeout")), 0, 120000);
    } catch (const std::exception&) {
      fail(400, "M_INVALID_PARAM", "timeout must be a number");
    }
  }
  const auto presence = request.queryValue("set_presence", "online");
  if (presence == "online" || presence == "unavailable" || presence == "offline") {
    if (request.user->presence != presence && presence != "offline") {
      request.user->presence = presence;
      request.user->presenceStream = _hs.nextStream();
      _hs.touchUser(request.user->id);
    }
    request.user->lastActiveTs = nowMs();
  }

  bool hasContent = false;
  Json body = build(*request.user, *request.device, since, filter, fullState, hasContent);
  if (hasContent || timeout == 0 || fullState) {
    Response r;
    r.json = std::move(body);
    reply(std::move(r));
    return;
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->user = request.user->id;
  waiter->device = request.device->id;
  waiter->since = since;
  waiter->filter = filter;
  waiter->reply = std::move(reply);
  _waiters.push_back(waiter);
  struct TimeoutData {
    SyncService* self;
    std::weak_ptr<Waiter> waiter;
  };
  GSource* source = g_timeout_source_new(static_cast<guint>(timeout));
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* d = static_cast<TimeoutData*>(data);
        if (auto w = d->waiter.lock()) {
          w->timeout = 0;
          d->self->finish(w);
        }
        return G_SOURCE_REMOVE;
      },
      new TimeoutData{this, waiter}, [](gpointer data) { delete static_cast<TimeoutData*>(data); });
  waiter->timeout = g_source_attach(source, g_main_context_get_thread_default());
  g_source_unref(source);
}

void SyncService::finish(const std::shared_ptr<Waiter>& waiter, std::optional<Json> built) {
  if (waiter->done) return;
  waiter->done = true;
  if (waiter->timeout) removeSource(waiter->timeout);
  waiter->timeout = 0;
  _waiters.remove(waiter);
  User* user = _hs.findUser(waiter->user);
  Device* device = nullptr;
  if (user) {
    auto it = user->devices.find(waiter->device);
    if (it != user->devices.end()) device = &it->second;
  }
  if (!device) {
    waiter->reply(errorResponse(401, "M_UNKNOWN_TOKEN", "Invalid access token passed.", {{"soft_logout", false}}));
    return;
  }
  Response r;
  try {
    bool hasContent = false;
    r.json = built ? std::move(*built) : build(*user, *device, waiter->since, waiter->filter, waiter->fullState, hasContent);
  } catch (const std::exception& error) {
    // Runs from the main loop (a wake-up or a time-out): the error is answered, never thrown.
    g_warning("devserver: a waiting sync failed: %s", error.what());
    r = errorResponse(500, "M_UNKNOWN", "Internal server error");
  }
  waiter->reply(std::move(r));
}

void SyncService::wake() {
  if (_wakeSource || _waiters.empty()) return;
  // Changes come in bursts (a room creation is a dozen events): look once the burst is over.
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<SyncService*>(data);
        self->_wakeSource = 0;
        auto waiters = self->_waiters;
        for (auto& waiter : waiters) {
          User* user = self->_hs.findUser(waiter->user);
          if (!user || !user->devices.count(waiter->device)) {
            self->finish(waiter);
            continue;
          }
          bool hasContent = false;
          Json body;
          try {
            body = self->build(*user, user->devices[waiter->device], waiter->since, waiter->filter, false, hasContent);
          } catch (const std::exception&) {
            self->finish(waiter);  // answers the error
            continue;
          }
          // The answer just built is the one to send: no second build.
          if (hasContent) self->finish(waiter, std::move(body));
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  _wakeSource = g_source_attach(source, g_main_context_get_thread_default());
  g_source_unref(source);
}

std::size_t SyncService::flush() {
  auto waiters = _waiters;
  for (auto& waiter : waiters) finish(waiter);
  return waiters.size();
}

void addSyncRoutes(Router& router, SyncService& sync) {
  router.addAsync("GET", "sync", [&sync](Request& request, Reply reply) { sync.handle(request, std::move(reply)); });
}

}  // namespace brelo::devserver
