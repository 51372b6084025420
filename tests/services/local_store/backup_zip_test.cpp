// A backup zip is outside input when it is restored: a table of hostile archives, each restored
// into a store that already keeps one copy. Whatever the archive, nothing is written outside the
// folder `colis`, every stored name there is a plain one, the copy already kept is untouched,
// and the answer is a count or the "not a backup" error.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <variant>

#include "../../platform/fake_secret_store.h"
#include "../../platform/temp_dir.h"
#include "kit/main_loop.h"
#include "l10n/langue.h"
#include "matrix/client.h"
#include "matrix/store.h"
#include "platform/encrypted_prefs.h"
#include "platform/file_io.h"
#include "platform/vault.h"
#include "raw_zip.h"
#include "services/local_store/backup_zip.h"
#include "services/local_store/colis_name.h"
#include "services/local_store/local_store.h"

using namespace brelo;
using brelo::testing::RawZip;
using kit::runUntilDone;

namespace {

// Builds archives byte by byte, restores each into a fresh store and compares the folder tree
// before and after. The table pairs every archive with either a restored count or a refusal, and
// the main test runs them all through the same checks on disk and through the store. A second test
// drives the zip reader alone, to pin its limits and errors. The vault and the encrypted
// preferences must be set up before any store, since the store seals its files with that vault.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every path under `root` (folders and files) with its size.
std::set<std::string> tree(const std::filesystem::path& root) {
  // A file's line holds its size, as in "colis/index.json 120", so a file whose size changed shows
  // up as a new line, just like a new file. A rewrite of the same size does not, which is why the
  // kept copy is also compared byte by byte.
  std::set<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    std::string line = std::filesystem::relative(it->path(), root).string();
    if (it->is_regular_file()) line += " " + std::to_string(it->file_size());
    out.insert(line);
  }
  return out;
}

std::string index(const std::string& entries) { return "{" + entries + "}"; }
// Nothing is escaped, so id and file must already be valid inside a JSON string. The size is
// always 1 whatever the content; the 3003-byte case is still restored, so this number does not
// decide whether an entry is accepted.
std::string entry(const std::string& id, const std::string& file) {
  return "\"" + id + "\":{\"file\":\"" + file + "\",\"name\":\"n\",\"size\":1}";
}

struct Hostile {
  const char* what;
  std::string archive;
  // The literal's type picks the alternative: 1 is a count, true is a refusal.
  std::variant<int, bool> expected;  // the count, or `true` for "not a backup"
};

class HostileZips : public ::testing::Test {
 protected:
  void SetUp() override {
    vault = std::make_unique<Vault>(dir.path() / "data", std::make_shared<brelo::testing::FakeSecretStore>());
    ASSERT_TRUE(vault->openWithSystemNow());
    // The preferences are installed on the open vault, so the vault has to be opened first.
    runUntilDone(EncryptedPrefs::install(*vault));
    // The refusal message is compared in French.
    Langue::current().set("fr");
    client = std::make_unique<matrix::Client>(std::make_unique<matrix::MemoryStore>());
  }
  void TearDown() override {
    // The global preferences are released here, while the vault they were installed on still
    // exists.
    Preferences::resetInstance();
    EncryptedPrefs::setInstance(nullptr);
  }

  // First member, so destroyed last: the folder outlives the vault whose data lies in it.
  brelo::testing::TempDir dir;
  std::unique_ptr<Vault> vault;
  std::unique_ptr<matrix::Client> client;
};

