/*
 * Builds the GTK views of a chifoumi duel and keeps them in step with their models. ChifoumiAnswer
 * and ChifoumiRevealView each hold one child and swap it: invitation, picker and reveal in the
 * first; duel, waiting, picker and nested answer in the second, so a rematch chains into a new
 * reveal. Hand picks run through PickerModel::pick(), which awaits the play or challenge callback
 * of the enclosing view. Swaps after construction wait for the idle loop, because the click or
 * coroutine that causes them may belong to the child being replaced.
 */
#include "screens/chifoumi/chifoumi_views.h"

#include <algorithm>
#include <cmath>

#include "kit/clock.h"
#include "kit/curves.h"
#include "l10n/tr.h"
#include "matrix/client.h"
#include "matrix/room.h"
#include "screens/chifoumi/hand_art.h"
#include "screens/wheel/wheel_view.h"
#include "services/matrix_ops/matrix_ops.h"
#include "views/pelsot_icon.h"
#include "views/pelsot_loader.h"

namespace brelo::chifoumi {

using namespace std::chrono_literals;
using games::Hand;

namespace {

// Indexed by the countdown step in layoutArea(), so the order must match the cases of
// countdownText().
constexpr Hand kHands[3] = {Hand::pierre, Hand::plume, Hand::ciseaux};

void classes(Gtk::Widget& w, std::initializer_list<const char*> names) {
  for (const char* n : names) w.get_style_context()->add_class(n);
}

// The label is managed: the container it is packed in frees it. WRAP_WORD_CHAR may break inside a
// word, so a long name without spaces can still wrap.
Gtk::Label* label(const std::string& text, std::initializer_list<const char*> names) {
  auto* l = Gtk::manage(new Gtk::Label(text));
  l->set_justify(Gtk::JUSTIFY_CENTER);
  l->set_line_wrap(true);
  l->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  l->set_max_width_chars(40);
  classes(*l, names);
  return l;
}

// Used in pairs: two expanding spacers share the free height equally and hold what lies between
// them in the middle.
Gtk::Box* spacer() {
  auto* b = Gtk::manage(new Gtk::Box());
  b->set_vexpand(true);
  return b;
}

std::string nameIn(const matrix::Client& client, const std::string& roomId, const std::string& userId) {
  return ops::userName(client, roomId, userId);
}

}  // namespace

// --- Stage ------------------------------------------------------------------------------------

Stage::Stage() {
  wheel::installGameStyle();
  set_hexpand(true);
  set_vexpand(true);
  _surface.set_visible_window(true);
  classes(_surface, {"game-stage"});
  // The stage takes every click: the page beneath cannot be used meanwhile.
  _surface.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::SCROLL_MASK);
  _surface.signal_button_press_event().connect([](GdkEventButton*) { return true; });
  _column.set_margin_start(20);
  _column.set_margin_end(20);
  _surface.add(_column);
  add(_surface);
}

// The layer lies over the whole column; pass-through lets clicks reach the buttons under it.
void Stage::setLayer(Gtk::Widget& layer) {
  add_overlay(layer);
  set_overlay_pass_through(layer, true);
}

// --- HandButton -------------------------------------------------------------------------------

HandButton::HandButton(Hand hand, double size, std::function<void()> onTap) : _hand(hand) {
  classes(*this, {"game-hand-tile"});
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
  // A 110 px tile holds a 94 px hand. At a window width of 72 or less the tile size is zero or
  // negative, and the floor of 8 keeps the art's size positive.
  box->pack_start(*Gtk::manage(new HandImage(hand, std::max(size - 16, 8.0))), Gtk::PACK_SHRINK);
  auto* name = Gtk::manage(new Gtk::Label(games::handLabel(hand)));
  classes(*name, {"game-card-bold"});
  box->pack_start(*name, Gtk::PACK_SHRINK);
  add(*box);
  set_sensitive(static_cast<bool>(onTap));
  if (onTap) signal_clicked().connect(std::move(onTap));
}

// --- ChifoumiPicker ---------------------------------------------------------------------------

