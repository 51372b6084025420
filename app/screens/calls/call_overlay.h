#pragma once
// Where calls appear on screen: in the window's call slot, above every page, the current call
// filling the window or as the floating thumbnail at the top right, and the call service's message
// line above it. It holds no call state: it follows the call service.

#include <gtkmm.h>

#include <memory>

#include "kit/notifier.h"
#include "kit/window_layers.h"
#include "screens/calls/call_screen.h"
#include "services/calls/call_service.h"

namespace brelo::calls {

class CallOverlay {
 public:
  static constexpr int kThumbWidth = 116;
  static constexpr int kThumbHeight = 168;
  static constexpr int kSideMargin = 12;
  static constexpr int kTopOffset = 72;

  CallOverlay(kit::Slot& slot, CallService& service);
  ~CallOverlay();

  // The screen of the current call (none without one).
  CallScreen* screen() const { return _screen.get(); }
  // The message line shown now (none without a message).
  Gtk::Label* messageLabel() const;
  Gtk::EventBox* messageCard() const;

 private:
  void update();

  kit::Slot& _slot;
  CallService& _service;
  Gtk::Box* _frame = nullptr;  // the slot's content while something shows
  std::unique_ptr<CallScreen> _screen;
  Gtk::EventBox* _messageCard = nullptr;  // the message's own card (no call, or the thumbnail)
  mutable Gtk::Label _messageText;
  kit::ListenerHandle _current, _minimized, _message;
};

}  // namespace brelo::calls
