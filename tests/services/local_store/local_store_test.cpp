// The kept attachments store without a display or a homeserver: the sealed files and index on
// disk, reading back, deleting and hiding, the settings it owns, the automatic keeping's rules
// with a fake download and a fake network, the backup zip and the reminder on a fake clock.
#include <gtest/gtest.h>

#include <zip.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "../../platform/fake_secret_store.h"
#include "../../platform/temp_dir.h"
#include "kit/clock.h"
#include "kit/errors.h"
#include "kit/main_loop.h"
#include "kit/task.h"
#include "l10n/langue.h"
#include "matrix/client.h"
#include "matrix/log.h"
#include "matrix/store.h"
#include "platform/encrypted_prefs.h"
#include "platform/vault.h"
#include "services/local_store/local_store.h"

using namespace brelo;
using namespace std::chrono_literals;
using kit::runUntilDone;
using nlohmann::json;

namespace {

// The account SetUp saves in the session, so an event sent by it counts as the user's own and the
// automatic keeping passes it over. kFriend stands for everyone else.
const std::string kMe = "@moi:levarlette.fr";
const std::string kFriend = "@ami:levarlette.fr";
const std::string kRoom = "!salon:levarlette.fr";

// A file that cannot be opened gives an empty string and no error, so callers that care check that
// the path exists or look at the header.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the whole content. The parent folder must exist already, because a failed open is not
// reported here.
void writeAll(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string toString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Builds the raw JSON an event arrives as and runs it through the real parser. Passing a state
// key, even an empty one, turns the message into a room avatar event. The parse result is
// dereferenced at once, so the content must be one the parser accepts.
matrix::Event event(const std::string& id, const std::string& sender, json content,
                    std::optional<std::string> stateKey = std::nullopt) {
  json raw = {{"event_id", id},        {"sender", sender},  {"type", "m.room.message"},
              {"origin_server_ts", 1}, {"room_id", kRoom}, {"content", std::move(content)}};
  if (stateKey) {
    raw["type"] = "m.room.avatar";
    raw["state_key"] = *stateKey;
  }
  return *matrix::Event::parse(raw);
}

// The name serves both as the body and as the end of the mxc address. The body is what the fake
// download looks at, so the name chosen here decides whether the download succeeds.
json fileContent(const std::string& name) {
  return {{"msgtype", "m.file"}, {"body", name}, {"url", "mxc://levarlette.fr/" + name}};
}

// Each test gets its own temporary folder, vault, signed-in client and stopped clock. Stores made
// inside one test share the vault, the client and the preferences and differ only by folder, which
// is how a restart or a second device is imitated.
class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault = std::make_unique<Vault>(dir.path() / "data", std::make_shared<brelo::testing::FakeSecretStore>());
    // The vault has to be open before the preferences are installed on it, and both must be ready
    // before a store starts, since a store reads its settings and sub-key from them.
    ASSERT_TRUE(vault->openWithSystemNow());
    runUntilDone(EncryptedPrefs::install(*vault));
    Langue::current().set("fr");
    // A session placed in the memory store beforehand lets restoreSession succeed without any
    // login request.
    auto store = std::make_unique<matrix::MemoryStore>();
    store->saveSession({"https://levarlette.fr", kMe, "APPAREIL", "jeton"});
    client = std::make_unique<matrix::Client>(std::move(store));
    ASSERT_TRUE(client->restoreSession());
    // The sink captures the fixture, so TearDown must take it away before the fixture dies. Only
    // warnings are collected; other levels are dropped.
    matrix::setLogSink([this](matrix::LogLevel level, const std::string& line) {
      if (level == matrix::LogLevel::Warning) warnings.push_back(line);
    });
    // The backup zip is written here, and setup hands this same path to the store.
    std::filesystem::create_directories(dir.path() / "tmp");
  }
  void TearDown() override {
    // Stores go first: they hold raw pointers to the vault and clock and use the global
    // preferences, which are reset just after.
    stores.clear();
    matrix::setLogSink(nullptr);
    Preferences::resetInstance();
    EncryptedPrefs::setInstance(nullptr);
  }

  // The folder name is the only thing that varies. Reusing a name reopens the same copies and
  // index, while a new name gives an empty store that still sees the shared settings.
  LocalStore::Setup setup(const std::string& folder = "colis") {
    LocalStore::Setup s;
    s.vault = vault.get();
    s.folder = dir.path() / "data" / folder;
    s.tempFolder = [this] { return dir.path() / "tmp"; };
    s.clock = &clock;
    // The id is recorded before the failure check, so downloads counts attempts, not successes. A
    // body of "cassé" fails; any other body gives bytes derived from it, e.g. "clair.png" gives
    // "octets de clair.png".
    s.download = [this](matrix::Client&, const matrix::Event& e) -> kit::Task<ColisFile> {
      downloads.push_back(e.eventId());
      if (e.body() == "cassé") throw std::runtime_error("404 introuvable");
      co_return ColisFile{"octets de " + e.body(), e.body(), std::string("image/png")};
    };
    s.networkKinds = [this]() -> kit::Task<std::vector<NetworkKind>> {
      // An unset network stands for a system that cannot answer, which is different from an empty
      // list, meaning no connection at all.
      if (!network) throw NetworkKindsError("pas de bus");
      co_return *network;
    };
    return s;
  }
  // Returns a store whose init has finished. The reference stays good when more stores are added,
  // because the vector holds pointers, but it dies with stores.clear().
  LocalStore& started(const std::string& folder = "colis") {
    stores.push_back(std::make_unique<LocalStore>(setup(folder)));
    runUntilDone(stores.back()->init(*client));
    return *stores.back();
  }
  Bytes fileKey() const { return vault->subKey("fichiers"); }
  // Opens the index from disk with the vault's key, bypassing what the store holds in memory. It
  // throws if the file is missing or is not sealed with that key.
  json indexOnDisk(const LocalStore& store) const {
    const std::string blob = readAll(store.folder() / "index.json");
    return json::parse(toString(Vault::openWith(fileKey(), toBytes(blob))));
  }
  // Lists names for exact comparison, so a leftover temporary file or a second copy makes the test
  // fail too.
  std::set<std::string> filesIn(const std::filesystem::path& folder) const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
  }
  void settle() {
    for (int i = 0; i < 50; ++i) kit::runUntil([] { return false; }, 2);
  }
  Preferences& prefs() { return Preferences::instance(); }

  brelo::testing::TempDir dir;
  std::unique_ptr<Vault> vault;
  // Time moves only when a test advances it, so a time the store writes can be compared exactly
  // with the clock afterwards.
  kit::FakeClock clock;
  std::unique_ptr<matrix::Client> client;
  // Declared after the vault, clock and client so that it is destroyed before them; the stores
  // point at all three.
  std::vector<std::unique_ptr<LocalStore>> stores;
  std::vector<std::string> downloads;
  // Read by the fake each time the store asks, so a test can change it after the store has
  // started.
  std::optional<std::vector<NetworkKind>> network;
  std::vector<std::string> warnings;
};

