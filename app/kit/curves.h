#pragma once
// Easing curves: functions from linear progress t in [0, 1] to eased progress (0 at 0, 1 at 1;
// some overshoot in between). Pure functions, usable by painters and tests without a display.

#include <functional>

namespace brelo::kit {

using Curve = std::function<double(double)>;

// A CSS-style cubic Bézier from (0, 0) to (1, 1) with control points (x1, y1) and (x2, y2).
// x1 and x2 must lie in [0, 1]; y1 and y2 may leave it (overshoot).
Curve cubicBezier(double x1, double y1, double x2, double y2);

// An elastic ease-out: overshoots and settles with a decaying oscillation of `period`.
Curve elasticOut(double period = 0.4);

namespace curves {
double linear(double t);
// CSS ease-in: cubic-bezier(0.42, 0, 1, 1).
double easeIn(double t);
// CSS ease-out: cubic-bezier(0, 0, 0.58, 1).
double easeOut(double t);
// CSS ease-in-out: cubic-bezier(0.42, 0, 0.58, 1).
double easeInOut(double t);
// The ease-in-out cubic: cubic-bezier(0.645, 0.045, 0.355, 1).
double easeInOutCubic(double t);
// Quartic ease-out: 1 − (1 − t)^4, a fast start and a long slowing.
double quartOut(double t);
// An ease-out that overshoots slightly: cubic-bezier(0.175, 0.885, 0.32, 1.275).
double easeOutBack(double t);
// elasticOut(0.4).
double elastic(double t);
}  // namespace curves

}  // namespace brelo::kit
