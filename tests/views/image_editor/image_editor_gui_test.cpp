// The image editor under a display with real clicks, drags and keys: each tool committed and
// checked on the picture, the main undo and redo, and review shots of every tool in both themes
// (<build>/photo-shots).

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <filesystem>

#include "../../kit/ui_support.h"
#include "kit/navigator.h"
#include "picture_fixtures.h"
#include "theme/pelsot_theme.h"
#include "views/image_editor/image_editor.h"
#include "views/image_editor/layer_tool.h"
#include "views/image_editor/paint_tool.h"

namespace brelo::editor {
namespace {

using kit::testing::runUntil;
using kit::testing::WindowFixture;
using testing::distance;
using testing::plain;

// Walks the tree depth first and answers the first match in child order. Only a mapped widget
// counts, so a hidden one with the same name is passed over, yet its container is still searched.
// A null `top` gives null.
Gtk::Widget* findNamed(Gtk::Widget* top, const std::string& name) {
  if (!top) return nullptr;
  if (top->get_name() == name && top->get_mapped()) return top;
  if (auto* c = dynamic_cast<Gtk::Container*>(top))
    for (auto* child : c->get_children())
      if (auto* found = findNamed(child, name)) return found;
  return nullptr;
}

// The page is pushed from a coroutine and each test drives it by widget name. Failed ASSERTs
// inside the void helpers leave only the helper, so the test itself runs on after them.
class ImageEditorTest : public WindowFixture {
 protected:
  // The theme is reached through static calls, so a fixed one is set before each test. `shoot`
  // also ends on dark, which keeps the rest of a test in the same theme.
  void SetUp() override {
    WindowFixture::SetUp();
    ActiveTheme::apply(Brightness::dark);
  }

  // Sends the picture through PNG, which is lossless, so tests can compare exact pixels. The raw
  // pointer is taken before the page is moved into the coroutine and must not be used once the
  // page has closed. The wait is an EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  ImageEditor* open(const Picture& picture, EditorTexts texts = EditorTexts::french()) {
    auto page = std::make_unique<ImageEditor>(encodePng(picture), texts);
    ImageEditor* raw = page.get();
    kit::spawn([this, page = std::move(page)]() mutable -> kit::Task<void> {
      // `answer` is stored before `closed` is set, so a test that has waited for `closed` can read
      // it.
      answer = co_await nav().push<std::string>(std::move(page));
      closed = true;
    });
    EXPECT_TRUE(runUntil([&] { return raw->ready(); }));
    nextFrame();
    return raw;
  }

  Gtk::Widget* named(const std::string& name) { return findNamed(layers.get(), name); }

  // The name is looked up again on every round, since opening or leaving a tool can replace the
  // widgets. A width of 1 is what GTK reports before a widget has been given its place, and a
  // negative position would lie outside the window.
  void clickNamed(const std::string& name) {
    Gtk::Widget* w = nullptr;
    int x = 0, y = 0;
    ASSERT_TRUE(runUntil([&] {
      nextFrame();
      return (w = named(name)) && w->is_sensitive() && w->get_allocated_width() > 1 &&
             w->translate_coordinates(*window, w->get_allocated_width() / 2, w->get_allocated_height() / 2, x, y) &&
             x >= 0 && y >= 0;
    })) << name;
    click(x, y);
  }

  // Window coordinates of a point of the picture on the canvas.
  std::pair<int, int> onCanvas(ImageEditor& editor, Point p) {
    // A frame is drawn first so that the geometry read next matches the current layout.
    nextFrame();
    const Point w = editor.geometry().toWidget(p);
    int x = 0, y = 0;
    // Positions are cut to whole window pixels, so a point may land slightly off in the picture;
    // checks on dragged positions need a tolerance.
    editor.canvas()->translate_coordinates(*window, int(w.x), int(w.y), x, y);
    return {x, y};
  }

  // Only a press and a release are sent. GDK warps the pointer to each position, so the move is
  // one jump with no steps between. Settling after the press lets it be handled before the pointer
  // leaves.
  void drag(std::pair<int, int> from, std::pair<int, int> to) {
    nextFrame();
    GdkWindow* w = window->get_window()->gobj();
    gdk_test_simulate_button(w, from.first, from.second, 1, GdkModifierType(0), GDK_BUTTON_PRESS);
    settle();
    gdk_test_simulate_button(w, to.first, to.second, 1, GDK_BUTTON1_MASK, GDK_BUTTON_RELEASE);
    settle();
  }

  // Waits for the tool to be gone as well as for `ready()`, so that `current()` is read after the
  // edit.
  void commit(ImageEditor& editor) {
    clickNamed("brelo-editor-tool-done");
    ASSERT_TRUE(runUntil([&] { return editor.ready() && !editor.tool(); }));
  }

  // Sets the value directly instead of dragging, so it does not depend on the slider's width. The
  // tool must be open, as `named` finds mapped widgets only.
  void setScale(const std::string& name, double value) {
    auto* scale = dynamic_cast<Gtk::Scale*>(named(name));
    ASSERT_NE(scale, nullptr) << name;
    scale->set_value(value);
    runFor(50);
  }

