// Committed edits replayed on small pictures, the crop tool's rules, the history and the texts.

#include <gtest/gtest.h>

#include "picture_fixtures.h"
#include "views/image_editor/crop_rules.h"
#include "views/image_editor/editor_texts.h"
#include "views/image_editor/edits.h"

namespace brelo::editor {
namespace {

using testing::distance;
using testing::gridPicture;
using testing::plain;

// What the user sees after turning and mirroring with the tool equals the committed edit.
TEST(CropRotateEdit, TurnsAndMirrorsComposeAsTheUserSawThem) {
  Picture g = gridPicture(3, 2);
  // Mirror, then turn clockwise: what shows is the mirrored picture turned clockwise.
  CropState state(3, 2);
  state.flip();
  state.rotate();
  Picture expected = rotateQuarters(flip(g, true), 1);
  Picture got = applyEdit(g, state.edit());
  ASSERT_EQ(got.width(), expected.width());
  ASSERT_EQ(got.height(), expected.height());
  for (int y = 0; y < got.height(); ++y)
    for (int x = 0; x < got.width(); ++x) EXPECT_EQ(got.argb(x, y), expected.argb(x, y)) << x << "," << y;
  // Turning four times, or mirroring twice, is no change.
  CropState round(3, 2);
  for (int i = 0; i < 4; ++i) round.rotate();
  round.flip();
  round.flip();
  EXPECT_TRUE(round.edit().isIdentity());
}

TEST(CropRotateEdit, CropFollowsTheTurns) {
  // Keep the right column of a 4 × 2 picture, then turn: it becomes the bottom row.
  Picture g = gridPicture(4, 2);
  CropState state(4, 2);
  state.moveHandle(CropHandle::left, state.edit(), 3, 0, 1);
  Picture column = applyEdit(g, state.edit());
  ASSERT_EQ(column.width(), 1);
  ASSERT_EQ(column.height(), 2);
  EXPECT_EQ(column.argb(0, 1), g.argb(3, 1));
  state.rotate();
  Picture row = applyEdit(g, state.edit());
  ASSERT_EQ(row.width(), 2);
  ASSERT_EQ(row.height(), 1);
  EXPECT_EQ(row.argb(0, 0), g.argb(3, 1));
  EXPECT_EQ(row.argb(1, 0), g.argb(3, 0));
}

TEST(CropRules, RatiosHandlesAndBounds) {
  CropState s(400, 200);
  s.setRatio("1*1");
  IntRect r = cropRectOf(s.edit(), s.turnedWidth(), s.turnedHeight());
  EXPECT_EQ(r, (IntRect{100, 0, 200, 200}));
  // The ratio turns with the picture.
  s.setRatio("16*9");
  s.rotate();
  EXPECT_EQ(s.ratioName(), "9*16");
  r = cropRectOf(s.edit(), s.turnedWidth(), s.turnedHeight());
  EXPECT_NEAR(double(r.width) / r.height, 9.0 / 16, 0.02);
  s.reset();
  s.setRatio("Original");
  EXPECT_TRUE(s.edit().isIdentity());
  // A corner dragged past the picture stops at its edge, and the crop keeps a least size.
  CropState c(400, 200);
  c.moveHandle(CropHandle::topLeft, c.edit(), -50, -50);
  EXPECT_TRUE(c.edit().isIdentity());
  c.moveHandle(CropHandle::right, c.edit(), -1000, 0, 24);
  EXPECT_EQ(cropRectOf(c.edit(), 400, 200).width, 24);
  // The body moves whole and stays inside.
  CropState b(400, 200);
  b.moveHandle(CropHandle::bottomRight, b.edit(), -200, -100);
  b.moveHandle(CropHandle::body, b.edit(), 500, 500);
  EXPECT_EQ(cropRectOf(b.edit(), 400, 200), (IntRect{200, 100, 200, 100}));
  // With a ratio, a side drags the other along.
  CropState q(400, 200);
  q.setRatio("1*1");
  q.moveHandle(CropHandle::right, q.edit(), -100, 0);
  r = cropRectOf(q.edit(), 400, 200);
  EXPECT_EQ(r.width, r.height);
  EXPECT_EQ(r.width, 100);
  EXPECT_EQ(q.handleAt({100, 50}, 5), CropHandle::topLeft);
  EXPECT_EQ(q.handleAt({150, 100}, 5), CropHandle::body);
  EXPECT_EQ(q.handleAt({390, 100}, 5), CropHandle::none);
}

TEST(EditHistory, UndoRedoAndRenderingAgain) {
  Picture g = gridPicture(4, 3);
  EditHistory h(g);
  EXPECT_FALSE(h.changed());
  std::vector<Edit> edits;
  for (int i = 0; i < 6; ++i) {
    CropRotate turn;
    turn.quarterTurns = 1;
    edits.push_back(turn);
    h.push(turn, applyEdit(h.current(), turn));
  }
  EXPECT_EQ(h.appliedCount(), 6u);
  // The older renders were let go; undoing to them asks for a render, which matches.
  for (int i = 0; i < 5; ++i) h.undo();
  EXPECT_TRUE(h.needsRender());
  h.setCurrent(renderTo(h.original(), h.appliedEdits()));
  EXPECT_EQ(h.current().width(), 3);  // one quarter turn
  EXPECT_EQ(h.current().argb(2, 0), g.argb(0, 0));
  h.undo();
  EXPECT_FALSE(h.changed());
  EXPECT_EQ(h.current().surface(), g.surface());
  h.redo();
  EXPECT_TRUE(h.canRedo());
  // A new edit drops what was undone.
  Filter mono{"Mono"};
  h.push(mono, applyEdit(h.current(), mono));
  EXPECT_FALSE(h.canRedo());
  EXPECT_EQ(h.appliedCount(), 2u);
}

TEST(EditorTexts, FrenchReplacesTheListedTextsOnly) {
  const EditorTexts fr = EditorTexts::french(), en = EditorTexts::english();
  EXPECT_EQ(en.crop.cropRotate, "Crop/ Rotate");
  EXPECT_EQ(fr.crop.cropRotate, "Recadrer");
  EXPECT_EQ(fr.dialogs.closeTitle, "Quitter l’éditeur ?");
  EXPECT_EQ(fr.dialogs.closeMessage, "Tes retouches seront perdues.");
  // The same English word, two French texts by tool.
  EXPECT_EQ(fr.dialogs.cancel, "Rester");
  EXPECT_EQ(fr.paint.cancel, "Annuler");
  EXPECT_EQ(fr.dialogs.ok, "Quitter");
  EXPECT_EQ(fr.main.applying, "Le pelsot applique les retouches…");
  // Left in English in the French version.
  EXPECT_EQ(fr.tune.undo, "Undo");
  EXPECT_EQ(fr.tune.redo, "Redo");
  EXPECT_EQ(fr.emoji.emoji, "Emoji");
}

}  // namespace
}  // namespace brelo::editor
