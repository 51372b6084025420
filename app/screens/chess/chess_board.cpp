/*
 * Paints a chess board and turns pointer gestures into square names. For painting, each cell's
 * look is worked out from the model and then drawn in layers, with the pictures supplied by a
 * callback. For input, a point becomes a square that is reported to the tap handler. The view does
 * not move pieces or change the selection itself: its model changes only through setModel(), and a
 * drag starts only when that model shows the pressed square as selected.
 */
#include "screens/chess/chess_board.h"

#include <cairo.h>

#include <cmath>

#include "theme/svg_picture.h"

namespace brelo {

namespace {

// The top byte is the alpha: 0x80FF0000 gives full red at 128/255, about half opaque, before
// alphaFactor is applied.
void setArgb(const Cairo::RefPtr<Cairo::Context>& cr, std::uint32_t argb, double alphaFactor = 1.0) {
  cr->set_source_rgba(((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                      ((argb >> 24) & 0xFF) / 255.0 * alphaFactor);
}

void roundedRect(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w, double h, double r) {
  // Starting a new sub-path keeps cairo from drawing a line from an earlier point to the first
  // arc. The straight sides come from cairo joining one arc to the next.
  cr->begin_new_sub_path();
  cr->arc(x + w - r, y + r, r, -M_PI / 2, 0);
  cr->arc(x + w - r, y + h - r, r, 0, M_PI / 2);
  cr->arc(x + r, y + h - r, r, M_PI / 2, M_PI);
  cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

// Draws `image` so that it covers size × size at (x, y), whatever its device scale.
void drawPicture(const Cairo::RefPtr<Cairo::Context>& cr, const Cairo::RefPtr<Cairo::ImageSurface>& image, double x,
                 double y, double size) {
  if (!image || image->get_width() <= 0) return;
  double sx = 1, sy = 1;
  // The width in pixels is divided by the device scale to get drawing units: 96 pixels at scale 2
  // are 48 units, so a size of 60 scales by 1.25. The height follows the same factor, so the
  // picture is expected to be square.
  cairo_surface_get_device_scale(image->cobj(), &sx, &sy);
  const double userWidth = image->get_width() / sx;
  cr->save();
  cr->translate(x, y);
  cr->scale(size / userWidth, size / userWidth);
  cr->set_source(image, 0, 0);
  cr->paint();
  cr->restore();
}

}  // namespace

ChessBoardModel ChessBoardModel::of(const games::ChessPosition& position) {
  ChessBoardModel model;
  // The array keeps the position's square numbering, and chessCellLook() later indexes it with
  // what parseSquare() answers, so the two must agree.
  for (int sq = 0; sq < 64; ++sq) model.pieces[sq] = position.pieceAt(sq);
  return model;
}

std::string chessPieceAsset(games::Piece piece) {
  // Indexed by the numeric value of the piece's kind, so the order must follow that type. A white
  // piece whose kind is 2 gives "assets/chess/wN.svg".
  static const char letters[] = {'?', 'P', 'N', 'B', 'R', 'Q', 'K'};
  std::string name = "assets/chess/";
  name += piece.colour == games::Colour::White ? 'w' : 'b';
  name += letters[static_cast<int>(piece.kind)];
  return name + ".svg";
}

// Row 0 is at the top and column 0 at the left of the screen. Row 6, column 4 is e2 seen from
// White and d7 seen from Black.
std::string squareAtCell(int row, int column, bool seenFromBlack) {
  std::string square(2, ' ');
  if (seenFromBlack) {
    square[0] = static_cast<char>('h' - column);
    square[1] = static_cast<char>('1' + row);
  } else {
    square[0] = static_cast<char>('a' + column);
    square[1] = static_cast<char>('8' - row);
  }
  return square;
}

std::optional<std::string> squareAtPoint(double x, double y, double side, bool seenFromBlack) {
  // The right and bottom edges are outside, so the cells found stay within 0 to 7. On a side of
  // 400, the point (210, 310) falls in column 4, row 6.
  if (side <= 0 || x < 0 || y < 0 || x >= side || y >= side) return std::nullopt;
  const double cell = side / 8;
  const int column = std::min(7, static_cast<int>(x / cell));
  const int row = std::min(7, static_cast<int>(y / cell));
  return squareAtCell(row, column, seenFromBlack);
}

ChessCellLook chessCellLook(const ChessBoardModel& model, int row, int column) {
  ChessCellLook look;
  look.square = squareAtCell(row, column, model.seenFromBlack);
  // Turning the board changes row + column into 14 minus that sum, which keeps its parity, so a
  // square has the same shade from both sides.
  look.light = (row + column) % 2 == 0;
  look.lastMove = look.square == model.lastFrom || look.square == model.lastTo;
  look.selected = look.square == model.selected;
  look.check = look.square == model.check;
  if (model.coordinates) {
    // The labels go by screen position, not by square, so they stay at the left and bottom edges
    // when the board is turned.
    if (column == 0) look.rankLabel = look.square[1];
    if (row == 7) look.fileLabel = look.square[0];
  }
  if (auto sq = games::parseSquare(look.square)) look.piece = model.pieces[*sq];
  // The piece must be known by now: a target holding one gets a ring around it, an empty one a
  // dot.
  if (model.targets.count(look.square))
    look.target = look.piece ? ChessCellLook::Target::ring : ChessCellLook::Target::dot;
  return look;
}

void paintChessBoard(const Cairo::RefPtr<Cairo::Context>& cr, const ChessBoardModel& model, double side,
                     const ChessPiecePictures& pictures, const std::optional<ChessDrag>& drag) {
  if (side <= 0) return;
  const double cell = side / 8;
  const double inset = 0.04 * cell;
  cr->save();
  roundedRect(cr, 0, 0, side, side, 6);
  // The clip rounds the corners and also cuts off a dragged piece at the edge of the board.
  cr->clip();
  for (int row = 0; row < 8; ++row) {
    for (int column = 0; column < 8; ++column) {
      const ChessCellLook look = chessCellLook(model, row, column);
      const double x = column * cell, y = row * cell;
      const double cx = x + cell / 2, cy = y + cell / 2;
      setArgb(cr, look.light ? chess_colours::light : chess_colours::dark);
      cr->rectangle(x, y, cell, cell);
      cr->fill();
      if (look.lastMove) {
        setArgb(cr, chess_colours::lastMove);
        cr->rectangle(x, y, cell, cell);
        cr->fill();
      }
      if (look.selected) {
        setArgb(cr, chess_colours::selected);
        cr->rectangle(x, y, cell, cell);
        cr->fill();
      }
      if (look.check) {
        // The glow fades from opaque at the centre to clear at half a cell, so the corners of the
        // square keep their colour.
        auto gradient = Cairo::RadialGradient::create(cx, cy, 0, cx, cy, cell / 2);
        gradient->add_color_stop_rgba(0, 0xE5 / 255.0, 0x39 / 255.0, 0x35 / 255.0, 1);
        gradient->add_color_stop_rgba(1, 0xE5 / 255.0, 0x39 / 255.0, 0x35 / 255.0, 0);
        cr->set_source(gradient);
        cr->rectangle(x, y, cell, cell);
        cr->fill();
      }
      if (look.rankLabel || look.fileLabel) {
        cr->select_font_face("Sans", Cairo::FONT_SLANT_NORMAL, Cairo::FONT_WEIGHT_BOLD);
        cr->set_font_size(0.2 * cell);
        // A label takes the colour of the opposite shade, so that it stands out from its own
        // square.
        setArgb(cr, look.light ? chess_colours::dark : chess_colours::light);
        Cairo::FontExtents font;
        cr->get_font_extents(font);
        if (look.rankLabel) {
          // Cairo places text by its baseline, hence the ascent added at the top here and the
          // descent taken off at the bottom for the file letter.
          cr->move_to(x + 2, y + 1 + font.ascent);
          cr->show_text(std::string(1, *look.rankLabel));
        }
        if (look.fileLabel) {
          Cairo::TextExtents text;
          const std::string letter(1, *look.fileLabel);
          cr->get_text_extents(letter, text);
          cr->move_to(x + cell - 2 - text.x_advance, y + cell - font.descent);
          cr->show_text(letter);
        }
      }
      // The dragged piece is skipped on its own square and drawn at the pointer after the loop.
      // With a cell of 50 the inset is 2 and the picture measures 46.
      if (look.piece && !(drag && drag->from == look.square) && pictures)
        drawPicture(cr, pictures(*look.piece, cell - 2 * inset), x + inset, y + inset, cell - 2 * inset);
      if (look.target == ChessCellLook::Target::dot) {
        setArgb(cr, chess_colours::dot);
        cr->arc(cx, cy, 0.15 * cell, 0, 2 * M_PI);
        cr->fill();
      } else if (look.target == ChessCellLook::Target::ring) {
        setArgb(cr, chess_colours::ring);
        cr->set_line_width(0.08 * cell);
        // The stroke is centred on a radius of 0.42 cell and is 0.08 wide, so the ring reaches
        // from 0.38 to 0.46 and stays inside the cell.
        cr->arc(cx, cy, 0.46 * cell - 0.04 * cell, 0, 2 * M_PI);
        cr->stroke();
      }
    }
  }
  // Drawn after all the cells, so that no later square covers it, and centred on the pointer. If
  // the model no longer has a piece on the starting square, nothing is drawn.
  if (drag && pictures) {
    if (auto sq = games::parseSquare(drag->from); sq && model.pieces[*sq]) {
      const double size = cell - 2 * inset;
      drawPicture(cr, pictures(*model.pieces[*sq], size), drag->x - size / 2, drag->y - size / 2, size);
    }
  }
  cr->restore();
}

// Asks the cache for the picture with getNow() and sets up no later redraw, unlike the view's own
// _picture(). Without an entry the picture is empty, which drawPicture() skips.
ChessPiecePictures chessPicturesNow(int deviceScale) {
  return [deviceScale](games::Piece piece, double size) {
    auto entry = SvgCache::instance().getNow(PictureSource::asset(chessPieceAsset(piece)), false,
                                             rasterSize(size, deviceScale));
    return entry ? entry->deviceCopy(size, deviceScale) : Cairo::RefPtr<Cairo::ImageSurface>();
  };
}

ChessBoardView::ChessBoardView(int side) : _side(side), _self(std::make_shared<ChessBoardView*>(this)) {
  set_size_request(side, side);
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::POINTER_MOTION_MASK);
}

// Picture callbacks hold a weak reference to this shared pointer. Clearing it covers a callback
// that has already locked it, and the others find it expired.
ChessBoardView::~ChessBoardView() { *_self = nullptr; }

void ChessBoardView::setModel(ChessBoardModel model) {
  _model = std::move(model);
  queue_draw();
}

void ChessBoardView::setTapHandler(std::function<void(const std::string&)> handler) {
  _onTap = std::move(handler);
  // Without a handler the board takes no input, so a press or drag under way is forgotten.
  if (!_onTap) {
    _pressed.reset();
    _drag.reset();
  }
}

double ChessBoardView::_boardSide() const {
  // GTK reports a size of 1 before the widget is laid out, so the requested side is used until
  // then.
  const int w = get_allocated_width() > 1 ? get_allocated_width() : _side;
  const int h = get_allocated_height() > 1 ? get_allocated_height() : _side;
  return std::min(w, h);
}

double ChessBoardView::_left() const {
  const int w = get_allocated_width();
  // The board is centred across the width but stays at the top: 500 wide with a side of 400 gives
  // 50. Rounding down keeps the cells' origin on a whole unit.
  return w > _boardSide() ? std::floor((w - _boardSide()) / 2) : 0;
}

std::pair<double, double> ChessBoardView::centreOf(const std::string& square) const {
  const double cell = _boardSide() / 8;
  for (int row = 0; row < 8; ++row)
    for (int column = 0; column < 8; ++column)
      if (squareAtCell(row, column, _model.seenFromBlack) == square)
        return {_left() + (column + 0.5) * cell, (row + 0.5) * cell};
  // A name that matches no square answers a point outside the board.
  return {-1, -1};
}

Cairo::RefPtr<Cairo::ImageSurface> ChessBoardView::_picture(games::Piece piece, double size) {
  const int scale = std::max(1, get_scale_factor());
  auto entry =
      SvgCache::instance().get(PictureSource::asset(chessPieceAsset(piece)), false, rasterSize(size, scale));
  // The cell stays empty for now, and the view is drawn again once the picture is ready.
  if (!entry->ready()) {
    std::weak_ptr<ChessBoardView*> self = _self;
    entry->whenReady([self] {
      if (auto view = self.lock(); view && *view) (*view)->queue_draw();
    });
    return {};
  }
  return entry->deviceCopy(size, scale);
}

bool ChessBoardView::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  ++_paints;
  cr->translate(_left(), 0);
  std::optional<ChessDrag> drag;
  // The drag is kept in widget coordinates, while painting counts from the board's left edge.
  if (_drag) drag = ChessDrag{_drag->from, _drag->x - _left(), _drag->y};
  paintChessBoard(cr, _model, _boardSide(),
                  [this](games::Piece piece, double size) { return _picture(piece, size); }, drag);
  return true;
}

bool ChessBoardView::on_button_press_event(GdkEventButton* event) {
  // GDK sends double and triple clicks as extra press events; ignoring them keeps one press from
  // being reported twice.
  if (!_onTap || event->button != 1 || event->type != GDK_BUTTON_PRESS) return false;
  auto square = squareAtPoint(event->x - _left(), event->y, _boardSide(), _model.seenFromBlack);
  if (!square) return false;
  _pressed = square;
  _pressX = event->x;
  _pressY = event->y;
  // Read before the handler runs, because the handler may set a new model with another selection.
  _pressedWasSelected = square == _model.selected;
  // A press on another square reports it at once (a piece is picked up); the selected square is
  // reported on release, so that a drag of the selected piece keeps it selected.
  if (!_pressedWasSelected) _onTap(*square);
  return true;
}

bool ChessBoardView::on_motion_notify_event(GdkEventMotion* event) {
  if (!_pressed || !(event->state & GDK_BUTTON1_MASK)) return false;
  // Moves of up to 4 units still count as a click: (3, 2) is about 3.6 and does not start a drag,
  // (3, 3) is about 4.2 and does. Once started, the drag goes on even back near the starting
  // point.
  const bool moved = std::hypot(event->x - _pressX, event->y - _pressY) > 4;
  auto sq = games::parseSquare(*_pressed);
  if ((moved || _drag) && sq && _model.pieces[*sq] && _model.selected == _pressed) {
    _drag = ChessDrag{*_pressed, event->x, event->y};
    queue_draw();
  }
  return true;
}

bool ChessBoardView::on_button_release_event(GdkEventButton* event) {
  if (!_pressed || event->button != 1) return false;
  // The gesture is copied and cleared before the handler is called, so that whatever the handler
  // changes meets no press or drag left over.
  const std::string pressed = *_pressed;
  const bool wasSelected = _pressedWasSelected;
  _pressed.reset();
  const bool dragged = _drag.has_value();
  _drag.reset();
  if (dragged) queue_draw();
  if (!_onTap) return true;
  auto square = squareAtPoint(event->x - _left(), event->y, _boardSide(), _model.seenFromBlack);
  // A release off the board reports nothing, and with the drag cleared the piece is drawn on its
  // own square again.
  if (!square) return true;
  // Pressing e2 and releasing on e4 reports e4 here, even if no drag was shown. Dragging the
  // selected piece and dropping it on its own square reports nothing, so it stays selected.
  if (*square != pressed) {
    _onTap(*square);  // a drop
  } else if (wasSelected && !dragged) {
    _onTap(*square);  // a click on the selected piece
  }
  return true;
}

}  // namespace brelo
