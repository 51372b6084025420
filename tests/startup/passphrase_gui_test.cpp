// The first run on a desktop whose secret store cannot hold the vault's key, under a real display
// with real typing and clicks: instead of a failure screen, the start-up offers the passphrase
// mode (the store's own error only in the technical log); a short or mismatched passphrase is
// refused, a good one creates the vault in passphrase mode and the root view follows.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "kit/main_loop.h"
#include "platform/fake_secret_store.h"
#include "platform/vault.h"
#include "screens/login_ui.h"
#include "screens/passphrase_start_screen.h"
#include "screens/varlette_app.h"
#include "startup/application.h"

namespace brelo {
namespace {

namespace fs = std::filesystem;

using kit::runUntil;

template <typename W>
W* shownAs(GtkWidget* view) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(view));
  return child ? dynamic_cast<W*>(Glib::wrap(child)) : nullptr;
}

std::string accessibleName(Gtk::Widget& widget) {
  const char* name = atk_object_get_name(gtk_widget_get_accessible(GTK_WIDGET(widget.gobj())));
  return name ? name : "";
}

TEST(PassphraseStartInTheStartUp, ASecretStoreThatFailsOnTheFirstRunLeadsToThePassphraseMode) {
  char pattern[] = "/tmp/brelo-passphrase-start-XXXXXX";
  fs::path home = mkdtemp(pattern);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("LC_ALL", "fr_FR.UTF-8", 1);
  fs::path dataDir = Vault::defaultDataDir();
  fs::create_directories(dataDir);
  // A desktop whose store has no default collection: reading finds nothing, writing fails.
  auto secrets = std::make_shared<testing::FakeSecretStore>();
  secrets->failWrites = true;
  // The vault on the test's folder and its fake secret store, in place of the system's.
  AppContext::Substitutes substitutes;
  substitutes.set<Vault>(std::make_unique<Vault>(dataDir, secrets));

  testing::initDisplay();
  Gtk::Window window;
  window.set_default_size(600, 800);
  GtkWidget* view = gtk_event_box_new();
  startApplication(view, std::move(substitutes));
  gtk_container_add(GTK_CONTAINER(window.gobj()), view);
  window.show_all();
  testing::RealInput input(window);

  ASSERT_TRUE(runUntil([&] { return shownAs<PassphraseStartScreen>(view) != nullptr; }, 20000));
  PassphraseStartScreen* screen = shownAs<PassphraseStartScreen>(view);
  input.frame();
  // The first field has the focus and is named by its label.
  EXPECT_TRUE(screen->field().is_focus());
  EXPECT_EQ(accessibleName(screen->field()), "Phrase de passe");
  EXPECT_EQ(accessibleName(screen->againField()), "La même, une seconde fois");
  EXPECT_FALSE(Vault::instance().isOpen());

  // Too short, then two that differ: refused on the screen, nothing written.
  input.type("court");
  input.fill(screen->againField(), "court");
  input.click(screen->button());
  EXPECT_EQ(screen->errorLabel().get_text(), "Trop courte : au moins 8 caractères.");
  input.fill(screen->field(), "une longue phrase");
  input.fill(screen->againField(), "une autre phrase");
  input.click(screen->button());
  EXPECT_EQ(screen->errorLabel().get_text(), "Les deux phrases ne sont pas identiques.");
  EXPECT_FALSE(Vault::instance().exists());

  input.fill(screen->againField(), "une longue phrase");
  input.click(screen->button());
  ASSERT_TRUE(runUntil([&] { return shownAs<VarletteApp>(view) != nullptr; }, 30000));
  EXPECT_TRUE(Vault::instance().isOpen());
  EXPECT_TRUE(Vault::instance().isLocked());
  EXPECT_TRUE(secrets->entries.empty());
  // The next start asks for this passphrase.
  Vault next(dataDir, secrets);
  EXPECT_FALSE(next.openWithSystemNow());
  EXPECT_TRUE(next.openWithPassphraseNow("une longue phrase"));

  // The store's own words went to the technical log only.
  std::string journal;
  ASSERT_TRUE(runUntil([&] {
    std::ifstream in(dataDir / "journal.txt");
    journal.assign(std::istreambuf_iterator<char>(in), {});
    return journal.find("trousseau indisponible") != std::string::npos;
  }));
  EXPECT_NE(journal.find("Trousseau du système indisponible"), std::string::npos) << journal;
  fs::remove_all(home);
}

}  // namespace
}  // namespace brelo
