// The conversation screen on a room of 10,000 missives (in-process homeserver): how many events
// it loads to open and after its history loaders, then the timeline scrolled up and back down on
// the frame clock, twice, a fixed distance per frame: each frame's work (from the clock's update
// phase to the end of its paint), the row widgets alive, and the resident memory at each turn.
// Figures, not assertions. Needs a display:
//
//   tests/support/with-display build/chat_scroll_bench [missives] [pixels per frame]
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
#include "screens/chat_screen.h"
#include "services/session/matrix_service.h"
#include "theme/pelsot_theme.h"

namespace {

using namespace std::chrono_literals;
using brelo::kit::runUntil;
using brelo::kit::runUntilDone;

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct FrameTimes {
  gint64 start = 0;
  bool recording = false;
  std::vector<double> ms;
};

void report(const char* what, std::vector<double> frames) {
  std::sort(frames.begin(), frames.end());
  const double mean = std::accumulate(frames.begin(), frames.end(), 0.0) / std::max<std::size_t>(1, frames.size());
  auto pct = [&](double p) {
    return frames.empty() ? 0.0 : frames[std::min(frames.size() - 1, static_cast<std::size_t>(p * frames.size()))];
  };
  std::printf("%s: %zu frames, mean %.2f ms, median %.2f, p99 %.2f, max %.2f, over 16 ms: %ld\n", what, frames.size(),
              mean, pct(0.5), pct(0.99), frames.empty() ? 0.0 : frames.back(),
              static_cast<long>(std::count_if(frames.begin(), frames.end(), [](double v) { return v > 16.0; })));
}

}  // namespace

int main(int argc, char** argv) {
  const int missives = argc > 1 ? std::atoi(argv[1]) : 10000;
  const double step = argc > 2 ? std::atof(argv[2]) : 120;
  g_setenv("GDK_CORE_DEVICE_EVENTS", "1", TRUE);
  Gtk::Main gtk(argc, argv);
  brelo::ActiveTheme::apply(brelo::Brightness::light);

  brelo::devserver::Options options;
  options.registrationTokens = {"banc"};
  auto server = brelo::devserver::Server::start(options);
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
  for (int i = 1; i <= missives; ++i) {
    std::string text = "Missive " + std::to_string(i);
    if (i % 3 == 0) text += " — un peu plus longue, pour qu’elle passe sur deux lignes dans la bulle de la conversation";
    if (i % 7 == 0) text += "\net une deuxième ligne";
    runUntilDone(other.sendText(room, text));
  }
  std::printf("room of %d missives written in %.1f s\n", missives,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - writing).count());
  runUntilDone(other.invite(room, rose->client().userId()));
  runUntilDone(rose->client().joinRoom(room));
  runUntil([&] { auto* r = rose->client().room(room); return r && r->timeline().remoteCount() > 0; }, 30000);

  Gtk::Window window;
  window.set_default_size(600, 900);
  brelo::kit::WindowLayers layers(std::make_unique<Gtk::Label>("accueil"));
  layers.attachTo(window);
  window.show_all();
  runUntil([&] { return window.get_mapped(); }, 5000);

  const double before = residentMiB();
  const auto opening = std::chrono::steady_clock::now();
  auto screen = std::make_unique<brelo::ChatScreen>(*rose, room);
  brelo::ChatScreen* chat = screen.get();
  (void)layers.navigator().push(std::move(screen));
  runUntil([&] { return chat->timelineLoaded() && chat->list()->builtRows() > 3; }, 30000);
  std::printf("opened in %.0f ms with %zu events loaded, %zu rows\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opening).count(),
              rose->client().room(room)->timeline().remoteCount(), chat->rows().size());
  runUntil([&] { return chat->historyComplete(); }, 120000);
  std::printf("history loaders done: %zu of the room's events loaded, %zu rows, resident %.0f MiB (%.0f before)\n",
              rose->client().room(room)->timeline().remoteCount(), chat->rows().size(), residentMiB(), before);

  // Frame timing on the window's frame clock.
  FrameTimes times;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window.gobj()));
  g_signal_connect(clock, "update", G_CALLBACK(+[](GdkFrameClock*, gpointer d) {
                     static_cast<FrameTimes*>(d)->start = g_get_monotonic_time();
                   }),
                   &times);
  g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer d) {
                     auto* t = static_cast<FrameTimes*>(d);
                     if (t->recording && t->start)
                       t->ms.push_back(static_cast<double>(g_get_monotonic_time() - t->start) / 1000.0);
                     t->start = 0;
                   }),
                   &times);

  struct Scroll {
    brelo::kit::ReversedList* list;
    double step;
    double target;
    bool done = false;
  };
  const double far = std::min(60000.0, chat->list()->maxOffset());
  std::vector<double> up, down;
  for (int turn = 0; turn < 2; ++turn) {
    for (bool goingUp : {true, false}) {
      Scroll scroll{chat->list(), goingUp ? step : -step, goingUp ? far : 0.0};
      times.ms.clear();
      times.recording = true;
      gtk_widget_add_tick_callback(
          GTK_WIDGET(window.gobj()),
          [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
            auto* s = static_cast<Scroll*>(data);
            const double next = s->list->offset() + s->step;
            s->list->jumpTo(s->step > 0 ? std::min(next, s->target) : std::max(next, s->target));
            s->done = s->step > 0 ? s->list->offset() >= s->target - 0.5 : s->list->offset() <= s->target + 0.5;
            return s->done ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
          },
          &scroll, nullptr);
      while (!scroll.done) Gtk::Main::iteration(true);
      for (int i = 0; i < 5; ++i) Gtk::Main::iteration(false);
      times.recording = false;
      (goingUp ? up : down).insert((goingUp ? up : down).end(), times.ms.begin(), times.ms.end());
      std::printf("turn %d %s to %.0f px: row widgets %zu, resident %.0f MiB\n", turn + 1, goingUp ? "up" : "down",
                  scroll.target, chat->list()->builtRows(), residentMiB());
    }
  }
  report("scrolling up (older)", up);
  report("scrolling down (newer)", down);
  (void)layers.navigator().maybePop();
  brelo::kit::runPending();
  server->stop();
  return 0;
}
