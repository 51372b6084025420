// The security screen against the independent client (matrix-js-sdk with its Rust crypto under
// Node, tests/matrix/jsinterop, each peer its own process), with real clicks and typing: the key
// the screen makes restores the peer's fresh login, which reads a message sent before; and the
// key of an identity the peer made restores a fresh login of ours through the screen, after a
// wrong key was refused with the user's text.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "../matrix/crypto/js_peer.h"
#include "../matrix/crypto/own_keys.h"
#include "../platform/fake_secret_store.h"
#include "../platform/temp_dir.h"
#include "devserver.h"
#include "kit/navigator.h"
#include "kit/window_layers.h"
#include "l10n/langue.h"
#include "login_ui.h"
#include "matrix/crypto/crypto_session.h"
#include "matrix/crypto/crypto_store.h"
#include "matrix/store.h"
#include "platform/encrypted_prefs.h"
#include "platform/vault.h"
#include "screens/security_screen.h"
#include "services/keys/recovery_key_helper.h"
#include "services/session/matrix_service.h"
#include "theme/pelsot_theme.h"

namespace brelo {
namespace {

using namespace std::chrono_literals;
using kit::runUntil;
using kit::runUntilDone;
using Step = SecurityScreen::_Step;

// SetUp gives this token to the server and device() sends it when it registers an account, so both
// ends follow this one constant.
const char* kCode = "bague";
// The Node peer gets the same password spelled out in its command lines below, so a change here
// has to be made there too.
const char* kPassword = "mot-de-passe-long";

// Walks the tree depth first and keeps the labels in the order they are met. Labels that are not
// mapped are left out, so a text belonging to a hidden step does not count as shown.
void collectTexts(Gtk::Widget& widget, std::vector<std::string>& out) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget); label && label->get_mapped()) out.push_back(label->get_text());
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
    for (auto* child : container->get_children()) collectTexts(*child, out);
}

// Each test gets its own server, vault and window. device() adds sessions, open() pushes the
// screen for one of them, and pushAndWait() records how that screen was left.
class SecurityScreenJs : public ::testing::Test {
 protected:
  // The order matters: the display comes before any widget, the vault is open before the
  // preferences are installed on it, and the server runs before device() asks for its address.
  void SetUp() override {
    brelo::testing::initDisplay();
    ActiveTheme::apply(Brightness::light);
    Langue::current().set("fr");
    vault = std::make_unique<Vault>(dir.path() / "data", std::make_shared<brelo::testing::FakeSecretStore>());
    ASSERT_TRUE(vault->openWithSystemNow());
    runUntilDone(EncryptedPrefs::install(*vault));
    devserver::Options options;
    options.registrationTokens = {kCode};
    server = devserver::Server::start(options);
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(600, 900);
    // A plain label is the bottom page, so the navigator has something to come back to when the
    // screen is popped.
    layers = std::make_unique<kit::WindowLayers>(std::make_unique<Gtk::Label>("accueil"));
    layers->attachTo(*window);
    window->show_all();
    input = std::make_unique<brelo::testing::RealInput>(*window);
  }
  // The widgets go first, because a pushed screen was given a reference to one of the services.
  // The loop is then drained, the services go, and the server stops last so that they still have
  // it while they are destroyed.
  void TearDown() override {
    layers.reset();
    window.reset();
    kit::runPending();
    services.clear();
    kit::runPending();
    server->stop();
    Preferences::resetInstance();
    EncryptedPrefs::setInstance(nullptr);
  }

  // Each call makes a new service with its own empty stores, so two calls with one name are two
  // devices of the same account. The reference stays valid as the vector grows, since the vector
  // holds pointers.
  MatrixService& device(const std::string& name, bool registering, bool encrypted = true) {
    MatrixService::Options options;
    options.config = SessionConfig{server->baseUrl(), "localhost", "https://dl.example", "1.2.3"};
    if (encrypted) {
      options.cryptoStore = std::make_shared<matrix::crypto::MemoryCryptoStore>();
      options.pickleKey = std::string(32, 'k');
    }
    services.push_back(MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), std::move(options)));
    MatrixService& s = *services.back();
    if (registering)
      runUntilDone(s.registerAccount(name, kPassword, kCode));
    else
      runUntilDone(s.login(name, kPassword));
    runUntilDone(s.client().waitForNextSync(10s));
    if (encrypted) {
      // EXPECT and not ASSERT: the fatal form returns without a value, which does not compile in a
      // function that returns a reference.
      EXPECT_TRUE(testing::ownKeysOnServer(*s.crypto()));
    }
    return s;
  }

  // Both flags are cleared first, so that the end of an earlier screen is not taken for the end of
  // this one. The returned pointer does not own the screen: the navigator does, and the pointer
  // must not be used once the screen is popped.
  SecurityScreen* open(MatrixService& s, bool checkMode = false, bool mandatory = false) {
    result.reset();
    closed = false;
    auto screen = std::make_unique<SecurityScreen>(s, checkMode, mandatory, vault.get());
    SecurityScreen* raw = screen.get();
    kit::spawn(pushAndWait(this, std::move(screen)), "écran");
    EXPECT_TRUE(runUntil([&] { return raw->step() != Step::loading; }, 20000));
    return raw;
  }
  // Static, with the fixture passed as an argument, so the pointer and the page live in the
  // coroutine's own frame while it is suspended. The result is written before the flag: a test
  // that waits for closed then reads a settled result.
  static kit::Task<void> pushAndWait(SecurityScreenJs* self, std::unique_ptr<SecurityScreen> page) {
    self->result = co_await self->layers->navigator().push<bool>(std::move(page));
    self->closed = true;
  }
  // The whole text of a label must be equal; a part of it does not match.
  bool shows(SecurityScreen& screen, const std::string& text) {
    std::vector<std::string> all;
    collectTexts(screen, all);
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  // Holds at once when no work is running, so the click that starts the work must already have
  // been handled. A failed ASSERT here ends this helper and not the test that called it.
  void waitIdle(SecurityScreen& screen) { ASSERT_TRUE(runUntil([&] { return !screen.busy(); }, 30000)); }
  Preferences& prefs() { return Preferences::instance(); }

  brelo::testing::TempDir dir;
  std::unique_ptr<Vault> vault;
  std::unique_ptr<devserver::Server> server;
  std::vector<std::unique_ptr<MatrixService>> services;
  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<kit::WindowLayers> layers;
  std::unique_ptr<brelo::testing::RealInput> input;
  std::optional<bool> result;
  bool closed = false;
};

