/*
 * Draws one call, either filling the window or as a thumbnail, and passes the user's clicks to the
 * session and the call service. build() makes both forms once, and setMinimized() swaps which of
 * them is the child. Session events and timers lead to refresh(), which reads the session anew
 * through facts() and sets every variable part from it. onState() starts the clock on connection
 * and the delayed closing at the end; revealControls() and onMainTapped() manage the controls that
 * fade out during a video call.
 */
#include "screens/calls/call_screen.h"

#include "kit/task.h"
#include "l10n/tr.h"
#include "matrix/log.h"

namespace brelo::calls {

using matrix::voip::CallDirection;
using matrix::voip::CallKind;
using matrix::voip::CallState;

namespace {

// The same size as CallOverlay's thumbnail constants, which request it for the whole screen;
// change the two together.
constexpr int kThumbWidth = 116;
constexpr int kThumbHeight = 168;

// Each flag concerns only some buttons: muted the microphone and the camera, open the
// conversation. refresh() can therefore pass the button's highlighted state for both.
const char* iconOf(CallButtonId id, bool muted, bool open) {
  switch (id) {
    case CallButtonId::Microphone: return muted ? "microphone-disabled-symbolic" : "audio-input-microphone-symbolic";
    case CallButtonId::Devices: return "emblem-system-symbolic";
    case CallButtonId::Camera: return muted ? "camera-disabled-symbolic" : "camera-web-symbolic";
    case CallButtonId::GoVideo: return "camera-video-symbolic";
    case CallButtonId::Add: return "contact-new-symbolic";
    case CallButtonId::Subtitles: return "media-view-subtitles-symbolic";
    case CallButtonId::Conversation: return open ? "view-restore-symbolic" : "mail-message-new-symbolic";
    case CallButtonId::HangUp: return "call-stop-symbolic";
  }
  return "image-missing";
}

// Also run on buttons that already have their look: the new image replaces the old one, and adding
// a class twice has no effect.
void roundButton(Gtk::Button& button, const char* icon, int size, int iconSize) {
  auto* image = Gtk::manage(new Gtk::Image());
  image->set_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  image->set_pixel_size(iconSize);
  button.set_image(*image);
  // Keeps the icon shown even where the desktop's settings hide images in buttons.
  button.set_always_show_image(true);
  button.set_size_request(size, size);
  button.get_style_context()->add_class("brelo-call-round");
}

void installStyle() {
  // The rules apply to the whole screen, so one installation serves every later call.
  static bool done = false;
  if (done) return;
  done = true;
  auto css = Gtk::CssProvider::create();
  css->load_from_data(
      ".brelo-call { background-color: #101418; color: white; }"
      ".brelo-call label { color: white; }"
      ".brelo-call-round { border-radius: 999px; padding: 0; background-image: none;"
      "  background-color: rgba(255,255,255,0.16); color: white; border: none; box-shadow: none; }"
      ".brelo-call-round:disabled { background-color: rgba(255,255,255,0.06); color: rgba(255,255,255,0.35); }"
      ".brelo-call-round.highlighted { background-color: #f2f2f2; color: #101418; }"
      ".brelo-call-round.red { background-color: #d93025; color: white; }"
      ".brelo-call-round.green { background-color: #1e9e4a; color: white; }"
      ".brelo-call-initial { font-size: 40px; font-weight: bold; background-color: #3b4a5a; border-radius: 999px; }"
      ".brelo-call-name { font-size: 28px; font-weight: bold; }"
      ".brelo-call-thumb { background-color: #1c232b; border-radius: 12px; }"
      ".brelo-call-strip { background-color: rgba(0,0,0,0.55); }"
      ".brelo-call-thumb-button { padding: 0; border: none; }"
      ".brelo-call-message { background-color: #23292f; border-radius: 12px; }");
  // The call keeps its own dark look in either theme: above the theme's provider.
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
}

std::string initialOf(const std::string& name) {
  if (name.empty()) return "?";
  // The first character, whole in UTF-8.
  const gchar* next = g_utf8_find_next_char(name.c_str(), nullptr);
  // Cuts by bytes up to the next character: "élodie" begins with a two-byte "é", so two bytes are
  // taken and become "É". Taking a single byte would leave invalid UTF-8.
  std::string first = next ? name.substr(0, next - name.c_str()) : name.substr(0, 1);
  gchar* upper = g_utf8_strup(first.c_str(), -1);
  // Upper case can be longer than the character it came from, as "ß" becomes "SS".
  std::string out = upper ? upper : first;
  g_free(upper);
  return out;
}

}  // namespace

// Fills a card around a label that the caller owns and goes on updating. CallOverlay uses it for
// the card outside the call screen and CallScreen for the one over the full view, so both look and
// behave alike.
void buildMessageCard(Gtk::EventBox& card, Gtk::Label& text, std::function<void()> tapped) {
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  auto* icon = Gtk::manage(new Gtk::Image());
  icon->set_from_icon_name("call-stop-symbolic", Gtk::ICON_SIZE_BUTTON);
  text.set_line_wrap(true);
  text.set_max_width_chars(48);
  row->set_margin_start(16);
  row->set_margin_end(16);
  row->set_margin_top(10);
  row->set_margin_bottom(10);
  row->pack_start(*icon, Gtk::PACK_SHRINK);
  row->pack_start(text, Gtk::PACK_SHRINK);
  card.add(*row);
  card.set_name("brelo-call-message");
  card.get_style_context()->add_class("brelo-call");
  card.get_style_context()->add_class("brelo-call-message");
  card.set_halign(Gtk::ALIGN_CENTER);
  card.set_valign(Gtk::ALIGN_START);
  card.set_margin_top(64);
  // Without these events in its mask the card's window would not report the tap.
  card.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
  card.signal_button_release_event().connect([tapped](GdkEventButton*) {
    tapped();
    // The tap ends here and does not go on to the widgets around the card.
    return true;
  });
}

CallScreen::CallScreen(CallService& service, CallService::Session session, bool minimized)
    : _service(service), _session(std::move(session)), _minimized(minimized) {
  installStyle();
  // The widgets must be complete before the subscriptions, whose handlers write to them.
  build();
  _stateSub = _session->stateChanges.listen([this](const CallState& s) { onState(s); });
  _feedsSub = _session->feedsChanged.listen([this](const int&) { refresh(); });
  _localSub = _session->localVideo.listen([this](const rtc::VideoFrame& f) { _localView.showFrame(f); });
  _remoteSub = _session->remoteVideo.listen([this](const rtc::VideoFrame& f) {
    _remoteView.showFrame(f);
    // Both views get each frame, so the newest picture is there whichever form is shown next.
    _thumbVideo.showFrame(f);
    // The first frame after connecting turns the picture on at once, without waiting for the next
    // tick.
    if (!_remoteView.is_visible() && _session->state() == CallState::Connected) refresh();
  });
  // The session may have reached these states before this screen began to listen, so their effects
  // are applied here.
  if (_session->state() == CallState::Connected) onState(CallState::Connected);
  if (_session->ended()) onState(CallState::Ended);
  refresh();
}

CallScreen::~CallScreen() {
  // The tick and hide timers call into this object and must stop before it goes.
  _tick.disconnect();
  _hide.disconnect();
  _closeLater.disconnect();
}

// Builds the two forms: _full, a column of top bar, main area and controls with the preview and
// the message laid over it, and _thumbButton with the small picture. Their pieces are members, so
// the form that is not attached keeps its state.
void CallScreen::build() {
  get_style_context()->add_class("brelo-call");
  set_name("brelo-call-screen");

  // Top bar.
  roundButton(_minimize, "view-restore-symbolic", 36, 18);
  _minimize.set_tooltip_text(tr("Réduire l’appel"));
  _minimize.signal_clicked().connect([this] { _service.minimize(); });
  _topTitle.set_ellipsize(Pango::ELLIPSIZE_END);
  _topBar.set_margin_start(12);
  _topBar.set_margin_top(12);
  _topBar.pack_start(_minimize, Gtk::PACK_SHRINK);
  _topBar.pack_start(_topTitle, Gtk::PACK_SHRINK);

  // The caller card.
  _initial.get_style_context()->add_class("brelo-call-initial");
  _initial.set_size_request(128, 128);
  _initial.set_halign(Gtk::ALIGN_CENTER);
  _name.get_style_context()->add_class("brelo-call-name");
  _name.set_ellipsize(Pango::ELLIPSIZE_END);
  _sealedNote.set_text(tr("Appel chiffré de bout en bout"));
  _sealedNote.set_opacity(0.7);
  _card.set_halign(Gtk::ALIGN_CENTER);
  _card.set_valign(Gtk::ALIGN_CENTER);
  _card.pack_start(_initial, Gtk::PACK_SHRINK);
  _card.pack_start(_name, Gtk::PACK_SHRINK);
  _card.pack_start(_status, Gtk::PACK_SHRINK);
  _card.pack_start(_sealedNote, Gtk::PACK_SHRINK);

  _main.add(_remoteView);
  _main.add_overlay(_card);
  _mainTap.add(_main);
  _mainTap.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
  _mainTap.signal_button_release_event().connect([this](GdkEventButton*) {
    onMainTapped();
    // Not consumed, so the release still reaches the handlers around the main area.
    return false;
  });

  // Incoming buttons, each with its caption.
  auto captioned = [](Gtk::Button& button, const std::string& caption, const char* icon, const char* colour) {
    roundButton(button, icon, 72, 32);
    button.get_style_context()->add_class(colour);
    button.set_tooltip_text(caption);
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
    box->pack_start(button, Gtk::PACK_SHRINK);
    box->pack_start(*Gtk::manage(new Gtk::Label(caption)), Gtk::PACK_SHRINK);
    return box;
  };
  _incoming.set_halign(Gtk::ALIGN_CENTER);
  _incoming.pack_start(*captioned(_decline, tr("Refuser"), "call-stop-symbolic", "red"), Gtk::PACK_SHRINK);
  _incoming.pack_start(*captioned(_answer, tr("Décrocher"), "call-start-symbolic", "green"), Gtk::PACK_SHRINK);
  // One path serves refusing and hanging up: hangUp() chooses by the session's state.
  _decline.signal_clicked().connect([this] { hangUp(); });
  _answer.signal_clicked().connect([this] { answerNow(); });

  _inCall.set_halign(Gtk::ALIGN_CENTER);
  _controls.set_margin_bottom(24);
  _controls.pack_start(_incoming, Gtk::PACK_SHRINK);
  _controls.pack_start(_inCall, Gtk::PACK_SHRINK);

  _fullColumn.pack_start(_topBar, Gtk::PACK_SHRINK);
  _fullColumn.pack_start(_mainTap, Gtk::PACK_EXPAND_WIDGET);
  _fullColumn.pack_start(_controls, Gtk::PACK_SHRINK);
  _full.add(_fullColumn);
  _localView.setMirrored(true);
  _localView.set_size_request(100, 144);
  _localView.set_halign(Gtk::ALIGN_END);
  _localView.set_valign(Gtk::ALIGN_START);
  _localView.set_margin_end(12);
  _localView.set_margin_top(12);
  _full.add_overlay(_localView);
  buildMessageCard(_messageCard, _messageText, [this] { _service.message.set(std::nullopt); });
  // Added after the local preview, so the message lies over it where the two meet.
  _full.add_overlay(_messageCard);

  // The thumbnail: the remote video or the partner's initial, the status on a strip.
  _thumb.get_style_context()->add_class("brelo-call-thumb");
  _thumb.set_size_request(kThumbWidth, kThumbHeight);
  _thumbName.get_style_context()->add_class("brelo-call-initial");
  _thumbName.set_size_request(60, 60);
  _thumbName.set_halign(Gtk::ALIGN_CENTER);
  _thumbName.set_valign(Gtk::ALIGN_CENTER);
  _thumb.add(_thumbVideo);
  _thumb.add_overlay(_thumbName);
  _thumbIcon.set_from_icon_name(_session->kind() == CallKind::Video ? "camera-web-symbolic" : "call-start-symbolic",
                                Gtk::ICON_SIZE_MENU);
  _thumbStatus.set_ellipsize(Pango::ELLIPSIZE_END);
  _thumbStrip.get_style_context()->add_class("brelo-call-strip");
  _thumbStrip.set_valign(Gtk::ALIGN_END);
  _thumbStrip.pack_start(_thumbIcon, Gtk::PACK_SHRINK);
  _thumbStrip.pack_start(_thumbStatus, Gtk::PACK_EXPAND_WIDGET);
  _thumb.add_overlay(_thumbStrip);

  _thumbButton.add(_thumb);
  // As the thumbnail, the screen's own window lies above its pieces: a click anywhere on it is
  // the screen's, and brings the call back to the whole window.
  set_above_child(_minimized);
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
  signal_button_release_event().connect([this](GdkEventButton*) {
    // Filling the window, the screen leaves the click to others; only the thumbnail takes it, to
    // grow back.
    if (!_minimized) return false;
    _service.maximize();
    return true;
  });
  // An event box holds a single child, hence one form at a time. setMinimized() must make the same
  // choice.
  add(_minimized ? static_cast<Gtk::Widget&>(_thumbButton) : static_cast<Gtk::Widget&>(_full));
  show_all();
}

void CallScreen::showMessage(const std::optional<std::string>& text) {
  // Without a text the old one stays in the hidden card and is replaced before the card shows
  // again.
  if (text) _messageText.set_text(*text);
  _messageCard.set_visible(text.has_value());
}

void CallScreen::setMinimized(bool minimized) {
  // Nothing to do when the form is unchanged, which is frequent as the overlay calls this on each
  // of its updates.
  if (minimized == _minimized) return;
  _minimized = minimized;
  set_above_child(_minimized);
  remove();
  add(_minimized ? static_cast<Gtk::Widget&>(_thumbButton) : static_cast<Gtk::Widget&>(_full));
  // Shows every piece of the attached form, even those that should be hidden, such as the answer
  // buttons in a running call. The refresh() after it hides them again.
  show_all();
  refresh();
}

CallFacts CallScreen::facts() const {
  CallFacts f;
  f.state = _session->state();
  // A voice call counts as video as soon as either side has a picture.
  f.video = _session->kind() == CallKind::Video || _session->hasLocalVideo() || _session->hasRemoteVideo();
  f.busy = CallService::wasBusy(_session);
  f.partnerName = _service.memberName(_session->roomId(), _session->remoteUserId());
  if (_connectionStart && f.state == CallState::Connected)
    f.connectedFor = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *_connectionStart);
  return f;
}

