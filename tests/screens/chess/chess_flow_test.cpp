// Two users of the in-process homeserver play chess from the chess screen with real clicks, each
// in a window of their own: Alice opens the game from the card of her conversation, Bob from the
// card in his window; each sees the other's moves arrive; the card of Alice's conversation shows
// the end. The live show plays a friend's fresh moment over Alice's whole window. Review shots
// go to <build>/chess-shots (each one checked for what it must show).
#include <gtest/gtest.h>

#include <cairomm/context.h>
#include <cairomm/surface.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../devserver_flow.h"
#include "kit/window_layers.h"
#include "matrix/json_read.h"
#include "screens/chess/chess_board.h"
#include "screens/chess/chess_card.h"
#include "screens/chess/chess_screen.h"
#include "services/games/chess_service.h"
#include "services/games/live_show.h"
#include "services/matrix_ops/matrix_ops.h"
#include "views/choice_dialog.h"
#include "views/live_layer.h"
#include "../x_pointer.h"

namespace brelo {
namespace {

using kit::runUntilDone;
using testing::collect;
using testing::find;
using json = nlohmann::json;

std::filesystem::path shotsFolder() {
  const char* build = g_getenv("BRELO_BUILD_DIR");
  return std::filesystem::path(build ? build : ".") / "chess-shots";
}

// Clicks at (x, y) of `widget` in `window` through the X server, and waits for the release.
void clickAt(Gtk::Window& window, Gtk::Widget& widget, double x, double y) {
  int wx = 0, wy = 0;
  ASSERT_TRUE(widget.translate_coordinates(window, int(x), int(y), wx, wy));
  GdkWindow* w = window.get_window()->gobj();
  const int want = testing::buttonReleases() + 1;
  gdk_test_simulate_button(w, wx, wy, 1, GdkModifierType(0), GDK_BUTTON_PRESS);
  gdk_test_simulate_button(w, wx, wy, 1, GdkModifierType(0), GDK_BUTTON_RELEASE);
  gdk_display_sync(window.get_display()->gobj());
  ASSERT_TRUE(kit::runUntil([&] { return testing::buttonReleases() >= want; }, 5000));
}

// Drags the piece on `from` to `to` of `board` with the pointer held, through the X server's test
// extension: the press picks the piece up, the moves carry it (the board draws it under the
// pointer), the release drops it.
void dragPiece(Gtk::Window& window, ChessBoardView& board, const std::string& from, const std::string& to) {
  auto root = [&](const std::string& square) {
    auto [x, y] = board.centreOf(square);
    int wx = 0, wy = 0, rx = 0, ry = 0;
    board.translate_coordinates(window, int(x), int(y), wx, wy);
    window.get_window()->get_root_coords(wx, wy, rx, ry);
    return std::pair<int, int>{rx, ry};
  };
  auto [fx, fy] = root(from);
  auto [tx, ty] = root(to);
  testing::xPointerMove(fx, fy);
  testing::xPointerButton(true);
  gdk_display_sync(window.get_display()->gobj());
  ASSERT_TRUE(kit::runUntil([&] { return board.model().selected == from; }, 5000)) << from;
  for (int i = 1; i <= 8; ++i) {
    const int x = fx + (tx - fx) * i / 8, y = fy + (ty - fy) * i / 8;
    testing::xPointerMove(x, y);
    gdk_display_sync(window.get_display()->gobj());
    // The piece follows the pointer.
    ASSERT_TRUE(kit::runUntil(
        [&] {
          int ox = 0, oy = 0;  // the board has a window of its own: events come in its coordinates
          board.get_window()->get_origin(ox, oy);
          return board.drag() && std::abs(board.drag()->x - (x - ox)) < 2 && std::abs(board.drag()->y - (y - oy)) < 2;
        },
        5000))
        << "step " << i;
  }
  EXPECT_EQ(board.drag()->from, from);
  const int want = testing::buttonReleases() + 1;
  testing::xPointerButton(false);
  gdk_display_sync(window.get_display()->gobj());
  ASSERT_TRUE(kit::runUntil([&] { return testing::buttonReleases() >= want; }, 5000));
  EXPECT_FALSE(board.drag().has_value());
}

// Draws `widget` as it is on screen into a PNG; answers the picture for checks.
Cairo::RefPtr<Cairo::ImageSurface> shoot(Gtk::Widget& widget, const std::string& name) {
  const std::filesystem::path kShots = shotsFolder();
  std::filesystem::create_directories(kShots);
  const int w = widget.get_allocated_width(), h = widget.get_allocated_height();
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, std::max(w, 1), std::max(h, 1));
  auto cr = Cairo::Context::create(surface);
  gtk_widget_draw(widget.gobj(), cr->cobj());
  surface->write_to_png((kShots / (name + ".png")).string());
  return surface;
}

struct Rgb8 {
  int r, g, b;
};
Rgb8 pixelOf(const Cairo::RefPtr<Cairo::ImageSurface>& s, double x, double y) {
  s->flush();
  const unsigned char* p = s->get_data() + int(y) * s->get_stride() + int(x) * 4;
  return {p[2], p[1], p[0]};
}
// The check's red glow over a square: red well above what the square alone has.
bool glowing(Rgb8 c, std::uint32_t square) {
  const int r = (square >> 16) & 0xFF, b = square & 0xFF;
  return (c.r - c.b) > (r - b) + 20;
}

// The mean of red, green and blue at a point.
int toneAt(const Cairo::RefPtr<Cairo::ImageSurface>& s, double x, double y) {
  Rgb8 c = pixelOf(s, x, y);
  return (c.r + c.g + c.b) / 3;
}
// The page's own background, at the bottom left of a window's shot (below the screen's content).
int pageTone(const Cairo::RefPtr<Cairo::ImageSurface>& s) { return toneAt(s, 8, s->get_height() - 8); }

// A moment of a friend on the live show, for the test: a label and a close button.
class TestMoment : public games::LiveShowItem {
 public:
  explicit TestMoment(std::string id) : _id(std::move(id)) {}
  std::optional<std::string> eventId() const override { return _id; }
  std::unique_ptr<Gtk::Widget> build(std::function<void()> onClose) override {
    auto box = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
    box->get_style_context()->add_class("live-test");
    auto css = Gtk::CssProvider::create();
    css->load_from_data(".live-test { background-color: rgba(20, 10, 30, 0.85); color: white; }");
    box->get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    box->set_valign(Gtk::ALIGN_FILL);
    auto* label = Gtk::manage(new Gtk::Label("Moment en direct"));
    auto* close = Gtk::manage(new Gtk::Button("Fermer"));
    close->signal_clicked().connect([onClose] { onClose(); });
    box->pack_start(*label, true, true);
    box->pack_start(*close, false, false);
    return box;
  }

