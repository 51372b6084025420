#include <gtest/gtest.h>

#include "startup/window_geometry.h"

namespace brelo {
namespace {

TEST(WindowGeometry, CentresTheWindowInTheMonitorsVisibleArea) {
  struct Case {
    WindowRect area, expected;
  } cases[] = {
      {{0, 0, 1920, 1080}, {410, 160, 1100, 760}},
      {{1920, 0, 2560, 1440}, {2650, 340, 1100, 760}},   // second monitor, to the right
      {{0, 32, 1920, 1048}, {410, 176, 1100, 760}},      // a top panel takes 32 pixels
      {{-1280, 0, 1280, 1024}, {-1190, 132, 1100, 760}}, // a monitor left of the primary
      {{0, 0, 1024, 600}, {0, 0, 1100, 760}},            // too small: top left stays inside
  };
  for (const auto& c : cases) EXPECT_EQ(centredWindow(c.area), c.expected);
  EXPECT_EQ(kWindowMinWidth, 400);
  EXPECT_EQ(kWindowMinHeight, 560);
}

}  // namespace
}  // namespace brelo
