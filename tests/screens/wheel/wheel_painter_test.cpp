// The wheel's drawing on image surfaces, its motion and its feathers, without a display.
#include <gtest/gtest.h>

#include <cstring>

#include <cairomm/surface.h>

#include <cmath>
#include <set>

#include "screens/wheel/wheel_motion.h"
#include "screens/wheel/wheel_painter.h"

using namespace brelo;
using namespace brelo::wheel;

namespace {

constexpr double kPi = 3.14159265358979323846;

Cairo::RefPtr<Cairo::ImageSurface> surface(int w, int h) { return Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h); }

Rgb pixel(const Cairo::RefPtr<Cairo::ImageSurface>& s, int x, int y) {
  s->flush();
  const unsigned char* p = s->get_data() + y * s->get_stride() + x * 4;
  return Rgb{p[2], p[1], p[0]};  // premultiplied BGRA; opaque here
}

bool near(Rgb a, Rgb b, int tolerance = 3) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::vector<std::string> options(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::string(1, static_cast<char>('A' + i)));
  return out;
}

games::WheelSpin spin(int n, int result, double offset, int turns = 7) {
  games::WheelSpin s;
  s.wheel.options = options(n);
  s.result = result;
  s.offset = offset;
  s.turns = turns;
  return s;
}

}  // namespace

TEST(WheelPainterTest, SegmentColoursNeverRepeatSegmentZeroBesideIt) {
  const Rgb violet{0x8A, 0x5F, 0xA8};
  struct Case {
    std::size_t count, index;
    Rgb expected;
  } cases[] = {
      {9, 8, violet}, {17, 16, violet}, {8, 7, {0x5F, 0x67, 0x72}}, {9, 0, {0x7F, 0xA7, 0xC9}}, {2, 1, {0xE8, 0x76, 0x2B}},
  };
  for (const auto& c : cases) EXPECT_EQ(segmentColour(c.index, c.count), c.expected) << c.count << "/" << c.index;
}

TEST(WheelPainterTest, LabelsAreDarkOnlyOnThePaleSlots) {
  const Rgb dark{0x2B, 0x2F, 0x36};
  for (std::size_t slot = 0; slot < 8; ++slot) {
    const Rgb fill = segmentColour(slot, 20);
    const bool pale = slot == 4 || slot == 5;
    const Rgb expected = pale ? dark : Rgb{255, 255, 255};
    EXPECT_EQ(labelColour(fill), expected) << slot;
    // A dimmed segment keeps the label colour of its undimmed fill (the painter reads the fill).
    EXPECT_LT(luminance(dimmed(fill)), luminance(fill));
  }
}

TEST(WheelPainterTest, FontSizesAndLabelBoxes) {
  EXPECT_DOUBLE_EQ(baseFontSize(6, 100), 13);
  EXPECT_DOUBLE_EQ(baseFontSize(7, 100), 10);
  EXPECT_DOUBLE_EQ(baseFontSize(12, 100), 10);
  EXPECT_DOUBLE_EQ(baseFontSize(13, 100), 7.5);
  EXPECT_DOUBLE_EQ(labelMaxHeight(2, 100), 45);
  EXPECT_NEAR(labelMaxHeight(20, 100), 90 * std::sin(kPi / 20), 1e-9);
  EXPECT_DOUBLE_EQ(labelMaxWidth(100), 68);
}

TEST(WheelPainterTest, LabelsFitOrEndWithAnEllipsis) {
  auto s = surface(10, 10);
  auto cr = Cairo::Context::create(s);
  FittedLabel small = fitLabel(cr, "Pizza", false, 26, 90, 136);
  EXPECT_DOUBLE_EQ(small.fontSize, 26);
  EXPECT_FALSE(small.ellipsized);
  EXPECT_LE(small.width, 136);
  std::string longText;
  for (int i = 0; i < 40; ++i) longText += "mot ";
  FittedLabel cut = fitLabel(cr, longText, true, 26, 30, 136);
  EXPECT_TRUE(cut.ellipsized);
  EXPECT_DOUBLE_EQ(cut.fontSize, 13);
  EXPECT_LE(cut.lines, 3);
  EXPECT_NE(std::string(cut.layout->get_text()).find("mot"), std::string::npos);
  // Hostile labels: invalid UTF-8 is laid out without crashing, and an empty one too.
  fitLabel(cr, std::string("\xff\xfe\xc3", 3), false, 20, 30, 100);
  fitLabel(cr, "", false, 20, 30, 100);
}

