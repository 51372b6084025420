// The layers attached to a container inside a window, as the runner's view holds them: the back
// keys and the back button of the window reach the layers' navigators, and only when they
// concern the layers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "kit/navigator.h"
#include "ui_support.h"

namespace brelo::kit {
namespace {

class ContainerAttach : public testing::WindowFixture {
 protected:
  void SetUp() override {
    testing::initDisplay();
    view = std::make_unique<Gtk::EventBox>();
    column = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    hostEntry = std::make_unique<Gtk::Entry>();
    holder = std::make_unique<Gtk::Box>();
    auto home = std::make_unique<testing::ClickTarget>();
    homePage = home.get();
    layers = std::make_unique<WindowLayers>(std::move(home));
    // Attached before its container is in any window: the routing follows it there.
    layers->attachTo(*holder);
    // The window holds a focusable view, as a runner's is; inside it, beside the layers, an
    // entry of the host's own.
    view->set_can_focus(true);
    column->pack_start(*hostEntry, Gtk::PACK_SHRINK);
    column->pack_start(*holder, Gtk::PACK_EXPAND_WIDGET);
    view->add(*column);
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(kWidth, kHeight);
    window->add(*view);
    window->show_all();
    window->present();
    ASSERT_TRUE(testing::runUntil([this] { return window->get_mapped() && homePage->get_mapped(); }));
  }

  // Pushes a page that takes no input of its own and waits until it is on screen.
  void pushPage() {
    auto page = std::make_unique<Gtk::EventBox>();
    Gtk::EventBox* shown = page.get();
    spawn([this, page = std::move(page)]() mutable -> Task<void> { co_await nav().push<int>(std::move(page)); });
    ASSERT_TRUE(testing::runUntil([&] { return shown->get_mapped(); }));
  }

  void backButton() {
    nextFrame();
    GdkWindow* w = window->get_window()->gobj();
    const int x = kWidth / 2, y = kHeight * 3 / 4;  // on the layers, below the host's entry
    gdk_test_simulate_button(w, x, y, 8, GdkModifierType(0), GDK_BUTTON_PRESS);
    gdk_test_simulate_button(w, x, y, 8, GdkModifierType(0), GDK_BUTTON_RELEASE);
    settle();
  }

  void TearDown() override {
    WindowFixture::TearDown();
    holder.reset();
    hostEntry.reset();
    column.reset();
    view.reset();
  }

  // Made after the display is open.
  std::unique_ptr<Gtk::EventBox> view;
  std::unique_ptr<Gtk::Box> column;
  std::unique_ptr<Gtk::Entry> hostEntry;
  std::unique_ptr<Gtk::Box> holder;
};

TEST_F(ContainerAttach, BackReachesTheNavigatorOnlyWhenItConcernsTheLayers) {
  ASSERT_EQ(layers->get_parent(), holder.get());
  EXPECT_EQ(layers->get_allocated_width(), kWidth) << "the layers fill their container";

  struct Case {
    const char* name;
    std::function<void()> focus;
    std::function<void()> back;
    bool pops;
  };
  const Case cases[] = {
      {"Escape, the view holding the layers focused", [&] { view->grab_focus(); }, [&] { key(GDK_KEY_Escape); }, true},
      {"Alt+Left, the view focused", [&] { view->grab_focus(); }, [&] { key(GDK_KEY_Left, GDK_MOD1_MASK); }, true},
      {"Escape, nothing focused", [&] { window->unset_focus(); }, [&] { key(GDK_KEY_Escape); }, true},
      {"back button, the view focused", [&] { view->grab_focus(); }, [&] { backButton(); }, true},
      {"Escape, the host's own entry focused", [&] { hostEntry->grab_focus(); }, [&] { key(GDK_KEY_Escape); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pushPage();
    ASSERT_EQ(nav().pageCount(), 2u);
    c.focus();
    c.back();
    EXPECT_EQ(nav().pageCount(), c.pops ? 1u : 2u);
    if (!c.pops) nav().pop();
    ASSERT_TRUE(testing::runUntil([&] { return nav().pageCount() == 1u; }));
  }

  // The focus inside a dialog: Escape closes the dialog, not the page under it.
  pushPage();
  auto field = std::make_unique<Gtk::Entry>();
  Gtk::Entry* typed = field.get();
  auto dialogDone = nav().showDialog(std::move(field));
  ASSERT_TRUE(testing::runUntil([&] { return typed->get_mapped(); }));
  typed->grab_focus();
  key(GDK_KEY_Escape);
  EXPECT_EQ(nav().modalCount(), 0u);
  EXPECT_EQ(nav().pageCount(), 2u);
  EXPECT_EQ(runUntilDone(std::move(dialogDone)), std::nullopt);

  // Nothing reacts under a live show.
  layers->liveSlot().set(std::make_unique<Gtk::Label>("en direct"));
  view->grab_focus();
  key(GDK_KEY_Escape);
  EXPECT_EQ(nav().pageCount(), 2u);
  layers->liveSlot().clear();
  key(GDK_KEY_Escape);
  EXPECT_EQ(nav().pageCount(), 1u);
}

}  // namespace
}  // namespace brelo::kit
