#pragma once
// Real input for the login screen's display tests: clicks at a widget's centre and typing,
// sent through the X test extension and routed by the X server and GTK.

#include <gdk/gdkkeysyms.h>
#include <gdk/gdktestutils.h>
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <functional>

#include <string>

#include "kit/frame.h"
#include "kit/main_loop.h"

namespace brelo::testing {

// Releases of keys and buttons that GTK has handled, so that each simulated input is waited for.
inline int& keyReleases() {
  static int n = 0;
  return n;
}
inline int& buttonReleases() {
  static int n = 0;
  return n;
}

inline void initDisplay() {
  static bool done = false;
  if (done) return;
  g_setenv("GDK_CORE_DEVICE_EVENTS", "1", TRUE);
  gtk_init(nullptr, nullptr);
  Gtk::Main::init_gtkmm_internals();
  gdk_event_handler_set(
      [](GdkEvent* event, gpointer) {
        gtk_main_do_event(event);
        if (event->type == GDK_KEY_RELEASE) ++keyReleases();
        if (event->type == GDK_BUTTON_RELEASE) ++buttonReleases();
      },
      nullptr, nullptr);
  done = true;
}

class RealInput {
 public:
  explicit RealInput(Gtk::Window& window) : _window(window) {}

  void settle() {
    gdk_display_sync(_window.get_display()->gobj());
    kit::runPending();
  }
  void frame() {
    _window.queue_draw();
    kit::runUntilDone(kit::afterNextFrame(_window));
  }
  void click(Gtk::Widget& widget) {
    frame();
    clickNow(widget);
  }
  // Clicks the widget `find` answers once the next frame is drawn. A screen that rebuilds from its
  // state replaces its widgets on any turn of the loop, so a widget of such a screen is looked up
  // after the frame and clicked at once, never held across the loop.
  void click(const std::function<Gtk::Widget*()>& find) {
    frame();
    Gtk::Widget* widget = find();
    ASSERT_NE(widget, nullptr);
    clickNow(*widget);
  }
  void clickNow(Gtk::Widget& widget, guint button = 1, int holdMs = 0) {
    int x = 0, y = 0;
    ASSERT_TRUE(widget.translate_coordinates(_window, widget.get_allocated_width() / 2,
                                             widget.get_allocated_height() / 2, x, y));
    GdkWindow* w = _window.get_window()->gobj();
    const int want = buttonReleases() + 1;
    gdk_test_simulate_button(w, x, y, button, GdkModifierType(0), GDK_BUTTON_PRESS);
    if (holdMs > 0) {
      settle();
      const gint64 until = g_get_monotonic_time() + gint64(holdMs) * 1000;
      kit::runUntil([&] { return g_get_monotonic_time() >= until; }, holdMs + 1000);
    }
    gdk_test_simulate_button(w, x, y, button, GdkModifierType(0), GDK_BUTTON_RELEASE);
    settle();
    ASSERT_TRUE(kit::runUntil([&] { return buttonReleases() >= want; }, 3000));
  }
  // A right click, and a press held past the long-press time, at the widget's centre.
  void rightClick(Gtk::Widget& widget) {
    frame();
    clickNow(widget, 3);
  }
  void longPress(Gtk::Widget& widget) {
    frame();
    clickNow(widget, 1, 1200);
  }
  void key(guint keyval, GdkModifierType modifiers = GdkModifierType(0)) {
    GdkWindow* w = _window.get_window()->gobj();
    const int want = keyReleases() + 1;
    gdk_test_simulate_key(w, -1, -1, keyval, modifiers, GDK_KEY_PRESS);
    gdk_test_simulate_key(w, -1, -1, keyval, modifiers, GDK_KEY_RELEASE);
    settle();
    ASSERT_TRUE(kit::runUntil([&] { return keyReleases() >= want; }, 3000));
  }
  // Types the text into the focused widget, one key per character.
  void type(const std::string& text) {
    for (const gchar* p = text.c_str(); *p; p = g_utf8_next_char(p)) key(gdk_unicode_to_keyval(g_utf8_get_char(p)));
  }
  // Clicks into the field, selects what it holds and types the text over it.
  void fill(Gtk::Entry& entry, const std::string& text) {
    click(entry);
    key(GDK_KEY_a, GDK_CONTROL_MASK);
    if (!entry.get_text().empty()) key(GDK_KEY_BackSpace);
    type(text);
  }

 private:
  Gtk::Window& _window;
};

}  // namespace brelo::testing
