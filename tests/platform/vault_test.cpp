// The vault's modes, its description file and the order of its two writes.

#include "platform/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "fake_secret_store.h"
#include "kit/main_loop.h"
#include "temp_dir.h"

namespace brelo {
namespace {

using testing::FakeSecretStore;
using testing::TempDir;

nlohmann::json readJson(const std::filesystem::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class VaultTest : public ::testing::Test {
 protected:
  std::unique_ptr<Vault> makeVault() { return std::make_unique<Vault>(dir.path() / "data", store); }

  TempDir dir;
  std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
};

TEST_F(VaultTest, FirstRunCreatesTheKeyThenTheDescription) {
  auto vault = makeVault();
  EXPECT_FALSE(vault->isOpen());
  EXPECT_THROW(vault->subKey("base"), StateError);
  ASSERT_TRUE(vault->openWithSystemNow());
  EXPECT_TRUE(vault->isOpen());
  ASSERT_EQ(store->entries.count("fr.levarlette.cle"), 1u);
  EXPECT_EQ(sealed::fromBase64(store->entries["fr.levarlette.cle"]).size(), 32u);
  EXPECT_EQ(readText(vault->descriptionPath()), R"({"mode":"systeme"})");
  struct stat st {};
  ASSERT_EQ(::stat(vault->descriptionPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(vault->isLocked());

  // The next start opens the same key.
  const Bytes sub = vault->subKey("reglages");
  auto again = makeVault();
  ASSERT_TRUE(again->openWithSystemNow());
  EXPECT_EQ(again->subKey("reglages"), sub);
}

TEST_F(VaultTest, SecretWithoutDescriptionOpensAndWritesNothing) {
  const Bytes key = sealed::randomBytes(32);
  store->entries["fr.levarlette.cle"] = sealed::toBase64(key);
  auto vault = makeVault();
  ASSERT_TRUE(vault->openWithSystemNow());
  EXPECT_FALSE(std::filesystem::exists(vault->descriptionPath()));
  EXPECT_EQ(vault->subKey("base"), sealed::subKey(key, "base"));
}

TEST_F(VaultTest, DescriptionWithoutSecretIsAnErrorAndCreatesNothing) {
  auto vault = makeVault();
  ASSERT_TRUE(vault->openWithSystemNow());
  store->entries.clear();  // a fresh keyring
  auto next = makeVault();
  try {
    next->openWithSystemNow();
    FAIL() << "opened without a key";
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "Clé du coffre introuvable dans le système");
  }
  EXPECT_TRUE(store->entries.empty());
  EXPECT_FALSE(next->isOpen());
}

TEST_F(VaultTest, BrokenDescriptionAndStoreErrorsArePassedOn) {
  auto vault = makeVault();
  std::filesystem::create_directories(vault->dataDir());
  std::ofstream(vault->descriptionPath()) << "[1, 2]";
  EXPECT_THROW(vault->openWithSystemNow(), StateError);
  std::ofstream(vault->descriptionPath()) << R"({"mode":"autre"})";  // anything but "phrase" is system mode
  store->failReads = true;
  EXPECT_THROW(vault->openWithSystemNow(), SecretStoreError);
  store->failReads = false;
  store->entries["fr.levarlette.cle"] = "pas du base64!";
  EXPECT_THROW(vault->openWithSystemNow(), ArgumentError);
}

TEST_F(VaultTest, PassphraseModeRoundTrip) {
  auto vault = makeVault();
  ASSERT_TRUE(vault->openWithSystemNow());
  const Bytes sub = vault->subKey("fichiers");
  vault->setPassphraseNow("correct horse");

  EXPECT_TRUE(vault->isLocked());
  EXPECT_TRUE(store->entries.empty());
  const auto json = readJson(vault->descriptionPath());
  ASSERT_TRUE(json.is_object());
  std::vector<std::string> members;
  for (auto it = json.begin(); it != json.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(json["mode"], "phrase");
  EXPECT_EQ(json["iterations"], 310000);
  EXPECT_EQ(sealed::fromBase64(json["sel"].get<std::string>()).size(), 16u);
  EXPECT_EQ(sealed::fromBase64(json["cle"].get<std::string>()).size(), 64u);
  // Member order as written: mode, sel, iterations, cle.
  const std::string text = readText(vault->descriptionPath());
  EXPECT_LT(text.find("\"mode\""), text.find("\"sel\""));
  EXPECT_LT(text.find("\"sel\""), text.find("\"iterations\""));
  EXPECT_LT(text.find("\"iterations\""), text.find("\"cle\""));

  // Next start.
  auto next = makeVault();
  EXPECT_FALSE(next->openWithSystemNow());
  EXPECT_FALSE(next->isOpen());
  EXPECT_FALSE(next->openWithPassphraseNow("correct horsE"));
  EXPECT_FALSE(next->openWithPassphraseNow(""));
  EXPECT_FALSE(next->isOpen());
  EXPECT_TRUE(next->openWithPassphraseNow("correct horse"));
  EXPECT_EQ(next->subKey("fichiers"), sub);

  // Back to system mode: the same key, in the store again.
  next->removePassphraseNow();
  EXPECT_FALSE(next->isLocked());
  EXPECT_EQ(readText(next->descriptionPath()), R"({"mode":"systeme"})");
  auto third = makeVault();
  ASSERT_TRUE(third->openWithSystemNow());
  EXPECT_EQ(third->subKey("fichiers"), sub);
}

// A desktop whose secret store cannot hold the key: the first run seals a new key under a
// passphrase instead, without the store; the next start asks for it. Never over an existing vault.
TEST_F(VaultTest, AFirstRunWithoutAStoreCreatesThePassphraseMode) {
  store->failReads = store->failWrites = store->failRemoves = true;
  auto vault = makeVault();
  EXPECT_FALSE(vault->exists());
  EXPECT_THROW(vault->openWithSystemNow(), SecretStoreError);
  EXPECT_FALSE(vault->exists());
  vault->createWithPassphraseNow("correct horse");
  EXPECT_TRUE(vault->isOpen());
  EXPECT_TRUE(vault->isLocked());
  EXPECT_EQ(readJson(vault->descriptionPath())["mode"], "phrase");
  const Bytes sub = vault->subKey("base");
  EXPECT_THROW(vault->createWithPassphraseNow("another one"), StateError);

  auto next = makeVault();
  EXPECT_FALSE(next->openWithSystemNow());  // the store is not asked in passphrase mode
  EXPECT_FALSE(next->openWithPassphraseNow("correct horsE"));
  EXPECT_TRUE(next->openWithPassphraseNow("correct horse"));
  EXPECT_EQ(next->subKey("base"), sub);

  store->failReads = store->failWrites = store->failRemoves = false;
  auto systemVault = makeVault();
  std::filesystem::remove(systemVault->descriptionPath());
  ASSERT_TRUE(systemVault->openWithSystemNow());
  EXPECT_THROW(systemVault->createWithPassphraseNow("correct horse"), StateError);
  EXPECT_EQ(readJson(systemVault->descriptionPath())["mode"], "systeme");
}

TEST_F(VaultTest, OpenWithPassphraseInSystemModeOpensFromTheStore) {
  auto vault = makeVault();
  EXPECT_TRUE(vault->openWithPassphraseNow("anything"));
  EXPECT_TRUE(vault->isOpen());
}

TEST_F(VaultTest, IncompleteOrDamagedPassphraseDescription) {
  auto vault = makeVault();
  ASSERT_TRUE(vault->openWithSystemNow());
  vault->setPassphraseNow("phrase de passe");
  auto json = readJson(vault->descriptionPath());

  auto missingSalt = json;
  missingSalt.erase("sel");
  std::ofstream(vault->descriptionPath()) << missingSalt.dump();
  EXPECT_THROW(makeVault()->openWithPassphraseNow("phrase de passe"), StateError);

  // A sealed key that is not a sealed blob counts as a wrong passphrase.
  auto notSealed = json;
  notSealed["cle"] = sealed::toBase64(sealed::toBytes("not a blob at all, just bytes......."));
  std::ofstream(vault->descriptionPath()) << notSealed.dump();
  EXPECT_FALSE(makeVault()->openWithPassphraseNow("phrase de passe"));
}

TEST_F(VaultTest, ClosedVaultRefusesKeyOperations) {
  auto vault = makeVault();
  for (auto op : std::vector<std::function<void()>>{
           [&] { vault->subKey("base"); },
           [&] { vault->encrypt({}); },
           [&] { vault->decrypt({}); },
           [&] { vault->setPassphraseNow("x"); },
           [&] { vault->removePassphraseNow(); },
       }) {
    try {
      op();
      ADD_FAILURE() << "no error";
    } catch (const StateError& e) {
      EXPECT_STREQ(e.what(), "Coffre fermé");
    }
  }
}

TEST_F(VaultTest, SetPassphraseKeepsTheStoreKeyWhenTheDescriptionCannotBeWritten) {
  auto vault = makeVault();
  ASSERT_TRUE(vault->openWithSystemNow());
  const auto secret = store->entries["fr.levarlette.cle"];
  // A folder in the way of the temporary file makes the write fail.
  std::filesystem::create_directories(vault->dataDir() / "coffre.json.tmp" / "x");
  EXPECT_ANY_THROW(vault->setPassphraseNow("phrase"));
  EXPECT_EQ(store->entries["fr.levarlette.cle"], secret);
  EXPECT_FALSE(vault->isLocked());
}

TEST_F(VaultTest, RemovePassphraseWritesTheStoreBeforeTheDescription) {
  auto vault = makeVault();
  ASSERT_TRUE(vault->openWithSystemNow());
  vault->setPassphraseNow("phrase");
  store->failWrites = true;
  EXPECT_THROW(vault->removePassphraseNow(), SecretStoreError);
  EXPECT_TRUE(vault->isLocked());  // still openable with the passphrase
  EXPECT_TRUE(makeVault()->openWithPassphraseNow("phrase"));
}

TEST_F(VaultTest, SettingsSealUsesTheSettingsSubKey) {
  auto vault = makeVault();
  ASSERT_TRUE(vault->openWithSystemNow());
  const Bytes blob = vault->encrypt(sealed::toBytes("{}"));
  EXPECT_EQ(Vault::openWith(vault->subKey("reglages"), blob), sealed::toBytes("{}"));
  EXPECT_EQ(vault->decrypt(blob), sealed::toBytes("{}"));
  EXPECT_THROW(Vault::openWith(vault->subKey("base"), blob), AuthenticationError);
}

TEST_F(VaultTest, AsynchronousOperationsRunOnAWorkerAndAnswerOnTheMainContext) {
  using kit::runUntilDone;
  auto vault = makeVault();
  EXPECT_TRUE(runUntilDone(vault->openWithSystem()));
  runUntilDone(vault->setPassphrase("phrase de passe"));
  EXPECT_TRUE(vault->isLocked());
  auto next = makeVault();
  EXPECT_FALSE(runUntilDone(next->openWithSystem()));
  EXPECT_FALSE(runUntilDone(next->openWithPassphrase("mauvaise")));
  EXPECT_TRUE(runUntilDone(next->openWithPassphrase("phrase de passe")));
  runUntilDone(next->removePassphrase());
  EXPECT_FALSE(next->isLocked());
  EXPECT_THROW(runUntilDone(makeVault()->setPassphrase("x")), StateError);
}

}  // namespace
}  // namespace brelo
