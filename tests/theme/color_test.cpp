/*
 * Checks colours from hex text up to the whole theme: parsing and writing, tones of a seed colour,
 * the light and dark schemes, the style sheet and the blend between two schemes. Brand roles are
 * compared exactly with the palette, while surfaces and their text are held to bounds of lightness
 * and chroma through toLch, so they may shift a little without breaking a test.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "theme/color_scheme.h"
#include "theme/palette.h"
#include "theme/pelsot_theme.h"

namespace brelo {
namespace {

TEST(Palette, ColoursAreWrittenAsLowerCaseHex) {
  EXPECT_EQ(svgColor(palette::crimson), "#9a1a4c");
  EXPECT_EQ(svgColor(palette::nearWhite), "#fff5f7");
  // Zero components keep both digits.
  EXPECT_EQ(svgColor(Rgb{0, 0, 0}), "#000000");
}

TEST(Palette, ParsesThreeAndSixDigitHexOnly) {
  EXPECT_EQ(parseHexColor("#9A1A4C"), palette::crimson);
  // Each short digit is doubled, f to ff, which gives 255 per component.
  EXPECT_EQ(parseHexColor("#fff"), palette::white);
  for (const char* bad : {"", "#", "9a1a4c", "#9a1a4", "#9a1a4c0", "#gg0000", "#12345678"}) {
    EXPECT_FALSE(parseHexColor(bad)) << bad;
  }
}

TEST(ColorScheme, BrandRolesAreFixedPerBrightness) {
  ColorScheme light = pelsotScheme(Brightness::light);
  EXPECT_EQ(light.primary, palette::crimson);
  EXPECT_EQ(light.onPrimary, palette::nearWhite);
  EXPECT_EQ(light.secondary, palette::wine);
  EXPECT_EQ(light.tertiary, palette::rose);
  ColorScheme dark = pelsotScheme(Brightness::dark);
  EXPECT_EQ(dark.primary, palette::pink);
  EXPECT_EQ(dark.onPrimary, palette::deepCrimson);
  EXPECT_EQ(dark.secondary, palette::lightPink);
  EXPECT_EQ(dark.tertiary, palette::pink);
}

TEST(ColorScheme, TonesAreLightnessAndKeepTheSeedsHue) {
  TonalPalette seed = TonalPalette::fromColour(palette::crimson);
  for (double tone : {10.0, 30.0, 40.0, 50.0, 80.0, 90.0, 99.0}) {
    Lch got = toLch(seed.tone(tone));
    EXPECT_NEAR(got.l, tone, 0.8) << tone;
    // Close to grey the hue angle comes from tiny differences that rounding to 8 bits can swing
    // widely, so it is compared only where chroma exceeds 5.
    if (got.c > 5) {
      EXPECT_NEAR(got.h, seed.hue(), 4) << tone;
    }
  }
  EXPECT_EQ(seed.tone(0), (Rgb{0, 0, 0}));
  EXPECT_EQ(seed.tone(100), palette::white);
}

TEST(ColorScheme, SurfacesAndTextContrastInBothBrightnesses) {
  ColorScheme light = pelsotScheme(Brightness::light);
  ColorScheme dark = pelsotScheme(Brightness::dark);
  EXPECT_GT(toLch(light.surface).l, 95);
  EXPECT_LT(toLch(light.onSurface).l, 15);
  EXPECT_LT(toLch(dark.surface).l, 15);
  EXPECT_GT(toLch(dark.onSurface).l, 85);
  // Text on variants stays readable: at least 40 points of lightness apart.
  EXPECT_GT(std::fabs(toLch(light.surface).l - toLch(light.onSurfaceVariant).l), 40);
  EXPECT_GT(std::fabs(toLch(dark.surface).l - toLch(dark.onSurfaceVariant).l), 40);
  // The neutrals carry a trace of the crimson hue, no more.
  EXPECT_LT(toLch(light.surface).c, 6);
}

TEST(PelsotTheme, StyleSheetNamesEveryRoleWithTheSchemesColours) {
  PelsotTheme dark = pelsotTheme(Brightness::dark);
  // The literal hex values tie the sheet to the brand colours, and the semicolon ending each
  // search makes the whole value count.
  EXPECT_NE(dark.css.find("@define-color primary #e8a3b5;"), std::string::npos);
  EXPECT_NE(dark.css.find("@define-color on_primary #3d0418;"), std::string::npos);
  EXPECT_NE(dark.css.find("@define-color on_surface_variant " + svgColor(dark.scheme.onSurfaceVariant) + ";"),
            std::string::npos);
  PelsotTheme light = pelsotTheme(Brightness::light);
  EXPECT_NE(light.css.find("@define-color primary #9a1a4c;"), std::string::npos);
  EXPECT_NE(light.css.find("button.filled"), std::string::npos);
}

TEST(ColorScheme, AChangeOfThemeRunsThroughColoursBetweenTheTwo) {
  // In the second row red is 10 + 10 * 0.25 = 12.5, rounded to 13, and green falls by 100 * 0.25
  // to 175. A t outside 0 to 1 gives the nearer end, with no overshoot.
  struct Case {
    Rgb a, b;
    double t;
    Rgb want;
  } cases[] = {
      {{0, 0, 0}, {255, 255, 255}, 0.5, {128, 128, 128}},      // 127.5 rounds up
      {{10, 200, 40}, {20, 100, 40}, 0.25, {13, 175, 40}},     // each component on its own, down too
      {{10, 20, 30}, {110, 120, 130}, -1.0, {10, 20, 30}},     // clamped
      {{10, 20, 30}, {110, 120, 130}, 2.0, {110, 120, 130}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(lerpRgb(c.a, c.b, c.t), c.want);
  }

  const ColorScheme light = pelsotScheme(Brightness::light);
  const ColorScheme dark = pelsotScheme(Brightness::dark);
  EXPECT_EQ(lerpScheme(light, dark, 0.0), light);
  EXPECT_EQ(lerpScheme(light, dark, 1.0), dark);  // every role arrives
  const ColorScheme half = lerpScheme(light, dark, 0.5);
  EXPECT_EQ(half.background, lerpRgb(light.background, dark.background, 0.5));
  EXPECT_NE(half.background, light.background);
  EXPECT_NE(half.background, dark.background);
  EXPECT_EQ(half.onSurfaceVariant, lerpRgb(light.onSurfaceVariant, dark.onSurfaceVariant, 0.5));
  // The brightness turns half-way.
  EXPECT_EQ(lerpScheme(light, dark, 0.49).brightness, Brightness::light);
  // The middle itself already counts as dark, while 0.49 is still light.
  EXPECT_EQ(half.brightness, Brightness::dark);
}

}  // namespace
}  // namespace brelo
