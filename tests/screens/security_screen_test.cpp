// The security screen under a display, against the in-process homeserver, with real clicks and
// typing: a first device makes the recovery key, a fresh login of the same account restores with
// it (and refuses a wrong one), a connected device checks it, a mandatory screen is left only
// through the skip dialog. Every state takes the theme's colours in both themes (written as review
// shots).
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <filesystem>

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
#include "theme_colours.h"

namespace brelo {
namespace {

using namespace std::chrono_literals;
using kit::runUntil;
using kit::runUntilDone;
using Step = SecurityScreen::_Step;

// The server is started with this token and device() registers with it; the two uses have to
// agree.
const char* kCode = "bague";
const char* kPassword = "mot-de-passe-long";

// Collects texts depth first, from mapped labels alone: the screen's steps can keep widgets that
// are not on display, and their texts must not satisfy a check.
void collectTexts(Gtk::Widget& widget, std::vector<std::string>& out) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget); label && label->get_mapped()) out.push_back(label->get_text());
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
    for (auto* child : container->get_children()) collectTexts(*child, out);
}

// The tests share one pattern: device() signs a session in, open() pushes the screen and waits for
// its first state, the clicks drive it, and result and closed tell how it was left.
class SecurityScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brelo::testing::initDisplay();
    // Theme and language are global to the process, so they are set again for each test; the
    // colour test ends in the dark theme, and the expected texts are the French ones.
    ActiveTheme::apply(Brightness::light);
    Langue::current().set("fr");
    // The vault's files go to the temporary folder and its secret to a fake store, so the
    // desktop's own keyring takes no part.
    vault = std::make_unique<Vault>(dir.path() / "data", std::make_shared<brelo::testing::FakeSecretStore>());
    ASSERT_TRUE(vault->openWithSystemNow());
    runUntilDone(EncryptedPrefs::install(*vault));
    devserver::Options options;
    options.registrationTokens = {kCode};
    server = devserver::Server::start(options);
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(600, 900);
    layers = std::make_unique<kit::WindowLayers>(std::make_unique<Gtk::Label>("accueil"));
    layers->attachTo(*window);
    window->show_all();
    input = std::make_unique<brelo::testing::RealInput>(*window);
  }
  // Screens before services, services before the server: each layer is destroyed while what it was
  // built on still exists. The loop runs between the steps to let work already queued finish. The
  // global preferences are then dropped, ahead of the vault they were installed on.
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

  // Registers or logs in, then waits for a sync and, with encryption on, checks that the device's
  // own keys reached the server. A second call with the same name and registering false gives a
  // second device of that account, with nothing in its stores.
  MatrixService& device(const std::string& name, bool registering, bool encrypted = true) {
    MatrixService::Options options;
    options.config = SessionConfig{server->baseUrl(), "localhost", "https://dl.example", "1.2.3"};
    // Without a crypto store the session has no encryption at all, which is how the tests reach
    // the screen's error state.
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
      EXPECT_TRUE(testing::ownKeysOnServer(*s.crypto()));
    }
    return s;
  }

  // Returns once the screen has left its loading step, so callers can check the first real step at
  // once. The navigator owns the screen; the pointer is good until it is popped.
  SecurityScreen* open(MatrixService& s, bool checkMode = false, bool mandatory = false) {
    result.reset();
    closed = false;
    auto screen = std::make_unique<SecurityScreen>(s, checkMode, mandatory, vault.get());
    SecurityScreen* raw = screen.get();
    // The coroutine is started on its own because it stays suspended for as long as the screen is
    // up; awaiting it here would keep the test from clicking anything.
    kit::spawn(pushAndWait(this, std::move(screen)), "écran");
    EXPECT_TRUE(runUntil([&] { return raw->step() != Step::loading; }, 20000));
    return raw;
  }
  // Takes the fixture as a plain argument so that it is kept in the coroutine's frame. The result
  // is stored ahead of the flag, so whoever sees closed can read it.
  static kit::Task<void> pushAndWait(SecurityScreenTest* self, std::unique_ptr<SecurityScreen> page) {
    self->result = co_await self->layers->navigator().push<bool>(std::move(page));
    self->closed = true;
  }
  bool shows(SecurityScreen& screen, const std::string& text) {
    std::vector<std::string> all;
    collectTexts(screen, all);
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  // True straight away if nothing is running, so call it after the input that starts the work. On
  // a timeout the failure is recorded but the calling test goes on.
  void waitIdle(SecurityScreen& screen) { ASSERT_TRUE(runUntil([&] { return !screen.busy(); }, 30000)); }
  Preferences& prefs() { return Preferences::instance(); }

  // Declared first and so destroyed last, after the vault whose files are inside it.
  brelo::testing::TempDir dir;
  std::unique_ptr<Vault> vault;
  std::unique_ptr<devserver::Server> server;
  std::vector<std::unique_ptr<MatrixService>> services;
  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<kit::WindowLayers> layers;
  std::unique_ptr<brelo::testing::RealInput> input;
  // Empty both while the screen is up and when it was left without an answer; the flag below tells
  // the two apart.
  std::optional<bool> result;
  bool closed = false;
};

