/*
 * Draws one chess game from its model and sends the user's input back to it. `build` makes either
 * a loader or the full game page; `_update`, called on each change of the model, writes the new
 * values into the existing widgets and rebuilds only when the game appears or disappears. A tapped
 * square goes through `_tap`, which may start `_play` or, for a promotion, `_promote`; the buttons
 * start `_action`. `_play` and `_action` await the model and show a failure in the snack bar.
 */
#include "screens/chess/chess_screen.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/image.h>
#include <gtkmm/scrolledwindow.h>

#include "kit/navigator.h"
#include "kit/snack_bar.h"
#include "l10n/tr.h"
#include "screens/chess/chess_board.h"
#include "views/choice_dialog.h"
#include "views/pelsot_loader.h"
#include "views/smooth_svg.h"

namespace brelo {

namespace {

// Board and column share this width; one cell is 400 / 8 = 50 pixels.
constexpr int kBoardSide = 400;

// Wrapping is on by default, so a caller that wants a single line has to turn it off, as
// `_playerRow` does. The label is managed and needs a container to own it.
Gtk::Label* label(const std::string& text, std::initializer_list<const char*> classes = {}) {
  auto* l = Gtk::manage(new Gtk::Label(text));
  l->set_line_wrap(true);
  for (const char* c : classes) l->get_style_context()->add_class(c);
  return l;
}

// Works in both directions, since a player's name turns bold and back as the turn passes.
// `set_attributes` replaces the whole list, so any other Pango attribute on the label would be
// lost here.
void setBold(Gtk::Label* l, bool bold) {
  auto style = l->get_style_context();
  if (bold)
    style->add_class("bold");
  else
    style->remove_class("bold");
  Pango::AttrList attrs;
  auto weight = Pango::Attribute::create_attr_weight(bold ? Pango::WEIGHT_BOLD : Pango::WEIGHT_NORMAL);
  attrs.insert(weight);
  l->set_attributes(attrs);
}

Gtk::Button* iconButton(const std::string& text, const char* icon) {
  auto* b = Gtk::manage(new Gtk::Button(text));
  b->set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  // GTK can hide button images by a desktop setting; this keeps the icon next to the text
  // regardless.
  b->set_always_show_image(true);
  b->get_style_context()->add_class("text");
  return b;
}

}  // namespace

PromotionDialog::PromotionDialog(bool white) : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12) {
  set_border_width(20);
  get_style_context()->add_class("dialog-card");
  auto* title = label(tr("Promotion du pion"), {"dialog-title"});
  title->set_xalign(0);
  pack_start(*title, false, false);
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  // The order here is the order on screen and also that of `buttons()`, which promises queen,
  // rook, bishop, knight.
  const std::pair<games::PieceKind, char> pieces[] = {{games::PieceKind::Queen, 'q'},
                                                      {games::PieceKind::Rook, 'r'},
                                                      {games::PieceKind::Bishop, 'b'},
                                                      {games::PieceKind::Knight, 'n'}};
  for (const auto& [kind, letter] : pieces) {
    auto* button = Gtk::manage(new Gtk::Button());
    button->get_style_context()->add_class("text");
    const games::Piece piece{kind, white ? games::Colour::White : games::Colour::Black};
    button->add(*Gtk::manage(new SmoothSvg(PictureSource::asset(chessPieceAsset(piece)), false, 48)));
    const std::string answer(1, letter);
    button->set_tooltip_text(answer);
    // The popped value is what `_promote` awaits from `showDialog<std::string>`, so it has to be a
    // `std::string` and not the bare `char`.
    button->signal_clicked().connect([this, answer] { kit::Navigator::of(*this)->pop(answer); });
    row->pack_start(*button, false, false);
    _buttons.push_back(button);
  }
  pack_start(*row, false, false);
  show_all();
}

ChessScreen::ChessScreen(matrix::Client& client, std::string roomId, std::string eventId)
    : _model(client, std::move(roomId), std::move(eventId)) {
  // Listening starts before `load()`, so that no change made by the loading is missed. `rebuild()`
  // comes between them to put a page up first, normally the loader.
  _changed = _model.changed.addListener([this] { _update(); });
  rebuild();
  start(_model.load(), "échecs");
}

