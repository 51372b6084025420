// The chess screen, two figures (needs a display; not run by CTest):
//
//   tests/support/with-display build/bench/games/chess_screen_bench [moves] [drag frames]
//
// 1. A move's round trip: two users of the in-process homeserver (loopback), each with the chess
//    screen of one game in a window of their own, in an end-to-end encrypted room. A move is
//    played on one board with real clicks (the X server's test extension: press and release on
//    the piece, then on its target); the time runs from the click on the target to the end of
//    the first paint of the other side's board that shows the move. The players alternate,
//    playing moves drawn from a seeded generator, until the count is reached (a new game when one
//    ends).
// 2. The board while a piece is dragged: the pointer held on a piece and moved a little at every
//    frame of the window, in a circle over the board; each frame's work (from the clock's update
//    phase to the end of its paint) and the time between frames.
//
// Figures, not assertions.
#include <gtkmm.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devserver.h"
#include "kit/main_loop.h"
#include "kit/navigator.h"
#include "kit/window_layers.h"
#include "matrix/client.h"
#include "matrix/crypto/crypto_session.h"
#include "matrix/crypto/crypto_store.h"
#include "matrix/room.h"
#include "matrix/store.h"
#include "screens/chess/chess_board.h"
#include "screens/chess/chess_screen.h"
#include "services/games/chess_service.h"
#include "services/session/matrix_service.h"
#include "theme/pelsot_theme.h"
#include "x_pointer.h"

namespace {

using brelo::kit::runUntil;
using brelo::kit::runUntilDone;
using Clock = std::chrono::steady_clock;

void summary(const char* what, std::vector<double> values, const char* unit) {
  if (values.empty()) {
    std::printf("%s: no samples\n", what);
    return;
  }
  std::sort(values.begin(), values.end());
  const double mean = std::accumulate(values.begin(), values.end(), 0.0) / values.size();
  auto pct = [&](double p) { return values[std::min(values.size() - 1, std::size_t(p * values.size()))]; };
  std::printf("%s: %zu samples, mean %.2f %s, median %.2f, p90 %.2f, p99 %.2f, max %.2f\n", what, values.size(), mean,
              unit, pct(0.5), pct(0.9), pct(0.99), values.back());
}

// One player: a session, a window with the chess screen of the game.
struct Player {
  std::unique_ptr<brelo::MatrixService> session;
  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<brelo::kit::WindowLayers> layers;
  brelo::ChessScreen* screen = nullptr;
  // When the board last finished a paint showing `moves` moves.
  std::size_t paintedMoves = 0;
  Clock::time_point paintedAt;
  sigc::connection painted;
  bool drawn = false;
  std::size_t drawnMoves = 0;
  gulong afterPaint = 0;
  // Ends the window and what listens to it.
  void close() {
    painted.disconnect();
    if (window && afterPaint)
      g_signal_handler_disconnect(gtk_widget_get_frame_clock(GTK_WIDGET(window->gobj())), afterPaint);
    afterPaint = 0;
    layers.reset();
    window.reset();
    screen = nullptr;
  }
};

std::unique_ptr<brelo::MatrixService> session(brelo::devserver::Server& server, const std::string& name) {
  brelo::MatrixService::Options o;
  o.config = brelo::SessionConfig{server.baseUrl(), "localhost", "https://dl.example", "0.1.0"};
  o.cryptoStore = std::make_shared<brelo::matrix::crypto::MemoryCryptoStore>();
  o.pickleKey = std::string(32, 'k');
  auto s = brelo::MatrixService::createWith(std::make_unique<brelo::matrix::MemoryStore>(), std::move(o));
  runUntilDone(s->registerAccount(name + std::to_string(getpid()), "mot-de-passe-long", "banc"));
  const auto& machine = s->crypto()->machine();
  while (!machine.deviceKeysUploaded()) {
    runUntilDone(s->crypto()->sendOutgoingRequests());
    runUntil([&] { return machine.deviceKeysUploaded(); }, 500);
  }
  runUntilDone(s->client().setDisplayName(name));
  return s;
}

void openScreen(Player& p, const std::string& room, const std::string& challenge, int x) {
  auto screen = std::make_unique<brelo::ChessScreen>(p.session->client(), room, challenge);
  p.screen = screen.get();
  p.layers = std::make_unique<brelo::kit::WindowLayers>(std::move(screen));
  p.window = std::make_unique<Gtk::Window>();
  p.window->set_default_size(600, 900);
  p.layers->attachTo(*p.window);
  p.window->move(x, 0);
  p.window->show_all();
  runUntil([&] { return p.screen->board() && p.screen->board()->get_mapped(); }, 60000);
  // The board's draw marks the frame; the frame's end is when the board is on screen.
  p.painted = p.screen->board()->signal_draw().connect(
      [&p](const Cairo::RefPtr<Cairo::Context>&) {
        const auto& state = p.screen->model().state();
        p.drawnMoves = state ? state->moves().size() : 0;
        p.drawn = true;
        return false;
      },
      false);
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(p.window->gobj()));
  p.afterPaint = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer d) {
                                    auto* player = static_cast<Player*>(d);
                                    if (!player->drawn) return;
                                    player->drawn = false;
                                    player->paintedMoves = player->drawnMoves;
                                    player->paintedAt = Clock::now();
                                  }),
                                  &p);
}

