/*
 * Keeps the client's session, sync position, rooms and unsent messages in SQL tables. The
 * constructor brings the schema up to date before any other method can touch the tables. A sync
 * answer goes in through `commit` as one transaction, so the sync token never gets ahead of the
 * events it stands for. Reading goes the other way: `load` gives each room's newest events, and
 * `loadTimeline` pages back from there by position. Both read newest first with one row extra,
 * then cut and reverse the rows.
 */
#include "matrix/sql_store.h"

#include "platform/database.h"

#include <algorithm>
#include <cstdint>

namespace brelo::matrix {

SqlStore::SqlStore(Database& db) : _db(db) { migrate(); }

// The table must exist already, which the first step of `migrate` sees to. Without a row the
// version is 0, below the first migration.
int SqlStore::schemaVersion() {
  auto q = _db.prepare("SELECT version FROM matrix_schema");
  return q.step() ? static_cast<int>(q.integer(0)) : 0;
}

// Makes sure the version table holds a row first, since the later UPDATE would change nothing
// without one. The migrations must be listed in ascending order: after number 3 has run, a 2
// further down the list would be skipped.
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
    // The script and its version number are committed together, so a start cut short between two
    // migrations goes on with the next one. With version 2 stored and migrations 1 to 3, only 3
    // runs.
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

// The fixed id 1 leaves room for a single session: saving another replaces it.
void SqlStore::saveSession(const StoredSession& s) {
  Upsert(_db,
         "UPDATE matrix_session SET homeserver = ?1, user_id = ?2, device_id = ?3, access_token = ?4 WHERE id = 1",
         "INSERT INTO matrix_session (id, homeserver, user_id, device_id, access_token) VALUES (1, ?1, ?2, ?3, ?4)")
      .run(s.homeserver, s.userId, s.deviceId, s.accessToken);
}

// matrix_schema is left out on purpose: the tables stay, and losing their version would make the
// next start run the migrations on them again.
void SqlStore::clear() {
  auto tx = _db.transaction();
  _db.execScript(
      "DELETE FROM matrix_session; DELETE FROM matrix_kv; DELETE FROM matrix_account_data;"
      "DELETE FROM matrix_rooms; DELETE FROM matrix_room_state; DELETE FROM matrix_timeline;"
      "DELETE FROM matrix_pending_sends;");
  tx.commit();
}

void SqlStore::commit(const StoreBatch& batch) {
  auto tx = _db.transaction();
  // In each pair both statements number their parameters alike, so one argument list of `run` fits
  // either.
  Upsert putValue(_db, "UPDATE matrix_kv SET value = ?2 WHERE key = ?1",
                  "INSERT INTO matrix_kv (key, value) VALUES (?1, ?2)");
  if (batch.syncToken) putValue.run(std::string_view("sync_token"), *batch.syncToken);
  for (const auto& [k, v] : batch.values) putValue.run(k, v);
  Upsert putAccountData(_db, "UPDATE matrix_account_data SET content = ?2 WHERE type = ?1",
                        "INSERT INTO matrix_account_data (type, content) VALUES (?1, ?2)");
  for (const auto& [type, content] : batch.accountData) putAccountData.run(type, content);
  Upsert putMeta(_db, "UPDATE matrix_rooms SET meta = ?2 WHERE room_id = ?1",
                 "INSERT INTO matrix_rooms (room_id, meta) VALUES (?1, ?2)");
  Upsert putState(_db,
                  "UPDATE matrix_room_state SET event = ?4 WHERE room_id = ?1 AND type = ?2 AND state_key = ?3",
                  "INSERT INTO matrix_room_state (room_id, type, state_key, event) VALUES (?1, ?2, ?3, ?4)");
  // Room and position identify a row, not the event id: writing a position again replaces the
  // event kept there.
  Upsert putEvent(_db, "UPDATE matrix_timeline SET event_id = ?3, event = ?4 WHERE room_id = ?1 AND pos = ?2",
                  "INSERT INTO matrix_timeline (room_id, pos, event_id, event) VALUES (?1, ?2, ?3, ?4)");
  auto dropTimeline = _db.prepare("DELETE FROM matrix_timeline WHERE room_id = ?1");
  auto dropState = _db.prepare("DELETE FROM matrix_room_state WHERE room_id = ?1");
  auto dropRoom = _db.prepare("DELETE FROM matrix_rooms WHERE room_id = ?1");
  auto dropPending = _db.prepare("DELETE FROM matrix_pending_sends WHERE room_id = ?1");
  for (const auto& update : batch.rooms) {
    // Forgetting wins over the rest of the update: its meta, state and timeline are not written.
    if (update.forget) {
      for (auto* s : {&dropTimeline, &dropState, &dropRoom, &dropPending}) {
        // The statements are shared by all rooms of the batch, and SQLite takes new bindings only
        // after a reset.
        s->reset();
        s->bind(1, update.roomId).run();
      }
      continue;
    }
    if (update.meta) putMeta.run(update.roomId, *update.meta);
    for (const auto& s : update.state) putState.run(update.roomId, s.type, s.stateKey, s.json);
    // Must come before the inserts below, or the events that follow the gap would be deleted with
    // the old ones.
    if (update.resetTimeline) {
      dropTimeline.reset();
      dropTimeline.bind(1, update.roomId).run();
    }
    for (const auto& e : update.timeline) putEvent.run(update.roomId, e.pos, e.eventId, e.json);
  }
  if (!batch.pendingSends.empty()) {
    Upsert putPending(_db, "UPDATE matrix_pending_sends SET event = ?3, upload = ?4 WHERE room_id = ?1 AND txn_id = ?2",
                      "INSERT INTO matrix_pending_sends (room_id, txn_id, event, upload) VALUES (?1, ?2, ?3, ?4)");
    for (const auto& p : batch.pendingSends) putPending.run(p.roomId, p.transactionId, p.json, p.upload);
  }
  // Runs after the inserts, so a message both kept and sent in one batch ends up removed.
  if (!batch.sentTransactions.empty()) {
    auto dropSent = _db.prepare("DELETE FROM matrix_pending_sends WHERE room_id = ?1 AND txn_id = ?2");
    for (const auto& [roomId, txn] : batch.sentTransactions) {
      dropSent.reset();
      dropSent.bind(1, roomId).bind(2, txn).run();
    }
  }
  tx.commit();
}

namespace {

// SQLite's LIMIT for "n rows, and one more to tell whether there are more" (-1: no limit).
std::int64_t limitWithOneMore(std::size_t n) {
  // 50 gives 51. `kAllEvents` needs the case of its own: cast to a signed 64-bit number it would
  // be -1, and adding one would ask for LIMIT 0, no rows at all.
  return n >= static_cast<std::size_t>(INT64_MAX - 1) ? -1 : static_cast<std::int64_t>(n) + 1;
}

// Rows read newest first (at most n + 1): the n newest, oldest first, and whether more were.
bool takeNewest(std::vector<StoredTimelineEvent>& newestFirst, std::size_t n) {
  // With n = 2, positions 9, 8, 7 become 8, 9 and the answer is true. Cutting has to come before
  // reversing, or the newest event would be lost instead of the oldest.
  bool more = newestFirst.size() > n;
  if (more) newestFirst.resize(n);
  std::reverse(newestFirst.begin(), newestFirst.end());
  return more;
}

}  // namespace

// The rows of matrix_rooms decide which rooms come back: state or timeline rows of a room without
// meta are not returned.
StoredAccount SqlStore::load(std::size_t newestEvents) {
  StoredAccount account;
  account.syncToken = value("sync_token");
  {
    auto q = _db.prepare("SELECT type, content FROM matrix_account_data");
    while (q.step()) account.accountData[q.text(0)] = q.text(1);
  }
  {
    auto q = _db.prepare("SELECT room_id, meta FROM matrix_rooms ORDER BY room_id");
    while (q.step()) account.rooms.push_back(StoredRoom{q.text(0), q.text(1), {}, {}, false});
  }
  // Prepared once and bound anew for each room, which spares parsing the SQL per room.
  auto state = _db.prepare("SELECT type, state_key, event FROM matrix_room_state WHERE room_id = ?1");
  auto timeline =
      _db.prepare("SELECT pos, event_id, event FROM matrix_timeline WHERE room_id = ?1 ORDER BY pos DESC LIMIT ?2");
  for (auto& room : account.rooms) {
    state.reset();
    state.bind(1, room.roomId);
    while (state.step()) room.state.push_back({state.text(0), state.text(1), state.text(2)});
    timeline.reset();
    timeline.bind(1, room.roomId).bind(2, limitWithOneMore(newestEvents));
    while (timeline.step()) room.timeline.push_back({timeline.integer(0), timeline.text(1), timeline.text(2)});
    room.olderKept = takeNewest(room.timeline, newestEvents);
  }
  return account;
}

// `beforePos` itself is excluded, so passing the lowest position already held gives the page right
// before it. With positions 3, 5, 7, 8 kept, `beforePos` 8 and limit 2 give 5, 7 and `more` true.
StoredPage SqlStore::loadTimeline(const std::string& roomId, std::int64_t beforePos, std::size_t limit) {
  StoredPage page;
  auto q = _db.prepare(
      "SELECT pos, event_id, event FROM matrix_timeline WHERE room_id = ?1 AND pos < ?2 ORDER BY pos DESC LIMIT ?3");
  q.bind(1, roomId).bind(2, beforePos).bind(3, limitWithOneMore(limit));
  while (q.step()) page.events.push_back({q.integer(0), q.text(1), q.text(2)});
  page.more = takeNewest(page.events, limit);
  return page;
}

std::optional<StoredTimelineEvent> SqlStore::findEvent(const std::string& roomId, const std::string& eventId) {
  auto q = _db.prepare("SELECT pos, event_id, event FROM matrix_timeline WHERE room_id = ?1 AND event_id = ?2");
  q.bind(1, roomId).bind(2, eventId);
  if (!q.step()) return std::nullopt;
  return StoredTimelineEvent{q.integer(0), q.text(1), q.text(2)};
}

// A missing key gives nullopt, which differs from a key stored with empty text. The sync token
// lives here too, under "sync_token".
std::optional<std::string> SqlStore::value(const std::string& key) {
  auto q = _db.prepare("SELECT value FROM matrix_kv WHERE key = ?1");
  q.bind(1, key);
  if (!q.step()) return std::nullopt;
  return q.text(0);
}

// Saving a message again updates its row and leaves the id alone, so it keeps its place in this
// order.
std::vector<StoredPendingSend> SqlStore::pendingSends() {
  std::vector<StoredPendingSend> pending;
  auto q = _db.prepare("SELECT room_id, txn_id, event, upload FROM matrix_pending_sends ORDER BY id");
  while (q.step()) pending.push_back({q.text(0), q.text(1), q.text(2), q.text(3)});
  return pending;
}

}  // namespace brelo::matrix
