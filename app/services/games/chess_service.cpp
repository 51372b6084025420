/*
 * Reads chess challenges out of room events, folds the moves and actions that refer to one into a
 * game state, and builds the events that start and advance a game. A challenge becomes a
 * ChessGame, then ChessState::of sorts its related events and passes them one at a time to
 * applyEvent, which splits moves from actions. applyMove leaves legality to the position, and
 * checkEnd then looks for an end; once _end is set, nothing more is applied. The send functions
 * touch no ChessState: a sent move counts when its event is folded.
 */
#include "services/games/chess_service.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "l10n/tr.h"
#include "services/games/message_type.h"
#include "services/games/secure_random.h"
#include "services/matrix_ops/matrix_ops.h"

namespace brelo::games {

using matrix::Event;
using nlohmann::json;

namespace {

// The pointer aims into `content` and lives no longer than it. On json that is not an object, find
// answers end(), so malformed content gives null.
const json* objectAt(const json& content, const char* key) {
  auto it = content.find(key);
  return it != content.end() && it->is_object() ? &*it : nullptr;
}

std::optional<std::string> textAt(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json reference(const std::string& eventId) { return {{"rel_type", "m.reference"}, {"event_id", eventId}}; }

}  // namespace

std::optional<ChessGame> ChessGame::fromEvent(const Event& event) {
  if (messageType(event) != kChessType) return std::nullopt;
  const json* block = objectAt(event.content(), kChessType);
  if (!block) return std::nullopt;
  auto white = textAt(*block, "white");
  auto black = textAt(*block, "black");
  // toMove and opponentOf tell the sides apart by user id alone, so the two ids have to differ.
  if (!white || !black || *white == *black) return std::nullopt;
  ChessGame game{*white, *black, textAt(*block, "rematch_of")};
  if (!game.plays(event.sender())) return std::nullopt;
  return game;
}

std::string chessEndLabel(ChessEnd end) {
  switch (end) {
    case ChessEnd::checkmate: return tr("Échec et mat");
    case ChessEnd::stalemate: return tr("Pat : partie nulle");
    case ChessEnd::insufficientMaterial: return tr("Nulle : plus assez de pièces");
    case ChessEnd::threefold: return tr("Nulle : position répétée trois fois");
    case ChessEnd::fiftyMoves: return tr("Nulle : règle des cinquante coups");
    case ChessEnd::resigned: return tr("Abandon");
    case ChessEnd::drawAgreed: return tr("Nulle d’un commun accord");
  }
  return {};
}

// An empty optional equals none of these literals and falls through to the generic text.
std::string chessActionPreview(std::optional<std::string_view> action) {
  if (action == "resign") return tr("♟️ Abandonne la partie");
  if (action == "draw_offer") return tr("♟️ Propose la nulle");
  if (action == "draw_accept") return tr("♟️ Accepte la nulle");
  if (action == "draw_decline") return tr("♟️ Refuse la nulle");
  return tr("♟️ Échecs");
}

ChessState::ChessState(ChessGame game) : _game(std::move(game)) {}

ChessState ChessState::of(const Event& challenge, const ChessGame& game, const matrix::Timeline& timeline) {
  std::vector<Event> events;
  // A move whose send failed is not part of the game (a resend that goes through is).
  for (const Event* e : timeline.related(challenge.eventId(), "m.reference"))
    if (e->status() != matrix::SendStatus::Error) events.push_back(*e);
  return fromEvents(game, std::move(events));
}

ChessState ChessState::fromEvents(const ChessGame& game, std::vector<Event> events) {
  // The fold depends on order, so equal times need a fixed rule: of two events at 1000 ms with ids
  // $a and $b, $a is applied first wherever they stood in `events`.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    if (a.originServerTs() != b.originServerTs()) return a.originServerTs() < b.originServerTs();
    return a.eventId() < b.eventId();
  });
  ChessState state(game);
  std::set<std::string> seen;
  for (const Event& e : events) {
    if (!seen.insert(e.eventId()).second) continue;
    state.applyEvent(e);
  }
  return state;
}

