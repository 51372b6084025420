#include "matrix/sql_store.h"

#include "platform/database.h"

namespace brelo::matrix {

SqlStore::SqlStore(Database& db) : _db(db) { migrate(); }

int SqlStore::schemaVersion() {
  auto q = _db.prepare("SELECT version FROM matrix_schema");
  return q.step() ? static_cast<int>(q.integer(0)) : 0;
}

void SqlStore::migrate() {
  {
    auto tx = _db.transaction();
    _db.execScript("CREATE TABLE IF NOT EXISTS matrix_schema (version INTEGER NOT NULL)");
    auto q = _db.prepare("SELECT count(*) FROM matrix_schema");
    q.step();
    if (q.integer(0) == 0) _db.prepare("INSERT INTO matrix_schema (version) VALUES (0)").run();
    tx.commit();
  }
  for (const auto& m : storeMigrations()) {
    if (m.version <= schemaVersion()) continue;
    auto tx = _db.transaction();
    _db.execScript(m.sql);
    _db.prepare("UPDATE matrix_schema SET version = ?1").bind(1, m.version).run();
    tx.commit();
  }
}

std::optional<StoredSession> SqlStore::loadSession() {
  auto q = _db.prepare("SELECT homeserver, user_id, device_id, access_token FROM matrix_session WHERE id = 1");
  if (!q.step()) return std::nullopt;
  return StoredSession{q.text(0), q.text(1), q.text(2), q.text(3)};
}

void SqlStore::saveSession(const StoredSession& s) {
  _db.prepare(
         "INSERT OR REPLACE INTO matrix_session (id, homeserver, user_id, device_id, access_token) "
         "VALUES (1, ?1, ?2, ?3, ?4)")
      .bind(1, s.homeserver)
      .bind(2, s.userId)
      .bind(3, s.deviceId)
      .bind(4, s.accessToken)
      .run();
}

void SqlStore::clear() {
  auto tx = _db.transaction();
  _db.execScript(
      "DELETE FROM matrix_session; DELETE FROM matrix_kv; DELETE FROM matrix_account_data;"
      "DELETE FROM matrix_rooms; DELETE FROM matrix_room_state; DELETE FROM matrix_timeline;");
  tx.commit();
}

void SqlStore::commit(const StoreBatch& batch) {
  auto tx = _db.transaction();
  auto putValue = _db.prepare("INSERT OR REPLACE INTO matrix_kv (key, value) VALUES (?1, ?2)");
  if (batch.syncToken) putValue.bind(1, "sync_token").bind(2, *batch.syncToken).run();
  for (const auto& [k, v] : batch.values) {
    putValue.reset();
    putValue.bind(1, k).bind(2, v).run();
  }
  auto putAccountData = _db.prepare("INSERT OR REPLACE INTO matrix_account_data (type, content) VALUES (?1, ?2)");
  for (const auto& [type, content] : batch.accountData) {
    putAccountData.reset();
    putAccountData.bind(1, type).bind(2, content).run();
  }
  auto putMeta = _db.prepare("INSERT OR REPLACE INTO matrix_rooms (room_id, meta) VALUES (?1, ?2)");
  auto putState = _db.prepare(
      "INSERT OR REPLACE INTO matrix_room_state (room_id, type, state_key, event) VALUES (?1, ?2, ?3, ?4)");
  auto putEvent = _db.prepare(
      "INSERT OR REPLACE INTO matrix_timeline (room_id, pos, event_id, event) VALUES (?1, ?2, ?3, ?4)");
  auto dropTimeline = _db.prepare("DELETE FROM matrix_timeline WHERE room_id = ?1");
  auto dropState = _db.prepare("DELETE FROM matrix_room_state WHERE room_id = ?1");
  auto dropRoom = _db.prepare("DELETE FROM matrix_rooms WHERE room_id = ?1");
  for (const auto& update : batch.rooms) {
    if (update.forget) {
      for (auto* s : {&dropTimeline, &dropState, &dropRoom}) {
        s->reset();
        s->bind(1, update.roomId).run();
      }
      continue;
    }
    if (update.meta) {
      putMeta.reset();
      putMeta.bind(1, update.roomId).bind(2, *update.meta).run();
    }
    for (const auto& s : update.state) {
      putState.reset();
      putState.bind(1, update.roomId).bind(2, s.type).bind(3, s.stateKey).bind(4, s.json).run();
    }
    if (update.resetTimeline) {
      dropTimeline.reset();
      dropTimeline.bind(1, update.roomId).run();
    }
    for (const auto& e : update.timeline) {
      putEvent.reset();
      putEvent.bind(1, update.roomId).bind(2, e.pos).bind(3, e.eventId).bind(4, e.json).run();
    }
  }
  tx.commit();
}

StoredAccount SqlStore::load() {
  StoredAccount account;
  account.syncToken = value("sync_token");
  {
    auto q = _db.prepare("SELECT type, content FROM matrix_account_data");
    while (q.step()) account.accountData[q.text(0)] = q.text(1);
  }
  {
    auto q = _db.prepare("SELECT room_id, meta FROM matrix_rooms ORDER BY room_id");
    while (q.step()) account.rooms.push_back(StoredRoom{q.text(0), q.text(1), {}, {}});
  }
  auto state = _db.prepare("SELECT type, state_key, event FROM matrix_room_state WHERE room_id = ?1");
  auto timeline = _db.prepare("SELECT pos, event_id, event FROM matrix_timeline WHERE room_id = ?1 ORDER BY pos");
  for (auto& room : account.rooms) {
    state.reset();
    state.bind(1, room.roomId);
    while (state.step()) room.state.push_back({state.text(0), state.text(1), state.text(2)});
    timeline.reset();
    timeline.bind(1, room.roomId);
    while (timeline.step()) room.timeline.push_back({timeline.integer(0), timeline.text(1), timeline.text(2)});
  }
  return account;
}

std::optional<std::string> SqlStore::value(const std::string& key) {
  auto q = _db.prepare("SELECT value FROM matrix_kv WHERE key = ?1");
  q.bind(1, key);
  if (!q.step()) return std::nullopt;
  return q.text(0);
}

}  // namespace brelo::matrix
