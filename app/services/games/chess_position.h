#pragma once
// ChessPosition: the laws of chess as the games need them (standard start, no clocks): legal
// moves with their Standard Algebraic Notation, play by SAN, check, mate, stalemate, the draws
// by insufficient material, threefold repetition and the fifty-move rule, and FEN in and out.
//
// Every client rebuilds a game from the same move events with these rules, so they must be
// exact; the perft counts of the tests compare them with an independent engine.
//
// SAN as written here: "O-O" / "O-O-O"; else the piece letter (none for a pawn), the from file
// when another piece of that kind can also reach the square, the from rank when the file does not
// tell them apart, the whole square when neither does; "x" for a capture (a pawn capture begins
// with its from file); the destination; "=" and the promotion letter; "+" for check, "#" for mate.
//
// Repetition counts positions by placement, side to move, castling rights and en-passant square,
// the square being set after every double step of a pawn, whether or not a capture is possible;
// FEN output writes it the same way.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brelo::games {

enum class PieceKind : std::uint8_t { Pawn = 1, Knight, Bishop, Rook, Queen, King };
enum class Colour : std::uint8_t { White, Black };

struct Piece {
  PieceKind kind;
  Colour colour;
  bool operator==(const Piece&) const = default;
};

// A square as 0..63, a1 = 0, b1 = 1, … h8 = 63.
using Square = int;
// "e4" → 28; none for anything else.
std::optional<Square> parseSquare(std::string_view text);
std::string squareName(Square sq);

// A move in the engine's own form (no notation). Left uninitialised by default, so that move
// lists cost nothing to set up; `ChessMove{}` is all zero.
struct ChessMove {
  std::int8_t from;
  std::int8_t to;
  std::uint8_t promotion;  // a PieceKind, or 0
  std::uint8_t flags;      // kCapture | kEnPassant | kCastle | kDoubleStep
  static constexpr std::uint8_t kCapture = 1, kEnPassant = 2, kCastle = 4, kDoubleStep = 8;
  bool operator==(const ChessMove&) const = default;
  // "e2e4", "e7e8q".
  std::string uci() const;
};

// A legal move as the games show it.
struct LegalMove {
  std::string from;  // "e2"
  std::string to;    // "e4"
  std::string san;
  bool promotion = false;
  ChessMove move{};
};

class ChessPosition {
 public:
  static constexpr const char* kStartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

  // The standard starting position, white to move, empty history.
  ChessPosition();

  Colour sideToMove() const { return _s.side; }
  std::optional<Piece> pieceAt(Square sq) const;
  std::optional<Piece> pieceAt(std::string_view square) const;

  // Every legal move of the side to move; a promotion gives one entry per promotion piece.
  std::vector<LegalMove> legalMoves() const;
  // The same without notation, for search and counting.
  std::vector<ChessMove> generateLegal() const;
  // True, with the position advanced and the history kept, when `san` is the SAN of a legal move
  // (exactly as `legalMoves` writes it); false with nothing changed otherwise.
  bool playSan(std::string_view san);
  // Plays a move of `generateLegal` (unchecked otherwise).
  void play(const ChessMove& move);
  // The SAN of a legal move in this position.
  std::string san(const ChessMove& move) const;

  bool inCheck() const;
  bool isCheckmate() const;
  bool isStalemate() const;
  bool insufficientMaterial() const;
  bool threefoldRepetition() const;
  bool fiftyMoveDraw() const { return _s.halfmoves >= 100; }
  // The square of the side to move's king (none only in a position without one).
  std::optional<Square> kingSquare(Colour colour) const;

  // Forsyth–Edwards Notation.
  std::string fen() const;
  // Replaces the position (history dropped); false with nothing changed when the text is not a
  // FEN of a position these rules can play (one king per side, pawns off the back ranks, the side
  // not to move not in check).
  bool loadFen(std::string_view fen);

  // Leaf count of the legal move tree to `depth` (perft).
  std::uint64_t perft(int depth) const;

 private:
  struct State {
    std::array<std::int8_t, 64> board{};  // + white, − black, by PieceKind; 0 empty
    // The same placement as bitboards (bit n = square n): by colour (white, black) and by kind
    // (index PieceKind; 0 unused), and each side's king square. Kept in step by `put`/`take`.
    std::array<std::uint64_t, 2> byColour{};
    std::array<std::uint64_t, 7> byKind{};
    std::array<std::int8_t, 2> king{{-1, -1}};
    Colour side = Colour::White;
    std::uint8_t castling = 0;             // 1 K, 2 Q, 4 k, 8 q
    std::int8_t ep = -1;                   // en-passant square or −1
    int halfmoves = 0;
    int fullmove = 1;
  };
  // Legal moves of `s` into `out` (room for 256); answers how many. Pins and checks are worked
  // out from the king, so no move is made to test it but a capture en passant.
  static int generateLegal(const State& s, ChessMove* out);
  static void generateLegal(const State& s, std::vector<ChessMove>& out);
  static bool attacked(const State& s, Square sq, Colour by);
  static bool inCheck(const State& s);
  static void apply(State& s, const ChessMove& m);
  static void put(State& s, Square sq, std::int8_t piece);
  static void take(State& s, Square sq);
  // Fills the bitboards and king squares from `board`.
  static void index(State& s);
  static std::uint64_t perft(const State& s, int depth);
  std::string repetitionKey() const;

  void record();

  State _s;
  // How often each position (by repetition key) was reached, and whether one reached three.
  std::unordered_map<std::string, int> _seen;
  bool _threefold = false;
};

}  // namespace brelo::games