std::vector<Hostile> hostileCases() {
  const std::string good = entry("$bon", "_bon_b.txt");
  // Adds a sound entry beside the hostile one. A result of 1 then means the bad entry was skipped
  // and the good one still restored, while 2 means both were. It also tells a skipped entry from
  // an archive refused whole. The zip is taken by value, so each case has its own.
  auto withGood = [&](RawZip zip, const std::string& entries) {
    return zip.add("index.json", index(good + "," + entries)).add("_bon_b.txt", "b").bytes();
  };
  const std::string valid = RawZip().add("index.json", index(good)).add("_bon_b.txt", "b").bytes();
  // Damage to the archive or its index refuses everything; damage to a single entry mostly costs
  // just that entry. Two ids naming one file give 2, not 3: the good copy and one of the pair. The
  // modes are Unix ones in octal, 0120777 for a symbolic link and 040755 for a folder. The last
  // case is the counterpart of the zip bomb: compression alone is no reason to skip an entry.
  std::vector<Hostile> cases = {
      {"a valid backup (the table's control)", valid, 1},
      {"not a zip", "PK pas vraiment une archive", true},
      {"an empty file", "", true},
      {"a zip cut short", valid.substr(0, valid.size() / 2), true},
      {"no index.json", RawZip().add("_bon_b.txt", "b").bytes(), true},
      {"index.json in a folder", RawZip().add("dossier/index.json", index(good)).add("_bon_b.txt", "b").bytes(), true},
      {"index.json not JSON", RawZip().add("index.json", "{\"$a\":").bytes(), true},
      {"index.json an array", RawZip().add("index.json", "[]").bytes(), true},
      {"index.json with invalid UTF-8", RawZip().add("index.json", "{\"$\xff\":{\"file\":\"_a\"}}").bytes(), true},
      {"index.json nested too deep",
       RawZip().add("index.json", "{\"$a\":" + std::string(5000, '[') + std::string(5000, ']') + "}").bytes(), true},
      {"index.json given twice", RawZip().add("index.json", index(good)).add("index.json", "{}").add("_bon_b.txt", "b").bytes(),
       true},
      {"index.json as a link", RawZip().add({"index.json", index(good), false, 0120777}).add("_bon_b.txt", "b").bytes(),
       true},
      {"a parent-folder step in file", withGood(RawZip().add("../x", "évadé"), entry("$a", "../x")), 1},
      {"an absolute path in file", withGood(RawZip().add("/tmp/evade", "évadé"), entry("$a", "/tmp/evade")), 1},
      {"a path in file", withGood(RawZip().add("a/b", "x"), entry("$a", "a/b")), 1},
      {"file naming the index itself", withGood(RawZip(), entry("$a", "index.json")), 1},
      {"file with a space", withGood(RawZip().add("a b", "x"), entry("$a", "a b")), 1},
      {"file with invalid UTF-8", withGood(RawZip().add("_a\xff", "x"), "\"$a\":{\"file\":\"_a\\u00ff\"}"), 1},
      {"file is a dot", withGood(RawZip().add(".", "x"), entry("$a", ".")), 1},
      {"file not a string", withGood(RawZip().add("7", "x"), "\"$a\":{\"file\":7}"), 1},
      {"an entry that is no object", withGood(RawZip().add("_a", "x"), "\"$a\":\"_a\""), 1},
      {"no file for the entry", withGood(RawZip(), entry("$a", "_absent")), 1},
      {"a link entry", withGood(RawZip().add({"_lien", "/etc/passwd", false, 0120777}), entry("$a", "_lien")), 1},
      {"a folder entry", withGood(RawZip().add({"_dossier", "", false, 040755}), entry("$a", "_dossier")), 1},
      // An archive that names one entry twice is refused whole.
      {"a name given twice", withGood(RawZip().add("_deux", "un").add("_deux", "deux"), entry("$a", "_deux")), true},
      {"two ids naming one file", withGood(RawZip().add("_un", "un"), entry("$a", "_un") + "," + entry("$b", "_un")), 2},
      {"an id kept already", withGood(RawZip().add("_x", "x"), entry("$garde", "_x")), 1},
      {"the file of a kept copy", withGood(RawZip(), entry("$a", "_garde_g.txt")), 1},
      {"a size that lies", withGood(RawZip().add({"_ment", "0123456789", false, 0100644, 4}), entry("$a", "_ment")), 1},
      // An entry whose data would run past the end of the archive makes it refused whole.
      {"a size far beyond the archive",
       withGood(RawZip().add({"_enorme", "petit", false, 0100644, 0xFFFFFFF0}), entry("$a", "_enorme")), true},
      {"a broken checksum", withGood(RawZip().add({"_crc", "contenu", false, 0100644, -1, true}), entry("$a", "_crc")),
       1},
      {"a zip bomb", withGood(RawZip().add({"_bombe", std::string(8 << 20, '\0'), true}), entry("$a", "_bombe")), 1},
      {"a deflated real file", withGood(RawZip().add({"_doc", std::string(3000, 'x') + "fin", true}), entry("$a", "_doc")),
       2},
  };
  return cases;
}

