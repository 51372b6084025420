#pragma once
// The chess board: one position as 8 × 8 cells with the piece pictures, the last move, a king in
// check, the selected square and the squares the selected piece reaches; it reports the squares
// the user taps or drops a piece on. It holds no game state: the chess screen and the chess card
// give it a `ChessBoardModel` made from a `ChessState` on every change.
//
// Geometry: rows run top to bottom, columns left to right. Normally row r is rank 8 − r and
// column c is file a + c; seen from black, row r is rank r + 1 and column c is file h − c. The
// cell is the available side / 8; the corners are rounded (radius 6).
//
// Input on the view: a press on a square reports it at once (the screen selects a piece); a
// release on another square reports that one (a drag drops the piece there, the piece
// following the pointer meanwhile); a press and release on the square that was already
// selected reports it once, on release, so a click on the selected piece clears the selection.

#include <gtkmm/drawingarea.h>

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "services/games/chess_position.h"

namespace brelo {

struct ChessBoardModel {
  std::array<std::optional<games::Piece>, 64> pieces{};  // by square, a1 = 0
  bool seenFromBlack = false;
  std::optional<std::string> selected;
  std::set<std::string> targets;
  std::optional<std::string> lastFrom, lastTo;
  std::optional<std::string> check;
  bool coordinates = false;

  // The pieces of `position`, the rest empty.
  static ChessBoardModel of(const games::ChessPosition& position);
};

// "assets/chess/wK.svg", "assets/chess/bP.svg", …
std::string chessPieceAsset(games::Piece piece);

// The square drawn at a cell.
std::string squareAtCell(int row, int column, bool seenFromBlack);
// The square under a point of a board of side `side`; none outside it.
std::optional<std::string> squareAtPoint(double x, double y, double side, bool seenFromBlack);

// What one cell shows, bottom to top (tested without drawing).
struct ChessCellLook {
  enum class Target { none, dot, ring };
  std::string square;
  bool light = false;
  bool lastMove = false;
  bool selected = false;
  bool check = false;
  std::optional<char> rankLabel;  // top left, in the left-most column
  std::optional<char> fileLabel;  // bottom right, in the bottom row
  std::optional<games::Piece> piece;
  Target target = Target::none;
};
ChessCellLook chessCellLook(const ChessBoardModel& model, int row, int column);

// The board's colours.
namespace chess_colours {
inline constexpr std::uint32_t light = 0xFFEFE4CF;
inline constexpr std::uint32_t dark = 0xFF8FA3B8;
inline constexpr std::uint32_t lastMove = 0x66F2C230;
inline constexpr std::uint32_t selected = 0x8862B37A;
inline constexpr std::uint32_t check = 0xFFE53935;
inline constexpr std::uint32_t dot = 0x55203040;
inline constexpr std::uint32_t ring = 0x66203040;
}  // namespace chess_colours

// A piece being dragged: drawn at (x, y) instead of on its square.
struct ChessDrag {
  std::string from;
  double x = 0, y = 0;
};

// The picture of a piece for a cell of `cell` pixels (null while not ready: nothing drawn).
using ChessPiecePictures = std::function<Cairo::RefPtr<Cairo::ImageSurface>(games::Piece piece, double cell)>;

// Paints the board in a square of side `side` at the origin.
void paintChessBoard(const Cairo::RefPtr<Cairo::Context>& cr, const ChessBoardModel& model, double side,
                     const ChessPiecePictures& pictures, const std::optional<ChessDrag>& drag = std::nullopt);

// Piece pictures rasterised at once on the calling thread (tools and tests).
ChessPiecePictures chessPicturesNow(int deviceScale = 1);

class ChessBoardView : public Gtk::DrawingArea {
 public:
  // `side` is the board's side in pixels.
  explicit ChessBoardView(int side);
  ~ChessBoardView() override;

  void setModel(ChessBoardModel model);
  const ChessBoardModel& model() const { return _model; }
  // Called with the tapped or dropped-on square; none: the board takes no input of its own.
  void setTapHandler(std::function<void(const std::string&)> handler);
  bool takesTaps() const { return static_cast<bool>(_onTap); }
  int side() const { return _side; }
  // The centre of a square's cell in the view's coordinates (tests click there).
  std::pair<double, double> centreOf(const std::string& square) const;
  const std::optional<ChessDrag>& drag() const { return _drag; }
  // Paints counted since the view was made (the drag bench reads it).
  int paints() const { return _paints; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_button_release_event(GdkEventButton* event) override;
  bool on_motion_notify_event(GdkEventMotion* event) override;

 private:
  Cairo::RefPtr<Cairo::ImageSurface> _picture(games::Piece piece, double cell);
  double _boardSide() const;
  double _left() const;

  int _side;
  ChessBoardModel _model;
  std::function<void(const std::string&)> _onTap;
  std::optional<std::string> _pressed;
  bool _pressedWasSelected = false;
  double _pressX = 0, _pressY = 0;
  std::optional<ChessDrag> _drag;
  int _paints = 0;
  // Shared with the picture cache's ready callbacks, which must not touch a destroyed view.
  std::shared_ptr<ChessBoardView*> _self;
};

}  // namespace brelo
