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
#include <string_view>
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
  // Lets go of the remote events older than position `pos` (the store keeps them: paging back
  // reads them again); echoes always stay. Answers how many went.
  std::size_t dropOlderThan(std::int64_t pos);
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
  // The echo's content replaced (its uploads are done), in its place among the echoes.
  bool replaceEchoContent(const std::string& transactionId, const nlohmann::json& content);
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
  // The position of the `n`-th newest remote event (1: the newest); none when fewer are loaded.
  std::optional<std::int64_t> positionFromNewest(std::size_t n) const {
    if (n == 0 || n > _events.size()) return std::nullopt;
    return _events[_events.size() - n].pos;
  }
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
  // The one index: event id → the kept event (remote or echo) and its position. An open-addressed
  // table of 16-byte slots, between 2/5 and 4/5 full; the ids are read from the events themselves,
  // so the index copies none.
  static constexpr std::int64_t kEchoPos = INT64_MIN;
  struct Slot {
    Event* event = nullptr;  // null: free (pos 0) or left by an erase (pos 1)
    std::int64_t pos = 0;    // kEchoPos for an echo
  };
  class IdIndex {
   public:
    Slot* find(std::string_view id);
    const Slot* find(std::string_view id) const;
    // Indexes `event` under its id, in the place of whatever had that id.
    void put(Event* event, std::int64_t pos);
    void erase(std::string_view id);
    void clear();
    // Rebuilds a table left mostly empty (after a trim) at the size its events need.
    void compact() {
      if (_slots.size() > 16 && _live * 8 < _slots.size()) grow();
    }
    std::size_t size() const { return _live; }

   private:
    std::size_t probe(std::string_view id) const;  // the slot holding `id`, or the table's size
    void grow();
    std::vector<Slot> _slots;  // a power of two in size, or empty
    std::size_t _live = 0;
    std::size_t _used = 0;  // live and erased slots
  };
  void indexEvent(Event* e, std::int64_t pos);
  void unindex(const Event* e);
  void addChild(Event* e);
  void removeChild(Event* e);
  // Rewrites a kept event in place (same id): its index entry stays, its relation is read again.
  void rewrite(Event* kept, Event next);
  // Drops an echo from the list and the indexes.
  void dropEcho(std::list<Event>::iterator echo);
  bool isRemote(const std::string& eventId) const;
  // Applies a redaction to a kept event; answers the rewritten remote event, if any.
  std::optional<std::pair<std::int64_t, Event>> applyRedaction(const Event& redaction);
  void absorbEcho(const Event& remote);

  std::deque<Entry> _events;  // oldest first; references stay valid on push_front/push_back
  std::list<Event> _echoes;
  IdIndex _index;
  // The kept events relating to another (any relation type), found by their target's id: an
  // open-addressed table of event pointers hashed by target id. An event leaves it before it is
  // dropped or rewritten in place.
  class ChildIndex {
   public:
    void add(Event* child);
    void remove(const Event* child);
    template <class F>
    void forEach(std::string_view targetId, F&& f) const {
      if (_slots.empty()) return;
      const std::size_t mask = _slots.size() - 1;
      for (std::size_t i = std::hash<std::string_view>{}(targetId) & mask; _slots[i] != kFree; i = (i + 1) & mask)
        if (_slots[i] != kErased && reinterpret_cast<const Event*>(_slots[i])->relationTargetView() == targetId)
          f(reinterpret_cast<const Event*>(_slots[i]));
    }
    void clear();
    void compact() {
      if (_slots.size() > 16 && _live * 8 < _slots.size()) grow();
    }

   private:
    static constexpr std::uintptr_t kFree = 0, kErased = 1;
    void grow();
    std::vector<std::uintptr_t> _slots;
    std::size_t _live = 0;
    std::size_t _used = 0;
  };
  ChildIndex _children;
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
