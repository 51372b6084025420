// The conversation screen on a room of 10,000 missives (in-process homeserver): how many events
// it loads to open and after its history loaders, then the timeline scrolled up and back down on
// the frame clock, twice, a fixed distance per frame: each frame's work (from the clock's update
// phase to the end of its paint), the row widgets alive, and the resident memory at each turn.
// Figures, not assertions. Needs a display:
//
//   tests/support/with-display build/chat_scroll_bench [missives] [pixels per frame] [turns]
//
// BANC_SANS_SYNC=1 stops the reader's syncs while scrolling (they otherwise wait on the server
// and come back when something happens, as from a real server); BANC_AHEAD=<px> sets how far
// beyond the view the rows are built between frames (0: none).
#include <gtkmm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devserver.h"
#include "kit/main_loop.h"
#include "kit/navigator.h"
#include "kit/reversed_list.h"
#include "kit/window_layers.h"
#include "matrix/client.h"
#include "matrix/room.h"
#include "matrix/store.h"
#include "screens/chat/chat_parts.h"
#include "screens/chat/chat_screen.h"
#include "services/session/matrix_service.h"
#include "theme/pelsot_theme.h"

namespace {

using namespace std::chrono_literals;
using brelo::kit::runUntil;
using brelo::kit::runUntilDone;

// The kernel gives statm in pages, total size first and resident second, so the page size turns it
// into bytes: 25,600 pages of 4,096 bytes make 100 MiB. If the file can't be read, the answer is
// 0.
double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One frame's work on the frame clock, split by phase: update (the scroll itself, rows built as
// they come into view), layout (sizes and allocation) and paint.
struct Frame {
  // Milliseconds. The phases share their boundaries, so update, layout and paint add up to total.
  double total = 0, update = 0, layout = 0, paint = 0;
};

// Filled by the four clock handlers connected in main, which get its address as their data. The
// stamps are monotonic microseconds, and 0 means that the phase has not been seen in the current
// frame.
struct FrameTimes {
  gint64 start = 0, layout = 0, paint = 0;
  bool recording = false;
  std::vector<Frame> frames;
};

// Prints the mean of each phase twice, over all the frames and over the slow ones alone. A frame
// is slow by its total, so a phase can look small there when another one made the frame late.
void reportPhases(const char* what, const std::vector<Frame>& frames) {
  Frame all, slow;
  std::size_t slowCount = 0;
  for (const Frame& f : frames) {
    all.update += f.update, all.layout += f.layout, all.paint += f.paint;
    if (f.total > 16.0) ++slowCount, slow.update += f.update, slow.layout += f.layout, slow.paint += f.paint;
  }
  // At least 1, so that with no frames, or no slow ones, the means print as 0 instead of dividing
  // by zero.
  const double n = static_cast<double>(std::max<std::size_t>(1, frames.size()));
  const double m = static_cast<double>(std::max<std::size_t>(1, slowCount));
  std::printf("  %s phases, mean: update %.2f, layout %.2f, paint %.2f ms; frames over 16 ms: update %.2f, layout %.2f, "
              "paint %.2f ms\n",
              what, all.update / n, all.layout / n, all.paint / n, slow.update / m, slow.layout / m, slow.paint / m);
}

// Sorts a copy of the totals, which the percentiles and the maximum (the last element) rely on,
// then hands the untouched frames on for the split by phase.
void report(const char* what, const std::vector<Frame>& all) {
  std::vector<double> frames;
  for (const Frame& f : all) frames.push_back(f.total);
  std::sort(frames.begin(), frames.end());
  const double mean = std::accumulate(frames.begin(), frames.end(), 0.0) / std::max<std::size_t>(1, frames.size());
  // Takes the element at p times the count, rounded down, without interpolation: for 250 frames
  // p99 is index 247, the third slowest. The bound keeps the index inside the list, and an empty
  // list gives 0.
  auto pct = [&](double p) {
    return frames.empty() ? 0.0 : frames[std::min(frames.size() - 1, static_cast<std::size_t>(p * frames.size()))];
  };
  std::printf("%s: %zu frames, mean %.2f ms, median %.2f, p99 %.2f, max %.2f, over 16 ms: %ld\n", what, frames.size(),
              mean, pct(0.5), pct(0.99), frames.empty() ? 0.0 : frames.back(),
              static_cast<long>(std::count_if(frames.begin(), frames.end(), [](double v) { return v > 16.0; })));
  reportPhases(what, all);
}

}  // namespace

