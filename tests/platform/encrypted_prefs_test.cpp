// The sealed settings: both interfaces, types, order, chained writes, their failures and the
// wait for the writes in flight.

#include "platform/encrypted_prefs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "fake_secret_store.h"
#include "kit/main_loop.h"
#include "platform/file_io.h"
#include "platform/vault.h"
#include "temp_dir.h"

namespace brelo {
namespace {

using kit::runUntilDone;
using testing::FakeSecretStore;
using testing::TempDir;

// Each test gets its own temporary directory, in-memory secret store and opened vault. The vault
// is declared last because it is built over the other two: members are destroyed in reverse order,
// so it goes before the store and the directory.
class EncryptedPrefsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs its encryption
  // against a vault that did not open.
  void SetUp() override {
    vault = std::make_unique<Vault>(dir.path() / "data", store);
    ASSERT_TRUE(vault->openWithSystemNow());
  }
  // The installed instance is shared by the whole process and was given this fixture's vault.
  // Clearing it here, before the members are destroyed, keeps the next test from finding settings
  // tied to a vault that is gone.
  void TearDown() override { EncryptedPrefs::setInstance(nullptr); }

  std::filesystem::path file() const { return dir.path() / "data" / "reglages.chiffres"; }
  // The JSON text held by the file now.
  std::string fileText() const {
    // A missing file answers an empty text, so a comparison with the expected JSON fails with a
    // readable message instead of dereferencing an empty optional. A file that does not decrypt
    // throws and fails the test.
    auto bytes = readWholeFile(file());
    if (!bytes) return "";
    Bytes plain = vault->decrypt(*bytes);
    return std::string(plain.begin(), plain.end());
  }

