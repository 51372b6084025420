#include <glib.h>
#include <gtest/gtest.h>

#include "pixels.h"
#include "kit/main_loop.h"
#include "theme/assets.h"
#include "theme/svg_picture.h"

namespace brelo {
namespace {

using test::near;
using test::pixelAt;

TEST(SubstituteColors, ReplacesEveryDeclaredColourTheTableNames) {
  const ColorTable& table = darkTileTable();
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(<path fill="#FFF5F7"/>)", R"(<path fill="#9a1a4c"/>)"},
      {R"(<path stroke='#6e0f35'/>)", R"(<path stroke='#fff5f7'/>)"},
      {R"(<stop offset="1" stop-color="#3d0418"/>)", R"(<stop offset="1" stop-color="#e8a3b5"/>)"},
      {R"(<g style="fill:#e8a3b5;stroke: #9A1A4C"/>)", R"(<g style="fill:#6e0f35;stroke: #f6dde5"/>)"},
      {R"(<rect fill = "#f6dde5" fill-opacity="0.5"/>)", R"(<rect fill = "#b8476f" fill-opacity="0.5"/>)"},
      // Not in the table, or not a colour value: untouched.
      {R"(<path fill="#123456"/>)", R"(<path fill="#123456"/>)"},
      {R"(<path fill="#fff5f7aa"/>)", R"(<path fill="#fff5f7aa"/>)"},
      {R"x(<rect fill="url(#fff5f7)"/>)x", R"x(<rect fill="url(#fff5f7)"/>)x"},
      {R"(<use href="#fff5f7"/>)", R"(<use href="#fff5f7"/>)"},
      {R"(<text>#fff5f7</text>)", R"(<text>#fff5f7</text>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(substituteColors(c.in, table), c.out) << c.in;
}

TEST(SubstituteColors, IsOneReadNotAChain) {
  // nearWhite becomes crimson and crimson becomes pale pink: a nearWhite source must stop at crimson.
  EXPECT_EQ(substituteColors(R"(<a fill="#fff5f7"/><b fill="#9a1a4c"/>)", darkTileTable()),
            R"(<a fill="#9a1a4c"/><b fill="#f6dde5"/>)");
}

TEST(RasterSize, IsFourTimesTheDevicePixelsClamped) {
  EXPECT_EQ(rasterSize(16, 1), 64);
  EXPECT_EQ(rasterSize(100, 2), 800);
  EXPECT_EQ(rasterSize(20.1, 1), 81);
  EXPECT_EQ(rasterSize(3, 1), 16);
  EXPECT_EQ(rasterSize(600, 1), 2048);
  EXPECT_EQ(rasterSize(0, 1), 16);
}

TEST(RasteriseSvg, ScalesWidthAndHeightSeparatelyToTheSquare) {
  // A 10 × 40 picture, left half red and right half blue, drawn on a 32 × 32 square.
  auto image = rasteriseSvg(R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="40" viewBox="0 0 10 40">)"
                            R"(<rect width="5" height="40" fill="#ff0000"/><rect x="5" width="5" height="40" fill="#0000ff"/></svg>)",
                            32);
  ASSERT_EQ(image->get_width(), 32);
  ASSERT_EQ(image->get_height(), 32);
  EXPECT_TRUE(near(pixelAt(image, 2, 1), 255, 0, 0));
  EXPECT_TRUE(near(pixelAt(image, 14, 30), 255, 0, 0));
  EXPECT_TRUE(near(pixelAt(image, 18, 30), 0, 0, 255));
  EXPECT_TRUE(near(pixelAt(image, 31, 0), 0, 0, 255));
}

TEST(RasteriseSvg, RefusesTextThatIsNotSvg) {
  EXPECT_THROW(rasteriseSvg("not a picture", 16), std::runtime_error);
  EXPECT_THROW(rasteriseSvg("", 16), std::runtime_error);
}

TEST(PictureCacheKey, JoinsSourceTableAndSize) {
  EXPECT_EQ(pictureCacheKey(PictureSource::asset("assets/images/brelo.svg"), false, 64),
            "assets/images/brelo.svg|false|64");
  EXPECT_EQ(pictureCacheKey(PictureSource::text("<svg/>"), true, 2048), "<svg/>|true|2048");
}

TEST(Assets, PicturesAreCompiledIn) {
  auto logo = readAsset("assets/images/brelo.svg");
  ASSERT_TRUE(logo);
  EXPECT_NE(logo->find("<svg"), std::string::npos);
  auto tray = readAsset("assets/images/varlette_tray.png");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->substr(1, 3), "PNG");
  EXPECT_FALSE(readAsset("assets/images/nope.svg"));
  EXPECT_FALSE(readAsset("assets/../assets/images/brelo.svg"));
  EXPECT_FALSE(readAsset("/fr/levarlette/LeVarlette/assets/images/brelo.svg"));
}

using kit::runUntil;

TEST(SvgCache, SameKeySharesOneImageAndTheTableMakesAnother) {
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="#fff5f7"/></svg>)";
  auto& cache = SvgCache::instance();
  auto plain = cache.get(PictureSource::text(svg), false, 16);
  EXPECT_EQ(cache.get(PictureSource::text(svg), false, 16), plain);
  auto darkened = cache.get(PictureSource::text(svg), true, 16);
  EXPECT_NE(darkened, plain);
  EXPECT_NE(cache.get(PictureSource::text(svg), false, 32), plain);

  bool told = false;
  plain->whenReady([&] { told = true; });
  runUntil([&] { return plain->ready() && darkened->ready(); });
  ASSERT_TRUE(plain->ready());
  EXPECT_TRUE(told);
  EXPECT_TRUE(near(pixelAt(plain->image(), 8, 8), 0xff, 0xf5, 0xf7));
  EXPECT_TRUE(near(pixelAt(darkened->image(), 8, 8), 0x9a, 0x1a, 0x4c));
}

TEST(SvgCache, AnUnreadablePictureFinishesWithoutImage) {
  g_test_expect_message(nullptr, G_LOG_LEVEL_WARNING, "*");
  auto entry = SvgCache::instance().get(PictureSource::asset("assets/images/absent.svg"), false, 16);
  runUntil([&] { return entry->ready(); });
  EXPECT_TRUE(entry->ready());
  EXPECT_FALSE(entry->image());
}

}  // namespace
}  // namespace brelo
