// The root view on a real session against the in-process homeserver, driven with real clicks
// and typing: the login screen first, registration with a wrong then a right code, a wrong
// password then the right one, logout while the server is down, and a code from a link.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <random>

#include "devserver.h"
#include "kit/navigator.h"
#include "l10n/langue.h"
#include "login_ui.h"
#include "matrix/store.h"
#include "screens/login_screen.h"
#include "screens/varlette_app.h"
#include "services/session/invite_service.h"
#include "services/session/matrix_service.h"
#include "theme/pelsot_theme.h"

namespace brelo {
namespace {

using kit::runUntil;
const char* kCode = "sesame-du-nid";

std::string unique(const std::string& stem) {
  static std::mt19937 rng{std::random_device{}()};
  return stem + std::to_string(rng() % 1000000);
}

class SessionFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::initDisplay();
    Langue::current().set("fr");
    ActiveTheme::apply(Brightness::light);
    devserver::Options options;
    options.registrationTokens = {kCode};
    server = devserver::Server::start(options);
    MatrixService::Options sessionOptions;
    sessionOptions.config = SessionConfig{server->baseUrl(), "localhost", "https://dl.example", "0.1.0"};
    session = MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), sessionOptions);
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(600, 900);
    app = std::make_unique<VarletteApp>(*session, invites);
    window->add(*app);
    window->show_all();
    input = std::make_unique<testing::RealInput>(*window);
    ASSERT_TRUE(runUntil([&] { return login() && login()->mainButton().get_mapped(); }));
  }
  void TearDown() override {
    app.reset();
    window.reset();
    session.reset();
    kit::runPending();
    server->stop();
  }

  LoginScreen* login() { return dynamic_cast<LoginScreen*>(app->layers().navigator().topPage()); }
  bool homeShown() {
    Gtk::Widget* top = app->layers().navigator().topPage();
    return top && top->get_name() == "brelo-home-place" && top->get_mapped();
  }
  void submitted() {
    ASSERT_TRUE(runUntil([&] { return homeShown() || (login() && !login()->model().busy()); }, 15000));
  }

  std::unique_ptr<devserver::Server> server;
  std::unique_ptr<MatrixService> session;
  InviteService invites;
  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<VarletteApp> app;
  std::unique_ptr<testing::RealInput> input;
};

TEST_F(SessionFlow, RegisterWithAWrongThenTheRightCodeThenLogOutAndBackIn) {
  const std::string name = unique("Aline");
  input->click(login()->switchButton());
  input->fill(login()->user().entry, name);
  input->fill(login()->password().entry, "mot-de-passe-long");
  input->fill(login()->confirmation().entry, "mot-de-passe-long");
  input->fill(login()->code().entry, "pas-le-bon");
  input->click(login()->mainButton());
  submitted();
  ASSERT_NE(login(), nullptr);
  EXPECT_EQ(login()->errorLabel().get_text(), "Ce code d’invitation n’est pas le bon.");
  EXPECT_FALSE(session->isLoggedIn());

  input->fill(login()->code().entry, kCode);
  input->key(GDK_KEY_Return);
  submitted();
  ASSERT_TRUE(runUntil([&] { return homeShown(); }));
  EXPECT_EQ(session->client().userId(), "@" + MatrixService::localpart(name) + ":localhost");

  // Logout from the home's place brings the login screen back; logging in again works.
  Gtk::Widget* logout = nullptr;
  ASSERT_TRUE(runUntil([&] {
    auto* top = app->layers().navigator().topPage();
    for (auto* w : dynamic_cast<Gtk::Container*>(top)->get_children()) (void)w;
    logout = nullptr;
    std::function<void(Gtk::Widget*)> find = [&](Gtk::Widget* w) {
      if (w->get_name() == "brelo-logout") logout = w;
      if (auto* c = dynamic_cast<Gtk::Container*>(w))
        for (auto* child : c->get_children()) find(child);
    };
    find(top);
    return logout && logout->get_mapped();
  }));
  input->click(*logout);
  ASSERT_TRUE(runUntil([&] { return login() && login()->mainButton().get_mapped(); }, 15000));
  input->fill(login()->user().entry, name);
  input->fill(login()->password().entry, "mot-de-passe-long");
  input->key(GDK_KEY_Return);
  submitted();
  EXPECT_TRUE(runUntil([&] { return homeShown(); }));
}

TEST_F(SessionFlow, WrongPasswordThenRightOneThenLogoutWithTheServerDown) {
  const std::string name = unique("bob");
  {
    MatrixService::Options o;
    o.config = session->config();
    auto other = MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), o);
    kit::runUntilDone(other->registerAccount(name, "mot-de-passe-long", kCode));
  }
  input->fill(login()->user().entry, "  @" + name + ":ailleurs");
  input->fill(login()->password().entry, "faux-mot-de-passe");
  input->key(GDK_KEY_Return);
  submitted();
  ASSERT_NE(login(), nullptr);
  EXPECT_EQ(login()->errorLabel().get_text(), "Identifiant ou mot de passe incorrect.");
  EXPECT_FALSE(session->hasKeptPassword());

  input->fill(login()->password().entry, "mot-de-passe-long");
  input->click(login()->mainButton());
  submitted();
  ASSERT_TRUE(runUntil([&] { return homeShown(); }));

  server->stop();
  kit::runUntilDone(session->logout());
  ASSERT_TRUE(runUntil([&] { return login() && login()->mainButton().get_mapped(); }));
  EXPECT_FALSE(session->isLoggedIn());
  EXPECT_FALSE(login()->model().busy());
}

TEST_F(SessionFlow, AnInvitationLinkFillsTheRegistrationForm) {
  input->fill(login()->user().entry, "ali");
  invites.handleLink(" levarlette://inscription?bague=%20" + std::string(kCode) + " ");
  EXPECT_TRUE(login()->model().registration());
  EXPECT_EQ(login()->code().entry.get_text(), kCode);
  EXPECT_EQ(invites.pendingCode.value(), std::nullopt);
  input->click(login()->user().entry);
  input->key(GDK_KEY_End);
  input->type(unique("ce"));
  input->fill(login()->password().entry, "mot-de-passe-long");
  input->fill(login()->confirmation().entry, "mot-de-passe-long");
  input->click(login()->mainButton());
  submitted();
  EXPECT_TRUE(runUntil([&] { return homeShown(); }));
}

}  // namespace
}  // namespace brelo
