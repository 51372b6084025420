// The whole start-up in process, under a display, against the in-process homeserver: the
// session is created from the vault's database before the first screen, the login screen comes
// first, registration and login with real typing reach the home's place, presence follows the
// window, the password question answers an interactive authentication, an invitation link while
// logged in shows "Tu as déjà ton nid", logout brings the login screen back, and quitting leaves
// the settings written whole.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cstdlib>
#include <filesystem>

#include "../matrix/crypto/own_keys.h"
#include "devserver.h"
#include "kit/main_loop.h"
#include "kit/navigator.h"
#include "kit/task.h"
#include "platform/encrypted_prefs.h"
#include "platform/facilities/deep_links.h"
#include "platform/fake_secret_store.h"
#include "platform/vault.h"
#include "matrix/crypto/crypto_session.h"
#include "matrix/crypto/crypto_store.h"
#include "matrix/crypto/verification.h"
#include "matrix/store.h"
#include "screens/device_welcome_screen.h"
#include "screens/login_screen.h"
#include "screens/login_ui.h"
#include "screens/security_screen.h"
#include "screens/varlette_app.h"
#include "services/session/invite_service.h"
#include "services/session/matrix_service.h"
#include "startup/application.h"
#include "startup/desktop_startup.h"
#include "views/text_prompt.h"

namespace brelo {
namespace {

namespace fs = std::filesystem;
using kit::runUntil;

template <typename W>
W* shownAs(GtkWidget* view) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(view));
  return child ? dynamic_cast<W*>(Glib::wrap(child)) : nullptr;
}

Gtk::Widget* findNamed(Gtk::Widget* root, const std::string& name) {
  if (!root) return nullptr;
  if (root->get_name() == name) return root;
  if (auto* container = dynamic_cast<Gtk::Container*>(root))
    for (auto* child : container->get_children())
      if (auto* found = findNamed(child, name)) return found;
  return nullptr;
}

