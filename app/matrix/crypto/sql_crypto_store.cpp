#include "matrix/crypto/crypto_store.h"

#include "platform/database.h"

namespace brelo::matrix::crypto {

SqlCryptoStore::SqlCryptoStore(Database& db) : _db(db) {
  // The crypto store writes from the kit's workers on its own connection while the client's
  // store writes on the main thread: a write waits for the other instead of failing at once.
  _db.execScript("PRAGMA busy_timeout = 10000");
  migrate();
}

int SqlCryptoStore::schemaVersion() {
  auto q = _db.prepare("SELECT version FROM crypto_schema");
  return q.step() ? static_cast<int>(q.integer(0)) : 0;
}

void SqlCryptoStore::migrate() {
  {
    auto tx = _db.transaction();
    _db.execScript("CREATE TABLE IF NOT EXISTS crypto_schema (version INTEGER NOT NULL)");
    auto q = _db.prepare("SELECT count(*) FROM crypto_schema");
    q.step();
    if (q.integer(0) == 0) _db.prepare("INSERT INTO crypto_schema (version) VALUES (0)").run();
    tx.commit();
  }
  for (const auto& m : cryptoMigrations()) {
    if (m.version <= schemaVersion()) continue;
    auto tx = _db.transaction();
    _db.execScript(m.sql);
    _db.prepare("UPDATE crypto_schema SET version = ?1").bind(1, m.version).run();
    tx.commit();
  }
}

void SqlCryptoStore::commit(const CryptoBatch& b) {
  if (b.empty()) return;
  auto tx = _db.transaction();
  if (b.account)
    _db.prepare("INSERT OR REPLACE INTO crypto_account (id, pickle) VALUES (1, ?1)").bind(1, *b.account).run();
  if (!b.values.empty()) {
    auto put = _db.prepare("INSERT OR REPLACE INTO crypto_kv (key, value) VALUES (?1, ?2)");
    for (const auto& [k, v] : b.values) {
      put.reset();
      put.bind(1, k).bind(2, v).run();
    }
  }
  if (!b.devices.empty()) {
    auto put = _db.prepare(
        "INSERT OR REPLACE INTO crypto_devices (user_id, device_id, ed25519, curve25519, keys, verified, deleted) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    for (const auto& d : b.devices) {
      put.reset();
      put.bind(1, d.userId).bind(2, d.deviceId).bind(3, d.ed25519).bind(4, d.curve25519).bind(5, d.keysJson);
      put.bind(6, d.verified).bind(7, d.deleted).run();
    }
  }
  if (!b.trackedUsers.empty()) {
    auto put = _db.prepare("INSERT OR REPLACE INTO crypto_tracked_users (user_id, outdated) VALUES (?1, ?2)");
    for (const auto& [u, outdated] : b.trackedUsers) {
      put.reset();
      put.bind(1, u).bind(2, outdated).run();
    }
  }
  if (!b.olmSessions.empty()) {
    auto put = _db.prepare(
        "INSERT OR REPLACE INTO crypto_olm_sessions (sender_key, session_id, pickle, created_ms, last_used_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    for (const auto& s : b.olmSessions) {
      put.reset();
      put.bind(1, s.senderKey).bind(2, s.sessionId).bind(3, s.pickle).bind(4, s.createdMs).bind(5, s.lastUsedMs);
      put.run();
    }
  }
  if (!b.inboundGroupSessions.empty()) {
    auto put = _db.prepare(
        "INSERT OR REPLACE INTO crypto_inbound_group_sessions (room_id, session_id, sender_key, claimed_ed25519, "
        "pickle, forwarded, forwarding_chain) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    for (const auto& s : b.inboundGroupSessions) {
      put.reset();
      put.bind(1, s.roomId).bind(2, s.sessionId).bind(3, s.senderKey).bind(4, s.claimedEd25519).bind(5, s.pickle);
      put.bind(6, s.forwarded).bind(7, s.forwardingChain).run();
    }
  }
  if (!b.droppedOutboundRooms.empty()) {
    auto drop = _db.prepare("DELETE FROM crypto_outbound_group_sessions WHERE room_id = ?1");
    for (const auto& room : b.droppedOutboundRooms) {
      drop.reset();
      drop.bind(1, room).run();
    }
  }
  if (!b.outboundGroupSessions.empty()) {
    auto put = _db.prepare(
        "INSERT OR REPLACE INTO crypto_outbound_group_sessions (room_id, session_id, pickle, created_ms, "
        "message_count, shared_with) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    for (const auto& s : b.outboundGroupSessions) {
      put.reset();
      put.bind(1, s.roomId).bind(2, s.sessionId).bind(3, s.pickle).bind(4, s.createdMs).bind(5, s.messageCount);
      put.bind(6, s.sharedWith).run();
    }
  }
  if (!b.messageIndexes.empty()) {
    auto put = _db.prepare(
        "INSERT OR REPLACE INTO crypto_message_indexes (room_id, session_id, idx, event_id) VALUES (?1, ?2, ?3, ?4)");
    for (const auto& i : b.messageIndexes) {
      put.reset();
      put.bind(1, i.roomId).bind(2, i.sessionId).bind(3, i.index).bind(4, i.eventId).run();
    }
  }
  if (!b.droppedKeyRequests.empty()) {
    auto drop = _db.prepare("DELETE FROM crypto_key_requests WHERE request_id = ?1");
    for (const auto& id : b.droppedKeyRequests) {
      drop.reset();
      drop.bind(1, id).run();
    }
  }
  if (!b.keyRequests.empty()) {
    auto put = _db.prepare(
        "INSERT OR REPLACE INTO crypto_key_requests (request_id, room_id, session_id, sender_key, sent, cancel) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    for (const auto& r : b.keyRequests) {
      put.reset();
      put.bind(1, r.requestId).bind(2, r.roomId).bind(3, r.sessionId).bind(4, r.senderKey).bind(5, r.sent);
      put.bind(6, r.cancel).run();
    }
  }
  tx.commit();
}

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

std::optional<std::string> SqlCryptoStore::value(const std::string& key) {
  auto q = _db.prepare("SELECT value FROM crypto_kv WHERE key = ?1");
  q.bind(1, key);
  if (!q.step()) return std::nullopt;
  return q.text(0);
}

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

std::map<std::int64_t, std::string> SqlCryptoStore::messageIndexes(const std::string& roomId,
                                                                  const std::string& sessionId) {
  std::map<std::int64_t, std::string> out;
  auto q = _db.prepare("SELECT idx, event_id FROM crypto_message_indexes WHERE room_id = ?1 AND session_id = ?2");
  q.bind(1, roomId).bind(2, sessionId);
  while (q.step()) out[q.integer(0)] = q.text(1);
  return out;
}

std::vector<StoredKeyRequest> SqlCryptoStore::keyRequests() {
  std::vector<StoredKeyRequest> out;
  auto q = _db.prepare(
      "SELECT request_id, room_id, session_id, sender_key, sent, cancel FROM crypto_key_requests ORDER BY request_id");
  while (q.step())
    out.push_back({q.text(0), q.text(1), q.text(2), q.text(3), q.integer(4) != 0, q.integer(5) != 0});
  return out;
}

}  // namespace brelo::matrix::crypto
