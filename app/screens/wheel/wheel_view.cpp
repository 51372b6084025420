/*
 * Puts the wheel's drawing functions into GTK widgets and plays a recorded spin as a chain of
 * animations. In the show, the first map signal starts a coroutine that waits for the push, then
 * the turn, then the feathers. Listeners on the animation controllers turn their frames into
 * redraws and moves, and the drawing callbacks read the controllers back for the current angle and
 * progress. Landing sets a flag that the wheel's callback reads, so the highlight appears with the
 * redraw that follows. The layout depends only on the allocated width and can be redone at any
 * moment of the show.
 */
#include "screens/wheel/wheel_view.h"

#include <algorithm>
#include <cmath>

#include "kit/curves.h"
#include "l10n/tr.h"
#include "views/pelsot_pusher.h"

namespace brelo::wheel {

using namespace std::chrono_literals;

namespace {

// The error and "vs" colours are stated twice because ".game-show label", a class plus an element,
// is more specific than ".game-error" alone and would paint those labels white. A new coloured
// label class needs the same longer selector.
constexpr const char* kGameCss = R"css(
.game-show { background-color: rgba(0, 0, 0, 0.82); }
.game-stage { background-color: rgba(0, 0, 0, 0.85); }
.game-show label, .game-stage label { color: white; }
.game-headline-small { font-size: 24px; font-weight: bold; }
.game-headline-medium { font-size: 28px; font-weight: 900; }
.game-title-medium { font-size: 16px; font-weight: 500; }
.game-body-medium { font-size: 14px; }
.game-body-large { font-size: 16px; }
.game-dim-70 { opacity: 0.7; }
.game-dim-54 { opacity: 0.54; }
.game-error { color: #FFB4AB; }
.game-show label.game-error, .game-stage label.game-error { color: #FFB4AB; }
.game-vs { color: #E8762B; font-size: 22px; font-weight: 900; }
.game-stage label.game-vs { color: #E8762B; }
.game-hand-tile { background-color: rgba(255, 255, 255, 0.10); border-radius: 20px; padding: 8px; border: none; }
.game-side-box { background-color: rgba(255, 255, 255, 0.10); border-radius: 24px; border: 3px solid transparent; }
.game-side-box.winner { background-color: rgba(255, 255, 255, 0.22); border-color: #E8762B; }
.game-card-link { text-decoration-line: underline; }
.game-card-bold { font-weight: bold; }
.game-label-small { font-size: 11px; }
.game-label-medium { font-size: 12px; }
.game-label-large { font-size: 14px; font-weight: 500; }
.game-title-small { font-size: 14px; font-weight: 500; }
.game-card-tap { border-radius: 8px; }
)css";

void addClasses(Gtk::Widget& w, std::initializer_list<const char*> classes) {
  for (const char* c : classes) w.get_style_context()->add_class(c);
}

}  // namespace

// The flag is set only after the provider has been added, so a call made without a default screen
// does nothing and a later call tries again. The priority, one above the application level, lets
// these rules win over a style sheet installed at that level.
void installGameStyle() {
  static bool installed = false;
  if (installed) return;
  auto screen = Gdk::Screen::get_default();
  if (!screen) return;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(kGameCss);
  Gtk::StyleContext::add_provider_for_screen(screen, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  installed = true;
}

// --- PaintedArea ------------------------------------------------------------------------------

void PaintedArea::setPainter(Painter painter) {
  _painter = std::move(painter);
  queue_draw();
}

bool PaintedArea::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Counts the draws, including those with no painter set.
  ++_paints;
  if (_painter) _painter(cr, get_allocated_width(), get_allocated_height());
  return true;
}

// A direct Gtk::Widget subclass would otherwise have to create its own GdkWindow when realized;
// without one it draws on its parent's window.
PaintedLayer::PaintedLayer(Painter painter) : _painter(std::move(painter)) { set_has_window(false); }

bool PaintedLayer::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (_painter) _painter(cr, get_allocated_width(), get_allocated_height());
  return true;
}

// --- WheelDial --------------------------------------------------------------------------------

WheelDial::WheelDial(std::vector<std::string> options, double size) : _options(std::move(options)), _size(size) {
  // Rounded up so that a fractional size is not cut: 120.5 asks for 121 px, while the drawing
  // still uses 120.5.
  const int side = static_cast<int>(std::ceil(size));
  set_size_request(side, side);
  set_halign(Gtk::ALIGN_CENTER);
}

void WheelDial::setOptions(std::vector<std::string> options) {
  if (options == _options) return;
  _options = std::move(options);
  queue_draw();
}

bool WheelDial::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double s = _size;
  cr->save();
  // For a size of 200 the wheel's canvas starts 12 px down and is 188 px high, so the wheel is 188
  // px across and ends at 200, the bottom edge.
  cr->translate(0, 0.06 * s);
  paintWheel(cr, s, s * 0.94, _options, 0);
  cr->restore();
  cr->save();
  // The clip limits the pointer to its band, and the restore below lifts it again. At a size of
  // 200 the band is 32 px high, enough for the 28 px triangle.
  cr->rectangle(0, 0, s, 0.16 * s);
  cr->clip();
  paintPointer(cr, s);
  cr->restore();
  return true;
}

// --- FeatherRain ------------------------------------------------------------------------------

FeatherRain::FeatherRain(std::int64_t seed, double progress) : _feathers(makeFeathers(seed)), _progress(progress) {
  set_has_window(false);
  set_can_focus(false);
}

void FeatherRain::setProgress(double progress) {
  // An unchanged progress asks for no redraw.
  if (progress == _progress) return;
  _progress = progress;
  queue_draw();
}

bool FeatherRain::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  paintFeathers(cr, get_allocated_width(), get_allocated_height(), _feathers, _progress);
  return true;
}

// --- WheelShow --------------------------------------------------------------------------------

WheelShow::WheelShow(games::WheelSpin spin, std::string spinner, std::function<void()> onClose, Hooks hooks)
    : _spin(std::move(spin)),
      _spinner(std::move(spinner)),
      _onClose(std::move(onClose)),
      _hooks(std::move(hooks)),
      _motion(_spin),
      // The spin's result seeds the rain, so every replay drops the same feathers.
      _featherList(makeFeathers(_spin.result)),
      _wheel([this](const Cairo::RefPtr<Cairo::Context>& cr, double w, double h) {
        // The highlight stays empty until the landing, so no segment is dimmed while the wheel
        // turns and the winner is not given away.
        std::optional<int> highlight;
        if (_done) highlight = _spin.result;
        paintWheel(cr, w, h, _spin.wheel.options, angle(), highlight, &_labels);
      }),
      _pointer([](const Cairo::RefPtr<Cairo::Context>& cr, double w, double) { paintPointer(cr, w); }),
      _featherLayer([this](const Cairo::RefPtr<Cairo::Context>& cr, double w, double h) {
        // Before their controller starts, the progress is 0 and nothing is drawn, so no feather
        // shows during the push and the turn.
        if (_feathers.progress() > 0) paintFeathers(cr, w, h, _featherList, _feathers.value());
      }),
      _push(*this, 700ms, kit::curves::easeIn),
      _turn(*this, std::chrono::milliseconds(_spin.durationMs), kit::curves::linear),
      _feathers(*this, 3800ms, kit::curves::linear),
      _resultIn(*this, 400ms, kit::curves::elastic) {
  installGameStyle();
  set_name("brelo-wheel-show");
  set_hexpand(true);
  set_vexpand(true);
  _surface.set_visible_window(true);
  addClasses(_surface, {"game-show"});
  // The show takes every click, so the page beneath cannot be used meanwhile.
  _surface.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::SCROLL_MASK);
  _surface.signal_button_press_event().connect([](GdkEventButton*) { return true; });
  add(_surface);
  _surface.add(_column);

