// The home's room list scrolled through 500 rows, one row per frame, on the frame clock, with the
// real row (HomeRoomTile): the mascot, group avatars and direct chats with the partner's presence,
// bold titles, previews drawn as emoji text (every fifth with the drawn flag), times and badges,
// and invitations. The work of each frame (from the clock's update phase to the end of its paint)
// is measured and its distribution printed. Figures, not assertions. Needs a display:
//
//   tests/support/with-display build/home_scroll_bench
#include <gtkmm.h>

#include <string>
#include <vector>

#include "../frame_timing.h"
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

  const std::vector<double> frameMs = brelo::bench::scrollOneRowPerFrame(window, list, kRows);
  brelo::bench::printFrames(frameMs, binds, list.builtRows());
  return 0;
}
