// The rich text's layout rules without a display: placeholders on the middle of the line and
// where they land, links of safe schemes only, lines cut with an ellipsis, hostile text.
#include <gtest/gtest.h>
#include <pango/pangocairo.h>
#include <pangomm/init.h>

#include "kit/rich_text.h"

namespace brelo::kit {
namespace {

// Lays out pieces with Pango alone, no window: each test builds pieces with `box` and `text`,
// passes them to `make`, and reads lines, placeholders and links back from the returned
// RichLayout.
class RichTextLayout : public ::testing::Test {
 protected:
  // Registers pangomm's wrapper types once for the suite; the `Glib::wrap` in SetUp needs them.
  static void SetUpTestSuite() { Pango::init(); }
  void SetUp() override {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    // The new context comes with a reference that the RefPtr takes over, while the default font
    // map stays owned by Pango and is not released here.
    context = Glib::wrap(pango_font_map_create_context(map));
    font = Pango::FontDescription("Sans");
  }

  // `margin` is space on each side of the box, so a box of 26 with margin 1.6 takes 29.2 px of the
  // line.
  static InlinePlaceholder box(double width, double height, double margin = 0) {
    InlinePlaceholder p;
    p.width = width;
    p.height = height;
    p.marginX = margin;
    p.altText = "#";
    return p;
  }
  static TextRun text(std::string t, std::string link = {}) {
    TextRun r;
    r.text = std::move(t);
    r.link = std::move(link);
    return r;
  }
  RichLayout make(std::vector<InlinePiece> pieces, double size = 20, LayoutLimits limits = {}) {
    TextStyle style;
    style.fontSize = size;
    return layoutRichText(context, pieces, font, style, limits);
  }
  // The first line's baseline in pixels.
  static double baseline(const RichLayout& built) { return double(built.layout->get_baseline()) / PANGO_SCALE; }

