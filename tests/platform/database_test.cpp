// The encrypted database, in a program that also loads plain SQLite through libsoup.

#include "platform/database.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "fake_secret_store.h"
#include "kit/main_loop.h"
#include "platform/vault.h"
#include "temp_dir.h"

namespace brelo {
namespace {

using testing::FakeSecretStore;
using testing::TempDir;

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Exit status of the plain sqlite3 command on `path`.
int plainSqlite(const std::filesystem::path& path, const std::string& sql) {
  std::string command = "sqlite3 '" + path.string() + "' '" + sql + "' >/dev/null 2>&1";
  return std::system(command.c_str());
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault = std::make_unique<Vault>(dir.path() / "data", store);
    ASSERT_TRUE(vault->openWithSystemNow());
  }
  std::filesystem::path dbPath() const { return dir.path() / "data" / "varlette.sqlite"; }

  TempDir dir;
  std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
  std::unique_ptr<Vault> vault;
};

TEST_F(DatabaseTest, PlainSqliteIsReallyInTheProcess) {
  // libsoup's cookie database writes through plain SQLite: make it do so, so that both
  // libraries are loaded and used side by side while ours encrypts.
  SoupCookieJar* jar = soup_cookie_jar_db_new((dir.path() / "cookies.sqlite").c_str(), FALSE);
  SoupCookie* cookie = soup_cookie_new("a", "b", "example.org", "/", 3600);
  soup_cookie_jar_add_cookie(jar, cookie);
  g_object_unref(jar);
  void* plain = dlopen("libsqlite3.so.0", RTLD_NOLOAD | RTLD_LAZY);
  ASSERT_NE(plain, nullptr) << "libsqlite3 is not loaded; this test proves nothing";
  dlclose(plain);
  EXPECT_TRUE(isPlainSqliteFile(dir.path() / "cookies.sqlite"));

  auto db = openAppDatabaseNow(*vault);
  EXPECT_FALSE(db->cipherVersion().empty());
  db->execScript("CREATE TABLE t(x TEXT)");
  db->prepare("INSERT INTO t(x) VALUES (?1)").bind(1, "missive").run();
  db.reset();
  EXPECT_EQ(std::filesystem::status(dbPath()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(isPlainSqliteFile(dbPath()));
  EXPECT_NE(plainSqlite(dbPath(), "SELECT count(*) FROM sqlite_master"), 0);
  const Bytes bytes = readFile(dbPath());
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.find("missive"), std::string::npos);
  EXPECT_EQ(text.find("CREATE TABLE"), std::string::npos);
}

TEST_F(DatabaseTest, ReopensWithTheSameKeyAndRefusesAnother) {
  {
    auto db = openAppDatabaseNow(*vault);
    db->execScript("CREATE TABLE rooms(id TEXT PRIMARY KEY, name TEXT)");
    db->prepare("INSERT INTO rooms VALUES (?1, ?2)").bind(1, "!a:loft").bind(2, "Nid").run();
  }
  {
    auto again = Vault(dir.path() / "data", store);
    ASSERT_TRUE(again.openWithSystemNow());
    auto db = openAppDatabaseNow(again);
    auto q = db->prepare("SELECT name FROM rooms WHERE id = ?1");
    q.bind(1, "!a:loft");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.text(0), "Nid");
  }
  // The vault made again with a new master key: the file does not open and stays as it was.
  const Bytes before = readFile(dbPath());
  auto otherStore = std::make_shared<FakeSecretStore>();
  Vault other(dir.path() / "other", otherStore);
  ASSERT_TRUE(other.openWithSystemNow());
  try {
    Database::open(dbPath(), other.subKey("base"));
    FAIL() << "opened with another key";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.code() & 0xff, 26) << e.what();  // SQLITE_NOTADB
  }
  EXPECT_EQ(readFile(dbPath()), before);
}

TEST_F(DatabaseTest, RefusesAPlainSqliteFile) {
  ASSERT_EQ(plainSqlite(dbPath(), "CREATE TABLE t(x)"), 0);
  const Bytes before = readFile(dbPath());
  EXPECT_THROW(openAppDatabaseNow(*vault), DatabaseError);
  EXPECT_EQ(readFile(dbPath()), before);
}