// Stops the listening while all members still exist, so a change during teardown cannot reach
// `_update`.
ChessScreen::~ChessScreen() { _changed.reset(); }

// Makes one player's row and hands its parts back through the reference parameters, so the same
// code fills the top and the bottom members. The texts and the king come later, from `_fillRow`.
Gtk::Box* ChessScreen::_playerRow(Gtk::Label*& name, Gtk::Label*& badge, Gtk::Box*& kingBox) {
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  // Left empty because the colour is known only from the `ChessPlayerRow`; `_fillRow` takes the
  // emptiness as the sign that the king is still to be made.
  kingBox = Gtk::manage(new Gtk::Box());
  row->pack_start(*kingBox, false, false);
  name = label("");
  name->set_line_wrap(false);
  name->set_ellipsize(Pango::ELLIPSIZE_END);
  name->set_xalign(0);
  row->pack_start(*name, true, true);
  badge = label(tr("au trait"), {"badge", "to-move"});
  // Keeps the page's `show_all` from revealing the badge on both rows; `_fillRow` alone decides
  // its visibility.
  badge->set_no_show_all(true);
  row->pack_start(*badge, false, false);
  return row;
}

void ChessScreen::_fillRow(const ChessPlayerRow& row, Gtk::Label* name, Gtk::Label* badge, Gtk::Box* kingBox) {
  // Runs once for each built row: later updates find the king in place and change only the name
  // and the badge. The king's colour therefore stays fixed until the page is rebuilt.
  if (kingBox->get_children().empty()) {
    auto* king = Gtk::manage(
        new SmoothSvg(PictureSource::asset(row.white ? "assets/chess/wK.svg" : "assets/chess/bK.svg"), false, 26));
    kingBox->pack_start(*king, false, false);
    // The page's `show_all` has already run by the time the row is first filled, so the king must
    // be shown by itself.
    king->show();
    // On the board's light square colour, so that the black king shows on a dark page too.
    static const Glib::RefPtr<Gtk::CssProvider> chip = [] {
      // The provider is made on first use and shared by all rows of all chess screens.
      auto css = Gtk::CssProvider::create();
      css->load_from_data(".chess-king { background-color: #EFE4CF; border-radius: 15px; padding: 2px; }");
      return css;
    }();
    kingBox->get_style_context()->add_class("chess-king");
    // A provider added to a widget's own context styles that widget only, so each king box needs
    // it added, along with the class its selector names.
    kingBox->get_style_context()->add_provider(chip, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  name->set_text(row.label);
  setBold(name, row.toMove);
  badge->set_visible(row.toMove);
}

std::unique_ptr<Gtk::Widget> ChessScreen::build() {
  auto page = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  auto* bar = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  bar->set_border_width(8);
  bar->get_style_context()->add_class("app-bar");
  auto* back = Gtk::manage(new Gtk::Button());
  back->set_image_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON);
  back->set_tooltip_text(tr("Retour"));
  back->signal_clicked().connect([this] {
    if (auto* nav = navigator()) nav->maybePop();
  });
  bar->pack_start(*back, false, false);
  auto* title = label(tr("Échecs"), {"title-medium"});
  title->set_xalign(0);
  bar->pack_start(*title, true, true);
  page->pack_start(*bar, false, false);

  // A rebuild replaces the former page and its board. With the loader showing, the pointer stays
  // null, as `board()` promises.
  _board = nullptr;
  // Records which of the two pages is being built; `_update` compares it with the model to see
  // when the other one is due.
  _shownGame = _model.game().has_value() && _model.state().has_value();
  if (!_shownGame) {
    auto* loader = Gtk::manage(new PelsotLoader(48));
    loader->set_halign(Gtk::ALIGN_CENTER);
    loader->set_valign(Gtk::ALIGN_CENTER);
    page->pack_start(*loader, true, true);
    page->show_all();
    return page;
  }

  auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
  // No horizontal scrolling, so the page is at least as wide as the column; a long list of moves
  // scrolls vertically.
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10));
  column->set_border_width(16);
  column->set_halign(Gtk::ALIGN_CENTER);
  column->set_size_request(kBoardSide, -1);

  column->pack_start(*_playerRow(_topName, _topBadge, _topKing), false, false);
  _board = Gtk::manage(new ChessBoardView(kBoardSide));
  column->pack_start(*_board, false, false);
  column->pack_start(*_playerRow(_bottomName, _bottomBadge, _bottomKing), false, false);

  _status = label("", {"chess-status"});
  _status->set_justify(Gtk::JUSTIFY_CENTER);
  setBold(_status, true);
  column->pack_start(*_status, false, false);

  _drawCard = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
  _drawCard->set_border_width(12);
  _drawCard->get_style_context()->add_class("banner");
  // The page's `show_all` skips a widget marked this way together with its children. The children
  // are therefore shown one by one below, and `_update` then only has to switch the card itself.
  // `_actions` is handled likewise.
  _drawCard->set_no_show_all(true);
  _drawText = label("");
  _drawCard->pack_start(*_drawText, false, false);
  auto* answers = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  answers->set_halign(Gtk::ALIGN_END);
  _declineButton = Gtk::manage(new Gtk::Button(tr("Refuser")));
  _declineButton->get_style_context()->add_class("text");
  _declineButton->signal_clicked().connect([this] { start(_action("draw_decline"), "échecs"); });
  _acceptButton = Gtk::manage(new Gtk::Button(tr("Accepter la nulle")));
  _acceptButton->get_style_context()->add_class("filled");
  _acceptButton->signal_clicked().connect([this] { start(_action("draw_accept"), "échecs"); });
  answers->pack_start(*_declineButton, false, false);
  answers->pack_start(*_acceptButton, false, false);
  _drawCard->pack_start(*answers, false, false);
  _drawText->show();
  answers->show_all();
  column->pack_start(*_drawCard, false, false);

  _actions = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  _actions->set_halign(Gtk::ALIGN_CENTER);
  _actions->set_no_show_all(true);
  _drawButton = iconButton(tr("Proposer la nulle"), "emblem-shared-symbolic");
  _drawButton->signal_clicked().connect([this] { start(_action("draw_offer"), "échecs"); });
  _resignButton = iconButton(tr("Abandonner"), "process-stop-symbolic");
  _resignButton->signal_clicked().connect([this] { start(_action("resign"), "échecs"); });
  _actions->pack_start(*_drawButton, false, false);
  _actions->pack_start(*_resignButton, false, false);
  _drawButton->show();
  _resignButton->show();
  column->pack_start(*_actions, false, false);

  _movesHeading = label(tr("Coups"), {"title-small"});
  _movesHeading->set_xalign(0);
  _movesHeading->set_no_show_all(true);
  column->pack_start(*_movesHeading, false, false);
  _moves = label("", {"monospace"});
  // Lets the user select and copy the moves.
  _moves->set_selectable(true);
  _moves->set_xalign(0);
  _moves->set_no_show_all(true);
  Pango::FontDescription mono("Monospace");
  _moves->override_font(mono);
  column->pack_start(*_moves, false, false);

  auto* credit = label(tr("Pièces dessinées pour Brelo, sous la licence du programme"), {"on-surface-variant", "caption"});
  credit->set_justify(Gtk::JUSTIFY_CENTER);
  column->pack_start(*credit, false, false);

  scroller->add(*column);
  page->pack_start(*scroller, true, true);
  page->show_all();
  _board->setTapHandler([this](const std::string& square) { _tap(square); });
  // Fills the labels, which are still empty. It comes after `show_all`, so that the visibility it
  // sets is final, and after `_shownGame` is set, so that it does not start another rebuild. It
  // also takes the tap handler away again if the model accepts no taps.
  _update();
  return page;
}

