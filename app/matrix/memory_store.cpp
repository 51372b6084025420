/*
 * Keeps an account's data in ordinary containers, without writing it anywhere. commit() merges a
 * batch into them, and the read methods return copies, so later commits do not change what a
 * caller already holds. Each room's timeline is ordered by position, which lets load() take the
 * newest events and loadTimeline() page backwards from there.
 */
#include "matrix/store.h"

#include <algorithm>
#include <iterator>

namespace brelo::matrix {

void MemoryStore::clear() {
  _session.reset();
  _syncToken.reset();
  _accountData.clear();
  _values.clear();
  _rooms.clear();
  _pending.clear();
}

// Fields missing from the batch leave the stored data alone, and entries with a known key are
// overwritten. The order matters: rooms come first, then pending sends, then sent transactions, so
// a send that is both added and reported as sent in one batch ends up removed.
void MemoryStore::commit(const StoreBatch& batch) {
  if (batch.syncToken) _syncToken = batch.syncToken;
  for (const auto& [k, v] : batch.accountData) _accountData[k] = v;
  for (const auto& [k, v] : batch.values) _values[k] = v;
  for (const auto& update : batch.rooms) {
    // The rest of this update is ignored, but a later update in the same batch can create the room
    // anew.
    if (update.forget) {
      _rooms.erase(update.roomId);
      std::erase_if(_pending, [&](const StoredPendingSend& p) { return p.roomId == update.roomId; });
      continue;
    }
    Room& room = _rooms[update.roomId];
    if (update.meta) room.meta = *update.meta;
    for (const auto& s : update.state) room.state[{s.type, s.stateKey}] = s.json;
    // Must come before the insertion below, or the batch's own events would be cleared as well.
    if (update.resetTimeline) room.timeline.clear();
    for (const auto& t : update.timeline) room.timeline[t.pos] = {t.eventId, t.json};
  }
  for (const auto& send : batch.pendingSends) {
    auto same = std::find_if(_pending.begin(), _pending.end(), [&](const StoredPendingSend& p) {
      return p.roomId == send.roomId && p.transactionId == send.transactionId;
    });
    // Replaced in place, so a send that changes keeps its position in the queue.
    if (same != _pending.end()) *same = send;
    else _pending.push_back(send);
  }
  for (const auto& [roomId, txn] : batch.sentTransactions)
    std::erase_if(_pending, [&](const StoredPendingSend& p) { return p.roomId == roomId && p.transactionId == txn; });
}

StoredAccount MemoryStore::load(std::size_t newestEvents) {
  StoredAccount account;
  account.syncToken = _syncToken;
  account.accountData = _accountData;
  for (const auto& [id, room] : _rooms) {
    StoredRoom r;
    r.roomId = id;
    r.meta = room.meta;
    for (const auto& [key, json] : room.state) r.state.push_back({key.first, key.second, json});
    auto first = room.timeline.begin();
    // With 120 events and newestEvents 50, the last 50 are returned in ascending order and
    // olderKept is set. With newestEvents 0, a room that has events returns none of them but still
    // sets it.
    if (room.timeline.size() > newestEvents) {
      first = std::prev(room.timeline.end(), static_cast<std::ptrdiff_t>(newestEvents));
      r.olderKept = true;
    }
    for (auto it = first; it != room.timeline.end(); ++it) r.timeline.push_back({it->first, it->second.first, it->second.second});
    account.rooms.push_back(std::move(r));
  }
  return account;
}

StoredPage MemoryStore::loadTimeline(const std::string& roomId, std::int64_t beforePos, std::size_t limit) {
  StoredPage page;
  auto room = _rooms.find(roomId);
  if (room == _rooms.end()) return page;
  const auto& timeline = room->second.timeline;
  // The first event at or after beforePos, which is itself not part of the page.
  auto end = timeline.lower_bound(beforePos);
  auto first = end;
  // With positions 1 to 5, beforePos 4 and limit 2, this steps back to 2; the page holds 2 and 3,
  // and `more` is true because 1 remains.
  for (std::size_t n = 0; n < limit && first != timeline.begin(); ++n) --first;
  page.more = first != timeline.begin();
  for (auto it = first; it != end; ++it) page.events.push_back({it->first, it->second.first, it->second.second});
  return page;
}

std::optional<StoredTimelineEvent> MemoryStore::findEvent(const std::string& roomId, const std::string& eventId) {
  auto room = _rooms.find(roomId);
  if (room == _rooms.end()) return std::nullopt;
  // The timeline is keyed by position, so finding an id means scanning it from the oldest event.
  for (const auto& [pos, e] : room->second.timeline)
    if (e.first == eventId) return StoredTimelineEvent{pos, e.first, e.second};
  return std::nullopt;
}

// An absent key gives nullopt, which differs from a stored empty string.
std::optional<std::string> MemoryStore::value(const std::string& key) {
  auto it = _values.find(key);
  if (it == _values.end()) return std::nullopt;
  return it->second;
}

}  // namespace brelo::matrix
