#include "matrix/store_sync.h"

#include <nlohmann/json.hpp>

#include "matrix/json_parse.h"

namespace brelo::matrix {
namespace {

RoomUpdate roomUpdate(const ClientState& state, const std::string& roomId, const RoomChanges& changes) {
  RoomUpdate update;
  update.roomId = roomId;
  const Room* room = state.room(roomId);
  if (changes.forgotten || !room) {
    update.forget = true;
    return update;
  }
  update.meta = room->saveMeta();
  for (const auto& e : changes.state) update.state.push_back({e.type(), *e.stateKey(), e.raw().dump()});
  update.resetTimeline = changes.timeline.reset;
  for (const auto* list : {&changes.timeline.added, &changes.timeline.changed})
    for (const auto& [pos, e] : *list) update.timeline.push_back({pos, e.eventId(), e.raw().dump()});
  return update;
}

}  // namespace

StoreBatch batchForSync(const ClientState& state, const SyncChanges& changes) {
  StoreBatch batch;
  if (!changes.nextBatch.empty()) batch.syncToken = changes.nextBatch;
  for (const auto& e : changes.accountData) batch.accountData[e.type()] = e.content().dump();
  for (const auto& [roomId, rc] : changes.rooms) batch.rooms.push_back(roomUpdate(state, roomId, rc));
  return batch;
}

StoreBatch batchForRoom(const ClientState& state, const std::string& roomId, const RoomChanges& changes) {
  StoreBatch batch;
  batch.rooms.push_back(roomUpdate(state, roomId, changes));
  return batch;
}

void restoreAccount(ClientState& state, const StoredAccount& account) {
  // Account data first: m.direct marks the direct chats of the rooms that follow.
  for (const auto& [type, content] : account.accountData) {
    auto parsed = parseJson(content).value;
    if (!parsed.is_object()) continue;
    if (auto e = Event::parseBasic({{"type", type}, {"content", std::move(parsed)}})) state.setAccountData(*e);
  }
  for (const auto& stored : account.rooms) {
    Room& room = state.ensureRoom(stored.roomId);
    for (const auto& s : stored.state) {
      auto raw = parseJson(s.json).value;
      if (auto e = Event::parseBasic(raw, stored.roomId); e && e->isState()) room.setState(*e);
    }
    std::vector<std::pair<std::int64_t, Event>> timeline;
    for (const auto& t : stored.timeline) {
      auto raw = parseJson(t.json).value;
      if (auto e = Event::parse(raw, stored.roomId)) timeline.emplace_back(t.pos, *e);
    }
    // The meta data sets the membership last, over what the member state said.
    room.restore(stored.meta, std::move(timeline));
  }
  if (account.syncToken) state.setNextBatch(*account.syncToken);
}

}  // namespace brelo::matrix
