#pragma once
// The timeline card of a chess challenge, inside its bubble: the title, the players, a small
// board of the game rebuilt from what the conversation's timeline holds, the status, the last
// move, and a button that opens the chess screen ("Jouer" when it is the user's move, else
// "Voir la partie"), with "Revanche" once the game is over for its two players. The card keeps
// no game state: it rebuilds its content from the room's timeline whenever an event relating to
// the challenge arrives or the timeline changes (echo states, redactions, history), once per
// turn of the main loop.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <functional>
#include <optional>
#include <string>

#include "matrix/event.h"
#include "matrix/stream.h"
#include "screens/chess/chess_board.h"
#include "services/games/chess_service.h"

namespace brelo::matrix {
class Client;
class Timeline;
}  // namespace brelo::matrix

namespace brelo {

// What the card shows (tested without widgets).
struct ChessCardLook {
  std::string title;
  std::string players;      // "Blancs : {w} · Noirs : {b}"
  ChessBoardModel board;
  std::string status;
  bool statusBold = false;
  std::optional<std::string> lastMove;  // "Dernier coup : {n}. {san}"
  std::string openLabel;    // the tonal button: "Jouer" / "Voir la partie"
  bool rematch = false;
};

// `name` gives a member's display name in the room.
ChessCardLook chessCardLook(const games::ChessGame& game, const games::ChessState& state, const std::string& me,
                            const std::function<std::string(const std::string&)>& name);

class ChessCard : public Gtk::Box {
 public:
  // `timeline` may be null (nothing related loaded yet); later builds read the room's own.
  ChessCard(matrix::Client& client, matrix::Event challenge, games::ChessGame game, const matrix::Timeline* timeline);
  ~ChessCard() override;

  const ChessCardLook& look() const { return _look; }
  Gtk::Button* openButton() const { return _open; }
  Gtk::Button* rematchButton() const { return _rematch; }
  ChessBoardView* board() const { return _board; }
  Gtk::Label* statusLabel() const { return _status; }
  int builds() const { return _builds; }

 private:
  void _openScreen();
  void _build(const matrix::Timeline* timeline);
  void _schedule();

  matrix::Client& _client;
  matrix::Event _challenge;
  games::ChessGame _game;
  ChessCardLook _look;
  ChessBoardView* _board = nullptr;
  Gtk::Label* _status = nullptr;
  Gtk::Button* _open = nullptr;
  Gtk::Button* _rematch = nullptr;
  int _builds = 0;
  sigc::connection _pending;
  matrix::Subscription _added;
  matrix::Subscription _changed;
};

}  // namespace brelo
