// The bottom-anchored list under a display: rows of any height, the newest at the bottom, only
// those in view built, and a view that stays still while rows come at either end.
#include "kit/reversed_list.h"

#include <map>
#include <string>

#include "kit/curves.h"
#include "ui_support.h"

namespace brelo::kit {
namespace {

using testing::initDisplay;

class ReversedListTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 300;
  static constexpr int kHeight = 400;

  void SetUp() override {
    initDisplay();
    for (int i = 0; i < 1000; ++i) rows.push_back("r" + std::to_string(i));
    ReversedList::Source source;
    source.count = [this] { return rows.size(); };
    source.key = [this](std::size_t i) { return rows[i]; };
    source.stamp = [this](std::size_t i) { return stamps[rows[i]]; };
    source.build = [this](std::size_t i) {
      ++built;
      auto label = std::make_unique<Gtk::Label>(rows[i]);
      label->set_size_request(-1, heightOf(rows[i]));
      return label;
    };
    list = std::make_unique<ReversedList>(std::move(source), 50, 0, 0);
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(kWidth, kHeight);
    window->add(*list);
    list->show();
    window->show();
    window->present();
    ASSERT_TRUE(runUntil([this] { return window->get_mapped() && list->viewHeight() == kHeight; }));
    list->reload();
    settle();
  }
  void TearDown() override {
    window.reset();
    list.reset();
    runPending();
  }
  // Heights between 20 and 100 px, a function of the key.
  static int heightOf(const std::string& key) { return 20 + static_cast<int>(std::hash<std::string>{}(key) % 5) * 20; }
  void settle() {
    runUntilDone(afterNextFrame(*list));
    runPending();
  }
  // Where a row's widget stands in the list, top and bottom.
  std::pair<int, int> placeOf(std::size_t index) {
    settle();
    Gtk::Widget* w = list->rowWidget(index);
    if (!w) return {-1, -1};
    int x = 0, y = 0;
    w->translate_coordinates(*list, 0, 0, x, y);
    return {y, y + w->get_allocated_height()};
  }

