#include "theme/pelsot_motion.h"

#include <algorithm>
#include <cmath>

namespace brelo {

namespace {

// One coordinate of a cubic Bézier from 0 to 1 with control values a and b.
double bezier(double a, double b, double s) {
  double u = 1 - s;
  return 3 * a * u * u * s + 3 * b * u * s * s + s * s * s;
}

double cubic(double x1, double y1, double x2, double y2, double t) {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  // x(s) is increasing on [0, 1]: bisect for the s whose x is t.
  double low = 0, high = 1, s = t;
  for (int i = 0; i < 50; ++i) {
    s = (low + high) / 2;
    double x = bezier(x1, x2, s);
    if (std::fabs(x - t) < 1e-9) break;
    (x < t ? low : high) = s;
  }
  return bezier(y1, y2, s);
}

}  // namespace

double easeInOut(double t) { return cubic(0.42, 0, 0.58, 1, t); }

double loaderGrainOpacity(double x) {
  if (x < 0.38) return 1;
  if (x < 0.44) return 1 - (x - 0.38) / 0.06;
  if (x < 0.80) return 0;
  if (x < 0.92) return (x - 0.80) / 0.12;
  return 1;
}

double loaderTilt(double x) {
  struct Stretch {
    double start, end, from, to;
  };
  static constexpr Stretch stretches[] = {
      {0.12, 0.22, 0, 35}, {0.22, 0.30, 35, 8}, {0.30, 0.40, 8, 35}, {0.40, 0.52, 35, 0}};
  if (x < 0.12 || x >= 0.52) return 0;
  for (const auto& s : stretches) {
    if (x < s.end) {
      double f = std::clamp((x - s.start) / (s.end - s.start), 0.0, 1.0);
      return s.from + (s.to - s.from) * easeInOut(f);
    }
  }
  return 0;
}

}  // namespace brelo
