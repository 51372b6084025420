#pragma once
// The motion of one spin, from the spin's own values only: the rotation at each moment of the
// spin, the segment under the pointer, the ticks (at least 45 ms apart) and the size of the
// wheel's box in a window. The outcome is the spin record's: the motion is built to stop there.

#include <chrono>
#include <cstdint>
#include <optional>

#include "services/games/wheel_service.h"

namespace brelo::wheel {

class WheelMotion {
 public:
  explicit WheelMotion(const games::WheelSpin& spin);
  // 2π / the option count of the spin's wheel copy.
  double sweep() const { return _sweep; }
  // 2π × turns − (result + 0.5 + offset) × sweep.
  double finalAngle() const { return _finalAngle; }
  // The rotation at linear time t (0..1) of the spin: a quartic ease-out to the final angle.
  double angleAt(double t) const;
  // The index of the segment under the pointer at `angle`.
  int segmentAt(double angle) const;
  // How far across its segment the pointer rests at `angle` (0..1).
  double fractionAcross(double angle) const;

 private:
  std::size_t _count;
  double _sweep;
  double _finalAngle;
};

// The ticks of a spin: one at each change of the segment under the pointer, unless the last one
// was at most 44 ms ago (the segment is taken all the same).
class SpinTicker {
 public:
  // True when this frame ticks.
  bool onFrame(int segment, std::chrono::steady_clock::time_point now);
  int lastSegment() const { return _lastSegment; }

 private:
  int _lastSegment = 0;
  std::optional<std::chrono::steady_clock::time_point> _lastTick;
};

// The side D of the wheel in a window `windowWidth` wide: min(width − 72, 340).
double wheelSide(double windowWidth);

}  // namespace brelo::wheel