void ChessState::applyEvent(const Event& e) {
  // Later events cannot alter a finished game: a resignation after a mate leaves the mate
  // standing.
  if (_end || !_game.plays(e.sender())) return;
  const json& content = e.content();
  if (e.type() == kChessMoveType) {
    auto uci = textAt(content, "uci");
    if (!uci) return;
    std::optional<std::int64_t> ply;
    if (auto it = content.find("ply"); it != content.end() && it->is_number_integer()) {
      // Above INT64_MAX the signed conversion would not keep the value, so the move is dropped. A
      // missing or non-integer ply leaves `ply` empty, and applyMove then skips its count check.
      if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return;
      ply = it->get<std::int64_t>();
    }
    applyMove(e.sender(), *uci, ply);
  } else if (e.type() == kChessActionType) {
    auto action = textAt(content, "action");
    if (action) applyAction(e.sender(), *action);
  }
}

// Relies on applyEvent for an open game and a sender who plays in it; an action needs no turn.
// After white offers a draw, further offers and white's own accept or decline change nothing,
// black's decline clears the offer, and black's accept ends the game with no winner.
void ChessState::applyAction(const std::string& sender, std::string_view action) {
  const bool otherProposed = _drawOfferBy && *_drawOfferBy != sender;
  if (action == "resign") {
    _end = ChessEnd::resigned;
    _winner = _game.opponentOf(sender);
  } else if (action == "draw_offer") {
    if (!_drawOfferBy) _drawOfferBy = sender;
  } else if (action == "draw_accept") {
    if (otherProposed) {
      _end = ChessEnd::drawAgreed;
      _drawOfferBy.reset();
    }
  } else if (action == "draw_decline") {
    if (otherProposed) _drawOfferBy.reset();
  }
}

const std::string& ChessState::toMove() const {
  return _position.sideToMove() == Colour::White ? _game.white : _game.black;
}

bool ChessState::applyMove(std::string_view sender, std::string_view uci, std::optional<std::int64_t> ply) {
  if (_end || sender != toMove()) return false;
  // The first move has ply 0; with three moves played only ply 3 passes, so a repeat of an earlier
  // move under a new event id is refused.
  if (ply && *ply != static_cast<std::int64_t>(_moves.size())) return false;
  // From, to and the promotion letter: anything longer is no move.
  if (uci.size() < 4 || uci.size() > 5) return false;
  auto from = parseSquare(uci.substr(0, 2));
  auto to = parseSquare(uci.substr(2, 2));
  if (!from || !to) return false;
  PieceKind promotion = PieceKind::Queen;
  if (uci.size() > 4) {
    // Case is ignored: "e7e8N" asks for a knight.
    switch (std::tolower(static_cast<unsigned char>(uci[4]))) {
      case 'q': promotion = PieceKind::Queen; break;
      case 'r': promotion = PieceKind::Rook; break;
      case 'b': promotion = PieceKind::Bishop; break;
      case 'n': promotion = PieceKind::Knight; break;
      default: return false;  // not a piece a pawn can become
    }
  }
  // The legal move between the squares; of a promotion, the one to the piece named (a queen
  // when none is), the letter being ignored for any other move.
  for (const ChessMove& m : _position.generateLegal()) {
    if (m.from != *from || m.to != *to) continue;
    // Promotions to different pieces share the same two squares, so the squares alone do not
    // settle the move.
    if (m.promotion && m.promotion != static_cast<std::uint8_t>(promotion)) continue;
    // Notation describes a move from the position before it, so it is taken before play changes
    // the board.
    std::string san = _position.san(m);
    _position.play(m);
    _moves.push_back(std::move(san));
    _lastFrom = std::string(uci.substr(0, 2));
    _lastTo = std::string(uci.substr(2, 2));
    // Moving instead of answering turns down the other player's offer, while the mover's own offer
    // stays open.
    if (_drawOfferBy && *_drawOfferBy != sender) _drawOfferBy.reset();
    checkEnd(std::string(sender));
    return true;
  }
  return false;
}

