// The board's geometry, what each cell shows and the painter's pixels; the move list and the
// card's texts. Headless.
#include <gtest/gtest.h>

#include <cairomm/context.h>
#include <cairomm/surface.h>

#include <nlohmann/json.hpp>

#include "l10n/langue.h"
#include "matrix/event.h"
#include "screens/chess/chess_board.h"
#include "screens/chess/chess_card.h"
#include "screens/chess/chess_screen_model.h"
#include "services/games/chess_service.h"

namespace brelo {
namespace {

using games::ChessGame;
using games::ChessPosition;
using games::ChessState;

// Channels are 0–255 ints, so a difference between two of them can go below zero without wrapping.
// Values from pixel() are premultiplied and those from colour() are not, so the two compare
// directly only where alpha is 255.
struct Rgba {
  int r, g, b, a;
};
// Pixels read straight from the surface's memory: flush() first completes any pending drawing, and
// rows are stepped by the stride, which cairo may make longer than four bytes times the width.
Rgba pixel(const Cairo::RefPtr<Cairo::ImageSurface>& s, int x, int y) {
  s->flush();
  const unsigned char* p = s->get_data() + y * s->get_stride() + x * 4;
  // ARGB32 premultiplied, little endian: B G R A.
  return {p[2], p[1], p[0], p[3]};
}
Rgba colour(std::uint32_t argb) {
  return {int((argb >> 16) & 0xFF), int((argb >> 8) & 0xFF), int(argb & 0xFF), int(argb >> 24)};
}
// Each channel may differ by up to `tolerance`, bounds included. Alpha is left out, so a fully
// clear pixel, read as 0,0,0, would pass for black: check alpha separately where it matters.
bool near(Rgba a, Rgba b, int tolerance = 3) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}
// `over` (with its alpha) laid on the opaque `under`.
Rgba blend(std::uint32_t under, std::uint32_t over) {
  Rgba u = colour(under), o = colour(over);
  double a = o.a / 255.0;
  // int() truncates, so adding 0.5 rounds to the nearest value: white at alpha 0x80 over black
  // gives 255 * 128/255 + 0.5, hence 128.
  return {int(o.r * a + u.r * (1 - a) + 0.5), int(o.g * a + u.g * (1 - a) + 0.5), int(o.b * a + u.b * (1 - a) + 0.5),
          255};
}

// Plays from a new game, white first, and switches sides after each move. A refused move is
// reported but does not stop the loop, so the moves after it may be refused as well; look at the
// first failure.
ChessState played(std::initializer_list<const char*> ucis) {
  ChessState state(ChessGame{"@blanc:t", "@noir:t", std::nullopt});
  bool white = true;
  for (const char* uci : ucis) {
    EXPECT_TRUE(state.applyMove(white ? "@blanc:t" : "@noir:t", uci)) << uci;
    white = !white;
  }
  return state;
}

TEST(ChessBoardTest, CellsMapToSquaresFromEitherSide) {
  struct Case {
    int row, column;
    bool black;
    const char* square;
  };
  // Row 0 is the top of the board as drawn. From white's side (4, 4) is the fifth file and rank 8
  // - 4, so e4; from black's side both axes turn round, and (3, 3) gives file 7 - 3 and rank 3 +
  // 1, e4 again.
  const Case cases[] = {{7, 0, false, "a1"}, {7, 7, false, "h1"}, {0, 0, false, "a8"}, {0, 7, false, "h8"},
                        {7, 0, true, "h8"},  {7, 7, true, "a8"},  {0, 0, true, "h1"},  {4, 4, false, "e4"},
                        {3, 3, true, "e4"}};
  for (const Case& c : cases)
    EXPECT_EQ(squareAtCell(c.row, c.column, c.black), c.square) << c.row << "," << c.column << " " << c.black;
  // A side of 400 makes cells of 50, so (5, 395) falls in column 0, row 7: a1 from white's side,
  // h8 from black's.
  EXPECT_EQ(squareAtPoint(5, 395, 400, false), "a1");
  EXPECT_EQ(squareAtPoint(399.9, 0, 400, false), "h8");
  EXPECT_EQ(squareAtPoint(5, 395, 400, true), "h8");
  // The board takes points from 0 up to but not including its side. -1 needs care because -1/50
  // truncated to an int is 0, a valid column; 400/50 is 8, one past the last row.
  EXPECT_EQ(squareAtPoint(-1, 10, 400, false), std::nullopt);
  EXPECT_EQ(squareAtPoint(10, 400, 400, false), std::nullopt);
}

TEST(ChessBoardTest, CoordinatesSitInTheLeftColumnAndBottomRowWhicheverSideIsBelow) {
  for (bool black : {false, true}) {
    ChessBoardModel model = ChessBoardModel::of(ChessPosition());
    model.seenFromBlack = black;
    model.coordinates = true;
    for (int row = 0; row < 8; ++row)
      for (int column = 0; column < 8; ++column) {
        ChessCellLook look = chessCellLook(model, row, column);
        EXPECT_EQ(look.rankLabel.has_value(), column == 0);
        EXPECT_EQ(look.fileLabel.has_value(), row == 7);
        // The label names the square really in the cell: from black's side the bottom left cell is
        // h8 and carries "8" and "h".
        if (look.rankLabel) EXPECT_EQ(*look.rankLabel, look.square[1]);
        if (look.fileLabel) EXPECT_EQ(*look.fileLabel, look.square[0]);
        // The shade can come from the cell alone: turning the board changes row + column into 14 -
        // (row + column), which has the same parity.
        EXPECT_EQ(look.light, (row + column) % 2 == 0);
      }
    model.coordinates = false;
    EXPECT_FALSE(chessCellLook(model, 7, 0).rankLabel);
  }
  // a1 is dark and h1 light, from either side.
  ChessBoardModel model;
  EXPECT_FALSE(chessCellLook(model, 7, 0).light);
  EXPECT_TRUE(chessCellLook(model, 7, 7).light);
  model.seenFromBlack = true;
  EXPECT_FALSE(chessCellLook(model, 0, 7).light);  // a1 at the top right
}

TEST(ChessBoardTest, TargetsShowADotOnEmptySquaresAndARingOnCaptures) {
  ChessState state = played({"e2e4", "d7d5"});
  ChessBoardModel model = ChessBoardModel::of(state.position());
  model.selected = "e4";
  // Only the destination is kept, since the model's targets are plain squares with no promotion.
  for (const auto& [square, promotion] : state.targetsFrom("e4")) model.targets.insert(square);
  EXPECT_EQ(model.targets, (std::set<std::string>{"e5", "d5"}));
  // The piece standing on the target decides its mark: e5 is empty, while d5 holds the black pawn
  // that e4 can take.
  EXPECT_EQ(chessCellLook(model, 3, 4).target, ChessCellLook::Target::dot);   // e5
  EXPECT_EQ(chessCellLook(model, 3, 3).target, ChessCellLook::Target::ring);  // d5
  EXPECT_EQ(chessCellLook(model, 4, 4).target, ChessCellLook::Target::none);  // e4 itself
  EXPECT_TRUE(chessCellLook(model, 4, 4).selected);
}

TEST(ChessBoardTest, ThePainterDrawsSquaresWashesCheckAndHints) {
  // After 1. e4 f5 2. Qh5+ the black king on e8 is in check; e4 is selected with its targets.
  ChessState state = played({"e2e4", "f7f5", "d1h5"});
  ASSERT_EQ(state.checkSquare(), "e8");
  ChessBoardModel model = ChessBoardModel::of(state.position());
  model.lastFrom = state.lastFrom();
  model.lastTo = state.lastTo();
  model.check = state.checkSquare();
  model.coordinates = true;
  const int side = 400, cell = 50;
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, side, side);
  auto cr = Cairo::Context::create(surface);
  // Without pictures: only squares, washes and hints.
  paintChessBoard(cr, model, side, nullptr);
  // Middle of a cell in pixels: row 0, column 4 is read at (225, 25). With no pictures passed, the
  // pieces leave these points uncovered.
  auto centre = [&](int row, int column) { return pixel(surface, column * cell + cell / 2, row * cell + cell / 2); };
  EXPECT_TRUE(near(centre(4, 3), colour(chess_colours::dark)));    // d4, dark
  EXPECT_TRUE(near(centre(4, 4), colour(chess_colours::light)));   // e4, light
  EXPECT_TRUE(near(centre(7, 3), blend(chess_colours::light, chess_colours::lastMove)));  // d1: from
  EXPECT_TRUE(near(centre(3, 7), blend(chess_colours::light, chess_colours::lastMove)));  // h5: to
  Rgba king = centre(0, 4);  // e8: red at the centre of the check
  EXPECT_TRUE(near(king, colour(chess_colours::check), 8)) << king.r << " " << king.g << " " << king.b;
  // The rounded corner leaves the very corner clear.
  EXPECT_EQ(pixel(surface, 0, 0).a, 0);
  // A dot on an empty target, a ring (centre clear) on a capture.
  model.selected = "e4";
  // The painter draws the targets it is given, so they are set by hand here, although it is
  // black's turn in this position.
  model.targets = {"e5"};
  paintChessBoard(cr, model, side, nullptr);
  EXPECT_TRUE(near(centre(3, 4), blend(chess_colours::dark, chess_colours::dot), 4));  // e5 is dark
  model.targets = {"e5", "f5"};
  // A piece put on e5 turns its dot into a ring; it is not drawn itself while the pictures are
  // null.
  model.pieces[*games::parseSquare("e5")] = games::Piece{games::PieceKind::Pawn, games::Colour::Black};
  // A new surface, so that the dot painted earlier at the centre of e5 cannot affect the reading
  // of the ring's empty middle.
  surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, side, side);
  cr = Cairo::Context::create(surface);
  paintChessBoard(cr, model, side, nullptr);
  EXPECT_TRUE(near(centre(3, 4), colour(chess_colours::dark)));  // the ring leaves the centre
  // x is 204 and y is 175: 21 pixels left of the centre of e5 and 4 inside the cell's edge at 200,
  // on the band of the ring.
  EXPECT_TRUE(near(pixel(surface, 4 * cell + cell / 2 - 21, 3 * cell + cell / 2),
                   blend(chess_colours::dark, chess_colours::ring), 6));
  // With the pieces: the white king's picture covers the middle of e1.
  paintChessBoard(cr, model, side, chessPicturesNow());
  Rgba e1 = centre(7, 4);
  EXPECT_FALSE(near(e1, colour(chess_colours::light), 10));
}

