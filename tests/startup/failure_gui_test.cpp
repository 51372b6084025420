// A start-up step that fails leaves the user with the failure screen: the cause, the log path
// and "Quitter", which ends the program; no later step runs.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "kit/task.h"
#include "kit/main_loop.h"
#include "startup/application.h"
#include "startup/gtk_desktop_shell.h"
#include "screens/startup_failure_screen.h"

namespace brelo {
namespace {

namespace fs = std::filesystem;

using kit::runUntil;

TEST(StartupFailure, ShowsTheCauseAndTheLogAndQuits) {
  char pattern[] = "/tmp/brelo-failure-test-XXXXXX";
  fs::path home = mkdtemp(pattern);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  fs::path dataDir = home / "data" / "fr.levarlette.LeVarlette";
  fs::create_directories(dataDir);
  std::ofstream(dataDir / "coffre.json") << "{ pas du json";


  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window);
  GtkWidget* view = gtk_event_box_new();
  startApplication(view);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);

  StartupFailureScreen* screen = nullptr;
  ASSERT_TRUE(runUntil([&] {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(view));
    screen = child ? dynamic_cast<StartupFailureScreen*>(Glib::wrap(child)) : nullptr;
    return screen != nullptr;
  }));
  std::string cause = screen->causeLabel().get_text();
  std::string log = screen->logLabel().get_text();
  EXPECT_NE(cause.find("coffre.json illisible"), std::string::npos) << cause;
  EXPECT_NE(log.find((dataDir / "journal.txt").string()), std::string::npos) << log;
  // The technical log started first and recorded the failure as uncaught.
  std::string journal;
  ASSERT_TRUE(runUntil([&] {
    std::ifstream in(dataDir / "journal.txt");
    journal.assign(std::istreambuf_iterator<char>(in), {});
    return journal.find("coffre.json illisible") != std::string::npos;
  }));
  EXPECT_NE(journal.find("[Plantage] Erreur non rattrapée"), std::string::npos) << journal;
  // No later step ran: no tray, and the close button still closes.
  EXPECT_FALSE(applicationShell()->tray().installed());

  screen->quitButton().clicked();
  ASSERT_TRUE(runUntil([&] { return gtk_widget_in_destruction(window) || !gtk_widget_get_visible(window); }));
  g_object_unref(window);
  fs::remove_all(home);
}

}  // namespace
}  // namespace brelo