 private:
  std::string _id;
};

class ChessFlow : public testing::DevserverFlow {
 protected:
  void SetUp() override {
    DevserverFlow::SetUp();
    alice = &user("alice", "Alice");
    bob = &user("bob", "Bob");
    runUntilDone(alice->createRecoveryKey());
    json body = {{"preset", "private_chat"},
                 {"name", "Échiquier"},
                 {"invite", {bob->client().userId()}},
                 {"initial_state", json::array({{{"type", "m.room.encryption"},
                                                 {"state_key", ""},
                                                 {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}})}};
    room = runUntilDone(alice->client().createRoom(body));
    ASSERT_TRUE(until([&] { return bob->client().room(room) != nullptr; }));
    runUntilDone(bob->client().joinRoom(room));
    ASSERT_TRUE(until([&] {
      const matrix::Room* r = alice->client().room(room);
      return r && r->memberMembership(bob->client().userId()) == matrix::Membership::Join;
    }));
  }
  void TearDown() override {
    games::LiveShow::instance().close();
    games::LiveShow::instance().stop();
    games::LiveShow::instance().clearReplays();
    bobLayers.reset();
    bobWindow.reset();
    DevserverFlow::TearDown();
  }

  // Bob's window beside Alice's: a layer of windows whose first page is the card of the game.
  // `viaBoard`: Bob clicks the card's small board rather than its button.
  void openBobsCard(const std::string& challengeId, bool viaBoard = false) {
    const matrix::Event* challenge = nullptr;
    ASSERT_TRUE(until([&] {
      const matrix::Room* r = bob->client().room(room);
      challenge = r ? r->timeline().find(challengeId) : nullptr;
      return challenge && games::ChessGame::fromEvent(*challenge);
    }));
    auto game = games::ChessGame::fromEvent(*challenge);
    const matrix::Timeline* timeline = &bob->client().room(room)->timeline();
    bobLayers = std::make_unique<kit::WindowLayers>(std::make_unique<ChessCard>(bob->client(), *challenge, *game, timeline));
    bobWindow = std::make_unique<Gtk::Window>();
    bobWindow->set_default_size(600, 900);
    bobLayers->attachTo(*bobWindow);
    bobWindow->move(640, 0);
    bobWindow->show_all();
    bobInput = std::make_unique<testing::RealInput>(*bobWindow);
    auto* card = find<ChessCard>(bobLayers.get());
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->openButton()->get_label(), "Voir la partie");
    ASSERT_NE(card->board(), nullptr);
    EXPECT_FALSE(card->board()->takesTaps());  // the card's own click area takes it
    bobInput->click(viaBoard ? static_cast<Gtk::Widget&>(*card->board()) : *card->openButton());
    ASSERT_TRUE(until([&] { return bobScreen() && bobScreen()->board() && bobScreen()->board()->get_mapped(); }));
  }

  // Puts the theme on and waits until its colours are on screen (the change is animated).
  void theme(Brightness b) {
    ActiveTheme::apply(b);
    ASSERT_TRUE(until([&] { return ActiveTheme::scheme() == pelsotScheme(b); }));
    if (input) input->frame();
    if (bobInput) bobInput->frame();
  }

