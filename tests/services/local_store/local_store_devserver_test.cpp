// The automatic keeping against the in-process homeserver: a user sends an encrypted attachment
// into an encrypted direct chat; the other user's store keeps it on its own, downloaded,
// checked, decrypted and sealed again on disk, and serves it back; the sender's own store keeps
// nothing of its own message.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "../../platform/fake_secret_store.h"
#include "../../platform/temp_dir.h"
#include "../../matrix/crypto/own_keys.h"
#include "devserver.h"
#include "kit/main_loop.h"
#include "l10n/langue.h"
#include "matrix/crypto/crypto_session.h"
#include "matrix/crypto/crypto_store.h"
#include "matrix/store.h"
#include "platform/encrypted_prefs.h"
#include "platform/vault.h"
#include "services/local_store/local_store.h"
#include "services/session/matrix_service.h"

using namespace brelo;
using namespace std::chrono_literals;
using kit::runUntilDone;

namespace {

const char* kCode = "bague";
const char* kPassword = "mot-de-passe-long";

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class LocalStoreDevserver : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Options options;
    options.registrationTokens = {kCode};
    server = devserver::Server::start(options);
    vault = std::make_unique<Vault>(dir.path() / "data", std::make_shared<brelo::testing::FakeSecretStore>());
    ASSERT_TRUE(vault->openWithSystemNow());
    runUntilDone(EncryptedPrefs::install(*vault));
    Langue::current().set("fr");
  }
  void TearDown() override {
    stores.clear();
    services.clear();
    kit::runPending();
    server->stop();
    Preferences::resetInstance();
    EncryptedPrefs::setInstance(nullptr);
  }

  MatrixService& user(const std::string& name) {
    MatrixService::Options options;
    options.config = SessionConfig{server->baseUrl(), "localhost", "https://dl.example", "1.2.3"};
    options.cryptoStore = std::make_shared<matrix::crypto::MemoryCryptoStore>();
    options.pickleKey = std::string(32, 'k');
    services.push_back(MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), std::move(options)));
    MatrixService& s = *services.back();
    runUntilDone(s.registerAccount(name, kPassword, kCode));
    runUntilDone(s.client().waitForNextSync(10s));
    EXPECT_TRUE(brelo::testing::ownKeysOnServer(*s.crypto()));
    return s;
  }
  LocalStore& storeOf(MatrixService& s, const std::string& folder) {
    LocalStore::Setup setup;
    setup.vault = vault.get();
    setup.folder = dir.path() / "data" / folder;
    setup.tempFolder = [this] { return dir.path(); };
    stores.push_back(std::make_unique<LocalStore>(setup));
    runUntilDone(stores.back()->init(s.client()));
    return *stores.back();
  }
  // Runs the main loop (the syncs, the store's downloads) until `done`, for up to 30 s.
  static bool syncUntil(MatrixService&, const std::function<bool()>& done) { return kit::runUntil(done, 30000); }

  brelo::testing::TempDir dir;
  std::unique_ptr<devserver::Server> server;
  std::unique_ptr<Vault> vault;
  std::vector<std::unique_ptr<MatrixService>> services;
  std::vector<std::unique_ptr<LocalStore>> stores;
};

TEST_F(LocalStoreDevserver, AnEncryptedAttachmentFromAFriendIsKeptOnItsOwn) {
  MatrixService& ana = user("ana");
  MatrixService& bob = user("bob");
  LocalStore& anaStore = storeOf(ana, "colis-ana");
  LocalStore& bobStore = storeOf(bob, "colis-bob");
  runUntilDone(anaStore.setAutoSave(AutoSave::always));
  runUntilDone(bobStore.setAutoSave(AutoSave::always));

  const std::string room = runUntilDone(ana.startDirectChat("bob"));
  ASSERT_TRUE(syncUntil(bob, [&] { return bob.client().room(room) != nullptr; }));
  runUntilDone(bob.client().joinRoom(room));
  ASSERT_TRUE(syncUntil(ana, [&] {
    const matrix::Room* r = ana.client().room(room);
    return r && r->isEncrypted() && r->members({matrix::Membership::Join}).size() == 2;
  }));

  // A picture, encrypted before it leaves: the homeserver only ever holds the ciphertext.
  std::string picture = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 5000; ++i) picture += static_cast<char>(i * 7);
  matrix::crypto::EncryptedUpload upload = runUntilDone(ana.crypto()->uploadEncrypted(picture, "carte du col.png"));
  nlohmann::json content = {{"msgtype", "m.image"},
                            {"body", "carte du col.png"},
                            {"file", upload.file},
                            {"info", {{"mimetype", "image/png"}, {"size", picture.size()}}}};
  const std::string id = runUntilDone(ana.client().sendMessage(room, content));

  ASSERT_TRUE(syncUntil(bob, [&] { return bobStore.has(id) && !bobStore.draining(); }));
  auto kept = runUntilDone(bobStore.read(id));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->bytes, picture);
  EXPECT_EQ(kept->name, "carte du col.png");
  EXPECT_EQ(kept->mimeType, "image/png");
  ASSERT_EQ(bobStore.entries().size(), 1u);
  EXPECT_EQ(bobStore.entries()[0].roomId, room);
  // Sealed again on this machine: the picture's bytes are nowhere in the clear.
  const std::string onDisk = readAll(bobStore.entries()[0].path);
  EXPECT_TRUE(onDisk.starts_with("VLT1"));
  EXPECT_EQ(onDisk.find(picture.substr(0, 64)), std::string::npos);

  // The sender's own message is not kept automatically by the sender.
  ASSERT_TRUE(syncUntil(ana, [&] {
    const matrix::Room* r = ana.client().room(room);
    const matrix::Event* e = r ? r->timeline().find(id) : nullptr;
    return e && !e->isLocalEcho();
  }));
  EXPECT_FALSE(anaStore.has(id));
  EXPECT_EQ(anaStore.count(), 0u);
}

// The sync decrypts nothing itself (as when more events arrive at once than its budget): the
// attachment arrives sealed and is opened just after, in place; it is kept once readable.
TEST_F(LocalStoreDevserver, AnAttachmentDecryptedAfterItsArrivalIsKeptToo) {
  MatrixService& ana = user("ana");
  MatrixService& bob = user("bob");
  bob.crypto()->setSyncDecryptBudget(0);
  LocalStore& bobStore = storeOf(bob, "colis-bob");
  runUntilDone(bobStore.setAutoSave(AutoSave::always));

  const std::string room = runUntilDone(ana.startDirectChat("bob"));
  ASSERT_TRUE(syncUntil(bob, [&] { return bob.client().room(room) != nullptr; }));
  runUntilDone(bob.client().joinRoom(room));
  ASSERT_TRUE(syncUntil(ana, [&] {
    const matrix::Room* r = ana.client().room(room);
    return r && r->isEncrypted() && r->members({matrix::Membership::Join}).size() == 2;
  }));
  const std::string document = "un compte rendu de réunion, en clair nulle part";
  matrix::crypto::EncryptedUpload upload = runUntilDone(ana.crypto()->uploadEncrypted(document, "compte rendu.txt"));
  const std::string id = runUntilDone(ana.client().sendMessage(
      room, {{"msgtype", "m.file"}, {"body", "compte rendu.txt"}, {"file", upload.file}, {"info", {{"mimetype", "text/plain"}}}}));
  ASSERT_TRUE(syncUntil(bob, [&] { return bobStore.has(id) && !bobStore.draining(); }));
  EXPECT_EQ(runUntilDone(bobStore.read(id))->bytes, document);
  EXPECT_EQ(bobStore.count(), 1u);
}

}  // namespace