Gtk::Button* CallScreen::button(CallButtonId id) {
  auto it = _buttons.find(id);
  // A button that the present row does not hold gives null. The pointer lasts only until refresh()
  // makes the row again.
  return it == _buttons.end() ? nullptr : it->second;
}

// Controls hide by themselves only in a connected video call that fills the window; a voice call
// keeps them in view.
bool CallScreen::autoHide() const {
  const CallFacts f = facts();
  return f.video && !_minimized && f.state == CallState::Connected;
}

// Sets everything from the present state and keeps no memory of the last run, so it can be called
// at any time and as often as needed. The tick calls it each second, which moves the duration on.
void CallScreen::refresh() {
  const CallFacts f = facts();
  const std::string status = callStatusText(f);
  const bool ringing = incomingRinging(f);
  // Needs a frame as well as a remote stream, so the caller card stays until there is a picture to
  // put in its place.
  const bool remoteVideo = f.state == CallState::Connected && _session->hasRemoteVideo() && _remoteView.hasFrame();
  _name.set_text(f.partnerName);
  _initial.set_text(initialOf(f.partnerName));
  _thumbName.set_text(initialOf(f.partnerName));
  _status.set_text(status);
  _thumbStatus.set_text(status);
  // Empty while the caller card is up, since that card already shows the name and the status.
  _topTitle.set_text(remoteVideo ? f.partnerName + " · " + status : "");
  _remoteView.set_visible(remoteVideo);
  _card.set_visible(!remoteVideo);
  _thumbVideo.set_visible(remoteVideo);
  _thumbName.set_visible(!remoteVideo);
  _sealedNote.set_visible(true);
  showMessage(_service.message.value());
  // No preview while an incoming call rings, nor while the camera is muted.
  const bool preview = _session->hasLocalVideo() && !_session->localVideoMuted() && !ringing;
  _localView.set_visible(preview);

  // Controls.
  _incoming.set_visible(ringing);
  _inCall.set_visible(!ringing);
  InCallFacts inCall;
  inCall.ending = ending(f);
  inCall.micMuted = _session->microphoneMuted();
  inCall.localCamera = _session->hasLocalVideo();
  inCall.cameraMuted = _session->localVideoMuted();
  const auto wanted = inCallButtons(inCall);
  // The row is made again when the set of buttons changes; otherwise only their states.
  bool same = wanted.size() == _buttons.size();
  // Equal sizes alone are not enough: three buttons may be replaced by three others, so each
  // wanted id must be present too.
  for (const auto& b : wanted) same = same && _buttons.count(b.id);
  if (!same) {
    for (auto* child : _inCall.get_children()) _inCall.remove(*child), delete child;
    // The map points at the deleted buttons, so it is emptied together with the row.
    _buttons.clear();
    for (const auto& b : wanted) {
      auto* button = new Gtk::Button();
      button->set_margin_start(4);
      button->set_margin_end(4);
      _buttons[b.id] = button;
      // The handler keeps the id by value, because the list it comes from ends with this
      // refresh().
      const CallButtonId id = b.id;
      button->signal_clicked().connect([this, id] { act(id); });
      _inCall.pack_start(*button, Gtk::PACK_SHRINK);
    }
  }
  for (const auto& b : wanted) {
    Gtk::Button& button = *_buttons[b.id];
    // The icon takes half the button's size: a button of 56 gets an icon of 28.
    roundButton(button, iconOf(b.id, b.highlighted, b.highlighted), b.size, b.size / 2);
    button.set_tooltip_text(b.label);
    auto style = button.get_style_context();
    // The buttons outlive a refresh(), so the classes of the last state are taken off before the
    // new one is set.
    style->remove_class("highlighted");
    style->remove_class("red");
    if (b.id == CallButtonId::HangUp)
      style->add_class("red");
    else if (b.highlighted)
      style->add_class("highlighted");
    // Devices, adding a contact, subtitles, video upgrade and the embedded conversation come with
    // their own screens: until then their buttons have no action and are insensitive.
    const bool hasAction = b.id == CallButtonId::Microphone || b.id == CallButtonId::Camera || b.id == CallButtonId::HangUp;
    button.set_sensitive(b.enabled && hasAction);
  }
  for (auto* child : _inCall.get_children()) child->show_all();
  // The controls show when they were revealed, when nothing may hide them, or when there is a call
  // to answer.
  const bool visible = _controlsShown || !autoHide() || ringing;
  // Opacity rather than hiding keeps their place in the column, so the video does not change size
  // when they fade.
  _controls.set_opacity(visible ? 1.0 : 0.0);
  _topBar.set_opacity(visible ? 1.0 : 0.0);
  // Transparent buttons would still take clicks, so the controls are made insensitive as well.
  _controls.set_sensitive(visible);
}

