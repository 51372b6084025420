-- The Matrix client's store: the session, the sync position, account data, and per room its
-- meta data, current state and the kept timeline chunk. Events are kept as their JSON text.
CREATE TABLE matrix_kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE matrix_session (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  homeserver TEXT NOT NULL,
  user_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  access_token TEXT NOT NULL
);
CREATE TABLE matrix_account_data (
  type TEXT PRIMARY KEY,
  content TEXT NOT NULL
);
CREATE TABLE matrix_rooms (
  room_id TEXT PRIMARY KEY,
  meta TEXT NOT NULL
);
CREATE TABLE matrix_room_state (
  room_id TEXT NOT NULL,
  type TEXT NOT NULL,
  state_key TEXT NOT NULL,
  event TEXT NOT NULL,
  PRIMARY KEY (room_id, type, state_key)
);
CREATE TABLE matrix_timeline (
  room_id TEXT NOT NULL,
  pos INTEGER NOT NULL,
  event_id TEXT NOT NULL,
  event TEXT NOT NULL,
  PRIMARY KEY (room_id, pos)
);
CREATE INDEX matrix_timeline_event ON matrix_timeline (room_id, event_id);
