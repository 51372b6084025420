#pragma once
// The frame-clock loop of the list benchmarks: a virtualised list scrolled one row further at
// every frame of its window, to its last row, with the work of each frame (from the clock's
// update phase to the end of its paint) measured; then the distribution printed. Figures, not
// assertions; needs a display.

#include <gtkmm.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <utility>
#include <vector>

#include "kit/virtual_list.h"

namespace brelo::bench {

// Scrolls `list`, shown in `window`, one row per frame until row `rows`; answers the work of
// each frame in milliseconds.
inline std::vector<double> scrollOneRowPerFrame(Gtk::Window& window, kit::VirtualList& list, std::size_t rows) {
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
  struct Scroll {
    kit::VirtualList* list;
    std::size_t* top;
    std::size_t rows;
  };
  sigc::connection mapped = window.signal_map_event().connect([&](GdkEventAny*) {
    clock = gtk_widget_get_frame_clock(GTK_WIDGET(window.gobj()));
    g_signal_connect(clock, "update", G_CALLBACK(+begin), &start);
    g_signal_connect(clock, "after-paint", G_CALLBACK(+end), &after);
    // One row further at every frame, to the end of the list.
    gtk_widget_add_tick_callback(
        GTK_WIDGET(window.gobj()),
        [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
          auto* state = static_cast<Scroll*>(data);
          state->list->scrollToIndex(++*state->top);
          return *state->top < state->rows ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        new Scroll{&list, &top, rows}, nullptr);
    return false;
  });
  Glib::signal_timeout().connect(
      [&] {
        if (top >= rows) done = true;
        return !done;
      },
      50);
  while (!done) Gtk::Main::iteration(true);
  for (int i = 0; i < 10; ++i) Gtk::Main::iteration(false);
  // The window and its clock outlive this call: they must not reach its locals any more.
  mapped.disconnect();
  if (clock) {
    g_signal_handlers_disconnect_by_data(clock, &start);
    g_signal_handlers_disconnect_by_data(clock, &after);
  }
  return frameMs;
}

// Prints the frames' count and distribution, with the rows bound and the row widgets built.
inline void printFrames(std::vector<double> frameMs, int binds, std::size_t rowWidgets) {
  std::sort(frameMs.begin(), frameMs.end());
  const double mean = std::accumulate(frameMs.begin(), frameMs.end(), 0.0) / std::max<std::size_t>(1, frameMs.size());
  auto pct = [&](double p) {
    return frameMs.empty() ? 0.0 : frameMs[std::min(frameMs.size() - 1, static_cast<std::size_t>(p * frameMs.size()))];
  };
  std::printf("frames %zu, rows bound %d, row widgets %zu\n", frameMs.size(), binds, rowWidgets);
  std::printf("frame work ms: mean %.2f, median %.2f, p99 %.2f, max %.2f, frames over 16 ms: %ld\n", mean, pct(0.5),
              pct(0.99), frameMs.empty() ? 0.0 : frameMs.back(),
              static_cast<long>(std::count_if(frameMs.begin(), frameMs.end(), [](double ms) { return ms > 16.0; })));
}

}  // namespace brelo::bench
