// The wheel's spin show and the feather rain on the frame clock, and memory over many spins.
//
//   tests/support/with-display build/games_show_bench [options] [spins]
//
// One spin of a wheel of `options` (default 20) plays in a 600 × 900 window for its whole
// duration (6000 ms), then its feathers fall (3800 ms). For each phase: the frames drawn, their
// rate, the work of each frame (from the clock's update phase to the end of its paint) and the
// intervals between frames. Then `spins` (default 100) shows are made, run for 30 frames and
// closed in turn, with the resident memory printed every 10. Figures, not assertions.
#include <gtkmm.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "kit/main_loop.h"
#include "l10n/langue.h"
#include "screens/wheel/wheel_view.h"
#include "services/games/wheel_service.h"
#include "theme/pelsot_theme.h"

using namespace brelo;

namespace {

long residentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Phase {
  std::vector<double> workMs;
  std::vector<double> intervalMs;
  gint64 first = 0, last = 0;
};

void print(const char* name, Phase p) {
  auto& w = p.workMs;
  auto& iv = p.intervalMs;
  std::sort(w.begin(), w.end());
  std::sort(iv.begin(), iv.end());
  auto pct = [](const std::vector<double>& v, double q) {
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
  };
  const double seconds = (p.last - p.first) / 1e6;
  const double mean = w.empty() ? 0 : std::accumulate(w.begin(), w.end(), 0.0) / w.size();
  std::printf("%s: %zu frames in %.2f s (%.1f fps)\n", name, w.size(), seconds, seconds > 0 ? (w.size() - 1) / seconds : 0);
  std::printf("  frame work ms: mean %.2f, median %.2f, p99 %.2f, max %.2f, over 16 ms: %ld\n", mean, pct(w, 0.5),
              pct(w, 0.99), w.empty() ? 0 : w.back(),
              static_cast<long>(std::count_if(w.begin(), w.end(), [](double ms) { return ms > 16.0; })));
  std::printf("  frame interval ms: median %.2f, p99 %.2f, max %.2f, over 20 ms: %ld\n", pct(iv, 0.5), pct(iv, 0.99),
              iv.empty() ? 0 : iv.back(),
              static_cast<long>(std::count_if(iv.begin(), iv.end(), [](double ms) { return ms > 20.0; })));
}

games::WheelSpin spinOf(int options, int result, int durationMs) {
  games::Wheel wheel;
  wheel.title = "Qui choisit le film ce soir ?";
  for (int i = 0; i < options; ++i) wheel.options.push_back("Choix numéro " + std::to_string(i + 1));
  wheel.respin = true;
  games::WheelSpin spin;
  spin.wheel = wheel;
  spin.wheelEventId = "$roue";
  spin.result = result % options;
  spin.turns = 8;
  spin.offset = 0.2;
  spin.durationMs = durationMs;
  return spin;
}

}  // namespace

int main(int argc, char** argv) {
  const int options = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
  const int spins = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int gtkArgc = 1;
  Gtk::Main gtk(gtkArgc, argv);
  Langue::current().set("fr");
  ActiveTheme::apply(Brightness::light);

  Gtk::Window window;
  window.set_default_size(600, 900);
  bool closed = false;
  auto show = std::make_unique<wheel::WheelShow>(spinOf(options, 7, 6000), "Alice", [&] { closed = true; });
  window.add(*show);
  window.show_all();

  // Frame work: from the clock's update phase to the end of its paint; the phase is the show's.
  Phase spinPhase, rainPhase;
  struct Probe {
    wheel::WheelShow* show;
    Phase* spin;
    Phase* rain;
    gint64 start = 0;
    gint64 previous = 0;
  } probe{show.get(), &spinPhase, &rainPhase};
  Gtk::Main::iteration(false);
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window.gobj()));
  while (!clock) {
    Gtk::Main::iteration(true);
    clock = gtk_widget_get_frame_clock(GTK_WIDGET(window.gobj()));
  }
  g_signal_connect(clock, "update", G_CALLBACK(+[](GdkFrameClock*, gpointer d) {
                     static_cast<Probe*>(d)->start = g_get_monotonic_time();
                   }),
                   &probe);
  g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer d) {
                     auto* p = static_cast<Probe*>(d);
                     if (!p->start) return;
                     const gint64 now = g_get_monotonic_time();
                     Phase* phase = p->show->done() ? p->rain : p->spin;
                     if (p->show->done() && p->show->featherProgress() <= 0) phase = nullptr;
                     if (phase && (p->show->angle() > 0 || p->show->done())) {
                       phase->workMs.push_back((now - p->start) / 1000.0);
                       if (!phase->first) phase->first = now;
                       if (p->previous && phase->last) phase->intervalMs.push_back((now - p->previous) / 1000.0);
                       phase->last = now;
                     }
                     p->previous = now;
                     p->start = 0;
                   }),
                   &probe);
  // The spin, then the feathers to their end (the show keeps its last frame afterwards).
  kit::runUntil([&] { return show->done() && show->featherProgress() >= 1.0; }, 30000);
  g_signal_handlers_disconnect_by_data(clock, &probe);
  std::printf("wheel of %d options, spin %d ms, window 600 x 900\n", options, show->spin().durationMs);
  print("spin show", spinPhase);
  print("feather rain", rainPhase);
  window.remove();
  show.reset();

  // Memory over many shows: each made, run for 30 frames, closed.
  std::printf("memory over %d spins (30 frames each):\n", spins);
  for (int i = 0; i < spins; ++i) {
    auto s = std::make_unique<wheel::WheelShow>(spinOf(options, i, 3000), "Alice", [] {});
    auto each = std::make_unique<Gtk::Window>();
    each->set_default_size(600, 900);
    each->add(*s);
    each->show_all();
    // 30 frames of the show, counted on its own frame clock.
    int frames = 0;
    const guint tick = gtk_widget_add_tick_callback(
        GTK_WIDGET(s->gobj()),
        [](GtkWidget*, GdkFrameClock*, gpointer d) -> gboolean {
          ++*static_cast<int*>(d);
          return G_SOURCE_CONTINUE;
        },
        &frames, nullptr);
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (frames < 30 && g_get_monotonic_time() < deadline) Gtk::Main::iteration(true);
    gtk_widget_remove_tick_callback(GTK_WIDGET(s->gobj()), tick);
    each->remove();
    s.reset();
    each.reset();
    int spare = 0;
    while (Gtk::Main::events_pending() && spare < 1000) { Gtk::Main::iteration(false); ++spare; }
    if (spare >= 1000) std::printf("  (still busy after 1000 turns of the loop)\n");
    if (i == 0 || (i + 1) % 10 == 0 || i + 1 == spins) std::printf("  after %3d: %ld kB resident (%d frames)\n", i + 1, residentKb(), frames);
  }
  (void)closed;
  return 0;
}
