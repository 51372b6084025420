#include "platform/database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <utility>


namespace brelo {

namespace {

[[noreturn]] void fail(sqlite3* db, int rc, const std::string& context) {
  std::string message = context + " : " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  throw DatabaseError(db ? sqlite3_extended_errcode(db) : rc, message);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& other) noexcept
    : _db(std::exchange(other._db, nullptr)), _stmt(std::exchange(other._stmt, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (_stmt) sqlite3_finalize(_stmt);
    _db = std::exchange(other._db, nullptr);
    _stmt = std::exchange(other._stmt, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (_stmt) sqlite3_finalize(_stmt);
}

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) fail(_db, rc, "Requête refusée");
}

int Statement::parameterIndex(std::string_view name) const {
  std::string n(name);
  int index = sqlite3_bind_parameter_index(_stmt, n.c_str());
  if (index == 0) throw DatabaseError(SQLITE_RANGE, "Paramètre inconnu : " + n);
  return index;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  check(sqlite3_bind_null(_stmt, index));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(_stmt, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check(sqlite3_bind_double(_stmt, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  check(sqlite3_bind_text64(_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, const Bytes& blob) {
  // An empty vector has no data pointer; bind a zero-length blob, not NULL.
  if (blob.empty())
    check(sqlite3_bind_zeroblob(_stmt, index, 0));
  else
    check(sqlite3_bind_blob64(_stmt, index, blob.data(), blob.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind(int index, const DbValue& value) {
  std::visit([&](const auto& v) { bind(index, v); }, value);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(_stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(_db, rc, "Requête échouée");
}

int Statement::run() {
  while (step()) {
  }
  return sqlite3_changes(_db);
}

void Statement::reset() { sqlite3_reset(_stmt); }

void Statement::clearBindings() { sqlite3_clear_bindings(_stmt); }

int Statement::columnCount() const { return sqlite3_column_count(_stmt); }

bool Statement::isNull(int column) const { return sqlite3_column_type(_stmt, column) == SQLITE_NULL; }

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(_stmt, column); }

double Statement::real(int column) const { return sqlite3_column_double(_stmt, column); }

std::string Statement::text(int column) const {
  const unsigned char* p = sqlite3_column_text(_stmt, column);
  int n = sqlite3_column_bytes(_stmt, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

Bytes Statement::blob(int column) const {
  const void* p = sqlite3_column_blob(_stmt, column);
  int n = sqlite3_column_bytes(_stmt, column);
  if (!p || n <= 0) return {};
  const auto* b = static_cast<const std::uint8_t*>(p);
  return Bytes(b, b + n);
}

DbValue Statement::value(int column) const {
  switch (sqlite3_column_type(_stmt, column)) {
    case SQLITE_INTEGER: return integer(column);
    case SQLITE_FLOAT: return real(column);
    case SQLITE_TEXT: return text(column);
    case SQLITE_BLOB: return blob(column);
    default: return nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// Transaction

Transaction::Transaction(Database& db) : _db(&db) { db.execScript("BEGIN IMMEDIATE"); }

Transaction::Transaction(Transaction&& other) noexcept : _db(std::exchange(other._db, nullptr)) {}

Transaction::~Transaction() {
  if (_db) sqlite3_exec(_db->_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  if (!_db) throw DatabaseError(SQLITE_MISUSE, "Transaction déjà terminée");
  Database* db = std::exchange(_db, nullptr);
  try {
    db->execScript("COMMIT");
  } catch (...) {
    sqlite3_exec(db->_db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// Database

bool isPlainSqliteFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char header[16] = {};
  in.read(header, sizeof header);
  return in.gcount() == 16 && std::memcmp(header, "SQLite format 3\0", 16) == 0;
}

Database::~Database() {
  if (_db) sqlite3_close_v2(_db);
}

namespace {

// The settings of the pinned format (database.h), set explicitly so that a library with other
// defaults (SQLCipher 4 changes every one of them) still reads and writes the same format. They
// must come after the key and before the first page is read. `schema` is "main" or an attached
// database; `pageSize` is the current format's, or the first format's when reading a file to
// migrate it.
void pinFileFormat(sqlite3* raw, const std::string& cipherVersion, const std::string& schema, int pageSize) {
  int major = 0;
  try {
    major = std::stoi(cipherVersion);
  } catch (const std::exception&) {
  }
  const std::string p = "PRAGMA " + schema + ".";
  std::string pragmas = p + "cipher_page_size = " + std::to_string(pageSize) + "; " + p +
                        "kdf_iter = " + std::to_string(dbformat::kKdfIterations) + "; " + p +
                        "cipher_use_hmac = ON;";
  // From version 4 the algorithms are settings too (version 3 has only these).
  if (major >= 4)
    pragmas += " " + p + "cipher_hmac_algorithm = HMAC_SHA1; " + p + "cipher_kdf_algorithm = PBKDF2_HMAC_SHA1;";
  int rc = sqlite3_exec(raw, pragmas.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(raw, rc, "Format de la base impossible à fixer");
  // A library that ignores a setting (an unknown pragma is silently ignored) would write or
  // read another format: refuse before the first page is touched.
  auto answer = [raw](const std::string& pragma) {
    sqlite3_stmt* stmt = nullptr;
    std::int64_t value = -1;
    if (sqlite3_prepare_v2(raw, pragma.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
  };
  if (answer(p + "cipher_page_size") != pageSize || answer(p + "kdf_iter") != dbformat::kKdfIterations)
    throw DatabaseError(SQLITE_MISUSE, "La bibliothèque SQLCipher ne prend pas le format de la base");
}

// Reading the first page checks the key (and the page size) now rather than at the first query.
int readFirstPage(sqlite3* raw) { return sqlite3_exec(raw, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr); }

}  // namespace

std::unique_ptr<Database> Database::connect(const std::filesystem::path& path, const Bytes& key, int pageSize) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  std::unique_ptr<Database> db(new Database(raw, path));
  if (rc != SQLITE_OK) fail(raw, rc, "Ouverture de la base impossible");
  // Only the user reads the file (SQLite gives its journal and log files the same mode).
  ::chmod(path.c_str(), 0600);
  sqlite3_extended_result_codes(raw, 1);

  // Without SQLCipher answering, a key pragma would be ignored and the file written in the
  // clear: stop before any page is written.
  const std::string cipherVersion = db->cipherVersion();
  if (cipherVersion.empty())
    throw DatabaseError(SQLITE_MISUSE, "La bibliothèque SQLite chargée ne chiffre pas (SQLCipher absent)");

  // The key as 64 hexadecimal digits. `hexkey` gives SQLCipher a passphrase written in hex:
  // the 32 bytes go through its key derivation (PBKDF2, settings below) like any passphrase,
  // and users' files are keyed that way, so it stays.
  std::string pragma = "PRAGMA hexkey = '" + sealed::toHex(key) + "'";
  rc = sqlite3_exec(raw, pragma.c_str(), nullptr, nullptr, nullptr);
  sealed::wipe(pragma);
  if (rc != SQLITE_OK) fail(raw, rc, "Clé de la base refusée");
  pinFileFormat(raw, cipherVersion, "main", pageSize);
  return db;
}

// A file of the first format, open on `legacy`, copied whole into `target` in the current
// format with the same key. The caller puts the copy in place once it reads back.
void Database::exportToCurrentFormat(Database& legacy, const std::filesystem::path& target, const Bytes& key) {
  std::error_code ec;
  std::filesystem::remove(target, ec);
  std::filesystem::remove(target.string() + "-journal", ec);
  {
    // The copy is the user's only, from its first byte.
    std::ofstream create(target, std::ios::binary);
    if (!create) throw DatabaseError(SQLITE_CANTOPEN, "Copie de la base impossible à créer");
  }
  ::chmod(target.c_str(), 0600);
  // The key goes in as the passphrase's bytes, exactly what `hexkey` gives the main file.
  legacy.prepare("ATTACH DATABASE ?1 AS brelo_copy KEY ?2").bind(1, target.string()).bind(2, key).run();
  pinFileFormat(legacy._db, legacy.cipherVersion(), "brelo_copy", dbformat::kPageSize);
  std::int64_t userVersion = 0;
  {
    auto q = legacy.prepare("PRAGMA main.user_version");
    if (q.step()) userVersion = q.integer(0);
  }
  legacy.execScript("SELECT sqlcipher_export('brelo_copy')");
  legacy.execScript("PRAGMA brelo_copy.user_version = " + std::to_string(userVersion));
  legacy.execScript("DETACH DATABASE brelo_copy");
}

std::unique_ptr<Database> Database::open(const std::filesystem::path& path, const Bytes& key) {
  if (key.size() != 32) throw ArgumentError("Clé de base de taille invalide");
  // A plain SQLite file here means the database was once written without encryption:
  // refuse it rather than keep writing in the clear.
  if (isPlainSqliteFile(path))
    throw DatabaseError(SQLITE_NOTADB, "Base de données non chiffrée refusée : " + path.string());

  auto db = connect(path, key, dbformat::kPageSize);
  int rc = readFirstPage(db->_db);
  if (rc != SQLITE_OK) {
    const int code = sqlite3_extended_errcode(db->_db);
    const std::string message = std::string("Base de données illisible avec cette clé : ") + sqlite3_errmsg(db->_db);
    if ((code & 0xff) != SQLITE_NOTADB) throw DatabaseError(code, message);
    // Perhaps a file of the first format (1024-byte pages): read with those settings, it is
    // copied into the current format and the copy takes its place. The original stays
    // untouched until the copy reads back; a file no format reads is refused as it is.
    db.reset();
    const std::filesystem::path copy = path.string() + ".migration";
    {
      auto legacy = connect(path, key, dbformat::kLegacyPageSize);
      if (readFirstPage(legacy->_db) != SQLITE_OK) throw DatabaseError(code, message);
      exportToCurrentFormat(*legacy, copy, key);
    }
    {
      auto check = connect(copy, key, dbformat::kPageSize);
      if (readFirstPage(check->_db) != SQLITE_OK)
        fail(check->_db, sqlite3_extended_errcode(check->_db), "Copie de la base illisible");
    }
    std::error_code ec;
    std::filesystem::rename(copy, path, ec);
    if (ec) throw DatabaseError(SQLITE_IOERR, "Copie de la base impossible à mettre en place : " + ec.message());
    db = connect(path, key, dbformat::kPageSize);
    rc = readFirstPage(db->_db);
    if (rc != SQLITE_OK) fail(db->_db, rc, "Base de données illisible après sa mise au format");
  }
  // A new file gets its first page (with SQLCipher's salt) now: a second connection opened
  // before anything was written would otherwise pick another salt and fail to read it later.
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) == 0 && !ec) db->execScript("PRAGMA user_version = 0");
  // The write-ahead log is part of the format (recorded in the file); the sync level and the
  // cache are each connection's.
  {
    auto q = db->prepare("PRAGMA journal_mode = WAL");
    if (!q.step() || q.text(0) != "wal")
      throw DatabaseError(SQLITE_MISUSE, "La base ne prend pas le journal en écriture anticipée");
  }
  db->execScript("PRAGMA synchronous = NORMAL; PRAGMA cache_size = -" + std::to_string(dbformat::kCacheKiB));
  return db;
}

std::string Database::cipherVersion() {
  Statement s = prepare("PRAGMA cipher_version");
  return s.step() ? s.text(0) : std::string();
}

Statement Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(_db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) fail(_db, rc, "Requête invalide");
  Statement s(_db, stmt);
  if (!stmt) throw DatabaseError(SQLITE_MISUSE, "Requête vide");
  // One statement per prepare: trailing SQL would be silently ignored otherwise.
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos)
    throw DatabaseError(SQLITE_MISUSE, "Une seule instruction par requête préparée");
  return s;
}

void Database::execScript(std::string_view sql) {
  std::string text(sql);
  char* error = nullptr;
  int rc = sqlite3_exec(_db, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw DatabaseError(sqlite3_extended_errcode(_db), "Script refusé : " + message);
  }
}

Transaction Database::transaction() { return Transaction(*this); }

std::int64_t Database::lastInsertRowId() const { return sqlite3_last_insert_rowid(_db); }

int Database::changes() const { return sqlite3_changes(_db); }

}  // namespace brelo
