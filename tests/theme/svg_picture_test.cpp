/*
 * Follows a picture from SVG text to the screen: colours are substituted, the text is rasterised
 * to a square, the result is cached by source, table and size, and device-sized copies are made
 * from it. Entries from get() are waited for by running the main loop, while those from getNow()
 * are used at once. The cache tests all go through SvgCache::instance(), so an entry can outlive
 * the test that asked for it; their sources, flags and sizes decide what is shared.
 */
#include <cairomm/context.h>
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <gtest/gtest.h>

#include "pixels.h"
#include "kit/main_loop.h"
#include "theme/assets.h"
#include "theme/pelsot_painters.h"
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
  // The match ignores the case of the source's hex digits, but the quotes, spaces and other
  // attributes around a colour must come through unchanged.
  for (const auto& c : cases) EXPECT_EQ(substituteColors(c.in, table), c.out) << c.in;
}

TEST(SubstituteColors, IsOneReadNotAChain) {
  // nearWhite becomes crimson and crimson becomes pale pink: a nearWhite source must stop at crimson.
  EXPECT_EQ(substituteColors(R"(<a fill="#fff5f7"/><b fill="#9a1a4c"/>)", darkTileTable()),
            R"(<a fill="#9a1a4c"/><b fill="#f6dde5"/>)");
}

// The product is rounded up and then held between 16 and 2048: 20.1 * 4 = 80.4 gives 81, 3 * 4 =
// 12 gives 16, and 600 * 4 = 2400 gives 2048.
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
  // Width grows by 3.2 and height shrinks by 0.8, so the colour edge falls at x = 16. Had the
  // proportions been kept, the picture would be 8 wide and could not fill both sides.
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
  // A PNG file starts with one non-text byte followed by these three letters.
  EXPECT_EQ(tray->substr(1, 3), "PNG");
  EXPECT_FALSE(readAsset("assets/images/nope.svg"));
  // A path with .. is refused even where it would lead back to a picture that exists, and an
  // absolute path finds nothing either.
  EXPECT_FALSE(readAsset("assets/../assets/images/brelo.svg"));
  EXPECT_FALSE(readAsset("/fr/levarlette/LeVarlette/assets/images/brelo.svg"));
}

using kit::runUntil;

TEST(SvgCache, SameKeySharesOneImageAndTheTableMakesAnother) {
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="#fff5f7"/></svg>)";
  auto& cache = SvgCache::instance();
  auto plain = cache.get(PictureSource::text(svg), false, 16);
  // Equal keys give the same entry even before the main loop has run, so a second request does not
  // start a second picture.
  EXPECT_EQ(cache.get(PictureSource::text(svg), false, 16), plain);
  auto darkened = cache.get(PictureSource::text(svg), true, 16);
  EXPECT_NE(darkened, plain);
  // The size belongs to the key: 32 pixels makes a new entry for the same text.
  EXPECT_NE(cache.get(PictureSource::text(svg), false, 32), plain);

  bool told = false;
  // The callback holds a reference to a local, so the loop below must run before the test ends.
  plain->whenReady([&] { told = true; });
  runUntil([&] { return plain->ready() && darkened->ready(); });
  ASSERT_TRUE(plain->ready());
  EXPECT_TRUE(told);
  EXPECT_TRUE(near(pixelAt(plain->image(), 8, 8), 0xff, 0xf5, 0xf7));
  // The flag true applies the dark table, in which #fff5f7 becomes #9a1a4c.
  EXPECT_TRUE(near(pixelAt(darkened->image(), 8, 8), 0x9a, 0x1a, 0x4c));
}

TEST(SvgCache, AnUnreadablePictureFinishesWithoutImage) {
  // Announced before the request, because GLib matches expected messages as they are logged; an
  // expected warning is not printed. The pattern accepts any text.
  g_test_expect_message(nullptr, G_LOG_LEVEL_WARNING, "*");
  auto entry = SvgCache::instance().get(PictureSource::asset("assets/images/absent.svg"), false, 16);
  runUntil([&] { return entry->ready(); });
  // Failure also counts as ready, so a waiter is released and has to check image() for null.
  EXPECT_TRUE(entry->ready());
  EXPECT_FALSE(entry->image());
}

