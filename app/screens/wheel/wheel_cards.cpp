/*
 * Draws wheels and their spins in the conversation and plays spins on the live show. A wheel card
 * derives a state from the timeline and rebuilds its lower part only when what it displays has
 * changed; after the first build, every trigger goes through one idle callback. Its button starts
 * a spin that runs apart from the card, which merely waits for the outcome. A spin card is simpler
 * and rebuilds at once when the seen count changes. Taps, fresh spins and the replay of incoming
 * ones all reach the live show as the same kind of item.
 */
#include "screens/wheel/wheel_cards.h"

#include "kit/completer.h"
#include "kit/errors.h"
#include "kit/navigator.h"
#include "l10n/tr.h"
#include "matrix/client.h"
#include "matrix/room.h"
#include "services/games/message_type.h"
#include "services/matrix_ops/matrix_ops.h"
#include "screens/wheel/wheel_view.h"
#include "views/pelsot_icon.h"
#include "views/pelsot_loader.h"

namespace brelo::wheel {

namespace {

// The label is managed, so the caller must pack it into a container, which then owns it. Wrapping
// may break inside a word, so a long unbroken title cannot push the card wider than about 28
// characters.
Gtk::Label* cardLabel(const std::string& text, std::initializer_list<const char*> classes) {
  auto* l = Gtk::manage(new Gtk::Label(text));
  l->set_xalign(0);
  l->set_line_wrap(true);
  l->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  l->set_max_width_chars(28);
  for (const char* c : classes) l->get_style_context()->add_class(c);
  return l;
}

std::string spinnerName(matrix::Client& client, const matrix::Event& event) {
  return ops::userName(client, event.roomId(), event.sender());
}

}  // namespace

std::unique_ptr<Gtk::Widget> WheelShowItem::build(std::function<void()> onClose) {
  return std::make_unique<WheelShow>(_spin, _spinner, std::move(onClose));
}

games::LiveReplay wheelSpinReplay() {
  games::LiveReplay replay;
  replay.matches = [](const matrix::Event& event, const std::string&) {
    return games::messageType(event) == games::kWheelSpinType && games::WheelSpin::fromEvent(event).has_value();
  };
  // This lambda is a coroutine, so it must stay without captures: they would live in the lambda
  // object and not in the coroutine's frame. The event is taken by value for the same reason,
  // while the client must outlive the task.
  replay.item = [](matrix::Client& client, matrix::Event event,
                   std::string) -> kit::Task<std::shared_ptr<games::LiveShowItem>> {
    // The event is parsed again because matches() only answers yes or no; an event that does not
    // parse gives a null item.
    auto spin = games::WheelSpin::fromEvent(event);
    if (!spin) co_return nullptr;
    co_return std::make_shared<WheelShowItem>(event.eventId(), std::move(*spin), spinnerName(client, event));
  };
  return replay;
}

// --- WheelCard --------------------------------------------------------------------------------

WheelCard::WheelCard(matrix::Client& client, matrix::Event event, games::Wheel wheel, const matrix::Timeline* timeline,
                     games::LiveShow& show)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), _client(client), _event(std::move(event)), _wheel(std::move(wheel)),
      _show(show) {
  installGameStyle();
  get_style_context()->add_class("wheel-card");
  set_size_request(240, -1);
  set_halign(Gtk::ALIGN_START);
  pack_start(*cardLabel(tr("🎡 PelsotWheel"), {"game-label-medium", "game-dim-70"}), false, false);
  if (!_wheel.title.empty()) pack_start(*cardLabel(_wheel.title, {"game-title-medium", "game-card-bold"}), false, false);
  auto* dial = Gtk::manage(new WheelDial(_wheel.options, 170));
  dial->set_halign(Gtk::ALIGN_CENTER);
  dial->set_margin_top(8);
  dial->set_margin_bottom(6);
  pack_start(*dial, false, false);
  pack_start(_spinPart, false, false);

  // The listeners compare against ids copied here, since build() may replace _event later.
  const std::string roomId = _event.roomId(), eventId = _event.eventId();
  _added = _client.timelineEvents.listen([this, roomId, eventId](const matrix::Event& e) {
    if (e.roomId() != roomId || games::messageType(e) != games::kWheelSpinType) return;
    if (auto spin = games::WheelSpin::fromEvent(e); spin && spin->wheelEventId == eventId) schedule();
  });
  _changed = _client.timelineChanged.listen([this, roomId](const std::string& room) {
    if (room == roomId) schedule();
  });
  _seen = _show.seenCount.addListener([this] { schedule(); });
  // The first build runs directly on the timeline passed in, so the card has its full content and
  // size before it is shown.
  build(timeline);
  show_all();
}