TEST_F(LocalStoreTest, AKeptCopyIsSealedOnDiskAndReadsBackPlain) {
  LocalStore& store = started();
  const std::string plain = "PNG des octets d’une photo";
  // Both the id and the name hold characters unfit for a file name. "$", ":", "/" and the space
  // become "_", and the "vacances/" part is dropped, so the copy is named "_ev_c_d_photo_1.png"
  // while the index keeps the name as given.
  runUntilDone(store.save(plain, "$ev:c/d", "image/png", "vacances/photo 1.png", kRoom));

  // The file: its filtered name, sealed with the sub-key "fichiers", never the plain bytes.
  const auto path = store.folder() / "_ev_c_d_photo_1.png";
  ASSERT_TRUE(std::filesystem::exists(path));
  const std::string onDisk = readAll(path);
  // "VLT1" is the header by which a sealed blob is told from a plain one; read relies on that
  // difference for copies that were never sealed.
  EXPECT_TRUE(onDisk.starts_with("VLT1"));
  EXPECT_EQ(onDisk.find("octets"), std::string::npos);
  EXPECT_EQ(toString(Vault::openWith(fileKey(), toBytes(onDisk))), plain);
  // The temporary name must not outlive the write; a leftover would show that the copy was never
  // moved into place.
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  // The index: sealed too, its keys in the documented order, the name as given.
  const std::string indexBlob = readAll(store.folder() / "index.json");
  EXPECT_TRUE(indexBlob.starts_with("VLT1"));
  const std::string indexText = toString(Vault::openWith(fileKey(), toBytes(indexBlob)));
  // Compared as text and not as parsed JSON, because nlohmann's default object sorts its keys and
  // would hide a change in their order.
  EXPECT_EQ(indexText, R"({"$ev:c/d":{"file":"_ev_c_d_photo_1.png","name":"vacances/photo 1.png","mime":"image/png","size":)" +
                           std::to_string(plain.size()) + R"(,"room":")" + kRoom + R"(","saved":)" +
                           std::to_string(clock.wallNowMs()) + "}}");

  auto file = runUntilDone(store.read("$ev:c/d"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->bytes, plain);
  EXPECT_EQ(file->name, "vacances/photo 1.png");
  EXPECT_EQ(file->mimeType, "image/png");
  EXPECT_TRUE(store.has("$ev:c/d"));
  EXPECT_EQ(store.count(), 1u);
  EXPECT_EQ(store.totalBytes(), static_cast<std::int64_t>(plain.size()));
  // One save is one step, and starting the store adds none.
  EXPECT_EQ(store.revision.value(), 1);

  std::vector<KeptColis> kept = store.entries();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].path, path);
  // The index stores whole milliseconds, so the expected time drops the finer part: 5.4 ms past a
  // second comes back as 5 ms past it.
  EXPECT_EQ(kept[0].kept, clock.wallNow() - clock.wallNow().time_since_epoch() % 1ms);
  EXPECT_TRUE(kept[0].isImage());
  EXPECT_FALSE(kept[0].isVideo() || kept[0].isAudio());
  EXPECT_EQ(runUntilDone(store.bytesOf(kept[0])), plain);
  // An id never kept gives an empty result, not an exception.
  EXPECT_FALSE(runUntilDone(store.read("$inconnu")));
}

TEST_F(LocalStoreTest, TheIndexComesBackInItsOrderAfterARestart) {
  {
    LocalStore& first = started();
    // The ids are deliberately not alphabetical: an index read into a sorted map would come back
    // as $a, $m, $z and fail the check below.
    for (const char* id : {"$z", "$a", "$m"}) runUntilDone(first.save(id, id, "text/plain", "note.txt", kRoom));
  }
  // The first store is destroyed before the second opens the same folder, so everything read
  // afterwards comes from disk.
  stores.clear();
  LocalStore& second = started();
  std::vector<std::string> ids;
  for (const KeptColis& c : second.entries()) ids.push_back(c.eventId);
  EXPECT_EQ(ids, (std::vector<std::string>{"$z", "$a", "$m"}));
  EXPECT_EQ(runUntilDone(second.read("$a"))->bytes, "$a");
  // The revision counts changes made by this store object; loading an index is not a change and
  // the earlier count is not carried over.
  EXPECT_EQ(second.revision.value(), 0);
}

