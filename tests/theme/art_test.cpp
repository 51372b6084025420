/*
 * Renders the SVG art to small bitmaps and judges it by its pixels: which fully opaque colours
 * occur, how much of the picture is covered, and what a chosen point holds. SVG text from an art
 * function or an asset goes through rasteriseSvg, and the image is read with opaqueColours,
 * coverage or pixelAt. Stroke widths and the view box are looked up in the SVG text itself.
 */
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "pixels.h"
#include "theme/assets.h"
#include "theme/pelsot_art.h"
#include "theme/svg_picture.h"

namespace brelo {
namespace {

using test::near;
using test::Pixel;
using test::pixelAt;

// Every opaque pixel of the image, rounded to its colour.
std::set<std::tuple<int, int, int>> opaqueColours(const Cairo::RefPtr<Cairo::ImageSurface>& image) {
  std::set<std::tuple<int, int, int>> colours;
  for (int y = 0; y < image->get_height(); ++y) {
    for (int x = 0; x < image->get_width(); ++x) {
      Pixel p = pixelAt(image, x, y);
      // Antialiased edges against a transparent ground have alpha below 255 and are left out, so a
      // one-colour drawing yields a single entry. Edges between two opaque shapes do blend into
      // extra colours, so tiles are searched for a colour and not held to a number of them.
      if (p.a == 255) colours.insert({p.r, p.g, p.b});
    }
  }
  return colours;
}

// Share of pixels with any alpha at all, from 0 to 1, faint edges included. The image must have at
// least one pixel, or the division is 0 by 0.
double coverage(const Cairo::RefPtr<Cairo::ImageSurface>& image) {
  int covered = 0;
  for (int y = 0; y < image->get_height(); ++y)
    for (int x = 0; x < image->get_width(); ++x) covered += pixelAt(image, x, y).a > 0;
  return double(covered) / (image->get_width() * image->get_height());
}

TEST(PelsotArt, SilhouettesUseOnlyTheirColourOnATransparentSquare) {
  for (PelsotPose pose : kAllPelsotPoses) {
    SCOPED_TRACE(std::string(poseName(pose)));
    auto image = rasteriseSvg(art::silhouetteSvg(pose, palette::rose), 96);
    auto colours = opaqueColours(image);
    // ASSERT, because begin() of an empty set must not be dereferenced below.
    ASSERT_EQ(colours.size(), 1u);
    EXPECT_EQ(*colours.begin(), std::make_tuple(0xB8, 0x47, 0x6F));
    EXPECT_EQ(pixelAt(image, 0, 0).a, 0);
    double c = coverage(image);
    EXPECT_GT(c, 0.2);
    EXPECT_LT(c, 0.8);
  }
}

TEST(PelsotArt, SilhouetteEyeIsAHoleWithThePupilInside) {
  // In the full-size silhouette the bird is centred at scale 0.92; the eye ring lies between
  // the pupil (radius 19) and the eye (radius 40) around (322, 168) of the bird.
  auto image = rasteriseSvg(art::silhouetteSvg(PelsotPose::standing, palette::wine), 512);
  // Bird point (283, 282) lands on the centre (256, 256). The ring point (290, 168) becomes 256 +
  // 7 * 0.92 = 262.44 across and 256 - 114 * 0.92 = 151.12 down, so pixel (262, 151). It lies 32
  // units left of the eye's centre, between the radii 19 and 40.
  auto at = [](double bx, double by) { return std::make_pair(int(256 - 283 * 0.92 + bx * 0.92), int(256 - 282 * 0.92 + by * 0.92)); };
  auto [ringX, ringY] = at(322 - 32, 168);
  auto [pupilX, pupilY] = at(334, 170);
  auto [bodyX, bodyY] = at(300, 330);
  EXPECT_EQ(pixelAt(image, ringX, ringY).a, 0);
  EXPECT_EQ(pixelAt(image, pupilX, pupilY).a, 255);
  EXPECT_EQ(pixelAt(image, bodyX, bodyY).a, 255);
}

TEST(PelsotArt, TilesRunTheCrimsonGradientUnderNearWhiteBirds) {
  for (PelsotPose pose : kAllPelsotPoses) {
    SCOPED_TRACE(std::string(poseName(pose)));
    auto image = rasteriseSvg(art::tileSvg(pose), 128);
    EXPECT_TRUE(near(pixelAt(image, 0, 0), 0x9A, 0x1A, 0x4C, 6));
    EXPECT_TRUE(near(pixelAt(image, 127, 127), 0x3D, 0x04, 0x18, 6));
    EXPECT_GT(opaqueColours(image).count({0xFF, 0xF5, 0xF7}), 0u);
  }
  // The flock's back birds are pale pink.
  EXPECT_GT(opaqueColours(rasteriseSvg(art::tileSvg(PelsotPose::flock), 256)).count({0xF6, 0xDD, 0xE5}), 0u);
}

TEST(PelsotArt, DarkTilesReadThroughTheTable) {
  // The colours are replaced in the SVG text before rendering. Crimson is both replaced (the
  // ground) and a replacement (the bird), so the result of one entry must not be fed to another,
  // or the body could turn pale too.
  auto image = rasteriseSvg(substituteColors(art::tileSvg(PelsotPose::standing), darkTileTable()), 128);
  EXPECT_TRUE(near(pixelAt(image, 0, 0), 0xF6, 0xDD, 0xE5, 6));
  EXPECT_TRUE(near(pixelAt(image, 127, 127), 0xE8, 0xA3, 0xB5, 6));
  auto colours = opaqueColours(image);
  EXPECT_EQ(colours.count({0xFF, 0xF5, 0xF7}) && !colours.count({0x9A, 0x1A, 0x4C}), false);
  EXPECT_GT(colours.count({0x9A, 0x1A, 0x4C}), 0u);  // the bird's body
}

TEST(PelsotArt, PlainBirdsCarryTheirFourColours) {
  auto light = opaqueColours(rasteriseSvg(art::birdSvg(BirdColors::plainLight()), 256));
  for (Rgb c : {palette::crimson, palette::nearWhite, palette::wine, palette::pink}) {
    EXPECT_GT(light.count({c.r, c.g, c.b}), 0u) << svgColor(c);
  }
  auto dark = opaqueColours(rasteriseSvg(art::birdSvg(BirdColors::plainDark()), 256));
  for (Rgb c : {palette::pink, palette::wine, palette::nearWhite}) EXPECT_GT(dark.count({c.r, c.g, c.b}), 0u);
}

TEST(PelsotArt, EveryDrawingAndAssetIsReadable) {
  std::vector<std::string> drawings{art::loaderGrainsSvg(palette::pink), art::loaderMiddleGrainSvg(palette::pink),
                                    art::loaderBirdSvg(BirdColors::plainLight()), art::pusherSvg(),
                                    art::backdropTileSvg(palette::deepCrimson), art::wheelIconSvg(palette::wine),
                                    art::billIconSvg(palette::wine), art::chifoumiIconSvg(palette::wine)};
  for (const char* asset : {"assets/images/brelo.svg", "assets/chess/wN.svg", "assets/images/brelo/envoyer.svg",
                            "assets/images/brelo/nouveau-message.svg"}) {
    auto text = readAsset(asset);
    // Stops here on a missing asset, since the next line dereferences the result.
    ASSERT_TRUE(text) << asset;
    drawings.push_back(*text);
  }
  // At 64 × 64 the limit is 0.002 * 4096 = 8.19, so at least 9 pixels must be touched; an SVG that
  // loads but draws nothing fails.
  for (const auto& svg : drawings) EXPECT_GT(coverage(rasteriseSvg(svg, 64)), 0.002) << svg.substr(0, 120);
}

TEST(PelsotArt, MenuIconsAreOutlinesInOneColour) {
  for (const auto& svg : {art::wheelIconSvg(palette::wine), art::billIconSvg(palette::wine),
                          art::chifoumiIconSvg(palette::wine)}) {
    auto image = rasteriseSvg(svg, 96);
    auto colours = opaqueColours(image);
    EXPECT_EQ(colours.size(), 1u);
    EXPECT_LT(coverage(image), 0.45);  // outlines, not filled shapes
  }
  EXPECT_NE(art::wheelIconSvg(palette::wine).find("stroke-width=\"1.8\""), std::string::npos);
  EXPECT_NE(art::chifoumiIconSvg(palette::wine).find("stroke-width=\"1.6\""), std::string::npos);
}

TEST(PelsotArt, BackdropTileIsOneColourOn260Units) {
  auto svg = art::backdropTileSvg(palette::white);
  EXPECT_NE(svg.find("viewBox=\"0 0 260 260\""), std::string::npos);
  auto colours = opaqueColours(rasteriseSvg(svg, 260));
  EXPECT_EQ(colours, (std::set<std::tuple<int, int, int>>{{255, 255, 255}}));
}

}  // namespace
}  // namespace brelo