ChifoumiPicker::ChifoumiPicker(std::string title, std::string subtitle, PickerModel::OnPick onPick,
                               std::function<void()> onCancel)
    : _model(std::move(onPick)), _onCancel(std::move(onCancel)), _pop(*this, 220ms, kit::curves::easeOutBack) {
  set_name("brelo-chifoumi-picker");
  auto& c = column();
  _title.set_text(title);
  _subtitle.set_text(subtitle);
  for (Gtk::Label* l : {&_title, &_subtitle, &_line, &_error}) {
    l->set_justify(Gtk::JUSTIFY_CENTER);
    l->set_line_wrap(true);
    l->set_max_width_chars(40);
  }
  classes(_title, {"game-headline-small"});
  classes(_subtitle, {"game-body-large", "game-dim-70"});
  classes(_line, {"game-body-large", "game-dim-70"});
  classes(_error, {"game-error"});
  _title.set_margin_top(24);
  _subtitle.set_margin_top(4);
  c.pack_start(_title, Gtk::PACK_SHRINK);
  c.pack_start(_subtitle, Gtk::PACK_SHRINK);
  c.pack_start(*spacer(), Gtk::PACK_EXPAND_WIDGET);
  _area.set_size_request(-1, 240);
  _area.set_valign(Gtk::ALIGN_CENTER);
  c.pack_start(_area, Gtk::PACK_SHRINK);
  _line.set_margin_top(12);
  // Owners call show_all() on the picker; without this flag it would bring back a line that
  // refresh() has hidden.
  _line.set_no_show_all(true);
  c.pack_start(_line, Gtk::PACK_SHRINK);
  _error.set_margin_top(8);
  _error.set_no_show_all(true);
  c.pack_start(_error, Gtk::PACK_SHRINK);
  c.pack_start(*spacer(), Gtk::PACK_EXPAND_WIDGET);
  _cancel.set_label(tr("Annuler"));
  classes(_cancel, {"text", "game-dim-70"});
  _cancel.set_halign(Gtk::ALIGN_CENTER);
  _cancel.set_margin_bottom(16);
  _cancel.signal_clicked().connect([this] {
    if (_model.canCancel() && _onCancel) _onCancel();
  });
  c.pack_start(_cancel, Gtk::PACK_SHRINK);
  // The tiles are laid out again only when the width gives another size: 412 and 500 both give
  // 110, 300 gives 76.
  signal_size_allocate().connect(
      [this](Gtk::Allocation& a) {
        if (handButtonSize(a.get_width()) != _buttonSize && _model.step() >= 3) {
          // −2 matches no step, which forces refresh() to run layoutArea().
          _areaStep = -2;
          refresh();
        }
      },
      false);
  _listen = _model.addListener([this] { refresh(); });
  // easeOutBack overshoots 1 before it settles, and an opacity must stay within 0 and 1.
  _popListen = _pop.addListener([this] { _area.set_opacity(std::clamp(_pop.value(), 0.0, 1.0)); });
  show_all();
  refresh();
  // Ticks belong to the sound service, which is not there yet.
  _tasks.spawn(_model.countdown(nullptr), "chifoumi.compte");
}

// The countdown, pick and pop coroutines use this widget and its model, so they end before the
// members are destroyed.
ChifoumiPicker::~ChifoumiPicker() { _tasks.end(); }

