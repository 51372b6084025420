// Emoji text without a display: where the text is cut, the flag's size and its drawing.
#include <gtest/gtest.h>

#include <cairomm/context.h>
#include <cairomm/surface.h>

#include "views/emoji_text.h"

namespace brelo {
namespace {

// The pieces as a short description: text pieces as their text, flags as "[F]".
std::string describe(const std::vector<kit::InlinePiece>& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    if (const auto* run = std::get_if<kit::TextRun>(&piece))
      out += "<" + run->text + ">";
    else
      out += "[F]";
  }
  return out;
}

TEST(EmojiSpans, CutTheTextAtEveryFlag) {
  const std::string flag(kTexasFlagSequence);
  struct Case {
    std::string text;
    std::string pieces;
  };
  const Case cases[] = {
      {"", "<>"},
      {"bonjour", "<bonjour>"},
      {flag, "[F]"},
      {flag + flag, "[F][F]"},
      {"salut " + flag + " !", "<salut >[F]< !>"},
      {flag + "x" + flag, "[F]<x>[F]"},
      {"a" + flag + flag + "b", "<a>[F][F]<b>"},
      // Other flags stay text: regional indicators, another subdivision, a cut sequence.
      {"\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8", "<\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8>"},
      {"\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2\xF3\xA0\x81\xB3\xF3\xA0\x81\xA3\xF3\xA0\x81\xB4\xF3\xA0\x81\xBF",
       "<\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2\xF3\xA0\x81\xB3\xF3\xA0\x81\xA3\xF3\xA0\x81\xB4\xF3\xA0\x81\xBF>"},
      {flag.substr(0, flag.size() - 4), "<" + flag.substr(0, flag.size() - 4) + ">"},
      {"\xF0\x9F\x8F\xB4", "<\xF0\x9F\x8F\xB4>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(emojiSpans(c.text, 14)), c.pieces);
  }
}

TEST(EmojiSpans, FlagsAreSizedForTheTextAndStandForTheEmoji) {
  auto pieces = emojiSpans(std::string("a") + std::string(kTexasFlagSequence), 20);
  ASSERT_EQ(pieces.size(), 2u);
  const auto& flag = std::get<kit::InlinePlaceholder>(pieces[1]);
  EXPECT_DOUBLE_EQ(flag.width, 26);
  EXPECT_NEAR(flag.height, 17.333, 0.001);
  EXPECT_DOUBLE_EQ(flag.marginX, 1.6);
  EXPECT_EQ(flag.altText, kTexasFlagSequence);
  ASSERT_TRUE(flag.paint);
  TexasFlagSize small = texasFlagSize(14);
  EXPECT_DOUBLE_EQ(small.width, 18.2);
  EXPECT_NEAR(small.height, 12.133, 0.001);
  EXPECT_NEAR(small.marginX, 1.12, 1e-9);
}

TEST(TexasFlagDrawing, FieldsBandStarAndCorners) {
  // Drawn at ten times the canvas, so each field's pixels are clear of the edges.
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 300, 200);
  auto cr = Cairo::Context::create(surface);
  paintTexasFlag(cr, 300, 200);
  surface->flush();
  auto pixel = [&](int x, int y) {
    auto* row = reinterpret_cast<const std::uint32_t*>(surface->get_data() + y * surface->get_stride());
    return row[x];
  };
  EXPECT_EQ(pixel(200, 150), 0xFFBF0A30u);  // red, lower right
  EXPECT_EQ(pixel(200, 50), 0xFFFFFFFFu);   // white, upper right
  EXPECT_EQ(pixel(50, 30), 0xFF002868u);    // blue hoist band
  EXPECT_EQ(pixel(50, 95), 0xFFFFFFFFu);    // the star's centre
  EXPECT_EQ(pixel(0, 0) >> 24, 0u);         // rounded corner left clear
  // The outline darkens the edge a little.
  const std::uint32_t edge = pixel(150, 199);
  EXPECT_LT((edge >> 16) & 0xff, 0xBFu);
}

}  // namespace
}  // namespace brelo
