// The reactions' views under a display, with real clicks and presses: the chips (texts, my own
// chip, alignment, wrapping, a hostile key kept small, a tap, a long press showing who reacted),
// the quick bar and the grid sheet.
#include "views/reaction_views.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <nlohmann/json.hpp>

#include "kit/navigator.h"
#include "kit/window_layers.h"
#include "l10n/langue.h"
#include "login_ui.h"
#include "theme/pelsot_theme.h"
#include "views/emoji_text.h"
#include "widget_search.h"

namespace brelo {
namespace {

using kit::runUntil;
using testing::collect;

// A single emoji made of five code points: a black flag, four tag characters and the closing tag.
// A view that cuts or counts by code point would break it.
const std::string kFlag = "\U0001F3F4\U000E0075\U000E0073\U000E0074\U000E0078\U000E007F";

// My own reaction as a parsed event. A summary holding one is mine, and its chip gets the "mine"
// style.
matrix::Event myReaction() {
  nlohmann::json raw = {{"event_id", "$mine"}, {"type", "m.reaction"}, {"sender", "@me:s"}, {"origin_server_ts", 1},
                        {"content", {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$m"}, {"key", "👍"}}}}}};
  return *matrix::Event::parse(raw, "!r:s");
}

// Reads the first emoji text found under the chip. A chip without one gives an empty string, so
// the comparison fails with a readable message.
std::string shownText(Gtk::Widget* chip) {
  std::vector<EmojiText*> texts;
  collect(chip, texts);
  return texts.empty() ? std::string() : texts.front()->text();
}

// Puts the views in a real window, inside the layers that dialogs and sheets open in, and drives
// them through real input events. A test adds its widget with show, acts on it through input, and
// looks for dialogs under nav.
class ReactionViews : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTK needs its display before a widget is created, and language and theme are set before the
    // views read them.
    testing::initDisplay();
    Langue::current().set("fr");
    ActiveTheme::apply(Brightness::light);
    auto page = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
    // Kept before the page is moved into the layers. It doesn't own the page and is valid for as
    // long as the layers live.
    box = page.get();
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(420, 600);
    layers = std::make_unique<kit::WindowLayers>(std::move(page));
    layers->attachTo(*window);
    // The window must be shown before input is simulated, since its GdkWindow exists from
    // realization on.
    window->show_all();
    input = std::make_unique<testing::RealInput>(*window);
  }
  void TearDown() override {
    // The layers go before the window they are attached to, then the loop runs what their
    // destruction left queued.
    layers.reset();
    window.reset();
    kit::runPending();
  }
  template <class W>
  W& show(W* widget) {
    // Gtk::manage hands the widget to the box, so the reference returned by show lasts while the
    // box holds it and must not be deleted by the test.
    box->pack_start(*Gtk::manage(widget), Gtk::PACK_SHRINK);
    widget->show_all();
    // Frames are let through so that the widget has its size and place before a test reads
    // allocations or clicks.
    input->frame();
    input->frame();
    return *widget;
  }
  // A press held for a second, then released: a long press.
  void longPress(Gtk::Widget& widget) {
    input->frame();
    int x = 0, y = 0;
    // The middle of the widget, in the window's coordinates, is where the button goes down. A
    // failing ASSERT leaves this helper alone, not the test that called it.
    ASSERT_TRUE(widget.translate_coordinates(*window, widget.get_allocated_width() / 2, widget.get_allocated_height() / 2, x, y));
    GdkWindow* w = window->get_window()->gobj();
    gdk_test_simulate_button(w, x, y, 1, GdkModifierType(0), GDK_BUTTON_PRESS);
    input->settle();
    // The condition is never true, so the loop runs for the full second. Sleeping instead would
    // keep the long press timer from firing.
    runUntil([] { return false; }, 1000);
    // Released at the same point, so the gesture is not taken for a drag.
    gdk_test_simulate_button(w, x, y, 1, GdkModifierType(0), GDK_BUTTON_RELEASE);
    input->settle();
    // Leaves time for a tap wrongly triggered by the release to reach its callback before the
    // caller checks.
    runUntil([] { return false; }, 100);
  }
  kit::Navigator& nav() { return layers->navigator(); }

  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<kit::WindowLayers> layers;
  Gtk::Box* box = nullptr;
  std::unique_ptr<testing::RealInput> input;
};

TEST_F(ReactionViews, ChipsShowKeyAndCountAndMyOwnStandsOut) {
  std::vector<ReactionSummary> summaries = {
      {"😂", {"Ana"}, std::nullopt},
      {"👍", {"Bo", "Ana", "Moi"}, myReaction()},
      {kFlag, {"Céline", "Bo"}, std::nullopt},
  };
  std::vector<std::string> reacted;
  // The last argument tells whether the chips sit under my own bubble: false aligns them to the
  // start, true to the end.
  auto& chips = show(new ReactionChips(summaries, [&](std::string key) { reacted.push_back(key); }, false));
  ASSERT_EQ(chips.chips().size(), 3u);
  EXPECT_EQ(shownText(chips.chips()[0]), "😂") << "one member: the key alone";
  // The count is the number of names and appears from two on: three names give "👍 3", one gives
  // the key alone.
  EXPECT_EQ(shownText(chips.chips()[1]), "👍 3");
  EXPECT_EQ(shownText(chips.chips()[2]), kFlag + " 2");
  std::vector<EmojiText*> flagText;
  collect(chips.chips()[2], flagText);
  EXPECT_TRUE(flagText.front()->showsRichText()) << "the flag of Texas is drawn by the emoji text view";
  // The style class sits on the chip's child, not on the chip, so the test looks one level down.
  auto pillOf = [](Gtk::Widget* chip) { return dynamic_cast<Gtk::Bin*>(chip)->get_child(); };
  EXPECT_FALSE(pillOf(chips.chips()[0])->get_style_context()->has_class("mine"));
  EXPECT_TRUE(pillOf(chips.chips()[1])->get_style_context()->has_class("mine"));
  EXPECT_EQ(chips.get_halign(), Gtk::ALIGN_START);

  // A tap reacts with the chip's key.
  input->click(*chips.chips()[1]);
  EXPECT_EQ(reacted, (std::vector<std::string>{"👍"}));

  // A long press shows who, and reacts with nothing.
  longPress(*chips.chips()[1]);
  // Still the one entry from the tap above. A release counted as a tap would make it two.
  EXPECT_EQ(reacted.size(), 1u);
  std::vector<ReactionWhoDialog*> dialogs;
  // The dialog opens while the loop runs, hence the polling. The vector is emptied on each pass so
  // the same dialog isn't collected twice.
  ASSERT_TRUE(runUntil([&] { dialogs.clear(); collect(&nav(), dialogs); return dialogs.size() == 1; }, 3000));
  // One name per line in the order of the summary, without sorting.
  EXPECT_EQ(dialogs.front()->namesText(), "Bo\nAna\nMoi");
  std::vector<EmojiText*> title;
  collect(dialogs.front(), title);
  ASSERT_FALSE(title.empty());
  EXPECT_EQ(title.front()->text(), "👍");
  EXPECT_EQ(title.front()->fontSize(), 32);
  EXPECT_EQ(dialogs.front()->okButton().get_label(), "OK");
  input->click(dialogs.front()->okButton());
  // Closing takes time too, so the test waits until no dialog is left under the navigator.
  EXPECT_TRUE(runUntil([&] { dialogs.clear(); collect(&nav(), dialogs); return dialogs.empty(); }, 3000));
}

TEST_F(ReactionViews, ChipsWrapAndSitOnTheRightUnderMyBubbles) {
  std::vector<ReactionSummary> summaries;
  // The whole grid with two names each gives every chip a count, and far more width than one line
  // can hold.
  for (std::string_view key : kReactionGrid) summaries.push_back({std::string(key), {"Ana", "Bo"}, std::nullopt});
  auto& chips = show(new ReactionChips(summaries, [](std::string) {}, true));
  EXPECT_EQ(chips.get_halign(), Gtk::ALIGN_END);
  int lines = 0, lastY = -1, rightmost = 0;
  for (Gtk::Widget* chip : chips.chips()) {
    const Gtk::Allocation a = chip->get_allocation();
    // Chips of one line share their y, so each change of y starts a line. Starting from -1 makes
    // the first chip count as one.
    if (a.get_y() != lastY) ++lines, lastY = a.get_y();
    rightmost = std::max(rightmost, a.get_x() + a.get_width());
  }
  EXPECT_GT(lines, 1) << "51 chips do not hold on one line of a 420 px window";
  EXPECT_LE(chips.get_allocated_width(), window->get_allocated_width());
  // Right-aligned lines: the last line ends at the same right edge as the full ones.
  const Gtk::Allocation last = chips.chips().back()->get_allocation();
  // A few pixels are allowed for rounding. Had the last line been left-aligned, it would end well
  // short of this edge.
  EXPECT_GE(last.get_x() + last.get_width(), rightmost - 4);

  // Rebound to other summaries, the row shows those alone.
  chips.set({{"🔥", {"Ana"}, std::nullopt}}, [](std::string) {}, false);
  input->frame();
  ASSERT_EQ(chips.chips().size(), 1u);
  EXPECT_EQ(shownText(chips.chips()[0]), "🔥");
  // The container's children are counted besides chips(), so an old chip left in the row would be
  // noticed.
  EXPECT_EQ(chips.get_children().size(), 1u);
  EXPECT_EQ(chips.get_halign(), Gtk::ALIGN_START);
}

TEST_F(ReactionViews, AHostileKeyKeepsItsChipSmall) {
  // A key comes from another member's event and can be of any length, so the chip has to bound
  // what it draws.
  const std::string huge(60000, 'x');
  auto& chips = show(new ReactionChips({{huge, {"Ana"}, std::nullopt}, {"a\nb\nc\nd", {"Bo"}, std::nullopt}},
                                       [](std::string) {}, false));
  EXPECT_LT(chips.chips()[0]->get_allocated_width(), 300);
  // Sixteen characters and an ellipsis are shown, out of 60000.
  EXPECT_EQ(shownText(chips.chips()[0]), std::string(16, 'x') + "…");
  // The key's three line breaks would give four lines if they were drawn as they are.
  EXPECT_LT(chips.chips()[1]->get_allocated_height(), 40) << "one line only";
}

TEST_F(ReactionViews, TheQuickBarPicksAndOffersMore) {
  std::vector<std::string> picked;
  auto& bar = show(new QuickReactionBar([&](std::string key) { picked.push_back(key); }, {"😂"}));
  ASSERT_EQ(bar.buttons().size(), 8u);
  for (std::size_t i = 0; i < kQuickReactions.size(); ++i) {
    std::vector<EmojiText*> texts;
    collect(bar.buttons()[i], texts);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts.front()->text(), kQuickReactions[i]);
    EXPECT_EQ(texts.front()->fontSize(), 26);
    // Compares the class with the expectation for every quick reaction, so a mark on the wrong
    // button fails as well as a missing one.
    EXPECT_EQ(bar.buttons()[i]->get_style_context()->has_class("mine"), kQuickReactions[i] == "😂");
  }
  EXPECT_EQ(bar.moreButton().get_tooltip_text(), "Autres réactions");
  input->click(*bar.buttons()[4]);
  input->click(bar.moreButton());
  // The more button answers through the same callback with "+", so a caller must tell that value
  // from a reaction before sending it.
  EXPECT_EQ(picked, (std::vector<std::string>{"👍", "+"}));
}

TEST_F(ReactionViews, TheGridSheetAnswersTheChosenReactionOrNothing) {
  // Two levels of optional: the outer one is empty while the sheet is still open, the inner one is
  // empty when it was closed without a choice.
  std::optional<std::optional<std::string>> answer;
  auto ask = [&] {
    answer.reset();
    // The coroutine waits inside pickReaction while the test goes on, and answer is filled when
    // the sheet ends.
    kit::spawn([&]() -> kit::Task<void> { answer = co_await pickReaction(*box); });
  };
  // Searched anew on each call, because the sheet is created and destroyed during the test and a
  // kept pointer would dangle.
  auto grid = [&]() -> ReactionGrid* {
    std::vector<ReactionGrid*> grids;
    collect(&nav(), grids);
    return grids.empty() ? nullptr : grids.front();
  };
  ask();
  ASSERT_TRUE(runUntil([&] { return grid() != nullptr; }, 3000));
  input->frame();
  input->frame();
  ASSERT_EQ(grid()->buttons().size(), 51u);
  // Eight columns.
  EXPECT_EQ(grid()->buttons()[8]->get_allocation().get_x(), grid()->buttons()[0]->get_allocation().get_x());
  EXPECT_GT(grid()->buttons()[7]->get_allocation().get_x(), grid()->buttons()[6]->get_allocation().get_x());
  std::vector<EmojiText*> flag;
  collect(grid()->buttons()[7], flag);
  ASSERT_EQ(flag.size(), 1u);
  EXPECT_TRUE(flag.front()->showsRichText());
  EXPECT_EQ(flag.front()->fontSize(), 28);
  input->click(*grid()->buttons()[7]);
  ASSERT_TRUE(runUntil([&] { return answer.has_value(); }, 3000));
  EXPECT_EQ(*answer, kFlag);
  // The answer can arrive while the sheet is still closing, so its disappearance is awaited
  // separately.
  EXPECT_TRUE(runUntil([&] { return grid() == nullptr; }, 3000));

  // Dismissed: nothing.
  ask();
  ASSERT_TRUE(runUntil([&] { return grid() != nullptr; }, 3000));
  input->key(GDK_KEY_Escape);
  ASSERT_TRUE(runUntil([&] { return answer.has_value(); }, 3000));
  // The outer optional was filled by the wait above, so this compares the inner one: finished,
  // with nothing chosen.
  EXPECT_EQ(*answer, std::nullopt);
}

}  // namespace
}  // namespace brelo