  ChessScreen* aliceScreen() { return dynamic_cast<ChessScreen*>(top()); }
  ChessScreen* bobScreen() { return bobLayers ? dynamic_cast<ChessScreen*>(bobLayers->navigator().topPage()) : nullptr; }
  ChessCard* aliceCard() { return chat() ? find<ChessCard>(chat()) : nullptr; }

  // One move with two real clicks on the player's board, once the player is to move.
  void play(const std::function<ChessScreen*()>& screenOf, Gtk::Window& window, const std::string& from,
            const std::string& to, std::size_t plyAfter) {
    ASSERT_TRUE(until([&] { return screenOf()->model().boardTakesTaps(); })) << from << to;
    ChessScreen* screen = screenOf();
    ChessBoardView* board = screen->board();
    auto [fx, fy] = board->centreOf(from);
    clickAt(window, *board, fx, fy);
    ASSERT_TRUE(until([&] { return screen->model().selected() == from; }, 5000)) << from;
    auto [tx, ty] = board->centreOf(to);
    clickAt(window, *board, tx, ty);
    // The move shows at once (pending), before the timeline has it.
    ASSERT_TRUE(until([&] { return screen->model().state()->moves().size() == plyAfter; }, 5000)) << to;
    EXPECT_FALSE(screen->model().boardTakesTaps());
  }
  // The other side sees the move arrive.
  void seen(const std::function<ChessScreen*()>& screenOf, std::size_t moves) {
    ASSERT_TRUE(until([&] {
      ChessScreen* s = screenOf();
      return s && s->model().state() && s->model().state()->moves().size() == moves;
    }));
  }