  // Writes two files per stem, such as "editeur-texte-clair.png" and "editeur-texte-sombre.png",
  // in the current folder when BRELO_BUILD_DIR is unset. Nothing compares the images.
  void shoot(const std::string& stem) {
    const char* build = g_getenv("BRELO_BUILD_DIR");
    std::filesystem::path folder = std::filesystem::path(build ? build : ".") / "photo-shots";
    std::filesystem::create_directories(folder);
    for (Brightness b : {Brightness::light, Brightness::dark}) {
      ActiveTheme::apply(b);
      ASSERT_TRUE(runUntil([&] { return ActiveTheme::scheme() == pelsotScheme(b); }));
      runFor(250);  // the style sheet's own change settles on every widget
      nextFrame();
      auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, layers->get_allocated_width(),
                                                 layers->get_allocated_height());
      auto cr = Cairo::Context::create(surface);
      gtk_widget_draw(GTK_WIDGET(layers->gobj()), cr->cobj());
      surface->write_to_png((folder / (stem + (b == Brightness::light ? "-clair" : "-sombre") + ".png")).string());
    }
  }

  // Empty both before the page closes and when it closes without a result; `closed` tells the two
  // apart.
  std::optional<std::string> answer;
  bool closed = false;
};

// The tools run on one picture and each commit builds on the last, so sample points are chosen
// clear of earlier marks. Adding or removing a commit changes the undo and redo counts below.
TEST_F(ImageEditorTest, EveryToolCommitsWhatTheUserDid) {
  const std::uint32_t grey = 0xff808080;
  ImageEditor* editor = open(plain(400, 300, grey));
  EXPECT_EQ(dynamic_cast<Gtk::Button*>(named("brelo-editor-tool-paint"))->get_tooltip_text(), "Dessiner");

  // Painting: a stroke dragged across the middle, in the first colour of the row (white).
  clickNamed("brelo-editor-tool-paint");
  clickNamed("brelo-editor-colour-0");
  drag(onCanvas(*editor, {50, 150}), onCanvas(*editor, {350, 150}));
  ASSERT_EQ(dynamic_cast<PaintTool*>(editor->tool())->shapes().size(), 1u);
  shoot("editeur-dessin");
  commit(*editor);
  EXPECT_EQ(editor->current().argb(200, 150), 0xffffffffu);
  EXPECT_EQ(editor->current().argb(200, 100), grey);

  // Text: typed into the field, laid in the middle.
  clickNamed("brelo-editor-tool-text");
  clickNamed("brelo-editor-text-entry");
  for (char c : std::string("HELLO")) key(gdk_unicode_to_keyval(guint32(c)));
  ASSERT_TRUE(runUntil([&] { return !dynamic_cast<TextTool*>(editor->tool())->layers().empty(); }));
  EXPECT_EQ(dynamic_cast<TextTool*>(editor->tool())->layers()[0].text, "HELLO");
  // Dragged down by 60 pixels of the picture.
  drag(onCanvas(*editor, {200, 150}), onCanvas(*editor, {200, 210}));
  // The text starts at the centre, y = 150, so the drag of 60 brings it to 210.
  EXPECT_NEAR(dynamic_cast<TextTool*>(editor->tool())->layers()[0].centre.y, 210, 3);
  shoot("editeur-texte");
  commit(*editor);
  int inked = 0;
  // Letters leave gaps and depend on the font, so the row is counted instead of testing one pixel.
  for (int x = 100; x < 300; ++x) inked += editor->current().argb(x, 210) != grey;
  EXPECT_GT(inked, 10);

  // Emoji: picked from the grid, laid in the middle.
  const std::uint32_t middle = editor->current().argb(200, 40);
  clickNamed("brelo-editor-tool-emoji");
  clickNamed("brelo-editor-emoji-0");
  ASSERT_TRUE(runUntil([&] { return dynamic_cast<EmojiTool*>(editor->tool())->layers().size() == 1; }));
  drag(onCanvas(*editor, {200, 150}), onCanvas(*editor, {200, 60}));
  shoot("editeur-emoji");
  commit(*editor);
  // `middle` was read at (200, 40), above the stroke and the text, and stands for the bare
  // background the emoji now covers.
  EXPECT_NE(editor->current().argb(200, 60), middle);

  // Tuning, filter and blur on the grey that is left at a corner.
  clickNamed("brelo-editor-tool-tune");
  setScale("brelo-editor-tune-brightness", 0.2);
  shoot("editeur-reglages");
  commit(*editor);
  EXPECT_LE(distance(editor->current().argb(5, 5), 0xffb3b3b3), 1);  // 128 + 51
  clickNamed("brelo-editor-tool-filter");
  clickNamed("brelo-editor-filter-Sepia");
  shoot("editeur-filtres");
  commit(*editor);
  const std::uint32_t sepia = editor->current().argb(5, 5);
  // Grey has three equal channels, so this strict order can only come from the filter.
  EXPECT_GT((sepia >> 16) & 0xff, (sepia >> 8) & 0xff);  // warmer: red over green over blue
  EXPECT_GT((sepia >> 8) & 0xff, sepia & 0xff);
  clickNamed("brelo-editor-tool-blur");
  setScale("brelo-editor-blur-amount", 0.3);
  commit(*editor);
  EXPECT_NE(editor->current().argb(200, 145), editor->current().argb(200, 100));

  // The main undo goes back one edit at a time, even to renders let go; redo comes back.
  const Picture blurred = editor->current();
  // Six commits were made: paint, text, emoji, tune, filter and blur. The stroke came first, so
  // (200, 150) turns grey only at the last undo, and a single redo whitens it again.
  for (int i = 0; i < 6; ++i) clickNamed("brelo-editor-undo");
  ASSERT_TRUE(runUntil([&] { return editor->ready() && editor->current().argb(200, 150) == grey; }));
  clickNamed("brelo-editor-redo");
  ASSERT_TRUE(runUntil([&] { return editor->ready() && editor->current().argb(200, 150) == 0xffffffffu; }));
  for (int i = 0; i < 5; ++i) clickNamed("brelo-editor-redo");
  ASSERT_TRUE(runUntil([&] { return editor->ready() && editor->current().argb(5, 5) == blurred.argb(5, 5); }));

  // Done answers the JPEG of what is on screen.
  clickNamed("brelo-editor-done");
  ASSERT_TRUE(runUntil([&] { return closed; }));
  ASSERT_TRUE(answer.has_value());
  Picture back = decodePicture(*answer);
  EXPECT_EQ(back.width(), 400);
  // JPEG is lossy, hence a tolerance per channel instead of equality.
  EXPECT_LE(distance(back.argb(5, 5), blurred.argb(5, 5)), 3);
}