// The order settles moves that meet several conditions: a mate that also completes the fifty-move
// count is a win, because checkmate is asked first. The other branches are draws and leave _winner
// empty. The mover is passed in because toMove already names the opponent.
void ChessState::checkEnd(const std::string& mover) {
  if (_position.isCheckmate()) {
    _end = ChessEnd::checkmate;
    _winner = mover;
  } else if (_position.isStalemate()) {
    _end = ChessEnd::stalemate;
  } else if (_position.insufficientMaterial()) {
    _end = ChessEnd::insufficientMaterial;
  } else if (_position.threefoldRepetition()) {
    _end = ChessEnd::threefold;
  } else if (_position.fiftyMoveDraw()) {
    _end = ChessEnd::fiftyMoves;
  }
}

std::map<std::string, bool> ChessState::targetsFrom(std::string_view square) const {
  std::map<std::string, bool> out;
  auto from = parseSquare(square);
  if (!from) return out;
  for (const ChessMove& m : _position.generateLegal()) {
    if (m.from != *from) continue;
    // operator[] starts a new target at false. The promotions from e7 to e8 fold into one "e8"
    // entry that ends up true.
    bool& promotes = out[squareName(m.to)];
    promotes = promotes || m.promotion != 0;
  }
  return out;
}

std::optional<std::string> ChessState::checkSquare() const {
  if (!_position.inCheck()) return std::nullopt;
  auto sq = _position.kingSquare(_position.sideToMove());
  if (!sq) return std::nullopt;
  return squareName(*sq);
}

std::optional<std::string> ChessState::endLabel() const {
  if (!_end) return std::nullopt;
  return chessEndLabel(*_end);
}

// The other arguments are copied into the coroutine, but `client` is a reference and must live
// until the task ends. Playing oneself is refused because fromEvent would not read such a
// challenge as a game.
kit::Task<std::optional<std::string>> sendChessChallenge(matrix::Client& client, std::string roomId,
                                                         std::string opponent, std::optional<bool> senderWhite,
                                                         std::optional<std::string> rematchOf) {
  const std::string me = client.userId();
  if (opponent == me) throw std::invalid_argument("a chess game needs two different players");
  const bool white = senderWhite ? *senderWhite : secureCoin();
  json block = {{"white", white ? me : opponent}, {"black", white ? opponent : me}};
  if (rematchOf) block["rematch_of"] = *rematchOf;
  json content = {{"msgtype", kChessType}, {"body", tr("♟️ Défi aux échecs !")}, {kChessType, std::move(block)}};
  co_return co_await ops::sendMessage(client, std::move(roomId), std::move(content));
}

// `ply` must be the count of moves already played, or applyMove refuses the event when it is
// folded. Legality is not tested here, and the fold never reads `san`: it works out its own.
kit::Task<std::optional<std::string>> sendChessMove(matrix::Client& client, Event gameEvent, std::int64_t ply,
                                                    std::string uci, std::string san) {
  json content = {{"m.relates_to", reference(gameEvent.eventId())},
                  {"ply", ply},
                  {"uci", uci},
                  {"san", san},
                  {"body", "♟️ " + san}};
  co_return co_await ops::sendEvent(client, gameEvent.roomId(), std::move(content), kChessMoveType);
}

// A name applyAction does not know is still sent, with the generic preview as body, and the fold
// ignores it.
kit::Task<std::optional<std::string>> sendChessAction(matrix::Client& client, Event gameEvent, std::string action) {
  json content = {{"m.relates_to", reference(gameEvent.eventId())},
                  {"action", action},
                  {"body", chessActionPreview(action)}};
  co_return co_await ops::sendEvent(client, gameEvent.roomId(), std::move(content), kChessActionType);
}

}  // namespace brelo::games
