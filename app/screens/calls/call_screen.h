#pragma once
// The view of one one-to-one call, from ringing or dialling to the end, filling the window or as
// the small floating thumbnail; the same screen lives through both forms. It drives nothing by
// itself: answering, hanging up and muting go through the call service and the session.

#include <gtkmm.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "matrix/stream.h"
#include "rtc/video_view.h"
#include "screens/calls/call_screen_model.h"
#include "services/calls/call_service.h"

namespace brelo::calls {

// The message card: a hung-up phone and the text; a click on it calls `tapped`.
void buildMessageCard(Gtk::EventBox& card, Gtk::Label& text, std::function<void()> tapped);

class CallScreen : public Gtk::EventBox {
 public:
  CallScreen(CallService& service, CallService::Session session, bool minimized);
  ~CallScreen() override;

  void setMinimized(bool minimized);
  // The call service's message line, over the full form.
  void showMessage(const std::optional<std::string>& text);
  Gtk::EventBox& messageCard() { return _messageCard; }
  Gtk::Label& messageLabel() { return _messageText; }
  bool minimized() const { return _minimized; }
  const CallService::Session& session() const { return _session; }

  // What tests read and click.
  Gtk::Label& statusLabel() { return _status; }
  Gtk::Label& nameLabel() { return _name; }
  Gtk::Button& answerButton() { return _answer; }
  Gtk::Button& declineButton() { return _decline; }
  Gtk::Button& minimizeButton() { return _minimize; }
  Gtk::EventBox& thumbnail() { return _thumbButton; }
  Gtk::Button* button(CallButtonId id);
  Gtk::Box& incomingRow() { return _incoming; }
  Gtk::Box& inCallRow() { return _inCall; }
  rtc::VideoView& remoteVideo() { return _remoteView; }
  rtc::VideoView& localPreview() { return _localView; }
  bool controlsShown() const { return _controlsShown; }
  CallFacts facts() const;

 private:
  void build();
  void refresh();
  void onState(matrix::voip::CallState state);
  void revealControls();
  void onMainTapped();
  bool autoHide() const;
  void act(CallButtonId id);
  void hangUp();
  void answerNow();

  CallService& _service;
  CallService::Session _session;
  bool _minimized;
  bool _controlsShown = true;
  std::optional<std::chrono::steady_clock::time_point> _connectionStart;

  // Full form.
  Gtk::Overlay _full;
  Gtk::Box _fullColumn{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box _topBar{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button _minimize;
  Gtk::Label _topTitle;
  Gtk::Overlay _main;
  Gtk::EventBox _mainTap;
  rtc::VideoView _remoteView{rtc::VideoView::Fit::Cover};
  Gtk::Box _card{Gtk::ORIENTATION_VERTICAL, 12};
  Gtk::Label _initial;
  Gtk::Label _name;
  Gtk::Label _status;
  Gtk::Label _sealedNote;
  Gtk::Box _controls{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box _incoming{Gtk::ORIENTATION_HORIZONTAL, 48};
  Gtk::Button _decline;
  Gtk::Button _answer;
  Gtk::Box _inCall{Gtk::ORIENTATION_HORIZONTAL, 8};
  std::map<CallButtonId, Gtk::Button*> _buttons;
  rtc::VideoView _localView{rtc::VideoView::Fit::Cover};
  Gtk::EventBox _messageCard;
  Gtk::Label _messageText;
  // Thumbnail form: a click on it brings the call back to the whole window.
  Gtk::EventBox _thumbButton;
  Gtk::Overlay _thumb;
  rtc::VideoView _thumbVideo{rtc::VideoView::Fit::Cover};
  Gtk::Label _thumbName;
  Gtk::Box _thumbStrip{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Image _thumbIcon;
  Gtk::Label _thumbStatus;

  matrix::Subscription _stateSub, _feedsSub, _localSub, _remoteSub;
  sigc::connection _tick, _hide, _closeLater;
};

}  // namespace brelo::calls