  std::vector<std::string> rows;
  std::map<std::string, std::uint64_t> stamps;
  int built = 0;
  std::unique_ptr<ReversedList> list;
  std::unique_ptr<Gtk::Window> window;
};

TEST_F(ReversedListTest, TheNewestRowSitsAtTheBottomAndOnlyRowsInViewExist) {
  EXPECT_EQ(list->offset(), 0);
  EXPECT_EQ(list->visibleRange().first, 0u);
  EXPECT_EQ(placeOf(0).second, kHeight) << "row 0 at the bottom edge";
  EXPECT_EQ(placeOf(1).second, placeOf(0).first) << "row 1 right above it";
  auto inView = [&] { return list->visibleRange().second - list->visibleRange().first; };
  EXPECT_EQ(list->builtRows(), inView()) << "only the rows in view";
  EXPECT_LE(list->builtRows(), 25u) << "at most a view of rows of 20 px or more";
  // Far up and back: rows are built as they come into view and destroyed as they leave.
  for (double offset : {3000.0, 15000.0, 40000.0, 15000.0, 0.0}) {
    list->jumpTo(offset);
    settle();
    EXPECT_EQ(list->builtRows(), inView()) << offset;
    EXPECT_LE(list->builtRows(), 25u) << offset;
  }
  list->jumpTo(1e9);
  settle();
  EXPECT_EQ(list->visibleRange().second, rows.size()) << "the oldest end stops the scroll";
  EXPECT_EQ(placeOf(rows.size() - 1).first, 0) << "the oldest row at the top edge";
  EXPECT_NEAR(list->offset(), list->maxOffset(), 0.5);
}

TEST_F(ReversedListTest, RowsComingAtEitherEndLeaveTheViewStill) {
  // At the newest end a new row shows at the bottom.
  rows.insert(rows.begin(), "nouvelle");
  list->reload();
  EXPECT_EQ(list->offset(), 0);
  EXPECT_EQ(list->visibleRange().first, 0u);
  EXPECT_EQ(placeOf(0).second, kHeight);

  // Away from it, the rows in view stay where they are when rows come at either end.
  list->jumpTo(2500);
  settle();
  const auto [first, last] = list->visibleRange();
  const std::string watched = rows[(first + last) / 2];
  const auto before = placeOf((first + last) / 2);
  for (int i = 0; i < 5; ++i) rows.insert(rows.begin(), "plus récente " + std::to_string(i));
  list->reload();
  EXPECT_EQ(placeOf((first + last) / 2 + 5), before) << watched;
  for (int i = 0; i < 300; ++i) rows.push_back("plus ancienne " + std::to_string(i));
  list->reload();
  EXPECT_EQ(placeOf((first + last) / 2 + 5), before) << "history at the top moves nothing";
}

TEST_F(ReversedListTest, ChangedRowsAreBuiltAgainOthersKept) {
  settle();
  const int before = built;
  list->reload();
  settle();
  EXPECT_EQ(built, before) << "nothing changed: nothing built";
  stamps["r1"] = 7;
  list->reload();
  settle();
  EXPECT_EQ(built, before + 1) << "one stamp changed: one row built";
  list->refresh();
  settle();
  EXPECT_GT(built, before + 1);
}

TEST_F(ReversedListTest, RowsBuiltAheadAreBoundedAndInTheirPlaces) {
  list->setBuildAhead(120, 3);
  auto inView = [&] { return list->visibleRange().second - list->visibleRange().first; };
  for (double offset : {0.0, 2500.0, 2620.0, 1e9, 800.0}) {
    list->jumpTo(offset);
    settle();
    const auto [first, last] = list->visibleRange();
    // Between frames the rows just beyond the edges are built, no more than 3 on a side.
    EXPECT_LE(list->builtRows(), inView() + 6) << offset;
    if (last < rows.size()) {
      ASSERT_NE(list->rowWidget(last), nullptr) << "the row above the view, at " << offset;
      EXPECT_EQ(placeOf(last).second, placeOf(last - 1).first) << "right above the top row";
    }
    if (first > 0) {
      ASSERT_NE(list->rowWidget(first - 1), nullptr) << "the row below the view, at " << offset;
      EXPECT_EQ(placeOf(first - 1).first, placeOf(first).second) << "right below the bottom row";
    }
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (i + 3 < first || i >= last + 3) EXPECT_EQ(list->rowWidget(i), nullptr) << i << " is far from the view";
  }
  // A row built ahead is a row like the others: its content changes rebuild it.
  const auto [first, last] = list->visibleRange();
  ASSERT_NE(list->rowWidget(last), nullptr);
  const auto before = placeOf((first + last) / 2);
  const int builds = built;
  stamps[rows[last]] = 9;
  list->reload();
  settle();
  EXPECT_EQ(built, builds + 1) << "that row alone built again";
  EXPECT_NE(list->rowWidget(last), nullptr);
  EXPECT_EQ(placeOf((first + last) / 2), before) << "the view stays still";
}

TEST_F(ReversedListTest, AnimatesToAnOffsetAndToARow) {
  runUntilDone(list->animateTo(1200, 120, curves::easeOut));
  EXPECT_NEAR(list->offset(), 1200, 0.5);
  runUntilDone(list->animateToIndex(700, [](double) { return 150; }, curves::easeInOutCubic));
  settle();
  const auto [first, last] = list->visibleRange();
  EXPECT_TRUE(700 >= first && 700 < last) << first << "…" << last;
  const auto [top, bottom] = placeOf(700);
  EXPECT_GE(top, 0);
  EXPECT_LE(bottom, kHeight);
  // A jump stops a running animation.
  auto run = list->animateTo(0, 5000, curves::linear);
  bool cancelled = false;
  spawn([&]() -> Task<void> {
    try {
      co_await std::move(run);
    } catch (const Cancelled&) {
      cancelled = true;
    }
  });
  runUntil([] { return false; }, 50);
  list->jumpTo(300);
  EXPECT_TRUE(runUntil([&] { return cancelled; }, 2000));
  EXPECT_NEAR(list->offset(), 300, 0.5);
}

}  // namespace
}  // namespace brelo::kit
