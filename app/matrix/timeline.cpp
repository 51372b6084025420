#include "matrix/timeline.h"

#include "matrix/edits.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace brelo::matrix {

void TimelineDelta::merge(TimelineDelta other) {
  if (other.reset) {
    *this = std::move(other);
    return;
  }
  for (auto& a : other.added) added.push_back(std::move(a));
  for (auto& c : other.changed) changed.push_back(std::move(c));
}

void Timeline::indexEvent(Event* e) {
  _byId[e->eventId()] = e;
  auto target = e->relationTarget();
  if (!target.empty() && !e->relationType().empty()) {
    auto& kids = _children[target];
    if (std::find(kids.begin(), kids.end(), e->eventId()) == kids.end()) kids.push_back(e->eventId());
  }
}

Timeline::Entry* Timeline::applyRedaction(const Event& redaction) {
  const std::string target = redaction.redacts();
  if (target.empty()) return nullptr;
  for (auto& entry : _events) {
    if (entry.event.eventId() != target) continue;
    if (entry.event.isRedacted()) return nullptr;
    entry.event = entry.event.redactedBy(redaction, _roomVersion);
    return &entry;
  }
  for (auto& echo : _echoes)
    if (echo.eventId() == target && !echo.isRedacted()) {
      SendStatus status = echo.status();
      echo = echo.redactedBy(redaction, _roomVersion);
      echo.setStatus(status);
      return nullptr;
    }
  _pendingRedactions.emplace(target, redaction);
  return nullptr;
}

void Timeline::absorbEcho(const Event& remote) {
  const std::string txn = remote.transactionId();
  for (auto it = _echoes.begin(); it != _echoes.end(); ++it) {
    bool same = (!txn.empty() && it->transactionId() == txn) ||
                (it->status() == SendStatus::Sent && it->eventId() == remote.eventId());
    if (!same) continue;
    if (auto idx = _byId.find(it->eventId()); idx != _byId.end() && idx->second == &*it) _byId.erase(idx);
    _echoes.erase(it);
    return;
  }
}

TimelineDelta Timeline::appendLive(const std::vector<Event>& events, bool limited, const std::string& prevBatch) {
  TimelineDelta delta;
  if (limited && !events.empty()) {
    // A gap: what we hold no longer joins the new events.
    _events.clear();
    _byId.clear();
    _posById.clear();
    _children.clear();
    for (auto& echo : _echoes) indexEvent(&echo);
    _reachedStart = false;
    _olderKept = false;
    _backToken = prevBatch;
    _firstPos = _nextPos;
    delta.reset = true;
  } else if (_events.empty() && _backToken.empty() && !_reachedStart) {
    _backToken = prevBatch;
  }
  for (const auto& incoming : events) {
    if (_posById.count(incoming.eventId())) continue;
    absorbEcho(incoming);
    Event e = incoming;
    e.setStatus(SendStatus::Synced);
    if (auto pending = _pendingRedactions.find(e.eventId()); pending != _pendingRedactions.end()) {
      if (!e.isRedacted()) e = e.redactedBy(pending->second, _roomVersion);
      _pendingRedactions.erase(pending);
    }
    if (_events.empty()) _firstPos = _nextPos;
    std::int64_t pos = _nextPos++;
    _events.push_back(Entry{pos, std::move(e)});
    Event* kept = &_events.back().event;
    _posById[kept->eventId()] = pos;
    indexEvent(kept);
    if (kept->type() == "m.room.create") _reachedStart = true;
    delta.added.emplace_back(pos, *kept);
    if (kept->type() == "m.room.redaction")
      if (Entry* changed = applyRedaction(*kept)) delta.changed.emplace_back(changed->pos, changed->event);
  }
  return delta;
}

TimelineDelta Timeline::replaceEvent(const Event& event) {
  TimelineDelta delta;
  auto pos = _posById.find(event.eventId());
  if (pos == _posById.end()) return delta;
  for (auto& entry : _events) {
    if (entry.pos != pos->second) continue;
    if (entry.event.isRedacted()) return delta;
    entry.event = event;
    entry.event.setStatus(SendStatus::Synced);
    indexEvent(&entry.event);  // a relation read from the decrypted content joins its target
    delta.changed.emplace_back(entry.pos, entry.event);
    return delta;
  }
  return delta;
}

TimelineDelta Timeline::prependHistory(const std::vector<Event>& newestFirst, const std::string& end) {
  TimelineDelta delta;
  std::vector<Event*> redactions;
  for (const auto& incoming : newestFirst) {
    if (_posById.count(incoming.eventId())) continue;
    Event e = incoming;
    e.setStatus(SendStatus::Synced);
    if (auto pending = _pendingRedactions.find(e.eventId()); pending != _pendingRedactions.end()) {
      if (!e.isRedacted()) e = e.redactedBy(pending->second, _roomVersion);
      _pendingRedactions.erase(pending);
    }
    std::int64_t pos = _events.empty() ? (_firstPos = _nextPos++, _firstPos) : --_firstPos;
    _events.push_front(Entry{pos, std::move(e)});
    Event* kept = &_events.front().event;
    _posById[kept->eventId()] = pos;
    indexEvent(kept);
    if (kept->type() == "m.room.create") _reachedStart = true;
    if (kept->type() == "m.room.redaction") redactions.push_back(kept);
    delta.added.emplace_back(pos, *kept);
  }
  // A redaction found in older history applies to events older still, or was already applied
  // by the server; only targets still unredacted change.
  for (Event* r : redactions)
    if (Entry* changed = applyRedaction(*r)) delta.changed.emplace_back(changed->pos, changed->event);
  _backToken = end;
  if (end.empty()) _reachedStart = true;
  return delta;
}