TEST_F(LocalStoreTest, KeepingTheSameEventTwiceLeavesOneEntryAndOneFile) {
  LocalStore& store = started();
  // Twice at once (an automatic keeping and an opening), then once more.
  runUntilDone(kit::whenAll(store.save("un", "$x", "text/plain", "a.txt", kRoom),
                            store.save("deux", "$x", "text/plain", "b.txt", kRoom)));
  runUntilDone(store.save("trois", "$x", "text/plain", "c.txt", kRoom));
  // The first save wins. The later ones are ignored, neither replacing the bytes nor raising the
  // revision.
  EXPECT_EQ(store.count(), 1u);
  EXPECT_EQ(store.revision.value(), 1);
  // Neither "_x_b.txt" nor "_x_c.txt" may appear: a losing save must not leave behind a copy that
  // no entry points to.
  EXPECT_EQ(filesIn(store.folder()), (std::set<std::string>{"index.json", "_x_a.txt"}));
  EXPECT_EQ(runUntilDone(store.read("$x"))->bytes, "un");
}

TEST_F(LocalStoreTest, BeforeItsStartTheStoreKeepsAndReadsNothing) {
  // Built directly and not through started(), so init never runs on it.
  LocalStore store(setup());
  runUntilDone(store.save("x", "$x", "text/plain", "a.txt", kRoom));
  EXPECT_FALSE(store.has("$x"));
  EXPECT_FALSE(runUntilDone(store.read("$x")));
  EXPECT_EQ(store.count(), 0u);
  // Neither building the store nor a refused save may create its folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "colis"));
  // Importing is an explicit request that reports a result, so it fails loudly here where save
  // just does nothing.
  EXPECT_THROW(runUntilDone(store.importZip(dir.path() / "tmp" / "x.zip")), StateError);
}

TEST_F(LocalStoreTest, MissingOrMistypedKeysReadAsTheirDefaults) {
  // The folder is prepared before the store starts, since the index is loaded by init.
  const auto folder = dir.path() / "data" / "colis";
  std::filesystem::create_directories(folder);
  // Written by hand, keys out of order of their ids, some missing, some of another type.
  const std::string index =
      R"({"$z":{"file":"_z_a"},)"
      R"("$b":{"file":"_b_b","name":"b.mp4","mime":"video/mp4","size":12,"room":"!r:s","saved":86400000},)"
      R"("$c":{"file":"_c_c","name":7,"mime":["x"],"size":"gros","room":null,"saved":-5},)"
      R"("$e":{"file":"_e_e","size":9223372036854775807,"saved":9223372036854775807},)"
      R"("$f":{"file":"_f_f","size":18446744073709551615,"saved":1e300},)"
      R"("$d":"pas un objet"})";
  writeAll(folder / "index.json", toString(Vault::sealWith(fileKey(), toBytes(index))));
  LocalStore& store = started();
  std::vector<KeptColis> kept = store.entries();
  // Six keys were written. "$d" holds a string instead of an object and is dropped, and the five
  // others stay in file order.
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept[0].eventId, "$z");
  // An entry needs only its file: a missing name reads as "colis", a missing size as 0 and a
  // missing time as the epoch.
  EXPECT_EQ(kept[0].name, "colis");
  EXPECT_EQ(kept[0].size, 0);
  EXPECT_FALSE(kept[0].mimeType);
  EXPECT_FALSE(kept[0].roomId);
  EXPECT_EQ(kept[0].kept, kit::WallTime{});
  EXPECT_FALSE(kept[0].isImage() || kept[0].isVideo() || kept[0].isAudio());
  EXPECT_EQ(kept[1].eventId, "$b");
  EXPECT_EQ(kept[1].name, "b.mp4");
  EXPECT_TRUE(kept[1].isVideo());
  EXPECT_EQ(kept[1].size, 12);
  EXPECT_EQ(kept[1].roomId, "!r:s");
  // 86400000 ms after the epoch is exactly 24 hours.
  EXPECT_EQ(kept[1].kept, kit::WallTime{24h});
  // A value of the wrong type is treated like a missing one, so name 7 gives "colis" and size
  // "gros" gives 0. The entry itself survives.
  EXPECT_EQ(kept[2].name, "colis");
  EXPECT_FALSE(kept[2].mimeType);
  EXPECT_EQ(kept[2].size, 0);
  // The stored -5 is not taken as a time before 1970; it reads as the epoch.
  EXPECT_EQ(kept[2].kept, kit::WallTime{});
  // Sizes and times no store wrote: the total saturates, the time stops where the clock's type ends.
  EXPECT_EQ(kept[3].size, INT64_MAX);
  // The bound is 2,540,400 hours, a little under the roughly 2,562,047 hours a signed 64-bit count
  // of nanoseconds can hold. An overflow in the conversion from milliseconds would wrap to a far
  // smaller or negative time and fail here.
  EXPECT_GT(kept[3].kept, kit::WallTime{std::chrono::hours(24 * 365 * 290)});
  // 18446744073709551615 is the largest unsigned 64-bit value; converted blindly to a signed one
  // it would become -1.
  EXPECT_EQ(kept[4].size, INT64_MAX);
  // 1e300 is a floating-point number far beyond any integer, so it reads as no time at all.
  EXPECT_EQ(kept[4].kept, kit::WallTime{});
  // Two sizes are already INT64_MAX and a third adds 12, so a plain sum would overflow, which is
  // undefined for signed integers.
  EXPECT_EQ(store.totalBytes(), INT64_MAX);
}