void ChifoumiPicker::layoutArea() {
  // The row or box inside is made with a plain new, not managed, so removing it does not free it:
  // it is deleted here, and takes its managed children along.
  for (Gtk::Widget* child : _area.get_children()) _area.remove(*child), delete child;
  _buttons.clear();
  const int step = _model.step();
  if (step >= 3) {
    // Before the first allocation GTK reports a width of 1; 412 is used then and gives the full
    // 110 px tile.
    const double width = get_allocated_width() > 1 ? get_allocated_width() : 412;
    _buttonSize = handButtonSize(width);
    auto* row = new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0);
    row->set_homogeneous(true);
    row->set_valign(Gtk::ALIGN_CENTER);
    for (Hand h : kHands) {
      auto* b = Gtk::manage(new HandButton(h, _buttonSize, [this, h] {
        if (_model.canPick()) _tasks.spawn(_model.pick(h), "chifoumi.coup");
      }));
      b->set_halign(Gtk::ALIGN_CENTER);
      row->pack_start(*b, Gtk::PACK_EXPAND_WIDGET);
      _buttons.push_back(b);
    }
    _area.pack_start(*row, Gtk::PACK_EXPAND_WIDGET);
  } else if (step >= 0) {
    auto* box = new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8);
    box->set_valign(Gtk::ALIGN_CENTER);
    auto* art = Gtk::manage(new HandImage(kHands[step], 150));
    art->set_halign(Gtk::ALIGN_CENTER);
    box->pack_start(*art, Gtk::PACK_SHRINK);
    box->pack_start(*label(countdownText(step), {"game-headline-small"}), Gtk::PACK_SHRINK);
    _area.pack_start(*box, Gtk::PACK_EXPAND_WIDGET);
  }
  _area.show_all();
  _tasks.spawn([this]() -> kit::Task<void> {
    _pop.setProgress(0);
    co_await _pop.forward();
  }, "chifoumi.pop");
}

void ChifoumiPicker::refresh() {
  // Rebuilds the area only when the step changes. A busy or failed pick keeps its step, so the
  // tile whose click started it is not deleted under its own signal.
  if (_areaStep != _model.step()) {
    _areaStep = _model.step();
    layoutArea();
  }
  for (auto* b : _buttons) b->set_sensitive(_model.canPick());
  _line.set_visible(_model.step() >= 3);
  _line.set_text(_model.line());
  _error.set_visible(_model.error().has_value());
  _error.set_text(_model.error().value_or(""));
  _cancel.set_sensitive(_model.canCancel());
}

// --- ChifoumiAnswer ---------------------------------------------------------------------------

ChifoumiAnswer::ChifoumiAnswer(matrix::Client& client, std::string roomId, games::ChifoumiChallenge challenge,
                               bool inviting, std::function<void()> onClose)
    : _client(client),
      _roomId(std::move(roomId)),
      _challenge(std::move(challenge)),
      _inviting(inviting),
      _onClose(std::move(onClose)) {
  set_name("brelo-chifoumi-answer");
  set_hexpand(true);
  set_vexpand(true);
  present();
  show();
}

ChifoumiAnswer::~ChifoumiAnswer() {
  // _child owns the widget, not GTK, so it leaves the box before the pointer frees it.
  if (_child) remove(*_child);
}

// Shows the stage the flags call for: the reveal once _played is set, else the invitation while
// _inviting holds, else the picker. It destroys the current child, so callers inside that child
// must go through the idle loop.
void ChifoumiAnswer::present() {
  if (_child) remove(*_child);
  _child.reset();
  _picker = nullptr;
  _reveal = nullptr;
  _play = nullptr;
  const std::string launcher = nameIn(_client, _roomId, _challenge.launcher);
  if (_played) {
    // No duel is passed: the reveal view looks it up in the timeline and waits there for the
    // launcher's hand.
    auto reveal = std::make_unique<ChifoumiRevealView>(_client, _roomId, _challenge, std::nullopt, _onClose);
    _reveal = reveal.get();
    _child = std::move(reveal);
  } else if (_inviting) {
    auto stage = std::make_unique<Stage>();
    auto& c = stage->column();
    c.pack_start(*spacer(), Gtk::PACK_EXPAND_WIDGET);
    auto* hands = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    hands->set_halign(Gtk::ALIGN_CENTER);
    for (Hand h : kHands) hands->pack_start(*Gtk::manage(new HandImage(h, 80)), Gtk::PACK_SHRINK);
    c.pack_start(*hands, Gtk::PACK_SHRINK);
    auto* title = label(tr("{launcher} te défie au chifoumi !", {{"launcher", launcher}}), {"game-headline-small"});
    title->set_margin_top(20);
    c.pack_start(*title, Gtk::PACK_SHRINK);
    auto* sub = label(tr("Pierre, plume, ciseaux"), {"game-body-large", "game-dim-70"});
    sub->set_margin_top(4);
    c.pack_start(*sub, Gtk::PACK_SHRINK);
    _play = Gtk::manage(new Gtk::Button(tr("Jouer")));
    classes(*_play, {"filled"});
    _play->set_halign(Gtk::ALIGN_CENTER);
    _play->set_margin_top(28);
    _play->signal_clicked().connect([this] {
      _inviting = false;
      // The button goes with the view it is in: swap on the next turn of the loop.
      Glib::signal_idle().connect_once(sigc::mem_fun(*this, &ChifoumiAnswer::present));
    });
    c.pack_start(*_play, Gtk::PACK_SHRINK);
    auto* later = Gtk::manage(new Gtk::Button(tr("Plus tard")));
    classes(*later, {"text", "game-dim-70"});
    later->set_halign(Gtk::ALIGN_CENTER);
    later->signal_clicked().connect([this] {
      if (_onClose) _onClose();
    });
    c.pack_start(*later, Gtk::PACK_SHRINK);
    c.pack_start(*spacer(), Gtk::PACK_EXPAND_WIDGET);
    _child = std::move(stage);
  } else {
    // pick() awaits the task that play() returns, so an exception from it becomes the picker's
    // error line and the picker stays.
    auto picker = std::make_unique<ChifoumiPicker>(
        tr("Défi de {launcher}", {{"launcher", launcher}}), tr("Son coup est déjà scellé. À toi !"),
        [this](Hand hand) { return play(hand); }, _onClose);
    _picker = picker.get();
    _child = std::move(picker);
  }
  pack_start(*_child, Gtk::PACK_EXPAND_WIDGET);
  _child->show_all();
}