void ChessScreen::_update() {
  const bool hasGame = _model.game().has_value() && _model.state().has_value();
  // `rebuild()` reaches `build`, whose own call of `_update` has filled the new page, so there is
  // nothing left to do after it.
  if (hasGame != _shownGame) {
    rebuild();  // the loader gives way to the game (build calls back here)
    return;
  }
  // On the loader page the labels and boxes below were not made, so they must not be touched.
  if (!_shownGame || !_board) return;
  _fillRow(_model.topRow(), _topName, _topBadge, _topKing);
  _fillRow(_model.bottomRow(), _bottomName, _bottomBadge, _bottomKing);
  _board->setModel(_model.board());
  // The handler is replaced only when the model's answer flips; an empty one makes the board
  // ignore input. The lambda is wrapped in `std::function` because a bare lambda and `nullptr`
  // have no common type in a conditional expression.
  if (_model.boardTakesTaps() != _board->takesTaps())
    _board->setTapHandler(_model.boardTakesTaps() ? std::function<void(const std::string&)>(
                                                        [this](const std::string& square) { _tap(square); })
                                                  : nullptr);
  _status->set_text(_model.status());
  auto offer = _model.drawOfferText();
  _drawCard->set_visible(offer.has_value());
  // Without an offer the old text stays in the label, hidden with its card.
  if (offer) _drawText->set_text(*offer);
  _actions->set_visible(_model.showsActions());
  _drawButton->set_label(_model.myDrawOfferPending() ? tr("Nulle proposée") : tr("Proposer la nulle"));
  // While the user's own offer is pending the button stays visible but cannot be clicked, so the
  // offer is not sent twice.
  _drawButton->set_sensitive(!_model.myDrawOfferPending());
  const std::string moves = _model.moveList();
  _movesHeading->set_visible(!moves.empty());
  _moves->set_visible(!moves.empty());
  _moves->set_text(moves);
}