TEST_F(ImageEditorTest, PaintEraserUndoAndEnglishTexts) {
  ImageEditor* editor = open(plain(400, 300, 0xff808080), EditorTexts::english());
  EXPECT_EQ(dynamic_cast<Gtk::Button*>(named("brelo-editor-tool-paint"))->get_tooltip_text(), "Paint");
  clickNamed("brelo-editor-tool-paint");
  // This pointer is good only while the tool is open; it is not used after the back button.
  auto* paint = dynamic_cast<PaintTool*>(editor->tool());
  drag(onCanvas(*editor, {50, 100}), onCanvas(*editor, {350, 100}));
  clickNamed("brelo-editor-paint-circle");
  drag(onCanvas(*editor, {100, 150}), onCanvas(*editor, {300, 280}));
  ASSERT_EQ(paint->shapes().size(), 2u);
  EXPECT_EQ(paint->shapes()[1].kind, ShapeKind::circle);
  // The eraser takes the line away; the tool's undo brings it back, its redo removes it again.
  clickNamed("brelo-editor-paint-eraser");
  // (200, 100) lies on the line and above the circle, whose box starts at y = 150, so only the
  // line is hit.
  auto [x, y] = onCanvas(*editor, {200, 100});
  click(x, y);
  ASSERT_EQ(paint->shapes().size(), 1u);
  clickNamed("brelo-editor-tool-undo");
  EXPECT_EQ(paint->shapes().size(), 2u);
  clickNamed("brelo-editor-tool-redo");
  EXPECT_EQ(paint->shapes().size(), 1u);
  // Back drops the tool's marks; Escape then leaves the editor at once (nothing changed).
  clickNamed("brelo-editor-tool-back");
  ASSERT_TRUE(runUntil([&] { return !editor->tool(); }));
  // (200, 150) is the top of the circle's box, where its outline would show had the marks been
  // committed.
  EXPECT_FALSE(editor->current().argb(200, 150) != 0xff808080u);
  key(GDK_KEY_Escape);
  ASSERT_TRUE(runUntil([&] { return closed; }));
  EXPECT_FALSE(answer.has_value());
}

TEST_F(ImageEditorTest, UnreadableBytesShowAMessage) {
  // Pushed by hand because `open` takes a picture and expects `ready()`, while this page should
  // end in an error.
  auto page = std::make_unique<ImageEditor>("not a picture", EditorTexts::french());
  ImageEditor* raw = page.get();
  kit::spawn([this, page = std::move(page)]() mutable -> kit::Task<void> {
    answer = co_await nav().push<std::string>(std::move(page));
    closed = true;
  });
  ASSERT_TRUE(runUntil([&] { return raw->error().has_value(); }));
  auto* message = dynamic_cast<Gtk::Label*>(named("brelo-editor-error"));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->get_text(), "Ce fichier n’est pas une image lisible.");
  clickNamed("brelo-editor-close");
  ASSERT_TRUE(runUntil([&] { return closed; }));
  EXPECT_FALSE(answer.has_value());
}

}  // namespace
}  // namespace brelo::editor
