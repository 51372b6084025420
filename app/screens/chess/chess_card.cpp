/*
 * Reduces a chess challenge to a `ChessCardLook` (texts, flags, board model) and turns that look
 * into the card's widgets. `_build` derives the game state from the timeline, passes it to
 * `chessCardLook`, and replaces the widgets only when the result differs from what is shown. The
 * client's two subscriptions go through `_schedule`, which merges a burst of events into one idle
 * callback that builds again. Clicks on the board and on the open button both end in
 * `_openScreen`.
 */
#include "screens/chess/chess_card.h"

#include <gtkmm/eventbox.h>

#include "kit/navigator.h"
#include "matrix/client.h"
#include "matrix/room.h"
#include "kit/task.h"
#include "l10n/tr.h"
#include "screens/chess/chess_screen.h"
#include "services/matrix_ops/matrix_ops.h"

namespace brelo {

namespace {

// Also the side of the small board, so one of its cells is 230 / 8 = 28.75 pixels.
constexpr int kCardWidth = 230;

// The label is managed, so the caller has to pack it into a container, which then owns it. Bold
// and small are independent attributes of one list and can be combined.
Gtk::Label* cardLabel(const std::string& text, bool bold, bool small) {
  auto* l = Gtk::manage(new Gtk::Label(text));
  l->set_xalign(0);
  l->set_line_wrap(true);
  l->set_max_width_chars(30);
  Pango::AttrList attrs;
  if (bold) {
    auto weight = Pango::Attribute::create_attr_weight(Pango::WEIGHT_BOLD);
    attrs.insert(weight);
  }
  if (small) {
    auto scale = Pango::Attribute::create_attr_scale(0.85);
    attrs.insert(scale);
  }
  l->set_attributes(attrs);
  return l;
}

}  // namespace

ChessCardLook chessCardLook(const games::ChessGame& game, const games::ChessState& state, const std::string& me,
                            const std::function<std::string(const std::string&)>& name) {
  ChessCardLook look;
  look.title = tr("♟️ Partie d’échecs");
  look.players = tr("Blancs : {w} · Noirs : {b}", {{"w", name(game.white)}, {"b", name(game.black)}});
  look.board = ChessBoardModel::of(state.position());
  // Someone who plays neither colour gets white's view, as the white player does.
  look.board.seenFromBlack = game.black == me;
  look.board.lastFrom = state.lastFrom();
  look.board.lastTo = state.lastTo();
  look.board.check = state.checkSquare();
  const bool over = state.end().has_value();
  // The end is tested first: a finished game offers no move, whatever `toMove()` would answer.
  const bool myMove = !over && state.toMove() == me;
  if (!over) {
    look.status = myMove ? tr("À toi de jouer") : tr("Au tour de {name}", {{"name", name(state.toMove())}});
  } else {
    look.status = state.endLabel().value_or("");
    // Without a winner the end label stands alone; otherwise the result follows it after a dot.
    if (const auto& winner = state.winner()) {
      look.status += " · ";
      look.status += *winner == me ? tr("tu as gagné 🏆") : tr("{name} a gagné", {{"name", name(*winner)}});
    }
  }
  look.statusBold = myMove || over;
  if (!state.moves().empty()) {
    // `moves()` holds half-moves, two per numbered move, and the + 1 rounds up. After 5 half-moves
    // n = (5 + 1) / 2 = 3, white's third move; after 6, 7 / 2 is still 3, black's reply.
    const std::size_t n = (state.moves().size() + 1) / 2;
    look.lastMove = tr("Dernier coup : {n}. {san}", {{"n", std::to_string(n)}, {"san", state.moves().back()}});
  }
  look.openLabel = myMove ? tr("Jouer") : tr("Voir la partie");
  look.rematch = over && game.plays(me);
  return look;
}

ChessCard::ChessCard(matrix::Client& client, matrix::Event challenge, games::ChessGame game,
                     const matrix::Timeline* timeline)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6), _client(client), _challenge(std::move(challenge)), _game(std::move(game)) {
  get_style_context()->add_class("chess-card");
  set_size_request(kCardWidth, -1);
  const std::string roomId = _challenge.roomId(), eventId = _challenge.eventId();
  // The ids are captured by value because the callback outlives the constructor's locals.
  _added = _client.timelineEvents.listen([this, roomId, eventId](const matrix::Event& e) {
    if (e.roomId() == roomId && e.relationTargetView() == eventId) _schedule();
  });
  _changed = _client.timelineChanged.listen([this, roomId](const std::string& room) {
    if (room == roomId) _schedule();
  });
  _build(timeline);
}

