/*
 * Holds one room's events in memory and answers each change as a delta of positions and events for
 * the store. Remote events sit in a deque and echoes in a list, while two hash tables point into
 * both, one by event id and one by the target of a relation. The tables read their keys from the
 * events themselves, so an event has to leave a table before it is freed or before the key it is
 * filed under changes. New, paged and reread events take the same path: skip what is known, apply
 * a waiting redaction, store, index.
 */
#include "matrix/timeline.h"

#include "matrix/edits.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace brelo::matrix {

// Deltas are merged in the order they happened. A reset in the later one makes everything gathered
// so far void: `added` 5 and 6 followed by a reset with 7 leaves the reset and 7 alone.
void TimelineDelta::merge(TimelineDelta other) {
  if (other.reset) {
    *this = std::move(other);
    return;
  }
  for (auto& a : other.added) added.push_back(std::move(a));
  for (auto& c : other.changed) changed.push_back(std::move(c));
}

std::size_t Timeline::IdIndex::probe(std::string_view id) const {
  // For an empty table 0 is also the table's size, which `find` takes as "not found".
  if (_slots.empty()) return 0;
  const std::size_t mask = _slots.size() - 1;
  // The size is a power of two, so the mask wraps the walk: in 16 slots an id with home slot 14 is
  // looked for in 14, 15, 0 and so on. The walk ends because `put` keeps at least a fifth of the
  // slots free.
  for (std::size_t i = std::hash<std::string_view>{}(id) & mask;; i = (i + 1) & mask) {
    const Slot& slot = _slots[i];
    if (!slot.event) {
      if (slot.pos == 0) return _slots.size();  // free: the id is not here
      continue;                                 // erased: look further
    }
    if (slot.event->eventId() == id) return i;
  }
}

Timeline::Slot* Timeline::IdIndex::find(std::string_view id) {
  std::size_t i = probe(id);
  return i < _slots.size() ? &_slots[i] : nullptr;
}

const Timeline::Slot* Timeline::IdIndex::find(std::string_view id) const {
  std::size_t i = probe(id);
  return i < _slots.size() ? &_slots[i] : nullptr;
}

// The event must already carry the id it is to be found by. An id already present keeps its slot
// and the counts stay, which is how one event takes over the id of another.
void Timeline::IdIndex::put(Event* event, std::int64_t pos) {
  if (Slot* slot = find(event->eventId())) {
    *slot = Slot{event, pos};
    return;
  }
  // Erased slots count as used here, since they lengthen the walks just as live ones do. With 16
  // slots the 13th used one would exceed the limit (13 * 5 > 16 * 4), so the table is rebuilt
  // first; an empty table grows on its first `put`.
  if ((_used + 1) * 5 > _slots.size() * 4) grow();
  const std::size_t mask = _slots.size() - 1;
  for (std::size_t i = std::hash<std::string_view>{}(event->eventId()) & mask;; i = (i + 1) & mask) {
    Slot& slot = _slots[i];
    // The id is known to be absent by now, so the first slot without an event will do, erased or
    // free.
    if (slot.event) continue;
    if (slot.pos == 0) ++_used;  // an erased slot taken again was counted already
    slot = Slot{event, pos};
    ++_live;
    return;
  }
}

void Timeline::IdIndex::erase(std::string_view id) {
  // Position 1 marks the slot as erased. Marked free, it would end `probe` early and hide ids that
  // were placed further along. `_used` stays as it is until the table is rebuilt.
  if (Slot* slot = find(id)) {
    *slot = Slot{nullptr, 1};
    --_live;
  }
}

void Timeline::IdIndex::clear() {
  _slots.clear();
  _slots.shrink_to_fit();
  _live = _used = 0;
}