WheelCard::~WheelCard() {
  // The idle callback holds this, and turn() writes to members after its wait, so both have to be
  // stopped before the members go.
  _pending.disconnect();
  _tasks.end();
}

// Gathers several triggers into one rebuild: if a new spin fires both the event and the timeline
// listener before the idle runs, the second call returns here.
void WheelCard::schedule() {
  if (_pending.connected()) return;
  _pending = Glib::signal_idle().connect([this] {
    // The room is looked up when the idle runs, not when it was scheduled, as it may be gone by
    // then; build() then gets a null timeline and keeps the event it has. Returning false removes
    // the idle source, which lets the next schedule() connect again.
    const matrix::Room* room = _client.room(_event.roomId());
    build(room ? &room->timeline() : nullptr);
    return false;
  });
}

void WheelCard::build(const matrix::Timeline* timeline) {
  const matrix::Room* room = _client.room(_event.roomId());
  // The event as the timeline holds it now: its send status moves from sending to sent.
  if (timeline)
    if (const matrix::Event* now = timeline->find(_event.eventId())) _event = *now;
  const std::string me = ops::ownUserId(_client).value_or("");
  WheelCardState state = wheelCardState(
      _event, _wheel, timeline, room, me, [this](const std::string& id) { return _show.isSeen(id); }, _busy);
  // Only what changes the display is compared, with the number of spins standing in for the count
  // text. _busy is not compared, though it picks the loader or the icon; turn() clears _built for
  // that reason.
  if (_built && state.line == _state.line && state.lineText == _state.lineText && state.showButton == _state.showButton &&
      state.buttonLabel == _state.buttonLabel && state.buttonEnabled == _state.buttonEnabled &&
      state.spins.size() == _state.spins.size()) {
    // The new state is kept even when nothing is redrawn, because showLatest() reads the latest
    // spin from it.
    _state = std::move(state);
    return;
  }
  _state = std::move(state);
  _built = true;
  // get_children() returns its own vector, so children can be removed during the loop. The
  // accessors hand out the three pointers below, so they are nulled along with the widgets they
  // pointed to.
  for (Gtk::Widget* child : _spinPart.get_children()) {
    _spinPart.remove(*child);
    delete child;
  }
  _line = nullptr;
  _lineTap = nullptr;
  _button = nullptr;
  _spinPart.pack_start(*cardLabel(_state.countText, {"game-label-small", "game-dim-70"}), false, false);
  if (_state.line == WheelCardState::Line::link) {
    // A label has no window of its own to receive button events, so the event box takes the tap
    // for it.
    auto* tap = Gtk::manage(new Gtk::EventBox());
    tap->add_events(Gdk::BUTTON_RELEASE_MASK);
    _line = cardLabel(_state.lineText, {"game-card-bold", "game-card-link"});
    tap->add(*_line);
    tap->signal_button_release_event().connect([this](GdkEventButton* e) {
      if (e->button != 1) return false;
      showLatest();
      return true;
    });
    _lineTap = tap;
    _spinPart.pack_start(*tap, false, false);
  } else if (_state.line != WheelCardState::Line::none) {
    _line = cardLabel(_state.lineText, {"game-card-bold"});
    _spinPart.pack_start(*_line, false, false);
  }
  if (_state.showButton) {
    _button = Gtk::manage(new Gtk::Button());
    auto* inside = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
    if (_busy)
      inside->pack_start(*Gtk::manage(new PelsotLoader(22)), false, false);
    else
      inside->pack_start(*Gtk::manage(new PelsotIcon(PelsotPose::standing, 26)), false, false);
    inside->pack_start(*Gtk::manage(new Gtk::Label(_state.buttonLabel)), false, false);
    _button->add(*inside);
    _button->get_style_context()->add_class("suggested-action");
    _button->set_sensitive(_state.buttonEnabled);
    _button->set_halign(Gtk::ALIGN_START);
    _button->signal_clicked().connect([this] {
      // The old button stays on screen until the idle rebuild, so _busy is what keeps a second
      // click from sending another spin.
      if (!_busy) _tasks.spawn(turn(), "roue.tourner");
    });
    _spinPart.pack_start(*_button, false, false);
  }
  _spinPart.show_all();
}