int main(int argc, char** argv) {
  const int missives = argc > 1 ? std::atoi(argv[1]) : 10000;
  const double step = argc > 2 ? std::atof(argv[2]) : 120;
  const int turns = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
  // One line at a time, so a profiler can be attached when the scrolling starts.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // GDK reads this while opening the display, so it has to be set before Gtk::Main is constructed.
  g_setenv("GDK_CORE_DEVICE_EVENTS", "1", TRUE);
  Gtk::Main gtk(argc, argv);
  brelo::ActiveTheme::apply(brelo::Brightness::light);

  brelo::devserver::Options options;
  // The same token that the accounts present when they register below.
  options.registrationTokens = {"banc"};
  auto server = brelo::devserver::Server::start(options);
  // Makes one account with its own in-memory store and runs the main loop until it is registered,
  // so the caller gets a service ready to use.
  auto service = [&](const std::string& name) {
    brelo::MatrixService::Options o;
    o.config = brelo::SessionConfig{server->baseUrl(), "localhost", "https://dl.example", "0.1.0"};
    auto s = brelo::MatrixService::createWith(std::make_unique<brelo::matrix::MemoryStore>(), std::move(o));
    runUntilDone(s->registerAccount(name, "mot-de-passe-long", "banc"));
    return s;
  };
  auto rose = service("rose" + std::to_string(getpid()));
  auto bo = service("bo" + std::to_string(getpid()));
  auto& other = bo->client();
  const std::string room =
      runUntilDone(other.createRoom(nlohmann::json{{"name", "Dix mille"}, {"preset", "private_chat"}}));
  const auto writing = std::chrono::steady_clock::now();
  // Each send is finished before the next begins, so the room keeps the numbering order. The texts
  // vary the row heights: 3 is long, 7 has a line break, 21 has both.
  for (int i = 1; i <= missives; ++i) {
    std::string text = "Missive " + std::to_string(i);
    if (i % 3 == 0) text += " — un peu plus longue, pour qu’elle passe sur deux lignes dans la bulle de la conversation";
    if (i % 7 == 0) text += "\net une deuxième ligne";
    runUntilDone(other.sendText(room, text));
  }
  std::printf("room of %d missives written in %.1f s\n", missives,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - writing).count());
  // The reader is invited only once everything is written, so the missives are already history
  // when it joins. The invitation must come before the join, since the private_chat preset makes
  // the room invite-only.
  runUntilDone(other.invite(room, rose->client().userId()));
  runUntilDone(rose->client().joinRoom(room));
  // The room may still be null just after the join, until a sync brings it in; the wait ends once
  // it holds at least one event from the server.
  runUntil([&] { auto* r = rose->client().room(room); return r && r->timeline().remoteCount() > 0; }, 30000);
  std::printf("joined after %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - writing).count());

  Gtk::Window window;
  window.set_default_size(600, 900);
  brelo::kit::WindowLayers layers(std::make_unique<Gtk::Label>("accueil"));
  layers.attachTo(window);
  window.show_all();
  runUntil([&] { return window.get_mapped(); }, 5000);

  const double before = residentMiB();
  const auto opening = std::chrono::steady_clock::now();
  auto screen = brelo::makeChatScreen(*rose, room);
  // Taken before the move below empties the unique_ptr; the bench reads the screen through it
  // until the scrolling is reported.
  brelo::ChatScreen* chat = screen.get();
  (void)layers.navigator().push(std::move(screen));
  runUntil([&] { return chat->timelineLoaded() && chat->list()->builtRows() > 3; }, 30000);
  std::printf("opened in %.0f ms with %zu events loaded, %zu rows\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opening).count(),
              rose->client().room(room)->timeline().remoteCount(), chat->rows().size());
  // The scroll range is read from the list further down, so the history has to be in place first,
  // or the passes would cover less of it.
  runUntil([&] { return chat->historyComplete(); }, 120000);
  std::printf("history loaders done after %.1f s: %zu of the room's events loaded, %zu rows, resident %.0f MiB (%.0f before)\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - opening).count(),
              rose->client().room(room)->timeline().remoteCount(), chat->rows().size(), residentMiB(), before);

  // Frame timing on the window's frame clock.
  FrameTimes times;
  // A widget has a frame clock only once it is realized, hence the wait for the mapped window
  // above.
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window.gobj()));
  // Signal handlers run in the order they were connected, so this one, connected before the
  // scroll's tick callback is added, stamps the start before the scroll's work.
  g_signal_connect(clock, "update", G_CALLBACK(+[](GdkFrameClock*, gpointer d) {
                     static_cast<FrameTimes*>(d)->start = g_get_monotonic_time();
                   }),
                   &times);
  g_signal_connect(clock, "layout", G_CALLBACK(+[](GdkFrameClock*, gpointer d) {
                     static_cast<FrameTimes*>(d)->layout = g_get_monotonic_time();
                   }),
                   &times);
  g_signal_connect(clock, "paint", G_CALLBACK(+[](GdkFrameClock*, gpointer d) {
                     static_cast<FrameTimes*>(d)->paint = g_get_monotonic_time();
                   }),
                   &times);
  g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer d) {
                     auto* t = static_cast<FrameTimes*>(d);
                     const gint64 end = g_get_monotonic_time();
                     // Without a start stamp the frame had no update phase and can't be measured,
                     // so it is left out.
                     if (t->recording && t->start) {
                       auto ms = [](gint64 from, gint64 to) { return static_cast<double>(to - from) / 1000.0; };
                       // A phase without a stamp of its own takes the previous boundary, and its
                       // time falls to the next phase. With start 1000, layout 3000, no paint and
                       // end 9000 µs, paint begins at 3000: update 2 ms, layout 0, paint 6.
                       const gint64 layout = t->layout >= t->start ? t->layout : t->start;
                       const gint64 paint = t->paint >= layout ? t->paint : layout;
                       t->frames.push_back({ms(t->start, end), ms(t->start, layout), ms(layout, paint), ms(paint, end)});
                     }
                     // Cleared even when not recording, so that a stamp from this frame can't be
                     // taken for one of the next.
                     t->start = t->layout = t->paint = 0;
                   }),
                   &times);

  // One pass of the scroll, shared between the tick callback, which sets done, and the loop in
  // main that waits for it. The step is signed: positive goes towards older missives.
  struct Scroll {
    brelo::kit::ReversedList* list;
    double step;
    double target;
    bool done = false;
  };
  // Read once, so each turn covers the same distance. At the default 120 px per frame, the 60,000
  // px cap means 500 steps each way.
  const double far = std::min(60000.0, chat->list()->maxOffset());
  // The writer's own syncs are not part of the screen under test.
  other.stopSync();
  // The variable's presence is what counts: even BANC_SANS_SYNC=0 stops the syncs.
  if (g_getenv("BANC_SANS_SYNC")) rose->client().stopSync();
  if (const char* ahead = g_getenv("BANC_AHEAD")) chat->list()->setBuildAhead(std::atoi(ahead), 8);
  std::printf("scrolling (process %d)\n", static_cast<int>(getpid()));
  std::vector<Frame> up, down;
  // Screen updates while scrolling (syncs, receipts): each recomputes the rows.
  int updates = 0;
  auto counting = chat->updated().addListener([&] { ++updates; });
  for (int turn = 0; turn < turns; ++turn) {
    for (bool goingUp : {true, false}) {
      Scroll scroll{chat->list(), goingUp ? step : -step, goingUp ? far : 0.0};
      // Each pass starts from an empty list, because its frames are appended to up or down
      // afterwards and would otherwise be counted again.
      times.frames.clear();
      times.recording = true;
      // The callback keeps the address of scroll, a local of this pass. The loop below therefore
      // must not end before done is set, which is also when the callback removes itself.
      gtk_widget_add_tick_callback(
          GTK_WIDGET(window.gobj()),
          [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
            auto* s = static_cast<Scroll*>(data);
            const double next = s->list->offset() + s->step;
            // The last step is cut to the target: from 59,950 with a step of 120 and a target of
            // 60,000, it goes to 60,000.
            s->list->jumpTo(s->step > 0 ? std::min(next, s->target) : std::max(next, s->target));
            // Compares the offset the list really reached, with half a pixel of tolerance for
            // rounding.
            s->done = s->step > 0 ? s->list->offset() >= s->target - 0.5 : s->list->offset() <= s->target + 0.5;
            return s->done ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
          },
          &scroll, nullptr);
      while (!scroll.done) Gtk::Main::iteration(true);
      // The callback sets done during the update phase, before that frame's after-paint. These
      // non-blocking turns of the loop let pending work finish while recording is still on.
      for (int i = 0; i < 5; ++i) Gtk::Main::iteration(false);
      times.recording = false;
      (goingUp ? up : down).insert((goingUp ? up : down).end(), times.frames.begin(), times.frames.end());
      std::printf("turn %d %s to %.0f px: row widgets %zu, resident %.0f MiB\n", turn + 1, goingUp ? "up" : "down",
                  scroll.target, chat->list()->builtRows(), residentMiB());
    }
  }
  std::printf("screen updates while scrolling: %d; rows built %zu, of which ahead of the view %zu\n", updates,
              chat->list()->rowsBuiltInAll(), chat->list()->rowsBuiltAhead());
  report("scrolling up (older)", up);
  report("scrolling down (newer)", down);
  (void)layers.navigator().maybePop();
  // Runs what closing the screen has queued while the server is still up.
  brelo::kit::runPending();
  server->stop();
  return 0;
}
