// The login screen under a display with real clicks and typing, on actions that stand where the
// session would be: validation on submit only, the two modes, busy, the error texts, a code
// arriving while the screen is open. Also writes the review shots of the screen.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <filesystem>

#include "kit/completer.h"
#include "l10n/langue.h"
#include "login_ui.h"
#include "theme_colours.h"
#include "screens/login_screen.h"
#include "services/session/auth_error.h"
#include "theme/pelsot_theme.h"

namespace brelo {
namespace {

using kit::runUntil;

// Runs the login screen in a real window, with actions that record their calls as strings in place
// of a session. Each test drives the form through simulated input or directly through its model,
// then reads the widgets, the model and the recorded calls. A login stays suspended on a gate
// until the test completes it, which makes the busy state observable; the refusal and unexpected
// members then decide how it ends. Registration doesn't wait on the gate.
class LoginScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::initDisplay();
    Langue::current().set("fr");
    ActiveTheme::apply(Brightness::light);
    LoginActions actions;
    // The call is recorded before the gate and the outcome is read after it, so a test can still
    // choose the refusal while the login is held. A refusal wins over unexpected; with neither,
    // the login succeeds.
    actions.login = [this](std::string user, std::string password) -> kit::Task<void> {
      calls.push_back("login " + user + " " + password);
      co_await gate.wait();
      if (!refusal.empty()) throw AuthError(refusal);
      if (unexpected) throw std::runtime_error("boum");
    };
    actions.registerAccount = [this](std::string user, std::string password, std::string code) -> kit::Task<void> {
      calls.push_back("register " + user + " " + password + " " + code);
      if (!refusal.empty()) throw AuthError(refusal);
      co_return;
    };
    actions.rememberRing = [this](std::string code) -> kit::Task<void> {
      calls.push_back("ring " + code);
      co_return;
    };
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(480, 860);
    screen = std::make_unique<LoginScreen>(actions, pending);
    window->add(*screen);
    window->show_all();
    input = std::make_unique<testing::RealInput>(*window);
    // Clicks are aimed at a widget's place in the window, so no test starts before the main button
    // is mapped.
    ASSERT_TRUE(runUntil([&] { return screen->mainButton().get_mapped(); }));
  }
  void TearDown() override {
    // The screen goes before the window that holds it, and the loop then runs what their
    // destruction left queued while the members captured by the actions still exist.
    screen.reset();
    window.reset();
    kit::runPending();
  }

  // Declared before the screen, which is built on it, so that it is also destroyed after it.
  kit::ValueNotifier<std::optional<std::string>> pending;
  kit::Completer<void> gate;
  std::string refusal;
  bool unexpected = false;
  std::vector<std::string> calls;
  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<LoginScreen> screen;
  std::unique_ptr<testing::RealInput> input;
};

// For assistive technologies: each field is named by its label (and related to it), and the
// first field has the focus when the screen opens.
TEST_F(LoginScreenTest, FieldsAreNamedByTheirLabelsAndTheFirstHasTheFocus) {
  input->frame();
  EXPECT_TRUE(screen->user().entry.is_focus());
  input->click(screen->switchButton());  // registration: every field shown
  for (LoginField* field : {&screen->user(), &screen->password(), &screen->confirmation(), &screen->code()}) {
    AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(field->entry.gobj()));
    // A missing name is null, which std::string can't be built from; it becomes empty text and
    // fails the comparison with the label instead.
    EXPECT_EQ(std::string(atk_object_get_name(accessible) ? atk_object_get_name(accessible) : ""),
              field->label.get_text());
    // This call hands over a reference, released at the end of the turn; the relation and its
    // targets belong to the set and are not freed here.
    AtkRelationSet* relations = atk_object_ref_relation_set(accessible);
    AtkRelation* labelledBy = atk_relation_set_get_relation_by_type(relations, ATK_RELATION_LABELLED_BY);
    ASSERT_NE(labelledBy, nullptr) << field->label.get_text();
    GPtrArray* targets = atk_relation_get_target(labelledBy);
    ASSERT_EQ(targets->len, 1u);
    // The same accessible object is required, not merely one with the same text.
    EXPECT_EQ(g_ptr_array_index(targets, 0), gtk_widget_get_accessible(GTK_WIDGET(field->label.gobj())));
    g_object_unref(relations);
  }
}