TEST(WheelPainterTest, TheWheelIsDrawnWithItsColoursAndTheHighlight) {
  auto s = surface(200, 200);
  auto cr = Cairo::Context::create(s);
  cr->set_source_rgb(1, 1, 1);
  cr->paint();
  paintWheel(cr, 200, 200, options(4), 0);
  // Segment 0 starts at twelve o'clock and spans to three: its middle is up and to the right.
  const int x = 100 + static_cast<int>(50 * std::cos(-kPi / 4)), y = 100 + static_cast<int>(50 * std::sin(-kPi / 4));
  const Rgb got = pixel(s, x + 10, y + 10);
  EXPECT_TRUE(near(got, segmentColour(0, 4), 4)) << "segment 0: " << int(got.r) << "," << int(got.g) << "," << int(got.b);
  // Segment 2 is opposite; the hub is in the middle.
  EXPECT_TRUE(near(pixel(s, 200 - x - 10, 200 - y - 10), segmentColour(2, 4), 4)) << "segment 2";
  EXPECT_TRUE(near(pixel(s, 100, 100), {0xE9, 0xDF, 0xC9}, 4)) << "hub";

  // With a highlight on segment 2, segment 0 is dimmed and segment 2 is not.
  paintWheel(cr, 200, 200, options(4), 0, 2);
  EXPECT_TRUE(near(pixel(s, x + 10, y + 10), dimmed(segmentColour(0, 4)), 4));
  EXPECT_TRUE(near(pixel(s, 200 - x - 10, 200 - y - 10), segmentColour(2, 4), 4));
}

TEST(WheelPainterTest, LabelsKeptBetweenFramesDrawTheSameWheel) {
  // Across a turn the labels flip sides: each frame drawn with the kept labels must be the frame
  // drawn from scratch, pixel for pixel, and a new size must not reuse the old fits.
  LabelCache labels;
  for (int size : {240, 240, 180}) {
    for (double rotation : {0.0, 1.3, 2.9, 4.4}) {
      auto fresh = surface(size, size), kept = surface(size, size);
      auto a = Cairo::Context::create(fresh), b = Cairo::Context::create(kept);
      paintWheel(a, size, size, options(7), rotation);
      paintWheel(b, size, size, options(7), rotation, {}, &labels);
      fresh->flush();
      kept->flush();
      ASSERT_EQ(0, std::memcmp(fresh->get_data(), kept->get_data(), fresh->get_stride() * size))
          << "size " << size << " rotation " << rotation;
    }
  }
  EXPECT_LE(labels.size(), 14u);  // seven options, each laid out at most once per side
}

TEST(WheelPainterTest, HugeWheelsAndStrangeOptionsNeverCrash) {
  auto s = surface(120, 120);
  auto cr = Cairo::Context::create(s);
  std::vector<std::string> many(5000, "option");
  many[3] = std::string("\xc3\x28\xa0\xa1", 4);
  many[4] = std::string(10000, 'x');
  paintWheel(cr, 120, 120, many, 1.5, 4999);
  paintWheel(cr, 0, 0, options(3), 0);
  paintPointer(cr, 120);
}

TEST(WheelMotionTest, TheWheelStopsInsideTheRecordsWinner) {
  struct Case {
    int n, result;
    double offset, across;
  } cases[] = {{5, 3, 0.35, 0.85}, {5, 3, -0.35, 0.15}, {5, 3, 0.0, 0.5}, {20, 19, 0.2, 0.7}, {2, 0, -0.1, 0.4}};
  for (const auto& c : cases) {
    WheelMotion m(spin(c.n, c.result, c.offset));
    const double end = m.angleAt(1.0);
    EXPECT_DOUBLE_EQ(end, m.finalAngle());
    EXPECT_EQ(m.segmentAt(end), c.result) << c.n << "/" << c.result;
    EXPECT_NEAR(m.fractionAcross(end), c.across, 1e-9);
    EXPECT_DOUBLE_EQ(m.angleAt(0.0), 0.0);
  }
}