TEST_F(LocalStoreTest, AnUnreadableIndexStartsEmptyAndIsReplacedByTheNextChange) {
  const auto folder = dir.path() / "data" / "colis";
  // A vault with its own folder and secret store, so its sub-key of the same name is a different
  // key.
  Vault other(dir.path() / "autre", std::make_shared<brelo::testing::FakeSecretStore>());
  ASSERT_TRUE(other.openWithSystemNow());
  // Valid JSON of 100,000 nested arrays: code that recursed once per level could exhaust the stack
  // instead of rejecting it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::pair<const char*, std::string> cases[] = {
      {"garbage", "n’importe quoi"},
      {"sealed under another key", toString(Vault::sealWith(other.subKey("fichiers"), toBytes("{}")))},
      {"a sealed blob cut short", toString(Vault::sealWith(fileKey(), toBytes(R"({"$a":{"file":"_a_a"}})"))).substr(0, 30)},
      {"not JSON", toString(Vault::sealWith(fileKey(), toBytes("{\"$a\":")))},
      {"an array", toString(Vault::sealWith(fileKey(), toBytes("[1,2]")))},
      {"deep nesting", toString(Vault::sealWith(fileKey(), toBytes(R"({"$a":)" + deep + "}")))},
      {"invalid UTF-8", toString(Vault::sealWith(fileKey(), toBytes("{\"$\xff\":{\"file\":\"_a\"}}")))},
  };
  for (const auto& [what, bytes] : cases) {
    // The store of the previous case is destroyed before its folder is wiped, so each case starts
    // from the bad index alone.
    stores.clear();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    writeAll(folder / "index.json", bytes);
    LocalStore& store = started();
    EXPECT_EQ(store.count(), 0u) << what;
    runUntilDone(store.save("x", "$x", "text/plain", "x.txt", kRoom));
    // indexOnDisk succeeds only if the file now opens with the right key and parses, so this also
    // proves the bad bytes were replaced and not merely ignored.
    EXPECT_EQ(indexOnDisk(store).size(), 1u) << what;
  }
}

TEST_F(LocalStoreTest, ACopyThatIsNotSealedReadsAsItIsAndAVanishedOneIsDropped) {
  const auto folder = dir.path() / "data" / "colis";
  std::filesystem::create_directories(folder);
  // No "VLT1" header, so read must hand these bytes back untouched.
  writeAll(folder / "_p_plain.txt", "en clair");
  writeAll(folder / "index.json",
           toString(Vault::sealWith(fileKey(), toBytes(R"({"$p":{"file":"_p_plain.txt","name":"plain.txt"},)"
                                                       R"("$gone":{"file":"_gone_x"},)"
                                                       R"("$climb":{"file":"../../coffre.json"}})"))));
  LocalStore& store = started();
  EXPECT_EQ(runUntilDone(store.read("$p"))->bytes, "en clair");

  // Its file is gone: none, and the entry leaves the index in memory only.
  EXPECT_FALSE(runUntilDone(store.read("$gone")));
  EXPECT_FALSE(store.has("$gone"));
  // A read never writes: the entry is forgotten in memory while the file still lists it, and the
  // revision stays put.
  EXPECT_TRUE(indexOnDisk(store).contains("$gone"));
  EXPECT_EQ(store.revision.value(), 0);
  // A stored name that is no plain name never reaches the file system.
  EXPECT_FALSE(runUntilDone(store.read("$climb")));

  // A sealed copy that does not open is the vault's error, not a silent none.
  writeAll(folder / "_p_plain.txt", toString(Vault::sealWith(Bytes(32, 7), toBytes("autre clé"))));
  // The header says sealed but the key is another one. Falling back to the plain path would hand
  // ciphertext to the user as if it were the attachment.
  EXPECT_THROW(runUntilDone(store.read("$p")), AuthenticationError);
  // Unlike a vanished file, a copy that does not open keeps its entry. The check also guards the
  // access to the first element below.
  ASSERT_FALSE(store.entries().empty());
  EXPECT_THROW(runUntilDone(store.bytesOf(store.entries()[0])), AuthenticationError);
}

TEST_F(LocalStoreTest, RemovingDeletesTheCopyAndRewritesTheIndex) {
  LocalStore& store = started();
  for (const char* id : {"$a", "$b", "$c", "$d"}) runUntilDone(store.save(id, id, "text/plain", "f.txt", kRoom));
  // Four saves came before, so later checks count steps from here and not from zero.
  const std::int64_t before = store.revision.value();

  runUntilDone(store.remove("$a"));
  EXPECT_FALSE(store.has("$a"));
  EXPECT_FALSE(std::filesystem::exists(store.folder() / "_a_f.txt"));
  EXPECT_FALSE(indexOnDisk(store).contains("$a"));
  EXPECT_EQ(store.revision.value(), before + 1);

  // An unknown id changes nothing at all.
  std::filesystem::remove(store.folder() / "index.json");
  // The index was deleted just before as a probe: if it is still absent afterwards, nothing was
  // written.
  runUntilDone(store.remove("$inconnu"));
  EXPECT_EQ(store.revision.value(), before + 1);
  EXPECT_FALSE(std::filesystem::exists(store.folder() / "index.json"));

  // Several at once: one rewrite, one step of the revision, a file already gone ignored.
  std::filesystem::remove(store.folder() / "_c_f.txt");
  runUntilDone(store.removeMany({"$b", "$c", "$inconnu"}));
  EXPECT_EQ(store.count(), 1u);
  EXPECT_EQ(indexOnDisk(store).size(), 1u);
  // One step for "$a" earlier and one for the whole batch, even though two copies went and one id
  // was unknown.
  EXPECT_EQ(store.revision.value(), before + 2);
  EXPECT_EQ(filesIn(store.folder()), (std::set<std::string>{"index.json", "_d_f.txt"}));

  // An empty list still rewrites the index and counts as a change.
  std::filesystem::remove(store.folder() / "index.json");
  runUntilDone(store.removeMany({}));
  EXPECT_TRUE(std::filesystem::exists(store.folder() / "index.json"));
  EXPECT_EQ(store.revision.value(), before + 3);
}

