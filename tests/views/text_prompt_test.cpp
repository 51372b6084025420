// askText and the denial messages on the kit's layers, under a display.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "kit/navigator.h"
#include "kit/main_loop.h"
#include "kit/task.h"
#include "kit/window_layers.h"
#include "l10n/langue.h"
#include "views/permission_help.h"
#include "views/text_prompt.h"

namespace brelo {
namespace {

using kit::runUntil;

// Each test gets a new window, layers and home page, so no dialog or snack bar carries over. The
// tests drive the real main loop: they start an action, then use runUntil to turn the loop until
// the effect shows.
class TextPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    gtk_init(nullptr, nullptr);
    // No Gtk::Main or Gtk::Application object exists here, so gtkmm's own type wrappers must be
    // registered by hand before the first gtkmm widget is built.
    Gtk::Main::init_gtkmm_internals();
    Langue::current().set("fr");
    _window = std::make_unique<Gtk::Window>();
    auto home = std::make_unique<Gtk::Label>("accueil");
    // The raw pointer is taken before the label is moved into the layers, which own it from then
    // on. It is valid only until TearDown.
    _home = home.get();
    _layers = std::make_unique<kit::WindowLayers>(std::move(home));
    _layers->attachTo(*_window);
    _window->show_all();
  }
  void TearDown() override {
    // The layers go first, while the window they are attached to still exists.
    _layers.reset();
    _window.reset();
  }

  // Starts askText and returns where its answer lands.
  std::shared_ptr<std::optional<std::optional<std::string>>> ask(AskTextOptions options) {
    // The two optionals separate three states: outer empty means the question is still open, inner
    // empty means it was closed without an answer, and a string is the answer. The coroutine and
    // the test share the object, so it outlives this call.
    auto answer = std::make_shared<std::optional<std::optional<std::string>>>();
    kit::spawn(
        [this, answer, options]() -> kit::Task<void> {
          *answer = co_await askText(*_home, "Renommer le nid", "Valider", options);
        },
        "question");
    // The modal count must be zero when ask starts, or this wait ends on an older dialog. Its
    // result is not checked, so tests assert that dialog() is not null.
    runUntil([this] { return nav().modalCount() == 1; });
    return answer;
  }
  kit::Navigator& nav() { return _layers->navigator(); }
  TextPromptDialog* dialog() { return dynamic_cast<TextPromptDialog*>(nav().topRoute()); }

  std::unique_ptr<Gtk::Window> _window;
  std::unique_ptr<kit::WindowLayers> _layers;
  Gtk::Label* _home = nullptr;  // the first page, inside the navigator
};

TEST_F(TextPrompt, AnswersTheTextAsTypedUntrimmed) {
  AskTextOptions options;
  options.label = "Nom";
  options.helper = "Visible par tes amis";
  options.initialValue = "Nid";
  auto answer = ask(options);
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->field().get_text(), "Nid");
  EXPECT_TRUE(dialog()->field().get_visibility());
  EXPECT_EQ(dialog()->cancelButton().get_label(), "Annuler");
  EXPECT_EQ(dialog()->actionButton().get_label(), "Valider");
  dialog()->field().set_text("  Grand nid  ");
  dialog()->actionButton().clicked();
  ASSERT_TRUE(runUntil([&] { return answer->has_value(); }));
  // The comparison is made on the inner optional, so a question closed without an answer would
  // fail here rather than read a missing string.
  EXPECT_EQ(**answer, "  Grand nid  ");
  EXPECT_EQ(nav().modalCount(), 0u);
}