// Also sheds erased slots, so the size may stay the same or shrink: 12 live events need 26 slots
// and get 32, while 4 live ones among 12 used fit in 16 again. The ids are read from the events,
// so each indexed event must still be alive.
void Timeline::IdIndex::grow() {
  std::vector<Slot> old = std::move(_slots);
  std::size_t size = 16;
  while (size < (_live + 1) * 2) size *= 2;  // at most half full after growing, at most 4/5 before
  _slots.assign(size, Slot{});
  _used = _live;
  const std::size_t mask = size - 1;
  for (const Slot& s : old) {
    if (!s.event) continue;
    std::size_t i = std::hash<std::string_view>{}(s.event->eventId()) & mask;
    while (_slots[i].event) i = (i + 1) & mask;
    _slots[i] = s;
  }
}

void Timeline::indexEvent(Event* e, std::int64_t pos) {
  _index.put(e, pos);
  addChild(e);
}

// Several children may share a target, and each takes a slot of its own in the same walk. The
// pointer check keeps a child indexed twice from being counted twice.
void Timeline::ChildIndex::add(Event* child) {
  const std::string_view target = child->relationTargetView();
  if (!_slots.empty()) {
    bool known = false;
    forEach(target, [&](const Event* e) { known = known || e == child; });
    if (known) return;
  }
  if ((_used + 1) * 5 > _slots.size() * 4) grow();
  const std::size_t mask = _slots.size() - 1;
  for (std::size_t i = std::hash<std::string_view>{}(target) & mask;; i = (i + 1) & mask) {
    if (_slots[i] != kFree && _slots[i] != kErased) continue;
    if (_slots[i] == kFree) ++_used;
    // The values 0 and 1 stand for free and erased; no event can have such an address.
    _slots[i] = reinterpret_cast<std::uintptr_t>(child);
    ++_live;
    return;
  }
}

// Finds the slot through the child's current target, so it has to run while the event still has
// the relation it was added with. A child that was never added ends the walk at a free slot and
// changes nothing.
void Timeline::ChildIndex::remove(const Event* child) {
  if (_slots.empty()) return;
  const std::size_t mask = _slots.size() - 1;
  for (std::size_t i = std::hash<std::string_view>{}(child->relationTargetView()) & mask; _slots[i] != kFree;
       i = (i + 1) & mask) {
    if (_slots[i] != reinterpret_cast<std::uintptr_t>(child)) continue;
    _slots[i] = kErased;
    --_live;
    return;
  }
}

void Timeline::ChildIndex::clear() {
  _slots.clear();
  _slots.shrink_to_fit();
  _live = _used = 0;
}

void Timeline::ChildIndex::grow() {
  std::vector<std::uintptr_t> old = std::move(_slots);
  std::size_t size = 16;
  while (size < (_live + 1) * 2) size *= 2;
  _slots.assign(size, kFree);
  _used = _live;
  const std::size_t mask = size - 1;
  for (std::uintptr_t s : old) {
    if (s == kFree || s == kErased) continue;
    std::size_t i = std::hash<std::string_view>{}(reinterpret_cast<const Event*>(s)->relationTargetView()) & mask;
    while (_slots[i] != kFree) i = (i + 1) & mask;
    _slots[i] = s;
  }
}

void Timeline::addChild(Event* e) {
  // Both a target and a relation type are needed to be filed. `removeChild` asks for the target
  // alone, as removing an absent child does no harm.
  if (!e->relationTargetView().empty() && !e->relationType().empty()) _children.add(e);
}

void Timeline::removeChild(Event* e) {
  if (!e->relationTargetView().empty()) _children.remove(e);
}

void Timeline::rewrite(Event* kept, Event next) {
  // Must come before the assignment: a redacted event may no longer name its target, and its old
  // slot could then not be found.
  removeChild(kept);
  *kept = std::move(next);
  addChild(kept);
}

void Timeline::dropEcho(std::list<Event>::iterator echo) {
  // Both indexes point at the list node and read it, so they let go before it is erased.
  unindex(&*echo);
  removeChild(&*echo);
  _echoes.erase(echo);
}

void Timeline::unindex(const Event* e) {
  // The id may by now belong to another event, such as the server's copy; the pointer check leaves
  // that entry alone.
  if (const Slot* slot = _index.find(e->eventId()); slot && slot->event == e) _index.erase(e->eventId());
}

