#pragma once
// AnimationController: a value running from 0 to 1 (or back) over a duration, driven by the
// frame clock of a host widget, eased by a curve.
//
//   _fade = std::make_unique<kit::AnimationController>(*this, 220ms, kit::curves::easeOut);
//   _listener = _fade->addListener([this] { queue_draw(); });   // each frame
//   co_await _fade->forward();   // completes when it reaches 1
//   alive.check();
//
// A run that is stopped, replaced by another run or destroyed throws `Cancelled` to its waiter.
// While the host is not mapped there are no frames: a run then jumps to its end at once.
// The controller must not outlive its host (keep it as a member of the host or of its owner).

#include <gtkmm/widget.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "kit/clock.h"
#include "kit/completer.h"
#include "kit/curves.h"
#include "kit/notifier.h"
#include "kit/task.h"

namespace brelo::kit {

class AnimationController : public ChangeNotifier {
 public:
  AnimationController(Gtk::Widget& host, Duration duration, Curve curve = curves::linear);
  ~AnimationController() override;
  AnimationController(const AnimationController&) = delete;
  AnimationController& operator=(const AnimationController&) = delete;

  // Linear progress, 0..1.
  double progress() const { return _progress; }
  // The eased value: the curve at the progress (may leave 0..1 for overshooting curves).
  double value() const;
  bool animating() const { return _tick != 0; }

  void setDuration(Duration duration) { _duration = duration; }
  void setCurve(Curve curve) { _curve = std::move(curve); }

  // Runs to 1, to 0, or to `target`, over the part of the duration the distance needs.
  Task<void> forward() { return animateTo(1.0); }
  Task<void> reverse() { return animateTo(0.0); }
  Task<void> animateTo(double target);
  // Jumps to `progress` and stops any run (its waiter gets Cancelled).
  void setProgress(double progress);
  void stop();

 private:
  void finishRun(bool reached);
  bool onTick(const Glib::RefPtr<Gdk::FrameClock>& clock);
  bool step(std::int64_t frameTimeUs);

  Gtk::Widget& _host;
  Duration _duration;
  Curve _curve;
  double _progress = 0;
  double _from = 0;
  double _target = 0;
  std::optional<std::int64_t> _startUs;  // frame time of the run's first frame
  guint _tick = 0;
  std::optional<Completer<void>> _run;
  sigc::connection _unmap;
};

}  // namespace brelo::kit