  MatrixService* alice = nullptr;
  MatrixService* bob = nullptr;
  std::string room;
  std::unique_ptr<Gtk::Window> bobWindow;
  std::unique_ptr<kit::WindowLayers> bobLayers;
  std::unique_ptr<testing::RealInput> bobInput;
};

TEST_F(ChessFlow, TwoPlayersPlayAShortMateWithRealClicksAndADrag) {
  auto id = runUntilDone(games::sendChessChallenge(alice->client(), room, bob->client().userId(), true));
  ASSERT_TRUE(id.has_value());
  openApp(*alice);
  window->move(0, 0);
  ASSERT_NO_FATAL_FAILURE(openFromList("Échiquier"));
  ASSERT_TRUE(until([&] { return aliceCard() != nullptr; }));
  EXPECT_EQ(aliceCard()->look().status, "À toi de jouer");
  input->click([&]() -> Gtk::Widget* { return aliceCard() ? aliceCard()->openButton() : nullptr; });
  ASSERT_TRUE(until([&] { return aliceScreen() && aliceScreen()->board() && aliceScreen()->board()->get_mapped(); }));
  ASSERT_NO_FATAL_FAILURE(openBobsCard(*id, true));

  EXPECT_FALSE(aliceScreen()->board()->model().seenFromBlack);
  EXPECT_TRUE(bobScreen()->board()->model().seenFromBlack);
  EXPECT_EQ(aliceScreen()->status()->get_text(), "À toi de jouer");
  EXPECT_EQ(bobScreen()->status()->get_text(), "Alice réfléchit…");
  EXPECT_EQ(bobScreen()->bottomName()->get_text(), "Bob (toi)");
  EXPECT_EQ(bobScreen()->topName()->get_text(), "Alice");

  // Both boards before the first move, each from its own side.
  input->frame();
  bobInput->frame();
  {
    auto shot = shoot(*aliceScreen()->board(), "board-white-light");
    // a1 (dark square, white rook) at the bottom left, h8 at the top right.
    EXPECT_EQ(squareAtCell(7, 0, false), "a1");
    // Seen from black, the bottom-left cell holds black's rook of h8 where white's board has
    // white's rook of a1: the picture's middle is dark on one and light on the other.
    auto black = shoot(*bobScreen()->board(), "board-black-light");
    EXPECT_EQ(squareAtCell(7, 0, true), "h8");
    auto [bx, by] = bobScreen()->board()->centreOf("h8");
    auto [wx, wy] = aliceScreen()->board()->centreOf("a1");
    EXPECT_NEAR(bx, wx, 1);
    EXPECT_NEAR(by, wy, 1);
    const double cell = bobScreen()->board()->side() / 8.0;
    auto brightness = [&](const Cairo::RefPtr<Cairo::ImageSurface>& s, double x, double y) {
      int sum = 0;
      for (int i = -2; i <= 2; ++i) {
        Rgb8 c = pixelOf(s, x, y + i * cell * 0.05);
        sum += c.r + c.g + c.b;
      }
      return sum / 15;
    };
    EXPECT_LT(brightness(black, bx, by) + 80, brightness(shot, wx, wy));
  }

  // A click on an own piece selects it and marks its targets; a click elsewhere clears it.
  ChessBoardView* board = aliceScreen()->board();
  auto [ex, ey] = board->centreOf("e2");
  clickAt(*window, *board, ex, ey);
  ASSERT_TRUE(until([&] { return aliceScreen()->model().selected() == std::optional<std::string>("e2"); }));
  EXPECT_EQ(aliceScreen()->board()->model().targets, (std::set<std::string>{"e3", "e4"}));
  auto [ax, ay] = board->centreOf("a5");
  clickAt(*window, *board, ax, ay);
  ASSERT_TRUE(until([&] { return !aliceScreen()->model().selected(); }));

  // Fool's mate: 1. f3 e5 2. g4 Qh4#.
  ASSERT_NO_FATAL_FAILURE(play([this] { return aliceScreen(); }, *window, "f2", "f3", 1));
  ASSERT_NO_FATAL_FAILURE(seen([this] { return bobScreen(); }, 1));
  EXPECT_TRUE(until([&] { return bobScreen()->status()->get_text() == "À toi de jouer"; }));
  ASSERT_NO_FATAL_FAILURE(play([this] { return bobScreen(); }, *bobWindow, "e7", "e5", 2));
  ASSERT_NO_FATAL_FAILURE(seen([this] { return aliceScreen(); }, 2));
  ASSERT_NO_FATAL_FAILURE(play([this] { return aliceScreen(); }, *window, "g2", "g4", 3));
  ASSERT_NO_FATAL_FAILURE(seen([this] { return bobScreen(); }, 3));
  // Bob's queen goes by a drag.
  ASSERT_TRUE(until([&] { return bobScreen()->model().boardTakesTaps(); }));
  ASSERT_NO_FATAL_FAILURE(dragPiece(*bobWindow, *bobScreen()->board(), "d8", "h4"));
  ASSERT_TRUE(until([&] { return bobScreen()->model().state()->moves().size() == 4; }, 5000));
  ASSERT_NO_FATAL_FAILURE(seen([this] { return aliceScreen(); }, 4));

  EXPECT_TRUE(until([&] { return aliceScreen()->status()->get_text() == "Échec et mat · Bob a gagné"; }));
  EXPECT_TRUE(until([&] { return bobScreen()->status()->get_text() == "Échec et mat · Tu as gagné ! 🏆"; }));
  EXPECT_EQ(aliceScreen()->moves()->get_text(), "1. f3 e5  2. g4 Qh4#");
  EXPECT_FALSE(aliceScreen()->model().showsActions());
  EXPECT_FALSE(aliceScreen()->board()->takesTaps());
  // The mated king's square is marked on both boards.
  EXPECT_EQ(aliceScreen()->board()->model().check, std::optional<std::string>("e1"));
  input->frame();
  bobInput->frame();
  {
    auto shot = shoot(*aliceScreen()->board(), "check-mate-white-light");
    auto [kx, ky] = aliceScreen()->board()->centreOf("e1");
    (void)ky;
    // The red glow shows around the king (the picture covers the very middle).
    Rgb8 glow = pixelOf(shot, kx - aliceScreen()->board()->side() / 8.0 * 0.35, ky);
    EXPECT_TRUE(glowing(glow, chess_colours::dark)) << glow.r << " " << glow.g << " " << glow.b;
    EXPECT_GT(pageTone(shoot(*window, "screen-mate-white-light")), 200);
    EXPECT_GT(pageTone(shoot(*bobWindow, "screen-mate-black-light")), 200);
  }
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::dark));
  EXPECT_LT(pageTone(shoot(*window, "screen-mate-white-dark")), 80);
  EXPECT_LT(pageTone(shoot(*bobWindow, "screen-mate-black-dark")), 80);
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::light));

  // Back in the conversation, Alice's card tells the end, with a rematch.
  input->click([&]() -> Gtk::Widget* {
    std::vector<Gtk::Button*> buttons;
    collect(aliceScreen(), buttons);
    for (auto* b : buttons)
      if (b->get_tooltip_text() == "Retour") return b;
    return nullptr;
  });
  ASSERT_TRUE(until([&] { return chat() != nullptr; }));
  ASSERT_TRUE(until([&] { return aliceCard() && aliceCard()->look().status == "Échec et mat · Bob a gagné"; }));
  EXPECT_EQ(aliceCard()->look().lastMove, std::optional<std::string>("Dernier coup : 2. Qh4#"));
  EXPECT_NE(aliceCard()->rematchButton(), nullptr);
  // The card inside its bubble, in both themes: the bubble's colour and the card's text follow.
  auto bubbleOf = [](Gtk::Widget* w) -> MessageBubble* {
    while (w && !dynamic_cast<MessageBubble*>(w)) w = w->get_parent();
    return dynamic_cast<MessageBubble*>(w);
  };
  input->frame();
  ASSERT_NE(bubbleOf(aliceCard()), nullptr);
  shoot(*aliceCard(), "card-light");
  auto lightBubble = shoot(*bubbleOf(aliceCard()), "card-bubble-light");
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::dark));
  shoot(*aliceCard(), "card-dark");
  auto darkBubble = shoot(*bubbleOf(aliceCard()), "card-bubble-dark");
  {
    // The status line's text: dark on the light bubble, light on the dark one.
    const Gtk::Allocation status = aliceCard()->statusLabel()->get_allocation();
    int sx = 0, sy = 0;
    aliceCard()->statusLabel()->translate_coordinates(*bubbleOf(aliceCard()), 0, 0, sx, sy);
    auto extreme = [&](const Cairo::RefPtr<Cairo::ImageSurface>& shot, bool darkest) {
      int best = darkest ? 255 : 0;
      for (int y = sy; y < sy + status.get_height(); ++y)
        for (int x = sx; x < sx + status.get_width(); ++x) {
          const int t = toneAt(shot, x, y);
          best = darkest ? std::min(best, t) : std::max(best, t);
        }
      return best;
    };
    EXPECT_LT(extreme(lightBubble, true), 90);
    EXPECT_GT(extreme(darkBubble, false), 170);
  }
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::light));

  // The rematch: a new challenge with the colours swapped, as a new card.
  input->click(*aliceCard()->rematchButton());
  ASSERT_TRUE(until([&] {
    std::vector<ChessCard*> cards;
    collect(chat(), cards);
    for (auto* c : cards)
      if (c->look().status == "Au tour de Bob") return true;
    return false;
  }));
}

