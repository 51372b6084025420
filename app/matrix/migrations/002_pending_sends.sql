-- Our messages the server has not taken yet (local echoes sending or in error), kept so that a
-- restart offers them for resending with their transaction id instead of losing them.
CREATE TABLE matrix_pending_sends (
  id INTEGER PRIMARY KEY,
  room_id TEXT NOT NULL,
  txn_id TEXT NOT NULL,
  event TEXT NOT NULL,
  UNIQUE (room_id, txn_id)
);