bool Timeline::isRemote(const std::string& eventId) const {
  const Slot* slot = _index.find(eventId);
  // An echo under this id does not count, so the server's copy is still taken in and can replace
  // it.
  return slot && slot->pos != kEchoPos;
}

std::optional<std::pair<std::int64_t, Event>> Timeline::applyRedaction(const Event& redaction) {
  const std::string target = redaction.redacts();
  if (target.empty()) return std::nullopt;
  if (const Slot* found = _index.find(target)) {
    Slot slot = *found;
    if (slot.event->isRedacted()) return std::nullopt;
    if (slot.pos != kEchoPos) {
      // The index reads the id from the event in its place: the same id stays indexed.
      rewrite(slot.event, slot.event->redactedBy(redaction, _roomVersion));
      return std::pair{slot.pos, *slot.event};
    }
    // The send status is carried over the rewrite, so a redacted echo stays in the state it was
    // in. No change is answered, because echoes have no stored position.
    SendStatus status = slot.event->status();
    rewrite(slot.event, slot.event->redactedBy(redaction, _roomVersion));
    slot.event->setStatus(status);
    return std::nullopt;
  }
  // The target is not loaded: the redaction waits until the event arrives by sync, history or the
  // store. `emplace` keeps the first redaction when several name the same target.
  _pendingRedactions.emplace(target, redaction);
  return std::nullopt;
}

void Timeline::absorbEcho(const Event& remote) {
  const std::string txn = remote.transactionId();
  for (auto it = _echoes.begin(); it != _echoes.end(); ++it) {
    // A transaction id matches in any send state, even after an error, as the server's copy proves
    // the message arrived. The event id counts only once the echo is marked sent.
    bool same = (!txn.empty() && it->transactionId() == txn) ||
                (it->status() == SendStatus::Sent && it->eventId() == remote.eventId());
    if (!same) continue;
    dropEcho(it);
    return;
  }
}

// Positions go on from `_nextPos` even across a gap. If it is 40, the first event after the reset
// gets 40, and history paged in later gets 39, 38 and so on. A limited sync without events drops
// nothing.
TimelineDelta Timeline::appendLive(const std::vector<Event>& events, bool limited, const std::string& prevBatch) {
  TimelineDelta delta;
  if (limited && !events.empty()) {
    // A gap: what we hold no longer joins the new events.
    _index.clear();
    _events.clear();
    _children.clear();
    // Clearing the index took the echoes' entries with it, and they have to be found again.
    for (auto& echo : _echoes) indexEvent(&echo, kEchoPos);
    _reachedStart = false;
    _olderKept = false;
    _backToken = prevBatch;
    _firstPos = _nextPos;
    delta.reset = true;
  } else if (_events.empty() && _backToken.empty() && !_reachedStart) {
    _backToken = prevBatch;
  }
  for (const auto& incoming : events) {
    if (isRemote(incoming.eventId())) continue;
    absorbEcho(incoming);
    Event e = incoming;
    e.setStatus(SendStatus::Synced);
    // Applied before the event is stored, so `added` already carries the redacted form and no
    // `changed` entry is needed.
    if (auto pending = _pendingRedactions.find(e.eventId()); pending != _pendingRedactions.end()) {
      if (!e.isRedacted()) e = e.redactedBy(pending->second, _roomVersion);
      _pendingRedactions.erase(pending);
    }
    if (_events.empty()) _firstPos = _nextPos;
    std::int64_t pos = _nextPos++;
    _events.push_back(Entry{pos, std::move(e)});
    Event* kept = &_events.back().event;
    indexEvent(kept, pos);
    if (kept->type() == "m.room.create") _reachedStart = true;
    delta.added.emplace_back(pos, *kept);
    // The target may be an event of this same call. It is then in `added` as it came and in
    // `changed` as rewritten.
    if (kept->type() == "m.room.redaction")
      if (auto changed = applyRedaction(*kept)) delta.changed.push_back(std::move(*changed));
  }
  return delta;
}