TEST(SessionInTheStartUp, RegisterLogOutLogInWithThePasswordQuestionAndAnInvitationWhileLoggedIn) {
  testing::initDisplay();
  devserver::Options serverOptions;
  serverOptions.registrationTokens = {"sesame"};
  auto server = devserver::Server::start(serverOptions);

  char pattern[] = "/tmp/brelo-session-test-XXXXXX";
  fs::path home = mkdtemp(pattern);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("LC_ALL", "fr_FR.UTF-8", 1);
  ::setenv("BRELO_HOMESERVER_ADDRESS", server->baseUrl().c_str(), 1);
  ::setenv("BRELO_SERVER_NAME", "localhost", 1);
  fs::create_directories(Vault::defaultDataDir());
  auto secrets = std::make_shared<testing::FakeSecretStore>();
  // The vault on the test's folder and its fake secret store, in place of the system's.
  AppContext::Substitutes substitutes;
  substitutes.set<Vault>(std::make_unique<Vault>(Vault::defaultDataDir(), secrets));

  Gtk::Window window;
  window.set_default_size(700, 900);
  GtkWidget* view = gtk_event_box_new();
  startApplication(view, std::move(substitutes));
  gtk_container_add(GTK_CONTAINER(window.gobj()), view);
  window.show_all();
  testing::RealInput input(window);

  ASSERT_TRUE(runUntil([&] { return shownAs<VarletteApp>(view) != nullptr; }, 20000));
  VarletteApp* app = shownAs<VarletteApp>(view);
  MatrixService* session = applicationSession();
  ASSERT_NE(session, nullptr);
  auto login = [&] { return dynamic_cast<LoginScreen*>(app->layers().navigator().topPage()); };
  int securityScreens = 0;
  auto homeShown = [&] {
    auto* top = app->layers().navigator().topPage();
    // On a device without the account's keys the home's first check opens the mandatory
    // security screen over it; the user skips it here.
    if (dynamic_cast<SecurityScreen*>(top) && top->get_mapped()) {
      ++securityScreens;
      app->layers().navigator().pop();
      return false;
    }
    return top && top->get_name() == "brelo-home-place" && top->get_mapped();
  };
  ASSERT_TRUE(runUntil([&] { return login() && login()->mainButton().get_mapped(); }));

  // Registration, typed.
  input.click(login()->switchButton());
  input.fill(login()->user().entry, "Aline");
  input.fill(login()->password().entry, "mot-de-passe-long");
  input.fill(login()->confirmation().entry, "mot-de-passe-long");
  input.fill(login()->code().entry, "sesame");
  input.key(GDK_KEY_Return);
  ASSERT_TRUE(runUntil([&] { return homeShown() && securityScreens == 1; }, 20000));
  EXPECT_EQ(session->client().userId(), "@aline:localhost");
  // The code is kept once the registration is through, after the screen was replaced.
  EXPECT_TRUE(runUntil([&] { return InviteService::instance().savedRing() == "sesame"; }));
  // The window is in front: the user is online.
  const std::string presence = "presence/{userId}/status";
  EXPECT_TRUE(runUntil([&] { return server->requestCount(presence) > 0; }, 5000));
  EXPECT_EQ(session->client().syncPresence(), "online");

  // The homeserver asks for the password again: the kept one answers once, then the question.
  auto request = std::make_shared<matrix::UiaRequest>("s1", std::vector<std::string>{"m.login.password"});
  kit::runUntilDone(session->handleUiaRequest(request));
  EXPECT_EQ(request->state(), matrix::UiaRequest::State::answered);
  auto again = std::make_shared<matrix::UiaRequest>("s1", std::vector<std::string>{"m.login.password"});
  kit::spawn(session->handleUiaRequest(again), "test");
  TextPromptDialog* question = nullptr;
  ASSERT_TRUE(runUntil([&] {
    question = dynamic_cast<TextPromptDialog*>(app->layers().navigator().topRoute());
    return question && question->field().get_mapped();
  }));
  EXPECT_FALSE(question->field().get_visibility());
  input.click(question->field());
  input.type("mot-de-passe-long");
  input.click(question->actionButton());
  ASSERT_TRUE(runUntil([&] { return again->state() == matrix::UiaRequest::State::answered; }));

  // An invitation link while logged in: the dialog, once, and no code left pending.
  facilities::DeepLinks::instance().deliver("levarlette://inscription?bague=autre");
  ASSERT_TRUE(runUntil([&] { return app->layers().navigator().modalCount() == 1; }));
  EXPECT_EQ(InviteService::instance().pendingCode.value(), std::nullopt);
  app->layers().navigator().pop();
  ASSERT_TRUE(runUntil([&] { return app->layers().navigator().modalCount() == 0; }));

  // Logout from the home's place, then log in again.
  Gtk::Widget* logout = findNamed(app->layers().navigator().topPage(), "brelo-logout");
  ASSERT_NE(logout, nullptr);
  input.click(*logout);
  ASSERT_TRUE(runUntil([&] { return login() && login()->mainButton().get_mapped(); }, 20000));
  EXPECT_FALSE(session->isLoggedIn());
  input.fill(login()->user().entry, "aline");
  input.fill(login()->password().entry, "mot-de-passe-long");
  input.key(GDK_KEY_Return);
  ASSERT_TRUE(runUntil([&] { return homeShown() && securityScreens == 2; }, 20000));

  // The new-device welcome, started by the start-up, follows the session across the logout: a
  // request from another device of the user opens it over the home; the security screen can
  // open it on a new device.
  EXPECT_TRUE(static_cast<bool>(SecurityScreen::askWelcome));
  {
    MatrixService::Options options;
    options.config = SessionConfig{server->baseUrl(), "localhost", "https://dl.example", "0.1.0"};
    options.cryptoStore = std::make_shared<matrix::crypto::MemoryCryptoStore>();
    options.pickleKey = std::string(32, 'k');
    auto other = MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), std::move(options));
    kit::runUntilDone(other->login("aline", "mot-de-passe-long"));
    ASSERT_NE(other->verifications(), nullptr);
    ASSERT_NE(session->verifications(), nullptr);
    ASSERT_TRUE(testing::ownKeysOnServer(*other->crypto()));
    kit::runUntilDone(
        other->verifications()->requestToDevice(session->client().userId(), session->client().deviceId()));
    ASSERT_TRUE(runUntil(
        [&] { return dynamic_cast<DeviceWelcomeScreen*>(app->layers().navigator().topPage()) != nullptr; }, 20000));
    app->layers().navigator().pop();
    ASSERT_TRUE(runUntil([&] { return homeShown(); }, 5000));
  }

  // Hidden, the user goes offline.
  window.hide();
  EXPECT_TRUE(runUntil([&] { return session->client().syncPresence() == "offline"; }));

  server->stop();
  // Quitting waits for the settings writes in flight (the login's among them): none is left
  // half-written, the last change is on disk, and the folder then goes whole.
  kit::runUntilDone(DesktopStartup::instance().quit());
  EXPECT_FALSE(fs::exists(Vault::defaultDataDir() / "reglages.chiffres.tmp"));
  EXPECT_TRUE(EncryptedPrefs::load(Vault::instance())->_select("") == EncryptedPrefs::instance()._select(""));
  std::error_code error;
  fs::remove_all(home, error);
  EXPECT_FALSE(error) << error.message();
}

}  // namespace
}  // namespace brelo
