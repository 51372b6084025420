#include <gtest/gtest.h>

#include "theme/pelsot_motion.h"

namespace brelo {
namespace {

TEST(EaseInOut, RunsFromZeroToOneSymmetrically) {
  EXPECT_DOUBLE_EQ(easeInOut(0), 0);
  EXPECT_DOUBLE_EQ(easeInOut(1), 1);
  EXPECT_NEAR(easeInOut(0.5), 0.5, 1e-6);
  EXPECT_LT(easeInOut(0.1), 0.1);  // slow start
  EXPECT_GT(easeInOut(0.9), 0.9);  // slow end
  EXPECT_NEAR(easeInOut(0.25) + easeInOut(0.75), 1, 1e-6);
}

TEST(LoaderMotion, MiddleGrainLeavesAtTheSecondPeckAndComesBack) {
  struct Case {
    double x, opacity;
  } cases[] = {{0, 1}, {0.379, 1}, {0.41, 0.5}, {0.44, 0}, {0.6, 0}, {0.799, 0}, {0.86, 0.5}, {0.92, 1}, {0.99, 1}};
  for (const auto& c : cases) EXPECT_NEAR(loaderGrainOpacity(c.x), c.opacity, 1e-9) << c.x;
}

TEST(LoaderMotion, BirdPecksTwice) {
  struct Case {
    double x, degrees;
  } cases[] = {{0, 0},     {0.11, 0},    {0.12, 0},  {0.17, 17.5}, {0.22, 35}, {0.26, 21.5},
               {0.30, 8}, {0.35, 21.5}, {0.40, 35}, {0.46, 17.5}, {0.52, 0},  {0.9, 0}};
  for (const auto& c : cases) EXPECT_NEAR(loaderTilt(c.x), c.degrees, 1e-6) << c.x;
  // Eased: a quarter into the first stretch it has turned less than a quarter of the way.
  EXPECT_LT(loaderTilt(0.145), 35 * 0.25);
}

}  // namespace
}  // namespace brelo
