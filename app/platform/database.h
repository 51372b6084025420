#pragma once
// The encrypted database (SQLCipher) and the small, safe API that the rest of the program
// uses on it.
//
// Rules of use:
// - SQL text is always a constant of the program. Every value from outside (ids, names,
//   contents, keys) goes in through a bound parameter (`?1`, `?2`, ... or `:name`), never by
//   building SQL text.
// - `Database` and its statements belong to one thread at a time.
// - Errors throw DatabaseError with SQLite's result code and message.
//
//   auto db = Database::open(path, key);
//   auto tx = db->transaction();
//   auto insert = db->prepare("INSERT INTO rooms(id, name) VALUES (?1, ?2)");
//   insert.bind(1, roomId).bind(2, name).run();
//   tx.commit();
//   auto query = db->prepare("SELECT name FROM rooms WHERE id = ?1");
//   query.bind(1, roomId);
//   while (query.step()) use(query.text(0));
//
// Every sqlite3_* call of this layer binds to the SQLCipher library linked into it, even when
// plain SQLite is also loaded into the process (libsoup brings it); `open` checks this by
// asking `PRAGMA cipher_version` and refuses a file whose header is plain SQLite.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/task.h"
#include "platform/sealed_blob.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brelo {

class Vault;

// The format of the files `Database::open` writes, pinned explicitly: AES-256-CBC, 4096-byte
// pages, PBKDF2-HMAC-SHA1 with 64000 rounds, HMAC-SHA1 per page, and the write-ahead log. Every
// connection also syncs only at checkpoints (synchronous=NORMAL) and keeps a larger page cache.
// Files of the first format (1024-byte pages, a rollback journal) are copied into this one
// when opened. A change here, or a library that cannot honour it, strands users' databases:
// the committed fixtures tests/fixtures/platform/base-4k-wal.sqlite (this format) and
// base-sqlcipher3.sqlite (the first one, migrated) must keep opening.
namespace dbformat {
inline constexpr int kPageSize = 4096;
inline constexpr int kKdfIterations = 64000;
// The first format's pages; everything else was the same.
inline constexpr int kLegacyPageSize = 1024;
// Page cache of each connection, in KiB.
inline constexpr int kCacheKiB = 8192;
}  // namespace dbformat

class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(int code, const std::string& message) : std::runtime_error(message), _code(code) {}
  // The SQLite (extended) result code, e.g. SQLITE_NOTADB (26) for a wrong key.
  int code() const noexcept { return _code; }

 private:
  int _code;
};

// A value read from or bound to a statement.
using DbValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, Bytes>;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (`?1`) or named (`:name`, with the colon).
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const Bytes& blob);
  Statement& bind(int index, const DbValue& value);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  template <class T>
  Statement& bind(std::string_view name, const T& value) {
    return bind(parameterIndex(name), value);
  }

  // Runs one step: true when a row is ready to read, false when the statement is done.
  bool step();
  // Steps to the end (for statements that return no rows); returns the rows changed.
  int run();
  // Back to the start with the same bindings (clearBindings to drop them), for reuse.
  void reset();
  void clearBindings();

  int columnCount() const;
  bool isNull(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  Bytes blob(int column) const;
  DbValue value(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : _db(db), _stmt(stmt) {}
  int parameterIndex(std::string_view name) const;
  void check(int rc) const;

  sqlite3* _db = nullptr;
  sqlite3_stmt* _stmt = nullptr;
};

class Database;

// Commits with commit(); rolls back when destroyed without it (an exception on the way).
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  friend class Database;
  explicit Transaction(Database& db);
  Database* _db;
};

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (creating when absent) an SQLCipher database keyed with 32 key bytes (given to
  // SQLCipher in hex, through its key derivation), in the pinned format above. Fails
  // with DatabaseError when the key does not open it (SQLITE_NOTADB), when the library
  // answering is not SQLCipher, or when the file is a plain SQLite database. A file of the
  // first format is migrated on the way (copied beside it, the copy checked, then renamed
  // over it); another connection must not hold it open meanwhile.
  static std::unique_ptr<Database> open(const std::filesystem::path& path, const Bytes& key);

  // A prepared statement of one constant SQL text (with bound parameters for every value).
  Statement prepare(std::string_view sql);
  // Runs constant SQL text of several statements without parameters (schema creation and
  // migration scripts shipped with the program).
  void execScript(std::string_view sql);

  // BEGIN IMMEDIATE ... COMMIT, or ROLLBACK when not committed. Not nestable.
  Transaction transaction();

  std::int64_t lastInsertRowId() const;
  int changes() const;
  // The answer of PRAGMA cipher_version (SQLCipher's version).
  std::string cipherVersion();
  const std::filesystem::path& path() const { return _path; }

 private:
  friend class Transaction;
  Database(sqlite3* db, std::filesystem::path path) : _db(db), _path(std::move(path)) {}
  // A connection keyed and pinned to `pageSize`, no page read yet.
  static std::unique_ptr<Database> connect(const std::filesystem::path& path, const Bytes& key, int pageSize);
  static void exportToCurrentFormat(Database& legacy, const std::filesystem::path& target, const Bytes& key);
  sqlite3* _db;
  std::filesystem::path _path;
};

// A row changed in place when it exists, inserted when not. Never INSERT OR REPLACE: its delete
// and insert go through a statement journal, and with SQLCipher every page of that journal is
// encrypted and signed on its own — most of a commit's time. Both statements bind the same
// parameters; `update` changes no row when the key is new.
class Upsert {
 public:
  Upsert(Database& db, std::string_view update, std::string_view insert)
      : _update(db.prepare(update)), _insert(db.prepare(insert)) {}

  template <typename... Values>
  void run(const Values&... values) {
    _update.reset();
    bindAll(_update, values...);
    if (_update.run() > 0) return;
    _insert.reset();
    bindAll(_insert, values...);
    _insert.run();
  }

 private:
  template <typename... Values>
  static void bindAll(Statement& s, const Values&... values) {
    int i = 0;
    (s.bind(++i, values), ...);
  }
  Statement _update;
  Statement _insert;
};

// True when the file starts with the plain SQLite header ("SQLite format 3\0").
bool isPlainSqliteFile(const std::filesystem::path& path);

// "varlette.sqlite" in the vault's data folder, keyed with the vault's sub-key "base".
// Each call opens a new connection. Throws StateError "Coffre fermé" when the vault is closed.
kit::Task<std::unique_ptr<Database>> openAppDatabase(Vault& vault);
std::unique_ptr<Database> openAppDatabaseNow(Vault& vault);

}  // namespace brelo
