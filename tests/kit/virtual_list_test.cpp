// The virtualised list under a display: only rows in view are built, widgets are reused as the
// list scrolls, and a real click reaches the row shown under the pointer.
#include "kit/virtual_list.h"

#include <map>
#include <string>

#include "ui_support.h"

namespace brelo::kit {
namespace {

using testing::initDisplay;

class VirtualListTest : public ::testing::Test {
 protected:
  static constexpr int kRowHeight = 50;
  static constexpr int kWidth = 300;
  static constexpr int kHeight = 400;  // eight rows in view

  void SetUp() override {
    initDisplay();
    // The first callback makes a widget that belongs to no row yet; the second gives it a row's
    // content, possibly many times. Counting them apart distinguishes building from reuse.
    list = std::make_unique<VirtualList>(
        kRowHeight,
        [this] {
          auto button = std::make_unique<Gtk::Button>();
          Gtk::Button* raw = button.get();
          // The index is looked up at the click, not stored at creation, because the same button
          // stands for different rows as the list scrolls.
          button->signal_clicked().connect([this, raw] { clicked = list->indexOf(*raw); });
          ++made;
          return button;
        },
        [this](Gtk::Widget& row, std::size_t index) {
          static_cast<Gtk::Button&>(row).set_label("Ligne " + std::to_string(index));
          ++binds;
        });
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(kWidth, kHeight);
    window->add(*list);
    list->show();
    window->show();
    window->present();
    // The rows in view depend on the list's height, so the tests start only once it has been
    // allocated.
    ASSERT_TRUE(runUntil([this] { return window->get_mapped() && list->get_allocated_height() == kHeight; }));
  }
  void TearDown() override {
    // The window goes before the list it contains, which the fixture owns separately.
    window.reset();
    list.reset();
    runPending();
  }
  void click(int x, int y) {
    // Waits for a frame, so the click meets the rows as last laid out.
    runUntilDone(afterNextFrame(*list));
    GdkWindow* w = window->get_window()->gobj();
    gdk_test_simulate_button(w, x, y, 1, GdkModifierType(0), GDK_BUTTON_PRESS);
    gdk_test_simulate_button(w, x, y, 1, GdkModifierType(0), GDK_BUTTON_RELEASE);
    gdk_display_sync(window->get_display()->gobj());
    // Returns at once if clicked already holds a value, so reset it between clicks; gives up after
    // 2 seconds.
    runUntil([this] { return clicked.has_value(); }, 2000);
    runPending();
  }

  std::unique_ptr<VirtualList> list;
  std::unique_ptr<Gtk::Window> window;
  int made = 0;
  int binds = 0;
  std::optional<std::size_t> clicked;
};

TEST_F(VirtualListTest, BuildsOnlyTheRowsInViewAndReusesThemAsItScrolls) {
  list->setCount(500);
  runPending();
  // The range excludes its end: rows 0 to 7.
  EXPECT_EQ(list->visibleRange(), (std::pair<std::size_t, std::size_t>{0, 8}));
  EXPECT_LE(made, 9) << "500 rows, eight in view";

  const int builtBefore = made;
  for (std::size_t top : {1u, 2u, 3u, 150u, 300u, 490u, 0u, 492u}) {
    list->scrollToIndex(top);
    runPending();
  }
  EXPECT_EQ(made, builtBefore) << "scrolling reuses the same widgets";
  // The last possible top row is 500 - 8 = 492.
  EXPECT_EQ(list->visibleRange(), (std::pair<std::size_t, std::size_t>{492, 500})) << "the end stops the scroll";

  const int bindsBefore = binds;
  list->scrollToIndex(491);
  runPending();
  // Going from rows 492-499 to 491-498 brings in only row 491.
  EXPECT_EQ(binds - bindsBefore, 1) << "a scroll by one row binds one widget";

  list->scrollToIndex(300);
  runPending();
  runUntilDone(afterNextFrame(*window));
  click(kWidth / 2, kRowHeight / 2);
  EXPECT_EQ(clicked, 300u) << "the click reaches the row shown at the top";
  clicked.reset();
  // y is 3 * 50 + 25 = 175, the middle of the fourth row shown, hence 300 + 3.
  click(kWidth / 2, 3 * kRowHeight + kRowHeight / 2);
  EXPECT_EQ(clicked, 303u);
}

TEST_F(VirtualListTest, ShorterListsAndRefreshes) {
  list->setCount(3);
  runPending();
  EXPECT_EQ(list->visibleRange(), (std::pair<std::size_t, std::size_t>{0, 3}));
  const int bindsBefore = binds;
  // The rows are bound again before refresh returns, with no turn of the main loop.
  list->refresh();
  EXPECT_EQ(binds - bindsBefore, 3) << "a refresh binds each row in view again";
  list->setCount(0);
  runPending();
  EXPECT_EQ(list->visibleRange(), (std::pair<std::size_t, std::size_t>{0, 0}));
  // On an empty list, scrolling to an index it does not have changes nothing.
  list->scrollToIndex(10);
  EXPECT_EQ(list->visibleRange(), (std::pair<std::size_t, std::size_t>{0, 0}));
}

}  // namespace
}  // namespace brelo::kit