void WheelCard::showLatest() {
  if (!_state.latest || !_state.latestEvent) return;
  _show.show(std::make_shared<WheelShowItem>(_state.latestEvent->eventId(), *_state.latest,
                                             spinnerName(_client, *_state.latestEvent)));
}

namespace {

// The spin and its show belong to the live show, not to the card that asked: the conversation
// may build its bubbles again (the card with them) while the spin is being sent.
kit::Task<void> spinAndShow(matrix::Client& client, matrix::Event event, games::Wheel wheel, games::LiveShow& show,
                            kit::Completer<> settled) {
  // The failure comes back as a value instead of an exception, so the last line is reached either
  // way. Event and wheel are copies that outlive the card; client and show are references and must
  // outlive the spin.
  kit::Attempt<games::WheelSpin> spun = co_await kit::attempt(games::spinWheel(client, event, wheel));
  if (spun) {
    const auto me = ops::ownUserId(client);
    const std::string spinner = me ? ops::userName(client, event.roomId(), *me) : std::string("toi");
    show.show(std::make_shared<WheelShowItem>(std::nullopt, *spun, spinner));
  } else if (kit::Navigator* nav = kit::Navigator::root()) {
    nav->showSnack(tr("La roue est coincée : {e}", {{"e", kit::errorText(spun.failure())}}));
  }
  // Without this, turn() would wait forever and the card would stay busy. The completer was passed
  // by value, and its copies share one completion.
  settled.complete();
}

}  // namespace

kit::Task<void> WheelCard::turn() {
  _busy = true;
  // Forces the next build() past its comparison, so the loader replaces the icon even if the
  // state's texts are equal.
  _built = false;
  // build() deletes the button whose click led here, so the rebuild is left to the idle.
  schedule();
  kit::Completer<> settled;
  // Started outside _tasks on purpose: ending the card ends only the wait below, and the spin is
  // still sent and shown.
  kit::spawn(spinAndShow(_client, _event, _wheel, _show, settled), "roue.tourner");
  co_await settled.wait();
  _busy = false;
  _built = false;
  schedule();
}

// --- WheelSpinCard ----------------------------------------------------------------------------

WheelSpinCard::WheelSpinCard(matrix::Client& client, matrix::Event event, games::WheelSpin spin,
                             games::LiveShow& show)
    : _client(client), _event(std::move(event)), _spin(std::move(spin)), _show(show) {
  installGameStyle();
  get_style_context()->add_class("game-card-tap");
  set_size_request(220, -1);
  set_halign(Gtk::ALIGN_START);
  // The event box only catches taps and draws no window of its own behind the labels.
  set_visible_window(false);
  add_events(Gdk::BUTTON_RELEASE_MASK);
  signal_button_release_event().connect([this](GdkEventButton* e) {
    if (e->button != 1) return false;
    replay();
    return true;
  });
  add(_column);
  // Rebuilding at once is possible here because build() replaces just the labels in _column; the
  // event box that handles the tap stays in place.
  _seen = _show.seenCount.addListener([this] { build(); });
  build();
}

void WheelSpinCard::build() {
  const std::string me = ops::ownUserId(_client).value_or("");
  // _event and _spin stay as they were given, so a rebuild mainly brings in the seen mark.
  _state = wheelSpinCardState(_event, _spin, me, [this](const std::string& id) { return _show.isSeen(id); });
  for (Gtk::Widget* child : _column.get_children()) {
    _column.remove(*child);
    delete child;
  }
  _column.pack_start(*cardLabel(_state.heading, {"game-card-bold"}), false, false);
  if (_state.result) _column.pack_start(*cardLabel(*_state.result, {}), false, false);
  if (_state.seen)
    _column.pack_start(*cardLabel(_state.link, {"game-label-large", "game-dim-70"}), false, false);
  else
    _column.pack_start(*cardLabel(_state.link, {"game-label-large", "game-card-link"}), false, false);
  _column.show_all();
}

// Joins the labels from top to bottom with line breaks between them: a heading A, no result and a
// link C give A and C on two lines, with no break at the end.
std::string WheelSpinCard::text() const {
  std::string out;
  for (const Gtk::Widget* child : _column.get_children())
    if (auto* l = dynamic_cast<const Gtk::Label*>(child)) {
      if (!out.empty()) out += '\n';
      out += l->get_text();
    }
  return out;
}

// The seen mark is not checked, so a spin can be replayed as often as it is tapped.
void WheelSpinCard::replay() {
  _show.show(std::make_shared<WheelShowItem>(_event.eventId(), _spin, spinnerName(_client, _event)));
}

}  // namespace brelo::wheel