// An exception from playChallenge() leaves before _played is set, so the swap to the reveal
// happens only after that call has succeeded.
kit::Task<void> ChifoumiAnswer::play(Hand hand) {
  co_await games::playChallenge(_client, _roomId, _challenge, hand);
  // The picker that waited is this view's child, which `show` replaces: do it after this step.
  _played = true;
  Glib::signal_idle().connect_once(sigc::mem_fun(*this, &ChifoumiAnswer::present));
}

// --- ChifoumiRevealView -----------------------------------------------------------------------

ChifoumiRevealView::ChifoumiRevealView(matrix::Client& client, std::string roomId, games::ChifoumiChallenge challenge,
                                       std::optional<games::ChifoumiDuel> duel, std::function<void()> onClose)
    : _client(client),
      _roomId(std::move(roomId)),
      _model(std::move(challenge), client.userId()),
      _onClose(std::move(onClose)),
      _shake(*this, 1500ms, kit::curves::linear),
      _feathers(*this, 3800ms, kit::curves::linear),
      _fade(*this, 300ms, kit::curves::easeOut) {
  set_name("brelo-chifoumi-reveal");
  set_hexpand(true);
  set_vexpand(true);
  if (duel) {
    // A duel known beforehand enters through update() like one from the timeline. No listener is
    // attached yet, so this queues no rebuild, and refreshStatus() below returns at once.
    games::DuelStatus given;
    given.stage = games::DuelStage::decided;
    given.duel = duel;
    _model.update(given);
  }
  _modelListen = _model.addListener([this] { scheduleRebuild(); });
  _shakeListen = _shake.addListener([this] { paintFrame(); });
  // The feathers keep running while rebuild() swaps widgets, and _rain is null whenever another
  // screen than the duel is on show.
  _featherListen = _feathers.addListener([this] {
    if (_rain) _rain->setProgress(_feathers.value());
  });
  _fadeListen = _fade.addListener([this] {
    if (_verdict) _verdict->set_opacity(_fade.value());
  });
  _events = _client.timelineEvents.listen([this](const matrix::Event& e) {
    if (e.roomId() == _roomId) _model.onEvent(e);
  });
  _changed = _client.timelineChanged.listen([this](const std::string& r) {
    if (r == _roomId) refreshStatus();
  });
  // Reads the timeline first, so the first build already has a duel that is in. The rebuild this
  // may queue then finds nothing changed and returns.
  refreshStatus();
  rebuild();
  show();
}

