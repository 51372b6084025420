// The painting, layer, tuning, filter and blur edits on small pictures, pixel by pixel, the
// emoji search, and the tools' own undo steps.

#include <gtest/gtest.h>

#include <cmath>

#include "picture_fixtures.h"
#include "views/image_editor/crop_tool.h"
#include "views/image_editor/editor_tool.h"
#include "views/image_editor/edits.h"
#include "views/image_editor/emoji_catalog.h"

namespace brelo::editor {
namespace {

using testing::distance;
using testing::gridPicture;
using testing::pictureOf;
using testing::plain;

constexpr std::uint32_t kWhite = 0xffffffff;
const Colour kRed{1, 0, 0};

Shape mark(ShapeKind kind, std::vector<Point> points, double width = 3, double opacity = 1, bool fill = false) {
  Shape s;
  s.kind = kind;
  s.points = std::move(points);
  s.colour = kRed;
  s.width = width;
  s.opacity = opacity;
  s.fill = fill;
  return s;
}

TEST(PaintEdit, AStrokeColoursItsPixelsOnly) {
  Picture white = plain(20, 10, kWhite);
  Picture out = applyEdit(white, Paint{{mark(ShapeKind::line, {{2, 5}, {17, 5}})}});
  for (int x = 3; x <= 16; ++x) EXPECT_EQ(out.argb(x, 5), 0xffff0000u) << x;
  EXPECT_EQ(out.argb(10, 1), kWhite);
  EXPECT_EQ(out.argb(10, 8), kWhite);
  EXPECT_EQ(out.argb(19, 5), kWhite);
  // Half opacity over white is pink, and a freestyle stroke over itself is no darker.
  Picture half = applyEdit(white, Paint{{mark(ShapeKind::freestyle, {{2, 5}, {17, 5}, {2, 5}}, 3, 0.5)}});
  EXPECT_LE(distance(half.argb(10, 5), 0xffff8080), 2);
  // A filled circle fills its box's middle; an outlined one leaves it.
  Picture filled = applyEdit(white, Paint{{mark(ShapeKind::circle, {{2, 0}, {12, 10}}, 1, 1, true)}});
  EXPECT_EQ(filled.argb(7, 5), 0xffff0000u);
  Picture ring = applyEdit(white, Paint{{mark(ShapeKind::circle, {{2, 0}, {12, 10}}, 1)}});
  EXPECT_EQ(ring.argb(7, 5), kWhite);
  EXPECT_NE(ring.argb(7, 0), kWhite);
  // A dash line leaves gaps along its way.
  Picture dashed = applyEdit(plain(60, 6, kWhite), Paint{{mark(ShapeKind::dashLine, {{0, 3}, {60, 3}}, 2)}});
  int red = 0, gaps = 0;
  for (int x = 0; x < 60; ++x) (dashed.argb(x, 3) == kWhite ? gaps : red)++;
  EXPECT_GT(red, 15);
  EXPECT_GT(gaps, 15);
  // An arrow has a head at its end, not at its start.
  Picture arrow = applyEdit(plain(60, 40, kWhite), Paint{{mark(ShapeKind::arrow, {{5, 20}, {55, 20}}, 2)}});
  EXPECT_NE(arrow.argb(48, 15), kWhite);
  EXPECT_EQ(arrow.argb(12, 15), kWhite);
}

TEST(PaintEdit, BlurAndPixelateBrushesChangeOnlyUnderTheirStroke) {
  // Columns alternate black and white: blurred they turn grey.
  Picture stripes = pictureOf(40, 40, [](int x, int) { return x % 2 ? 0xff000000u : 0xffffffffu; });
  Picture out = applyEdit(stripes, Paint{{mark(ShapeKind::blur, {{0, 10}, {40, 10}}, 6)}});
  EXPECT_LE(distance(out.argb(20, 10), 0xff808080), 40);
  EXPECT_EQ(out.argb(20, 30), stripes.argb(20, 30));
  EXPECT_EQ(out.argb(21, 30), stripes.argb(21, 30));
  // Computed on the part the stroke covers, the effect is the one of the whole picture.
  Picture noisy = pictureOf(300, 200, [](int x, int y) { return 0xff000000u | std::uint32_t((x * 7 + y * 13) % 256) << 8; });
  for (ShapeKind kind : {ShapeKind::blur, ShapeKind::pixelate}) {
    Picture brushed = applyEdit(noisy, Paint{{mark(kind, {{150, 80}, {170, 90}}, 12)}});
    Picture whole = brushEffect(noisy, kind);
    for (int x = 150; x <= 170; x += 5) EXPECT_EQ(brushed.argb(x, 80 + (x - 150) / 2), whole.argb(x, 80 + (x - 150) / 2)) << x;
    EXPECT_EQ(brushed.argb(20, 20), noisy.argb(20, 20));
  }
  Picture pix = applyEdit(gridPicture(60, 60), Paint{{mark(ShapeKind::pixelate, {{0, 30}, {60, 30}}, 10)}});
  EXPECT_EQ(pix.argb(6, 30), pix.argb(7, 30));  // one cell, one colour
  EXPECT_EQ(pix.argb(5, 55), gridPicture(60, 60).argb(5, 55));
}

TEST(PaintEdit, EraserHits) {
  const Shape line = mark(ShapeKind::line, {{0, 0}, {100, 0}}, 4);
  const Shape ring = mark(ShapeKind::circle, {{0, 0}, {100, 100}}, 4);
  const Shape disc = mark(ShapeKind::circle, {{0, 0}, {100, 100}}, 4, 1, true);
  const Shape dot = mark(ShapeKind::freestyle, {{10, 10}}, 4);
  struct Case {
    const Shape& shape;
    Point p;
    bool hit;
  } cases[] = {
      {line, {50, 3}, true},   {line, {50, 9}, false},  {line, {104, 0}, true},  {line, {110, 0}, false},
      {ring, {50, 1}, true},   {ring, {50, 50}, false}, {disc, {50, 50}, true},  {ring, {99, 50}, true},
      {dot, {11, 11}, true},   {dot, {20, 20}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(shapeHit(c.shape, c.p, 2), c.hit) << c.p.x << "," << c.p.y;
}

TEST(LayerEdit, TextAndEmojiDrawInTheirBoxOnly) {
  Layer text;
  text.text = "Salut";
  text.colour = kRed;
  text.fontSize = 30;
  text.centre = {100, 50};
  Picture white = plain(200, 100, kWhite);
  Picture out = applyEdit(white, Layers{{text}});
  const LayerBox box = layerBox(text);
  EXPECT_GT(box.width, 40);
  int inked = 0;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x) {
      const bool inside = std::abs(x - 100) <= box.width / 2 + 1 && std::abs(y - 50) <= box.height / 2 + 1;
      if (out.argb(x, y) != kWhite) {
        ++inked;
        EXPECT_TRUE(inside) << x << "," << y;
      }
    }
  EXPECT_GT(inked, 50);
  // A solid band takes the colour; the text on it turns white or black.
  text.background = TextBackground::solid;
  Picture band = applyEdit(white, Layers{{text}});
  EXPECT_EQ(band.argb(100 - int(layerBox(text).width / 2) + 3, 50), 0xffff0000u);
  // Invalid UTF-8 and markup are drawn as they stand, never read.
  text.text = "<b>x</b> \xff\xfe";
  EXPECT_NO_THROW(applyEdit(white, Layers{{text}}));
  Layer emoji;
  emoji.text = "🙂";
  emoji.emoji = true;
  emoji.fontSize = 40;
  emoji.centre = {100, 50};
  Picture face = applyEdit(white, Layers{{emoji}});
  int changed = 0;
  for (int y = 30; y < 70; ++y)
    for (int x = 80; x < 120; ++x) changed += face.argb(x, y) != kWhite;
  EXPECT_GT(changed, 100);
}

TEST(LayerEdit, HitsAndHandleFollowTheTurn) {
  Layer l;
  l.text = "WWWWWWWW";
  l.fontSize = 20;
  l.centre = {100, 100};
  const LayerBox box = layerBox(l);
  ASSERT_GT(box.width, box.height * 2);
  EXPECT_TRUE(layerHit(l, {100 + box.width / 2 - 2, 100}, 0));
  EXPECT_FALSE(layerHit(l, {100, 100 + box.width / 2 - 2}, 0));
  l.rotation = M_PI / 2;  // turned a quarter: long side upright
  EXPECT_FALSE(layerHit(l, {100 + box.width / 2 - 2, 100}, 0));
  EXPECT_TRUE(layerHit(l, {100, 100 + box.width / 2 - 2}, 0));
  const Point h = layerHandle(l);
  EXPECT_NEAR(h.x, 100 - box.height / 2, 0.01);
  EXPECT_NEAR(h.y, 100 + box.width / 2, 0.01);
}

TEST(AdjustEdits, TuneFiltersAndBlur) {
  Picture grey = plain(4, 4, 0xff646464);  // 100
  EXPECT_EQ(applyEdit(grey, Tune{0.2, 0}).argb(1, 1), 0xff979797u);  // 100 + 51
  EXPECT_EQ(applyEdit(grey, Tune{-1, 0}).argb(1, 1), 0xff000000u);
  // Contrast moves channels away from the middle grey, both ways.
  Picture two = pictureOf(2, 1, [](int x, int) { return x ? 0xffc8c8c8u : 0xff373737u; });  // 200, 55
  Picture stretched = applyEdit(two, Tune{0, 0.5});  // ×3 about 127.5
  EXPECT_EQ(stretched.argb(0, 0), 0xff000000u);
  EXPECT_EQ(stretched.argb(1, 0), 0xffffffffu);
  Picture flat = applyEdit(two, Tune{0, -0.5});  // ×1/3
  EXPECT_LE(distance(flat.argb(0, 0), 0xff676767), 1);  // 55 → 103
  // Transparent pixels stay transparent.
  EXPECT_EQ(applyEdit(plain(2, 2, 0), Tune{0.5, 0.5}).argb(0, 0), 0u);
  // Filters: mono is grey, invert inverts, an unknown name changes nothing.
  const std::uint32_t mono = applyEdit(plain(2, 2, 0xffc03020), Filter{"Mono"}).argb(0, 0);
  EXPECT_EQ((mono >> 16) & 0xff, (mono >> 8) & 0xff);
  EXPECT_EQ((mono >> 8) & 0xff, mono & 0xff);
  EXPECT_EQ(applyEdit(plain(2, 2, 0xffc03020), Filter{"Invert"}).argb(0, 0), 0xff3fcfdfu);
  EXPECT_EQ(applyEdit(plain(2, 2, 0xffc03020), Filter{"Nope"}).argb(0, 0), 0xffc03020u);
  for (const auto& f : filters()) EXPECT_NO_THROW(applyEdit(gridPicture(5, 5), Filter{std::string(f.name)}));
  // Blur keeps a plain picture as it is and spreads a lone dot, keeping its total.
  EXPECT_EQ(applyEdit(plain(30, 30, 0xff336699), Blur{0.5}).argb(15, 15), 0xff336699u);
  Picture dot = pictureOf(41, 41, [](int x, int y) { return x == 20 && y == 20 ? 0xffffffffu : 0xff000000u; });
  Picture spread = blur(dot, 3);
  EXPECT_LT(spread.argb(20, 20) & 0xff, 255u);
  EXPECT_GT(spread.argb(23, 20) & 0xff, 0u);
  EXPECT_EQ(spread.argb(0, 0) & 0xff, 0u);
  EXPECT_DOUBLE_EQ(blurRadius(1, 400, 200), 10);
}

TEST(EmojiSearch, WordsCaseAndAccents) {
  auto has = [](std::string_view query, std::string_view emoji) {
    for (const auto& e : searchEmoji(query))
      if (e.emoji == emoji) return true;
    return false;
  };
  EXPECT_TRUE(has("heart", "❤️"));
  EXPECT_TRUE(has("HEA", "💙"));
  EXPECT_TRUE(has("red heart", "❤️"));
  EXPECT_FALSE(has("red heart", "💙"));
  EXPECT_TRUE(has("cöffee", "☕"));
  EXPECT_TRUE(searchEmoji("zzzzqq").empty());
  std::size_t all = 0;
  for (const auto& c : emojiCatalog()) all += c.entries.size();
  EXPECT_EQ(searchEmoji("").size(), all);
  EXPECT_NO_THROW(searchEmoji("\xff\xfe"));
}

TEST(ToolSteps, UndoGoesBackRedoForwardAndANewStepForgetsTheRedo) {
  UndoSteps<int> steps;
  int now = 0;
  EXPECT_FALSE(steps.canUndo());
  EXPECT_FALSE(steps.undo(now));
  EXPECT_FALSE(steps.redo(now));
  EXPECT_EQ(now, 0) << "nothing to go back to leaves the state alone";
  steps.remember(now);
  now = 1;
  steps.remember(now);
  now = 2;
  ASSERT_TRUE(steps.undo(now));
  EXPECT_EQ(now, 1);
  ASSERT_TRUE(steps.undo(now));
  EXPECT_EQ(now, 0);
  EXPECT_FALSE(steps.undo(now));
  EXPECT_TRUE(steps.canRedo());
  ASSERT_TRUE(steps.redo(now));
  EXPECT_EQ(now, 1);
  steps.remember(now);
  now = 5;
  EXPECT_FALSE(steps.canRedo()) << "a new step forgets what could be redone";
  EXPECT_FALSE(steps.redo(now));
  EXPECT_EQ(now, 5);
  ASSERT_TRUE(steps.undo(now));
  EXPECT_EQ(now, 1);
  ASSERT_TRUE(steps.undo(now));
  EXPECT_EQ(now, 0);
  EXPECT_FALSE(steps.canUndo());
}

TEST(ToolSteps, ACropDragIsAStepOnlyWhenItChangesTheCrop) {
  const EditorTexts texts = EditorTexts::english();
  const Picture picture = plain(100, 80, kWhite);
  int changes = 0;
  CropTool crop(ToolContext{texts, picture, picture, [] {}, [&] { ++changes; }, [] {}});
  const CropRotate whole = crop.state().edit();
  // A corner pressed and let go where it was, and the whole picture's body dragged (it cannot
  // move): no step.
  crop.press({0, 0}, 6);
  crop.release({0, 0});
  crop.press({50, 40}, 6);
  crop.drag({70, 60});
  crop.release({70, 60});
  EXPECT_FALSE(crop.canUndo());
  EXPECT_EQ(crop.state().edit(), whole);
  // The top-left corner dragged in: one step, undone and redone.
  crop.press({0, 0}, 6);
  crop.drag({20, 10});
  crop.release({20, 10});
  const CropRotate cut = crop.state().edit();
  EXPECT_NE(cut, whole);
  ASSERT_TRUE(crop.canUndo());
  EXPECT_FALSE(crop.canRedo());
  crop.undo();
  EXPECT_EQ(crop.state().edit(), whole);
  EXPECT_FALSE(crop.canUndo());
  crop.redo();
  EXPECT_EQ(crop.state().edit(), cut);
  EXPECT_GT(changes, 0);
}

}  // namespace
}  // namespace brelo::editor
