// The drawn views under a real display: theme changes, the shared cache, the loader's clock.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "theme/pelsot_art.h"
#include "kit/main_loop.h"
#include "l10n/langue.h"
#include "theme/pelsot_theme.h"
#include "views/brelo_logo.h"
#include "views/menu_icons.h"
#include "views/pelsot_backdrop.h"
#include "views/pelsot_icon.h"
#include "views/pelsot_loader.h"

namespace brelo {
namespace {

using kit::runUntil;

class Views : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The application object is never run. It is a static local so that it is created once and
    // stays alive for the rest of the process, whichever tests are run.
    static auto app = Gtk::Application::create("fr.levarlette.VuesTest");
    (void)app;
    gtk_init(nullptr, nullptr);
  }
  // The active theme is shared by the whole process, so a test that ends in dark would otherwise
  // change what the next one sees.
  void TearDown() override { ActiveTheme::apply(Brightness::light); }

  // Draws a widget inside a window onto an image and answers the pixel at (x, y).
  static std::array<int, 4> snapshotAt(Gtk::Widget& widget, int x, int y) {
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, widget.get_allocated_width(),
                                               widget.get_allocated_height());
    auto cr = Cairo::Context::create(surface);
    // This draws at once, without waiting for the window's next frame, so the image reflects the
    // widget's state at the moment of the call.
    gtk_widget_draw(widget.gobj(), cr->cobj());
    surface->flush();
    // The stride counts bytes, so the row offset is added to the byte pointer before the cast to
    // 32-bit pixels. There is no bounds check: x and y must lie inside the widget's allocation.
    auto* row = reinterpret_cast<const std::uint32_t*>(surface->get_data() + y * surface->get_stride());
    std::uint32_t v = row[x];
    // Each pixel is one native 32-bit word with alpha in the top byte. For example, 0xFF9A1030
    // gives {154, 16, 48, 255}, in the order red, green, blue, alpha.
    return {int((v >> 16) & 0xff), int((v >> 8) & 0xff), int(v & 0xff), int(v >> 24)};
  }
};

TEST_F(Views, StyleSheetLoadsAndThemeChangesReachIcons) {
  ActiveTheme::apply(Brightness::light);
  Gtk::Window window;
  Gtk::Box box;
  PelsotIcon tile(PelsotPose::perched, 72);
  PelsotIcon again(PelsotPose::perched, 72);
  box.add(tile);
  box.add(again);
  window.add(box);
  window.show_all();
  EXPECT_EQ(tile.entry(), again.entry());  // one rasterised image for both
  // The entry is asked for again on every turn, so the wait follows the icon even if it switches
  // to another entry.
  runUntil([&] { return tile.entry()->ready(); });
  ASSERT_TRUE(tile.entry()->image());
  auto light = snapshotAt(tile, 2, 2);  // top-left of the crimson tile
  EXPECT_NEAR(light[0], 0x9A, 8);

  int changes = 0;
  sigc::connection counting = ActiveTheme::changed().connect([&] { ++changes; });
  ActiveTheme::apply(Brightness::dark);
  // The count is checked without turning the loop, so the signal must be emitted inside apply, and
  // exactly once.
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(ActiveTheme::scheme().primary, palette::pink);
  runUntil([&] { return tile.entry()->ready(); });
  auto dark = snapshotAt(tile, 2, 2);  // the same tile read through the dark table
  EXPECT_NEAR(dark[0], 0xF6, 8);
  EXPECT_NEAR(dark[1], 0xDD, 8);
  // The handler holds a reference to the local counter, and the changed signal outlives this test.
  // TearDown applies a theme again, which would otherwise write to a dead variable.
  counting.disconnect();
}

TEST_F(Views, SmallIconWithoutColourIsThePrimarySilhouette) {
  ActiveTheme::apply(Brightness::dark);
  PelsotIcon small(PelsotPose::standing, 16);
  // Comparing entries rather than pixels proves that the icon asked for exactly this SVG text,
  // without the dark table, at this pixel size.
  EXPECT_EQ(small.entry(), SvgCache::instance().get(PictureSource::text(art::silhouetteSvg(PelsotPose::standing, palette::pink)),
                                                    false, rasterSize(16, small.get_scale_factor())));
}

TEST_F(Views, LoaderRunsItsCycleOnlyWhileShown) {
  Gtk::Window window;
  CenteredPelsotLoader centred("Un instant…");
  window.add(centred);
  window.show_all();
  auto* loader = dynamic_cast<PelsotLoader*>(centred.get_children().front());
  ASSERT_NE(loader, nullptr);
  EXPECT_EQ(loader->get_accessible()->get_name(), "Chargement");
  // The accessible label follows a change of language.
  Langue::current().set("en");
  EXPECT_EQ(loader->get_accessible()->get_name(), "Loading");
  Langue::current().set("fr");
  EXPECT_EQ(loader->get_accessible()->get_name(), "Chargement");
  runUntil([&] { return loader->position() > 0.05; });
  // The wait can also end by running out of time, so the condition is checked again.
  EXPECT_GT(loader->position(), 0.05);
  window.hide();
  double stopped = loader->position();
  // The condition is never true, so the loop runs for its full limit, giving a clock that was
  // still ticking the chance to move the position.
  runUntil([] { return false; }, 150);
  EXPECT_EQ(loader->position(), stopped);
  EXPECT_EQ(centred.get_children().size(), 2u);
}

TEST_F(Views, BackdropPaintsThePatternUnderItsScaffold) {
  ActiveTheme::apply(Brightness::light);
  Gtk::Window window;
  Gtk::Label scaffold("page");
  PelsotBackdrop backdrop(scaffold);
  window.add(backdrop);
  window.set_default_size(300, 300);
  window.show_all();
  runUntil([] { return false; }, 300);
  // Somewhere on the pattern the colour differs from the plain background.
  Rgb background = ActiveTheme::scheme().background;
  // Only red is compared, and a difference of up to 4 is ignored as rounding. Each sample redraws
  // the whole backdrop, so both loops stop at the first pixel that differs.
  bool patterned = false;
  for (int y = 0; y < 260 && !patterned; y += 3) {
    for (int x = 0; x < 260 && !patterned; x += 3) {
      auto p = snapshotAt(backdrop, x, y);
      patterned = std::abs(p[0] - background.r) > 4;
    }
  }
  EXPECT_TRUE(patterned);
}

TEST_F(Views, LogoAndMenuIconsHaveTheirSizes) {
  BreloLogo logo(120);
  EXPECT_EQ(logo.get_accessible()->get_name(), "Brelo");
  int w = 0, h = 0;
  // The size request is set by the constructor, so no window or layout is needed.
  logo.get_size_request(w, h);
  EXPECT_EQ(w, 120);
  ChessMenuIcon chess;
  chess.get_size_request(w, h);
  EXPECT_EQ(w, 28);
  WheelMenuIcon wheel;
  wheel.get_size_request(w, h);
  EXPECT_EQ(h, 24);
}

}  // namespace
}  // namespace brelo
