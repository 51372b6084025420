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
// Fills `state` (already given its identity) from what the store kept. Events that no longer
// parse are skipped.
void restoreAccount(ClientState& state, const StoredAccount& account);

}  // namespace brelo::matrix
