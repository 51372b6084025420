#pragma once
// The timeline of one room, without I/O.
//
// Invariants:
//  - remote events are kept oldest first in the order the server gave them; each has a position
//    (growing with live events, shrinking with history) that the store keeps;
//  - local echoes come after every remote event, in the order they were made;
//  - an echo is keyed by its transaction id; when the server's copy arrives (same transaction id,
//    or the event id the send answered) the echo leaves and the remote event takes its place;
//  - a redaction rewrites its target in place (and any target that arrives later), so redacted
//    children drop out of the aggregations;
//  - a limited sync leaves a gap: the remote events are dropped and paging restarts from the
//    sync's prev_batch;
//  - at start only the newest kept events are loaded; paging back reads the older ones from the
//    store first (`olderKept`, `prependKept`), then goes on from the server's back token.

#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "matrix/event.h"

namespace brelo::matrix {

// What one change did to the stored part of the timeline.
struct TimelineDelta {
  bool reset = false;                                    // the remote events were dropped first
  std::vector<std::pair<std::int64_t, Event>> added;     // remote events newly kept, with their position
  std::vector<std::pair<std::int64_t, Event>> changed;   // kept events rewritten (redactions)
  bool empty() const { return !reset && added.empty() && changed.empty(); }
  void merge(TimelineDelta other);
};

class Timeline {
 public:
  // Live events of a sync, oldest first. `limited` with `prevBatch` starts a new chunk.
  TimelineDelta appendLive(const std::vector<Event>& events, bool limited, const std::string& prevBatch);
  // One page of history (/messages backwards): events newest first, and the answer's "end" token
  // (empty when the server has no older history).
  TimelineDelta prependHistory(const std::vector<Event>& newestFirst, const std::string& end);
  // Puts `event` in the place of the kept event with its id (an event decrypted later); a
  // redacted event stays as it is. Answers the change, empty when nothing was replaced.
  TimelineDelta replaceEvent(const Event& event);
  // Restores what the store kept, oldest first with positions: all of it, or its newest events
  // with `olderKept` when the store holds older ones.
  void restore(std::vector<std::pair<std::int64_t, Event>> events, std::string backToken, bool reachedStart,
               bool olderKept = false);
  // Older kept events read back from the store (positions below `firstPosition`), oldest first;
  // `more` when the store holds older ones still. A redaction that came while its target was
  // only in the store applies to it (the delta's `changed`, to write back; the client rewrites
  // such targets in the store when the redaction comes, see `redactKeptTargets`).
  TimelineDelta prependKept(std::vector<std::pair<std::int64_t, Event>> oldestFirst, bool more);
  // The store holds events older than the loaded ones.
  bool olderKept() const { return _olderKept; }
  std::int64_t firstPosition() const { return _firstPos; }

  // The room's version, for the redaction rules ("" until known: the latest rules).
  void setRoomVersion(std::string version) { _roomVersion = std::move(version); }
  const std::string& roomVersion() const { return _roomVersion; }

  // Local echoes.
  void addEcho(Event echo);
  bool markSent(const std::string& transactionId, const std::string& eventId);
  bool markError(const std::string& transactionId);
  bool markSending(const std::string& transactionId);
  bool removeEcho(const std::string& transactionId);
  const Event* echo(const std::string& transactionId) const;
  std::vector<const Event*> echoes() const;

  // Reading.
  std::vector<const Event*> eventsNewestFirst() const;
  // The newest event (echoes first) for which `accept` holds, without building the list.
  template <class F>
  const Event* newest(F&& accept) const {
    for (auto it = _echoes.rbegin(); it != _echoes.rend(); ++it)
      if (accept(*it)) return &*it;
    for (auto it = _events.rbegin(); it != _events.rend(); ++it)
      if (accept(it->event)) return &it->event;
    return nullptr;
  }
  std::size_t remoteCount() const { return _events.size(); }
  const Event* find(const std::string& eventId) const;
  std::optional<std::int64_t> positionOf(const std::string& eventId) const;
  // The event as last edited: the latest valid m.replace (same sender and type, neither a state
  // event, the original not itself an edit; ties in time go to the larger event id) among the
  // loaded events and the server's bundled edit; the event itself when it has none or is redacted.
  Event displayEvent(const Event& event) const;
  // Loaded events relating to `eventId` with `relType` (echoes included, redacted ones left out),
  // oldest first.
  std::vector<const Event*> related(const std::string& eventId, const std::string& relType) const;
  // m.annotation children grouped by key, keys in the order first seen; each with its events.
  std::vector<std::pair<std::string, std::vector<const Event*>>> annotations(const std::string& eventId) const;

  const std::string& backToken() const { return _backToken; }
  bool reachedStart() const { return _reachedStart; }
  bool canPaginateBack() const { return _olderKept || (!_reachedStart && !_backToken.empty()); }

 private:
  struct Entry {
    std::int64_t pos;
    Event event;
  };
  void indexEvent(Event* e);
  void unindexAll();
  // Applies a redaction to a kept event; answers the rewritten entry, if any.
  Entry* applyRedaction(const Event& redaction);
  void absorbEcho(const Event& remote);

  std::deque<Entry> _events;  // oldest first; references stay valid on push_front/push_back
  std::list<Event> _echoes;
  std::unordered_map<std::string, Event*> _byId;
  std::unordered_map<std::string, std::int64_t> _posById;
  // target id → child ids (any relation type); resolved through _byId at read time.
  std::unordered_map<std::string, std::vector<std::string>> _children;
  // Redactions whose target is not loaded (yet): target id → redaction.
  std::unordered_map<std::string, Event> _pendingRedactions;
  std::string _roomVersion;
  std::string _backToken;
  bool _reachedStart = false;
  bool _olderKept = false;
  std::int64_t _nextPos = 0;   // next live position
  std::int64_t _firstPos = 0;  // position of the oldest kept event
};

}  // namespace brelo::matrix
