#include "matrix/store.h"

namespace brelo::matrix {

void MemoryStore::clear() {
  _session.reset();
  _syncToken.reset();
  _accountData.clear();
  _values.clear();
  _rooms.clear();
}

void MemoryStore::commit(const StoreBatch& batch) {
  if (batch.syncToken) _syncToken = batch.syncToken;
  for (const auto& [k, v] : batch.accountData) _accountData[k] = v;
  for (const auto& [k, v] : batch.values) _values[k] = v;
  for (const auto& update : batch.rooms) {
    if (update.forget) {
      _rooms.erase(update.roomId);
      continue;
    }
    Room& room = _rooms[update.roomId];
    if (update.meta) room.meta = *update.meta;
    for (const auto& s : update.state) room.state[{s.type, s.stateKey}] = s.json;
    if (update.resetTimeline) room.timeline.clear();
    for (const auto& t : update.timeline) room.timeline[t.pos] = {t.eventId, t.json};
  }
}

StoredAccount MemoryStore::load() {
  StoredAccount account;
  account.syncToken = _syncToken;
  account.accountData = _accountData;
  for (const auto& [id, room] : _rooms) {
    StoredRoom r;
    r.roomId = id;
    r.meta = room.meta;
    for (const auto& [key, json] : room.state) r.state.push_back({key.first, key.second, json});
    for (const auto& [pos, e] : room.timeline) r.timeline.push_back({pos, e.first, e.second});
    account.rooms.push_back(std::move(r));
  }
  return account;
}

std::optional<std::string> MemoryStore::value(const std::string& key) {
  auto it = _values.find(key);
  if (it == _values.end()) return std::nullopt;
  return it->second;
}

}  // namespace brelo::matrix
