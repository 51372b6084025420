// The root view on a real session against the in-process homeserver, driven with real clicks
// and typing: the login screen first, registration with a wrong then a right code, a wrong
// password then the right one, logout while the server is down, and a code from a link.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "devserver.h"
#include "kit/navigator.h"
#include "l10n/langue.h"
#include "login_ui.h"
#include "theme_colours.h"
#include "matrix/client.h"
#include "matrix/store.h"
#include "screens/login_screen.h"
#include "screens/varlette_app.h"
#include "services/session/invite_service.h"
#include "services/session/matrix_service.h"
#include "theme/pelsot_theme.h"

namespace brelo {
namespace {

using kit::runUntil;
// The token the server is started with; the link test also builds its address from it.
const char* kCode = "sesame-du-nid";

// Adds a number from 0 to 999999, so "bob" may become "bob48213". The generator is seeded once, at
// the first call, and then goes on from there.
std::string unique(const std::string& stem) {
  static std::mt19937 rng{std::random_device{}()};
  return stem + std::to_string(rng() % 1000000);
}

// Holds the whole application on one session. The tests act through the input object and look at
// the navigator's top page to know whether the login screen or the home is up.
class SessionFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::initDisplay();
    Langue::current().set("fr");
    ActiveTheme::apply(Brightness::light);
    devserver::Options options;
    options.registrationTokens = {kCode};
    server = devserver::Server::start(options);
    // No crypto store is given, so this session runs without encryption.
    MatrixService::Options sessionOptions;
    sessionOptions.config = SessionConfig{server->baseUrl(), "localhost", "https://dl.example", "0.1.0"};
    session = MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), sessionOptions);
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(600, 900);
    app = std::make_unique<VarletteApp>(*session, invites);
    window->add(*app);
    window->show_all();
    input = std::make_unique<testing::RealInput>(*window);
    // The login page comes up through the main loop, so the tests start once its main button is on
    // display and can be clicked.
    ASSERT_TRUE(runUntil([&] { return login() && login()->mainButton().get_mapped(); }));
  }
  // The view was built on the session, so it goes first and the session after it. One test has
  // already stopped the server when it gets here, so stop() has to bear a second call.
  void TearDown() override {
    app.reset();
    window.reset();
    session.reset();
    kit::runPending();
    server->stop();
  }

  // Null as soon as another page is on top, so callers check it before using it. It is asked again
  // each time and not kept, since a logout brings the login page back.
  LoginScreen* login() { return dynamic_cast<LoginScreen*>(app->layers().navigator().topPage()); }
  // The home is known by its widget name, and has to be mapped too: being on top of the navigator
  // is not enough.
  bool homeShown() {
    Gtk::Widget* top = app->layers().navigator().topPage();
    return top && top->get_name() == "brelo-home-place" && top->get_mapped();
  }
  // A submission is over when the home is up or when the login page is no longer busy. The second
  // case covers a refusal, so a test that expects the home still has to check for it.
  void submitted() {
    ASSERT_TRUE(runUntil([&] { return homeShown() || (login() && !login()->model().busy()); }, 15000));
  }

  std::unique_ptr<devserver::Server> server;
  std::unique_ptr<MatrixService> session;
  // Declared before the view that was given a reference to it, so it is destroyed after it.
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
  // Everything else in the form is right, so the refusal can come from the code alone.
  input->fill(login()->code().entry, "pas-le-bon");
  input->click(login()->mainButton());
  submitted();
  ASSERT_NE(login(), nullptr);
  EXPECT_EQ(login()->errorLabel().get_text(), "Ce code d’invitation n’est pas le bon.");
  EXPECT_FALSE(session->isLoggedIn());

  // The code is the one field filled again: the name and both passwords must have survived the
  // refusal. Return, in place of the button, also has to submit the form.
  input->fill(login()->code().entry, kCode);
  input->key(GDK_KEY_Return);
  submitted();
  ASSERT_TRUE(runUntil([&] { return homeShown(); }));
  // The typed name has a capital, so the expected id is built from localpart() and not from the
  // name as typed.
  EXPECT_EQ(session->client().userId(), "@" + MatrixService::localpart(name) + ":localhost");

  // Logout from the home's place brings the login screen back; logging in again works. The home
  // rebuilds as its checks end, so the button is looked up again right before the click.
  std::function<Gtk::Widget*()> findLogout = [&]() -> Gtk::Widget* {
    Gtk::Widget* logout = nullptr;
    // Goes through the whole page without stopping, so the last mapped match is the one returned,
    // or null if there is none.
    std::function<void(Gtk::Widget*)> find = [&](Gtk::Widget* w) {
      if (w->get_name() == "brelo-logout" && w->get_mapped()) logout = w;
      if (auto* c = dynamic_cast<Gtk::Container*>(w))
        for (auto* child : c->get_children()) find(child);
    };
    find(app->layers().navigator().topPage());
    return logout;
  };
  ASSERT_TRUE(runUntil([&] { return findLogout() != nullptr; }));
  // The function itself is passed, not its result, so the button is found at the moment of the
  // click.
  input->click(findLogout);
  ASSERT_TRUE(runUntil([&] { return login() && login()->mainButton().get_mapped(); }, 15000));
  // Filled without touching the switch: after a logout the form must be back in login mode,
  // although the account was made in registration mode.
  input->fill(login()->user().entry, name);
  input->fill(login()->password().entry, "mot-de-passe-long");
  input->key(GDK_KEY_Return);
  submitted();
  EXPECT_TRUE(runUntil([&] { return homeShown(); }));
}

