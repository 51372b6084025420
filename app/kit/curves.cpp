/*
 * Computes easing values from linear progress. A Bezier curve gives x and y in terms of a
 * parameter s, so the call operator first finds the s whose x equals t, then returns y there. The
 * elastic curves use a closed formula instead, and the named functions wrap fixed curves.
 */
#include "kit/curves.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brelo::kit {

namespace {

struct Bezier {
  double x1, y1, x2, y2;

  static double at(double a, double b, double s) {
    // One coordinate of the curve with end points 0 and 1 at parameter s.
    const double u = 1 - s;
    return 3 * a * u * u * s + 3 * b * u * s * s + s * s * s;
  }
  // The derivative of `at` with respect to s, which the Newton step divides by.
  static double slope(double a, double b, double s) {
    const double u = 1 - s;
    return 3 * a * u * u + 6 * (b - a) * u * s + 3 * (1 - b) * s * s;
  }

  double operator()(double t) const {
    if (t <= 0) return 0;
    if (t >= 1) return 1;
    // Solve x(s) = t for s: Newton steps, then bisection when the slope is too flat.
    double s = t;
    for (int i = 0; i < 8; ++i) {
      const double error = at(x1, x2, s) - t;
      if (std::abs(error) < 1e-7) return at(y1, y2, s);
      const double d = slope(x1, x2, s);
      // Dividing by a nearly zero slope would throw s far off, so bisection takes over.
      if (std::abs(d) < 1e-6) break;
      s = std::clamp(s - error / d, 0.0, 1.0);
    }
    double lo = 0, hi = 1;
    s = t;
    for (int i = 0; i < 60; ++i) {
      const double x = at(x1, x2, s);
      if (std::abs(x - t) < 1e-9) break;
      // Halving works because x never decreases in s while x1 and x2 lie in [0, 1].
      if (x < t) lo = s; else hi = s;
      s = (lo + hi) / 2;
    }
    return at(y1, y2, s);
  }
};

const Bezier kEaseIn{0.42, 0, 1, 1};
const Bezier kEaseOut{0, 0, 0.58, 1};
const Bezier kEaseInOut{0.42, 0, 0.58, 1};
const Bezier kEaseInOutCubic{0.645, 0.045, 0.355, 1};
const Bezier kEaseOutBack{0.175, 0.885, 0.32, 1.275};

double elasticOutAt(double t, double period) {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  // The quarter-period shift makes the formula start at 0. With period 0.4, s is 0.1; at t = 0.2
  // the sine is 1 and the result 0.25 + 1 = 1.25.
  const double s = period / 4;
  return std::pow(2.0, -10 * t) * std::sin((t - s) * (2 * std::numbers::pi) / period) + 1;
}

}  // namespace

Curve cubicBezier(double x1, double y1, double x2, double y2) { return Bezier{x1, y1, x2, y2}; }

Curve elasticOut(double period) {
  return [period](double t) { return elasticOutAt(t, period); };
}

namespace curves {
double linear(double t) { return std::clamp(t, 0.0, 1.0); }
double easeIn(double t) { return kEaseIn(t); }
double easeOut(double t) { return kEaseOut(t); }
double easeInOut(double t) { return kEaseInOut(t); }
double easeInOutCubic(double t) { return kEaseInOutCubic(t); }
double quartOut(double t) {
  t = std::clamp(t, 0.0, 1.0);
  const double u = 1 - t;
  return 1 - u * u * u * u;
}
double easeOutBack(double t) { return kEaseOutBack(t); }
double elastic(double t) { return elasticOutAt(t, 0.4); }
}  // namespace curves

}  // namespace brelo::kit
