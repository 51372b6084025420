#pragma once
// Between the room model and the store: what a sync or a history page writes, and how a
// stored account comes back into a ClientState at start.

#include "matrix/client_state.h"
#include "matrix/store.h"

namespace brelo::matrix {

// The batch that keeps what `changes` did to `state` (the sync token included).
StoreBatch batchForSync(const ClientState& state, const SyncChanges& changes);
// The batch of one room's change (history page, members, a forgotten room).
StoreBatch batchForRoom(const ClientState& state, const std::string& roomId, const RoomChanges& changes);
// How many of each room's newest events the start loads: enough for the room list (its latest
// displayable event); a room's older events are read from the store when it pages back.
inline constexpr std::size_t kRestoredEvents = 20;

// The longest sync token kept. The protocol sets no size, but every later sync sends the token in its
// request line: one past what a connection accepts would wedge the account for good, so an answer
// with a longer one is refused, and a longer one found stored is dropped (the next sync starts over).
inline constexpr std::size_t kMaxSyncTokenBytes = 1024;

// Lets a room no screen shows keep only what the room list reads: its `keep` newest events, and
// back to its latest displayable one when that is older (an edit of it is newer, so it stays),
// and every event from position `keepFrom` on when given. Echoes stay; what goes is in the
// store, and paging back reads it again. Answers how many went.
std::size_t trimForRoomList(Room& room, std::size_t keep = kRestoredEvents,
                            std::optional<std::int64_t> keepFrom = std::nullopt);

// Fills `state` (already given its identity) from what the store kept. Events that no longer
// parse are skipped. With `store`, a room whose loaded events hold nothing the room list shows
// reads older kept events until one is found or none is left.
void restoreAccount(ClientState& state, const StoredAccount& account, Store* store = nullptr);
// One page of a room's older kept events put in its timeline (`Timeline::prependKept`); the
// delta's `changed` are events a redaction rewrote meanwhile, for the store.
TimelineDelta loadKeptHistory(ClientState& state, Store& store, const std::string& roomId, std::size_t limit);
// Redactions of a sync whose targets are kept in the store but not loaded: the targets are
// rewritten into `batch`, so they come back redacted.
void redactKeptTargets(const ClientState& state, const SyncChanges& changes, Store& store, StoreBatch& batch);

}  // namespace brelo::matrix
