#include "persistence.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace brelo::devserver {

namespace {

struct Statement {
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("devserver database: ") + sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(stmt); }
  sqlite3_stmt* stmt = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("devserver database: " + message);
  }
}

}  // namespace

Persistence::Persistence(const std::string& dataDir) {
  if (mkdir(dataDir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot create data folder " + dataDir + ": " + std::strerror(errno));
  }
  const std::string path = dataDir + "/devserver.db";
  if (sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    std::string message = _db ? sqlite3_errmsg(_db) : "out of memory";
    sqlite3_close(_db);
    _db = nullptr;
    throw std::runtime_error("cannot open " + path + ": " + message);
  }
  // The database holds password hashes and key material: readable by its owner only. SQLite gives
  // its journal files the same mode.
  chmod(path.c_str(), 0600);
  exec(_db,
       "PRAGMA journal_mode=WAL;"
       "CREATE TABLE IF NOT EXISTS state (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "CREATE TABLE IF NOT EXISTS media (id TEXT PRIMARY KEY, content_type TEXT NOT NULL, file_name TEXT NOT NULL,"
       " uploader TEXT NOT NULL, created_ts INTEGER NOT NULL, data BLOB NOT NULL);");
}

Persistence::~Persistence() { sqlite3_close(_db); }

void Persistence::load(Homeserver& hs) {
  {
    Statement select(_db, "SELECT value FROM state WHERE key = 'state'");
    if (sqlite3_step(select.stmt) == SQLITE_ROW) {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(select.stmt, 0));
      hs.loadJson(Json::parse(text ? text : "{}"));
    }
  }
  Statement media(_db, "SELECT id, content_type, file_name, uploader, created_ts, data FROM media");
  while (sqlite3_step(media.stmt) == SQLITE_ROW) {
    Media m;
    auto text = [&](int column) {
      const char* value = reinterpret_cast<const char*>(sqlite3_column_text(media.stmt, column));
      return std::string(value ? value : "");
    };
    m.id = text(0);
    m.contentType = text(1);
    m.fileName = text(2);
    m.uploader = text(3);
    m.createdTs = sqlite3_column_int64(media.stmt, 4);
    const void* blob = sqlite3_column_blob(media.stmt, 5);
    m.data.assign(static_cast<const char*>(blob ? blob : ""), static_cast<std::size_t>(sqlite3_column_bytes(media.stmt, 5)));
    hs.media[m.id] = std::move(m);
  }
}

void Persistence::save(const Homeserver& hs, const std::set<std::string>& newMedia) {
  exec(_db, "BEGIN");
  try {
    // Inputs are checked to be UTF-8; should anything slip through, it is replaced rather than
    // stopping every later save.
    const std::string state = hs.toJson().dump(-1, ' ', false, Json::error_handler_t::replace);
    Statement put(_db, "INSERT OR REPLACE INTO state (key, value) VALUES ('state', ?1)");
    sqlite3_bind_text(put.stmt, 1, state.data(), static_cast<int>(state.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(put.stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(_db));
    for (const auto& id : newMedia) {
      auto it = hs.media.find(id);
      if (it == hs.media.end()) continue;
      const Media& m = it->second;
      Statement insert(_db,
                       "INSERT OR REPLACE INTO media (id, content_type, file_name, uploader, created_ts, data)"
                       " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      sqlite3_bind_text(insert.stmt, 1, m.id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert.stmt, 2, m.contentType.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert.stmt, 3, m.fileName.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert.stmt, 4, m.uploader.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert.stmt, 5, m.createdTs);
      sqlite3_bind_blob(insert.stmt, 6, m.data.data(), static_cast<int>(m.data.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(insert.stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(_db));
    }
    exec(_db, "COMMIT");
  } catch (...) {
    sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace brelo::devserver
