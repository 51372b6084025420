// Emoji text and the kit's rich text on a real display: the flag's size and paint in a line,
// the plain label for other text, lines cut with an ellipsis, links clicked for real.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "../kit/ui_support.h"
#include "kit/rich_text.h"
#include "views/emoji_text.h"

namespace brelo {
namespace {

using kit::testing::WindowFixture;

const std::string kFlag(kTexasFlagSequence);

// The real clicks below are core X events, which GDK reads only when told before its start,
// and other suites of this program start GTK first.
[[maybe_unused]] const bool kCoreEvents = g_setenv("GDK_CORE_DEVICE_EVENTS", "1", TRUE);

class EmojiTextGui : public WindowFixture {
 protected:
  // Puts `widget` alone in a page of the given width and waits until it is drawn.
  void show(Gtk::Widget& widget, int width = 400) {
    if (homePage->get_child()) homePage->remove();
    // The page fills the window; its margin leaves `width` to the widget.
    homePage->set_margin_end(kWidth - width);
    widget.set_valign(Gtk::ALIGN_START);
    homePage->add(widget);
    widget.show();
    ASSERT_TRUE(kit::runUntil([&] { return widget.get_mapped() && widget.get_allocated_width() == width; }));
    nextFrame();
  }
  // The colour painted at (x, y) of `widget`, drawn onto an image.
  static std::uint32_t pixelAt(Gtk::Widget& widget, int x, int y) {
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, widget.get_allocated_width(),
                                               widget.get_allocated_height());
    auto cr = Cairo::Context::create(surface);
    gtk_widget_draw(widget.gobj(), cr->cobj());
    surface->flush();
    return reinterpret_cast<const std::uint32_t*>(surface->get_data() + y * surface->get_stride())[x] & 0xFFFFFFu;
  }
  void clickOn(Gtk::Widget& widget, double x, double y) {
    int wx = 0, wy = 0;
    widget.translate_coordinates(*window, int(x), int(y), wx, wy);
    click(wx, wy);
  }

};

TEST_F(EmojiTextGui, AFlagIsDrawnAtTheSizeOfItsTextWithItsMargins) {
  kit::TextStyle style;
  style.fontSize = 20;
  EmojiText text("Yeehaw " + kFlag + kFlag + " !", style, 1);
  show(text);
  ASSERT_TRUE(text.showsRichText());
  EXPECT_EQ(text.richText()->plainText(), text.text());
  auto placed = text.richText()->layout().placeholders();
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_NEAR(placed[0].width, 26, 0.01);
  EXPECT_NEAR(placed[0].height, 17.33, 0.01);
  EXPECT_NEAR(placed[1].x - placed[0].x, 26 + 1.6 * 2, 0.01);  // 1.6 on each side
  EXPECT_LE(placed[0].y + placed[0].height, text.richText()->get_allocated_height() + 0.5);
  // Painted: red in the lower right of the first flag, blue in its hoist band.
  EXPECT_EQ(pixelAt(*text.richText(), int(placed[0].x + 20), int(placed[0].y + 14)), 0xBF0A30u);
  EXPECT_EQ(pixelAt(*text.richText(), int(placed[0].x + 3), int(placed[0].y + 3)), 0x002868u);

  // The same view given a text without the flag becomes a plain label.
  text.setText("Bonjour");
  EXPECT_FALSE(text.showsRichText());
  ASSERT_NE(text.label(), nullptr);
  EXPECT_EQ(text.label()->get_text(), "Bonjour");
  text.setText(kFlag);
  ASSERT_TRUE(text.showsRichText());
  EXPECT_EQ(text.richText()->layout().placeholders().size(), 1u);

  TexasFlag alone(20);
  int w = 0, h = 0;
  alone.get_size_request(w, h);
  EXPECT_EQ(w, 30);  // 26 + 2 × 1.6, whole pixels
  EXPECT_EQ(h, 18);
}

TEST_F(EmojiTextGui, WithoutASizeTheFlagsFollowTheSurroundingText) {
  auto css = Gtk::CssProvider::create();
  css->load_from_data("#brelo-emoji-text { font-size: 20px; }");
  EmojiText text("a" + kFlag);
  text.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  show(text);
  EXPECT_NEAR(text.fontSize(), 20, 0.01);
  auto placed = text.richText()->layout().placeholders();
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_NEAR(placed[0].width, 26, 0.01);
}

TEST_F(EmojiTextGui, LongTextIsCutToItsLinesWithAnEllipsis) {
  std::string words;
  for (int i = 0; i < 40; ++i) words += "texte assez long ";
  for (bool withFlag : {false, true}) {
    SCOPED_TRACE(withFlag);
    EmojiText one(withFlag ? words + kFlag : words, {}, 1);
    EmojiText two(withFlag ? kFlag + words : words, {}, 2);
    Gtk::Box column(Gtk::ORIENTATION_VERTICAL);
    column.pack_start(one, Gtk::PACK_SHRINK);
    column.pack_start(two, Gtk::PACK_SHRINK);
    show(column, 300);
    EXPECT_EQ(one.showsRichText(), withFlag);
    if (withFlag) {
      EXPECT_TRUE(one.richText()->layout().layout->is_ellipsized());
      EXPECT_TRUE(two.richText()->layout().layout->is_ellipsized());
      EXPECT_EQ(two.richText()->layout().layout->get_line_count(), 2);
      EXPECT_TRUE(one.richText()->layout().placeholders().empty());  // cut away with the end
    } else {
      EXPECT_TRUE(one.label()->get_layout()->is_ellipsized());
      EXPECT_TRUE(two.label()->get_layout()->is_ellipsized());
    }
    EXPECT_LE(one.get_allocated_width(), 300);
    EXPECT_LT(one.get_allocated_height(), two.get_allocated_height());
    EXPECT_LT(two.get_allocated_height(), 80);
    homePage->remove();
  }
}

TEST_F(EmojiTextGui, LinksOpenOnAClickAndOnlyForSafeSchemes) {
  std::vector<kit::InlinePiece> pieces;
  kit::TextRun before, safe, between, unsafe;
  before.text = "Lis ";
  safe.text = "ceci";
  safe.link = "https://exemple.fr/ceci";
  between.text = " puis ";
  unsafe.text = "cela";
  unsafe.link = "javascript:alert(1)";
  for (auto* run : {&before, &safe, &between, &unsafe}) pieces.push_back(*run);
  kit::TextStyle style;
  style.fontSize = 18;
  kit::RichText rich(pieces, style);
  std::vector<std::string> opened;
  rich.signalLinkActivated().connect([&](const std::string& address) {
    opened.push_back(address);
    return true;
  });
  show(rich);
  auto& layout = rich.layout().layout;
  auto centreOf = [&](int index) {
    Pango::Rectangle r = layout->index_to_pos(index);
    return std::pair<double, double>{double(r.get_x()) / PANGO_SCALE + 3, double(r.get_y() + r.get_height() / 2) / PANGO_SCALE};
  };
  const int pagePresses = homePage->presses;
  auto [sx, sy] = centreOf(5);  // in "ceci"
  clickOn(rich, sx, sy);
  kit::runUntil([&] { return !opened.empty(); }, 2000);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "https://exemple.fr/ceci");
  auto* below = homePage;
  EXPECT_EQ(below->presses, pagePresses);  // the link kept its click
  auto [ux, uy] = centreOf(int(std::string("Lis ceci puis c").size()));  // in "cela"
  clickOn(rich, ux, uy);
  auto [px, py] = centreOf(1);  // plain text
  clickOn(rich, px, py);
  kit::runUntil([&] { return below->presses == pagePresses + 2; }, 2000);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(below->presses, pagePresses + 2);  // plain text leaves the click to what lies below
}

}  // namespace
}  // namespace brelo