TEST_F(ChessFlow, CheckAndPromotionOnTheScreen) {
  // Alice white; the game is played to a promotion by sends, then on the screen by clicks.
  auto id = runUntilDone(games::sendChessChallenge(alice->client(), room, bob->client().userId(), true));
  ASSERT_TRUE(id.has_value());
  openApp(*alice);
  window->move(0, 0);
  kit::Navigator& n = nav();
  (void)n.push(std::make_unique<ChessScreen>(alice->client(), room, *id));
  ASSERT_TRUE(until([&] { return aliceScreen() && aliceScreen()->board() && aliceScreen()->board()->get_mapped(); }));
  const matrix::Event challenge = *alice->client().room(room)->timeline().find(*id);
  const std::vector<std::pair<MatrixService*, std::string>> line = {
      {alice, "h2h4"}, {bob, "g7g5"}, {alice, "h4g5"}, {bob, "h7h6"}, {alice, "g5h6"}, {bob, "f8g7"},
      {alice, "h6g7"}, {bob, "a7a6"}};
  // Bob answers through his client; a check appears on the way (none here): wait each move in.
  for (std::size_t i = 0; i < line.size(); ++i) {
    const matrix::Event* onSender = nullptr;
    ASSERT_TRUE(until([&] {
      const matrix::Room* r = line[i].first->client().room(room);
      onSender = r ? r->timeline().find(*id) : nullptr;
      return onSender != nullptr;
    }));
    // Moves are ordered by origin time: each leaves a millisecond after the one before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    runUntilDone(games::sendChessMove(line[i].first->client(), *onSender, std::int64_t(i), line[i].second, line[i].second));
    ASSERT_TRUE(until([&] { return aliceScreen()->model().state()->moves().size() == i + 1; })) << i;
  }
  // g7 takes on h8 and promotes: the dialog offers four pieces.
  ChessBoardView* board = aliceScreen()->board();
  auto [gx, gy] = board->centreOf("g7");
  clickAt(*window, *board, gx, gy);
  ASSERT_TRUE(until([&] { return aliceScreen()->model().selected() == std::optional<std::string>("g7"); }));
  EXPECT_EQ(board->model().targets, (std::set<std::string>{"h8"}));
  input->frame();
  shoot(*board, "targets-light");
  auto [hx, hy] = board->centreOf("h8");
  clickAt(*window, *board, hx, hy);
  PromotionDialog* dialog = nullptr;
  ASSERT_TRUE(until([&] { return (dialog = dynamic_cast<PromotionDialog*>(nav().topRoute())) != nullptr; }));
  ASSERT_EQ(dialog->buttons().size(), 4u);
  input->frame();
  auto promotionLight = shoot(*window, "promotion-light");
  // Dismissed, the pawn stays selected.
  n.pop();
  ASSERT_TRUE(until([&] { return dynamic_cast<PromotionDialog*>(nav().topRoute()) == nullptr; }));
  EXPECT_EQ(aliceScreen()->model().selected(), std::optional<std::string>("g7"));
  clickAt(*window, *board, hx, hy);
  ASSERT_TRUE(until([&] { return (dialog = dynamic_cast<PromotionDialog*>(nav().topRoute())) != nullptr; }));
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::dark));
  EXPECT_LT(pageTone(shoot(*window, "promotion-dark")) + 60, pageTone(promotionLight));
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::light));
  input->click(*dialog->buttons()[1]);  // a rook
  ASSERT_TRUE(until([&] { return aliceScreen()->model().state()->moves().size() == 9; }));
  EXPECT_EQ(aliceScreen()->model().state()->moves().back(), "gxh8=R");
  // The move went out with its letter.
  ASSERT_TRUE(until([&] {
    const matrix::Room* r = bob->client().room(room);
    const matrix::Event* m = r ? r->timeline().newest([](const matrix::Event& e) {
      return e.type() == games::kChessMoveType;
    }) : nullptr;
    return m && matrix::stringAt(m->content(), "uci") == "g7h8r" && matrix::stringAt(m->content(), "san") == "gxh8=R";
  }));
  // Then Bob's queen checks the king: 9... e6 10. d3 Qh4 11. a3 Qxf2+. A move of a piece that
  // is not there changes nothing on the way.
  const matrix::Event* onBob = bob->client().room(room)->timeline().find(*id);
  ASSERT_NE(onBob, nullptr);
  const matrix::Event onBobCopy = *onBob;
  auto moveBy = [&](MatrixService* who, const matrix::Event& game, std::int64_t ply, const char* uci) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    runUntilDone(games::sendChessMove(who->client(), game, ply, uci, uci));
  };
  moveBy(bob, onBobCopy, 9, "e7e6");
  ASSERT_TRUE(until([&] { return aliceScreen()->model().state()->moves().size() == 10; }));
  moveBy(alice, challenge, 10, "d2d3");
  ASSERT_TRUE(until([&] { return aliceScreen()->model().state()->moves().size() == 11; }));
  const std::string before = aliceScreen()->model().state()->position().fen();
  moveBy(bob, onBobCopy, 11, "f8b4");
  moveBy(bob, onBobCopy, 11, "d8h4");
  ASSERT_TRUE(until([&] { return aliceScreen()->model().state()->moves().size() == 12; }));
  EXPECT_EQ(aliceScreen()->model().state()->moves().back(), "Qh4");
  EXPECT_NE(aliceScreen()->model().state()->position().fen(), before);
  moveBy(alice, challenge, 12, "a2a3");
  ASSERT_TRUE(until([&] { return aliceScreen()->model().state()->moves().size() == 13; }));
  moveBy(bob, onBobCopy, 13, "h4f2");
  ASSERT_TRUE(until([&] { return aliceScreen()->model().state()->moves().size() == 14; }));
  EXPECT_TRUE(until([&] { return aliceScreen()->status()->get_text() == "Échec ! À toi de jouer"; }));
  EXPECT_EQ(board->model().check, std::optional<std::string>("e1"));
  input->frame();
  auto shot = shoot(*board, "check-light");
  auto [kx, ky] = board->centreOf("e1");
  Rgb8 glow = pixelOf(shot, kx - board->side() / 8.0 * 0.35, ky);
  EXPECT_TRUE(glowing(glow, chess_colours::dark)) << glow.r << " " << glow.g << " " << glow.b;
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::dark));
  EXPECT_LT(pageTone(shoot(*window, "screen-check-dark")), 80);
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::light));
  EXPECT_GT(pageTone(shoot(*window, "screen-check-light")), 200);
}