// Unknown ids and echoes answer an empty delta. The event keeps its position, so the store can
// overwrite its row.
TimelineDelta Timeline::replaceEvent(const Event& event) {
  TimelineDelta delta;
  const Slot* found = _index.find(event.eventId());
  if (!found || found->pos == kEchoPos) return delta;
  Slot slot = *found;
  if (slot.event->isRedacted()) return delta;
  Event next = event;
  next.setStatus(SendStatus::Synced);
  // A relation read from the decrypted content joins its target.
  rewrite(slot.event, std::move(next));
  delta.changed.emplace_back(slot.pos, *slot.event);
  return delta;
}

TimelineDelta Timeline::prependHistory(const std::vector<Event>& newestFirst, const std::string& end) {
  TimelineDelta delta;
  // The pointers stay good through the loop, since pushing at either end of a deque does not move
  // its elements.
  std::vector<Event*> redactions;
  for (const auto& incoming : newestFirst) {
    if (isRemote(incoming.eventId())) continue;
    Event e = incoming;
    e.setStatus(SendStatus::Synced);
    if (auto pending = _pendingRedactions.find(e.eventId()); pending != _pendingRedactions.end()) {
      if (!e.isRedacted()) e = e.redactedBy(pending->second, _roomVersion);
      _pendingRedactions.erase(pending);
    }
    // The first event of an empty timeline takes the next live position and uses it up, so no live
    // event can get it again: with `_nextPos` 0, a page of three gets 0, -1, -2 and the next live
    // event 1.
    std::int64_t pos = _events.empty() ? (_firstPos = _nextPos++, _firstPos) : --_firstPos;
    _events.push_front(Entry{pos, std::move(e)});
    Event* kept = &_events.front().event;
    indexEvent(kept, pos);
    if (kept->type() == "m.room.create") _reachedStart = true;
    if (kept->type() == "m.room.redaction") redactions.push_back(kept);
    delta.added.emplace_back(pos, *kept);
  }
  // A redaction found in older history applies to events older still, or was already applied
  // by the server; only targets still unredacted change.
  for (Event* r : redactions)
    if (auto changed = applyRedaction(*r)) delta.changed.push_back(std::move(*changed));
  // Set even if every event of the page was known already, so the next request moves on.
  _backToken = end;
  if (end.empty()) _reachedStart = true;
  return delta;
}

void Timeline::restore(std::vector<std::pair<std::int64_t, Event>> events, std::string backToken, bool reachedStart,
                       bool olderKept) {
  _index.clear();
  _events.clear();
  _children.clear();
  // The first and last entries give the position range, so the order must hold: positions 5 to 9
  // make `_firstPos` 5 and `_nextPos` 10.
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [pos, e] : events) {
    e.setStatus(SendStatus::Synced);
    _events.push_back(Entry{pos, std::move(e)});
    indexEvent(&_events.back().event, pos);
  }
  for (auto& echo : _echoes) indexEvent(&echo, kEchoPos);
  _firstPos = _events.empty() ? 0 : _events.front().pos;
  _nextPos = _events.empty() ? 0 : _events.back().pos + 1;
  _backToken = std::move(backToken);
  _reachedStart = reachedStart;
  // Reading older events starts from the first loaded position, so the flag needs at least one
  // loaded event.
  _olderKept = olderKept && !_events.empty();
}

