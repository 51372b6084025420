// Reading pictures from hostile bytes, the operations pixel by pixel, and the JPEG answer.

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "l10n/langue.h"
#include "picture_fixtures.h"
#include "views/image_editor/image_editor.h"
#include "views/image_editor/picture.h"
#include "views/image_editor/picture_ops.h"

namespace brelo::editor {
namespace {

using testing::distance;
using testing::gridPicture;
using testing::pictureOf;
using testing::plain;

void put32(std::string& s, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) s.push_back(char((v >> shift) & 0xff));
}

// A PNG signature and an IHDR chunk (valid CRC) declaring `w` × `h`, then `rest`.
std::string pngHeader(std::uint32_t w, std::uint32_t h, const std::string& rest = {}) {
  std::string body = "IHDR";
  put32(body, w);
  put32(body, h);
  body += std::string("\x08\x06\x00\x00\x00", 5);
  std::string out = "\x89PNG\r\n\x1A\n";
  put32(out, 13);
  out += body;
  put32(out, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  // The reader learns the size when the pixel data begins.
  put32(out, 1000);
  out += "IDAT";
  out += std::string(64, '\x00');
  return out + rest;
}

// A 2 × 2 BMP of 24 bits, with a header field changed by `edit` (offset, value).
std::string bmpWith(std::size_t at = 0, std::uint32_t value = 0) {
  std::string bmp = "BM";
  auto le32 = [&bmp](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp.push_back(char((v >> (8 * i)) & 0xff));
  };
  auto le16 = [&bmp](std::uint16_t v) {
    bmp.push_back(char(v & 0xff));
    bmp.push_back(char(v >> 8));
  };
  le32(70), le32(0), le32(54), le32(40), le32(2), le32(2), le16(1), le16(24), le32(0), le32(16), le32(2835),
      le32(2835), le32(0), le32(0);
  bmp += std::string("\x00\x00\xff\xff\xff\xff\x00\x00\x00\x00\xff\x00\x00\x00\xff\x00", 16);
  if (at)
    for (int i = 0; i < 4; ++i) bmp[at + std::size_t(i)] = char((value >> (8 * i)) & 0xff);
  return bmp;
}

// A GIF written by hand: 2 × 2, two colours, one frame (its end marker left to the caller).
const std::string kGifStart("GIF89a\x02\x00\x02\x00\x80\x00\x00\xff\x00\x00\x00\x00\xff", 19);
const std::string kGifFrame("\x2c\x00\x00\x00\x00\x02\x00\x02\x00\x00\x02\x02\x44\x0a\x00", 15);

// The GIF's screen (at 6) or its first frame (at 19 + 5) declaring `w` × `h`.
std::string gifDeclaring(std::size_t at, std::uint16_t w, std::uint16_t h) {
  std::string gif = kGifStart + kGifFrame + "\x3b";
  for (auto [offset, v] : {std::pair{at, w}, std::pair{at + 2, h}}) {
    gif[offset] = char(v & 0xff);
    gif[offset + 1] = char(v >> 8);
  }
  return gif;
}

// The JPEG with the sides of its frame header (SOF0) replaced.
std::string jpegDeclaring(std::string jpeg, std::uint16_t w, std::uint16_t h) {
  const auto at = jpeg.find("\xFF\xC0");
  EXPECT_NE(at, std::string::npos);
  jpeg[at + 5] = char(h >> 8), jpeg[at + 6] = char(h & 0xff);
  jpeg[at + 7] = char(w >> 8), jpeg[at + 8] = char(w & 0xff);
  return jpeg;
}

TEST(PictureRead, ReadsPngAndJpegUpright) {
  EXPECT_EQ(decodePicture(bmpWith()).width(), 2);
  Picture grid = gridPicture(5, 4);
  Picture png = decodePicture(encodePng(grid));
  ASSERT_EQ(png.width(), 5);
  ASSERT_EQ(png.height(), 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(png.argb(x, y), grid.argb(x, y)) << x << "," << y;
  Picture jpeg = decodePicture(encodeJpeg(plain(40, 30, 0xff3080c0)));
  EXPECT_EQ(jpeg.width(), 40);
  EXPECT_LE(distance(jpeg.argb(20, 15), 0xff3080c0), 3);
}

TEST(PictureRead, ScalesDownToFitWhenAsked) {
  Picture p = decodePicture(encodePng(plain(400, 100, 0xff00ff00)), 200);
  EXPECT_EQ(p.width(), 200);
  EXPECT_EQ(p.height(), 50);
}

TEST(PictureRead, HostileBytesGiveAClearMessage) {
  const std::string png = encodePng(gridPicture(64, 64));
  const std::string jpeg = encodeJpeg(pictureOf(64, 64, [](int x, int y) { return 0xff000000u | std::uint32_t(x * 3) << 16 | std::uint32_t(y * 3); }));
  DecodeLimits small;
  small.maxBytes = 100;
  struct Case {
    const char* name;
    std::string bytes;
    DecodeLimits limits;
    const char* message;
  } cases[] = {
      {"empty", "", {}, "Ce fichier est vide."},
      {"text", "hello, this is not a picture", {}, "Ce fichier n’est pas une image lisible."},
      {"svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", {}, "Ce fichier n’est pas une image lisible."},
      {"signature only", "\x89PNG\r\n\x1A\n", {}, "Cette image est abîmée ou incomplète."},
      {"png cut in half", png.substr(0, png.size() / 2), {}, "Cette image est abîmée ou incomplète."},
      {"jpeg cut", jpeg.substr(0, jpeg.size() * 6 / 10), {}, "Cette image est abîmée ou incomplète."},
      {"jpeg marker only", "\xFF\xD8\xFF", {}, "Cette image est abîmée ou incomplète."},
      {"gif header only", "GIF89a", {}, "Cette image est abîmée ou incomplète."},
      {"huge png declared", pngHeader(100000, 100000), {}, "Cette image est trop grande."},
      {"wide png declared", pngHeader(20000, 1), {}, "Cette image est trop grande."},
      {"too many pixels", pngHeader(8000, 8000), {}, "Cette image est trop grande."},
      {"zero width", pngHeader(0, 10), {}, "Cette image est abîmée ou incomplète."},
      {"huge jpeg declared", jpegDeclaring(jpeg, 60000, 60000), {}, "Cette image est trop grande."},
      {"huge gif screen declared", gifDeclaring(6, 60000, 60000), {}, "Cette image est trop grande."},
      {"huge gif frame declared", gifDeclaring(24, 60000, 2), {}, "Cette image est trop grande."},
      {"gif without a frame", kGifStart + "\x3b", {}, "Cette image est abîmée ou incomplète."},
      {"gif frame cut", kGifStart + kGifFrame.substr(0, 12), {}, "Cette image est abîmée ou incomplète."},
      {"past the byte limit", png, small, "Cette image est trop lourde."},
      {"tiff", std::string("II*\0\x08\0\0\0", 8) + std::string(64, '\0'), {}, "Ce fichier n’est pas une image lisible."},
      {"bmp pixels past the end", bmpWith(10, 0xfffffff0u), {}, "Cette image est abîmée ou incomplète."},
      {"bmp header past the end", bmpWith(14, 124), {}, "Cette image est abîmée ou incomplète."},
      {"bmp odd header size", bmpWith(14, 0x7fffffffu), {}, "Cette image est abîmée ou incomplète."},
      {"bmp huge palette", bmpWith(46, 0x10000000u), {}, "Cette image est abîmée ou incomplète."},
      {"bmp huge width", bmpWith(18, 100000), {}, "Cette image est abîmée ou incomplète."},
      {"bmp negative width", bmpWith(18, 0xfffffffeu), {}, "Cette image est abîmée ou incomplète."},
  };
  for (const auto& c : cases) {
    try {
      decodePicture(c.bytes, 0, c.limits);
      ADD_FAILURE() << c.name << ": read";
    } catch (const PictureError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

// Only an animation's first frame is read: what follows it (a thousand more frames, or a cut one)
// is never decoded.
TEST(PictureRead, AnAnimationGivesItsFirstFrameAlone) {
  const Picture still = decodePicture(kGifStart + kGifFrame + "\x3b");
  std::string many = kGifStart;
  for (int i = 0; i < 1000; ++i) many += kGifFrame;
  for (const std::string& animation : {many + "\x3b", kGifStart + kGifFrame + kGifFrame.substr(0, 12)}) {
    const Picture first = decodePicture(animation);
    ASSERT_EQ(first.width(), 2);
    ASSERT_EQ(first.height(), 2);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) EXPECT_EQ(first.argb(x, y), still.argb(x, y));
  }
}

TEST(PictureRead, MessagesFollowTheLanguage) {
  Langue::current().set("en");
  std::string message;
  try {
    decodePicture(pngHeader(100000, 100000));
  } catch (const PictureError& e) {
    message = e.what();
  }
  Langue::current().set("fr");
  EXPECT_EQ(message, "This picture is too large.");
}

// Seeded mutations of small valid files of each format: every one is read or refused with a
// message, never a crash or a picture past the limits (bounded: twenty thousand small files, well
// under a second).
TEST(PictureRead, MutatedFilesAreReadOrRefused) {
  std::vector<std::string> seeds = {encodePng(gridPicture(24, 16)), encodeJpeg(gridPicture(24, 16))};
  seeds.push_back(bmpWith());
  {
    // A GIF written by hand: 2 × 2, two colours.
    static const char gif[] =
        "GIF89a\x02\x00\x02\x00\x80\x00\x00\xff\x00\x00\x00\x00\xff"
        "\x2c\x00\x00\x00\x00\x02\x00\x02\x00\x00\x02\x02\x44\x0a\x00\x3b";
    seeds.push_back(std::string(gif, sizeof gif - 1));
  }
  for (const auto& seed : seeds) ASSERT_NO_THROW(decodePicture(seed)) << seed.substr(0, 4);
  std::mt19937 rng(20261218);
  // Tight limits keep a mutated size from allocating a large picture on every round.
  DecodeLimits limits;
  limits.maxSide = 2048;
  limits.maxPixels = 250'000;
  int read = 0, refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string bytes = seeds[std::size_t(round) % seeds.size()];
    const int changes = 1 + int(rng() % 6);
    for (int c = 0; c < changes; ++c) {
      const std::size_t at = rng() % bytes.size();
      switch (rng() % 4) {
        case 0: bytes[at] = char(rng()); break;                       // a byte changed
        case 1: bytes[at] = char(bytes[at] ^ (1 << (rng() % 8))); break;  // a bit flipped
        case 2: bytes.resize(std::max<std::size_t>(1, at)); break;    // cut
        default: bytes.insert(at, std::string(1 + rng() % 8, char(rng()))); break;
      }
    }
    try {
      Picture p = decodePicture(bytes, 0, limits);
      EXPECT_GT(p.width(), 0);
      EXPECT_LE(std::int64_t(p.width()) * p.height(), limits.maxPixels);
      ++read;
    } catch (const PictureError&) {
      ++refused;
    }
  }
  EXPECT_GT(refused, 1000);
  EXPECT_GT(read, 50);
}

TEST(PictureOps, RotateFlipAndCropMovePixelsExactly) {
  Picture g = gridPicture(3, 2);  // pixel (x, y) = grid(x, y)
  Picture cw = rotateQuarters(g, 1);
  ASSERT_EQ(cw.width(), 2);
  ASSERT_EQ(cw.height(), 3);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(cw.argb(1 - y, x), g.argb(x, y));                 // clockwise
      EXPECT_EQ(rotateQuarters(g, -1).argb(y, 2 - x), g.argb(x, y));  // anticlockwise
      EXPECT_EQ(rotateQuarters(g, 2).argb(2 - x, 1 - y), g.argb(x, y));
      EXPECT_EQ(rotateQuarters(g, 4).argb(x, y), g.argb(x, y));
      EXPECT_EQ(flip(g, true).argb(2 - x, y), g.argb(x, y));
      EXPECT_EQ(flip(g, false).argb(x, 1 - y), g.argb(x, y));
    }
  Picture part = crop(gridPicture(6, 5), {2, 1, 3, 2});
  ASSERT_EQ(part.width(), 3);
  ASSERT_EQ(part.height(), 2);
  EXPECT_EQ(part.argb(0, 0), gridPicture(6, 5).argb(2, 1));
  EXPECT_EQ(part.argb(2, 1), gridPicture(6, 5).argb(4, 2));
  // A crop past the picture is clipped to it, and never empty.
  Picture clipped = crop(gridPicture(6, 5), {4, 3, 50, 50});
  EXPECT_EQ(clipped.width(), 2);
  EXPECT_EQ(clipped.height(), 2);
  EXPECT_EQ(crop(gridPicture(6, 5), {10, 10, 0, 0}).width(), 1);
}

TEST(PictureOps, OperationsLeaveTheirInputAlone) {
  Picture g = gridPicture(4, 4);
  const std::uint32_t before = g.argb(1, 2);
  (void)rotateQuarters(g, 1);
  (void)flip(g, true);
  (void)tune(g, 0.5, 0.5);
  (void)blur(g, 3);
  EXPECT_EQ(g.argb(1, 2), before);
}

TEST(JpegAnswer, TransparentPartsOnWhiteAndScaledToFit2000) {
  // Left half transparent, right half opaque blue.
  Picture p = pictureOf(3000, 1000, [](int x, int) { return x < 1500 ? 0x00000000u : 0xff0000ffu; });
  const std::string jpeg = editorAnswer(p);
  ASSERT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  Picture back = decodePicture(jpeg);
  EXPECT_EQ(back.width(), 2000);
  EXPECT_EQ(back.height(), 667);
  EXPECT_LE(distance(back.argb(200, 500), 0xffffffff), 2);
  EXPECT_LE(distance(back.argb(1800, 500), 0xff0000ff), 3);
  // Smaller pictures keep their size; a tall one fits on its height.
  EXPECT_EQ(decodePicture(editorAnswer(plain(30, 20, 0xff808080))).width(), 30);
  Picture tall = decodePicture(editorAnswer(plain(500, 4000, 0xff808080)));
  EXPECT_EQ(tall.width(), 250);
  EXPECT_EQ(tall.height(), 2000);
  // Half-transparent red on white is pink.
  Picture pink = decodePicture(editorAnswer(plain(8, 8, 0x80ff0000)));
  EXPECT_LE(distance(pink.argb(4, 4), 0xffff7f7f), 3);
}

}  // namespace
}  // namespace brelo::editor
