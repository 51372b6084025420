/*
 * Checks a table of easing curves by sampling. The curves start at 0 and end at 1, pass near a
 * tabulated value at t = 0.5, and match the shape flags of their row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kit/curves.h"

namespace brelo::kit {
namespace {

struct CurveCase {
  std::string name;
  Curve curve;
  double atHalf;       // the value at t = 0.5
  bool monotonic;      // never decreases
  bool overshoots;     // goes above 1 somewhere
};

TEST(Curves, MatchTheirDefinitions) {
  const CurveCase cases[] = {
      {"linear", curves::linear, 0.5, true, false},
      // Values of the CSS timing functions at x = 0.5.
      {"easeIn", curves::easeIn, 0.3153, true, false},
      {"easeOut", curves::easeOut, 0.6847, true, false},
      {"easeInOut", curves::easeInOut, 0.5, true, false},
      {"easeInOutCubic", curves::easeInOutCubic, 0.5169, true, false},
      {"quartOut", curves::quartOut, 0.9375, true, false},
      {"easeOutBack", curves::easeOutBack, 1.0676, false, true},
      {"elastic", curves::elastic, 1.0, false, true},
      {"cubicBezier as CSS ease", cubicBezier(0.25, 0.1, 0.25, 1.0), 0.8024, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(c.curve(0.0), 0.0, 1e-9);
    EXPECT_NEAR(c.curve(1.0), 1.0, 1e-9);
    // The midpoint tolerance is wider than at the ends because the table holds rounded values:
    // 0.3153 accepts roughly 0.3133 to 0.3173.
    EXPECT_NEAR(c.curve(0.5), c.atHalf, 2e-3);
    double previous = 0, highest = 0;
    bool decreased = false;
    for (int i = 1; i <= 200; ++i) {
      const double v = c.curve(i / 200.0);
      decreased |= v < previous - 1e-9;
      highest = std::max(highest, v);
      previous = v;
    }
    // The flags are checked both ways: a row marked non-monotonic must really dip at some sample,
    // and an overshooting one must really exceed 1.
    EXPECT_EQ(!decreased, c.monotonic);
    EXPECT_EQ(highest > 1.0 + 1e-6, c.overshoots);
  }
}

}  // namespace
}  // namespace brelo::kit
