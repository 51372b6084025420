#pragma once
// The PelsotWheel on screen: the still dial (`WheelDial`), the spin show over the whole window
// (`WheelShow`) and the falling feathers of a result (`FeatherRain`, shared with the chifoumi
// reveal). The show turns the wheel on the frame clock to the angle the spin record decides;
// what it shows as the winner is the record's result, never read back from the animation.

#include <gtkmm.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/animation.h"
#include "kit/task_scope.h"
#include "screens/wheel/wheel_motion.h"
#include "screens/wheel/wheel_painter.h"
#include "services/games/wheel_service.h"

namespace brelo {
class PelsotPusher;
}

namespace brelo::wheel {

// The styles of the games' full-window views and cards; installed once.
void installGameStyle();

// A drawing area that paints with a function of its size.
class PaintedArea : public Gtk::DrawingArea {
 public:
  using Painter = std::function<void(const Cairo::RefPtr<Cairo::Context>&, double, double)>;
  explicit PaintedArea(Painter painter) : _painter(std::move(painter)) {}
  void setPainter(Painter painter);
  int paints() const { return _paints; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  Painter _painter;
  int _paints = 0;
};

// The same without a window of its own: a layer over buttons that every click passes through
// (a windowed layer, even marked pass-through, would catch the pointer).
class PaintedLayer : public Gtk::Widget {
 public:
  using Painter = PaintedArea::Painter;
  explicit PaintedLayer(Painter painter);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  Painter _painter;
};

// A still wheel of `size` px: the wheel from 0.06 × size below the top down to the bottom, the
// pointer in a band 0.16 × size high along the top.
class WheelDial : public Gtk::DrawingArea {
 public:
  WheelDial(std::vector<std::string> options, double size);
  void setOptions(std::vector<std::string> options);
  const std::vector<std::string>& options() const { return _options; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  std::vector<std::string> _options;
  double _size;
};

// Feathers falling at `progress` over the whole area; it has no window, so input passes through.
class FeatherRain : public Gtk::Widget {
 public:
  FeatherRain(std::int64_t seed, double progress = 0);
  void setProgress(double progress);
  const std::vector<Feather>& feathers() const { return _feathers; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  std::vector<Feather> _feathers;
  double _progress;
};

// One spin played over the whole window: the bird pushes (700 ms), the wheel turns for the
// spin's duration with a tick at each segment (at least 45 ms apart), stops on the record's
// winner, and feathers fall for 3800 ms. "Passer" / "Fermer" run `onClose`.
class WheelShow : public Gtk::Overlay {
 public:
  struct Hooks {
    std::function<void()> tick;  // a segment passed
    std::function<void()> tada;  // the wheel stopped
  };
  WheelShow(games::WheelSpin spin, std::string spinner, std::function<void()> onClose, Hooks hooks = {});
  ~WheelShow() override;

  const games::WheelSpin& spin() const { return _spin; }
  const WheelMotion& motion() const { return _motion; }
  bool done() const { return _done; }
  // The rotation drawn now.
  double angle() const;
  int ticks() const { return _ticks; }
  double side() const { return _side; }
  Gtk::Button& closeButton() { return _close; }
  // The texts of the result area as shown.
  std::string resultText() const;
  int wheelPaints() const { return _wheel.paints(); }
  double featherProgress() const { return _feathers.progress(); }

 private:
  kit::Task<void> run();
  void onSpinFrame();
  void land();
  void layoutWheel(double width);
  void showResult();

  games::WheelSpin _spin;
  std::string _spinner;
  std::function<void()> _onClose;
  Hooks _hooks;
  WheelMotion _motion;
  SpinTicker _ticker;
  std::vector<Feather> _featherList;
  LabelCache _labels;  // the spin's labels, fitted once per size
  bool _done = false;
  bool _started = false;
  int _ticks = 0;
  double _side = 0;

  Gtk::EventBox _surface;
  Gtk::Box _column{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Label _title, _byline;
  Gtk::Fixed _area;
  PaintedArea _wheel;
  PaintedArea _pointer;
  std::unique_ptr<PelsotPusher> _pusher;
  Gtk::Box _result{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Label _resultTop, _resultWinner;
  Gtk::Button _close;
  PaintedLayer _featherLayer;

  kit::AnimationController _push;
  kit::AnimationController _turn;
  kit::AnimationController _feathers;
  kit::AnimationController _resultIn;
  kit::ListenerHandle _pushListen, _turnListen, _featherListen, _resultListen;
  kit::TaskScope _tasks;  // last: ends before the members its steps use
};

}  // namespace brelo::wheel
