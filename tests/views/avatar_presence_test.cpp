// Avatars and presence without a display: the fallback's character, the thumbnail's size,
// hostile thumbnail bytes, presence as the wire gives it and the line that tells it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <cairomm/surface.h>
#include <gtkmm/main.h>

#include "matrix/presence.h"
#include "views/mxc_avatar.h"
#include "views/presence_builder.h"

namespace brelo {
namespace {

using matrix::UserPresence;
using nlohmann::json;

// Checks with fixed inputs the plain functions behind avatars and presence: the initial, the
// thumbnail size, the decoding of thumbnail bytes, the reading of presence content and the French
// line made from it. Small builders produce a sound PNG or BMP and then falsify chosen header
// fields, so that a refusal can be tied to one defect. The presence tests pass in the current
// time, which keeps their results independent of the clock.
TEST(AvatarInitial, TheFirstUserPerceivedCharacterInUpperCase) {
  // Expected values may hold several code points, even several letters, as with "SS". Some
  // literals are split in two because a hex escape takes in every hex digit that follows: "\xBD"
  // joined to "bravo" would swallow the b.
  const std::pair<std::string, std::string> cases[] = {
      {"", "?"},
      {"ana", "A"},
      {"émile", "É"},
      {"e\xCC\x81mile", "E\xCC\x81"},                                        // e + combining acute
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" "bravo", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"},  // thumbs up, skin tone
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x9A\x80 x", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x9A\x80"},  // ZWJ sequence
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7 France", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"},  // a flag: two indicators
      {"ß", "SS"},
      {"\xFF\xFE" "abc", "\xEF\xBF\xBD"},  // invalid UTF-8 reads as a replacement character
  };
  for (const auto& [name, initial] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(avatarInitial(name), initial);
  }
}

TEST(AvatarThumbnail, AskedAtFourTimesTheRadius) {
  // The last two fall on a half and go up: 4 × 20.125 = 80.5 gives 81, and 4 × 0.375 = 1.5 gives
  // 2. Truncating would give 80 and 1.
  const std::pair<double, int> cases[] = {{16, 64}, {18, 72}, {20, 80}, {34, 136}, {56, 224}, {64, 256},
                                          {20.125, 81}, {0.375, 2}};
  for (const auto& [radius, size] : cases) EXPECT_EQ(thumbnailSizeFor(radius), size) << radius;
}

// A PNG of `width` × `height`, one colour.
std::string png(int width, int height) {
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, width, height);
  auto cr = Cairo::Context::create(surface);
  cr->set_source_rgb(1, 0, 0);
  cr->paint();
  std::string out;
  // Called once for each piece of the file, hence the append.
  surface->write_to_png_stream([&](const unsigned char* data, unsigned int length) {
    out.append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  });
  return out;
}

// The same PNG declaring other dimensions in its header, with a right checksum.
std::string withDeclaredSize(std::string bytes, std::uint32_t width, std::uint32_t height) {
  // PNG stores numbers with the highest byte first: 100000 becomes 00 01 86 A0.
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = char((v >> (24 - 8 * i)) & 0xff);
  };
  // The signature takes 8 bytes, the chunk's length 4 and its type 4, so the width starts at 16
  // and the height at 20.
  put(16, width);
  put(20, height);
  // The checksum covers the type and the 13 data bytes, 17 in all from offset 12, and is stored
  // right after them at 29. It must be computed after both sizes are written, or a reader could
  // refuse the file for its checksum and never come to the dimensions.
  const auto crc = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + 12), 17));
  put(29, crc);
  return bytes;
}