// The idle callback holds a bare `this`, so one still waiting must be cancelled before the card
// goes.
ChessCard::~ChessCard() { _pending.disconnect(); }

void ChessCard::_schedule() {
  // A build already waiting will read the newest timeline, so further events before it runs add
  // nothing. Returning false below ends the connection, which lets the next event schedule again.
  if (_pending.connected()) return;
  _pending = Glib::signal_idle().connect([this] {
    // The room is looked up when the callback runs, not when it was scheduled. If it is gone, the
    // card is built from the game alone.
    const matrix::Room* room = _client.room(_challenge.roomId());
    _build(room ? &room->timeline() : nullptr);
    return false;
  });
}

void ChessCard::_build(const matrix::Timeline* timeline) {
  const games::ChessState state =
      timeline ? games::ChessState::of(_challenge, _game, *timeline) : games::ChessState(_game);
  const std::string me = ops::ownUserId(_client).value_or("");
  const std::string roomId = _challenge.roomId();
  ChessCardLook look = chessCardLook(_game, state, me,
                                     [this, &roomId](const std::string& id) { return ops::userName(_client, roomId, id); });
  // Timeline changes that leave the game as it was stop here and keep the present widgets. The
  // count lets the first build through, when `_look` is still empty. A new field of the look that
  // can change by itself has to join this comparison, or the card keeps showing its old value.
  if (_builds > 0 && look.status == _look.status && look.lastMove == _look.lastMove && look.players == _look.players &&
      look.openLabel == _look.openLabel && look.rematch == _look.rematch && look.board.lastTo == _look.board.lastTo &&
      look.board.pieces == _look.board.pieces)
    return;
  _look = std::move(look);
  ++_builds;
  for (Gtk::Widget* child : get_children()) {
    remove(*child);
    delete child;
  }
  // These pointed into the widgets just deleted. `_rematch` is set again only if a rematch is
  // offered, so without the reset `rematchButton()` could return a dead pointer.
  _board = nullptr;
  _status = nullptr;
  _open = _rematch = nullptr;

  pack_start(*cardLabel(_look.title, true, false), false, false);
  pack_start(*cardLabel(_look.players, false, true), false, false);
  // The board gets no tap handler here and so takes no input of its own; the event box around it
  // catches the click instead.
  auto* tapArea = Gtk::manage(new Gtk::EventBox());
  tapArea->add_events(Gdk::BUTTON_RELEASE_MASK);
  _board = Gtk::manage(new ChessBoardView(kCardWidth));
  _board->setModel(_look.board);
  tapArea->add(*_board);
  tapArea->signal_button_release_event().connect([this](GdkEventButton* event) {
    // Other buttons are passed on to the parents; a left release is consumed here.
    if (event->button != 1) return false;
    _openScreen();
    return true;
  });
  pack_start(*tapArea, false, false);
  _status = cardLabel(_look.status, _look.statusBold, false);
  pack_start(*_status, false, false);
  if (_look.lastMove) {
    auto* last = cardLabel(*_look.lastMove, false, true);
    last->set_opacity(0.8);
    pack_start(*last, false, false);
  }
  auto* buttons = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  _open = Gtk::manage(new Gtk::Button(_look.openLabel));
  _open->get_style_context()->add_class("tonal");
  _open->signal_clicked().connect([this] { _openScreen(); });
  buttons->pack_start(*_open, false, false);
  if (_look.rematch) {
    _rematch = Gtk::manage(new Gtk::Button(tr("Revanche")));
    _rematch->get_style_context()->add_class("text");
    _rematch->signal_clicked().connect([this, me] {
      // White when I played black, black when I played white. A failure reaches the log.
      const bool white = _game.black == me;
      // The button exists only if `plays(me)` held, so `me` has an opponent in this game.
      kit::spawn(games::sendChessChallenge(_client, _challenge.roomId(), _game.opponentOf(me), white,
                                           _challenge.eventId()),
                 "revanche");
    });
    buttons->pack_start(*_rematch, false, false);
  }
  pack_start(*buttons, false, false);
  show_all();
}

void ChessCard::_openScreen() {
  kit::Navigator* nav = kit::Navigator::of(*this);
  // Outside a navigator there is nowhere to push the screen, and the click does nothing.
  if (!nav) return;
  (void)nav->push(std::make_unique<ChessScreen>(_client, _challenge.roomId(), _challenge.eventId()));
}

}  // namespace brelo
