// The virtualised list scrolled through 500 rows of the home's shape (a title, a preview line,
// a time and a badge), one row per frame, on the frame clock: the work of each frame (from the
// clock's update phase to the end of its paint) is measured and its distribution printed.
// Figures, not assertions. Needs a display:
//
//   tests/support/with-display build/kit_list_scroll_bench
#include <gtkmm.h>

#include <string>
#include <vector>

#include "../frame_timing.h"
#include "kit/virtual_list.h"

namespace {

constexpr int kRows = 500;
constexpr int kRowHeight = 72;

class Tile : public Gtk::Box {
 public:
  Tile() : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12) {
    set_border_width(12);
    for (auto* l : {&title, &preview}) {
      l->set_xalign(0);
      l->set_ellipsize(Pango::ELLIPSIZE_END);
    }
    texts.pack_start(title, Gtk::PACK_SHRINK);
    texts.pack_start(preview, Gtk::PACK_SHRINK);
    side.pack_start(time, Gtk::PACK_SHRINK);
    side.pack_start(badge, Gtk::PACK_SHRINK);
    pack_start(texts, Gtk::PACK_EXPAND_WIDGET);
    pack_end(side, Gtk::PACK_SHRINK);
    show_all();
  }
  Gtk::Box texts{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Box side{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label title, preview, time, badge;
};

}  // namespace

int main(int argc, char** argv) {
  Gtk::Main kit(argc, argv);
  Gtk::Window window;
  window.set_default_size(600, 900);
  int binds = 0;
  brelo::kit::VirtualList list(
      kRowHeight, [] { return std::make_unique<Tile>(); },
      [&](Gtk::Widget& w, std::size_t i) {
        auto& t = static_cast<Tile&>(w);
        t.title.set_markup("<b>Perchoir " + std::to_string(i) + "</b>");
        t.preview.set_text("Ana : un message assez long pour être coupé au bout de la ligne, numéro " + std::to_string(i));
        t.time.set_text(i % 2 ? "09:05" : "07/03");
        t.badge.set_text(std::to_string(i % 7));
        ++binds;
      });
  list.setCount(kRows);
  window.add(list);
  window.show_all();

  const std::vector<double> frameMs = brelo::bench::scrollOneRowPerFrame(window, list, kRows);
  brelo::bench::printFrames(frameMs, binds, list.builtRows());
  return 0;
}