// Every label under `top` that reads `text`.
Gtk::Label* findLabel(Gtk::Widget* top, const std::string& text) {
  // Stops at the first match in depth-first order and gives null when no mapped label has exactly
  // this text.
  if (auto* label = dynamic_cast<Gtk::Label*>(top); label && label->get_mapped() && label->get_text() == text) return label;
  if (auto* c = dynamic_cast<Gtk::Container*>(top))
    for (auto* child : c->get_children())
      if (auto* found = findLabel(child, text)) return found;
  return nullptr;
}

// After the first sync the home shows the nest it made, then each room as it arrives: a room of
// our own with its latest message, and an invitation whose "Se percher" (a real click) joins.
TEST_F(SessionFlow, TheHomeListsTheRoomsAsTheyArrive) {
  const std::string name = unique("Rose");
  input->click(login()->switchButton());
  input->fill(login()->user().entry, name);
  input->fill(login()->password().entry, "mot-de-passe-long");
  input->fill(login()->confirmation().entry, "mot-de-passe-long");
  input->fill(login()->code().entry, kCode);
  input->click(login()->mainButton());
  submitted();
  ASSERT_TRUE(runUntil([&] { return homeShown(); }));
  // Asked on each call, so a page replaced in the meantime is not searched by mistake.
  auto top = [&] { return app->layers().navigator().topPage(); };
  ASSERT_TRUE(runUntil([&] { return findLabel(top(), "Nid personnel 🪺") != nullptr; }, 15000));

  matrix::Client& me = session->client();
  // Made through the session's own client, behind the home's back: the row must appear from the
  // sync, with no action in the view.
  const std::string roomId = kit::runUntilDone(me.createRoom(nlohmann::json{{"name", "Salon des essais"}, {"preset", "private_chat"}}));
  kit::runUntilDone(me.sendText(roomId, "premier message"));
  ASSERT_TRUE(runUntil([&] { return findLabel(top(), "Salon des essais") != nullptr; }, 15000));
  // The sender may be shown as "Rose" or with the number added by unique(), and both forms are
  // accepted.
  EXPECT_TRUE(runUntil([&] { return findLabel(top(), "Rose : premier message") || findLabel(top(), name + " : premier message"); }, 15000))
      << "another room: the sender's name, then the preview";

  // Another user invites us: the row says so, and "Se percher" joins.
  matrix::Client other(std::make_unique<matrix::MemoryStore>());
  kit::runUntilDone(other.checkHomeserver(server->baseUrl()));
  kit::runUntilDone(other.registerAccount(unique("cam"), "mot-de-passe-long", kCode));
  const std::string invited =
      kit::runUntilDone(other.createRoom(nlohmann::json{{"name", "Chez Cam"}, {"invite", {me.userId()}}}));
  ASSERT_TRUE(runUntil([&] { return findLabel(top(), "Un contact t’invite à rejoindre son perchoir") != nullptr; }, 15000));
  ASSERT_NE(findLabel(top(), "Se percher"), nullptr);
  // The label is found again at the click, and its parent is the widget clicked, since the text
  // sits inside the button.
  input->click([&]() -> Gtk::Widget* {
    Gtk::Label* perch = findLabel(top(), "Se percher");
    return perch ? perch->get_parent() : nullptr;
  });
  // Both sides are checked: the client's membership, and the row that now shows the room's name in
  // place of the invitation.
  EXPECT_TRUE(runUntil([&] {
    const matrix::Room* room = me.room(invited);
    return room && room->membership() == matrix::Membership::Join && findLabel(top(), "Chez Cam");
  }, 15000));

  // The review shots: a busy account (rooms with messages from others and unread counts) in
  // both themes, as PNG files under the build folder (home-shots/).
  const char* texts[] = {"On se retrouve à huit heures ?", "J’ai posté la photo 📷", "Merci pour hier soir 🙏",
                         "Le train a du retard", "Qui apporte le dessert ?", "Bonne nuit 🌙"};
  for (int i = 0; i < 12; ++i) {
    // Invite, join, then send: the message arrives after we are in the room and comes from someone
    // else. The six texts are used twice, so "Perchoir 7" (i = 6) has the first one again.
    const std::string id = kit::runUntilDone(
        other.createRoom(nlohmann::json{{"name", "Perchoir " + std::to_string(i + 1)}, {"invite", {me.userId()}}}));
    kit::runUntilDone(me.joinRoom(id));
    kit::runUntilDone(other.sendText(id, texts[i % 6]));
  }
  // The room made last stands for the whole list: once its row is there, the drawing can start.
  ASSERT_TRUE(runUntil([&] { return findLabel(top(), "Perchoir 12") != nullptr; }, 15000));
  // Falls back to the current folder when the variable is not set, as g_getenv then returns null.
  const char* build = g_getenv("BRELO_BUILD_DIR");
  std::filesystem::path folder = std::filesystem::path(build ? build : ".") / "home-shots";
  std::filesystem::create_directories(folder);
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    ActiveTheme::apply(b);
    // The scheme must have changed and a frame been drawn before the page is copied, or the
    // picture could still show the previous theme.
    ASSERT_TRUE(runUntil([&] { return ActiveTheme::scheme() == pelsotScheme(b); }));
    input->frame();
    Gtk::Widget* page = top();
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, page->get_allocated_width(),
                                               page->get_allocated_height());
    auto cr = Cairo::Context::create(surface);
    // Draws the page straight into the image, at its allocated size, so nothing else on the
    // desktop can end up in the file.
    gtk_widget_draw(GTK_WIDGET(page->gobj()), cr->cobj());
    const auto file = folder / (std::string("accueil-") + (b == Brightness::light ? "clair" : "sombre") + ".png");
    surface->write_to_png(file.string());
    // The texts and controls in the theme's colours (the page's pixels are checked in the home's
    // own test).
    testing::expectThemeColours(*page, pelsotScheme(b), file.filename().string(), /*pixels=*/false);
  }
  // The theme is global to the process, so it is put back to light after the dark round.
  ActiveTheme::apply(Brightness::light);
}

