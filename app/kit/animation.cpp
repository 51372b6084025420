/*
 * Moves a progress value towards a target on the host's frames and notifies listeners. `animateTo`
 * records the start and target, registers the tick callback and returns a task waiting on the
 * run's completer; `step` then derives progress from frame time. A nonzero `_tick` means a
 * callback is registered, and `_run` holds the completer that the path ending the run must
 * complete or fail.
 */
#include "kit/animation.h"

#include <algorithm>
#include <cmath>

#include "kit/errors.h"

namespace brelo::kit {

AnimationController::AnimationController(Gtk::Widget& host, Duration duration, Curve curve)
    : _host(host), _duration(duration), _curve(std::move(curve)) {
  // Without frames a run would never end: finish it when the host leaves the screen.
  _unmap = _host.signal_unmap().connect([this] {
    if (animating()) {
      _progress = _target;
      notifyListeners();
      finishRun(true);
    }
  });
}

AnimationController::~AnimationController() {
  // The handler captures `this`, and the host may emit unmap after the controller is gone.
  _unmap.disconnect();
  if (_tick) _host.remove_tick_callback(_tick);
  _tick = 0;
  if (_run) _run->fail(std::make_exception_ptr(Cancelled()));
}

double AnimationController::value() const { return _curve ? _curve(_progress) : _progress; }

Task<void> AnimationController::animateTo(double target) {
  target = std::clamp(target, 0.0, 1.0);
  if (_run) {
    _run->fail(std::make_exception_ptr(Cancelled()));
    _run.reset();
  }
  Completer<void> run;
  if (target == _progress || _duration <= Duration::zero() || !_host.get_mapped()) {
    if (_tick) _host.remove_tick_callback(_tick);
    _tick = 0;
    const bool changed = target != _progress;
    _progress = target;
    if (changed) notifyListeners();
    run.complete();
  } else {
    _from = _progress;
    _target = target;
    _startUs.reset();
    _run = run;
    // A replaced run leaves its callback registered and the new run reuses it; with `_startUs`
    // reset, the next frame becomes its time zero.
    if (!_tick) _tick = _host.add_tick_callback(sigc::mem_fun(*this, &AnimationController::onTick));
  }
  // The completer is a parameter, not a capture: the coroutine frame keeps parameters, while the
  // lambda object dies with this statement.
  return [](Completer<void> done) -> Task<void> { co_await done.wait(); }(std::move(run));
}

void AnimationController::setProgress(double progress) {
  stop();
  progress = std::clamp(progress, 0.0, 1.0);
  if (progress == _progress) return;
  _progress = progress;
  notifyListeners();
}

void AnimationController::stop() {
  if (_tick) _host.remove_tick_callback(_tick);
  _tick = 0;
  if (_run) {
    _run->fail(std::make_exception_ptr(Cancelled()));
    _run.reset();
  }
}

void AnimationController::finishRun(bool reached) {
  if (_tick) _host.remove_tick_callback(_tick);
  _tick = 0;
  if (_run) {
    if (reached) {
      _run->complete();
    } else {
      _run->fail(std::make_exception_ptr(Cancelled()));
    }
    _run.reset();
  }
}

bool AnimationController::onTick(const Glib::RefPtr<Gdk::FrameClock>& clock) {
  try {
    return step(clock->get_frame_time());
  } catch (...) {
    // A failing listener must not unwind through GTK's frame clock.
    detail::reportUncaught(std::current_exception(), "animation");
    // Cleared first so that `finishRun` does not remove the callback, which returning false
    // already does.
    _tick = 0;
    finishRun(false);
    return false;
  }
}

bool AnimationController::step(std::int64_t now) {
  if (!_startUs) _startUs = now;
  // The whole duration covers the full range; a shorter distance takes its share of it.
  const double span = std::abs(_target - _from);
  // From 0.25 to 0.75 over 200 ms, span is 0.5 and total 100000 µs; 50000 µs after the first
  // frame, t is 0.5 and progress 0.5.
  const double total = std::chrono::duration<double, std::micro>(_duration).count() * span;
  const double elapsed = static_cast<double>(now - *_startUs);
  const double t = total <= 0 ? 1.0 : std::min(1.0, elapsed / total);
  _progress = _from + (_target - _from) * t;
  if (t >= 1.0) {
    // Interpolation can miss the target by a rounding error, and `animateTo` compares progress
    // with `==`.
    _progress = _target;
    notifyListeners();
    _tick = 0;  // returning false removes the callback
    if (_run) {
      _run->complete();
      _run.reset();
    }
    return false;
  }
  notifyListeners();
  return true;
}

}  // namespace brelo::kit
