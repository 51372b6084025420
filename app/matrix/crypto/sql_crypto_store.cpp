/*
 * Keeps the encryption state in SQL tables, on a connection of its own. Construction brings the
 * schema up to date, so the other methods can count on their tables. Changes arrive as a
 * CryptoBatch and are written in one transaction, so that pieces which belong together, such as an
 * account and its sessions, reach the disk together. The readers map columns to struct fields by
 * position: the order of a SELECT list and the order of the fields in its Stored struct must
 * change together.
 */
#include "matrix/crypto/crypto_store.h"

#include "platform/database.h"

namespace brelo::matrix::crypto {

SqlCryptoStore::SqlCryptoStore(Database& db) : _db(db) {
  // The crypto store writes from the kit's workers on its own connection while the client's
  // store writes on the main thread: a write waits for the other instead of failing at once.
  _db.execScript("PRAGMA busy_timeout = 10000");
  // Comes after the timeout is set, because the migration writes too and can meet the other
  // connection's lock. The timeout is in milliseconds, so a write waits up to ten seconds.
  migrate();
}

// Gives 0 when the version table has no row. The table itself must exist already, which the first
// half of migrate() sees to.
int SqlCryptoStore::schemaVersion() {
  auto q = _db.prepare("SELECT version FROM crypto_schema");
  return q.step() ? static_cast<int>(q.integer(0)) : 0;
}

// Works in two stages: first the version table gets its single row, then each newer migration runs
// in its own transaction. A start that is interrupted therefore resumes after the last migration
// that finished. With version 2 stored and migrations 1 to 4 listed, 1 and 2 are skipped, 3 and 4
// run, and 4 is stored.
void SqlCryptoStore::migrate() {
  {
    // The braces end this statement and this transaction before the loop opens its own, as SQLite
    // does not nest BEGIN.
    auto tx = _db.transaction();
    _db.execScript("CREATE TABLE IF NOT EXISTS crypto_schema (version INTEGER NOT NULL)");
    auto q = _db.prepare("SELECT count(*) FROM crypto_schema");
    q.step();
    // The UPDATE in the loop needs a row to change. Without this one the version would stay
    // unrecorded and every migration would run again at the next start.
    if (q.integer(0) == 0) _db.prepare("INSERT INTO crypto_schema (version) VALUES (0)").run();
    tx.commit();
  }
  for (const auto& m : cryptoMigrations()) {
    // The stored version is read again on each pass, so the list must be in ascending order: a
    // lower number placed after a higher one would be skipped.
    if (m.version <= schemaVersion()) continue;
    auto tx = _db.transaction();
    _db.execScript(m.sql);
    // Shares the transaction of the script, so the recorded version cannot run ahead of the tables
    // or fall behind them.
    _db.prepare("UPDATE crypto_schema SET version = ?1").bind(1, m.version).run();
    tx.commit();
  }
}

// Rows the store has are updated in place and new ones inserted (`Upsert`), never replaced.
void SqlCryptoStore::commit(const CryptoBatch& b) {
  // An empty batch takes no write lock.
  if (b.empty()) return;
  auto tx = _db.transaction();
  // The account is a single row with the fixed id 1; a batch without an account leaves that row as
  // it is.
  if (b.account)
    Upsert(_db, "UPDATE crypto_account SET pickle = ?1 WHERE id = 1",
           "INSERT INTO crypto_account (id, pickle) VALUES (1, ?1)")
        .run(*b.account);
  if (!b.values.empty()) {
    // Both statements take the same arguments in the same order, so ?1, ?2 and so on must mean the
    // same column in the UPDATE and in the INSERT. This holds for each Upsert below.
    Upsert put(_db, "UPDATE crypto_kv SET value = ?2 WHERE key = ?1", "INSERT INTO crypto_kv (key, value) VALUES (?1, ?2)");
    for (const auto& [k, v] : b.values) put.run(k, v);
  }
  if (!b.devices.empty()) {
    Upsert put(_db,
               "UPDATE crypto_devices SET ed25519 = ?3, curve25519 = ?4, keys = ?5, verified = ?6, deleted = ?7 "
               "WHERE user_id = ?1 AND device_id = ?2",
               "INSERT INTO crypto_devices (user_id, device_id, ed25519, curve25519, keys, verified, deleted) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    // A deleted device stays as a row with its flag set, so readers have to look at the flag.
    for (const auto& d : b.devices) put.run(d.userId, d.deviceId, d.ed25519, d.curve25519, d.keysJson, d.verified, d.deleted);
  }
  if (!b.trackedUsers.empty()) {
    Upsert put(_db, "UPDATE crypto_tracked_users SET outdated = ?2 WHERE user_id = ?1",
               "INSERT INTO crypto_tracked_users (user_id, outdated) VALUES (?1, ?2)");
    for (const auto& [u, outdated] : b.trackedUsers) put.run(u, outdated);
  }
  if (!b.olmSessions.empty()) {
    Upsert put(_db,
               "UPDATE crypto_olm_sessions SET pickle = ?3, created_ms = ?4, last_used_ms = ?5 "
               "WHERE sender_key = ?1 AND session_id = ?2",
               "INSERT INTO crypto_olm_sessions (sender_key, session_id, pickle, created_ms, last_used_ms) "
               "VALUES (?1, ?2, ?3, ?4, ?5)");
    for (const auto& s : b.olmSessions) put.run(s.senderKey, s.sessionId, s.pickle, s.createdMs, s.lastUsedMs);
  }
  if (!b.inboundGroupSessions.empty()) {
    Upsert put(_db,
               "UPDATE crypto_inbound_group_sessions SET sender_key = ?3, claimed_ed25519 = ?4, pickle = ?5, "
               "forwarded = ?6, forwarding_chain = ?7 WHERE room_id = ?1 AND session_id = ?2",
               "INSERT INTO crypto_inbound_group_sessions (room_id, session_id, sender_key, claimed_ed25519, "
               "pickle, forwarded, forwarding_chain) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    for (const auto& s : b.inboundGroupSessions)
      put.run(s.roomId, s.sessionId, s.senderKey, s.claimedEd25519, s.pickle, s.forwarded, s.forwardingChain);
  }
  // Drops run before the writes below: a room named in both lists ends with its new session, while
  // the reverse order would delete the session just stored.
  if (!b.droppedOutboundRooms.empty()) {
    auto drop = _db.prepare("DELETE FROM crypto_outbound_group_sessions WHERE room_id = ?1");
    for (const auto& room : b.droppedOutboundRooms) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      drop.reset();
      drop.bind(1, room).run();
    }
  }
  if (!b.outboundGroupSessions.empty()) {
    // The room alone is the key here, so a new session for a room overwrites the former one.
    Upsert put(_db,
               "UPDATE crypto_outbound_group_sessions SET session_id = ?2, pickle = ?3, created_ms = ?4, "
               "message_count = ?5, shared_with = ?6 WHERE room_id = ?1",
               "INSERT INTO crypto_outbound_group_sessions (room_id, session_id, pickle, created_ms, "
               "message_count, shared_with) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    for (const auto& s : b.outboundGroupSessions)
      put.run(s.roomId, s.sessionId, s.pickle, s.createdMs, s.messageCount, s.sharedWith);
  }
  if (!b.messageIndexes.empty()) {
    Upsert put(_db,
               "UPDATE crypto_message_indexes SET event_id = ?4 WHERE room_id = ?1 AND session_id = ?2 AND idx = ?3",
               "INSERT INTO crypto_message_indexes (room_id, session_id, idx, event_id) VALUES (?1, ?2, ?3, ?4)");
    for (const auto& i : b.messageIndexes) put.run(i.roomId, i.sessionId, i.index, i.eventId);
  }
  // Same order as for the outbound sessions: an id both dropped and written in one batch remains.
  if (!b.droppedKeyRequests.empty()) {
    auto drop = _db.prepare("DELETE FROM crypto_key_requests WHERE request_id = ?1");
    for (const auto& id : b.droppedKeyRequests) {
      drop.reset();
      drop.bind(1, id).run();
    }
  }
  if (!b.keyRequests.empty()) {
    Upsert put(_db,
               "UPDATE crypto_key_requests SET room_id = ?2, session_id = ?3, sender_key = ?4, sent = ?5, cancel = ?6 "
               "WHERE request_id = ?1",
               "INSERT INTO crypto_key_requests (request_id, room_id, session_id, sender_key, sent, cancel) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    for (const auto& r : b.keyRequests) put.run(r.requestId, r.roomId, r.sessionId, r.senderKey, r.sent, r.cancel);
  }
  tx.commit();
}

// Empties the nine data tables together but leaves crypto_schema alone, so the tables stay usable
// and no migration has to run again. A table added by a later migration needs its own DELETE here.
void SqlCryptoStore::clear() {
  auto tx = _db.transaction();
  _db.execScript(
      "DELETE FROM crypto_account; DELETE FROM crypto_kv; DELETE FROM crypto_devices;"
      "DELETE FROM crypto_tracked_users; DELETE FROM crypto_olm_sessions;"
      "DELETE FROM crypto_inbound_group_sessions; DELETE FROM crypto_outbound_group_sessions;"
      "DELETE FROM crypto_message_indexes; DELETE FROM crypto_key_requests;");
  tx.commit();
}

std::optional<std::string> SqlCryptoStore::account() {
  auto q = _db.prepare("SELECT pickle FROM crypto_account WHERE id = 1");
  if (!q.step()) return std::nullopt;
  return q.text(0);
}

// A missing key gives nullopt, which differs from a stored empty string.
std::optional<std::string> SqlCryptoStore::value(const std::string& key) {
  auto q = _db.prepare("SELECT value FROM crypto_kv WHERE key = ?1");
  q.bind(1, key);
  if (!q.step()) return std::nullopt;
  return q.text(0);
}

// Deleted devices are included, with `deleted` set.
std::vector<StoredDevice> SqlCryptoStore::devices() {
  std::vector<StoredDevice> out;
  auto q = _db.prepare(
      "SELECT user_id, device_id, ed25519, curve25519, keys, verified, deleted FROM crypto_devices "
      "ORDER BY user_id, device_id");
  while (q.step())
    out.push_back({q.text(0), q.text(1), q.text(2), q.text(3), q.text(4), q.integer(5) != 0, q.integer(6) != 0});
  return out;
}

std::map<std::string, bool> SqlCryptoStore::trackedUsers() {
  std::map<std::string, bool> out;
  auto q = _db.prepare("SELECT user_id, outdated FROM crypto_tracked_users");
  while (q.step()) out[q.text(0)] = q.integer(1) != 0;
  return out;
}

// Sorted by session id, not by use: a caller that wants the latest session has to compare the
// last-used times. An unknown sender key gives an empty list.
std::vector<StoredOlmSession> SqlCryptoStore::olmSessions(const std::string& senderKey) {
  std::vector<StoredOlmSession> out;
  auto q = _db.prepare(
      "SELECT sender_key, session_id, pickle, created_ms, last_used_ms FROM crypto_olm_sessions "
      "WHERE sender_key = ?1 ORDER BY session_id");
  q.bind(1, senderKey);
  while (q.step()) out.push_back({q.text(0), q.text(1), q.text(2), q.integer(3), q.integer(4)});
  return out;
}

std::optional<StoredInboundGroupSession> SqlCryptoStore::inboundGroupSession(const std::string& roomId,
                                                                             const std::string& sessionId) {
  auto q = _db.prepare(
      "SELECT room_id, session_id, sender_key, claimed_ed25519, pickle, forwarded, forwarding_chain "
      "FROM crypto_inbound_group_sessions WHERE room_id = ?1 AND session_id = ?2");
  q.bind(1, roomId).bind(2, sessionId);
  if (!q.step()) return std::nullopt;
  return StoredInboundGroupSession{q.text(0), q.text(1), q.text(2), q.text(3), q.text(4), q.integer(5) != 0, q.text(6)};
}

// Reads the ids alone, so listing the sessions does not load their pickles.
std::vector<std::pair<std::string, std::string>> SqlCryptoStore::inboundGroupSessionIds() {
  std::vector<std::pair<std::string, std::string>> out;
  auto q = _db.prepare("SELECT room_id, session_id FROM crypto_inbound_group_sessions ORDER BY room_id, session_id");
  while (q.step()) out.emplace_back(q.text(0), q.text(1));
  return out;
}

std::vector<StoredOutboundGroupSession> SqlCryptoStore::outboundGroupSessions() {
  std::vector<StoredOutboundGroupSession> out;
  auto q = _db.prepare(
      "SELECT room_id, session_id, pickle, created_ms, message_count, shared_with FROM crypto_outbound_group_sessions "
      "ORDER BY room_id");
  while (q.step()) out.push_back({q.text(0), q.text(1), q.text(2), q.integer(3), q.integer(4), q.text(5)});
  return out;
}

// Maps each message index of one session to the event recorded for it; a session without records
// gives an empty map.
std::map<std::int64_t, std::string> SqlCryptoStore::messageIndexes(const std::string& roomId,
                                                                  const std::string& sessionId) {
  std::map<std::int64_t, std::string> out;
  auto q = _db.prepare("SELECT idx, event_id FROM crypto_message_indexes WHERE room_id = ?1 AND session_id = ?2");
  q.bind(1, roomId).bind(2, sessionId);
  while (q.step()) out[q.integer(0)] = q.text(1);
  return out;
}

// Requests already sent and those marked for cancelling are returned with the rest, told apart by
// their two flags.
std::vector<StoredKeyRequest> SqlCryptoStore::keyRequests() {
  std::vector<StoredKeyRequest> out;
  auto q = _db.prepare(
      "SELECT request_id, room_id, session_id, sender_key, sent, cancel FROM crypto_key_requests ORDER BY request_id");
  while (q.step())
    out.push_back({q.text(0), q.text(1), q.text(2), q.text(3), q.integer(4) != 0, q.integer(5) != 0});
  return out;
}

}  // namespace brelo::matrix::crypto