TEST_F(LocalStoreTest, HidingForMeDeletesTheCopyAndIsRemembered) {
  LocalStore& store = started();
  runUntilDone(store.save("x", "$x", "text/plain", "x.txt", kRoom));
  const std::int64_t before = store.revision.value();
  // Hiding a kept event is two changes, the copy's removal and the growth of the hidden set, and
  // each raises the revision.
  runUntilDone(store.hideForMe("$x"));
  EXPECT_FALSE(store.has("$x"));
  EXPECT_TRUE(store.isHidden("$x"));
  EXPECT_EQ(store.revision.value(), before + 2);  // the removal, then the hidden set
  // An event never kept is hidden too; one hidden already changes nothing more.
  runUntilDone(store.hideForMe("$jamais"));
  runUntilDone(store.hideForMe("$jamais"));
  EXPECT_EQ(store.revision.value(), before + 3);
  // The list is saved sorted, so "$jamais" comes before "$x" although it was hidden later.
  EXPECT_EQ(prefs().getStringList(LocalStore::kHiddenKey), (std::vector<std::string>{"$jamais", "$x"}));

  stores.clear();
  // The store was destroyed, so the hidden ids can only come back from the preferences.
  EXPECT_EQ(started().hidden(), (std::set<std::string>{"$jamais", "$x"}));
}