TEST_F(SecurityScreenTest, AFirstDeviceMakesTheKeyAndAFreshLoginRestoresWithIt) {
  MatrixService& first = device("ana", true);
  SecurityScreen* screen = open(first);
  ASSERT_EQ(screen->step(), Step::create);
  EXPECT_TRUE(shows(*screen, "Scelle tes missives"));
  input->click(*screen->mainButton());
  ASSERT_TRUE(runUntil([&] { return screen->step() == Step::showKey; }, 30000));
  // The step and the end of the work are two separate conditions; the key and the preferences are
  // read when both hold.
  waitIdle(*screen);
  ASSERT_NE(screen->keyLabel(), nullptr);
  const std::string key = screen->keyLabel()->get_text();
  // Twelve groups of four are 48 characters, and the eleven separators between them make 59.
  EXPECT_EQ(key.size(), 59u) << "twelve groups of four";
  // Making the key records the date and marks it as not yet checked. The restore at the end of
  // this test turns that second mark to true.
  EXPECT_TRUE(prefs().getInt(RecoveryKeyHelper::kCreatedAt).has_value());
  EXPECT_EQ(prefs().getBool(RecoveryKeyHelper::kChecked), false);

  // "Terminé" waits for the tick box; "Copier" puts the key on the clipboard.
  EXPECT_FALSE(screen->doneButton()->get_sensitive());
  // The clipboard is filled through the display, so the test waits for a text to be there before
  // it compares.
  input->click(*screen->copyButton());
  ASSERT_TRUE(runUntil([&] { return Gtk::Clipboard::get()->wait_is_text_available(); }));
  EXPECT_EQ(Gtk::Clipboard::get()->wait_for_text(), key);
  input->click(*screen->storedBox());
  EXPECT_TRUE(screen->stored());
  EXPECT_TRUE(screen->doneButton()->get_sensitive());
  // Leaving through this button gives true, unlike the skip dialog of a mandatory screen, which
  // gives no result.
  input->click(*screen->doneButton());
  ASSERT_TRUE(runUntil([&] { return closed; }));
  EXPECT_EQ(result, true);

  // A fresh login of the same account: the identity exists, this device must restore it.
  MatrixService& second = device("ana", false);
  // The first screen is gone by now, so the pointer is replaced before it is used again.
  screen = open(second);
  ASSERT_EQ(screen->step(), Step::restore);
  // An empty field is refused during the click itself: the error is read with no wait, and the
  // screen has not become busy.
  input->click(*screen->mainButton());
  EXPECT_EQ(screen->error(), "Saisis ta clé de récupération.");
  EXPECT_FALSE(screen->busy());
  EXPECT_TRUE(shows(*screen, "Saisis ta clé de récupération."));

  std::string wrong = key;
  // Swaps the first character for another one: "E" becomes "F", and anything else becomes "E". The
  // length stays 59, so the refusal is not due to a missing part.
  wrong[0] = wrong[0] == 'E' ? 'F' : 'E';
  input->fill(screen->keyField(), wrong);
  input->click(*screen->mainButton());
  waitIdle(*screen);
  EXPECT_EQ(screen->error(), "Cette clé ne correspond pas à ton compte.");
  EXPECT_EQ(screen->keyField().get_text(), wrong) << "the typed text is kept";
  EXPECT_EQ(screen->step(), Step::restore);
  // A refused key must leave the device as it was, not half connected.
  EXPECT_FALSE(runUntilDone(second.cryptoState()).connected);

  // Two blanks before and one after, as a careless paste would leave them: the key must be
  // accepted all the same.
  input->fill(screen->keyField(), "  " + key + " ");
  input->click(*screen->mainButton());
  ASSERT_TRUE(runUntil([&] { return screen->step() == Step::done; }, 30000));
  waitIdle(*screen);
  EXPECT_TRUE(runUntilDone(second.cryptoState()).connected);
  EXPECT_EQ(screen->keyField().get_text(), "") << "the field is wiped once the key served";
  // The preferences are one instance for the process, shared by both devices here. A restore
  // proves that the user has the key, so the mark set to false by the first device is now true.
  EXPECT_EQ(prefs().getBool(RecoveryKeyHelper::kChecked), true);
  EXPECT_TRUE(shows(*screen, "Brelo est sécurisé"));
  EXPECT_TRUE(shows(*screen, "Verrou de Brelo")) << "the app lock tile";
}

