// The photo preview and the image editor under a display, with real clicks, drags and keys:
// titles through removals, captions kept while swiping and trimmed on sending, an edit that
// renames the picture, leaving the editor without change, and the review shots in both themes
// (<build>/photo-shots).

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <filesystem>

#include "../../kit/ui_support.h"
#include "kit/navigator.h"
#include "l10n/langue.h"
#include "screens/chat/photo_send_screen.h"
#include "theme/pelsot_theme.h"
#include "views/image_editor/image_editor.h"
#include "views/image_editor/picture.h"

namespace brelo {
namespace {

using kit::testing::runUntil;
using kit::testing::WindowFixture;

Gtk::Widget* findNamed(Gtk::Widget* top, const std::string& name) {
  if (!top) return nullptr;
  if (top->get_name() == name && top->get_mapped()) return top;
  if (auto* c = dynamic_cast<Gtk::Container*>(top))
    for (auto* child : c->get_children())
      if (auto* found = findNamed(child, name)) return found;
  return nullptr;
}

// A plain picture of one colour as PNG bytes, with a stripe on its left so turns show.
std::string pngOf(int w, int h, std::uint32_t colour) {
  editor::Picture p = editor::Picture::create(w, h);
  cairo_t* cr = cairo_create(p.surface());
  cairo_set_source_rgb(cr, ((colour >> 16) & 0xff) / 255.0, ((colour >> 8) & 0xff) / 255.0, (colour & 0xff) / 255.0);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_rectangle(cr, 0, 0, w / 5.0, h);
  cairo_fill(cr);
  cairo_destroy(cr);
  return editor::encodePng(p);
}

class PhotoSendTest : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    Langue::current().set("fr");
    ActiveTheme::apply(Brightness::dark);
  }

  PhotoList photos(std::initializer_list<const char*> names) {
    PhotoList list;
    std::uint32_t colours[] = {0xc03030, 0x30a040, 0x3050d0, 0xd0a020};
    int i = 0;
    for (const char* name : names) {
      auto p = std::make_shared<PhotoToSend>();
      p->bytes = pngOf(120 + 40 * i, 90, colours[i % 4]);
      p->name = name;
      p->mimeType = "image/png";
      list.push_back(p);
      ++i;
    }
    return list;
  }

  // Opens the preview; its answer lands in `answer` when it closes.
  PhotoSendScreen* open(PhotoList list) {
    auto screen = std::make_unique<PhotoSendScreen>(std::move(list));
    PhotoSendScreen* raw = screen.get();
    kit::spawn([this, page = std::move(screen)]() mutable -> kit::Task<void> {
      answer = co_await nav().push<PhotoList>(std::move(page));
      closed = true;
    });
    EXPECT_TRUE(runUntil([&] { return raw->get_mapped() && named("brelo-photo-title"); }));
    nextFrame();
    return raw;
  }

  Gtk::Widget* named(const std::string& name) { return findNamed(layers.get(), name); }

  std::string title() {
    auto* label = dynamic_cast<Gtk::Label*>(named("brelo-photo-title"));
    return label ? label->get_text().raw() : std::string("(none)");
  }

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

  // A drag with the first button from (x0, y0) to (x1, y1), routed by the X server: the release
  // moves the pointer with the button held, one motion on the way.
  void drag(int x0, int y0, int x1, int y1) {
    nextFrame();
    GdkWindow* w = window->get_window()->gobj();
    gdk_test_simulate_button(w, x0, y0, 1, GdkModifierType(0), GDK_BUTTON_PRESS);
    settle();
    gdk_test_simulate_button(w, x1, y1, 1, GDK_BUTTON1_MASK, GDK_BUTTON_RELEASE);
    settle();
  }

  void swipe(bool toNext) {
    const int y = kHeight / 2;
    if (toNext)
      drag(kWidth - 100, y, 100, y);
    else
      drag(100, y, kWidth - 100, y);
    runFor(350);
  }

  void type(const std::string& keys) {
    for (char c : keys) key(c == ' ' ? GDK_KEY_space : gdk_unicode_to_keyval(guint32(c)));
  }

  editor::ImageEditor* editorOnTop() { return dynamic_cast<editor::ImageEditor*>(nav().topPage()); }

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
      const auto file = folder / (stem + (b == Brightness::light ? "-clair" : "-sombre") + ".png");
      surface->write_to_png(file.string());
      EXPECT_GT(std::filesystem::file_size(file), 1000u);
    }
  }

  std::optional<PhotoList> answer;
  bool closed = false;
};

