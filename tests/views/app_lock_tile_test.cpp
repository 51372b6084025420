// The app lock tile under a display: the vault switched to its passphrase and back, the passphrase
// changed, and the refusals (too short, different, cancelled) that leave everything as it was.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "../platform/fake_secret_store.h"
#include "../platform/temp_dir.h"
#include "kit/main_loop.h"
#include "kit/navigator.h"
#include "kit/window_layers.h"
#include "l10n/langue.h"
#include "platform/vault.h"
#include "views/app_lock_tile.h"
#include "views/text_prompt.h"

namespace brelo {
namespace {

using kit::runUntil;

// Drives an AppLockTile as a user would, over a real Vault in a temporary directory and a fake
// secret store. The tile opens its prompts through the window's navigator; answer() fills or
// cancels the one on top, and waitForSnack() waits for the outcome. The tests then compare the
// widgets, the open vault and what was stored. The vault must be open before the tile is built on
// it, and results that come through the GTK main loop are awaited with runUntil.
class LockTile : public ::testing::Test {
 protected:
  void SetUp() override {
    gtk_init(nullptr, nullptr);
    Gtk::Main::init_gtkmm_internals();
    // The snack texts awaited by the tests are the French ones.
    Langue::current().set("fr");
    secrets = std::make_shared<testing::FakeSecretStore>();
    vault = std::make_unique<Vault>(dir.path() / "data", secrets);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a vault that did
    // not open.
    ASSERT_TRUE(vault->openWithSystemNow());
    window = std::make_unique<Gtk::Window>();
    auto page = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    // The container owns the managed tile; this pointer must not be used once TearDown has dropped
    // the layers.
    tile = Gtk::manage(new AppLockTile(vault.get()));
    page->pack_start(*tile, false, false);
    page->show_all();
    layers = std::make_unique<kit::WindowLayers>(std::move(page));
    layers->attachTo(*window);
    window->show_all();
  }
  void TearDown() override {
    // The layers go while the window they are attached to still exists, and both go before the
    // vault the tile points to.
    layers.reset();
    window.reset();
  }

  kit::Navigator& nav() { return layers->navigator(); }
  TextPromptDialog* dialog() { return dynamic_cast<TextPromptDialog*>(nav().topRoute()); }
  // Answers the prompt on show (none: cancels it) and waits for it to close.
  void answer(std::optional<std::string> text) {
    ASSERT_TRUE(runUntil([&] { return dialog() != nullptr; }));
    if (text) {
      dialog()->field().set_text(*text);
      dialog()->actionButton().clicked();
    } else {
      dialog()->cancelButton().clicked();
    }
    // Without this wait, a second answer() in a row could find the first prompt still on top and
    // type into it.
    ASSERT_TRUE(runUntil([&] { return nav().modalCount() == 0; }));
  }
  void waitForSnack(const std::string& text) {
    EXPECT_TRUE(runUntil([&] { return nav().snackBar().currentText() == text; }, 20000))
        << nav().snackBar().currentText();
  }

  testing::TempDir dir;
  std::shared_ptr<testing::FakeSecretStore> secrets;
  std::unique_ptr<Vault> vault;
  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<kit::WindowLayers> layers;
  AppLockTile* tile = nullptr;
};

TEST_F(LockTile, OnThenChangedThenOff) {
  EXPECT_EQ(tile->locked(), false);
  EXPECT_FALSE(tile->lockSwitch().get_active());
  EXPECT_TRUE(tile->lockSwitch().get_sensitive());
  EXPECT_FALSE(tile->changeButton().get_visible());

  // On: a passphrase of exactly 8 characters, typed twice.
  tile->lockSwitch().set_active(true);
  ASSERT_TRUE(runUntil([&] { return dialog() != nullptr; }));
  EXPECT_TRUE(runUntil([&] { return !tile->lockSwitch().get_active(); }));  // not until the vault says so
  // 4 + 1 + 3 = 8: the space counts as a character.
  answer("huit car");
  answer("huit car");
  waitForSnack("Verrou mis");
  EXPECT_TRUE(vault->isLocked());
  EXPECT_TRUE(tile->lockSwitch().get_active());
  EXPECT_TRUE(tile->changeButton().get_visible());
  EXPECT_FALSE(secrets->entries.count(Vault::kSecretKeyName));
  {
    // A second Vault on the same directory and store shows what was saved, not what the first one
    // holds in memory.
    Vault reopened(dir.path() / "data", secrets);
    EXPECT_TRUE(reopened.openWithPassphraseNow("huit car"));
  }

  // Changed: the new passphrase opens the vault, the old one no longer does.
  tile->changeButton().clicked();
  answer("une autre phrase");
  answer("une autre phrase");
  waitForSnack("Phrase de passe changée");
  {
    Vault reopened(dir.path() / "data", secrets);
    EXPECT_FALSE(reopened.openWithPassphraseNow("huit car"));
    EXPECT_TRUE(reopened.openWithPassphraseNow("une autre phrase"));
  }

  // Off: no passphrase asked; the key goes back to the secret store.
  tile->lockSwitch().set_active(false);
  waitForSnack("Verrou retiré");
  EXPECT_EQ(nav().modalCount(), 0u);
  EXPECT_FALSE(vault->isLocked());
  EXPECT_FALSE(tile->lockSwitch().get_active());
  EXPECT_FALSE(tile->changeButton().get_visible());
  EXPECT_TRUE(secrets->entries.count(Vault::kSecretKeyName));
}

TEST_F(LockTile, RefusalsChangeNothing) {
  struct Case {
    const char* what;
    // An entry without a value cancels its prompt.
    std::vector<std::optional<std::string>> answers;
    std::string snack;
  };
  const Case cases[] = {
      {"seven characters, refused before the second prompt", {"sept ca"}, "Trop courte : au moins 8 caractères."},
      {"two different entries", {"première phrase", "seconde phrase"}, "Les deux phrases ne sont pas identiques."},
      {"first prompt cancelled", {std::nullopt}, ""},
      {"second prompt cancelled", {"première phrase", std::nullopt}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A message left by the previous case must not be taken for this one's.
    nav().snackBar().hideCurrent();
    tile->lockSwitch().set_active(true);
    for (const auto& a : c.answers) answer(a);
    if (!c.snack.empty()) waitForSnack(c.snack);
    // The condition is never true, so the loop turns for the whole delay and a late prompt or
    // switch change shows in the checks below.
    runUntil([] { return false; }, 50);
    EXPECT_EQ(nav().modalCount(), 0u);
    EXPECT_FALSE(vault->isLocked());
    EXPECT_FALSE(tile->lockSwitch().get_active());
    EXPECT_TRUE(tile->lockSwitch().get_sensitive());
  }
}

}  // namespace
}  // namespace brelo