TEST_F(SecurityScreenJs, TheKeyMadeOnScreenRestoresTheIndependentClient) {
  ASSERT_TRUE(test::jsPeerInstalled()) << "the peer's packages are missing: run scripts/setup";
  MatrixService& ours = device("lou", true);
  auto nest = runUntilDone(ours.ensureNest());
  ASSERT_TRUE(nest);
  // The room has to be known and encrypted before the message is sent: a message sent in the clear
  // would be readable by the peer without any restored key.
  ASSERT_TRUE(runUntil([&] { return ours.client().room(*nest) && ours.client().room(*nest)->isEncrypted(); }, 30000));
  runUntilDone(ours.client().sendText(*nest, "écrit avant la clé"));

  SecurityScreen* screen = open(ours);
  ASSERT_EQ(screen->step(), Step::create);
  input->click(*screen->mainButton());
  ASSERT_TRUE(runUntil([&] { return screen->step() == Step::showKey; }, 30000));
  waitIdle(*screen);
  // Read from the label, so the peer is given exactly what a user would copy down from the screen.
  const std::string key = screen->keyLabel()->get_text();

  std::string output;
  // The key is shown in groups, hence the quoting that keeps it one argument. The callback runs
  // our pending main loop work while the peer's process is at work. This local hides the fixture's
  // member of the same name.
  nlohmann::json result = test::runJsPeer("restore_peer.mjs " + test::shellQuoted(server->baseUrl()) +
                                              " lou mot-de-passe-long " + test::shellQuoted(key) + " " +
                                              test::shellQuoted(*nest),
                                          output, [] { kit::runPending(); });
  // Checked before the fields are read; the peer's output is printed with each failure, since its
  // process has no other way to tell what went wrong here.
  ASSERT_TRUE(result.is_object()) << output;
  EXPECT_TRUE(result["crossSigningReady"].get<bool>()) << output;
  EXPECT_TRUE(result["backupTrusted"].get<bool>()) << output;
  EXPECT_EQ(result["body"], "écrit avant la clé") << output;
}

TEST_F(SecurityScreenJs, AFreshLoginRestoresTheIndependentClientsIdentityOnScreen) {
  ASSERT_TRUE(test::jsPeerInstalled()) << "the peer's packages are missing: run scripts/setup";
  // The account exists (registered without encryption here); the peer makes its identity and
  // writes a message before our device exists.
  device("jo", true, /*encrypted=*/false);
  std::string output;
  nlohmann::json made = test::runJsPeer(
      "identity_peer.mjs " + test::shellQuoted(server->baseUrl()) + " jo mot-de-passe-long", output,
      [] { kit::runPending(); });
  ASSERT_TRUE(made.is_object()) << output;
  const std::string key = made["recoveryKey"].get<std::string>();
  const std::string roomId = made["roomId"].get<std::string>();

  // A login to the account the peer has already given an identity, so the screen must open on
  // restore and not on create.
  MatrixService& ours = device("jo", false);
  SecurityScreen* screen = open(ours);
  ASSERT_EQ(screen->step(), Step::restore);
  std::string wrong = key;
  // Changes the last character alone, so the length and the grouping stay right: a final "a"
  // becomes "b", and any other ending becomes "a". The result therefore differs from the key in
  // each case.
  wrong[wrong.size() - 1] = wrong.back() == 'a' ? 'b' : 'a';
  input->fill(screen->keyField(), wrong);
  input->click(*screen->mainButton());
  waitIdle(*screen);
  EXPECT_EQ(screen->error(), "Cette clé ne correspond pas à ton compte.");
  EXPECT_TRUE(shows(*screen, "Cette clé ne correspond pas à ton compte."));

  // Typed in the same screen after the refusal, which shows that a failed try does not block the
  // next one.
  input->fill(screen->keyField(), key);
  input->click(*screen->mainButton());
  ASSERT_TRUE(runUntil([&] { return screen->step() == Step::done; }, 60000));
  EXPECT_TRUE(runUntilDone(ours.cryptoState()).connected);
  // The peer's message, whose key reached this device only through the backup.
  ASSERT_TRUE(runUntil(
      [&] {
        // Looked up again on each round, since the room is null until a sync brings it. An event
        // that is still encrypted has the type m.room.encrypted, so asking for m.room.message with
        // its body waits for the decrypted text.
        const matrix::Room* room = ours.client().room(roomId);
        if (!room) return false;
        for (const matrix::Event* e : room->timeline().eventsNewestFirst())
          if (e->type() == "m.room.message" && e->body() == "message de js") return true;
        return false;
      },
      30000));
}

}  // namespace
}  // namespace brelo