// The dialog's texts and field keep clear of its card's rounded edges.
TEST_F(TextPrompt, TheContentIsInsetInItsCard) {
  AskTextOptions options;
  options.label = "Nom";
  auto answer = ask(options);
  ASSERT_NE(dialog(), nullptr);
  // GTK reports a width of 1 until a widget is first laid out, so measuring earlier would compare
  // meaningless positions.
  ASSERT_TRUE(runUntil([&] { return dialog()->field().get_allocated_width() > 1; }));
  Gtk::Widget* card = dialog();
  while (card && !card->get_style_context()->has_class("kit-dialog")) card = card->get_parent();
  ASSERT_NE(card, nullptr);
  for (Gtk::Widget* inside : std::initializer_list<Gtk::Widget*>{&dialog()->field(), &dialog()->actionButton()}) {
    int x = 0, y = 0;
    // The widget's own origin is expressed in card coordinates. With a card 400 wide and a field
    // at x = 24 that is 352 wide, the right gap is 400 - (24 + 352) = 24, which passes.
    ASSERT_TRUE(inside->translate_coordinates(*card, 0, 0, x, y));
    EXPECT_GE(x, 16);
    EXPECT_GE(y, 16);
    EXPECT_GE(card->get_allocated_width() - (x + inside->get_allocated_width()), 16);
    EXPECT_GE(card->get_allocated_height() - (y + inside->get_allocated_height()), 16);
  }
  // The dialog is closed so that the waiting coroutine finishes before TearDown destroys the
  // layers.
  dialog()->cancelButton().clicked();
  ASSERT_TRUE(runUntil([&] { return answer->has_value(); }));
}

TEST_F(TextPrompt, EnterAnswersAndCancelGivesNothing) {
  AskTextOptions obscure;
  obscure.obscure = true;
  obscure.barrierDismissible = false;
  auto answer = ask(obscure);
  ASSERT_NE(dialog(), nullptr);
  EXPECT_FALSE(dialog()->field().get_visibility());
  dialog()->field().set_text("secret ");
  dialog()->field().activate();
  ASSERT_TRUE(runUntil([&] { return answer->has_value(); }));
  EXPECT_EQ(**answer, "secret ");

  auto cancelled = ask({});
  ASSERT_NE(dialog(), nullptr);
  dialog()->field().set_text("oublié");
  dialog()->cancelButton().clicked();
  ASSERT_TRUE(runUntil([&] { return cancelled->has_value(); }));
  // The outer optional is set, as the wait above proved, so value() yields the inner one, which
  // must be empty although text had been typed.
  EXPECT_FALSE(cancelled->value());

  auto dismissed = ask({});
  nav().maybePop();  // Escape
  ASSERT_TRUE(runUntil([&] { return dismissed->has_value(); }));
  EXPECT_FALSE(dismissed->value());
}

TEST_F(TextPrompt, TwoDenialsShowOnlyTheSecondAndComingBackClosesIt) {
  showAccessDenied(*_home, Access::camera);
  EXPECT_EQ(nav().snackBar().currentText(), accessMessage(Access::camera));
  showAccessDenied(*_home, Access::files);
  // The first message is readable at once, but replacing it may need turns of the loop. The empty
  // waiting count then shows that the second message replaced the first instead of queueing behind
  // it.
  runUntil([&] { return nav().snackBar().currentText() == accessMessage(Access::files); });
  EXPECT_EQ(nav().snackBar().currentText(), accessMessage(Access::files));
  EXPECT_EQ(nav().snackBar().waiting(), 0u);
  closeLastDenialMessage();
  runUntil([&] { return nav().snackBar().currentText().empty(); });
  EXPECT_EQ(nav().snackBar().currentText(), "");

  EXPECT_TRUE(reportIfDenied(*_home, std::make_exception_ptr(PlatformCallError("photo_access_denied", ""))));
  EXPECT_EQ(nav().snackBar().currentText(), accessMessage(Access::photos));
  // An error that is not a denial returns false and must leave the photo message in place.
  EXPECT_FALSE(reportIfDenied(*_home, std::make_exception_ptr(std::runtime_error("Réseau coupé"))));
  EXPECT_EQ(nav().snackBar().currentText(), accessMessage(Access::photos));
}

}  // namespace
}  // namespace brelo
