/*
 * Turns room changes into store batches, and stored rows back into a ClientState. Once a sync has
 * been applied to the state, `batchForSync` reads the changed rooms from it, and
 * `redactKeptTargets` then adds to that same batch the redacted targets only the store holds. At
 * start `restoreAccount` fills the state, and `loadKeptHistory` extends a timeline downwards from
 * its first position while `olderKept` holds. `trimForRoomList` goes the other way and lets loaded
 * events go. Writing a batch is left to the caller.
 */
#include "matrix/store_sync.h"

#include <nlohmann/json.hpp>

#include "matrix/json_parse.h"

namespace brelo::matrix {
namespace {

RoomUpdate roomUpdate(const ClientState& state, const std::string& roomId, const RoomChanges& changes) {
  RoomUpdate update;
  update.roomId = roomId;
  const Room* room = state.room(roomId);
  // A forgotten room, or one the state does not have, yields just its id and the flag: there is no
  // room to read meta data from.
  if (changes.forgotten || !room) {
    update.forget = true;
    return update;
  }
  update.meta = room->saveMeta();
  // Entries here must be state events, since the state key is dereferenced. The text is copied, so
  // the batch does not depend on the events living on.
  for (const auto& e : changes.state) update.state.push_back({e.type(), *e.stateKey(), std::string(e.text())});
  update.resetTimeline = changes.timeline.reset;
  // `added` goes before `changed`: an event that came and was redacted in one sync is in both with
  // the same position, and its rewritten text has to be the later entry.
  for (const auto* list : {&changes.timeline.added, &changes.timeline.changed})
    for (const auto& [pos, e] : *list) update.timeline.push_back({pos, e.eventId(), std::string(e.text())});
  return update;
}

}  // namespace

StoreBatch batchForSync(const ClientState& state, const SyncChanges& changes) {
  StoreBatch batch;
  // An empty token leaves `syncToken` unset instead of putting an empty one in the batch.
  if (!changes.nextBatch.empty()) batch.syncToken = changes.nextBatch;
  for (const auto& e : changes.accountData) batch.accountData[e.type()] = e.content().dump();
  for (const auto& [roomId, rc] : changes.rooms) {
    batch.rooms.push_back(roomUpdate(state, roomId, rc));
    // Our messages the server has now: no longer unsent, whether their send answered or not.
    for (const auto& [pos, e] : rc.timeline.added)
      if (e.sender() == state.userId())
        if (std::string txn = e.transactionId(); !txn.empty()) batch.sentTransactions.emplace_back(roomId, txn);
  }
  return batch;
}

StoreBatch batchForRoom(const ClientState& state, const std::string& roomId, const RoomChanges& changes) {
  StoreBatch batch;
  batch.rooms.push_back(roomUpdate(state, roomId, changes));
  return batch;
}

namespace {

std::vector<std::pair<std::int64_t, Event>> parseKept(const std::vector<StoredTimelineEvent>& stored,
                                                      const std::string& roomId) {
  std::vector<std::pair<std::int64_t, Event>> events;
  events.reserve(stored.size());
  for (const auto& t : stored) {
    // Each event carries its stored position along, so a skipped row leaves a gap in the positions
    // and does not shift the others.
    if (auto e = Event::fromText(t.json, roomId)) events.emplace_back(t.pos, std::move(*e));
  }
  return events;
}

}  // namespace

void restoreAccount(ClientState& state, const StoredAccount& account, Store* store) {
  // Account data first: m.direct marks the direct chats of the rooms that follow.
  for (const auto& [type, content] : account.accountData) {
    auto parsed = parseJson(content).value;
    // Content that is not a JSON object is passed over, and the entries after it still load.
    if (!parsed.is_object()) continue;
    if (auto e = Event::parseBasic({{"type", type}, {"content", std::move(parsed)}})) state.setAccountData(*e);
  }
  for (const auto& stored : account.rooms) {
    Room& room = state.ensureRoom(stored.roomId);
    for (const auto& s : stored.state) {
      if (auto e = Event::fromText(s.json, stored.roomId, true); e && e->isState()) room.setState(*e);
    }
    // The meta data sets the membership last, over what the member state said.
    room.restore(stored.meta, parseKept(stored.timeline, stored.roomId), stored.olderKept);
    while (store && !room.latestEvent() && room.timeline().olderKept())
      loadKeptHistory(state, *store, stored.roomId, kRestoredEvents);
  }
  if (account.syncToken && account.syncToken->size() <= kMaxSyncTokenBytes) state.setNextBatch(*account.syncToken);
}

// The cut only ever moves to older positions. With positions 1 to 50 loaded and `keep` 20 it
// starts at 31; a latest displayable event at 25 moves it to 25; a `keepFrom` of 28 changes
// nothing, one of 10 moves it to 10, and 9 events go. A `keep` of 0 counts as 1, and a room with
// fewer than `keep` remote events loses none.
std::size_t trimForRoomList(Room& room, std::size_t keep, std::optional<std::int64_t> keepFrom) {
  Timeline& timeline = room.timeline();
  auto cut = timeline.positionFromNewest(std::max<std::size_t>(keep, 1));
  if (!cut) return 0;
  // When the latest event is an echo it has no position, and the cut stays where it was.
  if (const Event* latest = room.latestEvent())
    if (auto pos = timeline.positionOf(latest->eventId()); pos && *pos < *cut) cut = pos;
  if (keepFrom && *keepFrom < *cut) cut = keepFrom;
  return timeline.dropOlderThan(*cut);
}

TimelineDelta loadKeptHistory(ClientState& state, Store& store, const std::string& roomId, std::size_t limit) {
  Room* room = state.room(roomId);
  if (!room || !room->timeline().olderKept()) return {};
  StoredPage page = store.loadTimeline(roomId, room->timeline().firstPosition(), limit);
  return room->timeline().prependKept(parseKept(page.events, roomId), page.more);
}

void redactKeptTargets(const ClientState& state, const SyncChanges& changes, Store& store, StoreBatch& batch) {
  for (const auto& [roomId, rc] : changes.rooms) {
    const Room* room = state.room(roomId);
    // Without older kept events no target can be in the store alone. A limited sync clears
    // `olderKept` too, so a room whose timeline was just reset is passed over.
    if (!room || !room->timeline().olderKept()) continue;
    RoomUpdate* update = nullptr;
    for (auto& u : batch.rooms)
      if (u.roomId == roomId && !u.forget) update = &u;
    if (!update) continue;
    for (const auto& [pos, redaction] : rc.timeline.added) {
      const std::string target = redaction.redacts();
      // A loaded target was already rewritten by `applyRedaction` when the sync was applied, and
      // reached the batch through `changed`.
      if (redaction.type() != "m.room.redaction" || target.empty() || room->timeline().find(target)) continue;
      auto kept = store.findEvent(roomId, target);
      if (!kept) continue;
      auto e = Event::fromText(kept->json, roomId);
      if (!e || e->isRedacted()) continue;
      Event stripped = e->redactedBy(redaction, room->timeline().roomVersion());
      // The stripped text goes back under the position the store gave. The timeline still holds
      // the redaction as pending; when `prependKept` later meets the target already redacted, it
      // just discards that entry.
      update->timeline.push_back({kept->pos, target, std::string(stripped.text())});
    }
  }
}

}  // namespace brelo::matrix