// Keeps each name and secret it is asked to save, in order, so the test can tell a cancelled
// dialog from a confirmed one without touching a real password manager.
class RecordingPasswordManager : public PasswordManager {
 public:
  void save(const std::string& name, const std::string& secret) override { saved.emplace_back(name, secret); }
  std::vector<std::pair<std::string, std::string>> saved;
};

template <class W>
W* findWidget(Gtk::Widget& root, const std::function<bool(W&)>& match) {
  // The widget itself is tried before its children, and the first mapped match in depth-first
  // order wins. W cannot be deduced from a lambda, so callers name it, as in
  // findWidget<Gtk::Button>.
  if (auto* w = dynamic_cast<W*>(&root); w && w->get_mapped() && match(*w)) return w;
  if (auto* c = dynamic_cast<Gtk::Container*>(&root))
    for (auto* child : c->get_children())
      if (auto* found = findWidget<W>(*child, match)) return found;
  // Null means that nothing matching is on display; the tests use this to wait for a dialog to
  // close as well as to open.
  return nullptr;
}

// The label has to match byte for byte, down to the curly apostrophe and the ellipsis of some
// buttons.
Gtk::Button* buttonLabelled(Gtk::Widget& root, const std::string& label) {
  return findWidget<Gtk::Button>(root, [&](Gtk::Button& b) { return b.get_label() == label; });
}

