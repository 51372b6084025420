#pragma once
// Shared pieces of the kit's display tests: one window with the kit's layers, real input
// through the X test extension, and a loop that waits for a condition.

#include <gdk/gdkkeysyms.h>
#include <gdk/gdktestutils.h>
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <functional>
#include <memory>

#include "kit/frame.h"
#include "kit/main_loop.h"
#include "kit/window_layers.h"

namespace brelo::kit::testing {

inline void initDisplay() {
  static bool done = false;
  if (done) return;
  // The X test helpers of GDK send core input events, which GDK only reads in core mode.
  g_setenv("GDK_CORE_DEVICE_EVENTS", "1", TRUE);
  static auto app = Gtk::Application::create("fr.levarlette.KitTest");
  (void)app;
  gtk_init(nullptr, nullptr);
  done = true;
}

using kit::runUntil;

// A counter of the button presses that reach a widget with its own input window.
class ClickTarget : public Gtk::EventBox {
 public:
  explicit ClickTarget(int width = -1, int height = -1) {
    set_size_request(width, height);
    signal_button_press_event().connect([this](GdkEventButton* e) {
      if (e->type == GDK_BUTTON_PRESS) ++presses;
      return true;
    });
    show();
  }
  int presses = 0;
};

class WindowFixture : public ::testing::Test {
 protected:
  static constexpr int kWidth = 800;
  static constexpr int kHeight = 600;

  void SetUp() override {
    initDisplay();
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(kWidth, kHeight);
    auto home = std::make_unique<ClickTarget>();
    homePage = home.get();
    layers = std::make_unique<WindowLayers>(std::move(home));
    layers->attachTo(*window);
    window->show();
    window->present();
    ASSERT_TRUE(runUntil([this] {
      return window->get_mapped() && layers->get_allocated_width() == kWidth && homePage->get_mapped();
    }));
  }
  void TearDown() override {
    layers.reset();
    window.reset();
    runPending();
  }

  Navigator& nav() { return layers->navigator(); }

  // Waits until the window has laid out and painted a frame with the latest changes.
  void nextFrame() {
    layers->queue_draw();
    runUntilDone(afterNextFrame(*layers));
  }
  // A real button press and release at (x, y) of the window, routed by the X server and GTK.
  void click(int x, int y) {
    nextFrame();
    GdkWindow* w = window->get_window()->gobj();
    gdk_test_simulate_button(w, x, y, 1, GdkModifierType(0), GDK_BUTTON_PRESS);
    gdk_test_simulate_button(w, x, y, 1, GdkModifierType(0), GDK_BUTTON_RELEASE);
    settle();
  }
  void key(guint keyval, GdkModifierType modifiers = GdkModifierType(0)) {
    nextFrame();
    GdkWindow* w = window->get_window()->gobj();
    gdk_test_simulate_key(w, kWidth / 2, kHeight / 2, keyval, modifiers, GDK_KEY_PRESS);
    gdk_test_simulate_key(w, kWidth / 2, kHeight / 2, keyval, modifiers, GDK_KEY_RELEASE);
    settle();
  }
  // Waits until the X server delivered the events sent, then dispatches them.
  void settle() {
    gdk_display_sync(window->get_display()->gobj());
    runPending();
  }
  // Lets layout, drawing and input settle.
  static void runFor(int ms) {
    runUntil([] { return false; }, ms);
  }

  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<WindowLayers> layers;
  ClickTarget* homePage = nullptr;
};

}  // namespace brelo::kit::testing