TEST_F(ChessFlow, ADrawOfferedAndDeclinedThenAResignationWithRealClicks) {
  auto id = runUntilDone(games::sendChessChallenge(alice->client(), room, bob->client().userId(), true));
  ASSERT_TRUE(id.has_value());
  openApp(*alice);
  window->move(0, 0);
  (void)nav().push(std::make_unique<ChessScreen>(alice->client(), room, *id));
  ASSERT_TRUE(until([&] { return aliceScreen() && aliceScreen()->board() && aliceScreen()->board()->get_mapped(); }));
  ASSERT_NO_FATAL_FAILURE(openBobsCard(*id));

  // Alice offers a draw: her button turns to "Nulle proposée", disabled; Bob sees the offer.
  EXPECT_EQ(aliceScreen()->drawButton()->get_label(), "Proposer la nulle");
  input->click(*aliceScreen()->drawButton());
  ASSERT_TRUE(until([&] { return aliceScreen()->drawButton()->get_label() == "Nulle proposée"; }));
  EXPECT_FALSE(aliceScreen()->drawButton()->get_sensitive());
  ASSERT_TRUE(until([&] { return bobScreen()->declineDrawButton()->is_visible(); }));
  EXPECT_TRUE(bobScreen()->drawButton()->get_sensitive());  // Bob's own stays enabled
  // Bob declines with a click: the offer is gone on both sides, the game goes on.
  bobInput->click(*bobScreen()->declineDrawButton());
  ASSERT_TRUE(until([&] { return aliceScreen()->drawButton()->get_label() == "Proposer la nulle"; }));
  EXPECT_TRUE(aliceScreen()->drawButton()->get_sensitive());
  ASSERT_TRUE(until([&] { return !bobScreen()->declineDrawButton()->is_visible(); }));
  EXPECT_FALSE(aliceScreen()->model().over());

  // Bob resigns: the question first; "Continuer à jouer" sends nothing, "Abandonner" ends it.
  auto choice = [&]() { return dynamic_cast<ChoiceDialog*>(bobLayers->navigator().topRoute()); };
  bobInput->click(*bobScreen()->resignButton());
  ASSERT_TRUE(until([&] { return choice() != nullptr; }));
  ASSERT_EQ(choice()->buttons().size(), 2u);
  EXPECT_EQ(choice()->buttons()[0]->get_label(), "Continuer à jouer");
  bobInput->click(*choice()->buttons()[0]);
  ASSERT_TRUE(until([&] { return choice() == nullptr; }));
  bobInput->frame();
  input->frame();
  EXPECT_FALSE(bobScreen()->model().over());
  bobInput->click(*bobScreen()->resignButton());
  ASSERT_TRUE(until([&] { return choice() != nullptr; }));
  EXPECT_EQ(choice()->buttons()[1]->get_label(), "Abandonner");
  bobInput->click(*choice()->buttons()[1]);
  ASSERT_TRUE(until([&] { return aliceScreen()->status()->get_text() == "Abandon · Tu as gagné ! 🏆"; }));
  ASSERT_TRUE(until([&] { return bobScreen()->status()->get_text() == "Abandon · Alice a gagné"; }));
  EXPECT_FALSE(aliceScreen()->resignButton()->is_visible());
  EXPECT_FALSE(aliceScreen()->board()->takesTaps());
  // Only one resignation went out: the kept one.
  std::size_t resignations = 0;
  for (const matrix::Event* e : alice->client().room(room)->timeline().related(*id, "m.reference"))
    if (e->type() == games::kChessActionType && matrix::stringAt(e->content(), "action") == "resign") ++resignations;
  EXPECT_EQ(resignations, 1u);
}