void CallScreen::onState(CallState state) {
  // Only the first connection starts the clock: a repeated Connected neither resets the duration
  // nor adds a second tick.
  if (state == CallState::Connected && !_connectionStart) {
    _connectionStart = std::chrono::steady_clock::now();
    _tick = Glib::signal_timeout().connect_seconds(
        [this] {
          refresh();
          return true;
        },
        1);
    revealControls();
  }
  if (state == CallState::Ended) {
    _tick.disconnect();
    _hide.disconnect();
    // The last status is shown with the controls in view, and with the hide timer stopped they
    // stay so.
    _controlsShown = true;
    // Ended may arrive more than once, as from the constructor and the stream; the first one sets
    // the delay.
    if (!_closeLater.connected()) {
      // The timer does not keep the session alive, and it works on its own copies instead of the
      // screen, which close() may cause to be destroyed.
      std::weak_ptr<matrix::voip::CallSession> weak = _session;
      CallService* service = &_service;
      _closeLater = Glib::signal_timeout().connect(
          [service, weak] {
            if (auto s = weak.lock()) service->close(s);
            return false;
          },
          1200);
    }
  }
  refresh();
}

void CallScreen::revealControls() {
  // Each call starts the four seconds afresh, so the controls do not vanish while they are being
  // used.
  _hide.disconnect();
  _controlsShown = true;
  if (autoHide()) {
    _hide = Glib::signal_timeout().connect(
        [this] {
          // Asked again when the time is up, since the call may have been minimized or have ended
          // in between.
          if (autoHide()) _controlsShown = false;
          refresh();
          // Runs once; the next reveal sets a new timer.
          return false;
        },
        4000);
  }
  refresh();
}

