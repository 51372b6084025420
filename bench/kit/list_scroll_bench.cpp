// The virtualised list scrolled through 500 rows of the home's shape (a title, a preview line,
// a time and a badge), one row per frame, on the frame clock: the work of each frame (from the
// clock's update phase to the end of its paint) is measured and its distribution printed.
// Figures, not assertions. Needs a display:
//
//   tests/support/with-display build/kit_list_scroll_bench
#include <gtkmm.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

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

  std::vector<double> frameMs;
  gint64 start = 0;
  std::size_t top = 0;
  bool done = false;
  GdkFrameClock* clock = nullptr;
  auto begin = [](GdkFrameClock*, gpointer data) { *static_cast<gint64*>(data) = g_get_monotonic_time(); };
  struct After {
    gint64* start;
    std::vector<double>* frames;
  } after{&start, &frameMs};
  auto end = [](GdkFrameClock*, gpointer data) {
    auto* a = static_cast<After*>(data);
    if (*a->start) a->frames->push_back(static_cast<double>(g_get_monotonic_time() - *a->start) / 1000.0);
    *a->start = 0;
  };
  window.signal_map_event().connect([&](GdkEventAny*) {
    clock = gtk_widget_get_frame_clock(GTK_WIDGET(window.gobj()));
    g_signal_connect(clock, "update", G_CALLBACK(+begin), &start);
    g_signal_connect(clock, "after-paint", G_CALLBACK(+end), &after);
    // One row further at every frame, to the end of the list.
    gtk_widget_add_tick_callback(
        GTK_WIDGET(window.gobj()),
        [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
          auto* state = static_cast<std::pair<brelo::kit::VirtualList*, std::size_t*>*>(data);
          state->first->scrollToIndex(++*state->second);
          return *state->second < kRows ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        new std::pair<brelo::kit::VirtualList*, std::size_t*>(&list, &top), nullptr);
    return false;
  });
  Glib::signal_timeout().connect(
      [&] {
        if (top >= kRows) done = true;
        return !done;
      },
      50);
  while (!done) Gtk::Main::iteration(true);
  for (int i = 0; i < 10; ++i) Gtk::Main::iteration(false);

  std::sort(frameMs.begin(), frameMs.end());
  const double mean = std::accumulate(frameMs.begin(), frameMs.end(), 0.0) / std::max<std::size_t>(1, frameMs.size());
  auto pct = [&](double p) { return frameMs.empty() ? 0.0 : frameMs[std::min(frameMs.size() - 1, static_cast<std::size_t>(p * frameMs.size()))]; };
  std::printf("frames %zu, rows bound %d, row widgets %zu\n", frameMs.size(), binds, list.builtRows());
  std::printf("frame work ms: mean %.2f, median %.2f, p99 %.2f, max %.2f, frames over 16 ms: %ld\n", mean, pct(0.5),
              pct(0.99), frameMs.empty() ? 0.0 : frameMs.back(),
              static_cast<long>(std::count_if(frameMs.begin(), frameMs.end(), [](double ms) { return ms > 16.0; })));
  return 0;
}