TEST_F(HostileZips, NothingLeavesTheFolderAndOnlyPlainNamesAreStored) {
  int n = 0;
  for (const Hostile& c : hostileCases()) {
    SCOPED_TRACE(c.what);
    // Each case gets its own root, so leftovers of one archive cannot hide or fake a change in the
    // next.
    const std::filesystem::path root = dir.path() / ("cas-" + std::to_string(++n));
    std::filesystem::create_directories(root / "tmp");
    LocalStore::Setup setup;
    setup.vault = vault.get();
    setup.folder = root / "colis";
    setup.tempFolder = [root] { return root / "tmp"; };
    LocalStore store(setup);
    runUntilDone(store.init(*client));
    // Stored as "_garde_g.txt", the name that one of the cases tries to claim, under the id that
    // another tries to reuse.
    runUntilDone(store.save("gardé", "$garde", "text/plain", "g.txt", std::nullopt));
    const std::string keptBefore = readAll(store.folder() / "_garde_g.txt");
    const std::filesystem::path archive = root / "tmp" / "sauvegarde.zip";
    {
      // The inner scope closes the stream, so the archive is complete on disk before it is
      // measured and imported.
      std::ofstream out(archive, std::ios::binary);
      out << c.archive;
    }
    // Taken after the kept copy and the archive are written, so neither counts as new. A temporary
    // file left behind by the import would, and would fail the check on "colis/".
    std::set<std::string> before = tree(root);

    if (std::holds_alternative<bool>(c.expected)) {
      try {
        runUntilDone(store.importZip(archive));
        // Reached when the import did not throw, which is itself the failure.
        ADD_FAILURE() << "restored";
      } catch (const NotABackupError& e) {
        EXPECT_STREQ(e.what(), "Ce fichier n’est pas une sauvegarde.");
      }
    } else {
      try {
        EXPECT_EQ(runUntilDone(store.importZip(archive)), std::get<int>(c.expected));
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }

    // Only files inside `colis` appeared or changed, each under a plain name and sealed.
    for (const std::string& line : tree(root)) {
      if (before.count(line)) continue;
      EXPECT_TRUE(line.starts_with("colis/")) << line;
      // Skips the 6 characters of "colis/" and stops before the size: "colis/index.json 120" gives
      // "index.json". A folder's line has no space, and then the rest of the line is taken.
      const std::string name = line.substr(6, line.find(' ') - 6);
      // index.json is allowed by name because isStoredFileName refuses it, as it is the store's
      // own index.
      EXPECT_TRUE(name == "index.json" || colis::isStoredFileName(name)) << line;
    }
    for (const auto& file : std::filesystem::directory_iterator(store.folder())) {
      EXPECT_TRUE(file.is_regular_file()) << file.path();
      // Holds for the index as well as the copies: everything in the folder begins with the
      // vault's marker.
      EXPECT_TRUE(readAll(file.path()).starts_with("VLT1")) << file.path();
    }
    EXPECT_EQ(readAll(store.folder() / "_garde_g.txt"), keptBefore);
    EXPECT_EQ(runUntilDone(store.read("$garde"))->bytes, "gardé");
    // Where "../x" would land when resolved from colis.
    EXPECT_FALSE(std::filesystem::exists(root / "x"));
    // This path lies outside the test's folder, so another program may own a file there; it fails
    // only if the content is the archive's.
    EXPECT_FALSE(std::filesystem::exists("/tmp/evade") && readAll("/tmp/evade") == "évadé");
    // Whatever was added reads back as the archive held it.
    for (const KeptColis& k : store.entries()) EXPECT_NO_THROW(runUntilDone(store.bytesOf(k))) << k.eventId;
    // Building a std::string compares the text; two const char pointers would compare addresses.
    if (store.has("$a") && c.what == std::string("a deflated real file")) {
      EXPECT_EQ(runUntilDone(store.read("$a"))->bytes, std::string(3000, 'x') + "fin");
    }
  }
}

TEST_F(HostileZips, TheReaderRefusesWhatNoBackupHolds) {
  const std::filesystem::path path = dir.path() / "a.zip";
  {
    std::ofstream out(path, std::ios::binary);
    out << RawZip()
               .add("index.json", "{}")
               .add("_ok", "bon")
               .add({"_gros", std::string(2000, 'g'), false})
               .add({"_lien", "cible", false, 0120777})
               .add({"_sanstype", "sans type", false, 0644})
               .bytes();
  }
  colis::BackupZipReader reader(path);
  EXPECT_EQ(reader.read("_ok"), "bon");
  EXPECT_EQ(reader.read("_sanstype"), "sans type");  // a mode without a file type is a plain file
  // A link is reported as absent, so callers need no separate check for it.
  EXPECT_FALSE(reader.has("_lien"));
  EXPECT_FALSE(reader.read("_absent"));
  // Above the limit asked for, nothing is read.
  EXPECT_FALSE(reader.read("_gros", 1000));
  // The limit is inclusive: 2000 bytes pass at 2000 and are refused at 1000.
  EXPECT_EQ(reader.read("_gros", 2000)->size(), 2000u);

  EXPECT_THROW(colis::BackupZipReader{dir.path() / "absent.zip"}, FileError);
  std::filesystem::create_directories(dir.path() / "dossier.zip");
  // A path that cannot be found and one that exists but is no archive give different errors.
  EXPECT_THROW(colis::BackupZipReader{dir.path() / "dossier.zip"}, colis::NotAZipError);
}

}  // namespace