// The model decides what the square means. Only a complete move or a promotion starts something
// here; other kinds of tap need no action from the screen.
void ChessScreen::_tap(const std::string& square) {
  ChessTap tap = _model.tap(square);
  if (tap.kind == ChessTap::play) start(_play(tap.uci), "échecs");
  if (tap.kind == ChessTap::choosePromotion) start(_promote(tap.uci, tap.white), "échecs");
}

// The parameters are taken by value because the coroutine goes on after `_tap` has returned and
// its `tap` is gone. A reference would dangle once the dialog is awaited.
kit::Task<void> ChessScreen::_promote(std::string uci, bool white) {
  auto letter = co_await navigator()->showDialog<std::string>(std::make_unique<PromotionDialog>(white));
  // Dismissed: the pawn stays selected.
  if (!letter) co_return;
  // The move arrives without its piece, and the letter completes it: "e7e8" and "q" give "e7e8q".
  co_await _play(uci + *letter);
}

kit::Task<void> ChessScreen::_play(std::string uci) {
  // The result is empty on success and otherwise holds the reason, which goes into the message.
  auto failure = co_await _model.play(std::move(uci));
  if (failure) navigator()->snackBar().show(tr("Le coup n’est pas parti : {e}", {{"e", *failure}}));
}

kit::Task<void> ChessScreen::_action(std::string action) {
  // Only resigning asks first; offering, accepting or declining a draw goes straight to the model.
  if (action == "resign") {
    // Named first: no braced list inside a co_await (g++ 12).
    std::vector<DialogChoice> choices;
    // This choice carries no value, unlike the one that resigns. The test below looks only at
    // whether a value came back, not at its text.
    choices.push_back(DialogChoice{tr("Continuer à jouer"), std::nullopt, false});
    choices.push_back(DialogChoice{tr("Abandonner"), std::string("oui"), true});
    auto sure = co_await askChoice(*navigator(), tr("Abandonner la partie ?"), "", std::move(choices));
    if (!sure) co_return;
  }
  auto failure = co_await _model.action(std::move(action));
  if (failure) navigator()->snackBar().show(tr("Ça n’a pas marché : {e}", {{"e", *failure}}));
}

}  // namespace brelo
