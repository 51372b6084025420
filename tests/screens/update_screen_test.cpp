// The update screen under a display, against the download site stand-in: the check, the new
// release's card, an install with its progress ending in the quit, a failure's line, and the test
// release installed after its confirmation.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <glib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "download_site.h"
#include "kit/main_loop.h"
#include "kit/navigator.h"
#include "kit/window_layers.h"
#include "l10n/langue.h"
#include "screens/update_screen.h"

namespace brelo {
namespace {

namespace fs = std::filesystem;
using kit::runUntil;

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// GLib allocates the hex digest, so it is copied into a std::string before g_free. The length
// comes from data.size(), so a zero byte in the input does not cut it short.
std::string sha256(const std::string& data) {
  gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string out = hex;
  g_free(hex);
  return out;
}

// Walks the widget tree depth first and keeps only mapped labels, so a text sitting in a hidden
// part does not count as shown. A container is entered whether mapped or not; the labels answer
// for themselves.
void collectTexts(Gtk::Widget& widget, std::vector<std::string>& out) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget); label && label->get_mapped()) out.push_back(label->get_text());
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
    for (auto* child : container->get_children()) collectTexts(*child, out);
}

// Each test calls describe() to publish the releases before open(), which waits for the check that
// reads them. Relaunch and quit are replaced by recorders, so an install can run to its end
// without stopping the test process.
class UpdateScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gtk_init(nullptr, nullptr);
    // No Gtk::Main object is made, so the gtkmm wrapper types must be registered by hand before
    // the first widget is created.
    Gtk::Main::init_gtkmm_internals();
    Langue::current().set("fr");
    // The process id keeps test processes running at the same time apart; remove_all then clears
    // what an earlier process with the same id may have left.
    root = fs::temp_directory_path() / ("brelo-update-screen-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "site" / "tmp");
    // With chunkBytes at 4096 below, these 200000 bytes make 48 full chunks and one of 3392. The
    // content also differs from "ancienne", so a replaced program can be told from the old one.
    installer = std::string(200000, 'P');
    writeFile(root / "site" / "Brelo-1.4.0.AppImage", installer);
    writeFile(root / "apps" / "Brelo.AppImage", "ancienne");
    standins::DownloadSite::Options options;
    options.folder = root / "site";
    options.chunkBytes = 4096;
    site = standins::DownloadSite::start(options);

    UpdateService::Settings settings;
    settings.site = site->baseUrl();
    settings.installedVersion = "1.3.0";
    settings.appImage = root / "apps" / "Brelo.AppImage";
    settings.tempFolder = [this] { return root / "site" / "tmp"; };
    settings.relaunch = [this](const fs::path& program) { relaunched = program; };
    // The co_return makes this lambda a coroutine, which finishes as soon as it has counted the
    // call.
    settings.quit = [this]() -> kit::Task<void> {
      ++quits;
      co_return;
    };
    service = std::make_unique<UpdateService>(settings);

    window = std::make_unique<Gtk::Window>();
    window->set_default_size(600, 800);
    layers = std::make_unique<kit::WindowLayers>(std::make_unique<Gtk::Label>("accueil"));
    layers->attachTo(*window);
    window->show_all();
  }
  void TearDown() override {
    // The screen was given a raw pointer to service. The layers go now, while service lives on
    // until the fixture's members are destroyed.
    layers.reset();
    window.reset();
    site.reset();
    fs::remove_all(root);
  }

  // The release's version is free, but the file name and checksum stay those of the one installer
  // on the site. So "1.3.0" describes an up-to-date program even though the file is named 1.4.0.
  // Without a second argument no test/version.json is written.
  void describe(const std::string& stable, const std::string& test = "") {
    nlohmann::json linux{{"version", stable}, {"fichier", "Brelo-1.4.0.AppImage"}, {"sha256", sha256(installer)},
                         {"notes", {"Des pelsots plus rapides", "Moins de plumes perdues"}}};
    writeFile(root / "site" / "version.json", nlohmann::json{{"ordinateur", {{"linux", linux}}}}.dump());
    if (!test.empty()) {
      linux["version"] = test;
      // The braces around a single string make a one-element JSON array, the same shape as the
      // stable notes.
      linux["notes"] = {"Essai de la roue"};
      writeFile(root / "site" / "test" / "version.json", nlohmann::json{{"ordinateur", {{"linux", linux}}}}.dump());
    }
  }

  // The navigator takes ownership of the screen, so the raw pointer is taken before the move and
  // is good only while the screen stays open.
  UpdateScreen* open() {
    auto screen = std::make_unique<UpdateScreen>(service.get());
    UpdateScreen* raw = screen.get();
    kit::spawn(layers->navigator().push<bool>(std::move(screen)), "écran");
    EXPECT_TRUE(runUntil([&] { return raw->checked(); }));
    // The condition never holds, so this only keeps the main loop turning up to the limit of 50.
    // It lets the new labels get mapped, without which collectTexts() would skip them.
    runUntil([] { return false; }, 50);
    return raw;
  }
  std::vector<std::string> texts(UpdateScreen& screen) {
    std::vector<std::string> out;
    collectTexts(screen, out);
    return out;
  }
  bool shows(UpdateScreen& screen, const std::string& text) {
    auto all = texts(screen);
    return std::find(all.begin(), all.end(), text) != all.end();
  }

  fs::path root;
  std::string installer;
  std::unique_ptr<standins::DownloadSite> site;
  std::unique_ptr<UpdateService> service;
  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<kit::WindowLayers> layers;
  // Empty until an install calls relaunch, so comparing it with a path also proves that the call
  // was made.
  std::optional<fs::path> relaunched;
  int quits = 0;
};