TEST_F(SessionFlow, WrongPasswordThenRightOneThenLogoutWithTheServerDown) {
  const std::string name = unique("bob");
  {
    // The account is made by a second session on the same server, so the one under test has not
    // seen it and starts from the login form.
    MatrixService::Options o;
    o.config = session->config();
    auto other = MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), o);
    kit::runUntilDone(other->registerAccount(name, "mot-de-passe-long", kCode));
  }
  // Blanks, an "@" and another server's name around the account: the login has to keep the bare
  // name. The second try below leaves this field as it is and succeeds, which proves it.
  input->fill(login()->user().entry, "  @" + name + ":ailleurs");
  input->fill(login()->password().entry, "faux-mot-de-passe");
  input->key(GDK_KEY_Return);
  submitted();
  ASSERT_NE(login(), nullptr);
  EXPECT_EQ(login()->errorLabel().get_text(), "Identifiant ou mot de passe incorrect.");
  // A refused password must not be kept for later use.
  EXPECT_FALSE(session->hasKeptPassword());

  input->fill(login()->password().entry, "mot-de-passe-long");
  input->click(login()->mainButton());
  submitted();
  ASSERT_TRUE(runUntil([&] { return homeShown(); }));

  // With the server gone, the logout request cannot be answered; the call must still end, and the
  // session be logged out on this side.
  server->stop();
  kit::runUntilDone(session->logout());
  ASSERT_TRUE(runUntil([&] { return login() && login()->mainButton().get_mapped(); }));
  EXPECT_FALSE(session->isLoggedIn());
  // The failed request must not leave the new login form blocked.
  EXPECT_FALSE(login()->model().busy());
}

TEST_F(SessionFlow, AnInvitationLinkFillsTheRegistrationForm) {
  // Typed before the link arrives, to show that filling in the code does not wipe the rest of the
  // form.
  input->fill(login()->user().entry, "ali");
  // Blanks around the link and an encoded one before the code: what reaches the field must be the
  // bare "sesame-du-nid".
  invites.handleLink(" levarlette://inscription?bague=%20" + std::string(kCode) + " ");
  EXPECT_TRUE(login()->model().registration());
  EXPECT_EQ(login()->code().entry.get_text(), kCode);
  // The form has taken the code, so none is left waiting. All three checks are made with no wait,
  // as the link is handled during the call.
  EXPECT_EQ(invites.pendingCode.value(), std::nullopt);
  // The click and the End key put the cursor after "ali", so the typed text is added to it: with
  // "ce4821" the name becomes "alice4821".
  input->click(login()->user().entry);
  input->key(GDK_KEY_End);
  input->type(unique("ce"));
  input->fill(login()->password().entry, "mot-de-passe-long");
  input->fill(login()->confirmation().entry, "mot-de-passe-long");
  // The code was not typed at any point, so reaching the home shows that the one from the link was
  // sent.
  input->click(login()->mainButton());
  submitted();
  EXPECT_TRUE(runUntil([&] { return homeShown(); }));
}

}  // namespace
}  // namespace brelo
