// The unlock and start-up failure screens: a centred column at most 360 logical pixels wide,
// which fits the window's 400 px minimum, and the unlock screen's dove at 56 logical pixels.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <memory>

#include "kit/main_loop.h"
#include "screens/startup_failure_screen.h"
#include "screens/unlock_screen.h"

namespace brelo {
namespace {

using kit::runUntil;

// Builds either screen with callbacks that do nothing, then measures it as GTK lays it out. The
// width test puts one screen in a wide window and then a narrow one and compares its column with
// the expected width; the other test reads the font size from the text layout of the unlock
// screen's first label.
std::unique_ptr<Gtk::Widget> makeScreen(bool unlock) {
  if (unlock)
    return std::make_unique<UnlockScreen>([](std::string) -> kit::Task<bool> { co_return false; }, [] {});
  return std::make_unique<StartupFailureScreen>(
      "Étape « préparation du bureau » : Clé du coffre introuvable dans le système", "/tmp/journal.txt", [] {});
}

// Relies on the screen being a Gtk::Box whose first child is the column; a screen of another type
// makes the reference cast throw std::bad_cast.
Gtk::Widget& columnOf(Gtk::Widget& screen) {
  return *dynamic_cast<Gtk::Box&>(screen).get_children().front();
}

TEST(ScreenLayout, TheColumnIsAtMost360WideAndFitsTheNarrowestWindow) {
  gtk_init(nullptr, nullptr);
  for (bool unlock : {true, false}) {
    SCOPED_TRACE(unlock ? "unlock" : "failure");
    auto screen = makeScreen(unlock);
    int minimum = 0, natural = 0;
    screen->get_preferred_width(minimum, natural);
    EXPECT_LE(minimum, 400) << "the screen fits the window's minimum width";

    struct Case {
      int windowWidth;
      int expectedColumn;
    };
    // At 800 the column stops at its limit of 360; at 400 the margins leave 352, below the limit,
    // so it follows the window.
    for (const Case& c : {Case{800, 360}, Case{400, 400 - 48}}) {
      Gtk::Window window;
      window.set_default_size(c.windowWidth, 600);
      window.add(*screen);
      window.show_all();
      ASSERT_TRUE(runUntil([&] { return window.get_mapped() && screen->get_allocated_width() == c.windowWidth; }, 5000))
          << screen->get_allocated_width();
      EXPECT_EQ(columnOf(*screen).get_allocated_width(), c.expectedColumn) << "in a window " << c.windowWidth;
      // The screen outlives each window and is used again in the next, so it is taken out before
      // this window is destroyed.
      window.remove();
    }
  }
}

TEST(ScreenLayout, TheDoveIs56LogicalPixels) {
  gtk_init(nullptr, nullptr);
  auto screen = makeScreen(true);
  auto* column = dynamic_cast<Gtk::Box*>(&columnOf(*screen));
  ASSERT_NE(column, nullptr);
  auto* dove = dynamic_cast<Gtk::Label*>(column->get_children().front());
  ASSERT_NE(dove, nullptr);
  EXPECT_EQ(dove->get_text(), "🕊️");
  // The font size the label lays out with: absolute (device units), not points.
  PangoLayout* layout = gtk_label_get_layout(dove->gobj());
  PangoAttrList* attributes = pango_layout_get_attributes(layout);
  ASSERT_NE(attributes, nullptr);
  // The iterator starts on the first range of the text, where the dove is. It is owned here and
  // destroyed at the end; the attribute list still belongs to the layout.
  PangoAttrIterator* it = pango_attr_list_get_iterator(attributes);
  PangoAttribute* absolute = pango_attr_iterator_get(it, PANGO_ATTR_ABSOLUTE_SIZE);
  PangoAttribute* points = pango_attr_iterator_get(it, PANGO_ATTR_SIZE);
  ASSERT_NE(absolute, nullptr);
  // Pango stores sizes in units of 1/1024, so 56 pixels are 57344.
  EXPECT_EQ(reinterpret_cast<PangoAttrSize*>(absolute)->size, 56 * PANGO_SCALE);
  // A size in points would scale with the screen's font resolution, so none may be set beside the
  // absolute one.
  EXPECT_EQ(points, nullptr);
  pango_attr_iterator_destroy(it);
}

}  // namespace
}  // namespace brelo
