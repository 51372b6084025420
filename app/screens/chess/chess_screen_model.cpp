/*
 * Runs one chess game's screen from the events of its room. load() sets up a watch on the
 * timeline; each change it reports goes through _findGame() and then _refresh(), which rebuilds
 * the state from the events, lays the user's pending move on top and notifies the screen. tap()
 * sends nothing: it changes the selection or hands back a move, which the caller passes to play().
 * The rows, board and texts are worked out on demand from _game and _state, so they stay empty
 * until the game's event has been found and read.
 */
#include "screens/chess/chess_screen_model.h"

#include <exception>

#include "kit/errors.h"
#include "l10n/tr.h"
#include "matrix/timeline.h"
#include "services/matrix_ops/matrix_ops.h"

namespace brelo {

std::string chessMoveList(const std::vector<std::string>& moves) {
  std::string text;
  for (std::size_t i = 0; i < moves.size(); ++i) {
    // Two plies share one number: indexes 0 and 1 fall under "1. ", index 2 starts "2. " (2 / 2 +
    // 1).
    if (i % 2 == 0) text += std::to_string(i / 2 + 1) + ". ";
    text += moves[i] + " ";
    // A second space after Black's move sets the pairs apart; the loop below strips what trails at
    // the end.
    if (i % 2 == 1) text += " ";
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

ChessScreenModel::ChessScreenModel(matrix::Client& client, std::string roomId, std::string eventId)
    : _client(client), _roomId(std::move(roomId)), _eventId(std::move(eventId)),
      _me(ops::ownUserId(client).value_or("")) {}

ChessScreenModel::~ChessScreenModel() {
  // The watch's callback captures this, so it must stop before the members go. There is no watch
  // if load() never ran.
  if (_watch) _watch->cancel();
}

kit::Task<void> ChessScreenModel::load() {
  _watch = std::make_unique<ops::TimelineWatch>(
      _client, _roomId,
      [this] {
        _findGame();
        _refresh();
      },
      kTimelineLimit);
  // The callback answers later changes; this first pass reads what the timeline already holds.
  _findGame();
  _refresh();
  // The room's newest 300 events first (a sync brings only the newest few), then pages of 100.
  if (const matrix::Timeline* timeline = _watch->timeline();
      !_gameEvent && timeline && timeline->remoteCount() < kTimelineLimit && _watch->canRequestHistory()) {
    bool failed = false;
    try {
      // Asks only for what is missing to reach the limit: with 120 events held, 180 are requested.
      co_await _watch->requestHistory(static_cast<int>(kTimelineLimit - timeline->remoteCount()));
    } catch (const kit::Cancelled&) {
      // Cancellation is passed on, so that it is not taken for a failed request.
      throw;
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed) co_return;
    _findGame();
    _refresh();
  }
  // The conditions are tested again before each page, so the search stops as soon as the event
  // turns up, including when the watch's callback found it during the wait.
  for (int page = 0; page < kHistoryPages && !_gameEvent && _watch->canRequestHistory(); ++page) {
    // Counts these pages only, not the request above that fills up the newest events.
    ++_historyRequests;
    bool failed = false;
    try {
      co_await _watch->requestHistory(kHistoryPage);
    } catch (const kit::Cancelled&) {
      throw;
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed) break;
    _findGame();
    _refresh();
  }
}

void ChessScreenModel::_findGame() {
  if (!_watch) return;
  for (const matrix::Event& event : _watch->events()) {
    if (event.eventId() != _eventId) continue;
    // A copy is kept, so the game stays known whatever the watch lists later. An event that does
    // not read as a chess game leaves _game empty while _gameEvent is set, which ends the paging
    // too; _refresh() therefore tests both.
    _gameEvent = event;
    _game = games::ChessGame::fromEvent(event);
    return;
  }
}

// Needs both _game and _gameEvent to be set. With no timeline to read moves from, the state comes
// from the game alone.
games::ChessState ChessScreenModel::_rebuild() const {
  const matrix::Timeline* timeline = _watch ? _watch->timeline() : nullptr;
  if (!timeline) return games::ChessState(*_game);
  return games::ChessState::of(*_gameEvent, *_game, *timeline);
}

void ChessScreenModel::_refresh() {
  if (!_game || !_gameEvent) {
    changed.notifyListeners();
    return;
  }
  games::ChessState state = _rebuild();
  if (_pending) {
    // The pending ply is the number of moves before it. With a pending ply of 4, a timeline of 4
    // moves still lacks it (4 > 4 is false), while 5 moves cover it.
    if (static_cast<std::int64_t>(state.moves().size()) > _pending->first) {
      // The timeline holds the move (its echo or the event itself).
      _pending.reset();
    } else {
      // Applied to the freshly rebuilt state, so repeated refreshes never stack the move twice.
      state.applyMove(_me, _pending->second, _pending->first);
    }
  }
  _state = std::move(state);
  // A selection outlives no change of turn.
  if (_selected && !boardTakesTaps()) {
    _selected.reset();
    _targets.clear();
  }
  changed.notifyListeners();
}

// An unknown own id is stored as an empty string, which must not match a player.
bool ChessScreenModel::myTurn() const { return _state && !_me.empty() && _state->toMove() == _me; }

ChessTap ChessScreenModel::tap(const std::string& square) {
  if (!_state || over() || !myTurn() || _sending) return {};
  if (_selected) {
    auto it = _targets.find(square);
    if (it != _targets.end()) {
      ChessTap result;
      // "e2" selected and "e4" tapped give "e2e4". The selection is left in place here; play()
      // clears it.
      result.uci = *_selected + square;
      result.white = _state->position().sideToMove() == games::Colour::White;
      result.kind = it->second ? ChessTap::choosePromotion : ChessTap::play;
      return result;
    }
  }
  auto piece = _state->position().pieceAt(square);
  // Tapping another piece of the side to move shifts the selection; tapping the selected piece
  // again, or any other square, drops it. _targets always changes along with _selected.
  if (piece && piece->colour == _state->position().sideToMove() && square != _selected) {
    _selected = square;
    _targets = _state->targetsFrom(square);
  } else {
    _selected.reset();
    _targets.clear();
  }
  changed.notifyListeners();
  return {};
}

kit::Task<std::optional<std::string>> ChessScreenModel::play(std::string uci) {
  if (!_gameEvent || !_state) co_return std::nullopt;
  // Read before _refresh() below, which adds the pending move to _state and would make the count
  // one too high.
  const auto ply = static_cast<std::int64_t>(_state->moves().size());
  // The SAN as this client's copy of the position writes it; the uci itself when refused.
  games::ChessState copy = *_state;
  std::string san = copy.applyMove(copy.toMove(), uci) ? copy.moves().back() : uci;
  _pending = std::make_pair(ply, uci);
  _selected.reset();
  _targets.clear();
  _sending = true;
  _refresh();
  std::optional<std::string> failure;
  try {
    co_await games::sendChessMove(_client, *_gameEvent, ply, uci, san);
  } catch (const kit::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // After a failure the refresh takes the move off the board. After a success it stays pending
  // until the timeline holds it.
  if (failure) _pending.reset();
  _sending = false;
  _refresh();
  co_return failure;
}

// Changes nothing locally: the effect shows once the timeline brings the event back.
kit::Task<std::optional<std::string>> ChessScreenModel::action(std::string action) {
  if (!_gameEvent) co_return std::nullopt;
  std::optional<std::string> failure;
  try {
    co_await games::sendChessAction(_client, *_gameEvent, std::move(action));
  } catch (const kit::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return failure;
}

std::string ChessScreenModel::name(const std::string& userId) const {
  return ops::userName(_client, _roomId, userId);
}

ChessPlayerRow ChessScreenModel::_row(bool white) const {
  ChessPlayerRow row;
  if (!_game) return row;
  row.userId = white ? _game->white : _game->black;
  row.white = white;
  row.label = row.userId == _me ? tr("{name} (toi)", {{"name", name(row.userId)}}) : name(row.userId);
  row.toMove = _state && !over() && _state->toMove() == row.userId;
  return row;
}

// Black sees White's row on top; everyone else, spectators included, has White at the bottom.
ChessPlayerRow ChessScreenModel::topRow() const { return _row(seenFromBlack()); }
ChessPlayerRow ChessScreenModel::bottomRow() const { return _row(!seenFromBlack()); }

ChessBoardModel ChessScreenModel::board() const {
  if (!_state) return {};
  ChessBoardModel model = ChessBoardModel::of(_state->position());
  model.seenFromBlack = seenFromBlack();
  model.selected = _selected;
  for (const auto& [square, promotion] : _targets) model.targets.insert(square);
  model.lastFrom = _state->lastFrom();
  model.lastTo = _state->lastTo();
  model.check = _state->checkSquare();
  model.coordinates = true;
  return model;
}

std::string ChessScreenModel::status() const {
  if (!_state) return {};
  if (over()) {
    std::string text = _state->endLabel().value_or("");
    // Without a winner the end label stands alone.
    if (const auto& winner = _state->winner()) {
      text += " · ";
      text += *winner == _me ? tr("Tu as gagné ! 🏆") : tr("{name} a gagné", {{"name", name(*winner)}});
    }
    return text;
  }
  if (myTurn()) return _state->checkSquare() ? tr("Échec ! À toi de jouer") : tr("À toi de jouer");
  return tr("{name} réfléchit…", {{"name", name(_state->toMove())}});
}

std::optional<std::string> ChessScreenModel::drawOfferText() const {
  if (!_state || over()) return std::nullopt;
  const auto& by = _state->drawOfferBy();
  // The user's own proposal is left out here; myDrawOfferPending() covers it.
  if (!by || *by == _me) return std::nullopt;
  return tr("{name} propose la nulle", {{"name", name(*by)}});
}

bool ChessScreenModel::myDrawOfferPending() const {
  return _state && _state->drawOfferBy() && *_state->drawOfferBy() == _me;
}

std::string ChessScreenModel::moveList() const { return _state ? chessMoveList(_state->moves()) : std::string(); }

}  // namespace brelo