TEST_F(DatabaseTest, ClosedVaultIsRefused) {
  Vault closed(dir.path() / "data", store);
  EXPECT_THROW(openAppDatabaseNow(closed), StateError);
  EXPECT_THROW(kit::runUntilDone(openAppDatabase(closed)), StateError);
}

TEST_F(DatabaseTest, EachOpeningIsANewConnectionToTheSameFile) {
  // Both opened on a file that does not exist yet, before anything is written.
  auto first = kit::runUntilDone(openAppDatabase(*vault));
  auto second = kit::runUntilDone(openAppDatabase(*vault));
  first->execScript("CREATE TABLE t(x)");
  first->prepare("INSERT INTO t VALUES (?1)").bind(1, 42).run();
  second->execScript("CREATE TABLE u(y)");
  auto q = second->prepare("SELECT x FROM t");
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.integer(0), 42);
}

TEST_F(DatabaseTest, StatementsBindEveryKindOfValue) {
  auto db = openAppDatabaseNow(*vault);
  db->execScript("CREATE TABLE v(i INTEGER, r REAL, t TEXT, b BLOB, n TEXT)");
  const Bytes blob{0, 1, 2, 255};
  const std::string hostile = "x'); DROP TABLE v; --";
  db->prepare("INSERT INTO v VALUES (:i, :r, :t, :b, :n)")
      .bind(":i", std::int64_t{1} << 40)
      .bind(":r", 2.5)
      .bind(":t", hostile)
      .bind(":b", blob)
      .bind(":n", std::optional<std::string>{})
      .run();
  EXPECT_EQ(db->lastInsertRowId(), 1);
  auto q = db->prepare("SELECT i, r, t, b, n FROM v");
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.integer(0), std::int64_t{1} << 40);
  EXPECT_EQ(q.real(1), 2.5);
  EXPECT_EQ(q.text(2), hostile);
  EXPECT_EQ(q.blob(3), blob);
  EXPECT_TRUE(q.isNull(4));
  EXPECT_EQ(std::get<std::string>(q.value(2)), hostile);
  EXPECT_FALSE(q.step());

  EXPECT_THROW(db->prepare("SELECT 1; SELECT 2"), DatabaseError);
  EXPECT_THROW(db->prepare("SELEKT"), DatabaseError);
  EXPECT_THROW(db->prepare("SELECT :a").bind(":b", 1), DatabaseError);
}

TEST_F(DatabaseTest, TransactionsCommitOrRollBack) {
  auto db = openAppDatabaseNow(*vault);
  db->execScript("CREATE TABLE t(x INTEGER UNIQUE)");
  {
    auto tx = db->transaction();
    db->prepare("INSERT INTO t VALUES (1)").run();
    tx.commit();
  }
  try {
    auto tx = db->transaction();
    db->prepare("INSERT INTO t VALUES (2)").run();
    db->prepare("INSERT INTO t VALUES (1)").run();  // violates UNIQUE
    tx.commit();
    FAIL();
  } catch (const DatabaseError&) {
  }
  auto q = db->prepare("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.text(0), "1");
}

}  // namespace
}  // namespace brelo