  Glib::RefPtr<Pango::Context> context;
  Pango::FontDescription font;
};

TEST_F(RichTextLayout, PlaceholdersSitOnTheMiddleOfTheLineWithTheirMargins) {
  RichLayout built = make({text("ab"), box(26, 17.333, 1.6), box(26, 17.333, 1.6), text("c")});
  // `piece` is the index in the input vector, texts included: "ab" is piece 0, so the boxes are
  // pieces 1 and 2.
  auto placed = built.placeholders();
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[0].piece, 1u);
  EXPECT_EQ(placed[1].piece, 2u);
  EXPECT_NEAR(placed[0].width, 26, 0.01);
  EXPECT_NEAR(placed[0].height, 17.333, 0.01);
  // Side by side: one drawing and two margins apart.
  EXPECT_NEAR(placed[1].x - placed[0].x, 26 + 2 * 1.6, 0.01);
  // After the text "ab" and the first margin.
  Pango::Rectangle ab = built.layout->index_to_pos(2);
  EXPECT_NEAR(placed[0].x, double(ab.get_x()) / PANGO_SCALE + 1.6, 0.01);
  // The drawing's middle is the text's middle: half-way between the font's ascent and descent.
  Pango::FontDescription sized = font;
  // An absolute size is in device units, not points, so the metrics do not depend on the
  // resolution. The 20 must match the default size of `make`.
  sized.set_absolute_size(20 * PANGO_SCALE);
  Pango::FontMetrics metrics = context->get_metrics(sized);
  // y grows downwards and the ascent lies above the baseline. With an ascent of 18 and a descent
  // of 6, the middle is 6 px above the baseline: (6 - 18) / 2 = -6.
  const double middle = baseline(built) + double(metrics.get_descent() - metrics.get_ascent()) / 2 / PANGO_SCALE;
  EXPECT_NEAR(placed[0].y + placed[0].height / 2, middle, 0.05);
  EXPECT_NEAR(placed[1].y, placed[0].y, 0.001);
}

TEST_F(RichTextLayout, AWideLineWrapsAndPlaceholdersFollowTheirLine) {
  std::vector<InlinePiece> pieces;
  for (int i = 0; i < 12; ++i) {
    pieces.push_back(text("mot "));
    pieces.push_back(box(20, 12));
  }
  RichLayout built = make(pieces, 14, LayoutLimits{120, std::nullopt, true});
  // The boxes alone take 12 * 20 = 240 px, two full lines of 120; the words between them force at
  // least a third.
  ASSERT_GT(built.layout->get_line_count(), 2);
  auto placed = built.placeholders();
  ASSERT_EQ(placed.size(), 12u);
  double lastY = placed.front().y;
  int lines = 1;
  for (const auto& p : placed) {
    EXPECT_LE(p.x + p.width, 120.5);
    // Placeholders come in text order, so a y more than one pixel lower means a new line; smaller
    // differences count as the same line.
    if (p.y > lastY + 1) ++lines;
    lastY = p.y;
  }
  EXPECT_GT(lines, 2);
}

TEST_F(RichTextLayout, MaxLinesCutsWithAnEllipsisAndDropsHiddenPlaceholders) {
  std::vector<InlinePiece> pieces;
  for (int i = 0; i < 20; ++i) {
    pieces.push_back(text("une phrase assez longue "));
    pieces.push_back(box(20, 12));
  }
  // The 20 boxes alone need 400 px, more than the 300 px that two lines of 150 offer, so some must
  // be hidden in both cases.
  for (int lines : {1, 2}) {
    RichLayout built = make(pieces, 14, LayoutLimits{150, lines, true});
    EXPECT_EQ(built.layout->get_line_count(), lines);
    EXPECT_TRUE(built.layout->is_ellipsized());
    auto placed = built.placeholders();
    EXPECT_LT(placed.size(), 20u);
    for (const auto& p : placed) EXPECT_LE(p.x + p.width, 150.5);
  }
  // Without the limit, every placeholder has its place.
  EXPECT_EQ(make(pieces, 14, LayoutLimits{150, std::nullopt, true}).placeholders().size(), 20u);
}

TEST_F(RichTextLayout, OnlyLinksOfSafeSchemesAreLinks) {
  struct Case {
    const char* address;
    bool link;
  };
  // Covers the edges of the scheme check: upper case is accepted, while a scheme with nothing
  // after it, a leading space and an empty address are refused.
  const Case cases[] = {
      {"https://exemple.fr/a?b=c", true}, {"HTTP://exemple.fr", true},  {"mailto:a@exemple.fr", true},
      {"javascript:alert(1)", false},     {"file:///etc/passwd", false}, {"data:text/html,x", false},
      {"levarlette://inscription", false}, {"https:", false},          {" https://x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(isSafeLinkScheme(c.address), c.link);
    RichLayout built = make({text("voir "), text("ici", c.address), text(" !")});
    // A refused address yields no range at all, rather than a range marked as refused.
    ASSERT_EQ(built.links.size(), c.link ? 1u : 0u);
    // Pango indexes are bytes: "voir " takes bytes 0 to 4, so "ici" takes 5 to 7 and byte 6 is its
    // "c". The small offsets added below move the point from the glyph's corner to its inside.
    Pango::Rectangle at = built.layout->index_to_pos(6);  // inside "ici"
    const LinkRange* found = built.linkAt(double(at.get_x()) / PANGO_SCALE + 1, double(at.get_y()) / PANGO_SCALE + 2);
    EXPECT_EQ(found != nullptr, c.link);
    if (found) {
      EXPECT_EQ(found->address, c.address);
      EXPECT_EQ(found->start, 5);
      // The end is exclusive: 5 + 3 bytes = 8.
      EXPECT_EQ(found->end, 8);
    }
    // Outside the link: nothing.
    EXPECT_EQ(built.linkAt(1, 2), nullptr);
  }
}

TEST_F(RichTextLayout, HostileTextLaysOutValidly) {
  std::string longText(200000, 'x');
  // These bytes are not valid UTF-8, which Pango requires of its text.
  const std::string invalid = "a\xC3\x28 \xFF\xFE b \xED\xA0\x80";
  std::vector<std::vector<InlinePiece>> inputs = {
      {},
      {text("")},
      {text(invalid), box(10, 10)},
      {box(0, 0)},
      {box(1e6, 1e6)},
      {text(longText)},
      {text(std::string("\0\0", 2)), box(10, 10)},
  };
  for (const auto& pieces : inputs) {
    RichLayout built = make(pieces, 14, LayoutLimits{300, 3, true});
    // Checks the text the layout really holds, up to its terminating null, not the input given to
    // it.
    EXPECT_TRUE(g_utf8_validate(built.layout->get_text().c_str(), -1, nullptr));
    EXPECT_LE(built.layout->get_line_count(), 3);
    (void)built.placeholders();
  }
}

}  // namespace
}  // namespace brelo::kit
