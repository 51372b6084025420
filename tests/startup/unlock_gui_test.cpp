// Passphrase mode under a real display: the start-up stops on the unlock screen, which refuses
// a wrong passphrase and opens the vault with the right one, and the root view follows.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cstdlib>
#include <filesystem>

#include "platform/fake_secret_store.h"
#include "kit/main_loop.h"
#include "kit/task.h"
#include "platform/encrypted_prefs.h"
#include "theme/pelsot_theme.h"
#include "theme/theme_choice.h"
#include "startup/application.h"
#include "startup/desktop_startup.h"
#include "startup/gtk_desktop_shell.h"
#include "platform/vault.h"
#include "screens/unlock_screen.h"
#include "screens/varlette_app.h"

namespace brelo {
namespace {

namespace fs = std::filesystem;

using kit::runUntil;

template <typename W>
W* shownAs(GtkWidget* view) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(view));
  return child ? dynamic_cast<W*>(Glib::wrap(child)) : nullptr;
}

TEST(UnlockScreenInTheStartUp, RefusesAWrongPassphraseAndOpensWithTheRightOne) {
  char pattern[] = "/tmp/brelo-unlock-test-XXXXXX";
  fs::path home = mkdtemp(pattern);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("LC_ALL", "fr_FR.UTF-8", 1);
  fs::path dataDir = Vault::defaultDataDir();
  fs::create_directories(dataDir);
  auto secrets = std::make_shared<testing::FakeSecretStore>();
  {
    Vault first(dataDir, secrets);
    ASSERT_TRUE(first.openWithSystemNow());
    first.setPassphraseNow("bonne phrase");
  }
  // The vault on the test's folder and its fake secret store, in place of the system's.
  AppContext::Substitutes substitutes;
  substitutes.set<Vault>(std::make_unique<Vault>(dataDir, secrets));

  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref(window);  // read after the quit destroys it
  GtkWidget* view = gtk_event_box_new();
  startApplication(view, std::move(substitutes));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);

  ASSERT_TRUE(runUntil([&] { return shownAs<UnlockScreen>(view) != nullptr; }));
  UnlockScreen* screen = shownAs<UnlockScreen>(view);
  EXPECT_FALSE(Vault::instance().isOpen());

  // Enter on an empty field does nothing.
  screen->field().activate();
  EXPECT_FALSE(screen->model().busy());

  screen->field().set_text("mauvaise phrase");
  screen->field().activate();
  EXPECT_TRUE(screen->model().busy());
  EXPECT_FALSE(screen->button().get_sensitive());
  ASSERT_TRUE(runUntil([&] { return !screen->model().busy(); }));
  EXPECT_EQ(screen->errorLabel().get_text(), "Phrase de passe incorrecte");
  EXPECT_EQ(screen->field().get_text(), "");
  EXPECT_FALSE(Vault::instance().isOpen());

  screen->field().set_text("bonne phrase");
  screen->button().clicked();
  ASSERT_TRUE(runUntil([&] { return shownAs<VarletteApp>(view) != nullptr; }));
  EXPECT_TRUE(Vault::instance().isOpen());
  ASSERT_TRUE(runUntil([&] { return applicationShell()->tray().installed(); }));
  // No tray host of the StatusNotifierItem protocol on this bus: the older tray icon stands in.
  EXPECT_TRUE(runUntil([&] { return applicationShell()->tray().usesFallback(); }, 5000));

  // The theme follows the user's choice, which is kept in the sealed settings.
  kit::runUntilDone(ThemeChoice::set(ThemeMode::dark));
  EXPECT_EQ(ActiveTheme::brightness(), Brightness::dark);
  EXPECT_EQ(Preferences::instance().getString("theme"), "dark");
  kit::runUntilDone(ThemeChoice::set(ThemeMode::light));
  EXPECT_EQ(ActiveTheme::brightness(), Brightness::light);

  // With a tray shown, closing only hides the window (tests/startup/tray_quit_test.py). Here
  // nothing shows the tray icon (no XEmbed tray on this display either): the window could never
  // come back, so closing quits, the orderly way.
  EXPECT_FALSE(applicationShell()->tray().shown());
  bool destroyed = false;
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer flag) { *static_cast<bool*>(flag) = true; }),
                   &destroyed);
  gtk_window_close(GTK_WINDOW(window));
  ASSERT_TRUE(runUntil([&] { return DesktopStartup::instance().quitting() && destroyed; }));
  EXPECT_FALSE(applicationShell()->tray().installed());
  g_object_unref(window);
  fs::remove_all(home);
}

}  // namespace
}  // namespace brelo