// The three ways to put the key away, through the desktop's share sheet and password manager.
TEST_F(SecurityScreenTest, TheKeyIsPutAwayThroughTheShareSheetAndThePasswordManager) {
  auto manager = std::make_shared<RecordingPasswordManager>();
  // These hooks are static and outlive the test, so the old values are kept here and put back by
  // its last two statements.
  auto savedManager = RecoveryKeyHelper::passwordManager;
  RecoveryKeyHelper::passwordManager = manager;
  auto folder = dir.path() / "tmp";
  std::filesystem::create_directories(folder);
  auto savedFolder = RecoveryKeyHelper::tempFolder;
  // Captures the path by value, so the stored function does not depend on a local variable.
  RecoveryKeyHelper::tempFolder = [folder] { return folder; };
  MatrixService& s = device("gaia", true);
  SecurityScreen* screen = open(s);
  input->click(*screen->mainButton());
  ASSERT_TRUE(runUntil([&] { return screen->step() == Step::showKey; }, 30000));
  waitIdle(*screen);
  const std::string key = screen->keyLabel()->get_text();
  // The sheets and dialogs open in the same navigator as the screen, so searches start here and
  // not at the screen.
  kit::Navigator& nav = layers->navigator();

  // Share as text: the sheet shows the subject and the text, copies it, closes.
  input->click(*screen->shareButton());
  ASSERT_TRUE(runUntil([&] { return buttonLabelled(nav, "Fermer") != nullptr; }));
  std::vector<std::string> texts;
  collectTexts(nav, texts);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Ma clé de Brelo"), texts.end());
  const std::string text = RecoveryKeyHelper::shareText(key, s.client().userId());
  EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end());
  // The screen's own "Copier" is still mapped behind the sheet and has the same label. It is
  // excluded by its address, so the sheet's button is the one clicked.
  Gtk::Button* copy = findWidget<Gtk::Button>(nav, [&](Gtk::Button& b) {
    return b.get_label() == "Copier" && &b != screen->copyButton();
  });
  ASSERT_NE(copy, nullptr);
  input->click(*copy);
  // The clipboard must hold the whole shared text, not the bare key that the screen's own copy
  // button puts there.
  EXPECT_EQ(Gtk::Clipboard::get()->wait_for_text(), text);
  input->click(*buttonLabelled(nav, "Fermer"));
  // Waits for the sheet to be gone: it would otherwise lie over the next button to be clicked.
  ASSERT_TRUE(runUntil([&] { return !buttonLabelled(nav, "Fermer"); }));

  // The printable sheet: written in the private folder, offered as a file.
  input->click(*screen->pdfButton());
  ASSERT_TRUE(runUntil([&] { return buttonLabelled(nav, "Ouvrir") != nullptr; }));
  EXPECT_TRUE(std::filesystem::exists(folder / "cle-varlette.pdf"));
  EXPECT_NE(buttonLabelled(nav, "Enregistrer sur l’ordinateur…"), nullptr);
  input->click(*buttonLabelled(nav, "Fermer"));
  ASSERT_TRUE(runUntil([&] { return !buttonLabelled(nav, "Ouvrir"); }));

  // The password manager: cancelled, nothing is stored; saved, the pair is.
  input->click(*screen->passwordButton());
  ASSERT_TRUE(runUntil([&] { return buttonLabelled(nav, "Enregistrer") != nullptr; }));
  input->click(*buttonLabelled(nav, "Annuler"));
  ASSERT_TRUE(runUntil([&] { return !buttonLabelled(nav, "Enregistrer"); }));
  // Read after the dialog has closed, so a save made while closing would be seen.
  EXPECT_TRUE(manager->saved.empty());
  input->click(*screen->passwordButton());
  ASSERT_TRUE(runUntil([&] { return buttonLabelled(nav, "Enregistrer") != nullptr; }));
  // The key is in the entry whose text is masked, which tells it apart from an entry shown in
  // clear.
  Gtk::Entry* hidden = findWidget<Gtk::Entry>(nav, [](Gtk::Entry& e) { return !e.get_visibility(); });
  ASSERT_NE(hidden, nullptr);
  EXPECT_EQ(hidden->get_text(), key);
  // The focus is given after the dialog appears, so it is waited for and not read at once.
  ASSERT_TRUE(runUntil([&] { return hidden->is_focus(); })) << "the key is focused first";
  input->click(*buttonLabelled(nav, "Enregistrer"));
  // Saving goes on after the click, hence the wait for the first recorded pair. The account's user
  // id is part of the name, so keys of two accounts can be told apart.
  ASSERT_TRUE(runUntil([&] { return !manager->saved.empty(); }));
  EXPECT_EQ(manager->saved[0], std::make_pair("Clé de Brelo " + s.client().userId(), key));
  RecoveryKeyHelper::passwordManager = savedManager;
  RecoveryKeyHelper::tempFolder = savedFolder;
}

// The welcome by another device from the restore step: a failure keeps the step with its text;
// a device welcomed loads the state again.
TEST_F(SecurityScreenTest, TheWelcomeByAnotherDeviceFromTheRestoreStep) {
  MatrixService& first = device("hana", true);
  // Made through the service and not on screen: the account now has an identity, so the second
  // device opens on restore.
  const std::string key = runUntilDone(first.createRecoveryKey());
  MatrixService& second = device("hana", false);
  // A static hook as well: it is replaced for this test and put back at its end.
  auto saved = SecurityScreen::askWelcome;
  int asked = 0;
  bool fail = true;
  // A coroutine lambda reads its captures from the lambda object, so the hook must stay in place,
  // and the captured locals alive, until the last call has finished.
  SecurityScreen::askWelcome = [&](MatrixService& s, Gtk::Widget&) -> kit::Task<bool> {
    ++asked;
    // The exception travels through the task to the screen, which puts its text after "Accueil
    // impossible : ".
    if (fail) throw std::runtime_error("le QR code n’a pas été lu");
    // The other device hands the identity over (here: as the key would).
    co_await s.restoreWithRecoveryKey(key);
    co_return true;
  };
  SecurityScreen* screen = open(second);
  ASSERT_EQ(screen->step(), Step::restore);
  ASSERT_NE(screen->welcomeButton(), nullptr);
  EXPECT_TRUE(shows(*screen, "Ton compte est ouvert sur un autre appareil ?"));
  input->click(*screen->welcomeButton());
  waitIdle(*screen);
  EXPECT_EQ(screen->error(), "Accueil impossible : le QR code n’a pas été lu");
  EXPECT_EQ(screen->step(), Step::restore);
  fail = false;
  input->click(*screen->welcomeButton());
  ASSERT_TRUE(runUntil([&] { return screen->step() == Step::done; }, 30000));
  // One call for each click: the failure was not retried behind the user's back.
  EXPECT_EQ(asked, 2);
  SecurityScreen::askWelcome = saved;
}