// A 2 × 2 BMP of 24 bits (70 bytes), with the 32-bit header field at `at` set to `value`.
std::string bmpWith(std::size_t at = 0, std::uint32_t value = 0) {
  std::string bmp = "BM";
  // BMP stores numbers with the lowest byte first, the reverse of PNG.
  auto le = [&bmp](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) bmp.push_back(char((v >> (8 * i)) & 0xff));
  };
  // File size, reserved, start of the pixels, size of the second header, width, height. 54 bytes
  // of headers and 16 of pixels make 70.
  for (std::uint32_t v : {70u, 0u, 54u, 40u, 2u, 2u}) le(v, 4);
  le(1, 2), le(24, 2);
  for (std::uint32_t v : {0u, 16u, 2835u, 2835u, 0u, 0u}) le(v, 4);
  // Two pixels of 3 bytes make 6, padded to 8 for each row, so two rows take 16. The length is
  // given because the data holds zero bytes, which would otherwise end the string.
  bmp += std::string("\x00\x00\xff\xff\xff\xff\x00\x00\x00\x00\xff\x00\x00\x00\xff\x00", 16);
  // Offset 0 means no change, as the signature is there. The test uses 10 for the start of the
  // pixels, 18 for the width and 46 for the number of palette colours.
  if (at)
    for (int i = 0; i < 4; ++i) bmp[at + std::size_t(i)] = char((value >> (8 * i)) & 0xff);
  return bmp;
}

TEST(AvatarThumbnail, HostileBytesGiveNoPicture) {
  Gtk::Main::init_gtkmm_internals();  // the picture wrappers, without a display
  const std::string good = png(120, 60);
  struct Case {
    const char* what;
    std::string bytes;
  };
  // "header only" keeps 8 bytes of signature and the first chunk of 25, so 33. "past the byte
  // limit" is the good PNG followed by 9 MiB of zeros, so its length is the only thing changed.
  // The XPM is a complete 1 × 1 picture and must give none either.
  const Case cases[] = {
      {"empty", ""},
      {"not an image", "bonjour, je ne suis pas une image"},
      {"an HTML error page", "<html><body>404</body></html>"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"header only", good.substr(0, 33)},
      {"huge dimensions", withDeclaredSize(good, 100000, 100000)},
      {"too wide", withDeclaredSize(good, 3000, 10)},
      {"zero dimensions", withDeclaredSize(good, 0, 0)},
      {"past the byte limit", good + std::string(9u << 20, '\0')},
      {"a cut JPEG", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11)},
      // A small BMP whose header would make the reader allocate gigabytes before its size is known.
      {"BMP with a huge palette", bmpWith(46, 0x10000000u)},
      {"BMP with pixels past the end", bmpWith(10, 0xfffffff0u)},
      {"BMP too wide", bmpWith(18, 3000)},
      {"TIFF", std::string("II*\0\x08\0\0\0", 8) + std::string(64, '\0')},
      {"XPM", "/* XPM */\nstatic char *x[] = {\"1 1 1 1\", \"a c #ff0000\", \"a\"};\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A refusal is an empty result, not an exception.
    EXPECT_FALSE(decodeThumbnail(c.bytes, 80));
  }
  // The good one covers the square, the middle kept.
  auto picture = decodeThumbnail(good, 80);
  // To cover an 80 px square, 120 × 60 is scaled by 80 / 60 to 160 × 80, which leaves 40 px to cut
  // on each side.
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->get_width(), 80);
  EXPECT_EQ(picture->get_height(), 80);
  // A sound BMP is still read.
  auto bmp = decodeThumbnail(bmpWith(), 80);
  ASSERT_TRUE(bmp);
  // The source is 2 px wide, so small pictures are enlarged to the size asked for.
  EXPECT_EQ(bmp->get_width(), 80);
  // The same shape from a larger source: 800 × 400 also comes down to 160 × 80 before the cut.
  auto big = decodeThumbnail(png(800, 400), 80);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->get_width(), 80);
  EXPECT_EQ(big->get_height(), 80);
}