  _title.set_text(_spin.wheel.label());
  _title.set_justify(Gtk::JUSTIFY_CENTER);
  _title.set_line_wrap(true);
  _title.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  _title.set_max_width_chars(40);
  _title.set_margin_start(24);
  _title.set_margin_end(24);
  _title.set_margin_top(24);
  addClasses(_title, {"game-headline-small"});
  _byline.set_text(tr("Roue lancée par {spinner}", {{"spinner", _spinner}}));
  _byline.set_margin_top(4);
  addClasses(_byline, {"game-body-medium", "game-dim-70"});
  _column.pack_start(_title, Gtk::PACK_SHRINK);
  _column.pack_start(_byline, Gtk::PACK_SHRINK);
  // This empty expanding box and its twin below the result share the spare height, which keeps the
  // wheel in the middle between the title and the close button.
  _column.pack_start(*Gtk::manage(new Gtk::Box()), Gtk::PACK_EXPAND_WIDGET);

  _area.set_halign(Gtk::ALIGN_CENTER);
  // Only a first pusher, replaced by the layoutWheel call further down, which reads its lean of 0.
  _pusher = std::make_unique<PelsotPusher>(0, 100);
  // The wheel sits 20 px down and the pointer at 0, so the 28 px triangle reaches 8 px into the
  // wheel's square. The children added later are drawn over the earlier ones.
  _area.put(_wheel, 0, 20);
  _area.put(_pointer, 0, 0);
  _area.put(*_pusher, 0, 0);
  _column.pack_start(_area, Gtk::PACK_SHRINK);