ChifoumiRevealView::~ChifoumiRevealView() {
  // The queued rebuild calls into this view, so it is dropped first; the coroutines end next,
  // before the child they paint goes.
  _pending.disconnect();
  _tasks.end();
  if (_child) remove(*_child);
}

void ChifoumiRevealView::refreshStatus() {
  const matrix::Room* room = _client.room(_roomId);
  if (!room || _model.duel()) return;
  auto status = games::duelStatus(_model.challenge(), room->timeline(), kit::Clock::current().wallNowMs());
  _model.update(status);
  // _deadline marks that the expiry wait has begun, so repeated timeline changes start a single
  // one.
  if (status.answer && !_deadline && status.stage == games::DuelStage::waitingReveal) {
    _deadline = status.deadlineMs;
    _tasks.spawn(expiry(status.deadlineMs), "chifoumi.delai");
  }
}

// refreshStatus() otherwise runs only at construction and on a timeline change, and the passing of
// the deadline brings none; this wait makes the expiry show by itself.
kit::Task<void> ChifoumiRevealView::expiry(std::int64_t deadlineMs) {
  // One millisecond past the deadline: with 6000 ms left it waits 6001. A deadline already passed
  // gives zero or less, and the status is read at once.
  const std::int64_t wait = deadlineMs - kit::Clock::current().wallNowMs() + 1;
  if (wait > 0) co_await kit::sleepFor(std::chrono::milliseconds(wait));
  refreshStatus();
}

void ChifoumiRevealView::scheduleRebuild() {
  // Never inside a button's own signal: the view it belongs to may go.
  if (_pending.connected()) return;
  _pending = Glib::signal_idle().connect([this] {
    rebuild();
    return false;
  });
}

void ChifoumiRevealView::rebuild() {
  const auto screen = _model.screen();
  // The duel screen is replaced only if the duel, the reveal or the expiry changed since
  // buildDuel() noted them; otherwise a running shake keeps its boxes.
  const bool sameDuelScreen = screen == RevealModel::Screen::duel && _child && _shown == screen &&
                              _builtWithDuel == _model.duel().has_value() && _builtRevealed == _model.revealed() &&
                              _builtExpired == _model.expired();
  if (sameDuelScreen) return;
  // A rematch picker or answer already on show stays (with its state).
  if (_child && _shown == screen && screen != RevealModel::Screen::duel) return;
  _shown = screen;
  if (_child) remove(*_child);
  _child.reset();
  // These point into the child just destroyed; the animation listeners test them or walk _lifted
  // at the next frame.
  _lifted.clear();
  _headline = _line = nullptr;
  _verdict = nullptr;
  _rematch = _close = nullptr;
  _picker = nullptr;
  _answer = nullptr;
  _rain = nullptr;
  const std::string other = nameIn(_client, _roomId, _model.other());
  switch (screen) {
    case RevealModel::Screen::answerRematch: {
      // screen() gives answerRematch only with a challenge present. `false` skips the invitation,
      // and once the hand is played the nested answer shows a reveal for the rematch.
      auto answer = std::make_unique<ChifoumiAnswer>(_client, _roomId, *_model.rematchChallenge(), false, _onClose);
      _answer = answer.get();
      _child = std::move(answer);
      break;
    }
    case RevealModel::Screen::waitingRematch: {
      auto stage = std::make_unique<Stage>();
      auto& c = stage->column();
      c.pack_start(*spacer(), Gtk::PACK_EXPAND_WIDGET);
      auto* loader = Gtk::manage(new PelsotLoader(72));
      loader->set_halign(Gtk::ALIGN_CENTER);
      c.pack_start(*loader, Gtk::PACK_SHRINK);
      auto* title = label(tr("{v0} veut sa revanche !", {{"v0", nameIn(_client, _roomId, *_model.rematchSender())}}),
                          {"game-headline-small"});
      title->set_margin_top(20);
      c.pack_start(*title, Gtk::PACK_SHRINK);
      // _rematchAsked tells a lost race from a request this user never competed with.
      auto* sub = label(_model.rematchAsked() ? tr("Il a cliqué juste avant toi. Il choisit son coup…")
                                              : tr("Il choisit son coup…"),
                        {"game-body-large", "game-dim-70"});
      sub->set_margin_top(4);
      c.pack_start(*sub, Gtk::PACK_SHRINK);
      c.pack_start(*spacer(), Gtk::PACK_EXPAND_WIDGET);
      _close = Gtk::manage(new Gtk::Button(tr("Fermer")));
      classes(*_close, {"tonal"});
      _close->set_halign(Gtk::ALIGN_CENTER);
      _close->set_margin_bottom(16);
      _close->signal_clicked().connect([this] {
        if (_onClose) _onClose();
      });
      c.pack_start(*_close, Gtk::PACK_SHRINK);
      _child = std::move(stage);
      break;
    }
    case RevealModel::Screen::rematchPicker: {
      auto picker = std::make_unique<ChifoumiPicker>(
          tr("Revanche contre {v0}", {{"v0", other}}), tr("Ton coup reste scellé jusqu’à ce qu’il joue"),
          [this](Hand hand) { return sendRematchChallenge(hand); }, _onClose);
      _picker = picker.get();
      _child = std::move(picker);
      break;
    }
    case RevealModel::Screen::duel: {
      auto stage = std::make_unique<Stage>();
      buildDuel(*stage);
      _child = std::move(stage);
      break;
    }
  }
  pack_start(*_child, Gtk::PACK_EXPAND_WIDGET);
  _child->show_all();
  // The shake runs on the frame clock of a shown view (unmapped, it would jump to its end).
  if (screen == RevealModel::Screen::duel && _model.duel() && !_started) {
    if (get_mapped()) {
      // Set before the spawn, so a later rebuild cannot start a second shake.
      _started = true;
      _tasks.spawn(sequence(), "chifoumi.devoile");
    } else if (!_startOnMap.connected()) {
      // The handler leaves after its first call, and tests _started again so that the sequence
      // runs once whichever path comes first.
      _startOnMap = signal_map().connect([this] {
        _startOnMap.disconnect();
        if (_started) return;
        _started = true;
        _tasks.spawn(sequence(), "chifoumi.devoile");
      });
    }
  }
}

