-- The crypto machine's tables. Pickles are libolm pickles encrypted with the pickle key.
CREATE TABLE crypto_account (id INTEGER PRIMARY KEY CHECK (id = 1), pickle TEXT NOT NULL);
CREATE TABLE crypto_kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE crypto_devices (
  user_id TEXT NOT NULL, device_id TEXT NOT NULL, ed25519 TEXT NOT NULL, curve25519 TEXT NOT NULL,
  keys TEXT NOT NULL, verified INTEGER NOT NULL, deleted INTEGER NOT NULL,
  PRIMARY KEY (user_id, device_id));
CREATE TABLE crypto_tracked_users (user_id TEXT PRIMARY KEY, outdated INTEGER NOT NULL);
CREATE TABLE crypto_olm_sessions (
  sender_key TEXT NOT NULL, session_id TEXT NOT NULL, pickle TEXT NOT NULL,
  created_ms INTEGER NOT NULL, last_used_ms INTEGER NOT NULL,
  PRIMARY KEY (sender_key, session_id));
CREATE TABLE crypto_inbound_group_sessions (
  room_id TEXT NOT NULL, session_id TEXT NOT NULL, sender_key TEXT NOT NULL, claimed_ed25519 TEXT NOT NULL,
  pickle TEXT NOT NULL, forwarded INTEGER NOT NULL, forwarding_chain TEXT NOT NULL,
  PRIMARY KEY (room_id, session_id));
CREATE TABLE crypto_outbound_group_sessions (
  room_id TEXT PRIMARY KEY, session_id TEXT NOT NULL, pickle TEXT NOT NULL, created_ms INTEGER NOT NULL,
  message_count INTEGER NOT NULL, shared_with TEXT NOT NULL);
CREATE TABLE crypto_message_indexes (
  room_id TEXT NOT NULL, session_id TEXT NOT NULL, idx INTEGER NOT NULL, event_id TEXT NOT NULL,
  PRIMARY KEY (room_id, session_id, idx));
CREATE TABLE crypto_key_requests (
  request_id TEXT PRIMARY KEY, room_id TEXT NOT NULL, session_id TEXT NOT NULL, sender_key TEXT NOT NULL,
  sent INTEGER NOT NULL, cancel INTEGER NOT NULL);
