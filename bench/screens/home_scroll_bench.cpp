// The home's room list scrolled through 500 rows, one row per frame, on the frame clock, with the
// real row (HomeRoomTile): the mascot, group avatars and direct chats with the partner's presence,
// bold titles, previews drawn as emoji text (every fifth with the drawn flag), times and badges,
// and invitations. The work of each frame (from the clock's update phase to the end of its paint)
// is measured and its distribution printed. Figures, not assertions. Needs a display:
//
//   tests/support/with-display build/home_scroll_bench
#include <gtkmm.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "kit/virtual_list.h"
#include "matrix/client.h"
#include "matrix/store.h"
#include "screens/home_room_tile.h"
#include "theme/pelsot_theme.h"
#include "views/emoji_text.h"

namespace {

constexpr int kRows = 500;
constexpr int kRowHeight = 72;

std::vector<brelo::RoomRow> rows() {
  std::vector<brelo::RoomRow> out;
  for (int i = 0; i < kRows; ++i) {
    brelo::RoomRow row;
    row.roomId = "!r" + std::to_string(i) + ":localhost";
    row.nest = i == 0;
    row.claims = i == 7;
    row.invitation = i % 50 == 3;
    row.title = row.nest ? "Nid personnel 🪺" : "Perchoir " + std::to_string(i);
    if (i % 3 == 1) row.partner = "@ami" + std::to_string(i) + ":localhost";
    row.bold = row.invitation || i % 4 == 0;
    row.subtitle = row.invitation ? "Un contact t’invite à rejoindre son perchoir"
                                  : "Ana : un message assez long pour être coupé au bout de la ligne " +
                                        (i % 5 == 0 ? std::string(brelo::kTexasFlagSequence) + " " : std::string()) +
                                        std::to_string(i);
    row.time = i % 2 ? "09:05" : "07/03";
    row.badge = i % 7;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Gtk::Main kit(argc, argv);
  brelo::ActiveTheme::apply(brelo::Brightness::light);
  // A client without a session: presence stays unknown and no picture is fetched.
  brelo::matrix::Client client(std::make_unique<brelo::matrix::MemoryStore>());
  const std::vector<brelo::RoomRow> data = rows();
  Gtk::Window window;
  window.set_default_size(600, 900);
  int binds = 0;
  auto nothing = [](const std::string&) {};
  brelo::kit::VirtualList list(
      kRowHeight, [&] { return std::make_unique<brelo::HomeRoomTile>(client, nothing, nothing); },
      [&](Gtk::Widget& w, std::size_t i) {
        static_cast<brelo::HomeRoomTile&>(w).show(data[i]);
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