Gtk::Widget* ChifoumiRevealView::side(const std::string& userId, std::optional<Hand> hand, bool winner) {
  const double width = get_allocated_width() > 1 ? get_allocated_width() : 412;
  // A 412 px view gives 156, capped to 150; 300 gives 100; at 180 or less the floor of 40 holds.
  const double s = std::max(std::min((width - 100) / 2, 150.0), 40.0);
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
  auto* name = Gtk::manage(new Gtk::Label(userId == _model.me() ? tr("Toi") : nameIn(_client, _roomId, userId)));
  name->set_ellipsize(Pango::ELLIPSIZE_END);
  name->set_max_width_chars(14);
  classes(*name, {"game-body-large", "game-card-bold"});
  column->pack_start(*name, Gtk::PACK_SHRINK);
  // The box hops during the shake: it sits in a frame 28 px taller than itself.
  auto* frame = Gtk::manage(new Gtk::Fixed());
  frame->set_size_request(static_cast<int>(s), static_cast<int>(s) + 28);
  auto* box = Gtk::manage(new Gtk::EventBox());
  box->set_size_request(static_cast<int>(s), static_cast<int>(s));
  classes(*box, {"game-side-box"});
  // Before the reveal the duel may already be known; neither the winner's frame nor the hand may
  // show, or the shake would give the result away.
  if (_model.revealed() && winner) classes(*box, {"winner"});
  if (_model.revealed() && hand) {
    auto* art = Gtk::manage(new HandImage(*hand, s - 20));
    // The art is 20 px smaller than the box, so a margin of 10 centres it: 10 + 130 + 10 in a 150
    // px box.
    art->set_margin_start(10);
    art->set_margin_top(10);
    art->set_halign(Gtk::ALIGN_START);
    art->set_valign(Gtk::ALIGN_START);
    box->add(*art);
  } else {
    auto* bird = Gtk::manage(new PelsotIcon(PelsotPose::standing, 64, std::nullopt, true));
    bird->set_halign(Gtk::ALIGN_CENTER);
    bird->set_valign(Gtk::ALIGN_CENTER);
    box->add(*bird);
  }
  frame->put(*box, 0, 28);
  _lifted.push_back(box);
  column->pack_start(*frame, Gtk::PACK_SHRINK);
  auto* handName = Gtk::manage(new Gtk::Label(_model.revealed() && hand ? games::handLabel(*hand) : std::string("…")));
  classes(*handName, {"game-body-large", "game-dim-70"});
  column->pack_start(*handName, Gtk::PACK_SHRINK);
  return column;
}