TEST_F(ChessFlow, HostileEventsOverTheWireLeaveTheBoardAsItWas) {
  // A third member in the room; Alice white against Bob; 1. e4 e5 played; then every kind of
  // hostile event arrives on Alice's open screen, and none changes what it shows.
  MatrixService* zoe = &user("zoe", "Zoé");
  runUntilDone(alice->client().invite(room, zoe->client().userId()));
  ASSERT_TRUE(until([&] { return zoe->client().room(room) != nullptr; }));
  runUntilDone(zoe->client().joinRoom(room));
  auto id = runUntilDone(games::sendChessChallenge(alice->client(), room, bob->client().userId(), true));
  ASSERT_TRUE(id.has_value());
  openApp(*alice);
  window->move(0, 0);
  (void)nav().push(std::make_unique<ChessScreen>(alice->client(), room, *id));
  ASSERT_TRUE(until([&] { return aliceScreen() && aliceScreen()->board() && aliceScreen()->board()->get_mapped(); }));
  const json relation = {{"rel_type", "m.reference"}, {"event_id", *id}};
  auto send = [&](MatrixService* who, const std::string& type, json content) {
    // Ordered by origin time: each leaves a millisecond after the one before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    ASSERT_TRUE(until([&] { return who->client().room(room) && who->client().room(room)->timeline().find(*id); }));
    auto sent = runUntilDone(ops::sendEvent(who->client(), room, std::move(content), type));
    ASSERT_TRUE(sent.has_value()) << type;
  };
  auto move = [&](const std::string& uci, std::int64_t ply, json more = json::object()) {
    const std::string san = uci.substr(0, 5);
    json content = {{"m.relates_to", relation}, {"uci", uci}, {"ply", ply}, {"san", san}, {"body", "♟️ " + san}};
    content.update(more);
    return content;
  };
  send(alice, games::kChessMoveType, move("e2e4", 0));
  send(bob, games::kChessMoveType, move("e7e5", 1));
  ASSERT_TRUE(until([&] { return aliceScreen()->model().state()->moves().size() == 2; }));
  ASSERT_TRUE(until([&] { return aliceScreen()->status()->get_text() == "À toi de jouer"; }));
  const std::string fen = aliceScreen()->model().state()->position().fen();
  const ChessBoardModel board = aliceScreen()->board()->model();

  // Texts about as large as an encrypted event may carry (the server takes 64 KiB of request).
  const std::string big(25000, 'x');
  std::string pgn;
  while (pgn.size() < 25000) pgn += "1. e4 e5 2. Nf3 Nc6 3. Bb5 a6 ";
  const std::string bigFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1 " + big;
  struct Case {
    const char* what;
    MatrixService* sender;
    std::string type;
    json content;
  };
  const std::vector<Case> cases = {
      {"a move by a third member", zoe, games::kChessMoveType, move("g1f3", 2)},
      {"a resignation by a third member", zoe, games::kChessActionType,
       {{"m.relates_to", relation}, {"action", "resign"}, {"body", "♟️"}}},
      {"a move out of turn", bob, games::kChessMoveType, move("d7d5", 2)},
      {"a draw accepted by a third member", zoe, games::kChessActionType,
       {{"m.relates_to", relation}, {"action", "draw_accept"}, {"body", "♟️"}}},
      {"an illegal move", alice, games::kChessMoveType, move("e1e3", 2)},
      {"a move of another game", alice, games::kChessMoveType,
       move("g1f3", 2, {{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", "$une-autre-partie"}}}})},
      {"a move with no relation", alice, games::kChessMoveType, {{"uci", "g1f3"}, {"ply", 2}, {"body", "♟️"}}},
      {"a legal move followed by a long text", alice, games::kChessMoveType, move("g1f3q" + big, 2)},
      {"a long FEN instead of a move", bob, games::kChessMoveType,
       {{"m.relates_to", relation}, {"fen", bigFen}, {"ply", 2}, {"body", "♟️"}}},
      {"a long PGN instead of a move", bob, games::kChessMoveType,
       {{"m.relates_to", relation}, {"pgn", pgn}, {"ply", 2}, {"body", "♟️"}}},
      {"a long action", bob, games::kChessActionType, {{"m.relates_to", relation}, {"action", big}, {"body", "♟️"}}},
  };
  for (const Case& c : cases) ASSERT_NO_FATAL_FAILURE(send(c.sender, c.type, c.content)) << c.what;
  // Everything has arrived once a message sent after it has.
  auto marker = runUntilDone(ops::sendMessage(bob->client(), room, {{"msgtype", "m.text"}, {"body", "fin"}}));
  ASSERT_TRUE(marker.has_value());
  ASSERT_TRUE(until([&] { return alice->client().room(room)->timeline().find(*marker) != nullptr; }));
  kit::runPending();
  input->frame();
  EXPECT_EQ(aliceScreen()->model().state()->position().fen(), fen);
  EXPECT_EQ(aliceScreen()->model().state()->moves(), (std::vector<std::string>{"e4", "e5"}));
  EXPECT_EQ(aliceScreen()->board()->model().pieces, board.pieces);
  EXPECT_EQ(aliceScreen()->board()->model().lastTo, std::optional<std::string>("e5"));
  EXPECT_EQ(aliceScreen()->status()->get_text(), "À toi de jouer");
  EXPECT_EQ(aliceScreen()->moves()->get_text(), "1. e4 e5");
  EXPECT_TRUE(aliceScreen()->model().showsActions());

  // The game goes on: Alice's knight with real clicks reaches Bob's client.
  ASSERT_NO_FATAL_FAILURE(play([this] { return aliceScreen(); }, *window, "g1", "f3", 3));
  ASSERT_TRUE(until([&] {
    const matrix::Room* r = bob->client().room(room);
    const matrix::Event* challenge = r ? r->timeline().find(*id) : nullptr;
    auto game = challenge ? games::ChessGame::fromEvent(*challenge) : std::nullopt;
    return game && games::ChessState::of(*challenge, *game, r->timeline()).moves() ==
                       std::vector<std::string>{"e4", "e5", "Nf3"};
  }));
}

TEST_F(ChessFlow, AFriendsFreshMomentPlaysOverTheWholeWindow) {
  openApp(*alice);
  games::LiveShow& live = games::LiveShow::instance();
  runUntilDone(live.init(alice->client()));
  live.foreground = true;
  live.addReplay({[](const matrix::Event& e, const std::string&) { return e.msgtype() == "fr.levarlette.essai"; },
                  [](matrix::Client&, matrix::Event e, std::string) -> kit::Task<std::shared_ptr<games::LiveShowItem>> {
                    co_return std::make_shared<TestMoment>(e.eventId());
                  }});
  EXPECT_TRUE(app->layers().liveSlot().empty());
  auto sent = runUntilDone(
      ops::sendMessage(bob->client(), room, {{"msgtype", "fr.levarlette.essai"}, {"body", "un moment"}}));
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(until([&] { return !app->layers().liveSlot().empty(); }));
  EXPECT_TRUE(live.isSeen(*sent));
  input->frame();
  // The layer covers the whole window, above the page.
  Gtk::Widget* shown = app->layers().liveSlot().content();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->get_allocated_width(), app->layers().get_allocated_width());
  EXPECT_EQ(shown->get_allocated_height(), app->layers().get_allocated_height());
  auto shot = shoot(*window, "live-show-light");
  Rgb8 middle = pixelOf(shot, shot->get_width() / 2.0, shot->get_height() / 4.0);
  EXPECT_LT(middle.r + middle.g + middle.b, 200) << "the moment's dark veil covers the page";
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::dark));
  {
    auto dark = shoot(*window, "live-show-dark");
    Rgb8 veil = pixelOf(dark, dark->get_width() / 2.0, dark->get_height() / 4.0);
    EXPECT_LT(veil.r + veil.g + veil.b, 200) << "the moment's veil covers the dark page too";
  }
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::light));
  // Its own button closes it with a real click.
  std::vector<Gtk::Button*> buttons;
  collect(shown, buttons);
  ASSERT_FALSE(buttons.empty());
  input->click(*buttons.front());
  ASSERT_TRUE(until([&] { return app->layers().liveSlot().empty(); }));
  // The same event never plays again; Alice's own moment never plays for her.
  auto own = runUntilDone(
      ops::sendMessage(alice->client(), room, {{"msgtype", "fr.levarlette.essai"}, {"body", "le mien"}}));
  ASSERT_TRUE(own.has_value());
  auto marker = runUntilDone(ops::sendMessage(bob->client(), room, {{"msgtype", "m.text"}, {"body", "fin"}}));
  ASSERT_TRUE(until([&] {
    const matrix::Room* r = alice->client().room(room);
    return r && r->timeline().find(*marker);
  }));
  kit::runPending();
  EXPECT_TRUE(app->layers().liveSlot().empty());
  EXPECT_FALSE(live.isSeen(*own));
}

}  // namespace
}  // namespace brelo
