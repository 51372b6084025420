// The root view under a display: its navigator is the root one, the home page follows the
// language, and the password question answers through it.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "kit/navigator.h"
#include "kit/task.h"
#include "l10n/langue.h"
#include "screens/already_registered.h"
#include "screens/varlette_app.h"
#include "views/text_prompt.h"

namespace brelo {
namespace {

template <typename F>
bool runUntil(F done, int limitMs = 5000) {
  for (int waited = 0; waited < limitMs && !done(); waited += 2) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (!done()) g_usleep(2000);
  }
  return done();
}

class RootView : public ::testing::Test {
 protected:
  void SetUp() override {
    gtk_init(nullptr, nullptr);
    Gtk::Main::init_gtkmm_internals();
    Langue::current().set("fr");
    _window = std::make_unique<Gtk::Window>();
    _app = std::make_unique<VarletteApp>();
    _window->add(*_app);
    _window->show_all();
  }
  void TearDown() override {
    _app.reset();
    _window.reset();
  }
  std::unique_ptr<Gtk::Window> _window;
  std::unique_ptr<VarletteApp> _app;
};

TEST_F(RootView, ItsNavigatorIsTheRootOneAndTheHomeFollowsTheLanguage) {
  EXPECT_EQ(kit::Navigator::root(), &_app->layers().navigator());
  Gtk::Widget* home = _app->layers().navigator().topPage();
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(home->get_name(), "brelo-home");
  Langue::current().set("en");
  EXPECT_EQ(_app->homeLanguage(), "en");
  EXPECT_NE(_app->layers().navigator().topPage(), home);  // built afresh
  Langue::current().set("fr");
}

TEST_F(RootView, PasswordQuestionAnswersTheTextOrNothing) {
  struct Case {
    std::optional<std::string> typed;  // none: cancelled
    std::optional<std::string> answer;
  } cases[] = {{"s3cret ", "s3cret "}, {"", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    auto result = std::make_shared<std::optional<std::optional<std::string>>>();
    kit::spawn([result]() -> kit::Task<void> { *result = co_await askPassword(); }, "mot de passe");
    auto& nav = _app->layers().navigator();
    ASSERT_TRUE(runUntil([&] { return nav.modalCount() == 1; }));
    auto* dialog = dynamic_cast<TextPromptDialog*>(nav.topRoute());
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->field().get_visibility());
    EXPECT_EQ(dialog->actionButton().get_label(), "Valider");
    if (c.typed) {
      dialog->field().set_text(*c.typed);
      dialog->actionButton().clicked();
    } else {
      dialog->cancelButton().clicked();
    }
    ASSERT_TRUE(runUntil([&] { return result->has_value(); }));
    EXPECT_EQ(**result, c.answer);
  }
}

}  // namespace
}  // namespace brelo

namespace brelo {
namespace {

TEST_F(RootView, AnInvitationLinkWhileLoggedInShowsTheDialogOnceAndClearsTheCode) {
  kit::ValueNotifier<std::optional<std::string>> pending{std::nullopt};
  bool loggedIn = false;
  AlreadyRegistered listener(pending, [&] { return loggedIn; });
  auto& nav = _app->layers().navigator();

  pending.set("CODE-1");  // logged out: the login screen takes the code
  runUntil([] { return false; }, 50);
  EXPECT_EQ(nav.modalCount(), 0u);
  EXPECT_EQ(pending.value(), "CODE-1");

  loggedIn = true;
  pending.set("CODE-2");
  ASSERT_TRUE(runUntil([&] { return nav.modalCount() == 1; }));
  EXPECT_EQ(pending.value(), std::nullopt);
  runUntil([] { return false; }, 50);
  EXPECT_EQ(nav.modalCount(), 1u);  // once
  nav.pop();
  ASSERT_TRUE(runUntil([&] { return nav.modalCount() == 0; }));
}

TEST(AlreadyRegisteredEarly, WaitsForTheWindowBeforeShowingTheDialog) {
  gtk_init(nullptr, nullptr);
  Gtk::Main::init_gtkmm_internals();
  kit::Navigator::setRoot(nullptr);
  kit::ValueNotifier<std::optional<std::string>> pending{std::nullopt};
  AlreadyRegistered listener(pending, [] { return true; });
  pending.set("CODE");  // before the first frame
  runUntil([] { return false; }, 30);
  EXPECT_EQ(pending.value(), "CODE");
  auto window = std::make_unique<Gtk::Window>();
  auto app = std::make_unique<VarletteApp>();
  window->add(*app);
  window->show_all();
  ASSERT_TRUE(runUntil([&] { return app->layers().navigator().modalCount() == 1; }));
  EXPECT_EQ(pending.value(), std::nullopt);
  app.reset();
  window.reset();
}

}  // namespace
}  // namespace brelo