void Timeline::restore(std::vector<std::pair<std::int64_t, Event>> events, std::string backToken, bool reachedStart,
                       bool olderKept) {
  _events.clear();
  _byId.clear();
  _posById.clear();
  _children.clear();
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [pos, e] : events) {
    e.setStatus(SendStatus::Synced);
    _events.push_back(Entry{pos, std::move(e)});
    Event* kept = &_events.back().event;
    _posById[kept->eventId()] = pos;
    indexEvent(kept);
  }
  for (auto& echo : _echoes) indexEvent(&echo);
  _firstPos = _events.empty() ? 0 : _events.front().pos;
  _nextPos = _events.empty() ? 0 : _events.back().pos + 1;
  _backToken = std::move(backToken);
  _reachedStart = reachedStart;
  _olderKept = olderKept && !_events.empty();
}

TimelineDelta Timeline::prependKept(std::vector<std::pair<std::int64_t, Event>> oldestFirst, bool more) {
  TimelineDelta delta;
  std::sort(oldestFirst.begin(), oldestFirst.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto it = oldestFirst.rbegin(); it != oldestFirst.rend(); ++it) {
    auto& [pos, e] = *it;
    // Only what lies before the loaded events, each event once.
    if ((!_events.empty() && pos >= _firstPos) || _posById.count(e.eventId())) continue;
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
    _posById[kept->eventId()] = pos;
    indexEvent(kept);
    if (rewritten) delta.changed.emplace_back(pos, *kept);
  }
  _olderKept = more;
  return delta;
}

void Timeline::addEcho(Event echo) {
  _echoes.push_back(std::move(echo));
  indexEvent(&_echoes.back());
}

bool Timeline::markSent(const std::string& transactionId, const std::string& eventId) {
  for (auto& echo : _echoes) {
    if (echo.transactionId() != transactionId) continue;
    // The server's copy may already have come through sync; then the echo has nothing left to do.
    if (_posById.count(eventId)) {
      removeEcho(transactionId);
      return true;
    }
    if (auto idx = _byId.find(echo.eventId()); idx != _byId.end() && idx->second == &echo) _byId.erase(idx);
    // Its place among its target's children follows the new id.
    if (auto kids = _children.find(echo.relationTarget()); kids != _children.end())
      std::replace(kids->second.begin(), kids->second.end(), echo.eventId(), eventId);
    echo.setEventId(eventId);
    echo.setStatus(SendStatus::Sent);
    _byId[eventId] = &echo;
    return true;
  }
  return false;
}

bool Timeline::markError(const std::string& transactionId) {
  for (auto& echo : _echoes)
    if (echo.transactionId() == transactionId) {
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
    if (auto idx = _byId.find(it->eventId()); idx != _byId.end() && idx->second == &*it) _byId.erase(idx);
    _echoes.erase(it);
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
  auto it = _byId.find(eventId);
  return it == _byId.end() ? nullptr : it->second;
}

std::optional<std::int64_t> Timeline::positionOf(const std::string& eventId) const {
  auto it = _posById.find(eventId);
  if (it == _posById.end()) return std::nullopt;
  return it->second;
}

std::vector<const Event*> Timeline::related(const std::string& eventId, const std::string& relType) const {
  std::vector<const Event*> out;
  auto it = _children.find(eventId);
  if (it == _children.end()) return out;
  for (const auto& childId : it->second) {
    const Event* child = find(childId);
    if (!child || child->isRedacted() || child->relationTarget() != eventId) continue;
    if (child->relationType() != relType) continue;
    out.push_back(child);
  }
  auto rank = [this](const Event* e) {
    auto pos = positionOf(e->eventId());
    return pos ? *pos : INT64_MAX;  // echoes after remote events
  };
  std::stable_sort(out.begin(), out.end(), [&](const Event* a, const Event* b) { return rank(a) < rank(b); });
  return out;
}

std::vector<std::pair<std::string, std::vector<const Event*>>> Timeline::annotations(const std::string& eventId) const {
  std::vector<std::pair<std::string, std::vector<const Event*>>> groups;
  for (const Event* e : related(eventId, "m.annotation")) {
    std::string key = e->annotationKey();
    if (key.empty()) continue;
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
  const auto edits = related(event.eventId(), "m.replace");
  if (edits.empty()) return latest ? event.withReplacement(*latest) : event;
  const nlohmann::json original = withoutRoom(event);
  for (const Event* edit : edits) {
    if (edit->roomId() != event.roomId() && !edit->roomId().empty() && !event.roomId().empty()) continue;
    if (!isValidReplacement(original, withoutRoom(*edit))) continue;
    if (!latest || isNewerReplacement(edit->originServerTs(), edit->eventId(), latest->originServerTs(), latest->eventId()))
      latest = *edit;
  }
  return latest ? event.withReplacement(*latest) : event;
}

}  // namespace brelo::matrix