TEST(ChessBoardTest, PieceAssetsAreTwelveVectorPictures) {
  using games::Colour;
  using games::PieceKind;
  // The file name is the colour's letter, then the piece's; the knight takes N because K is the
  // king's.
  EXPECT_EQ(chessPieceAsset({PieceKind::King, Colour::White}), "assets/chess/wK.svg");
  EXPECT_EQ(chessPieceAsset({PieceKind::Pawn, Colour::Black}), "assets/chess/bP.svg");
  EXPECT_EQ(chessPieceAsset({PieceKind::Knight, Colour::Black}), "assets/chess/bN.svg");
  auto pictures = chessPicturesNow();
  for (auto kind : {PieceKind::Pawn, PieceKind::Knight, PieceKind::Bishop, PieceKind::Rook, PieceKind::Queen,
                    PieceKind::King})
    for (auto c : {Colour::White, Colour::Black}) {
      auto image = pictures({kind, c}, 40);
      // Stops here on a null picture, because pixel() would dereference it.
      ASSERT_TRUE(image) << chessPieceAsset({kind, c});
      EXPECT_GT(pixel(image, 20, 30).a, 0) << chessPieceAsset({kind, c});  // something drawn mid-low
    }
}

TEST(ChessTextsTest, MoveListNumbersWhiteMovesAndSpacesPairs) {
  EXPECT_EQ(chessMoveList({}), "");
  EXPECT_EQ(chessMoveList({"e4"}), "1. e4");
  EXPECT_EQ(chessMoveList({"e4", "e5"}), "1. e4 e5");
  // One space within a pair, two between pairs. Only white's moves carry a number: Nf3, at index
  // 2, gets 2/2 + 1 = 2.
  EXPECT_EQ(chessMoveList({"e4", "e5", "Nf3"}), "1. e4 e5  2. Nf3");
}

