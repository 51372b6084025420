#pragma once
// What the chess screen shows and does, without widgets: the game found in the room's timeline,
// the state rebuilt from its events with the user's pending move on top, the selection and its
// targets, the sends, and every text of the screen.
//
//   ChessScreenModel model(client, roomId, challengeId);
//   screen.start(model.load());                 // the timeline, then the game's event
//   auto tap = model.tap("e2");                 // select, or a move to play
//   if (tap.kind == ChessTap::play) screen.start(model.play(tap.uci));
//
// The state is rebuilt from the challenge's related events whenever the timeline changes
// (`changed` fires then), so the opponent's moves appear as soon as they arrive. A move played
// here is pending, and drawn, until the timeline holds a move at or beyond its ply, or until its
// send fails.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kit/notifier.h"
#include "kit/task.h"
#include "matrix/event.h"
#include "screens/chess/chess_board.h"
#include "services/games/chess_service.h"

namespace brelo::matrix {
class Client;
}
namespace brelo::ops {
class TimelineWatch;
}

namespace brelo {

struct ChessTap {
  enum Kind { none, play, choosePromotion };
  Kind kind = none;
  std::string uci;        // from and to squares (the piece letter comes with the choice)
  bool white = false;     // the mover's colour, for the promotion pictures
};

struct ChessPlayerRow {
  std::string userId;
  bool white = false;
  std::string label;      // "{name}", "{name} (toi)"
  bool toMove = false;    // bold, with the "au trait" badge
};

class ChessScreenModel {
 public:
  static constexpr std::size_t kTimelineLimit = 300;
  static constexpr int kHistoryPages = 30;
  static constexpr int kHistoryPage = 100;

  ChessScreenModel(matrix::Client& client, std::string roomId, std::string eventId);
  ~ChessScreenModel();
  ChessScreenModel(const ChessScreenModel&) = delete;
  ChessScreenModel& operator=(const ChessScreenModel&) = delete;

  // Told after every change of what the screen shows.
  kit::ChangeNotifier changed;

  // Watches the room's timeline (300 events), finds the game's event, and while it is not found
  // asks for up to 30 pages of 100 older events; a failed request ends the search silently.
  kit::Task<void> load();

  const std::string& roomId() const { return _roomId; }
  const std::string& eventId() const { return _eventId; }
  const std::string& me() const { return _me; }
  // The game, once its event is found and reads as a chess game.
  const std::optional<games::ChessGame>& game() const { return _game; }
  // The state shown (with the pending move); present with the game.
  const std::optional<games::ChessState>& state() const { return _state; }
  int historyRequests() const { return _historyRequests; }
  bool sending() const { return _sending; }
  const std::optional<std::string>& selected() const { return _selected; }
  const std::map<std::string, bool>& targets() const { return _targets; }
  const std::optional<std::pair<std::int64_t, std::string>>& pending() const { return _pending; }

  // A tap on the board (only while the game goes on, the user is to move and no move is being
  // sent): a move to play, a promotion to choose, or a change of the selection.
  ChessTap tap(const std::string& square);
  // Plays `uci` (with the promotion letter when one was chosen): pending at once, then sent.
  // Answers the send's error text, none when it went.
  kit::Task<std::optional<std::string>> play(std::string uci);
  // Sends "resign", "draw_offer", "draw_accept" or "draw_decline"; the error text, or none.
  kit::Task<std::optional<std::string>> action(std::string action);

  // --- What the screen shows (with the game) ---
  bool over() const { return _state && _state->end().has_value(); }
  bool myTurn() const;
  bool plays() const { return _game && _game->plays(_me); }
  bool seenFromBlack() const { return _game && _game->black == _me; }
  ChessPlayerRow topRow() const;
  ChessPlayerRow bottomRow() const;
  ChessBoardModel board() const;
  // Whether the board takes taps: the game goes on and the user is to move.
  bool boardTakesTaps() const { return !over() && myTurn(); }
  std::string status() const;
  // "{name} propose la nulle" while the opponent's proposal is pending and the game goes on.
  std::optional<std::string> drawOfferText() const;
  // The user's own proposal is pending ("Nulle proposée", disabled).
  bool myDrawOfferPending() const;
  bool showsActions() const { return !over() && plays(); }
  // "1. e4 e5  2. Nf3"; empty before the first move.
  std::string moveList() const;
  std::string name(const std::string& userId) const;

 private:
  void _findGame();
  void _refresh();
  games::ChessState _rebuild() const;
  ChessPlayerRow _row(bool white) const;

  matrix::Client& _client;
  std::string _roomId;
  std::string _eventId;
  std::string _me;
  std::unique_ptr<ops::TimelineWatch> _watch;
  std::optional<matrix::Event> _gameEvent;
  std::optional<games::ChessGame> _game;
  std::optional<games::ChessState> _state;
  std::optional<std::string> _selected;
  std::map<std::string, bool> _targets;
  bool _sending = false;
  std::optional<std::pair<std::int64_t, std::string>> _pending;
  int _historyRequests = 0;
};

// The move list as the screen writes it, from the SAN of each move.
std::string chessMoveList(const std::vector<std::string>& moves);

}  // namespace brelo