TEST_F(PhotoSendTest, TitlesThroughRemovals) {
  PhotoList list = photos({"a.png", "b.png", "c.png"});
  PhotoSendScreen* screen = open(list);
  EXPECT_EQ(title(), "Photo 1 sur 3");
  swipe(true);
  ASSERT_EQ(screen->currentIndex(), 1u);
  EXPECT_EQ(title(), "Photo 2 sur 3");
  shoot("apercu");
  clickNamed("brelo-photo-remove");
  ASSERT_TRUE(runUntil([&] { return title() == "Photo 2 sur 2"; }));
  EXPECT_EQ(screen->photos()[1], list[2]);  // the former third takes its place
  EXPECT_EQ(list.size(), 3u);               // the caller's list is untouched
  clickNamed("brelo-photo-remove");
  ASSERT_TRUE(runUntil([&] { return title() == "Photo"; }));
  EXPECT_EQ(screen->photos().front(), list[0]);  // the last removed: the new last shows
  EXPECT_EQ(named("brelo-photo-remove"), nullptr);
  // Back answers nothing.
  clickNamed("brelo-photo-back");
  ASSERT_TRUE(runUntil([&] { return closed; }));
  EXPECT_FALSE(answer.has_value());
}

TEST_F(PhotoSendTest, RemovingTheLastShownMovesToTheNewLast) {
  PhotoList list = photos({"a.png", "b.png", "c.png"});
  PhotoSendScreen* screen = open(list);
  swipe(true);
  swipe(true);
  ASSERT_EQ(title(), "Photo 3 sur 3");
  swipe(true);  // past the last page: stays
  EXPECT_EQ(screen->currentIndex(), 2u);
  clickNamed("brelo-photo-remove");
  ASSERT_TRUE(runUntil([&] { return title() == "Photo 2 sur 2"; }));
  EXPECT_EQ(screen->currentIndex(), 1u);
  EXPECT_EQ(screen->photos()[1], list[1]);
}

TEST_F(PhotoSendTest, ZoomThenPanInsteadOfSwiping) {
  PhotoList list = photos({"a.png", "b.png"});
  PhotoSendScreen* screen = open(list);
  GdkWindow* w = window->get_window()->gobj();
  // The wheel (buttons 4 and 5 of the X server) zooms about the pointer.
  for (int i = 0; i < 4; ++i) {
    gdk_test_simulate_button(w, kWidth / 2, kHeight / 2, 4, GdkModifierType(0), GDK_BUTTON_PRESS);
    gdk_test_simulate_button(w, kWidth / 2, kHeight / 2, 4, GdkModifierType(0), GDK_BUTTON_RELEASE);
    settle();
  }
  ASSERT_TRUE(runUntil([&] { return screen->pager()->zoom() > 1.5; }));
  // Zoomed, a drag pans the picture and stays on its page.
  swipe(true);
  EXPECT_EQ(screen->currentIndex(), 0u);
  EXPECT_GT(screen->pager()->zoom(), 1.5);
  // A double click goes back to the whole picture; then a drag swipes again.
  int x = kWidth / 2, y = kHeight / 2;
  click(x, y);
  click(x, y);
  ASSERT_TRUE(runUntil([&] { return screen->pager()->zoom() == 1; }));
  runFor(600);  // past the double-click time
  swipe(true);
  EXPECT_EQ(screen->currentIndex(), 1u);
}

TEST_F(PhotoSendTest, CaptionsKeptWhileSwipingAndTrimmedOnSending) {
  PhotoList list = photos({"a.png", "b.png"});
  PhotoSendScreen* screen = open(list);
  clickNamed("brelo-photo-caption");
  type("  Hi  ");
  swipe(true);
  ASSERT_EQ(screen->currentIndex(), 1u);
  auto* field = dynamic_cast<Gtk::TextView*>(named("brelo-photo-caption"));
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->get_buffer()->get_text(), "");
  EXPECT_TRUE(named("brelo-photo-caption-hint")->get_visible());
  clickNamed("brelo-photo-caption");
  // The field grows with its lines, up to four, then scrolls.
  auto height = [&] { return named("brelo-photo-caption")->get_parent()->get_allocated_height(); };
  runFor(100);
  const int one = height();
  key(GDK_KEY_Return);
  key(GDK_KEY_Return);
  ASSERT_TRUE(runUntil([&] { return height() > one * 2; }));
  for (int i = 0; i < 5; ++i) key(GDK_KEY_Return);
  runFor(150);
  const int four = height();
  EXPECT_GT(four, one * 3);
  EXPECT_LT(four, one * 5);
  dynamic_cast<Gtk::TextView*>(named("brelo-photo-caption"))->get_buffer()->set_text("");
  ASSERT_TRUE(runUntil([&] { return height() == one; }));
  type("   ");
  swipe(false);
  ASSERT_EQ(screen->currentIndex(), 0u);
  EXPECT_EQ(dynamic_cast<Gtk::TextView*>(named("brelo-photo-caption"))->get_buffer()->get_text(), "  Hi  ");
  clickNamed("brelo-photo-send-button");
  ASSERT_TRUE(runUntil([&] { return closed; }));
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->size(), 2u);
  EXPECT_EQ((*answer)[0]->caption, "Hi");
  EXPECT_EQ((*answer)[1]->caption, "");  // only spaces
  EXPECT_EQ((*answer)[0], list[0]);      // the objects given, changed in place
}

