/*
 * Keeps the window's call slot in step with the call service. Every change of the current call,
 * the minimized flag or the message runs update(), which compares what is shown with what is
 * wanted and adds or removes only the difference. The CallScreen is owned here and merely placed
 * in the frame, whereas the frame belongs to the slot and the message card to the frame.
 */
#include "screens/calls/call_overlay.h"

namespace brelo::calls {

CallOverlay::CallOverlay(kit::Slot& slot, CallService& service) : _slot(slot), _service(service) {
  _current = service.current.addListener([this] { update(); });
  _minimized = service.minimized.addListener([this] { update(); });
  _message = service.message.addListener([this] { update(); });
  update();
}

CallOverlay::~CallOverlay() {
  // The listeners go first, so that no update() runs on a half-dismantled overlay.
  _current.reset();
  _minimized.reset();
  _message.reset();
  if (_frame && _screen) _frame->remove(*_screen);
  _screen.reset();
  if (_frame) _slot.clear();
}

Gtk::Label* CallOverlay::messageLabel() const {
  // With the call filling the window, the message is in the screen's own card, not in this
  // overlay's.
  if (_screen && !_service.minimized.value()) return _service.message.value() ? &_screen->messageLabel() : nullptr;
  return _messageCard ? &_messageText : nullptr;
}

Gtk::EventBox* CallOverlay::messageCard() const {
  if (_screen && !_service.minimized.value()) return _service.message.value() ? &_screen->messageCard() : nullptr;
  return _messageCard;
}

void CallOverlay::update() {
  const auto& session = _service.current.value();
  const auto& message = _service.message.value();
  if (!session && !message) {
    // The screen leaves the frame before it is destroyed, and the frame's pointer is dropped once
    // the slot has let go of it.
    if (_frame && _screen) _frame->remove(*_screen);
    _screen.reset();
    if (_frame) _slot.clear();
    _frame = nullptr;
    _messageCard = nullptr;
    return;
  }
  if (!_frame) {
    // A plain box without a window of its own: only the call and the message take input.
    auto frame = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    _frame = frame.get();
    _frame->set_hexpand(true);
    _frame->set_vexpand(true);
    _slot.set(std::move(frame));
    _frame->show();
  }
  // One screen per call (a new call gets a fresh one); it keeps its state through both forms.
  if (_screen && (!session || _screen->session() != session)) {
    _frame->remove(*_screen);
    _screen.reset();
  }
  const bool small = _service.minimized.value();
  // The message line: over the call screen filling the window, else a card of its own at the top.
  const bool ownCard = message && (!session || small);
  if (ownCard && !_messageCard) {
    _messageCard = Gtk::manage(new Gtk::EventBox());
    buildMessageCard(*_messageCard, _messageText, [this] { _service.message.set(std::nullopt); });
    _frame->pack_start(*_messageCard, Gtk::PACK_SHRINK);
    // Moved to the front, since a screen may already be packed and the card belongs above it.
    _frame->reorder_child(*_messageCard, 0);
    _messageCard->show_all();
  }
  if (!ownCard && _messageCard) {
    _frame->remove(*_messageCard);
    _messageCard = nullptr;
  }
  if (ownCard) _messageText.set_text(*message);
  if (session && !_screen) {
    _screen = std::make_unique<CallScreen>(_service, session, small);
    _frame->pack_start(*_screen, Gtk::PACK_EXPAND_WIDGET);
    _screen->show();
  }
  if (_screen) {
    _screen->setMinimized(small);
    // Follows setMinimized(), whose refresh() sets the card from the service: the value given here
    // has the last word.
    _screen->showMessage(small ? std::nullopt : message);
    _screen->set_halign(small ? Gtk::ALIGN_END : Gtk::ALIGN_FILL);
    _screen->set_valign(small ? Gtk::ALIGN_START : Gtk::ALIGN_FILL);
    _screen->set_vexpand(!small);
    _screen->set_margin_end(small ? kSideMargin : 0);
    // The top offset applies only without a card, which already pushes the thumbnail down.
    _screen->set_margin_top(small && !_messageCard ? kTopOffset : 0);
    _screen->set_size_request(small ? kThumbWidth : -1, small ? kThumbHeight : -1);
  }
}

}  // namespace brelo::calls