namespace brelo {
namespace {

// The key of the committed fixture: bytes 0, 1, … 31. A test key, nobody's secret.
Bytes fixtureKey() {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

std::filesystem::path fixturePath(const std::string& name) {
  const char* source = std::getenv("BRELO_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "tests/fixtures/platform" / name;
}

std::int64_t pragmaNumber(Database& db, std::string_view pragma) {
  auto q = db.prepare(pragma);
  return q.step() ? q.integer(0) : -1;
}

std::string pragmaText(Database& db, std::string_view pragma) {
  auto q = db.prepare(pragma);
  return q.step() ? q.text(0) : std::string();
}

std::string nameOfNid(Database& db, int id) {
  auto q = db.prepare("SELECT nom FROM nids WHERE id = ?1");
  q.bind(1, id);
  return q.step() ? q.text(0) : std::string("(absent)");
}

// The library's defaults set to another format (as the next major version's are) for as long
// as the guard lives: the pinned settings must still read and write the pinned format.
struct OtherLibraryDefaults {
  explicit OtherLibraryDefaults(const std::filesystem::path& scratch) : _scratch(scratch) {
    Database::open(_scratch, fixtureKey())
        ->execScript("PRAGMA cipher_default_page_size = 8192; PRAGMA cipher_default_kdf_iter = 256000;");
  }
  ~OtherLibraryDefaults() {
    // Back to the library's own (SQLCipher 3's) defaults.
    Database::open(_scratch, fixtureKey())
        ->execScript("PRAGMA cipher_default_page_size = 1024; PRAGMA cipher_default_kdf_iter = 64000;");
  }
  std::filesystem::path _scratch;
};

// A database written in the current format (tests/fixtures/platform/base-4k-wal.sqlite, made
// with the key above): it must keep opening, whatever the library's defaults, and new files are
// written in that format. A change of the pinned format or of the library that would strand
// users' files fails here.
TEST(DatabaseFormat, TheCommittedFixtureOpensEvenWhenTheLibraryDefaultsDiffer) {
  TempDir dir;
  const auto copy = dir.path() / "varlette.sqlite";
  std::filesystem::copy_file(fixturePath("base-4k-wal.sqlite"), copy);
  const Bytes before = readFile(copy);
  EXPECT_FALSE(isPlainSqliteFile(copy));

  for (bool otherDefaults : {false, true}) {
    SCOPED_TRACE(otherDefaults ? "library defaults of another format" : "library defaults");
    std::optional<OtherLibraryDefaults> guard;
    if (otherDefaults) guard.emplace(dir.path() / "scratch.sqlite");
    try {
      auto db = Database::open(copy, fixtureKey());
      EXPECT_EQ(pragmaNumber(*db, "PRAGMA cipher_page_size"), dbformat::kPageSize);
      EXPECT_EQ(pragmaNumber(*db, "PRAGMA kdf_iter"), dbformat::kKdfIterations);
      EXPECT_EQ(pragmaText(*db, "PRAGMA journal_mode"), "wal");
      EXPECT_EQ(nameOfNid(*db, 1), "Le colombier");
      auto fresh = Database::open(dir.path() / (otherDefaults ? "fresh2.sqlite" : "fresh1.sqlite"), fixtureKey());
      EXPECT_EQ(pragmaNumber(*fresh, "PRAGMA cipher_page_size"), dbformat::kPageSize);
      EXPECT_EQ(pragmaText(*fresh, "PRAGMA journal_mode"), "wal");
    } catch (const DatabaseError& e) {
      ADD_FAILURE() << e.what();
    }
  }
  EXPECT_EQ(readFile(copy), before) << "reading an up-to-date file does not rewrite it";
  EXPECT_THROW(Database::open(copy, Bytes(32, 0x5a)), DatabaseError) << "another key is refused";
}

// A file of the first format (1024-byte pages, rollback journal: the committed
// base-sqlcipher3.sqlite) is moved to the current format when opened, its rows kept, the copy
// as private as the original and nothing left beside it; with a wrong key it stays untouched.
TEST(DatabaseFormat, AFileOfTheFirstFormatIsMigratedOnceAndKept) {
  TempDir dir;
  const auto path = dir.path() / "varlette.sqlite";
  std::filesystem::copy_file(fixturePath("base-sqlcipher3.sqlite"), path);
  const Bytes original = readFile(path);

  EXPECT_THROW(Database::open(path, Bytes(32, 0x5a)), DatabaseError);
  EXPECT_EQ(readFile(path), original) << "a wrong key leaves the file as it was";
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".migration"));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first open: migrated" : "second open: already current");
    auto db = Database::open(path, fixtureKey());
    EXPECT_EQ(pragmaNumber(*db, "PRAGMA cipher_page_size"), dbformat::kPageSize);
    EXPECT_EQ(pragmaText(*db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(nameOfNid(*db, 1), "Le colombier");
    if (round == 0) db->prepare("INSERT INTO nids (id, nom) VALUES (2, 'La hulotte')").run();
    EXPECT_EQ(nameOfNid(*db, 2), "La hulotte");
  }
  EXPECT_NE(readFile(path), original);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".migration"));
  // The migrated file is the pinned format to any reader, not only to this program.
  const std::string hexKey = sealed::toHex(fixtureKey());
  std::string command = "sqlcipher '" + path.string() + "' \"PRAGMA hexkey='" + hexKey +
                        "'; PRAGMA cipher_page_size=4096; PRAGMA kdf_iter=64000; SELECT nom FROM nids WHERE id=2;\"";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
  ::pclose(pipe);
  EXPECT_EQ(out, "La hulotte\n");
}

}  // namespace
}  // namespace brelo