TEST_F(SecurityScreenTest, AConnectedDeviceChecksTheKey) {
  MatrixService& s = device("bea", true);
  const std::string key = runUntilDone(s.createRecoveryKey());
  // Called here because the key was made through the service, without the screen's create step.
  runUntilDone(RecoveryKeyHelper::markCreated());
  SecurityScreen* screen = open(s, /*checkMode=*/true);
  ASSERT_EQ(screen->step(), Step::check);
  EXPECT_TRUE(shows(*screen, "As-tu bien gardé ta clé ?"));

  // The first 30 of the key's 59 characters: a key cut short gets the same refusal as a wrong one.
  input->fill(screen->keyField(), key.substr(0, 30));
  input->click(*screen->mainButton());
  waitIdle(*screen);
  EXPECT_EQ(screen->error(),
            "Ce n’est pas la bonne clé. Si tu ne la retrouves pas, garde bien ce téléphone : c’est lui qui pourra "
            "accueillir ton prochain téléphone.");
  EXPECT_EQ(prefs().getBool(RecoveryKeyHelper::kChecked), false) << "a wrong key changes nothing";

  input->fill(screen->keyField(), key);
  input->click(*screen->mainButton());
  ASSERT_TRUE(runUntil([&] { return screen->step() == Step::done; }, 30000));
  EXPECT_EQ(prefs().getBool(RecoveryKeyHelper::kChecked), true);
  EXPECT_EQ(layers->navigator().snackBar().currentText(), "C’est la bonne clé, bien gardée ✔");
  // The key is cleared from the field once it has been checked, as it is after a restore.
  EXPECT_EQ(screen->keyField().get_text(), "");

  // From done, back to the check with an empty field and no error.
  input->click(*screen->checkAgainButton());
  // No wait is needed: going back to the check happens during the click, without asking the
  // server.
  EXPECT_EQ(screen->step(), Step::check);
  EXPECT_FALSE(screen->error());

  // Without check mode, a connected device opens on done.
  layers->navigator().pop();
  // The wait must come before open(), which clears the flag. The first screen's coroutine could
  // otherwise set it afterwards and make the new screen look closed.
  ASSERT_TRUE(runUntil([&] { return closed; }));
  // The same device as above, this time without check mode, so the device's state alone decides
  // the step.
  screen = open(s);
  EXPECT_EQ(screen->step(), Step::done);
}

TEST_F(SecurityScreenTest, AMandatoryScreenIsLeftOnlyThroughTheSkipDialog) {
  MatrixService& s = device("cloe", true);
  SecurityScreen* screen = open(s, false, /*mandatory=*/true);
  ASSERT_EQ(screen->step(), Step::create);
  // With no back button, "Plus tard" is the way out offered on the page, and it goes through the
  // dialog.
  EXPECT_EQ(screen->backButton(), nullptr);
  ASSERT_NE(screen->laterButton(), nullptr);

  // Escape is refused and opens the dialog; "Je m’en occupe" stays.
  window->present();
  // Escape is tried as well as the buttons because the keyboard is another way to leave a page.
  input->key(GDK_KEY_Escape);
  ASSERT_TRUE(runUntil([&] {
    std::vector<std::string> texts;
    collectTexts(layers->navigator(), texts);
    return std::find(texts.begin(), texts.end(), "Continuer sans clé ?") != texts.end();
  }));
  EXPECT_FALSE(closed);
  Gtk::Button* handle = nullptr;
  Gtk::Button* later = nullptr;
  // Fills both pointers in one walk. It is a std::function so that it can call itself for the
  // children.
  std::function<void(Gtk::Widget&)> find = [&](Gtk::Widget& w) {
    if (auto* b = dynamic_cast<Gtk::Button*>(&w); b && b->get_mapped()) {
      if (b->get_label() == "Je m’en occupe") handle = b;
      if (b->get_label() == "Plus tard, je prends le risque") later = b;
    }
    if (auto* c = dynamic_cast<Gtk::Container*>(&w))
      for (auto* child : c->get_children()) find(*child);
  };
  find(layers->navigator());
  ASSERT_NE(handle, nullptr);
  input->click(*handle);
  // The condition is never true, so this runs the loop for the whole delay. A screen that closed
  // by mistake would have the time to do so before the next check.
  runUntil([] { return false; }, 100);
  EXPECT_FALSE(closed);

  // "Plus tard" opens it too; "Plus tard, je prends le risque" closes the screen without result.
  input->click(*screen->laterButton());
  runUntil([] { return false; }, 100);
  // The first dialog's buttons no longer count. Without this reset an old pointer would pass the
  // null check even if the second dialog had not opened.
  handle = later = nullptr;
  find(layers->navigator());
  ASSERT_NE(later, nullptr);
  input->click(*later);
  ASSERT_TRUE(runUntil([&] { return closed; }));
  // Closed with no value, where finishing the steps gives true: the caller can tell a skipped key
  // from a stored one.
  EXPECT_FALSE(result);
}

