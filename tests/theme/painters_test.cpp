/*
 * Paints pictures with the theme's painters onto fresh surfaces, then reads pixels back to see
 * where paint landed. Most checks look at alpha, which tells painted from unpainted; colours are
 * compared where tint or blending matters. SVG art is rasterised at 512 and drawn down to 128, and
 * checks of movement compare two paintings of the same layer in different states.
 */
#include <cairomm/context.h>
#include <gtest/gtest.h>

#include "pixels.h"
#include "theme/pelsot_art.h"
#include "theme/pelsot_painters.h"
#include "theme/svg_picture.h"

namespace brelo {
namespace {

using test::near;
using test::pixelAt;

// A new ARGB32 surface is fully transparent, so alpha 0 after painting means that no paint reached
// the pixel.
Cairo::RefPtr<Cairo::ImageSurface> blank(int size) {
  return Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, size, size);
}

Cairo::RefPtr<Cairo::ImageSurface> solid(int size, Rgb colour) {
  auto s = blank(size);
  auto cr = Cairo::Context::create(s);
  cr->set_source_rgb(colour.red(), colour.green(), colour.blue());
  cr->paint();
  return s;
}

TEST(PaintPicture, ScalesToTheSizeAndClipsToACircleWhenAsked) {
  auto picture = solid(256, palette::crimson);
  auto square = blank(64);
  // 48 is the side of the painted square, not of the surface: pixel 47 is still covered and pixel
  // 50 stays clear.
  paintPicture(Cairo::Context::create(square), picture, 48);
  EXPECT_TRUE(near(pixelAt(square, 1, 1), 0x9A, 0x1A, 0x4C));
  EXPECT_EQ(pixelAt(square, 47, 47).a, 255);
  EXPECT_EQ(pixelAt(square, 50, 50).a, 0);

  auto round = blank(64);
  paintPicture(Cairo::Context::create(round), picture, 48, true);
  // The circle has its centre at (24, 24) and a radius of 24: the corner pixel lies about 32 away
  // and stays clear, while (24, 1) lies about 23 away and is painted.
  EXPECT_EQ(pixelAt(round, 1, 1).a, 0);
  EXPECT_EQ(pixelAt(round, 24, 24).a, 255);
  EXPECT_EQ(pixelAt(round, 24, 1).a, 255);

  auto nothing = blank(16);
  // An empty picture is accepted and leaves the surface as it was.
  paintPicture(Cairo::Context::create(nothing), {}, 16);
  EXPECT_EQ(pixelAt(nothing, 8, 8).a, 0);
}

TEST(PaintLoader, MiddleGrainFollowsItsOpacityAndTheBirdTurnsAboutThePivot) {
  const int size = 128;
  auto grains = rasteriseSvg(art::loaderGrainsSvg(palette::pink), 512);
  auto middle = rasteriseSvg(art::loaderMiddleGrainSvg(palette::pink), 512);
  auto bird = rasteriseSvg(art::loaderBirdSvg(BirdColors::plainLight()), 512);
  // The middle grain sits at (404, 450) of the 512 view.
  int gx = 404 * size / 512, gy = 450 * size / 512;
  // Integer division puts the probe at (101, 112) on the 128 surface. The same pixel is opaque at
  // x = 0 and clear at x = 0.6, so no other layer may cover it there.
  auto at0 = blank(size);
  paintLoader(Cairo::Context::create(at0), size, 0, grains, middle, bird);
  EXPECT_EQ(pixelAt(at0, gx, gy).a, 255);
  auto at60 = blank(size);
  paintLoader(Cairo::Context::create(at60), size, 0.6, grains, middle, bird);
  EXPECT_EQ(pixelAt(at60, gx, gy).a, 0);

  // At rest the bird equals its layer; at the first peck (x = 0.22, 35°) it has turned, while the
  // pivot point itself stays covered.
  auto still = blank(size);
  paintLoader(Cairo::Context::create(still), size, 0.6, {}, {}, bird);
  auto pecking = blank(size);
  paintLoader(Cairo::Context::create(pecking), size, 0.22, {}, {}, bird);
  int px = int(size * art::kLoaderPivotX), py = int(size * art::kLoaderPivotY);
  EXPECT_EQ(pixelAt(still, px, py).a, 255);
  EXPECT_EQ(pixelAt(pecking, px, py).a, 255);
  int differing = 0;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) differing += pixelAt(still, x, y).a != pixelAt(pecking, x, y).a;
  // The threshold is 327 of 16384 pixels, so a few changed edge pixels do not pass for a turn.
  EXPECT_GT(differing, size * size / 50);
  // Turned clockwise, the head goes down: the top rows hold less of the bird.
  auto topCover = [&](const Cairo::RefPtr<Cairo::ImageSurface>& s) {
    int n = 0;
    // The limit is 57.6, so rows 0 to 57 are counted.
    for (int y = 0; y < size * 0.45; ++y)
      for (int x = 0; x < size; ++x) n += pixelAt(s, x, y).a > 0;
    return n;
  };
  EXPECT_LT(topCover(pecking), topCover(still));
}