  // Reserves the height from the start, so the winner's name, hidden until the landing, can appear
  // in room already there.
  _result.set_size_request(-1, 120);
  _result.set_margin_top(24);
  _resultTop.set_text(tr("Tic… tic… tic…"));
  addClasses(_resultTop, {"game-title-medium", "game-dim-54"});
  _resultWinner.set_text("🎉 " + _spin.winner() + " 🎉");
  _resultWinner.set_justify(Gtk::JUSTIFY_CENTER);
  _resultWinner.set_line_wrap(true);
  _resultWinner.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  _resultWinner.set_lines(2);
  _resultWinner.set_ellipsize(Pango::ELLIPSIZE_END);
  _resultWinner.set_max_width_chars(30);
  _resultWinner.set_margin_start(24);
  _resultWinner.set_margin_end(24);
  addClasses(_resultWinner, {"game-headline-medium"});
  _result.pack_start(_resultTop, Gtk::PACK_SHRINK);
  _result.pack_start(_resultWinner, Gtk::PACK_SHRINK);
  _column.pack_start(_result, Gtk::PACK_SHRINK);
  _column.pack_start(*Gtk::manage(new Gtk::Box()), Gtk::PACK_EXPAND_WIDGET);

  _close.set_label(tr("Passer"));
  addClasses(_close, {"tonal"});
  _close.set_halign(Gtk::ALIGN_CENTER);
  _close.set_margin_bottom(16);
  _close.signal_clicked().connect([this] {
    if (_onClose) _onClose();
  });
  _column.pack_start(_close, Gtk::PACK_SHRINK);

  add_overlay(_featherLayer);
  set_overlay_pass_through(_featherLayer, true);
  _featherLayer.set_can_focus(false);

  // The size requests made by layoutWheel lead to another allocation; its early return for an
  // unchanged side is what ends that loop.
  signal_size_allocate().connect([this](Gtk::Allocation& a) { layoutWheel(a.get_width()); }, false);
  // Gives the wheel a size before the first allocation is known.
  layoutWheel(412);
  show_all();
  // Shown once the wheel has stopped, whoever shows the whole view meanwhile.
  _resultWinner.hide();
  _resultWinner.set_no_show_all(true);