void ChifoumiRevealView::buildDuel(Stage& stage) {
  // rebuild() compares these with the model to tell whether the screen is out of date, so they are
  // noted at each build.
  _builtWithDuel = _model.duel().has_value();
  _builtRevealed = _model.revealed();
  _builtExpired = _model.expired();
  auto& c = stage.column();
  auto* title = label(tr("Pierre, plume, ciseaux"), {"game-headline-small"});
  title->set_margin_top(24);
  c.pack_start(*title, Gtk::PACK_SHRINK);
  c.pack_start(*spacer(), Gtk::PACK_EXPAND_WIDGET);

  const auto& ch = _model.challenge();
  const auto& duel = _model.duel();
  // Empty without a duel and on a draw. An empty optional equals no id, so neither side is then
  // marked as winner.
  const auto winner = duel ? duel->winner() : std::nullopt;
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
  row->set_homogeneous(false);
  row->set_halign(Gtk::ALIGN_FILL);
  auto* left = side(ch.launcher, duel ? std::optional<Hand>(duel->launcherHand) : std::nullopt, winner == ch.launcher);
  auto* vs = Gtk::manage(new Gtk::Label(tr("VS")));
  classes(*vs, {"game-vs"});
  auto* right = side(ch.opponent, duel ? std::optional<Hand>(duel->opponentHand) : std::nullopt, winner == ch.opponent);
  row->pack_start(*left, Gtk::PACK_EXPAND_PADDING);
  row->pack_start(*vs, Gtk::PACK_EXPAND_PADDING);
  row->pack_start(*right, Gtk::PACK_EXPAND_PADDING);
  c.pack_start(*row, Gtk::PACK_SHRINK);

  _verdict = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
  _verdict->set_size_request(-1, 90);
  _verdict->set_margin_top(28);
  std::string headline, line;
  const auto name = [this](const std::string& id) { return nameIn(_client, _roomId, id); };
  // A duel that is in but not yet revealed matches no branch: both texts stay empty during the
  // shake.
  if (_model.revealed() && duel) {
    Verdict v = verdictFor(*duel, _model.me(), name);
    headline = v.headline;
    line = v.line;
  } else if (_model.expired()) {
    headline = tr("Duel expiré");
    line = ch.launcher == _model.me() ? tr("Duel expiré : ton coup n’a jamais été dévoilé.")
                                      : tr("Duel expiré : {v0} n’a jamais dévoilé son coup.", {{"v0", name(ch.launcher)}});
  } else if (!duel) {
    line = ch.launcher == _model.me() ? tr("Ton coup scellé se dévoile…")
                                      : tr("Le coup scellé de {v0} se dévoile…", {{"v0", name(ch.launcher)}});
  }
  _headline = label(headline, {"game-headline-medium"});
  _line = label(line, {"game-body-large", "game-dim-70"});
  _verdict->pack_start(*_headline, Gtk::PACK_SHRINK);
  _verdict->pack_start(*_line, Gtk::PACK_SHRINK);
  // The verdict fades in once revealed; the waiting and expired lines show at once.
  _verdict->set_opacity(_model.revealed() ? _fade.value() : 1.0);
  c.pack_start(*_verdict, Gtk::PACK_SHRINK);
  c.pack_start(*spacer(), Gtk::PACK_EXPAND_WIDGET);

  auto* buttons = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  buttons->set_halign(Gtk::ALIGN_CENTER);
  buttons->set_margin_bottom(16);
  if (_model.showRematchButton()) {
    _rematch = Gtk::manage(new Gtk::Button(tr("Revanche !")));
    classes(*_rematch, {"filled"});
    _rematch->signal_clicked().connect([this] { _tasks.spawn(askRematch(), "chifoumi.revanche"); });
    buttons->pack_start(*_rematch, Gtk::PACK_SHRINK);
  }
  const bool finished = _model.revealed() || _model.expired();
  _close = Gtk::manage(new Gtk::Button(finished ? tr("Fermer") : tr("Passer")));
  classes(*_close, {"tonal"});
  _close->signal_clicked().connect([this] {
    if (_onClose) _onClose();
  });
  buttons->pack_start(*_close, Gtk::PACK_SHRINK);
  c.pack_start(*buttons, Gtk::PACK_SHRINK);

  // Built at the current progress, so a rebuild in the middle of the rain goes on from there; the
  // hash of the challenge's id is the same each time.
  _rain = Gtk::manage(new wheel::FeatherRain(wheel::stableHash(ch.eventId), _feathers.value()));
  stage.setLayer(*_rain);
}