  TempDir dir;
  std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
  std::unique_ptr<Vault> vault;
};

// Both interfaces share one sealed JSON object and differ by key prefix: the classic setters store
// under "reglage." and the async ones under "async.". Setting "langue" again changes the value
// where it stands, so the file begins with "fr" rather than ending with it.
TEST_F(EncryptedPrefsTest, FirstChangeCreatesTheSealedFileInInsertionOrder) {
  runUntilDone(EncryptedPrefs::install(*vault));
  auto& prefs = EncryptedPrefs::instance();
  EXPECT_TRUE(prefs.legacy().getAll().empty());
  // Installing over an empty directory writes nothing; the file appears with the first change.
  EXPECT_FALSE(std::filesystem::exists(file()));

  auto& classic = Preferences::instance();
  EXPECT_TRUE(runUntilDone(classic.setString("langue", "en")));
  EXPECT_TRUE(runUntilDone(classic.setBool("silencieuxSessionVerrouillee", true)));
  runUntilDone(prefs.async().setString("sons_!r:loft", "envol"));
  EXPECT_TRUE(runUntilDone(classic.setString("langue", "fr")));  // keeps its place

  auto raw = readWholeFile(file());
  ASSERT_TRUE(raw);
  EXPECT_TRUE(Vault::isSealed(*raw));
  EXPECT_EQ(fileText(),
            R"({"reglage.langue":"fr","reglage.silencieuxSessionVerrouillee":true,"async.sons_!r:loft":"envol"})");
  // No temporary neighbour may remain once a change has completed.
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
}

// A second vault over the same directory and secret store plays the restart: it finds the same
// master key, so it can open what the first one sealed. The values must come from the file, since
// the first instance is dropped before the second is installed.
TEST_F(EncryptedPrefsTest, ValuesSurviveARestartWithTheirTypes) {
  runUntilDone(EncryptedPrefs::install(*vault));
  {
    auto& classic = Preferences::instance();
    runUntilDone(classic.setString("texte", "été"));
    runUntilDone(classic.setBool("drapeau", false));
    // 2^40 is 1,099,511,627,776, beyond 32 bits, so a value narrowed to int anywhere on the way
    // would come back different.
    runUntilDone(classic.setInt("entier", std::int64_t{1} << 40));
    // 0.25 is exact in binary, which allows the strict equality used below.
    runUntilDone(classic.setDouble("reel", 0.25));
    runUntilDone(classic.setStringList("liste", {"a", "b"}));
    // An empty list is a value of its own: it must come back as an empty list, not as an absent
    // key.
    runUntilDone(classic.setStringList("vide", {}));
    runUntilDone(classic.setInt("efface", 1));
    // The removal has to reach the file as well; if it stayed in memory, the key would reappear
    // after the restart.
    runUntilDone(classic.remove("efface"));
    // _set takes the full stored key, prefix included, while the async getters add the prefix
    // themselves and are asked for "compte".
    runUntilDone(EncryptedPrefs::instance()._set("async.compte", std::int64_t{7}));
  }
  // The next start.
  EncryptedPrefs::setInstance(nullptr);
  Vault again(dir.path() / "data", store);
  ASSERT_TRUE(again.openWithSystemNow());
  runUntilDone(EncryptedPrefs::install(again));
  auto& classic = Preferences::instance();
  EXPECT_EQ(classic.getString("texte"), "été");
  // The getter answers an optional, so comparing with false also proves presence: an absent value
  // is not equal to false.
  EXPECT_EQ(classic.getBool("drapeau"), false);
  EXPECT_EQ(classic.getInt("entier"), std::int64_t{1} << 40);
  EXPECT_EQ(classic.getDouble("reel"), 0.25);
  EXPECT_EQ(classic.getStringList("liste"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(classic.getStringList("vide"), std::vector<std::string>{});
  EXPECT_FALSE(classic.containsKey("efface"));
  EXPECT_EQ(classic.getString("drapeau"), std::nullopt);  // wrong type
  auto& async = EncryptedPrefs::instance().async();
  EXPECT_EQ(async.getInt("compte"), 7);
  // A stored integer also answers as a double, 7 giving 7.0, but not as a string.
  EXPECT_EQ(async.getDouble("compte"), 7.0);
  EXPECT_EQ(async.getString("compte"), std::nullopt);
}

// The same short name, "theme", lives twice in the file, as "reglage.theme" and "async.theme", so
// neither interface can overwrite the other's value.
TEST_F(EncryptedPrefsTest, TheTwoInterfacesDoNotSeeEachOther) {
  runUntilDone(EncryptedPrefs::install(*vault));
  auto& prefs = EncryptedPrefs::instance();
  runUntilDone(Preferences::instance().setString("theme", "sombre"));
  runUntilDone(prefs.async().setString("theme", "clair"));
  runUntilDone(prefs.async().setString("sons_a", "x"));
  EXPECT_EQ(Preferences::instance().getString("theme"), "sombre");
  EXPECT_EQ(prefs.async().getString("theme"), "clair");
  EXPECT_EQ(prefs.legacy().getAll().size(), 1u);
  // getAll gives the stored keys with their prefix, whereas the async lookups below answer names
  // without it.
  EXPECT_EQ(prefs.legacy().getAll()[0].first, "reglage.theme");

  // Names that hold no value are left out of the answer instead of coming back as empty entries.
  const auto selected = prefs.async().getPreferences({"theme", "absent"});
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].first, "theme");
  // The answer follows the order of insertion, not the order of the request: "theme" was set
  // before "sons_a". An empty request selects nothing rather than everything.
  EXPECT_EQ(prefs.async().getKeys({"sons_a", "theme"}), (std::vector<std::string>{"theme", "sons_a"}));
  EXPECT_TRUE(prefs.async().getKeys({}).empty());
}

TEST_F(EncryptedPrefsTest, ChangesOfOneTurnAreWrittenInOrderEachWithItsOwnState) {
  // load gives an instance without installing it, so this test leaves the shared one alone.
  auto prefs = EncryptedPrefs::load(*vault);
  std::mutex m;
  std::vector<std::string> written;
  // The writer receives the sealed bytes, so it decrypts them to record the JSON each write
  // carries. It can run outside the main thread, hence the lock around the list. The vault pointer
  // is captured by value, the locals by reference.
  prefs->setFileWriter([&, base = vault.get()](const std::filesystem::path& path, const Bytes& blob) {
    Bytes plain = base->decrypt(blob);
    {
      std::lock_guard lock(m);
      written.emplace_back(plain.begin(), plain.end());
    }
    replaceFile(path, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  });
  auto first = prefs->_set("reglage.a", std::string("1"));
  auto second = prefs->_set("reglage.b", std::string("2"));
  auto third = prefs->_set("reglage.a", std::string("3"));
  // The last change is awaited first on purpose: the expected order must come from the order of
  // the calls to _set, not from the order in which callers wait.
  runUntilDone(std::move(third));
  runUntilDone(std::move(first));
  runUntilDone(std::move(second));
  // The list is read without the lock because the three changes have completed. The middle state
  // still has "1" for the first key, which shows that a write carries the map as it stood at its
  // own change, not the latest one.
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0], R"({"reglage.a":"1"})");
  EXPECT_EQ(written[1], R"({"reglage.a":"1","reglage.b":"2"})");
  EXPECT_EQ(written[2], R"({"reglage.a":"3","reglage.b":"2"})");
  EXPECT_EQ(fileText(), written[2]);
}

