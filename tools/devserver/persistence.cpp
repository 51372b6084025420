/*
 * Keeps a Homeserver's state in one SQLite file inside the data folder. The constructor opens the
 * file and creates the missing tables, load() fills the maps of a fresh Homeserver from them, and
 * write() then stores the changes that a PendingWrites names, in one transaction. Both go through
 * Statement, which wraps a prepared statement on the shared connection `_db` and turns failed
 * prepares and writes into exceptions. write() only reads the PendingWrites, so clearing it and
 * advancing its savedStream after a success is left to the caller. A folder with the older single
 * document is converted during load(), using write() itself.
 */
#include "persistence.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace brelo::devserver {

namespace {

// The tables' layout, in PRAGMA user_version. 0: the whole state as one JSON document in `state`
// (read once, then written into the tables and removed).
constexpr int kSchemaVersion = 2;

// Owns one prepared statement for the length of a scope. The binding methods return the object, so
// a row is written as a chain ending in run(); queries loop over next() and read columns.
// Parameters count from 1 and columns from 0, as in SQLite.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : _db(db) {
    // When preparing fails, SQLite leaves the statement null, so nothing is lost although the
    // destructor does not run after a throwing constructor.
    if (sqlite3_prepare_v2(db, sql, -1, &_stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("devserver database: ") + sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(_stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& text(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. json() depends on it, since
    // the dumped text it passes is a temporary that is gone before run().
    sqlite3_bind_text(_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& json(int index, const Json& value) {
    // Inputs are checked to be UTF-8; should anything slip through, it is replaced rather than
    // stopping every later write.
    return text(index, value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  Statement& integer(int index, std::int64_t value) {
    sqlite3_bind_int64(_stmt, index, value);
    return *this;
  }
  Statement& blob(int index, const std::string& value) {
    // An empty string still has a non-null data() pointer, so it is bound as an empty blob and not
    // as NULL, which the NOT NULL column would refuse.
    sqlite3_bind_blob(_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Runs a statement that answers no rows, ready to be bound and run again.
  void run() {
    if (sqlite3_step(_stmt) != SQLITE_DONE) throw std::runtime_error(std::string("devserver database: ") + sqlite3_errmsg(_db));
    // A statement has to be reset before it can be bound again. Clearing the bindings turns them
    // back to NULL, so a parameter forgotten in the next chain fails on a NOT NULL column and does
    // not silently repeat the previous row's value.
    sqlite3_reset(_stmt);
    sqlite3_clear_bindings(_stmt);
  }
  bool next() { return sqlite3_step(_stmt) == SQLITE_ROW; }
  std::string column(int index) const {
    // The text is fetched before its size is asked: the fetch may convert the value, and the size
    // then counts the bytes of the UTF-8 form. A NULL column gives an empty string.
    const char* value = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, index));
    return std::string(value ? value : "", static_cast<std::size_t>(sqlite3_column_bytes(_stmt, index)));
  }
  Json jsonColumn(int index) const { return Json::parse(column(index)); }
  std::int64_t integerColumn(int index) const { return sqlite3_column_int64(_stmt, index); }
  std::string blobColumn(int index) const {
    const void* blob = sqlite3_column_blob(_stmt, index);
    return std::string(static_cast<const char*>(blob ? blob : ""), static_cast<std::size_t>(sqlite3_column_bytes(_stmt, index)));
  }

 private:
  sqlite3* _db;
  sqlite3_stmt* _stmt = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("devserver database: " + message);
  }
}

// SQLite reports 0 for a database whose version was never set, so a new file and an old one with
// the single document look alike here. load() tells them apart by the row in `state`.
int schemaVersion(sqlite3* db) {
  Statement pragma(db, "PRAGMA user_version");
  return pragma.next() ? static_cast<int>(pragma.integerColumn(0)) : 0;
}

}  // namespace

Persistence::Persistence(const std::string& dataDir) {
  // An existing folder is fine and keeps its mode. mkdir creates only the last part of the path,
  // so the parent has to exist.
  if (mkdir(dataDir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot create data folder " + dataDir + ": " + std::strerror(errno));
  }
  const std::string path = dataDir + "/devserver.db";
  // SQLITE_OPEN_NOFOLLOW refuses a path that is a symbolic link.
  if (sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands out a connection even when opening fails. It carries the error message,
    // so the message is read first, and it must be closed here because the destructor does not run
    // when the constructor throws.
    std::string message = _db ? sqlite3_errmsg(_db) : "out of memory";
    sqlite3_close(_db);
    _db = nullptr;
    throw std::runtime_error("cannot open " + path + ": " + message);
  }
  // The database holds password hashes and key material: readable by its owner only. SQLite gives
  // its journal files the same mode.
  chmod(path.c_str(), 0600);
  // Each write is one transaction committed before the answer goes out. In WAL mode with
  // synchronous=NORMAL a committed transaction is in the operating system's hands, so a killed
  // server loses nothing it acknowledged (a power cut may lose the last ones).
  exec(_db,
       "PRAGMA journal_mode=WAL;"
       "PRAGMA synchronous=NORMAL;"
       "CREATE TABLE IF NOT EXISTS state (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "CREATE TABLE IF NOT EXISTS media (id TEXT PRIMARY KEY, content_type TEXT NOT NULL, file_name TEXT NOT NULL,"
       " uploader TEXT NOT NULL, created_ts INTEGER NOT NULL, data BLOB NOT NULL);"
       "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
       "CREATE TABLE IF NOT EXISTS users (id TEXT PRIMARY KEY, record TEXT NOT NULL);"
       "CREATE TABLE IF NOT EXISTS devices (user_id TEXT NOT NULL, device_id TEXT NOT NULL, record TEXT NOT NULL,"
       " PRIMARY KEY (user_id, device_id));"
       "CREATE TABLE IF NOT EXISTS account_data (user_id TEXT NOT NULL, room_id TEXT NOT NULL, type TEXT NOT NULL,"
       " content TEXT NOT NULL, stream INTEGER NOT NULL, PRIMARY KEY (user_id, room_id, type));"
       "CREATE TABLE IF NOT EXISTS transactions (user_id TEXT NOT NULL, key TEXT NOT NULL, event_id TEXT NOT NULL,"
       " PRIMARY KEY (user_id, key));"
       "CREATE TABLE IF NOT EXISTS backups (user_id TEXT NOT NULL, version TEXT NOT NULL, record TEXT NOT NULL,"
       " PRIMARY KEY (user_id, version));"
       "CREATE TABLE IF NOT EXISTS rooms (id TEXT PRIMARY KEY, version TEXT NOT NULL, published INTEGER NOT NULL,"
       " receipts TEXT NOT NULL);"
       "CREATE TABLE IF NOT EXISTS events (stream INTEGER PRIMARY KEY, room_id TEXT NOT NULL, json TEXT NOT NULL,"
       " txn_device TEXT NOT NULL, txn_id TEXT NOT NULL);"
       "CREATE INDEX IF NOT EXISTS events_by_room ON events (room_id, stream);"
       "CREATE TABLE IF NOT EXISTS aliases (alias TEXT PRIMARY KEY, room_id TEXT NOT NULL, creator TEXT NOT NULL);");
}

Persistence::~Persistence() { sqlite3_close(_db); }

// Expects a Homeserver without users or rooms. Owners are read before what belongs to them: users
// before devices, account data, transactions and backups, and rooms before events. A row whose
// owner is absent is skipped, so changing the order of these blocks would drop data without an
// error.
void Persistence::load(Homeserver& hs) {
  if (schemaVersion(_db) < kSchemaVersion) {
    Statement legacy(_db, "SELECT value FROM state WHERE key = 'state'");
    if (legacy.next()) {
      // An older data folder: its one document is read, then written into the tables at once.
      hs.loadJson(legacy.jsonColumn(0));
      // Names the whole state as changed, so that the ordinary write() does the conversion. Media
      // is not listed: it has its own table, which loadMedia() reads afterwards.
      Homeserver::PendingWrites everything;
      for (const auto& [id, user] : hs.users) {
        everything.users.insert(id);
        for (const auto& [key, eventId] : user.transactions) everything.transactions.insert({id, key});
        for (const auto& [version, backup] : user.backups) everything.backups.insert({id, version});
      }
      for (const auto& [id, room] : hs.rooms) everything.rooms.insert(id);
      everything.aliases = true;
      // Below every position, so the "newer than savedStream" tests in write() let everything
      // through. With 0, an account data entry still at its default position 0 would be left out,
      // as 0 > 0 is false.
      everything.savedStream = -1;
      write(hs, everything, [this] { exec(_db, "DELETE FROM state; PRAGMA user_version = 2;"); });
      loadMedia(hs);
      return;
    }
    // There is no document to convert, so the tables only get their version and are read as they
    // stand.
    exec(_db, "PRAGMA user_version = 2");
  }

  {
    Statement meta(_db, "SELECT value FROM meta WHERE key = 'stream'");
    // Without the row, as in a new database, the position stays as the Homeserver has it.
    if (meta.next()) hs.setStream(meta.integerColumn(0));
  }
  {
    Statement users(_db, "SELECT record FROM users");
    while (users.next()) {
      Json record = users.jsonColumn(0);
      // The key comes from the record itself, and the lookup creates the user that the following
      // blocks then find.
      User& user = hs.users[record["id"].get<std::string>()];
      userRecordFrom(record, user);
    }
  }
  {
    Statement devices(_db, "SELECT user_id, record FROM devices");
    while (devices.next()) {
      auto user = hs.users.find(devices.column(0));
      if (user == hs.users.end()) continue;
      Device device;
      deviceFrom(devices.jsonColumn(1), device);
      hs.restoreDevice(user->second, std::move(device));
    }
  }
  {
    Statement data(_db, "SELECT user_id, room_id, type, content, stream FROM account_data");
    while (data.next()) {
      auto user = hs.users.find(data.column(0));
      if (user == hs.users.end()) continue;
      const std::string room = data.column(1);
      // An empty room_id marks the user's global account data, and any other value the data for
      // that room. write() stores them in the same way.
      auto& entry = room.empty() ? user->second.accountData[data.column(2)]
                                 : user->second.roomAccountData[room][data.column(2)];
      entry.content = data.jsonColumn(3);
      entry.stream = data.integerColumn(4);
    }
  }
  {
    Statement transactions(_db, "SELECT user_id, key, event_id FROM transactions");
    while (transactions.next()) {
      auto user = hs.users.find(transactions.column(0));
      if (user != hs.users.end()) user->second.transactions[transactions.column(1)] = transactions.column(2);
    }
  }
  {
    Statement backups(_db, "SELECT user_id, version, record FROM backups");
    while (backups.next()) {
      auto user = hs.users.find(backups.column(0));
      if (user != hs.users.end()) backupFrom(backups.jsonColumn(2), user->second.backups[backups.column(1)]);
    }
  }
  {
    Statement rooms(_db, "SELECT id, version, published, receipts FROM rooms");
    while (rooms.next()) {
      Room& room = hs.rooms[rooms.column(0)];
      room.id = rooms.column(0);
      room.version = rooms.column(1);
      room.published = rooms.integerColumn(2) != 0;
      receiptsFrom(rooms.jsonColumn(3), room);
    }
  }
  {
    // The order matters: write() finds new events by walking back from the end of a room's
    // timeline, which works only while the timeline is sorted by stream. Positions are shared by
    // all rooms, so rows of different rooms come interleaved.
    Statement events(_db, "SELECT room_id, stream, json, txn_device, txn_id FROM events ORDER BY stream");
    while (events.next()) {
      auto room = hs.rooms.find(events.column(0));
      if (room == hs.rooms.end()) continue;
      auto event = std::make_shared<Event>();
      event->stream = events.integerColumn(1);
      event->json = events.jsonColumn(2);
      event->txnDevice = events.column(3);
      event->txnId = events.column(4);
      hs.restoreEvent(room->second, event);
    }
  }
  {
    Statement aliases(_db, "SELECT alias, room_id, creator FROM aliases");
    while (aliases.next()) {
      hs.aliases[aliases.column(0)] = aliases.column(1);
      hs.aliasCreators[aliases.column(0)] = aliases.column(2);
    }
  }
  loadMedia(hs);
}

// Loads each file's bytes into memory along with its description. Both paths through load() end
// here.
void Persistence::loadMedia(Homeserver& hs) {
  Statement media(_db, "SELECT id, content_type, file_name, uploader, created_ts, data FROM media");
  while (media.next()) {
    Media m;
    m.id = media.column(0);
    m.contentType = media.column(1);
    m.fileName = media.column(2);
    m.uploader = media.column(3);
    m.createdTs = media.integerColumn(4);
    m.data = media.blobColumn(5);
    // std::move is only a cast, so `m.id` is still intact when it is used as the key; the contents
    // move in the assignment after that.
    hs.media[m.id] = std::move(m);
  }
}

// Stores what `changes` names, reading the current values from `hs`; the sets hold only keys. It
// is all or nothing: on an exception the transaction is rolled back and the error passed on, and
// `changes` is untouched, so the same set can be written again. `alsoInTransaction`, when given,
// runs just before the commit and shares its fate.
void Persistence::write(const Homeserver& hs, const Homeserver::PendingWrites& changes,
                        const std::function<void()>& alsoInTransaction) {
  // IMMEDIATE takes the write lock at once, so a conflict with another connection shows before any
  // work is done. It stands outside the try block because a failed BEGIN leaves nothing to roll
  // back.
  exec(_db, "BEGIN IMMEDIATE");
  try {
    Statement putUser(_db, "INSERT OR REPLACE INTO users (id, record) VALUES (?1, ?2)");
    Statement dropDevices(_db, "DELETE FROM devices WHERE user_id = ?1");
    Statement putDevice(_db, "INSERT OR REPLACE INTO devices (user_id, device_id, record) VALUES (?1, ?2, ?3)");
    Statement putData(_db,
                      "INSERT OR REPLACE INTO account_data (user_id, room_id, type, content, stream)"
                      " VALUES (?1, ?2, ?3, ?4, ?5)");
    for (const auto& id : changes.users) {
      auto it = hs.users.find(id);
      if (it == hs.users.end()) continue;  // users are never removed
      const User& user = it->second;
      putUser.text(1, id).json(2, userRecordJson(user)).run();
      // Devices are few: the user's set is written whole, so a removed device goes too.
      dropDevices.text(1, id).run();
      for (const auto& [deviceId, device] : user.devices) putDevice.text(1, id).text(2, deviceId).json(3, deviceJson(device)).run();
      // Every change of account data takes a new stream position: only the newer ones are written.
      auto putEntries = [&](const std::string& room, const std::map<std::string, AccountDataEntry>& entries) {
        for (const auto& [type, entry] : entries) {
          // With savedStream at 40, an entry at 41 is written and one at 40 is not, since it is
          // already in the table.
          if (entry.stream > changes.savedStream) {
            putData.text(1, id).text(2, room).text(3, type).json(4, entry.content).integer(5, entry.stream).run();
          }
        }
      };
      putEntries("", user.accountData);
      for (const auto& [room, entries] : user.roomAccountData) putEntries(room, entries);
    }

    Statement putTransaction(_db, "INSERT OR REPLACE INTO transactions (user_id, key, event_id) VALUES (?1, ?2, ?3)");
    for (const auto& [userId, key] : changes.transactions) {
      auto user = hs.users.find(userId);
      if (user == hs.users.end()) continue;
      auto found = user->second.transactions.find(key);
      // A key that is no longer in memory is passed over, and its row is left alone.
      if (found != user->second.transactions.end()) putTransaction.text(1, userId).text(2, key).text(3, found->second).run();
    }

    Statement putBackup(_db, "INSERT OR REPLACE INTO backups (user_id, version, record) VALUES (?1, ?2, ?3)");
    Statement dropBackup(_db, "DELETE FROM backups WHERE user_id = ?1 AND version = ?2");
    // Here a name with nothing behind it is an instruction: a version that is gone from memory has
    // its row deleted.
    for (const auto& [userId, version] : changes.backups) {
      auto user = hs.users.find(userId);
      const BackupVersion* backup = nullptr;
      if (user != hs.users.end()) {
        auto found = user->second.backups.find(version);
        if (found != user->second.backups.end()) backup = &found->second;
      }
      if (backup) {
        putBackup.text(1, userId).text(2, version).json(3, backupJson(*backup)).run();
      } else {
        dropBackup.text(1, userId).text(2, version).run();
      }
    }

    Statement putRoom(_db, "INSERT OR REPLACE INTO rooms (id, version, published, receipts) VALUES (?1, ?2, ?3, ?4)");
    Statement dropRoom(_db, "DELETE FROM rooms WHERE id = ?1");
    Statement dropEvents(_db, "DELETE FROM events WHERE room_id = ?1");
    Statement putEvent(_db,
                       "INSERT OR REPLACE INTO events (stream, room_id, json, txn_device, txn_id) VALUES (?1, ?2, ?3, ?4, ?5)");
    // The stream position is the table's primary key, so writing an event again replaces its row
    // and never adds a second one.
    auto writeEvent = [&](const Room& room, const Event& event) {
      putEvent.integer(1, event.stream).text(2, room.id).json(3, event.json).text(4, event.txnDevice).text(5, event.txnId).run();
    };
    for (const auto& id : changes.rooms) {
      auto it = hs.rooms.find(id);
      if (it == hs.rooms.end()) {
        // A room whose creation was refused halfway.
        dropRoom.text(1, id).run();
        dropEvents.text(1, id).run();
        continue;
      }
      const Room& room = it->second;
      putRoom.text(1, id).text(2, room.version).integer(3, room.published ? 1 : 0).json(4, receiptsJson(room)).run();
      // New events are at the end of the timeline.
      auto first = room.timeline.end();
      while (first != room.timeline.begin() && (*std::prev(first))->stream > changes.savedStream) --first;
      // For a timeline at 5, 8 and 12 with savedStream at 8, the walk back passes 12 and stops at
      // 8, so only 12 is written. The cost depends on the number of new events and not on the
      // length of the history.
      for (auto event = first; event != room.timeline.end(); ++event) writeEvent(room, **event);
    }
    // Events changed in place keep their old position, which the walk above does not reach, so
    // they are named one by one. An event that is both new and changed is simply written twice to
    // the same row.
    for (const auto& [roomId, eventId] : changes.events) {
      auto room = hs.rooms.find(roomId);
      if (room == hs.rooms.end()) continue;
      auto event = room->second.byId.find(eventId);
      if (event != room->second.byId.end()) writeEvent(room->second, *event->second);
    }

    if (changes.aliases) {
      // Aliases carry no stream position to compare, so the table is emptied and refilled whenever
      // one changes. Plain INSERT is enough, as the table is empty and the map's keys are unique.
      exec(_db, "DELETE FROM aliases");
      Statement putAlias(_db, "INSERT INTO aliases (alias, room_id, creator) VALUES (?1, ?2, ?3)");
      for (const auto& [alias, roomId] : hs.aliases) {
        auto creator = hs.aliasCreators.find(alias);
        putAlias.text(1, alias).text(2, roomId).text(3, creator == hs.aliasCreators.end() ? "" : creator->second).run();
      }
    }

    Statement putMedia(_db,
                       "INSERT OR REPLACE INTO media (id, content_type, file_name, uploader, created_ts, data)"
                       " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    for (const auto& id : changes.media) {
      auto it = hs.media.find(id);
      // An id without an entry in memory is skipped; rows are not deleted from this table here.
      if (it == hs.media.end()) continue;
      const Media& m = it->second;
      putMedia.text(1, m.id).text(2, m.contentType).text(3, m.fileName).text(4, m.uploader).integer(5, m.createdTs)
          .blob(6, m.data)
          .run();
    }

    Statement putStream(_db, "INSERT OR REPLACE INTO meta (key, value) VALUES ('stream', ?1)");
    // Stored on each write, whatever else changed. Positions are also taken by changes other than
    // events, so the newest event's position is no substitute: with the last event at 50 and the
    // counter at 53, a restart has to go on from 53 or positions already named in sync tokens
    // would be given out again.
    putStream.integer(1, hs.stream()).run();
    if (alsoInTransaction) alsoInTransaction();
    exec(_db, "COMMIT");
  } catch (...) {
    // Calls SQLite directly and ignores the result, because exec() could throw here and replace
    // the original error. SQLite may already have rolled back by itself, in which case this
    // ROLLBACK fails harmlessly.
    sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace brelo::devserver