TEST(Presence, ReadFromTheWire) {
  const std::int64_t now = 1'700'000'000'000;
  struct Case {
    const char* content;
    UserPresence::Kind kind;
    std::optional<std::int64_t> lastActive;
  };
  // Any kind that is missing, unknown or not a string reads as offline. The age is kept only as a
  // whole number from 0 up to now: 5000 gives now - 5000, while 1700000000001 is one more than now
  // and would land before the epoch. 18446744073709551615 does not fit a signed 64-bit number.
  // Content that is not an object gives the same defaults.
  const Case cases[] = {
      {R"({"presence":"online","last_active_ago":5000})", UserPresence::Kind::online, now - 5000},
      {R"({"presence":"unavailable"})", UserPresence::Kind::unavailable, std::nullopt},
      {R"({"presence":"offline","last_active_ago":0})", UserPresence::Kind::offline, now},
      {R"({"presence":"busy"})", UserPresence::Kind::offline, std::nullopt},
      {R"({"presence":7,"last_active_ago":"5000"})", UserPresence::Kind::offline, std::nullopt},
      {R"({"last_active_ago":-5})", UserPresence::Kind::offline, std::nullopt},
      {R"({"last_active_ago":1.5})", UserPresence::Kind::offline, std::nullopt},
      {R"({"last_active_ago":18446744073709551615})", UserPresence::Kind::offline, std::nullopt},
      {R"({"last_active_ago":1700000000001})", UserPresence::Kind::offline, std::nullopt},
      {R"([])", UserPresence::Kind::offline, std::nullopt},
      {R"(null)", UserPresence::Kind::offline, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    UserPresence p = matrix::presenceFromContent("@ana:localhost", json::parse(c.content), now);
    // The user id comes from the argument; the content has none.
    EXPECT_EQ(p.userId, "@ana:localhost");
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.lastActiveMs, c.lastActive);
  }
}

class DescribePresence : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lines show local time, so the zone is fixed; tzset makes the C library read the variable
    // again.
    g_setenv("TZ", "Europe/Paris", TRUE);
    tzset();
  }
  // Local time in Paris (winter: UTC+1) as ms since the epoch.
  static std::int64_t paris(int year, int month, int day, int hour, int minute) {
    // The zone is named here too, so this conversion does not rest on TZ.
    GTimeZone* zone = g_time_zone_new_identifier("Europe/Paris");
    GDateTime* t = g_date_time_new(zone, year, month, day, hour, minute, 0);
    // GLib counts in seconds, presence in milliseconds.
    const std::int64_t ms = g_date_time_to_unix(t) * 1000;
    g_date_time_unref(t);
    g_time_zone_unref(zone);
    return ms;
  }
};

TEST_F(DescribePresence, TheFrenchLines) {
  const std::int64_t now = paris(2026, 12, 18, 15, 30);
  auto presence = [](UserPresence::Kind kind, std::optional<std::int64_t> last) {
    return std::optional<UserPresence>(UserPresence{"@ana:localhost", kind, last});
  };
  using K = UserPresence::Kind;
  // The calendar day decides, not the time elapsed: 23:59 the day before is under 16 hours old and
  // already gives a date, while 00:01 today gives a time. The same day a year earlier gives a date
  // too, so the year is compared as well. Online ignores the last activity, and unavailable reads
  // as offline.
  const std::pair<std::optional<UserPresence>, std::string> cases[] = {
      {std::nullopt, ""},
      {presence(K::online, std::nullopt), "En ligne"},
      {presence(K::online, paris(2026, 3, 3, 9, 5)), "En ligne"},
      {presence(K::offline, std::nullopt), ""},
      {presence(K::offline, paris(2026, 12, 18, 9, 5)), "Hors ligne depuis 09:05"},
      {presence(K::unavailable, paris(2026, 12, 18, 0, 1)), "Hors ligne depuis 00:01"},
      {presence(K::offline, paris(2026, 12, 17, 23, 59)), "Hors ligne depuis le 17/12"},
      {presence(K::offline, paris(2026, 3, 3, 9, 5)), "Hors ligne depuis le 03/03"},
      {presence(K::unavailable, paris(2025, 12, 18, 9, 5)), "Hors ligne depuis le 18/12"},  // a year ago
  };
  for (const auto& [p, line] : cases) EXPECT_EQ(describePresence(p, now), line);
}

}  // namespace
}  // namespace brelo