TEST_F(EncryptedPrefsTest, AFailedWriteFailsOnlyItsOwnChange) {
  auto prefs = EncryptedPrefs::load(*vault);
  // A plain counter is enough: the writes run one after the other, and the test reads it after
  // both have completed.
  int calls = 0;
  prefs->setFileWriter([&](const std::filesystem::path& path, const Bytes& blob) {
    if (++calls == 1) throw FileError("disque plein");
    replaceFile(path, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  });
  auto failing = prefs->_set("reglage.a", std::string("1"));
  auto later = prefs->_set("reglage.b", std::string("2"));
  // The error comes out of the task whose write failed. The next link of the chain must still run,
  // or one full disk would block the later changes.
  EXPECT_THROW(runUntilDone(std::move(failing)), FileError);
  EXPECT_NO_THROW(runUntilDone(std::move(later)));
  EXPECT_EQ(calls, 2);
  // The map kept the first value, and the later write carried it.
  EXPECT_EQ(fileText(), R"({"reglage.a":"1","reglage.b":"2"})");

  // A change made after the failure is written too.
  EXPECT_NO_THROW(runUntilDone(prefs->_set("reglage.c", true)));
  EXPECT_EQ(fileText(), R"({"reglage.a":"1","reglage.b":"2","reglage.c":true})");
}

// Three writes are followed: the first is blocked, the second throws, and the third comes after
// the flush. The blocked writer holds its thread while the main loop keeps turning, which lets the
// test check that the flush is still waiting.
TEST_F(EncryptedPrefsTest, FlushWaitsForEveryWriteInFlightAndKeepsTheChain) {
  auto prefs = EncryptedPrefs::load(*vault);
  // Nothing written yet: nothing to wait for.
  runUntilDone(prefs->flush());

  // The writer holds the first write until the test lets it go; the second write fails.
  std::mutex m;
  std::condition_variable changed;
  bool entered = false, released = false;
  int calls = 0;
  prefs->setFileWriter([&](const std::filesystem::path& path, const Bytes& blob) {
    {
      std::unique_lock lock(m);
      if (++calls == 1) {
        entered = true;
        changed.notify_all();
        // Waiting releases the mutex, so the test can take it to read "entered" and later to set
        // "released". The predicate covers spurious wake-ups and a release that came before the
        // wait.
        changed.wait(lock, [&] { return released; });
      } else if (calls == 2) {
        // The throw comes before replaceFile, so the file keeps the state of the first write.
        throw FileError("disque plein");
      }
    }
    replaceFile(path, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  });
  // Changes whose callers do not wait, as when the program quits right after them.
  kit::spawn(prefs->_set("reglage.a", std::string("1")), "a");
  // The instance is passed as a parameter rather than captured: the coroutine's frame keeps its
  // parameters, while captures would vanish with the temporary lambda before the coroutine
  // resumes. The error is caught here because no caller awaits this task.
  kit::spawn([](EncryptedPrefs& p) -> kit::Task<void> {
    try {
      co_await p._set("reglage.b", std::string("2"));
    } catch (const FileError&) {
    }
  }(*prefs), "b");
  // Set and read on the main loop, so it needs no lock, unlike the flags shared with the writer.
  bool flushed = false;
  kit::spawn([](EncryptedPrefs& p, bool& done) -> kit::Task<void> {
    co_await p.flush();
    done = true;
  }(*prefs, flushed), "flush");
  // The main loop has to turn until the first write is really inside the writer; checking earlier
  // would prove nothing about a write in flight.
  ASSERT_TRUE(kit::runUntil([&] {
    std::lock_guard lock(m);
    return entered;
  }));
  // Gives a flush that ended too early the chance to set its flag before the check.
  kit::runPending();
  EXPECT_FALSE(flushed);  // the first write is still held

  {
    std::lock_guard lock(m);
    released = true;
  }
  changed.notify_all();
  ASSERT_TRUE(kit::runUntil([&] { return flushed; }));
  // Both writes were over when the flush completed, the failed one included.
  EXPECT_EQ(calls, 2);
  // The second key is missing from the file because its write failed, yet it remains in memory:
  // the next change carries it, as the last check of this test shows.
  EXPECT_EQ(fileText(), R"({"reglage.a":"1"})");

  // A change after the flush still follows the chain.
  runUntilDone(prefs->_set("reglage.c", true));
  runUntilDone(prefs->flush());
  EXPECT_EQ(fileText(), R"({"reglage.a":"1","reglage.b":"2","reglage.c":true})");
}

// The failure has to travel from the file writer through the chain to whoever awaits the classic
// setter.
TEST_F(EncryptedPrefsTest, WriteFailureReachesTheClassicSetter) {
  runUntilDone(EncryptedPrefs::install(*vault));
  EncryptedPrefs::instance().setFileWriter([](const std::filesystem::path&, const Bytes&) {
    throw FileError("dossier en lecture seule");
  });
  auto& classic = Preferences::instance();
  EXPECT_THROW(runUntilDone(classic.setString("langue", "en")), FileError);
  EXPECT_EQ(classic.getString("langue"), "en");  // memory keeps the new value
  EXPECT_EQ(EncryptedPrefs::instance().legacy().getAll().size(), 1u);
}

TEST_F(EncryptedPrefsTest, UnreadableFilesStopTheInstallAndStayUntouched) {
  // Sealed by another master key.
  Vault other(dir.path() / "other", std::make_shared<FakeSecretStore>());
  // Its own store gives this vault a different master key, so its blob has the right format but
  // cannot be authenticated by the fixture's vault.
  ASSERT_TRUE(other.openWithSystemNow());
  const Bytes foreign = other.encrypt(sealed::toBytes(R"({"reglage.langue":"fr"})"));
  replaceFile(file(), std::string_view(reinterpret_cast<const char*>(foreign.data()), foreign.size()));
  EXPECT_THROW(runUntilDone(EncryptedPrefs::install(*vault)), AuthenticationError);
  // The refused file must keep its exact bytes: replacing it with empty settings would lose data
  // that the right key could still open.
  EXPECT_EQ(*readWholeFile(file()), foreign);
  EXPECT_FALSE(EncryptedPrefs::isInstalled());

  struct Case {
    const char* name;
    std::string plain;
  };
  // These texts decrypt correctly and fail afterwards, when the content is read: a top-level
  // array, a truncated object, and a list holding something other than strings. Hence StateError
  // rather than AuthenticationError.
  for (const Case& c : {Case{"array", "[1,2]"}, Case{"not json", "{"}, Case{"number in a list", R"({"a":["x",1]})"}}) {
    const Bytes blob = vault->encrypt(sealed::toBytes(c.plain));
    replaceFile(file(), std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
    EXPECT_THROW(EncryptedPrefs::load(*vault), StateError) << c.name;
  }
  replaceFile(file(), R"({"reglage.langue":"fr"})");  // in the clear
  try {
    // Valid JSON in the clear is refused for its format before its content counts.
    EncryptedPrefs::load(*vault);
    FAIL() << "a clear file was read";
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "Données hors du coffre");
  }

  // Null members are skipped.
  const Bytes withNull = vault->encrypt(sealed::toBytes(R"({"reglage.a":null,"reglage.b":"x"})"));
  replaceFile(file(), std::string_view(reinterpret_cast<const char*>(withNull.data()), withNull.size()));
  auto prefs = EncryptedPrefs::load(*vault);
  EXPECT_EQ(prefs->legacy().getAll().size(), 1u);
}

// A member whose value is none of the written kinds (an object, a number beyond 64 bits) does
// not stop the start-up: it is kept, and written back unchanged with the next change.
TEST_F(EncryptedPrefsTest, OtherValuesAreKeptUnchanged) {
  // 18446744073709551615 is 2^64 - 1: it fits an unsigned 64-bit integer but passes the signed
  // maximum, 9223372036854775807, so getInt has no value to give.
  const std::string original =
      R"({"reglage.carte":{"zoom":12,"centre":[48.85,2.35],"nom":"Nid"},"reglage.grand":18446744073709551615,"reglage.b":"x"})";
  const Bytes blob = vault->encrypt(sealed::toBytes(original));
  replaceFile(file(), std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  runUntilDone(EncryptedPrefs::install(*vault));
  auto& classic = Preferences::instance();
  EXPECT_EQ(classic.getString("b"), "x");
  EXPECT_EQ(classic.getString("carte"), std::nullopt) << "no typed getter answers it";
  EXPECT_EQ(classic.getInt("grand"), std::nullopt);
  runUntilDone(classic.setString("b", "y"));
  // Both sides are parsed so that spacing or number formatting does not matter, while the values
  // and the order of the members still do.
  EXPECT_EQ(nlohmann::ordered_json::parse(fileText()),
            nlohmann::ordered_json::parse(
                R"({"reglage.carte":{"zoom":12,"centre":[48.85,2.35],"nom":"Nid"},"reglage.grand":18446744073709551615,"reglage.b":"y"})"));
}

}  // namespace
}  // namespace brelo