void ChifoumiRevealView::paintFrame() {
  const double v = _shake.value();
  const int k = static_cast<int>(std::floor(3 * v));
  if (k > _ticks) _ticks = k;  // a tick each third (the sound service will play it)
  // Three hops: at v = 1/6 the sine is 1, the lift 28 and the box at y = 0; at v = 1/3 it is back
  // at 28.
  const int lift = static_cast<int>(std::lround(28 * std::abs(std::sin(3 * 3.14159265358979323846 * v))));
  for (Gtk::Widget* box : _lifted)
    if (auto* frame = dynamic_cast<Gtk::Fixed*>(box->get_parent())) frame->move(*box, 0, 28 - lift);
}

kit::Task<void> ChifoumiRevealView::sequence() {
  co_await _shake.forward();
  _ticks = 3;
  // The rebuild this causes waits for the idle loop, so the fade is back at 0 when the verdict box
  // is made and the text does not flash.
  _model.setRevealed();
  _fade.setProgress(0);
  // Spawned, not awaited: the fade and the feathers run together.
  _tasks.spawn(_fade.forward(), "chifoumi.verdict");
  // The duel is present: the sequence starts only with one and the model never drops it. A draw
  // and a spectator give false, so feathers fall for them too.
  if (!lostBy(*_model.duel(), _model.me())) {
    _tada = true;
    co_await _feathers.forward();
  }
}

kit::Task<void> ChifoumiRevealView::askRematch() {
  // Turns the view to the picker while the request is still on its way. The task belongs to the
  // view, not to the button, and outlives the rebuild.
  _model.askRematch();
  bool failed = false;
  try {
    co_await games::sendRematch(_client, _roomId, _model.challenge().eventId);
  } catch (const kit::Cancelled&) {
    throw;
  } catch (...) {
    failed = true;
  }
  // Brings back the duel screen and its button, unless the other player's request has arrived
  // meanwhile.
  if (failed) _model.rematchFailed();
}

// Runs inside the picker's pick(), which stays busy meanwhile. It waits up to 50 × 100 ms = 5 s
// for onEvent() to record the first request. If that is the other player's, it returns without
// sending and the picker stays busy until the rebuild replaces it.
kit::Task<void> ChifoumiRevealView::sendRematchChallenge(Hand hand) {
  // The race is settled by the order in which the server delivers the requests.
  for (int i = 0; i < 50 && !_model.rematchSender(); ++i) co_await kit::sleepFor(100ms);
  if (_model.rematchSender() == _model.me()) {
    // An exception here goes back to pick(), which shows it. The last argument is the finished
    // duel's event id, the value onEvent() compares with rematchOf.
    co_await games::sendChallenge(_client, _roomId, _model.other(), hand, _model.challenge().eventId);
    if (_onClose) _onClose();
    co_return;
  }
  // The other player won the race (the view has turned), or our request never came back: the
  // picker gives its buttons back with a word.
  if (!_model.rematchSender() && _picker)
    _picker->model().fail(tr("Ta demande de revanche n’est pas revenue du serveur. Réessaie."));
}

}  // namespace brelo::chifoumi