  _turnListen = _turn.addListener([this] { onSpinFrame(); });
  _pushListen = _push.addListener([this] {
    if (_pusher) {
      // The position must follow the same formula as in layoutWheel, or the bird would jump after
      // a resize. With a side of 300, p is 126: x goes from 252 at lean 0 to about 237 at lean 1,
      // while y stays at 72.
      _pusher->setLean(_push.value());
      const double p = 0.42 * _side;
      _area.move(*_pusher, static_cast<int>(_side - 0.38 * p - 0.12 * p * _push.value()),
                 static_cast<int>(0.5 * _side + 20 - 0.77 * p));
    }
  });
  _featherListen = _feathers.addListener([this] { _featherLayer.queue_draw(); });
  _resultListen = _resultIn.addListener([this] {
    // The elastic curve can go past 1, so the opacity is clamped but the margin is left to bounce:
    // 40 px at 0, 24 px at 1 and 22 px at 1.1.
    const double v = _resultIn.value();
    _result.set_opacity(std::clamp(v, 0.0, 1.0));
    _result.set_margin_top(24 + static_cast<int>(std::lround((1.0 - v) * 16)));
  });
  // The animations run on the frame clock of a shown widget (unmapped, they jump to their end):
  // the show starts once it is on screen.
  signal_map().connect([this] {
    // A widget hidden and shown again is mapped again; the spin must not be replayed then.
    if (_started) return;
    _started = true;
    _tasks.spawn(run(), "roue.show");
  });
}

WheelShow::~WheelShow() {
  // Stops the coroutines first, since their steps use the widgets and controllers about to go.
  _tasks.end();
  // The layer leaves the overlay while the overlay is whole.
  Gtk::Container::remove(_featherLayer);
}

// Both the drawing and the tick detection take the angle from here, so a tick matches the segment
// that is drawn.
double WheelShow::angle() const { return _motion.angleAt(_turn.progress()); }

std::string WheelShow::resultText() const {
  std::string out = _resultTop.get_text();
  if (_resultWinner.get_visible()) out += "\n" + std::string(_resultWinner.get_text());
  return out;
}

void WheelShow::layoutWheel(double width) {
  const double d = wheelSide(width);
  // Without this return, each allocation would rebuild the pusher. A side of zero or less keeps
  // the previous layout.
  if (d == _side || d <= 0) return;
  _side = d;
  const double p = 0.42 * d;
  const int side = static_cast<int>(std::lround(d));
  // Leaves room on the right for the pusher and 20 px on top for the pointer: a side of 300 gives
  // 382 × 320.
  _area.set_size_request(static_cast<int>(std::lround(d + 0.65 * p)), side + 20);
  _wheel.set_size_request(side, side);
  _pointer.set_size_request(side, 44);
  // A new pusher at the new size (it keeps its lean).
  const double lean = _pusher ? _pusher->lean() : 0;
  // The old pusher leaves the container before the assignment below destroys it.
  if (_pusher) _area.remove(*_pusher);
  _pusher = std::make_unique<PelsotPusher>(lean, p);
  _area.put(*_pusher, static_cast<int>(d - 0.38 * p - 0.12 * p * lean), static_cast<int>(0.5 * d + 20 - 0.77 * p));
  // The show_all of the constructor does not cover a widget made later.
  _pusher->show();
}

// Redraws at each frame of the turn, but counts and sounds a tick only when the ticker accepts the
// segment at the current time; segments passed too quickly are therefore missing from the count.
void WheelShow::onSpinFrame() {
  _wheel.queue_draw();
  const int segment = _motion.segmentAt(angle());
  if (_ticker.onFrame(segment, kit::Clock::current().now())) {
    ++_ticks;
    if (_hooks.tick) _hooks.tick();
  }
}

kit::Task<void> WheelShow::run() {
  // (The sound effects' preparation belongs to the sound service, which is not there yet.)
  _push.setCurve(kit::curves::easeIn);
  // Awaited, so the wheel does not move before the push is complete.
  co_await _push.forward();
  _push.setCurve(kit::curves::easeOut);
  // Spawned rather than awaited: the bird draws back while the wheel is already turning.
  _tasks.spawn(_push.reverse(), "roue.recul");
  co_await _turn.forward();
  land();
  co_await _feathers.forward();
}

void WheelShow::land() {
  // Must come before the redraw below, whose callback reads it to choose the highlight.
  _done = true;
  _close.set_label(tr("Fermer"));
  showResult();
  _wheel.queue_draw();
  if (_hooks.tada) _hooks.tada();
}

// The old dimming class is removed so that two opacity rules do not compete. The explicit show
// works on the winner's label although show_all skips it, and the entrance animation is spawned so
// that it runs alongside the feathers.
void WheelShow::showResult() {
  _resultTop.set_text(tr("La roue a désigné"));
  _resultTop.get_style_context()->remove_class("game-dim-54");
  _resultTop.get_style_context()->add_class("game-dim-70");
  _resultWinner.show();
  _tasks.spawn(_resultIn.forward(), "roue.verdict");
}

}  // namespace brelo::wheel
