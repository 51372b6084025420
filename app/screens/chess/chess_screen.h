#pragma once
// The chess screen: one game full-window. The two players, the board (the user plays by
// clicking a piece and then one of its targets, or by dragging it there), whose turn it is or
// how the game ended, a pending draw proposal, the player's actions and the list of moves. It is
// opened from the chess card with the room and the challenge's event id and draws what
// `ChessScreenModel` says; the opponent's moves appear as soon as the timeline receives them.
//
// The page is made once the game is found and then updated in place, so a piece being dragged
// keeps its board while the timeline changes underneath.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <memory>
#include <optional>
#include <string>

#include "kit/screen.h"
#include "screens/chess/chess_screen_model.h"

namespace brelo {

class ChessBoardView;

class ChessScreen : public kit::Screen {
 public:
  ChessScreen(matrix::Client& client, std::string roomId, std::string eventId);
  ~ChessScreen() override;

  ChessScreenModel& model() { return _model; }
  // For tests: null until the game is shown.
  ChessBoardView* board() const { return _board; }
  Gtk::Label* status() const { return _status; }
  Gtk::Label* moves() const { return _moves; }
  Gtk::Button* drawButton() const { return _drawButton; }
  Gtk::Button* resignButton() const { return _resignButton; }
  Gtk::Button* acceptDrawButton() const { return _acceptButton; }
  Gtk::Button* declineDrawButton() const { return _declineButton; }
  Gtk::Label* topName() const { return _topName; }
  Gtk::Label* bottomName() const { return _bottomName; }

 protected:
  std::unique_ptr<Gtk::Widget> build() override;

 private:
  void _update();
  void _tap(const std::string& square);
  kit::Task<void> _play(std::string uci);
  kit::Task<void> _promote(std::string uci, bool white);
  kit::Task<void> _action(std::string action);
  Gtk::Box* _playerRow(Gtk::Label*& name, Gtk::Label*& badge, Gtk::Box*& kingBox);
  void _fillRow(const ChessPlayerRow& row, Gtk::Label* name, Gtk::Label* badge, Gtk::Box* kingBox);

  ChessScreenModel _model;
  bool _shownGame = false;
  ChessBoardView* _board = nullptr;
  Gtk::Label* _topName = nullptr;
  Gtk::Label* _topBadge = nullptr;
  Gtk::Box* _topKing = nullptr;
  Gtk::Label* _bottomName = nullptr;
  Gtk::Label* _bottomBadge = nullptr;
  Gtk::Box* _bottomKing = nullptr;
  Gtk::Label* _status = nullptr;
  Gtk::Box* _drawCard = nullptr;
  Gtk::Label* _drawText = nullptr;
  Gtk::Button* _declineButton = nullptr;
  Gtk::Button* _acceptButton = nullptr;
  Gtk::Box* _actions = nullptr;
  Gtk::Button* _drawButton = nullptr;
  Gtk::Button* _resignButton = nullptr;
  Gtk::Label* _movesHeading = nullptr;
  Gtk::Label* _moves = nullptr;
  kit::ListenerHandle _changed;  // after the model: it goes first
};

// The dialog of a pawn's promotion: four pieces of the mover's colour; answers "q", "r", "b" or
// "n", none when dismissed.
class PromotionDialog : public Gtk::Box {
 public:
  explicit PromotionDialog(bool white);
  // The buttons, queen, rook, bishop, knight.
  const std::vector<Gtk::Button*>& buttons() const { return _buttons; }

 private:
  std::vector<Gtk::Button*> _buttons;
};

}  // namespace brelo
