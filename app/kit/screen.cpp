#include "kit/screen.h"

#include <glib.h>

#include "kit/main_loop.h"
#include "kit/navigator.h"

namespace brelo::kit {

Screen::Screen() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {}

Screen::~Screen() {
  _pending.disconnect();
  endLife();
  if (_content) remove(*_content);
}

Navigator* Screen::navigator() const { return Navigator::of(*this); }

void Screen::rebuild() {
  _pending.disconnect();
  auto fresh = build();
  if (_content) {
    remove(*_content);
    // The old content may hold the widget whose handler asked for this rebuild: it is
    // destroyed on the next turn, not under that handler's feet.
    std::shared_ptr<Gtk::Widget> old(std::move(_content));
    postToMain([old]() mutable { old.reset(); });
  }
  _content = std::move(fresh);
  if (_content) {
    pack_start(*_content, true, true);
    _content->show();
  }
  ++_rebuilds;
}

void Screen::scheduleRebuild() {
  // A closed screen waits for its destruction and shows nothing new.
  if (_pending.connected() || !mounted()) return;
  // Before GTK's layout and redraw of the next frame.
  _pending = Glib::signal_idle().connect(
      [this] {
        try {
          rebuild();
        } catch (...) {
          detail::reportUncaught(std::current_exception(), "rebuild");
        }
        return false;
      },
      G_PRIORITY_HIGH_IDLE + 5);
}

void Screen::watch(ChangeNotifier& notifier) {
  _listeners.push_back(notifier.addListener([this] { scheduleRebuild(); }));
}

}  // namespace brelo::kit