TimelineDelta Timeline::prependKept(std::vector<std::pair<std::int64_t, Event>> oldestFirst, bool more) {
  TimelineDelta delta;
  std::sort(oldestFirst.begin(), oldestFirst.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Walks from the newest down, as each event goes to the front. With 10 as the oldest loaded
  // position, a page of 7, 8, 9 is pushed as 9, 8, 7 and `_firstPos` ends at 7.
  for (auto it = oldestFirst.rbegin(); it != oldestFirst.rend(); ++it) {
    auto& [pos, e] = *it;
    // Only what lies before the loaded events, each event once.
    if ((!_events.empty() && pos >= _firstPos) || isRemote(e.eventId())) continue;
    e.setStatus(SendStatus::Synced);
    bool rewritten = false;
    if (auto pending = _pendingRedactions.find(e.eventId()); pending != _pendingRedactions.end()) {
      if (!e.isRedacted()) {
        e = e.redactedBy(pending->second, _roomVersion);
        rewritten = true;
      }
      _pendingRedactions.erase(pending);
    }
    _events.push_front(Entry{pos, std::move(e)});
    Event* kept = &_events.front().event;
    _firstPos = pos;
    indexEvent(kept, pos);
    // `added` stays empty, because the store has these events; only those a waiting redaction
    // changed need writing back.
    if (rewritten) delta.changed.emplace_back(pos, *kept);
  }
  _olderKept = more;
  return delta;
}

std::size_t Timeline::dropOlderThan(std::int64_t pos) {
  std::size_t dropped = 0;
  while (!_events.empty() && _events.front().pos < pos) {
    Event* e = &_events.front().event;
    // Both calls read the event's id and target, so they come before the pop.
    unindex(e);
    removeChild(e);
    _events.pop_front();
    ++dropped;
  }
  if (dropped == 0) return 0;
  _index.compact();
  _children.compact();
  // The back token and `_reachedStart` are left alone: paging reads the store first and then goes
  // on with the server where it had stopped.
  _olderKept = true;
  _firstPos = _events.empty() ? pos : _events.front().pos;
  // With nothing left, new live events must not fall below the cut. Dropping 3 to 7 with a cut of
  // 10 lifts `_nextPos` from 8 to 10.
  if (_events.empty()) _nextPos = std::max(_nextPos, pos);
  return dropped;
}

void Timeline::addEcho(Event echo) {
  _echoes.push_back(std::move(echo));
  indexEvent(&_echoes.back(), kEchoPos);
}

bool Timeline::markSent(const std::string& transactionId, const std::string& eventId) {
  for (auto& echo : _echoes) {
    if (echo.transactionId() != transactionId) continue;
    // The server's copy may already have come through sync; then the echo has nothing left to do.
    if (isRemote(eventId)) {
      removeEcho(transactionId);
      return true;
    }
    // The entry has to go while the echo still has its old id, as the index compares with the id
    // in the event. The child index is filed by target and needs no change.
    unindex(&echo);
    echo.setEventId(eventId);
    echo.setStatus(SendStatus::Sent);
    _index.put(&echo, kEchoPos);
    return true;
  }
  return false;
}

bool Timeline::replaceEchoContent(const std::string& transactionId, const nlohmann::json& content) {
  for (auto& echo : _echoes) {
    if (echo.transactionId() != transactionId) continue;
    Event made = Event::localEcho(echo.roomId(), echo.sender(), echo.type(), content, transactionId,
                                  echo.originServerTs());
    made.setStatus(echo.status());
    // The old content's id and relation are unfiled before the assignment, and the new ones filed
    // after it. The list node stays the same, so the echo keeps its place.
    unindex(&echo);
    removeChild(&echo);
    echo = std::move(made);
    indexEvent(&echo, kEchoPos);
    return true;
  }
  return false;
}

bool Timeline::markError(const std::string& transactionId) {
  for (auto& echo : _echoes)
    if (echo.transactionId() == transactionId) {
      // The status is no key of either index, so nothing needs to be filed again.
      echo.setStatus(SendStatus::Error);
      return true;
    }
  return false;
}

bool Timeline::markSending(const std::string& transactionId) {
  for (auto& echo : _echoes)
    if (echo.transactionId() == transactionId) {
      echo.setStatus(SendStatus::Sending);
      return true;
    }
  return false;
}

bool Timeline::removeEcho(const std::string& transactionId) {
  for (auto it = _echoes.begin(); it != _echoes.end(); ++it) {
    if (it->transactionId() != transactionId) continue;
    dropEcho(it);
    return true;
  }
  return false;
}

const Event* Timeline::echo(const std::string& transactionId) const {
  for (const auto& e : _echoes)
    if (e.transactionId() == transactionId) return &e;
  return nullptr;
}

std::vector<const Event*> Timeline::echoes() const {
  std::vector<const Event*> out;
  for (const auto& e : _echoes) out.push_back(&e);
  return out;
}

std::vector<const Event*> Timeline::eventsNewestFirst() const {
  std::vector<const Event*> out;
  out.reserve(_events.size() + _echoes.size());
  for (auto it = _echoes.rbegin(); it != _echoes.rend(); ++it) out.push_back(&*it);
  for (auto it = _events.rbegin(); it != _events.rend(); ++it) out.push_back(&it->event);
  return out;
}

const Event* Timeline::find(const std::string& eventId) const {
  const Slot* slot = _index.find(eventId);
  return slot ? slot->event : nullptr;
}

std::optional<std::int64_t> Timeline::positionOf(const std::string& eventId) const {
  const Slot* slot = _index.find(eventId);
  if (!slot || slot->pos == kEchoPos) return std::nullopt;
  return slot->pos;
}

std::vector<const Event*> Timeline::related(const std::string& eventId, const std::string& relType) const {
  std::vector<const Event*> out;
  // Children come in table order, which depends on hashes, hence the sort below.
  _children.forEach(eventId, [&](const Event* child) {
    if (!child->isRedacted() && child->relationType() == relType) out.push_back(child);
  });
  // Remote events by position, then echoes in the order they were made.
  auto rank = [this](const Event* e) -> std::int64_t {
    if (auto pos = positionOf(e->eventId()); pos && !e->isLocalEcho()) return *pos;
    std::int64_t n = 0;
    for (const auto& echo : _echoes) {
      if (&echo == e) break;
      ++n;
    }
    // Puts echoes above any remote position: three of them rank INT64_MAX - 3, - 2 and - 1.
    return INT64_MAX - static_cast<std::int64_t>(_echoes.size()) + n;
  };
  std::stable_sort(out.begin(), out.end(), [&](const Event* a, const Event* b) { return rank(a) < rank(b); });
  return out;
}

std::vector<std::pair<std::string, std::vector<const Event*>>> Timeline::annotations(const std::string& eventId) const {
  std::vector<std::pair<std::string, std::vector<const Event*>>> groups;
  for (const Event* e : related(eventId, "m.annotation")) {
    std::string key = e->annotationKey();
    if (key.empty()) continue;
    // A linear search keeps the keys in first-seen order: keys a, b, a give the group a with two
    // events, then b with one. Events without a key are left out.
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return p.first == key; });
    if (g == groups.end()) {
      groups.emplace_back(key, std::vector<const Event*>{e});
    } else {
      g->second.push_back(e);
    }
  }
  return groups;
}

Event Timeline::displayEvent(const Event& event) const {
  if (event.isRedacted()) return event;
  // Sync events come without their room id: compare the rest.
  auto withoutRoom = [](const Event& e) {
    nlohmann::json raw = e.raw();
    if (raw.is_object()) raw.erase("room_id");
    return raw;
  };
  std::optional<Event> latest = event.bundledEdit();
  // The bundled edit is the first candidate, and loaded edits have to beat it: with a bundled one
  // at time 100, a valid loaded edit at 120 wins and one at 90 does not.
  const auto edits = related(event.eventId(), "m.replace");
  if (edits.empty()) return latest ? event.withReplacement(*latest) : event;
  const nlohmann::json original = withoutRoom(event);
  for (const Event* edit : edits) {
    // Room ids are compared only when both are known.
    if (edit->roomId() != event.roomId() && !edit->roomId().empty() && !event.roomId().empty()) continue;
    if (!isValidReplacement(original, withoutRoom(*edit))) continue;
    if (!latest || isNewerReplacement(edit->originServerTs(), edit->eventId(), latest->originServerTs(), latest->eventId()))
      latest = *edit;
  }
  return latest ? event.withReplacement(*latest) : event;
}

}  // namespace brelo::matrix