TEST(PaintPusher, MirrorsTheBirdSoItFacesLeft) {
  const int size = 128;
  auto bird = rasteriseSvg(art::pusherSvg(), 512);
  auto plain = blank(size);
  paintPicture(Cairo::Context::create(plain), bird, size);
  auto pushed = blank(size);
  paintPusher(Cairo::Context::create(pushed), size, 0, bird);
  // Column x of the plain picture must land in column 127 - x. The steps of 7 and 5 take a sample
  // of the pixels.
  for (int y = 0; y < size; y += 7)
    for (int x = 0; x < size; x += 5) EXPECT_EQ(pixelAt(pushed, size - 1 - x, y).a, pixelAt(plain, x, y).a) << x << "," << y;

  // Leaning, the mirrored bird tips towards the left: more of it lies left of the middle.
  auto leaning = blank(size);
  paintPusher(Cairo::Context::create(leaning), size, 1, bird);
  auto leftShare = [&](const Cairo::RefPtr<Cairo::ImageSurface>& s) {
    double left = 0, all = 0;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        double a = pixelAt(s, x, y).a;
        all += a;
        if (x < size / 2) left += a;
      }
    // A share rather than a sum, so that paint pushed off the surface by the lean does not distort
    // the comparison.
    return left / all;
  };
  EXPECT_GT(leftShare(leaning), leftShare(pushed));
}

TEST(PaintBackdrop, RepeatsTheTileAtItsOpacityOverTheBackground) {
  auto tile = solid(20, palette::white);
  auto area = blank(50);
  paintBackdrop(Cairo::Context::create(area), 50, 50, Rgb{0, 0, 0}, tile, backdropOpacity(true));
  // 4.5 % white over black, everywhere, also past the first repeat.
  for (auto [x, y] : {std::pair{1, 1}, {25, 30}, {49, 49}}) {
    // With a 20 pixel tile, (25, 30) falls in the second repeat and (49, 49) in the third, which
    // the area cuts off. The expected red is about 11.5.
    auto p = pixelAt(area, x, y);
    EXPECT_EQ(p.a, 255);
    EXPECT_NEAR(p.r, 0.045 * 255, 1.5);
  }
  auto pending = blank(10);
  // Without a tile the background colour is still painted.
  paintBackdrop(Cairo::Context::create(pending), 10, 10, palette::crimson, {}, 0.055);
  EXPECT_TRUE(near(pixelAt(pending, 5, 5), 0x9A, 0x1A, 0x4C));
  EXPECT_DOUBLE_EQ(backdropOpacity(false), 0.055);
  EXPECT_EQ(backdropColour(false), palette::deepCrimson);
  EXPECT_EQ(backdropColour(true), palette::white);
}

}  // namespace
}  // namespace brelo
