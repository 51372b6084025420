/*
 * Turns a spin record into a rotation over time and reads the segment under the pointer back from
 * a rotation.
 */
#include "screens/wheel/wheel_motion.h"

#include <algorithm>
#include <cmath>

#include "kit/curves.h"

namespace brelo::wheel {

namespace {
constexpr double kTwoPi = 6.28318530717958647692;
}

WheelMotion::WheelMotion(const games::WheelSpin& spin)
    : _count(std::max<std::size_t>(spin.wheel.options.size(), 1)),
      _sweep(kTwoPi / static_cast<double>(_count)),
      _finalAngle(kTwoPi * spin.turns - (spin.result + 0.5 + spin.offset) * _sweep) {}

double WheelMotion::angleAt(double t) const { return _finalAngle * kit::curves::quartOut(std::clamp(t, 0.0, 1.0)); }

int WheelMotion::segmentAt(double angle) const {
  double a = std::fmod(-angle, kTwoPi);
  if (a < 0) a += kTwoPi;
  const int s = static_cast<int>(std::floor(a / _sweep));
  // Rounding could yield _count itself just below a full turn.
  return std::clamp(s, 0, static_cast<int>(_count) - 1);
}

double WheelMotion::fractionAcross(double angle) const {
  double a = std::fmod(-angle, kTwoPi);
  if (a < 0) a += kTwoPi;
  return a / _sweep - std::floor(a / _sweep);
}

bool SpinTicker::onFrame(int segment, std::chrono::steady_clock::time_point now) {
  if (segment == _lastSegment) return false;
  _lastSegment = segment;
  // Whole milliseconds are compared: 44.9 counts as 44 and stays silent.
  if (_lastTick && std::chrono::duration_cast<std::chrono::milliseconds>(now - *_lastTick).count() <= 44) return false;
  _lastTick = now;
  return true;
}

double wheelSide(double windowWidth) { return std::min(windowWidth - 72, 340.0); }

}  // namespace brelo::wheel