TEST(SvgCache, DeviceCopiesAreSharedPerSizeAndScale) {
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><circle cx="4" cy="4" r="3" fill="#9a1a4c"/></svg>)";
  auto& cache = SvgCache::instance();
  // rasterSize(40, 1) is 160, so the copy is reduced from an image four times its side.
  auto entry = cache.getNow(PictureSource::text(svg), false, rasterSize(40, 1));
  auto copy = entry->deviceCopy(40, 1);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->get_width(), 40);
  // Another view of the same entry at the same size gets the very same copy.
  EXPECT_EQ(cache.get(PictureSource::text(svg), false, rasterSize(40, 1))->deviceCopy(40, 1), copy);

  // A new scale factor gets a copy of its own, even where the device sizes agree.
  auto doubled = entry->deviceCopy(40, 2);
  ASSERT_TRUE(doubled);
  EXPECT_NE(doubled, copy);
  // 40 at scale 2 and 80 at scale 1 both need 80 pixels, but they carry different device scales.
  // Sharing one would paint it at half or double the intended size.
  EXPECT_EQ(doubled->get_width(), 80);
  double sx = 0, sy = 0;
  cairo_surface_get_device_scale(doubled->cobj(), &sx, &sy);
  EXPECT_EQ(sx, 2);
  auto half = entry->deviceCopy(80, 1);
  EXPECT_EQ(half->get_width(), 80);
  EXPECT_NE(half, doubled);
  // A fractional size covers its last, partly painted pixel.
  EXPECT_EQ(entry->deviceCopy(36.5, 1)->get_width(), 37);

  // Another picture (as a theme change makes) is another entry with copies of its own.
  auto dark = cache.getNow(PictureSource::text(svg), true, rasterSize(40, 1));
  ASSERT_NE(dark, entry);
  EXPECT_NE(dark->deviceCopy(40, 1), copy);
  // The first copy keeps its colour after the dark entry has been made.
  EXPECT_TRUE(near(pixelAt(copy, 20, 20), 0x9a, 0x1a, 0x4c));
  EXPECT_TRUE(near(pixelAt(dark->deviceCopy(40, 1), 20, 20), 0xf6, 0xdd, 0xe5));
}

TEST(SvgCache, NoDeviceCopyWithoutAnImageOrForANonsenseSize) {
  g_test_expect_message(nullptr, G_LOG_LEVEL_WARNING, "*");
  auto broken = SvgCache::instance().getNow(PictureSource::text("<svg"), false, 16);
  EXPECT_FALSE(broken->deviceCopy(16, 1));
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>)";
  auto entry = SvgCache::instance().getNow(PictureSource::text(svg), false, 16);
  // An SVG without shapes still yields an image, so the refusals below come from the arguments
  // alone.
  ASSERT_TRUE(entry->image());
  struct Case {
    double size;
    int scale;
  } cases[] = {{0, 1}, {-4, 1}, {0.5, 1}, {std::nan(""), 1}, {16, 0}, {16, -2}};
  // Zero, negative and NaN sizes, a size under one pixel and scales below 1 all give null instead
  // of a surface.
  for (const auto& c : cases) EXPECT_FALSE(entry->deviceCopy(c.size, c.scale)) << c.size << " @" << c.scale;
}

// Painting the copy 1:1 must give what filtering the large image at paint time gave.
TEST(SvgCache, DeviceCopyPaintsLikeTheLargeImageScaledAtPaintTime) {
  for (auto [size, scale] : {std::pair{40.0, 1}, std::pair{40.0, 2}, std::pair{120.0, 1}, std::pair{36.5, 1}}) {
    auto entry = SvgCache::instance().getNow(PictureSource::asset("assets/images/brelo.svg"), false,
                                        rasterSize(size, scale));
    ASSERT_TRUE(entry->image());
    // Rounded up as the copy's width is: 36.5 at scale 1 needs 37 pixels.
    const int side = static_cast<int>(std::ceil(size * scale));
    auto paintOn = [&](auto paint) {
      auto target = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, side, side);
      // With the scale set on the target, both painters work in logical units, as they would on a
      // scaled window.
      cairo_surface_set_device_scale(target->cobj(), scale, scale);
      auto cr = Cairo::Context::create(target);
      // The opaque ground makes half-transparent edges blend, so errors in alpha show up as colour
      // differences too.
      cr->set_source_rgb(0.3, 0.6, 0.9);
      cr->paint();
      paint(cr);
      target->flush();
      return target;
    };
    auto before = paintOn([&](const auto& cr) { paintPicture(cr, entry->image(), size, false); });
    auto after = paintOn([&](const auto& cr) {
      cr->set_source(entry->deviceCopy(size, scale), 0, 0);
      cr->paint();
    });
    int worst = 0;
    for (int y = 0; y < side; ++y) {
      const auto* a = before->get_data() + y * before->get_stride();
      const auto* b = after->get_data() + y * after->get_stride();
      // Each pixel has four bytes and each is compared as one channel. The loop stops at side * 4
      // because the stride may include padding.
      for (int x = 0; x < side * 4; ++x) worst = std::max(worst, std::abs(int(a[x]) - int(b[x])));
    }
    // Two steps of 255 are allowed for rounding, since the copy is blended after an extra pass
    // through 8-bit values.
    EXPECT_LE(worst, 2) << size << " @" << scale;
  }
}

}  // namespace
}  // namespace brelo