TEST(ChessTextsTest, TheCardTellsTurnEndAndLastMove) {
  Langue::current().set("fr");
  const ChessGame game{"@blanc:t", "@noir:t", std::nullopt};
  auto name = [](const std::string& id) { return id == "@blanc:t" ? std::string("Blanche") : std::string("Noé"); };
  struct Case {
    std::vector<const char*> ucis;
    std::string me;
    std::string status;
    bool bold;
    std::optional<std::string> last;
    std::string open;
    bool rematch;
    bool black;
  };
  // The last move's number counts pairs, for black's moves too: four half-moves end with "2.
  // Qh4#". The status is bold when the viewer is to move or the game is over, and "Jouer" appears
  // only when the viewer is to move.
  const std::vector<Case> cases = {
      {{}, "@blanc:t", "À toi de jouer", true, std::nullopt, "Jouer", false, false},
      {{"e2e4"}, "@blanc:t", "Au tour de Noé", false, "Dernier coup : 1. e4", "Voir la partie", false, false},
      {{"e2e4", "e7e5"}, "@noir:t", "Au tour de Blanche", false, "Dernier coup : 1. e5", "Voir la partie", false, true},
      {{"e2e4", "e7e5", "g1f3"}, "@noir:t", "À toi de jouer", true, "Dernier coup : 2. Nf3", "Jouer", false, true},
      // A member who doesn't play: white's side, "Au tour de", no rematch.
      {{"e2e4"}, "@autre:t", "Au tour de Noé", false, "Dernier coup : 1. e4", "Voir la partie", false, false},
      // Fool's mate: over for everyone, the winner named.
      {{"f2f3", "e7e5", "g2g4", "d8h4"}, "@noir:t", "Échec et mat · tu as gagné 🏆", true, "Dernier coup : 2. Qh4#",
       "Voir la partie", true, true},
      {{"f2f3", "e7e5", "g2g4", "d8h4"}, "@blanc:t", "Échec et mat · Noé a gagné", true, "Dernier coup : 2. Qh4#",
       "Voir la partie", true, false},
      {{"f2f3", "e7e5", "g2g4", "d8h4"}, "@autre:t", "Échec et mat · Noé a gagné", true, "Dernier coup : 2. Qh4#",
       "Voir la partie", false, false},
  };
  for (const Case& c : cases) {
    ChessState state(game);
    bool white = true;
    for (const char* uci : c.ucis) {
      // Unlike played(), a refused move ends the test at once, as the card's texts would then
      // describe another position.
      ASSERT_TRUE(state.applyMove(white ? game.white : game.black, uci));
      white = !white;
    }
    ChessCardLook look = chessCardLook(game, state, c.me, name);
    SCOPED_TRACE(c.status);
    EXPECT_EQ(look.title, "♟️ Partie d’échecs");
    EXPECT_EQ(look.players, "Blancs : Blanche · Noirs : Noé");
    EXPECT_EQ(look.status, c.status);
    EXPECT_EQ(look.statusBold, c.bold);
    EXPECT_EQ(look.lastMove, c.last);
    EXPECT_EQ(look.openLabel, c.open);
    EXPECT_EQ(look.rematch, c.rematch);
    EXPECT_EQ(look.board.seenFromBlack, c.black);
    // The card's small board carries no targets, selection or coordinates, even when the viewer is
    // to move.
    EXPECT_TRUE(look.board.targets.empty());
    EXPECT_FALSE(look.board.selected);
    EXPECT_FALSE(look.board.coordinates);
  }
  Langue::current().set("en");
  // The texts are made in the language current at the call, so a new look is built after the
  // switch. White moves first, hence black's card says whose turn it is and offers only to view.
  ChessCardLook english = chessCardLook(game, ChessState(game), "@noir:t", name);
  EXPECT_EQ(english.status, "Blanche’s turn");
  EXPECT_EQ(english.players, "White: Blanche · Black: Noé");
  EXPECT_EQ(english.openLabel, "View the game");
  // The language is shared by the whole process, so French is put back for the tests that run
  // after this one.
  Langue::current().set("fr");
}

}  // namespace
}  // namespace brelo
