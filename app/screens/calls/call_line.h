#pragma once
// A call in the conversation's timeline: a centred strip with the outcome's and the media's icons,
// the label, the duration when the call was answered, and the time of the invite; a call missed by
// me is drawn in the error colour. In a direct chat it ends with the call-back button.

#include <gtkmm.h>

#include <functional>
#include <string>

#include "services/calls/call_history.h"

namespace brelo::calls {

// The strip's text: label, duration when there is one, and the local time ("HH:MM") of the invite
// (of `nowMs` when the record has none), joined by " · ".
std::string callLineText(const CallRecord& record, const std::string& me, std::int64_t nowMs);

class CallLine : public Gtk::Box {
 public:
  // `callBack` none: no button (rooms other than direct chats).
  CallLine(const CallRecord& record, const std::string& me, std::function<void(bool video)> callBack);

  Gtk::Label& text() { return _text; }
  Gtk::Button* callBackButton() { return _callBack ? &_button : nullptr; }
  bool missed() const { return _missed; }

 private:
  Gtk::Box _strip{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Image _outcome;
  Gtk::Image _media;
  Gtk::Label _text;
  Gtk::Button _button;
  std::function<void(bool)> _callBack;
  bool _missed = false;
};

}  // namespace brelo::calls