void CallScreen::onMainTapped() {
  // A tap hides controls that are in view, but only where they may hide. In every other case it
  // shows them and restarts the delay.
  if (_controlsShown && autoHide()) {
    _hide.disconnect();
    _controlsShown = false;
    refresh();
  } else {
    revealControls();
  }
}

void CallScreen::act(CallButtonId id) {
  switch (id) {
    case CallButtonId::Microphone:
      _session->setMicrophoneMuted(!_session->microphoneMuted());
      break;
    case CallButtonId::Camera:
      _session->setLocalVideoMuted(!_session->localVideoMuted());
      break;
    case CallButtonId::HangUp:
      hangUp();
      // Leaves without revealControls(), as the end of the call brings the controls back through
      // onState().
      return;
    default:
      break;
  }
  revealControls();
}

void CallScreen::hangUp() {
  auto session = _session;
  CallService* service = &_service;
  kit::spawn(
      [session, service]() -> kit::Task<void> {
        bool ok = true;
        // A ringing call is rejected; in any other state it is hung up with the user's reason.
        if (session->state() == CallState::Ringing) {
          ok = static_cast<bool>(co_await kit::attempt(session->reject()));
        } else {
          ok = static_cast<bool>(co_await kit::attempt(session->hangup(matrix::voip::reasons::kUserHangup)));
        }
        // If the request fails, the call is closed on this side all the same, so the user is not
        // left in it. On success the closing is left to onState().
        if (!ok) service->close(session);
      },
      "call hang-up");
}

void CallScreen::answerNow() {
  auto session = _session;
  CallService* service = &_service;
  matrix::log(matrix::LogLevel::Info, "[Appel] " + session->callId() + " : « Décrocher » touché");
  kit::spawn(
      [session, service]() -> kit::Task<void> {
        auto done = co_await kit::attempt(service->answer(session));
        if (!done) {
          matrix::log(matrix::LogLevel::Error, "[Appel] " + session->callId() + " : échec du décroché");
          // Thrown on after logging, so the spawned task ends with the failure. Unlike hangUp(),
          // this does not close the call.
          std::rethrow_exception(done.failure());
        }
      },
      "call answer");
}

}  // namespace brelo::calls
