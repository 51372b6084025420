/*
 * Folds Matrix sync, history and member-list responses into an in-memory model of rooms, account
 * data and presence. A sync goes through applySync, which stores the global sections and hands
 * each room's data to applyRoom; that updates the Room and records what changed in the SyncChanges
 * given back to the caller. Rooms come into being on first mention through ensureRoom, and an
 * index built from the "m.direct" account data is pushed into them whichever of the two arrives
 * first. Malformed entries are skipped one at a time, so a bad event does not stop the rest of a
 * response from being applied.
 */
#include "matrix/client_state.h"

#include <nlohmann/json.hpp>

#include "matrix/json_read.h"

namespace brelo::matrix {
namespace {

// The "events" list of a section such as "state", "timeline" or "account_data".
const nlohmann::json* eventsOf(const nlohmann::json& parent, const char* section) {
  const auto* s = objectAt(parent, section);
  return s ? arrayAt(*s, "events") : nullptr;
}

}  // namespace

ClientState::ClientState(std::string userId, std::string deviceId)
    : _userId(std::move(userId)), _deviceId(std::move(deviceId)) {}

// Rooms already in the map are not told of the new user id; ensureRoom passes it only to rooms
// created afterwards, so set the identity before the first response is applied.
void ClientState::setIdentity(std::string userId, std::string deviceId) {
  _userId = std::move(userId);
  _deviceId = std::move(deviceId);
}

// Null for an unknown id. The map owns the Room on the heap, so the pointer survives other rooms
// being added but not forgetRoom for this id.
Room* ClientState::room(const std::string& roomId) {
  auto it = _rooms.find(roomId);
  return it == _rooms.end() ? nullptr : it->second.get();
}

const Room* ClientState::room(const std::string& roomId) const {
  auto it = _rooms.find(roomId);
  return it == _rooms.end() ? nullptr : it->second.get();
}

// A new room picks up its direct partner here because "m.direct" may have been applied before the
// room was first seen; refreshDirect covers the opposite order.
Room& ClientState::ensureRoom(const std::string& roomId) {
  auto& slot = _rooms[roomId];
  if (!slot) {
    slot = std::make_unique<Room>(roomId, _userId);
    if (auto it = _directByRoom.find(roomId); it != _directByRoom.end()) slot->setDirectPartner(it->second);
  }
  return *slot;
}

std::vector<Room*> ClientState::rooms() {
  std::vector<Room*> out;
  for (auto& [id, r] : _rooms) out.push_back(r.get());
  return out;
}

std::vector<const Room*> ClientState::rooms() const {
  std::vector<const Room*> out;
  for (const auto& [id, r] : _rooms) out.push_back(r.get());
  return out;
}

// Destroys the Room, so pointers from room() or rooms() to it dangle. The direct index keeps its
// entry, and a later ensureRoom for the same id starts with an empty room but the same partner.
void ClientState::forgetRoom(const std::string& roomId) { _rooms.erase(roomId); }

void ClientState::setAccountData(const Event& event) {
  _accountData.insert_or_assign(event.type(), event);
  if (event.type() == "m.direct") refreshDirect();
}

const Event* ClientState::accountData(const std::string& type) const {
  auto it = _accountData.find(type);
  return it == _accountData.end() ? nullptr : &it->second;
}

const Event* ClientState::presenceOf(const std::string& userId) const {
  auto it = _presence.find(userId);
  return it == _presence.end() ? nullptr : &it->second;
}

// An empty result covers three cases: no presence event for the user, no "presence" field, or a
// field that is not a string.
std::string ClientState::presenceStateOf(const std::string& userId) const {
  const Event* e = presenceOf(userId);
  if (!e) return {};
  auto it = e->content().find("presence");
  return it != e->content().end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> ClientState::directPartner(const std::string& roomId) const {
  auto it = _directByRoom.find(roomId);
  if (it == _directByRoom.end()) return std::nullopt;
  return it->second;
}

// Inverts "m.direct", which maps a user to a list of rooms, into room to user. emplace keeps the
// first entry, so with {"@a:x": ["!r"], "@b:x": ["!r"]} room !r belongs to @a:x.
void ClientState::refreshDirect() {
  _directByRoom.clear();
  if (const Event* direct = accountData("m.direct")) {
    for (const auto& [user, roomIds] : direct->content().items()) {
      if (!roomIds.is_array()) continue;
      for (const auto& r : roomIds)
        if (r.is_string()) _directByRoom.emplace(r.get<std::string>(), user);
    }
  }
  // Visits every room, not just the listed ones, so that a room dropped from "m.direct" gets
  // nullopt and loses its old partner.
  for (auto& [id, r] : _rooms) r->setDirectPartner(directPartner(id));
}

// Reads the to-device and key sections without touching any ClientState. applySync also collects
// "to_device" from the same response, so a caller using both must handle those events from one
// result only.
SyncPreamble readSyncPreamble(const nlohmann::json& response) {
  SyncPreamble out;
  if (const auto* events = eventsOf(response, "to_device")) {
    for (const auto& raw : *events) {
      auto e = Event::parseBasic(raw);
      if (!e || e->sender().empty()) {
        ++out.droppedEvents;
        continue;
      }
      out.toDevice.push_back(*e);
    }
  }
  if (const auto* lists = objectAt(response, "device_lists")) {
    for (const auto& [key, target] : {std::pair{"changed", &out.deviceListsChanged}, std::pair{"left", &out.deviceListsLeft}})
      if (const auto* users = arrayAt(*lists, key))
        for (const auto& u : *users)
          if (u.is_string()) target->push_back(u.get<std::string>());
  }
  // A count that cannot be read as an integer gets no entry, which keeps it distinct from a
  // reported zero.
  if (const auto* counts = objectAt(response, "device_one_time_keys_count"))
    for (const auto& [algorithm, count] : counts->items())
      if (auto n = optionalIntAt(*counts, algorithm)) out.oneTimeKeyCounts[algorithm] = *n;
  if (const auto* types = arrayAt(response, "device_unused_fallback_key_types")) {
    // Engaged before the loop so that an empty list from the server differs from an absent field:
    // the first means no unused fallback key is left, the second says nothing about them.
    out.unusedFallbackKeyTypes.emplace();
    for (const auto& t : *types)
      if (t.is_string()) out.unusedFallbackKeyTypes->push_back(t.get<std::string>());
  }
  return out;
}

SyncChanges ClientState::applySync(const nlohmann::json& response, const RoomEventStage& stage) {
  SyncChanges out;
  if (!response.is_object()) return out;
  out.nextBatch = stringAt(response, "next_batch");

  if (const auto* events = eventsOf(response, "account_data")) {
    for (const auto& raw : *events) {
      auto e = Event::parseBasic(raw);
      if (!e) {
        ++out.droppedEvents;
        continue;
      }
      setAccountData(*e);
      out.accountData.push_back(*e);
    }
  }
  if (const auto* events = eventsOf(response, "presence")) {
    for (const auto& raw : *events) {
      auto e = Event::parseBasic(raw);
      if (!e || e->sender().empty()) {
        ++out.droppedEvents;
        continue;
      }
      _presence.insert_or_assign(e->sender(), *e);
      out.presence.push_back(*e);
    }
  }
  if (const auto* events = eventsOf(response, "to_device")) {
    for (const auto& raw : *events) {
      auto e = Event::parseBasic(raw);
      if (!e || e->sender().empty()) {
        ++out.droppedEvents;
        continue;
      }
      out.toDevice.push_back(*e);
    }
  }
  if (const auto* rooms = objectAt(response, "rooms")) {
    // Sections are applied in this order, whatever the order in the response. A room listed in two
    // of them is applied twice and ends with the membership of the later one.
    const std::pair<const char*, Membership> sections[] = {
        {"join", Membership::Join}, {"invite", Membership::Invite},
        {"knock", Membership::Knock}, {"leave", Membership::Leave}};
    for (const auto& [section, membership] : sections) {
      const auto* byRoom = objectAt(*rooms, section);
      if (!byRoom) continue;
      for (const auto& [roomId, data] : byRoom->items()) {
        // Matrix room ids begin with '!'. A bad entry counts as one dropped event, however many
        // events its data holds.
        if (!data.is_object() || roomId.empty() || roomId[0] != '!') {
          ++out.droppedEvents;
          continue;
        }
        applyRoom(roomId, data, membership, stage, out);
      }
    }
  }
  // The token moves on only after every section has been applied, so an exception on the way
  // leaves the old one in place. A response without a token does not wipe the stored one.
  if (!out.nextBatch.empty()) _nextBatch = out.nextBatch;
  return out;
}

void ClientState::applyRoom(const std::string& roomId, const nlohmann::json& data, Membership membership,
                            const RoomEventStage& stage, SyncChanges& out) {
  Room& room = ensureRoom(roomId);
  RoomChanges& changes = out.rooms[roomId];
  // Taken before anything is applied, for the comparison at the end: invite to join reports a
  // joined room, join to join does not.
  Membership before = room.membership();

  // Stripped entries get only the basic parse and bypass the stage; full events pass through it,
  // and it may replace an event or drop it by returning nothing. A null list yields no events.
  auto readEvents = [&](const nlohmann::json* list, bool stripped) {
    std::vector<Event> events;
    if (!list) return events;
    for (const auto& raw : *list) {
      auto e = stripped ? Event::parseBasic(raw, roomId) : Event::parse(raw, roomId);
      if (e && !stripped && stage) e = stage(*e);
      if (!e) {
        ++out.droppedEvents;
        continue;
      }
      events.push_back(e->withRoomId(roomId));
    }
    return events;
  };
  auto setState = [&](const Event& e) {
    if (!e.isState()) return;
    room.setState(e);
    changes.state.push_back(e);
  };

  if (membership == Membership::Invite || membership == Membership::Knock) {
    const char* section = membership == Membership::Invite ? "invite_state" : "knock_state";
    for (const auto& e : readEvents(eventsOf(data, section), true)) setState(e);
    room.setMembership(membership);
  } else {
    // The "state" section describes the room before the timeline starts, so it must go first. If
    // it names the room "A" and a timeline event renames it "B", the room ends as "B" and both
    // events appear in changes.state.
    for (const auto& e : readEvents(eventsOf(data, "state"), false)) setState(e);
    // Servers may leave out summary fields that have not changed, so each one is applied only when
    // present and the old value stays otherwise.
    if (const auto* summary = objectAt(data, "summary")) {
      if (const auto* heroes = arrayAt(*summary, "m.heroes")) {
        std::vector<std::string> ids;
        for (const auto& h : *heroes)
          if (h.is_string()) ids.push_back(h.get<std::string>());
        room.setHeroes(std::move(ids));
      }
      if (auto it = summary->find("m.joined_member_count"); it != summary->end() && it->is_number_integer())
        room.setJoinedCount(it->get<std::int64_t>());
      if (auto it = summary->find("m.invited_member_count"); it != summary->end() && it->is_number_integer())
        room.setInvitedCount(it->get<std::int64_t>());
    }
    if (const auto* timeline = objectAt(data, "timeline")) {
      auto events = readEvents(arrayAt(*timeline, "events"), false);
      bool limited = boolAt(*timeline, "limited");
      std::string prevBatch = stringAt(*timeline, "prev_batch");
      for (const auto& e : events) {
        setState(e);
        // A redaction of a state event also strips the room's current state entry, by the
        // room's redaction rules.
        const std::string target = e.redacts();
        if (target.empty()) continue;
        for (const Event* s : room.allState()) {
          // Only a current entry can match: redacting name event $1 after $2 has replaced it
          // changes nothing here. Skipping redacted entries keeps a repeated redaction from being
          // reported as another state change.
          if (s->eventId() != target || s->isRedacted()) continue;
          setState(s->redactedBy(e, room.roomVersion()));
          // Stop here, since setState may have replaced the entry that s points to.
          break;
        }
      }
      changes.timeline.merge(room.timeline().appendLive(events, limited, prevBatch));
      for (const auto& e : events) out.timeline.push_back(e);
    }
    if (const auto* events = eventsOf(data, "ephemeral")) {
      for (const auto& raw : *events) {
        auto e = Event::parseBasic(raw, roomId);
        if (!e) {
          ++out.droppedEvents;
          continue;
        }
        if (e->type() == "m.typing") {
          std::vector<std::string> ids;
          if (auto it = e->content().find("user_ids"); it != e->content().end() && it->is_array())
            for (const auto& u : *it)
              if (u.is_string()) ids.push_back(u.get<std::string>());
          // A typing event carries the full list of typing users, so it replaces the old one, and
          // an empty list clears it.
          room.setTyping(std::move(ids));
          out.typingRooms.insert(roomId);
        } else if (e->type() == "m.receipt") {
          room.applyReceipts(*e);
          out.receiptRooms.insert(roomId);
        }
      }
    }
    for (const auto& e : readEvents(eventsOf(data, "account_data"), true)) room.setAccountData(e);
    if (const auto* counts = objectAt(data, "unread_notifications")) {
      std::int64_t n = intAt(*counts, "notification_count");
      std::int64_t h = intAt(*counts, "highlight_count");
      room.setUnreadCounts(n, h);
    }
    // A ban comes in the "leave" section: our own member event tells the two apart.
    if (membership == Membership::Leave && room.memberMembership(_userId) == Membership::Ban)
      membership = Membership::Ban;
    room.setMembership(membership);
  }
  if (membership == Membership::Join && before != Membership::Join) out.joinedRooms.insert(roomId);
}

// Chunk events go only into the timeline. Being old, state events among them must not reach the
// room's current state. The dropped counter is optional and is added to, not reset.
TimelineDelta ClientState::applyHistory(const std::string& roomId, const nlohmann::json& response, int* dropped) {
  Room& room = ensureRoom(roomId);
  std::vector<Event> events;
  if (const auto* chunk = arrayAt(response, "chunk")) {
    for (const auto& raw : *chunk) {
      auto e = Event::parse(raw, roomId);
      if (!e) {
        if (dropped) ++*dropped;
        continue;
      }
      events.push_back(std::move(*e));
    }
  }
  // Member events of the page help name the senders of old messages, but never overwrite the
  // current state of a member we already know.
  if (const auto* state = arrayAt(response, "state")) {
    for (const auto& raw : *state) {
      auto e = Event::parse(raw, roomId);
      if (e && e->type() == "m.room.member" && e->stateKey() && !room.state("m.room.member", *e->stateKey()))
        room.setState(*e);
    }
  }
  std::string end = stringAt(response, "end");
  return room.timeline().prependHistory(events, end);
}

// Snapshot of member user id to event id, in the form applyMembers expects as membersAtRequest.
// Take it before sending the member request. An unknown room gives an empty map.
std::map<std::string, std::string> ClientState::memberEventIds(const std::string& roomId) const {
  std::map<std::string, std::string> ids;
  if (const Room* room = this->room(roomId))
    for (const Event* e : room->stateOfType("m.room.member")) ids.emplace(*e->stateKey(), e->eventId());
  return ids;
}

// With a null snapshot every valid member event in the response overwrites the current one.
RoomChanges ClientState::applyMembers(const std::string& roomId, const nlohmann::json& response,
                                      const std::map<std::string, std::string>* membersAtRequest) {
  RoomChanges changes;
  Room& room = ensureRoom(roomId);
  if (const auto* chunk = arrayAt(response, "chunk")) {
    for (const auto& raw : *chunk) {
      auto e = Event::parse(raw, roomId);
      if (!e || e->type() != "m.room.member" || !e->stateKey()) continue;
      if (membersAtRequest) {
        // A member whose state changed while the list was on its way keeps the newer state.
        const Event* now = room.state("m.room.member", *e->stateKey());
        auto then = membersAtRequest->find(*e->stateKey());
        // An empty string stands for "no member event" on both sides. Snapshot $1 and current $1
        // accept the response; snapshot $1 and current $2 keep $2; a member absent then but
        // present now as $5 keeps $5; one absent both times is added.
        std::string before = then == membersAtRequest->end() ? std::string() : then->second;
        std::string current = now ? now->eventId() : std::string();
        if (current != before) continue;
      }
      room.setState(*e);
      changes.state.push_back(*e);
    }
    // Set only when the response held a chunk, so an error body does not mark the list as loaded.
    room.setMembersLoaded(true);
  }
  return changes;
}

}  // namespace brelo::matrix