TEST_F(UpdateScreenTest, NewReleaseInstalledWithProgress) {
  describe("1.4.0");
  UpdateScreen* screen = open();
  EXPECT_TRUE(shows(*screen, "Version installée : 1.3.0"));
  EXPECT_TRUE(shows(*screen, "🕊️ Nouvelle version 1.4.0"));
  EXPECT_TRUE(shows(*screen, "• Des pelsots plus rapides"));
  EXPECT_FALSE(shows(*screen, "✔ Tu as la dernière version."));
  ASSERT_NE(screen->updateButton(), nullptr);
  EXPECT_EQ(screen->updateButton()->get_label(), "Mettre à jour");
  // describe() got no test version, so there is nothing for this button to install.
  EXPECT_FALSE(screen->testButton());

  std::vector<double> seen;
  screen->updateButton()->clicked();
  ASSERT_TRUE(runUntil([&] {
    // Progress is sampled each time the condition is evaluated, and before quits is looked at. The
    // last value is therefore the one standing when the quit is noticed.
    if (screen->progress()) seen.push_back(*screen->progress());
    return quits == 1;
  }));
  EXPECT_EQ(relaunched, root / "apps" / "Brelo.AppImage");
  ASSERT_FALSE(seen.empty());
  EXPECT_DOUBLE_EQ(seen.back(), 1.0);
  std::ifstream in(root / "apps" / "Brelo.AppImage", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), installer);
}

TEST_F(UpdateScreenTest, UpToDateThenAFailureLine) {
  describe("1.3.0");
  UpdateScreen* screen = open();
  EXPECT_TRUE(shows(*screen, "✔ Tu as la dernière version."));
  EXPECT_FALSE(screen->updateButton());

  // The next check then gets a 404 for the description, after a first one that succeeded.
  fs::remove(root / "site" / "version.json");
  ASSERT_NE(screen->checkButton(), nullptr);
  screen->checkButton()->clicked();
  // Waiting for the error alone could stop while the check is still running, before the button is
  // expected to be usable again.
  ASSERT_TRUE(runUntil([&] { return screen->error().has_value() && !screen->checking(); }));
  runUntil([] { return false; }, 50);
  EXPECT_TRUE(shows(*screen, "Impossible de joindre le serveur de Brelo : HTTP 404"));
  EXPECT_FALSE(shows(*screen, "✔ Tu as la dernière version."));
  EXPECT_TRUE(screen->checkButton()->get_sensitive());
}

TEST_F(UpdateScreenTest, TestReleaseAfterConfirmation) {
  describe("1.3.0", "1.5.0-beta.2");
  UpdateScreen* screen = open();
  EXPECT_TRUE(shows(*screen, "🧪 Version de test 1.5.0-beta.2"));
  EXPECT_TRUE(shows(*screen, "• Essai de la roue"));
  ASSERT_NE(screen->testButton(), nullptr);

  // "Annuler" leaves everything as it was; "Installer" installs.
  screen->testButton()->clicked();
  ASSERT_TRUE(runUntil([&] { return layers->navigator().modalCount() == 1; }));
  // Collects the buttons of the top route in child order. The walker is a std::function because it
  // has to call itself through its own captured name. A dialog must be open, since topRoute() is
  // dereferenced.
  auto buttons = [&] {
    std::vector<Gtk::Button*> out;
    std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
      if (auto* b = dynamic_cast<Gtk::Button*>(&w)) out.push_back(b);
      if (auto* c = dynamic_cast<Gtk::Container*>(&w))
        for (auto* child : c->get_children()) walk(*child);
    };
    walk(*layers->navigator().topRoute());
    return out;
  };
  auto dialogButtons = buttons();
  ASSERT_EQ(dialogButtons.size(), 2u);
  EXPECT_EQ(dialogButtons[0]->get_label(), "Annuler");
  dialogButtons[0]->clicked();
  ASSERT_TRUE(runUntil([&] { return layers->navigator().modalCount() == 0; }));
  // Keeps the loop turning after the dialog has closed, so that an install started by mistake
  // would have time to show.
  runUntil([] { return false; }, 50);
  EXPECT_FALSE(screen->installing());
  EXPECT_EQ(quits, 0);

  screen->testButton()->clicked();
  ASSERT_TRUE(runUntil([&] { return layers->navigator().modalCount() == 1; }));
  // The second click opens a new dialog, so the buttons are collected again; the earlier pointers
  // belong to the closed one.
  dialogButtons = buttons();
  EXPECT_EQ(dialogButtons[1]->get_label(), "Installer");
  dialogButtons[1]->clicked();
  ASSERT_TRUE(runUntil([&] { return quits == 1; }));
  EXPECT_EQ(relaunched, root / "apps" / "Brelo.AppImage");
}

}  // namespace
}  // namespace brelo
