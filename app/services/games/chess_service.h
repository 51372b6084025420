#pragma once
// A chess game between two members of a room, rebuilt from its events.
//
// Wire formats (namespace fr.levarlette):
//   challenge  m.room.message, msgtype "fr.levarlette.chess", body tr("♟️ Défi aux échecs !"),
//              "fr.levarlette.chess": {"white", "black", "rematch_of"?}
//   move       event "fr.levarlette.chess.move": m.reference to the challenge, "ply" (moves played
//              before it), "uci" (e2e4, e7e8q), "san", body "♟️ " + san
//   action     event "fr.levarlette.chess.action": m.reference, "action" (resign, draw_offer,
//              draw_accept, draw_decline), body chessActionPreview(action)
//
// Nothing of a game is stored: every view rebuilds `ChessState` from the challenge's related
// events, sorted by origin time and then event id so that every client folds them in the same
// order and reaches the same position, end and winner. Events from anyone but the two players,
// moves out of turn, with a wrong ply or illegal, are skipped one by one.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/task.h"
#include "matrix/client.h"
#include "matrix/event.h"
#include "matrix/timeline.h"
#include "services/games/chess_position.h"

namespace brelo::games {

inline constexpr const char* kChessType = "fr.levarlette.chess";
inline constexpr const char* kChessMoveType = "fr.levarlette.chess.move";
inline constexpr const char* kChessActionType = "fr.levarlette.chess.action";

struct ChessGame {
  std::string white;
  std::string black;
  std::optional<std::string> rematchOf;  // a text "rematch_of"; anything else reads as none

  // A chess challenge: message type "fr.levarlette.chess", an object under that key with two
  // different texts "white" and "black", sent by one of the two (a member cannot start a game
  // between two others). None for anything else; never throws.
  static std::optional<ChessGame> fromEvent(const matrix::Event& event);
  bool plays(std::string_view userId) const { return userId == white || userId == black; }
  const std::string& opponentOf(std::string_view userId) const { return userId == white ? black : white; }
};

enum class ChessEnd { checkmate, stalemate, insufficientMaterial, threefold, fiftyMoves, resigned, drawAgreed };

// The text of an end, in the current language.
std::string chessEndLabel(ChessEnd end);
// The preview of an action ("resign", …); "♟️ Échecs" for anything else or none.
std::string chessActionPreview(std::optional<std::string_view> action);

class ChessState {
 public:
  explicit ChessState(ChessGame game);

  // The state of the game of `challenge` from the events of `timeline` that relate to it.
  static ChessState of(const matrix::Event& challenge, const ChessGame& game, const matrix::Timeline& timeline);
  // The state rebuilt from `events` (any order; each event id counts once).
  static ChessState fromEvents(const ChessGame& game, std::vector<matrix::Event> events);

  // True when the move was accepted: the game goes on, `sender` is to move, `ply` (when given)
  // is the number of moves played, and `uci` names a legal move. False with nothing changed
  // otherwise.
  bool applyMove(std::string_view sender, std::string_view uci, std::optional<std::int64_t> ply = std::nullopt);
  // The squares a legal move from `square` reaches, each with whether a move there promotes.
  std::map<std::string, bool> targetsFrom(std::string_view square) const;

  const ChessGame& game() const { return _game; }
  const ChessPosition& position() const { return _position; }
  const std::vector<std::string>& moves() const { return _moves; }
  const std::optional<std::string>& lastFrom() const { return _lastFrom; }
  const std::optional<std::string>& lastTo() const { return _lastTo; }
  const std::optional<ChessEnd>& end() const { return _end; }
  const std::optional<std::string>& winner() const { return _winner; }
  const std::optional<std::string>& drawOfferBy() const { return _drawOfferBy; }

  const std::string& toMove() const;
  // The square of the side to move's king when it is in check.
  std::optional<std::string> checkSquare() const;
  std::optional<std::string> endLabel() const;

 private:
  void applyEvent(const matrix::Event& event);
  void applyAction(const std::string& sender, std::string_view action);
  void checkEnd(const std::string& mover);

  ChessGame _game;
  ChessPosition _position;
  std::vector<std::string> _moves;
  std::optional<std::string> _lastFrom, _lastTo;
  std::optional<ChessEnd> _end;
  std::optional<std::string> _winner;
  std::optional<std::string> _drawOfferBy;
};

// Sends a challenge to `opponent`: the sender plays white when `senderWhite` is true, black when
// false, and a colour drawn with the secure generator when none. Each send answers the event id,
// or none when its echo ended in error (see services/matrix_ops); refusals raise.
kit::Task<std::optional<std::string>> sendChessChallenge(matrix::Client& client, std::string roomId,
                                                         std::string opponent,
                                                         std::optional<bool> senderWhite = std::nullopt,
                                                         std::optional<std::string> rematchOf = std::nullopt);
kit::Task<std::optional<std::string>> sendChessMove(matrix::Client& client, matrix::Event gameEvent, std::int64_t ply,
                                                    std::string uci, std::string san);
kit::Task<std::optional<std::string>> sendChessAction(matrix::Client& client, matrix::Event gameEvent,
                                                      std::string action);

}  // namespace brelo::games
