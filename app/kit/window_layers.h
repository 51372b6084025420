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
#include <gtkmm/container.h>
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

  // Puts the layers into `host`, filling it, and routes Escape, Alt+Left, the Back key and the
  // back mouse button to the navigator that holds the focus (the root one when the focus is
  // not inside the layers). `host` is the window itself, or any container inside a window,
  // such as the view a runner hands over, which may itself hold the focus.
  //
  // The routing follows the layers into whatever window holds them, now or later, and hears
  // the window's input after its widgets had it: a key or click is routed when no widget took
  // it and it concerns the layers, that is when nothing has the focus (or, for a click, when
  // it landed inside the layers or on a widget holding them) or the focus is inside the layers
  // or on a widget holding them. Input for other widgets beside the layers is left alone.
  // Nothing is routed while a live show is up.
  void attachTo(Gtk::Container& host);

 protected:
  void on_hierarchy_changed(Gtk::Widget* previousToplevel) override;

 private:
  void followWindow();
  bool concernsLayers(const Gtk::Widget* widget) const;
  bool onBack(Gtk::Widget* focus);

  Navigator _navigator;
  Slot _callSlot;
  Slot _liveSlot;
  bool _routing = false;
  Gtk::Window* _window = nullptr;  // the window whose input is routed
  sigc::connection _keys;
  sigc::connection _buttons;
};

// Loads the kit's base look (barrier, dialog and sheet cards, snack bar) for the default
// screen, below the application's theme, which may override it. Idempotent.
void installKitStyle();

}  // namespace brelo::kit