TEST_F(SecurityScreenTest, AStateThatCannotBeReadShowsTheErrorAndRetries) {
  // This session was made without a crypto store, so reading the encryption state fails each time.
  MatrixService& plain = device("dina", true, /*encrypted=*/false);
  SecurityScreen* screen = open(plain);
  ASSERT_EQ(screen->step(), Step::error);
  EXPECT_EQ(screen->error(),
            "Impossible de lire l’état du chiffrement : Le chiffrement n'est pas disponible sur cet appareil.");
  input->click(*screen->mainButton());
  // The step is already error before the click, so it proves nothing by itself; with the screen
  // idle again, the retry has run and failed in the same way.
  ASSERT_TRUE(runUntil([&] { return screen->step() == Step::error && !screen->busy(); }));
  EXPECT_EQ(screen->mainButton()->get_label(), "Réessayer");
}

// Every state of the screen in both themes takes the theme's colours (the page's background
// over the window's black, buttons, cards, texts); the drawings are written as review shots
// under the build folder (security-shots/).
TEST_F(SecurityScreenTest, EveryStateTakesTheThemesColours) {
  // Made once and used in both themes: it has no encryption, so its screen gives the error state
  // each time.
  MatrixService& plain = device("fanny", true, false);
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    ActiveTheme::apply(b);
    // The shots must not mix two themes, so the new scheme has to be in force before a screen is
    // opened.
    ASSERT_TRUE(runUntil([&] { return ActiveTheme::scheme() == pelsotScheme(b); }));
    const std::string theme = b == Brightness::light ? "clair" : "sombre";
    // Draws a frame first, so that colours and picture come from the current state. The names join
    // state and theme: "creer" in the light theme gives "creer-clair".
    auto shoot = [&](SecurityScreen& screen, const std::string& name) {
      input->frame();
      brelo::testing::expectThemeColours(screen, pelsotScheme(b), name + "-" + theme);
      brelo::testing::writeShot(screen, "security-shots", name + "-" + theme);
    };
    // Pops the screen and waits for its coroutine to end, so the next open() starts from clean
    // flags.
    auto close = [&] {
      layers->navigator().pop();
      ASSERT_TRUE(runUntil([&] { return closed; }));
    };
    // A new account for each theme, "elsa-clair" then "elsa-sombre": one that already had an
    // identity would not open on the create step again.
    MatrixService& first = device("elsa-" + theme, true);
    SecurityScreen* screen = open(first, false, true);
    shoot(*screen, "creer");
    input->click(*screen->mainButton());
    ASSERT_TRUE(runUntil([&] { return screen->step() == Step::showKey; }, 30000));
    waitIdle(*screen);
    shoot(*screen, "cle");
    // The box comes first: "Terminé" cannot be clicked until it is ticked.
    input->click(*screen->storedBox());
    input->click(*screen->doneButton());
    ASSERT_TRUE(runUntil([&] { return closed; }));
    MatrixService& second = device("elsa-" + theme, false);
    screen = open(second);
    // A text that is no key at all brings up the error drawn in the restore shot.
    input->fill(screen->keyField(), "pas la cle");
    input->click(*screen->mainButton());
    waitIdle(*screen);
    shoot(*screen, "restaurer-erreur");
    close();
    // The first device made the key and is connected, so check mode opens on the check; without
    // that mode, further down, the same device opens on done.
    screen = open(first, true);
    shoot(*screen, "verifier");
    close();
    screen = open(first);
    shoot(*screen, "securise");
    close();
    screen = open(plain);
    shoot(*screen, "erreur");
    close();
  }
}

}  // namespace
}  // namespace brelo