TEST_F(LoginScreenTest, FieldsAreCheckedOnlyWhenSubmittedAndEachModeHasItsRules) {
  EXPECT_EQ(screen->subtitle().get_text(), "Connecte-toi à Brelo");
  EXPECT_EQ(screen->mainLabel().get_text(), "Entrer");
  EXPECT_FALSE(screen->code().box.get_visible());
  input->click(screen->mainButton());
  EXPECT_EQ(screen->user().error.get_text(), "Indique ton identifiant");
  EXPECT_EQ(screen->password().error.get_text(), "Indique ton mot de passe");
  EXPECT_TRUE(calls.empty());

  // Seven characters: refused for a new account, accepted for a login.
  input->fill(screen->user().entry, "aline");
  // Only the mode changes here: the user name typed for the login must carry over, and the same
  // seven-character password is later submitted again as a login.
  input->click(screen->switchButton());
  EXPECT_EQ(screen->subtitle().get_text(), "Crée ton compte Brelo");
  EXPECT_EQ(screen->user().entry.get_text(), "aline");  // the fields keep their contents
  input->fill(screen->password().entry, "1234567");
  input->fill(screen->confirmation().entry, "autre");
  input->click(screen->mainButton());
  EXPECT_EQ(screen->password().error.get_text(), "Au moins 8 caractères");
  EXPECT_EQ(screen->confirmation().error.get_text(), "Les mots de passe ne correspondent pas");
  EXPECT_EQ(screen->code().error.get_text(), "Indique ton code d’invitation");
  EXPECT_FALSE(screen->user().error.get_visible());
  EXPECT_TRUE(calls.empty());

  input->click(screen->switchButton());
  // The click puts the focus in the password field, since the mode switch before it was clicked
  // elsewhere and Enter goes to the focused widget.
  input->click(screen->password().entry);
  input->key(GDK_KEY_Return);  // Enter in the password field submits a login
  // The login has been recorded but is suspended on the gate, so the checks that follow see the
  // form while busy.
  ASSERT_EQ(calls, std::vector<std::string>{"login aline 1234567"});
  EXPECT_TRUE(screen->model().busy());
  EXPECT_FALSE(screen->user().entry.get_sensitive());
  EXPECT_FALSE(screen->mainButton().get_sensitive());
  EXPECT_FALSE(screen->mainLabel().get_visible());
  // Set while the login is waiting; it is read only once the gate opens.
  refusal = "Identifiant ou mot de passe incorrect.";
  gate.complete();
  ASSERT_TRUE(runUntil([&] { return !screen->model().busy(); }));
  EXPECT_EQ(screen->errorLabel().get_text(), "Identifiant ou mot de passe incorrect.");
  EXPECT_EQ(screen->password().entry.get_text(), "1234567");  // left as it was
  EXPECT_TRUE(screen->mainButton().get_sensitive());
}

TEST_F(LoginScreenTest, EnterWalksTheRegistrationFormAndTheCodeIsRemembered) {
  input->click(screen->switchButton());
  input->fill(screen->user().entry, "Bob");
  input->key(GDK_KEY_Return);
  EXPECT_TRUE(screen->password().entry.is_focus());
  // Typed without clicking into the field: the text lands there only because Enter moved the
  // focus. Enter in the last field, the code, submits instead.
  input->type("motdepasse");
  input->key(GDK_KEY_Return);
  EXPECT_TRUE(screen->confirmation().entry.is_focus());
  input->type("motdepasse");
  input->key(GDK_KEY_Return);
  EXPECT_TRUE(screen->code().entry.is_focus());
  input->type("sesame");
  input->key(GDK_KEY_Return);
  // Two calls are expected from one submission: the account is registered first, then its code is
  // remembered. The gate stays closed, as neither action waits on it.
  ASSERT_TRUE(runUntil([&] { return calls.size() == 2; }));
  EXPECT_EQ(calls[0], "register Bob motdepasse sesame");
  EXPECT_EQ(calls[1], "ring sesame");
}

TEST_F(LoginScreenTest, PasswordShownAndHiddenFromItsButton) {
  EXPECT_FALSE(screen->password().entry.get_visibility());
  EXPECT_EQ(screen->password().entry.get_icon_tooltip_text(Gtk::ENTRY_ICON_SECONDARY), "Afficher");
  // The toggle goes through the model, and both password entries must follow it even though the
  // form is in login mode. The tooltip names what the next press would do, so it reads "Afficher"
  // while the text is hidden.
  screen->model().togglePasswordHidden();
  EXPECT_TRUE(screen->password().entry.get_visibility());
  EXPECT_TRUE(screen->confirmation().entry.get_visibility());
  EXPECT_EQ(screen->password().entry.get_icon_tooltip_text(Gtk::ENTRY_ICON_SECONDARY), "Masquer");
}