TEST_F(PhotoSendTest, EditingRenamesAndLeavingChangesNothing) {
  PhotoList list = photos({"IMG_2041.png"});
  open(list);
  const std::string original = list[0]->bytes;

  // Leaving at once, without a change: nothing asked, nothing changed.
  clickNamed("brelo-photo-edit");
  ASSERT_TRUE(runUntil([&] { return editorOnTop() && editorOnTop()->ready(); }));
  clickNamed("brelo-editor-close");
  ASSERT_TRUE(runUntil([&] { return !editorOnTop(); }));
  EXPECT_EQ(list[0]->bytes, original);
  EXPECT_EQ(list[0]->name, "IMG_2041.png");

  // A turn, then leaving: asked first; "Rester" stays, "Quitter" leaves the picture as it was.
  clickNamed("brelo-photo-crop");
  ASSERT_TRUE(runUntil([&] { return editorOnTop() && editorOnTop()->ready(); }));
  clickNamed("brelo-editor-tool-crop");
  clickNamed("brelo-editor-rotate");
  shoot("editeur-recadrage");
  clickNamed("brelo-editor-tool-done");
  ASSERT_TRUE(runUntil([&] { return editorOnTop()->ready() && !editorOnTop()->tool(); }));
  EXPECT_EQ(editorOnTop()->current().width(), 90);
  shoot("editeur");
  clickNamed("brelo-editor-close");
  ASSERT_TRUE(runUntil([&] { return named("brelo-editor-close-dialog") != nullptr; }));
  shoot("editeur-quitter");
  clickNamed("brelo-editor-close-stay");
  ASSERT_TRUE(runUntil([&] { return nav().modalCount() == 0; }));
  ASSERT_NE(editorOnTop(), nullptr);
  clickNamed("brelo-editor-close");
  clickNamed("brelo-editor-close-leave");
  ASSERT_TRUE(runUntil([&] { return !editorOnTop(); }));
  EXPECT_EQ(list[0]->bytes, original);
  EXPECT_EQ(list[0]->mimeType, "image/png");

  // A turn, completed: the picture comes back as a JPEG, turned, renamed.
  clickNamed("brelo-photo-edit");
  ASSERT_TRUE(runUntil([&] { return editorOnTop() && editorOnTop()->ready(); }));
  clickNamed("brelo-editor-tool-crop");
  clickNamed("brelo-editor-rotate");
  clickNamed("brelo-editor-tool-done");
  ASSERT_TRUE(runUntil([&] { return editorOnTop()->ready() && !editorOnTop()->tool(); }));
  clickNamed("brelo-editor-done");
  ASSERT_TRUE(runUntil([&] { return !editorOnTop(); }));
  EXPECT_EQ(list[0]->name, "IMG_2041.jpg");
  EXPECT_EQ(list[0]->mimeType, "image/jpeg");
  editor::Picture edited = editor::decodePicture(list[0]->bytes);
  EXPECT_EQ(edited.width(), 90);
  EXPECT_EQ(edited.height(), 120);
  // The white stripe that was on the left is now on top.
  EXPECT_GT((edited.argb(45, 5) & 0xff), 240u);
  EXPECT_LT((edited.argb(45, 100) & 0xff), 100u);
  EXPECT_EQ(title(), "Photo");
}

TEST_F(PhotoSendTest, TheEditorSpeaksTheLanguage) {
  PhotoList list = photos({"a.png"});
  open(list);
  for (const auto& [language, crop, close] :
       {std::tuple{"en", "Crop/ Rotate", "Cancel"}, std::tuple{"fr", "Recadrer", "Annuler"}}) {
    Langue::current().set(language);
    clickNamed("brelo-photo-edit");
    ASSERT_TRUE(runUntil([&] { return editorOnTop() && editorOnTop()->ready(); }));
    auto* tool = dynamic_cast<Gtk::Button*>(named("brelo-editor-tool-crop"));
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->get_tooltip_text(), crop) << language;
    EXPECT_EQ(dynamic_cast<Gtk::Button*>(named("brelo-editor-close"))->get_tooltip_text(), close) << language;
    // The texts without a French version stay English in French too.
    clickNamed("brelo-editor-tool-filter");
    EXPECT_NE(named("brelo-editor-filter-Sepia"), nullptr);
    key(GDK_KEY_Escape);  // leaves the tool
    ASSERT_TRUE(runUntil([&] { return !editorOnTop()->tool(); }));
    key(GDK_KEY_Escape);  // leaves the editor, nothing changed
    ASSERT_TRUE(runUntil([&] { return !editorOnTop(); }));
  }
  Langue::current().set("fr");
}

}  // namespace
}  // namespace brelo
