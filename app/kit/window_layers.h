#pragma once
// The layers of the window, bottom to top:
//   1. the root navigator: its pages, then its bottom sheets, dialogs and snack bar;
//   2. the call slot, where the call overlay puts a call (input passes through wherever the
//      slot's content has no window of its own, so a small floating call leaves the rest of
//      the window usable);
//   3. the live-show slot, always topmost: its content covers the whole window and takes all
//      input while it is set.
// Empty slots take no space and no input. Dialogs and sheets are layers of the navigator, never
// separate windows.

#include <gtkmm/box.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include <memory>

#include "kit/navigator.h"

namespace brelo::kit {

// A place for one widget above the navigator, hidden while empty.
class Slot : public Gtk::Box {
 public:
  Slot();
  ~Slot() override;

  void set(std::unique_ptr<Gtk::Widget> content);
  void clear();
  Gtk::Widget* content() const { return _content.get(); }
  bool empty() const { return !_content; }

 private:
  std::unique_ptr<Gtk::Widget> _content;
};

class WindowLayers : public Gtk::Overlay {
 public:
  // The window's layers around a root navigator showing `homePage`; becomes `current()` and
  // makes its navigator `Navigator::root()`.
  explicit WindowLayers(std::unique_ptr<Gtk::Widget> homePage = nullptr);
  ~WindowLayers() override;

  static WindowLayers* current();

  Navigator& navigator() { return _navigator; }
  Slot& callSlot() { return _callSlot; }
  Slot& liveSlot() { return _liveSlot; }

  // Puts the layers into `window` and routes its Escape, Alt+Left, Back key and back mouse
  // button to the navigator that holds the focus (the root one when nothing has focus).
  void attachTo(Gtk::Window& window);

 private:
  bool onBack();

  Navigator _navigator;
  Slot _callSlot;
  Slot _liveSlot;
};

// Loads the kit's base look (barrier, dialog and sheet cards, snack bar) for the default
// screen, below the application's theme, which may override it. Idempotent.
void installKitStyle();

}  // namespace brelo::kit