// The store replaced while a call its caller started still waits (on a worker's write or read,
// or on a setting's write): the call ends with `Cancelled` where it resumes, touching nothing of
// the store that is gone.
TEST_F(LocalStoreTest, ACallStillWaitingWhenItsStoreGoesEndsWithoutTouchingIt) {
  struct Case {
    const char* name;
    bool startFirst;  // the store has started and keeps "$k" before the call
    // Each call is wrapped to return no value; those that produce one, such as read and exportZip,
    // are awaited inside a small coroutine that drops it.
    std::function<kit::Task<void>(LocalStore&, matrix::Client&)> call;
  };
  const std::vector<Case> cases = {
      {"init", false, [](LocalStore& s, matrix::Client& c) { return s.init(c); }},
      {"save", true, [](LocalStore& s, matrix::Client&) { return s.save("neuf", "$neuf", "text/plain", "n.txt", kRoom); }},
      {"read", true, [](LocalStore& s, matrix::Client&) -> kit::Task<void> { co_await s.read("$k"); }},
      {"remove", true, [](LocalStore& s, matrix::Client&) { return s.remove("$k"); }},
      {"removeMany", true, [](LocalStore& s, matrix::Client&) { return s.removeMany({"$k"}); }},
      {"hideForMe", true, [](LocalStore& s, matrix::Client&) { return s.hideForMe("$k"); }},
      {"setAutoSave", true, [](LocalStore& s, matrix::Client&) { return s.setAutoSave(AutoSave::always); }},
      {"exportZip", true, [](LocalStore& s, matrix::Client&) -> kit::Task<void> { co_await s.exportZip(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalStore* store = nullptr;
    if (c.startFirst) {
      // A folder per case keeps one interrupted call from leaving files for the next.
      store = &started(std::string("colis-") + c.name);
      runUntilDone(store->save("k", "$k", "text/plain", "k.txt", kRoom));
    } else {
      // init is itself the call under test here, so the store is built without being started.
      stores.push_back(std::make_unique<LocalStore>(setup(std::string("colis-") + c.name)));
      store = stores.back().get();
    }
    std::optional<std::string> outcome;
    // Run in the background so that the test can destroy the store in the middle. The body refers
    // to this loop's locals, which is why the iteration waits for an outcome before moving on.
    kit::spawn(
        [&]() -> kit::Task<void> {
          try {
            co_await c.call(*store, *client);
            outcome = "fini";
          } catch (const kit::Cancelled&) {
            outcome = "annulé";
          }
        },
        c.name);
    // An outcome already set would mean the call never suspended, and the destruction below would
    // then test nothing.
    ASSERT_FALSE(outcome) << "the call waits";
    // Destroys the store while the call is suspended; whatever resumes later must notice that
    // without reading the store's members.
    stores.clear();
    ASSERT_TRUE(kit::runUntil([&] { return outcome.has_value(); }, 10000));
    EXPECT_EQ(*outcome, "annulé");
  }
}

TEST_F(LocalStoreTest, TheAutomaticSettingIsResetOnceThenKept) {
  // An old choice with no reset mark beside it, the state in which the first start must fall back
  // to never.
  runUntilDone(prefs().setString(LocalStore::kAutoSaveKey, "always"));
  // The reset's writes start with the store: a flush asked for at once (a quit) waits for them.
  stores.push_back(std::make_unique<LocalStore>(setup()));
  LocalStore& first = *stores.back();
  // Started but not awaited, so the flush below is asked for while init is still under way.
  kit::spawn(first.init(*client), "essai");
  runUntilDone(EncryptedPrefs::instance().flush());
  // Loaded afresh from disk, since the live preferences would show the new values even if nothing
  // had been written.
  auto onDisk = EncryptedPrefs::load(*vault);
  ASSERT_TRUE(onDisk->find("reglage.colis_auto_211"));
  EXPECT_EQ(std::get<bool>(*onDisk->find("reglage.colis_auto_211")), true);
  EXPECT_EQ(std::get<std::string>(*onDisk->find("reglage.colis_auto")), "never");
  ASSERT_TRUE(kit::runUntil([&] { return first.started(); }, 5000));
  EXPECT_EQ(first.autoSave(), AutoSave::never);
  EXPECT_EQ(prefs().getString(LocalStore::kAutoSaveKey), "never");
  EXPECT_EQ(prefs().getBool(LocalStore::kAutoSaveResetKey), true);

  // A second folder with the same preferences: the reset mark is already set, so from here on the
  // choice must survive each start.
  LocalStore& second = started("colis2");
  runUntilDone(second.setAutoSave(AutoSave::wifi));
  EXPECT_EQ(second.revision.value(), 1);
  EXPECT_EQ(prefs().getString(LocalStore::kAutoSaveKey), "wifi");
  EXPECT_EQ(started("colis3").autoSave(), AutoSave::wifi);
  // A stored name of no member reads never.
  runUntilDone(prefs().setString(LocalStore::kAutoSaveKey, "parfois"));
  EXPECT_EQ(started("colis4").autoSave(), AutoSave::never);

  EXPECT_STREQ(storedName(AutoSave::always), "always");
  EXPECT_EQ(label(AutoSave::never), "Seulement ceux que j’ouvre");
  EXPECT_EQ(label(AutoSave::wifi), "En Wi-Fi seulement");
  EXPECT_EQ(label(AutoSave::always), "Toujours (Wi-Fi et données mobiles)");
  EXPECT_STREQ(ColisExpired().what(), "Cette pièce jointe a expiré sur le serveur de Brelo");
}

TEST_F(LocalStoreTest, OnlyOthersRemoteAttachmentsNotYetKeptAreKeptAutomatically) {
  LocalStore& store = started();
  runUntilDone(store.setAutoSave(AutoSave::always));
  // Kept by hand before the events arrive, so "$deja" is the duplicate and makes one of the three
  // copies counted at the end.
  runUntilDone(store.save("déjà", "$deja", "text/plain", "deja.txt", kRoom));
  // An encrypted attachment carries its address under "file" and not at the top level; both shapes
  // must be recognised.
  json encrypted = {{"msgtype", "m.image"}, {"body", "scellé.png"}, {"file", {{"url", "mxc://s/e"}}}};
  const matrix::Event arrivals[] = {
      event("$mien", kMe, fileContent("mien.png")),                      // my own account
      event("~echo", kFriend, fileContent("echo.png")),                  // not a "$" id
      event("$deja", kFriend, fileContent("deja.png")),                  // kept already
      event("$texte", kFriend, {{"msgtype", "m.text"}, {"body", "salut"}}),
      event("$urlnum", kFriend, {{"msgtype", "m.file"}, {"body", "x"}, {"url", 42}}),
      event("$avatar", kFriend, {{"url", "mxc://s/avatar"}}, ""),       // a room's picture
      event("$clair", kFriend, fileContent("clair.png")),
      event("$scelle", kFriend, encrypted),
  };
  for (const matrix::Event& e : arrivals) client->timelineEvents.emit(e);
  // Waiting for draining to end is not enough, as it may be false before the work begins.
  // "$scelle" is the last event accepted, so its presence shows that the earlier ones were dealt
  // with.
  ASSERT_TRUE(kit::runUntil([&] { return !store.draining() && store.has("$scelle"); }, 5000));
  // In the order they came, each downloaded once.
  EXPECT_EQ(downloads, (std::vector<std::string>{"$clair", "$scelle"}));
  auto file = runUntilDone(store.read("$scelle"));
  EXPECT_EQ(file->bytes, "octets de scellé.png");
  EXPECT_EQ(file->mimeType, "image/png");
  EXPECT_EQ(store.entries().back().roomId, kRoom);
  // "$deja", "$clair" and "$scelle"; the five other events left nothing.
  EXPECT_EQ(store.count(), 3u);

  // A failed download is logged and the next event is still kept.
  client->timelineEvents.emit(event("$casse", kFriend, fileContent("cassé")));
  client->timelineEvents.emit(event("$apres", kFriend, fileContent("après.png")));
  ASSERT_TRUE(kit::runUntil([&] { return !store.draining() && store.has("$apres"); }, 5000));
  EXPECT_FALSE(store.has("$casse"));
  // Exactly one warning: the failed download is neither repeated nor put back in the queue.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Colis non mis de côté : 404 introuvable");
  EXPECT_EQ(store.pendingCount(), 0u);
}

TEST_F(LocalStoreTest, TheNetworkDecidesUnderTheWifiSetting) {
  struct Case {
    const char* what;
    AutoSave setting;
    std::optional<std::vector<NetworkKind>> network;
    bool kept;
    bool warned;
  };
  const Case cases[] = {
      {"never", AutoSave::never, std::vector{NetworkKind::wifi}, false, false},
      {"always on mobile data", AutoSave::always, std::vector{NetworkKind::mobile}, true, false},
      {"wifi on Wi-Fi", AutoSave::wifi, std::vector{NetworkKind::wifi}, true, false},
      {"wifi on a cable", AutoSave::wifi, std::vector{NetworkKind::other, NetworkKind::ethernet}, true, false},
      {"wifi on mobile data", AutoSave::wifi, std::vector{NetworkKind::mobile}, false, false},
      {"wifi without any network", AutoSave::wifi, std::vector<NetworkKind>{}, false, false},
      {"wifi when the network cannot be told", AutoSave::wifi, std::nullopt, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case has a fresh folder, but the setting lives in the shared preferences, so it has to
    // be written again every time.
    LocalStore& store = started("colis-" + std::to_string(++n));
    runUntilDone(store.setAutoSave(c.setting));
    network = c.network;
    warnings.clear();
    downloads.clear();
    client->timelineEvents.emit(event("$a" + std::to_string(n), kFriend, fileContent("a.png")));
    // Two events per case, so that a queue refused after its first element is seen to be emptied
    // of the second as well.
    client->timelineEvents.emit(event("$b" + std::to_string(n), kFriend, fileContent("b.png")));
    ASSERT_TRUE(kit::runUntil([&] { return !store.draining(); }, 5000)) << c.what;
    // With no answer about the network the copies are still kept, with a warning; a list that is
    // known but holds neither Wi-Fi nor cable refuses them.
    EXPECT_EQ(store.count(), c.kept ? 2u : 0u) << c.what;
    // A refusal empties the queue: nothing is tried later.
    EXPECT_EQ(store.pendingCount(), 0u) << c.what;
    EXPECT_EQ(downloads.size(), c.kept ? 2u : 0u) << c.what;
    EXPECT_EQ(!warnings.empty(), c.warned) << c.what;
    if (c.warned) {
      EXPECT_EQ(warnings[0], "Type de réseau inconnu : pas de bus") << c.what;
    }
    // All stores listen to the same client, so one left alive would also react to the next case's
    // events and spoil the download count.
    stores.clear();
  }
}

// The entries of a zip in order, with their sizes, methods and Unix modes.
struct ZipEntryInfo {
  std::string name;
  std::string bytes;
  int method;
  unsigned mode;
};
std::vector<ZipEntryInfo> zipEntries(const std::filesystem::path& path) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &error);
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
  // void; the early return below does its work.
  EXPECT_TRUE(zip) << error;
  std::vector<ZipEntryInfo> out;
  if (!zip) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(zip, i, 0, &st);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(zip, i, 0, &system, &attributes);
    // Sized from the entry's recorded length so that a single read takes it whole.
    std::string bytes(st.size, '\0');
    zip_file_t* f = zip_fopen_index(zip, i, 0);
    zip_fread(f, bytes.data(), bytes.size());
    zip_fclose(f);
    // The upper 16 bits of the external attributes hold the Unix mode with its file type. The mask
    // keeps the permissions: 0100644 becomes 0644.
    out.push_back({st.name, bytes, st.comp_method, (attributes >> 16) & 07777});
  }
  // Closes the archive without writing anything back.
  zip_discard(zip);
  return out;
}

TEST_F(LocalStoreTest, TheBackupZipHoldsThePlainIndexAndCopiesStoredInOrder) {
  LocalStore& store = started();
  runUntilDone(store.save("zzz", "$z", "text/plain", "z.txt", kRoom));
  runUntilDone(store.save("aaa", "$a", "image/png", "a.png", kRoom));
  runUntilDone(store.save("vvv", "$v", "text/plain", "v.txt", kRoom));
  std::filesystem::remove(store.folder() / "_v_v.txt");  // vanished
  // A copy kept in the clear is exported as it is.
  writeAll(store.folder() / "_a_a.png", "clair");
  const std::int64_t before = store.revision.value();

  // The vanished "$v" does not stop the export: its entry stays in the index and only its bytes
  // are left out.
  const std::filesystem::path zipPath = runUntilDone(store.exportZip());
  std::time_t seconds = std::chrono::system_clock::to_time_t(clock.wallNow());
  std::tm local{};
  localtime_r(&seconds, &local);
  char expected[64];
  // tm_year counts from 1900 and tm_mon from 0, so March 2025 is held as 125 and 2. The date is
  // the local one, not UTC.
  std::snprintf(expected, sizeof expected, "varlette-sauvegarde-%d-%02d-%02d.zip", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday);
  EXPECT_EQ(zipPath, dir.path() / "tmp" / expected);
  EXPECT_EQ(LocalStore::backupFileName(2025, 3, 7), "varlette-sauvegarde-2025-03-07.zip");
  struct stat st {};
  ASSERT_EQ(::stat(zipPath.c_str(), &st), 0);
  // The zip holds plain copies, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<ZipEntryInfo> entries = zipEntries(zipPath);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "index.json");
  EXPECT_EQ(entries[1].name, "_z_z.txt");
  // Sealed on disk, plain in the zip: the export opens each sealed copy, so the backup does not
  // depend on this vault's key.
  EXPECT_EQ(entries[1].bytes, "zzz");
  EXPECT_EQ(entries[2].name, "_a_a.png");
  EXPECT_EQ(entries[2].bytes, "clair");
  for (const ZipEntryInfo& e : entries) {
    EXPECT_EQ(e.method, ZIP_CM_STORE) << e.name;
    EXPECT_EQ(e.mode, 0644u) << e.name;
  }
  // The index in the clear, the vanished entry still in it.
  json index = json::parse(entries[0].bytes);
  EXPECT_EQ(index.size(), 3u);
  EXPECT_TRUE(index.contains("$v"));

  EXPECT_EQ(runUntilDone(store.lastBackup()), kit::WallTime(std::chrono::milliseconds(clock.wallNowMs())));
  // An export changes no copy, but it moves the last backup time and so counts as one step.
  EXPECT_EQ(store.revision.value(), before + 1);

  // A part of them only.
  clock.advance(24h);
  // The clock has moved a day, so this zip takes another dated name and the first one, restored
  // below, is left in place.
  const std::filesystem::path partial = runUntilDone(store.exportZip(std::set<std::string>{"$a"}));
  entries = zipEntries(partial);
  ASSERT_EQ(entries.size(), 2u);
  // The index is cut down to the chosen ids too, not only the copies.
  EXPECT_EQ(json::parse(entries[0].bytes).size(), 1u);
  EXPECT_EQ(entries[1].name, "_a_a.png");
  EXPECT_EQ(prefs().getInt(LocalStore::kLastBackupKey), clock.wallNowMs());

  // Restored elsewhere: the vanished entry is skipped; a second time adds nothing.
  LocalStore& other = started("ailleurs");
  // Two and not three: "$v" is in the zip's index but has no bytes there.
  EXPECT_EQ(runUntilDone(other.importZip(zipPath)), 2);
  EXPECT_EQ(runUntilDone(other.read("$z"))->bytes, "zzz");
  EXPECT_EQ(runUntilDone(other.read("$a"))->bytes, "clair");
  // This copy lay in the clear in the first store and in the zip; restoring seals it.
  EXPECT_TRUE(readAll(other.folder() / "_a_a.png").starts_with("VLT1"));
  EXPECT_FALSE(other.has("$v"));
  EXPECT_EQ(indexOnDisk(other).size(), 2u);
  // A whole restore is one step, however many copies it brings.
  EXPECT_EQ(other.revision.value(), 1);
  EXPECT_EQ(runUntilDone(other.importZip(zipPath)), 0);
  // The restored entry is the exported one, unchanged.
  EXPECT_EQ(indexOnDisk(other)["$z"], index["$z"]);

  // Two restores of one zip at once, and the opening of one of its attachments meanwhile: each
  // copy is written once, by one of them.
  LocalStore& third = started("encore");
  auto [first, second, opened] = runUntilDone(kit::whenAll(
      third.importZip(zipPath), third.importZip(zipPath),
      [&]() -> kit::Task<int> {
        co_await third.save("zzz", "$z", "text/plain", "z.txt", kRoom);
        co_return 0;
      }()));
  // "$z" and "$a" only, whichever of the three calls wrote them.
  EXPECT_EQ(third.count(), 2u);
  // At most two, because the separate save may win "$z"; the restores then add only "$a" between
  // them, e.g. 1 and 0.
  EXPECT_LE(first + second, 2);
  EXPECT_EQ(runUntilDone(third.read("$z"))->bytes, "zzz");
  EXPECT_EQ(runUntilDone(third.read("$a"))->bytes, "clair");
  EXPECT_EQ(filesIn(third.folder()), (std::set<std::string>{"index.json", "_z_z.txt", "_a_a.png"}));
  EXPECT_EQ(indexOnDisk(third).size(), 2u);
}

TEST_F(LocalStoreTest, TheReminderFollowsTheLastBackupAndPausesAWeek) {
  LocalStore& store = started();
  EXPECT_FALSE(runUntilDone(store.shouldRemind()));  // nothing kept
  // Taken before the save on a stopped clock, so it is also the time the copy is recorded as kept.
  const std::int64_t t0 = clock.wallNowMs();
  runUntilDone(store.save("x", "$x", "text/plain", "x.txt", kRoom));

  struct Case {
    const char* what;
    std::optional<std::int64_t> backupAgo;    // ms before now
    std::optional<std::int64_t> reminderAgo;  // ms before now
    bool due;
  };
  // The limits fall on whole days: 30 days is 2,592,000,000 ms, and the first case, at
  // 2,588,400,000, is one hour short. The pause ends at exactly 7 days, so one millisecond less
  // still blocks.
  const std::int64_t day = 24LL * 3600 * 1000;
  const Case cases[] = {
      {"backup 29 days 23 hours ago", 29 * day + 23 * 3600 * 1000, std::nullopt, false},
      {"backup 30 days ago", 30 * day, std::nullopt, true},
      {"backup 30 days ago, reminded 6 days ago", 30 * day, 7 * day - 1, false},
      {"backup 30 days ago, reminded 7 days ago", 30 * day, 7 * day, true},
      {"backup in the future", -day, std::nullopt, false},
      {"reminded in the future", 40 * day, -day, false},
  };
  for (const Case& c : cases) {
    const std::int64_t now = clock.wallNowMs();
    if (c.backupAgo) runUntilDone(prefs().setInt(LocalStore::kLastBackupKey, now - *c.backupAgo));
    // The previous case's reminder has to be removed when this one has none, since the preferences
    // outlive the iteration.
    if (c.reminderAgo)
      runUntilDone(prefs().setInt(LocalStore::kLastReminderKey, now - *c.reminderAgo));
    else
      runUntilDone(prefs().remove(LocalStore::kLastReminderKey));
    // A time in the future, as after the clock was set back, gives a negative age and so never
    // makes the reminder due or ends the pause.
    EXPECT_EQ(runUntilDone(store.shouldRemind()), c.due) << c.what;
  }

  // Never backed up: counted from the earliest keeping, never later than now.
  runUntilDone(prefs().remove(LocalStore::kLastBackupKey));
  runUntilDone(prefs().remove(LocalStore::kLastReminderKey));
  // Brings the clock to one millisecond before 30 days after the keeping, whatever the current
  // time is, so that the next millisecond crosses the limit.
  clock.advance(std::chrono::milliseconds(t0 + 30 * day - clock.wallNowMs() - 1));
  EXPECT_FALSE(runUntilDone(store.shouldRemind()));
  clock.advance(1ms);
  EXPECT_TRUE(runUntilDone(store.shouldRemind()));
  runUntilDone(store.markReminded());
  EXPECT_EQ(prefs().getInt(LocalStore::kLastReminderKey), clock.wallNowMs());
  // The backup is still overdue; only the pause just begun by markReminded silences the reminder.
  EXPECT_FALSE(runUntilDone(store.shouldRemind()));
}

TEST_F(LocalStoreTest, AnEntryWithoutTimeMakesTheReminderDueAsSoonAsThePauseAllows) {
  const auto folder = dir.path() / "data" / "colis";
  std::filesystem::create_directories(folder);
  // The entry has no "saved", so it counts as kept at the epoch, far more than 30 days ago; only
  // the pause can hold the reminder back.
  writeAll(folder / "index.json", toString(Vault::sealWith(fileKey(), toBytes(R"({"$vieux":{"file":"_v"}})"))));
  LocalStore& store = started();
  runUntilDone(prefs().setInt(LocalStore::kLastReminderKey, clock.wallNowMs() - 6 * 24 * 3600 * 1000LL));
  EXPECT_FALSE(runUntilDone(store.shouldRemind()));
  // Six days plus one reaches the full seven of the pause.
  clock.advance(24h);
  EXPECT_TRUE(runUntilDone(store.shouldRemind()));
}

}  // namespace