TEST(WheelMotionTest, TicksStayAtLeast45MsApartDenseFirstSparseLast) {
  // Six turns on a 20-option wheel pass more than 100 segments in 6 s at 60 frames a second.
  WheelMotion m(spin(20, 7, 0.1, 6));
  SpinTicker ticker;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start{};
  int passed = 0, ticks = 0, last = 0;
  std::vector<long> tickTimes;
  const int frames = 6000 * 60 / 1000;
  for (int f = 0; f <= frames; ++f) {
    const auto now = start + std::chrono::milliseconds(f * 1000 / 60);
    const int seg = m.segmentAt(m.angleAt(static_cast<double>(f) / frames));
    if (seg != last) ++passed;
    last = seg;
    if (ticker.onFrame(seg, now)) {
      ++ticks;
      tickTimes.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count()));
    }
  }
  EXPECT_GT(passed, 100);
  ASSERT_GT(ticks, 10);
  for (std::size_t i = 1; i < tickTimes.size(); ++i) EXPECT_GE(tickTimes[i] - tickTimes[i - 1], 45);
  // Dense at first, sparse at the end.
  EXPECT_LT(tickTimes[1] - tickTimes[0], tickTimes.back() - tickTimes[tickTimes.size() - 2]);
  EXPECT_EQ(ticker.lastSegment(), 7);
}

TEST(WheelMotionTest, TheWheelsSideFollowsTheWindow) {
  EXPECT_DOUBLE_EQ(wheelSide(300), 228);
  EXPECT_DOUBLE_EQ(wheelSide(412), 340);
  EXPECT_DOUBLE_EQ(wheelSide(1280), 340);
}

TEST(FeatherTest, TheSameSeedDropsTheSameFeathers) {
  auto a = makeFeathers(3), b = makeFeathers(3), c = makeFeathers(4);
  ASSERT_EQ(a.size(), 46u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].x, b[i].x);
    EXPECT_EQ(a[i].colour, b[i].colour);
  }
  EXPECT_NE(a[0].x, c[0].x);
  std::set<int> colours;
  for (const auto& f : a) {
    EXPECT_GE(f.x, 0);
    EXPECT_LT(f.x, 1);
    EXPECT_LT(f.delay, 0.35);
    EXPECT_GE(f.speed, 0.55);
    EXPECT_LT(f.speed, 1.15);
    EXPECT_GE(f.length, 16);
    EXPECT_LT(f.length, 34);
    EXPECT_GE(f.colour, 0);
    EXPECT_LT(f.colour, 7);
    colours.insert(f.colour);
  }
  EXPECT_GT(colours.size(), 3u);
  EXPECT_EQ(stableHash("$duel:brelo.test"), stableHash("$duel:brelo.test"));
  EXPECT_NE(stableHash("$duel:brelo.test"), stableHash("$autre:brelo.test"));
}

TEST(FeatherTest, FeathersFallFadeAndLeave) {
  Feather f;
  f.x = 0.5;
  f.delay = 0.2;
  f.speed = 1.0;
  f.sway = 0.05;
  f.swayFrequency = 3;
  EXPECT_FALSE(featherAt(f, 0.1));      // still waiting
  EXPECT_FALSE(featherAt(f, 0.2));      // q = 0
  auto mid = featherAt(f, 0.5);
  ASSERT_TRUE(mid);
  EXPECT_DOUBLE_EQ(mid->opacity, 1);
  f.speed = 0.6;
  auto late = featherAt(f, 0.96);       // q > 0.85: fading
  ASSERT_TRUE(late);
  EXPECT_LT(late->opacity, 1);
  f.speed = 1.1;
  EXPECT_FALSE(featherAt(f, 1.0));      // below the canvas

  // Drawn feathers change the surface; no feathers before the rain starts.
  auto s = surface(100, 100);
  auto cr = Cairo::Context::create(s);
  paintFeathers(cr, 100, 100, makeFeathers(1), 0);
  s->flush();
  int painted = 0;
  for (int i = 0; i < 100 * 100 * 4; ++i) painted += s->get_data()[i] != 0;
  EXPECT_EQ(painted, 0);
  paintFeathers(cr, 100, 100, makeFeathers(1), 0.5);
  s->flush();
  for (int i = 0; i < 100 * 100 * 4; ++i) painted += s->get_data()[i] != 0;
  EXPECT_GT(painted, 50);
}