// A press and release of the first button at a square of the board, through the X server.
void clickSquare(Player& p, const std::string& square) {
  brelo::ChessBoardView* board = p.screen->board();
  auto [x, y] = board->centreOf(square);
  int wx = 0, wy = 0, rootX = 0, rootY = 0;
  board->translate_coordinates(*board->get_toplevel(), int(x), int(y), wx, wy);
  p.window->get_window()->get_root_coords(wx, wy, rootX, rootY);
  brelo::testing::xPointerMove(rootX, rootY);
  brelo::testing::xPointerButton(true);
  brelo::testing::xPointerButton(false);
  gdk_display_sync(p.window->get_display()->gobj());
}

}  // namespace

int main(int argc, char** argv) {
  const int moves = argc > 1 ? std::atoi(argv[1]) : 60;
  const int dragFrames = argc > 2 ? std::atoi(argv[2]) : 600;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  g_setenv("GDK_CORE_DEVICE_EVENTS", "1", TRUE);
  Gtk::Main gtk(argc, argv);
  brelo::ActiveTheme::apply(brelo::Brightness::light);

  brelo::devserver::Options options;
  options.registrationTokens = {"banc"};
  auto server = brelo::devserver::Server::start(options);
  Player white, black;
  white.session = session(*server, "Blanche");
  black.session = session(*server, "Noir");
  const std::string room = runUntilDone(white.session->client().createRoom(nlohmann::json{
      {"preset", "private_chat"},
      {"name", "Banc d'échecs"},
      {"invite", {black.session->client().userId()}},
      {"initial_state",
       nlohmann::json::array({{{"type", "m.room.encryption"},
                               {"state_key", ""},
                               {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}})}}));
  runUntil([&] { return black.session->client().room(room) != nullptr; }, 30000);
  runUntilDone(black.session->client().joinRoom(room));
  runUntil([&] {
    const auto* r = white.session->client().room(room);
    return r && r->memberMembership(black.session->client().userId()) == brelo::matrix::Membership::Join;
  }, 30000);

  // --- 1. Round trips ---
  std::mt19937 rng(2026);
  std::vector<double> roundTrips;
  int games = 0;
  while (static_cast<int>(roundTrips.size()) < moves) {
    auto challenge = runUntilDone(brelo::games::sendChessChallenge(white.session->client(), room,
                                                                   black.session->client().userId(), true));
    if (!challenge) {
      std::fprintf(stderr, "the challenge was not sent\n");
      return 1;
    }
    ++games;
    white.close();
    black.close();
    openScreen(white, room, *challenge, 0);
    openScreen(black, room, *challenge, 620);
    runUntil([&] { return black.screen->model().game().has_value(); }, 30000);
    for (std::size_t ply = 0; static_cast<int>(roundTrips.size()) < moves; ++ply) {
      Player& mover = ply % 2 == 0 ? white : black;
      Player& other = ply % 2 == 0 ? black : white;
      if (!runUntil([&] { return mover.screen->model().boardTakesTaps(); }, 30000)) {
        std::fprintf(stderr, "the mover never had the move at ply %zu\n", ply);
        return 1;
      }
      const auto& state = *mover.screen->model().state();
      auto legal = state.position().legalMoves();
      if (legal.empty() || state.end()) break;
      const auto& move = legal[rng() % legal.size()];
      // Promotions would open the dialog: take another move when one exists.
      const brelo::games::LegalMove* chosen = &move;
      for (std::size_t i = 0; chosen->promotion && i < legal.size(); ++i) chosen = &legal[(rng() + i) % legal.size()];
      if (chosen->promotion) break;
      mover.window->present();
      clickSquare(mover, chosen->from);
      if (!runUntil([&] { return mover.screen->model().selected() == chosen->from; }, 5000)) {
        std::fprintf(stderr, "the click on %s did not select it\n", chosen->from.c_str());
        return 1;
      }
      const auto start = Clock::now();
      clickSquare(mover, chosen->to);
      const bool arrived =
          runUntil([&] { return other.paintedMoves == ply + 1 && other.paintedAt >= start; }, 30000);
      if (!arrived) {
        std::fprintf(stderr, "move %zu (%s%s) never reached the other board (mover %zu moves, other %zu, painted %zu)\n",
                     ply, chosen->from.c_str(), chosen->to.c_str(), mover.screen->model().state()->moves().size(),
                     other.screen->model().state()->moves().size(), other.paintedMoves);
        return 1;
      }
      roundTrips.push_back(std::chrono::duration<double, std::milli>(other.paintedAt - start).count());
      // The mover's own board holds the move before the next one starts.
      runUntil([&] { return mover.screen->model().pending() == std::nullopt; }, 30000);
    }
  }
  std::printf("round trip of a move, click on the target to the other board painted (%d game%s, encrypted room):\n",
              games, games > 1 ? "s" : "");
  summary("  round trip", roundTrips, "ms");
  black.close();

  // --- 2. Dragging ---
  brelo::ChessScreen& screen = *white.screen;
  runUntil([&] { return screen.model().boardTakesTaps(); }, 30000);
  brelo::ChessBoardView* board = screen.board();
  // A piece of the side to move that has a target.
  std::string from;
  for (const auto& m : screen.model().state()->position().legalMoves())
    if (screen.model().state()->position().pieceAt(m.from)) {
      from = m.from;
      break;
    }
  if (from.empty()) {
    std::printf("no piece to drag\n");
    return 0;
  }
  white.window->present();
  int wx = 0, wy = 0, originX = 0, originY = 0;
  board->translate_coordinates(*board->get_toplevel(), 0, 0, wx, wy);
  white.window->get_window()->get_root_coords(wx, wy, originX, originY);
  auto [px, py] = board->centreOf(from);
  brelo::testing::xPointerMove(originX + int(px), originY + int(py));
  brelo::testing::xPointerButton(true);
  gdk_display_sync(white.window->get_display()->gobj());
  runUntil([&] { return screen.model().selected() == from; }, 5000);

  struct Frames {
    gint64 start = 0, lastEnd = 0;
    bool recording = false;
    std::vector<double> work, between;
    int paintsAtStart = 0;
  } frames;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(white.window->gobj()));
  const gulong onUpdate = g_signal_connect(clock, "update", G_CALLBACK(+[](GdkFrameClock*, gpointer d) {
                                             static_cast<Frames*>(d)->start = g_get_monotonic_time();
                                           }),
                                           &frames);
  const gulong onEnd = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer d) {
                                          auto* f = static_cast<Frames*>(d);
                                          const gint64 end = g_get_monotonic_time();
                                          if (f->recording && f->start) {
                                            f->work.push_back(double(end - f->start) / 1000.0);
                                            if (f->lastEnd) f->between.push_back(double(end - f->lastEnd) / 1000.0);
                                            f->lastEnd = end;
                                          }
                                          f->start = 0;
                                        }),
                                        &frames);
  struct Circle {
    int cx, cy;
    double radius;
    int frame = 0, frames = 0;
  } circle{originX + board->side() / 2, originY + board->side() / 2, board->side() / 3.0, 0, dragFrames};
  frames.paintsAtStart = board->paints();
  frames.recording = true;
  gtk_widget_add_tick_callback(
      GTK_WIDGET(white.window->gobj()),
      [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
        auto* c = static_cast<Circle*>(data);
        const double a = 2 * M_PI * c->frame / 120.0;
        brelo::testing::xPointerMove(c->cx + int(c->radius * std::cos(a)), c->cy + int(c->radius * std::sin(a)));
        return ++c->frame < c->frames ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      &circle, nullptr);
  runUntil([&] { return circle.frame >= circle.frames; }, 120000);
  runUntil([] { return false; }, 100);
  frames.recording = false;
  const bool dragging = board->drag().has_value();
  // Drop where it was picked up: nothing is played.
  brelo::testing::xPointerMove(originX + int(px), originY + int(py));
  brelo::testing::xPointerButton(false);
  gdk_display_sync(white.window->get_display()->gobj());
  g_signal_handler_disconnect(clock, onUpdate);
  g_signal_handler_disconnect(clock, onEnd);
  std::printf("dragging %s on a board of %d px (%s while moving), %d board paints:\n", from.c_str(), board->side(),
              dragging ? "drag shown" : "NO drag shown", board->paints() - frames.paintsAtStart);
  summary("  frame work", frames.work, "ms");
  summary("  time between frames", frames.between, "ms");
  std::printf("  frames with work over 16 ms: %ld\n",
              static_cast<long>(std::count_if(frames.work.begin(), frames.work.end(), [](double v) { return v > 16.0; })));

  // The board's own paint with a piece dragged, offscreen at the same side: what a frame of the
  // drag costs the board itself (the rest is the toolkit's).
  {
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, board->side(), board->side());
    auto cr = Cairo::Context::create(surface);
    auto pictures = brelo::chessPicturesNow();
    brelo::ChessBoardModel model = board->model();
    model.selected = from;
    std::vector<double> paints;
    for (int i = 0; i < 300; ++i) {
      const double a = 2 * M_PI * i / 120.0;
      brelo::ChessDrag drag{from, board->side() / 2.0 + board->side() / 3.0 * std::cos(a),
                            board->side() / 2.0 + board->side() / 3.0 * std::sin(a)};
      const auto t0 = Clock::now();
      brelo::paintChessBoard(cr, model, board->side(), pictures, drag);
      surface->flush();
      paints.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    summary("  the board's paint alone (offscreen)", paints, "ms");
  }

  white.close();
  white.session->client().stopSync();
  black.session->client().stopSync();
  runUntil([] { return false; }, 50);
  server->stop();
  return 0;
}