TEST_F(LoginScreenTest, ACodeArrivingMidTypingSwitchesToRegistrationWithTheCode) {
  input->click(screen->mainButton());  // an error shown first
  input->fill(screen->user().entry, "ali");
  pending.set("code-du-lien");
  EXPECT_EQ(pending.value(), std::nullopt);  // taken
  EXPECT_TRUE(screen->model().registration());
  EXPECT_EQ(screen->code().entry.get_text(), "code-du-lien");
  EXPECT_FALSE(screen->errorLabel().get_visible());
  // Nothing is clicked after the code arrives, so "ali" becomes "aline" only if the user field
  // kept its focus and its caret at the end, with no text selected for the new letters to replace.
  input->type("ne");
  EXPECT_EQ(screen->user().entry.get_text(), "aline");
}

TEST_F(LoginScreenTest, AnUnexpectedErrorSaysSo) {
  // The refusal stays empty, so the login throws a plain runtime_error rather than an AuthError,
  // and its text is shown behind a generic prefix. The one-letter password is enough for a login.
  unexpected = true;
  input->fill(screen->user().entry, "aline");
  input->fill(screen->password().entry, "x");
  input->click(screen->mainButton());
  gate.complete();
  ASSERT_TRUE(runUntil([&] { return !screen->model().busy(); }));
  EXPECT_EQ(screen->errorLabel().get_text(), "Erreur inattendue : boum");
}

// The form is 420 wide at most and follows a window narrower than that (down to its 400 minimum).
TEST_F(LoginScreenTest, TheColumnIsAtMost420WideAndFollowsANarrowWindow) {
  window->resize(1000, 860);
  // A resize is only a request to the window system, so the new allocation is awaited before
  // anything is measured.
  ASSERT_TRUE(runUntil([&] { return screen->get_allocated_width() == 1000; }));
  input->frame();
  EXPECT_EQ(screen->mainButton().get_allocated_width(), 420 - 48);  // the column, less its margins
  window->resize(400, 860);
  ASSERT_TRUE(runUntil([&] { return screen->get_allocated_width() == 400; }));
  input->frame();
  // At 400 the button can have at most 352 pixels; the lower bound of 200 catches a column that
  // collapses instead of following the window.
  EXPECT_LE(screen->mainButton().get_allocated_width(), 400 - 48);
  EXPECT_GT(screen->mainButton().get_allocated_width(), 200);
}

// The review shots: the login and registration modes and an error, in both themes, as PNG files
// under the build folder (login-shots/).
TEST_F(LoginScreenTest, ReviewShots) {
  const char* build = g_getenv("BRELO_BUILD_DIR");
  std::filesystem::path folder = std::filesystem::path(build ? build : ".") / "login-shots";
  std::filesystem::create_directories(folder);
  Brightness current = Brightness::light;
  // The lambda captures current by reference, so each shot waits for the colours of the theme last
  // assigned. The widget is drawn into an image of its own size, and its colours are then checked
  // against the same scheme.
  auto shoot = [&](const std::string& name) {
    ASSERT_TRUE(runUntil([&] { return ActiveTheme::scheme() == pelsotScheme(current); }));
    input->frame();
    const int w = screen->get_allocated_width(), h = screen->get_allocated_height();
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
    auto cr = Cairo::Context::create(surface);
    gtk_widget_draw(GTK_WIDGET(screen->gobj()), cr->cobj());
    surface->write_to_png((folder / (name + ".png")).string());
    testing::expectThemeColours(*screen, pelsotScheme(current), name);
  };
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    ActiveTheme::apply(b);
    current = b;
    const std::string theme = b == Brightness::light ? "clair" : "sombre";
    if (screen->model().registration()) screen->model().switchMode();
    shoot("connexion-" + theme);
    screen->model().switchMode();
    shoot("inscription-" + theme);
    // The confirmation and the code are never filled, so this submission stops at validation in
    // both themes. No registration starts, the model isn't busy, and the switch back to login is
    // therefore accepted.
    input->click(screen->mainButton());
    screen->model().switchMode();
    refusal = "Identifiant ou mot de passe incorrect.";
    screen->user().entry.set_text("aline");
    screen->password().entry.set_text("mot-de-passe");
    input->click(screen->mainButton());
    gate.complete();
    ASSERT_TRUE(runUntil([&] { return !screen->model().busy(); }));
    shoot("erreur-" + theme);
    // Each theme needs a closed gate for its own login. The old one is replaced only once the
    // model is no longer busy, when no login is waiting on it.
    gate = kit::Completer<void>();
  }
}

}  // namespace
}  // namespace brelo
