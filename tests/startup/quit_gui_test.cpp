// The program's quit, as the runner asks for it on the terminate signal: settings changed just
// before it are on disk when the window goes, and the temporary files are removed.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kit/main_loop.h"
#include "kit/task.h"
#include "platform/encrypted_prefs.h"
#include "platform/fake_secret_store.h"
#include "platform/vault.h"
#include "startup/application.h"
#include "startup/gtk_desktop_shell.h"
#include "startup/temporary_files.h"

namespace brelo {
namespace {

namespace fs = std::filesystem;

using kit::runUntil;

TEST(QuitApplication, WritesTheSettingsChangedJustBeforeAndCleansUp) {
  char pattern[] = "/tmp/brelo-quit-test-XXXXXX";
  fs::path home = mkdtemp(pattern);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  fs::path dataDir = Vault::defaultDataDir();
  fs::create_directories(dataDir);
  auto secrets = std::make_shared<testing::FakeSecretStore>();
  // The vault on the test's folder and its fake secret store, in place of the system's.
  AppContext::Substitutes substitutes;
  substitutes.set<Vault>(std::make_unique<Vault>(dataDir, secrets));

  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window);
  bool destroyed = false;
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer flag) { *static_cast<bool*>(flag) = true; }),
                   &destroyed);
  GtkWidget* view = gtk_event_box_new();
  startApplication(view, std::move(substitutes));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);

  // The start-up is over once the tray is in place (its last step).
  ASSERT_TRUE(runUntil([&] { return applicationShell()->tray().installed(); }, 60000));
  fs::path temp = privateTempDir();
  fs::create_directories(temp / "missives");
  std::ofstream(temp / "missives" / "piece.pdf") << "x";

  // Chained writes: each one starts only after the previous one ended, on later turns of the loop.
  for (int i = 1; i <= 3; ++i) {
    kit::spawn([i]() -> kit::Task<void> { co_await Preferences::instance().setString("essai", std::to_string(i)); },
               "essai");
  }
  quitApplication();
  ASSERT_TRUE(runUntil([&] { return destroyed; }, 60000));

  auto reread = EncryptedPrefs::load(Vault::instance());
  const PrefValue* value = reread->find("reglage.essai");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::get<std::string>(*value), "3");
  EXPECT_FALSE(fs::exists(temp / "missives"));
  EXPECT_FALSE(fs::exists(dataDir / (std::string(EncryptedPrefs::kFileName) + ".tmp")));

  g_object_unref(window);
  fs::remove_all(home);
}

}  // namespace
}  // namespace brelo
