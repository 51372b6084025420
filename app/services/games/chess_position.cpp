/*
 * Keeps a chess position, finds its legal moves, plays them and converts to and from FEN and SAN.
 * The state holds the same placement twice, as a board of signed bytes and as bitboards: `loadFen`
 * fills the board, `index` derives the bitboards, and from then on `apply` changes both through
 * `put` and `take`. `generateLegal` is the base of the move list, SAN, mate and stalemate tests
 * and `perft`, and reads attack tables that are built once and shared by all positions. `apply`
 * and `play` check nothing, so they must be given a move generated for the very position they
 * change.
 */
#include "services/games/chess_position.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <unordered_map>
#include <utility>

namespace brelo::games {

namespace {

// A square is rank * 8 + file, both from 0: e4 is 3 * 8 + 4 = 28, and 28 & 7 gives file 4, 28 >> 3
// gives rank 3.
constexpr int fileOf(Square sq) { return sq & 7; }
constexpr int rankOf(Square sq) { return sq >> 3; }
constexpr bool onBoard(int file, int rank) { return file >= 0 && file < 8 && rank >= 0 && rank < 8; }
constexpr int sign(Colour c) { return c == Colour::White ? 1 : -1; }
constexpr Colour other(Colour c) { return c == Colour::White ? Colour::Black : Colour::White; }

constexpr int kKnight[8][2] = {{1, 2}, {2, 1}, {2, -1}, {1, -2}, {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}};
constexpr int kKing[8][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
constexpr int kDiagonal[4][2] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
constexpr int kStraight[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};

// Indexed by the piece's number without its sign, so the order must follow `PieceKind`; the blank
// fills place 0, the empty square.
constexpr char kLetters[] = " PNBRQK";

// The sign of a board value is the colour, above zero for white.
int kindAt(std::int8_t v) { return v < 0 ? -v : v; }

}  // namespace

std::optional<Square> parseSquare(std::string_view text) {
  if (text.size() != 2 || text[0] < 'a' || text[0] > 'h' || text[1] < '1' || text[1] > '8') return std::nullopt;
  // "e4" gives ('4' - '1') * 8 + ('e' - 'a') = 28; `squareName` is the reverse.
  return (text[1] - '1') * 8 + (text[0] - 'a');
}

std::string squareName(Square sq) {
  return {static_cast<char>('a' + fileOf(sq)), static_cast<char>('1' + rankOf(sq))};
}

std::string ChessMove::uci() const {
  std::string out = squareName(from) + squareName(to);
  // Zero means no promotion. A queening reads "e7e8q"; castling is written as the king's own move,
  // "e1g1".
  if (promotion) out += static_cast<char>(std::tolower(kLetters[promotion]));
  return out;
}

ChessPosition::ChessPosition() { loadFen(kStartFen); }

std::optional<Piece> ChessPosition::pieceAt(Square sq) const {
  if (sq < 0 || sq > 63 || _s.board[sq] == 0) return std::nullopt;
  std::int8_t v = _s.board[sq];
  return Piece{static_cast<PieceKind>(kindAt(v)), v > 0 ? Colour::White : Colour::Black};
}

std::optional<Piece> ChessPosition::pieceAt(std::string_view square) const {
  auto sq = parseSquare(square);
  return sq ? pieceAt(*sq) : std::nullopt;
}

// --- Attacks and generation -------------------------------------------------------------------
//
// Bitboards: bit n is square n (a1 = 0). Slider attacks are read from tables indexed by the
// blockers on the piece's lines ("magic" multiplication: the relevant occupancy times a number
// found at start so that every blocker set lands on an entry holding its attacks); pins are found
// from the king's lines, checks by the attackers of the king's square, so every generated move is
// legal without being played (but a capture en passant, which can uncover the king along its
// rank and is tested by playing it).

namespace {

using Bits = std::uint64_t;
constexpr Bits bit(int sq) { return Bits(1) << sq; }
// The builtins have no defined result for 0, so callers of `lowest` and `highest` make sure the
// set is not empty.
inline int lowest(Bits b) { return __builtin_ctzll(b); }
inline int highest(Bits b) { return 63 - __builtin_clzll(b); }
// b & (b - 1) removes the lowest set bit, so something is left only with two or more bits; an
// empty set answers false. The loops below use the same step to go from bit to bit.
inline bool several(Bits b) { return (b & (b - 1)) != 0; }

// Directions: N, NE, E, NW increase the square number; S, SW, W, SE decrease it.
constexpr int kDirs[8][2] = {{0, 1}, {1, 1}, {1, 0}, {-1, 1}, {0, -1}, {-1, -1}, {-1, 0}, {1, -1}};
// Rays are cut at their nearest blocker, which is the lowest bit in a rising direction and the
// highest in a falling one. Opposite directions lie four places apart in `kDirs`, which the tables
// use as (dir + 4) % 8.
constexpr bool positive(int dir) { return dir < 4; }
constexpr bool straightDir(int dir) { return kDirs[dir][0] == 0 || kDirs[dir][1] == 0; }

// Multipliers for the slider tables, found once by the search in `findMagic` (seeded as below)
// and kept so that the tables fill at once; a number that did not fit would be searched again.
constexpr Bits kRookMagics[64] = {
    0x1080004008801020ULL, 0x0840092002c03000ULL, 0x1900200010400900ULL, 0x0880100008000480ULL,
    0x4200100420080200ULL, 0x8100020100080400ULL, 0x0200040110886200ULL, 0x0200008040220411ULL,
    0x0404800084400220ULL, 0x0000401000402000ULL, 0x0086001081220440ULL, 0x0408800800100280ULL,
    0x000a001201040820ULL, 0x8848800200840080ULL, 0x4001000100040200ULL, 0x0442000102105084ULL,
    0x9080010020804100ULL, 0x0040404000201009ULL, 0x0000808010002009ULL, 0x2200090021d00100ULL,
    0x0008008008040080ULL, 0x0004004002010040ULL, 0x0011040008015042ULL, 0x00000a0001768104ULL,
    0x0000800080204009ULL, 0x2010004140002001ULL, 0x9800200280100080ULL, 0x1000100080080080ULL,
    0x0442000a00049020ULL, 0x2100040080020080ULL, 0x0800120400900148ULL, 0x0010040a00128541ULL,
    0x2800804000800030ULL, 0x1010002000400041ULL, 0x4000200011004100ULL, 0x0610008410800800ULL,
    0x0400802402800800ULL, 0xc100020080800400ULL, 0x0002000802000401ULL, 0x0182085882000401ULL,
    0x0220204000808000ULL, 0x2860100040024022ULL, 0x0001002004110040ULL, 0x99101042000a0020ULL,
    0x0004080004008080ULL, 0x0010040002008080ULL, 0x2012004881020004ULL, 0x8300842444820011ULL,
    0x0088403882010200ULL, 0x0820400080210100ULL, 0x0110910040a00300ULL, 0x0801100280080480ULL,
    0x0242009008200600ULL, 0x1002000489500200ULL, 0x0040800200010080ULL, 0x0091800041000080ULL,
    0x0000209300488001ULL, 0x04c1002414824001ULL, 0x020020000b001041ULL, 0x7000100004200901ULL,
    0x8002002004100802ULL, 0x30010002084c0007ULL, 0x0888221800813004ULL, 0x4000002840840112ULL,
};
constexpr Bits kBishopMagics[64] = {
    0xa010041108003100ULL, 0x006082020a002900ULL, 0x6810010619200000ULL, 0x08281a0520000408ULL,
    0x0001104001000400ULL, 0x0018901008048400ULL, 0x00040a0210245280ULL, 0x000200210808a402ULL,
    0x9140048410821200ULL, 0x0800091010820041ULL, 0x20504804832202c0ULL, 0x0100091401081000ULL,
    0x8021011140000012ULL, 0x0810020804450400ULL, 0x208b0542109008a2ULL, 0x0080084a08040204ULL,
    0x0040e2a80811244cULL, 0x2505022008008108ULL, 0x0430220100420040ULL, 0x010a040420220040ULL,
    0x1105000290400000ULL, 0x0093001200822120ULL, 0x4000a62048043004ULL, 0x280120048a015004ULL,
    0x006090002a020814ULL, 0x44042000240800d0ULL, 0x01102800040a4400ULL, 0x1004080080220040ULL,
    0x0001001011004024ULL, 0x0010044000805040ULL, 0x0914041200820100ULL, 0x0004821012821480ULL,
    0x0024040500c05021ULL, 0x0088611002080200ULL, 0x0116080a00040020ULL, 0x4000020080080080ULL,
    0x2450450140840040ULL, 0x0000880201484100ULL, 0x0222020404020092ULL, 0x8081110600002e00ULL,
    0x2842101105000801ULL, 0x1100809008001025ULL, 0x00020202221c0400ULL, 0x0422014022009020ULL,
    0x0210046102100c00ULL, 0xc004008082029102ULL, 0x00aa461801101200ULL, 0x0404080080201108ULL,
    0x020542108c205002ULL, 0x0410544804100100ULL, 0x0040910841100000ULL, 0x0400200042021100ULL,
    0x00004204850400c0ULL, 0x0200100410a42102ULL, 0x1040020801210102ULL, 0x0805040410420000ULL,
    0x2884804130100200ULL, 0x800c262201242000ULL, 0x1058000194108800ULL, 0x0014221054420204ULL,
    0x0104000012a02200ULL, 0x0200881003300100ULL, 0x0140400202840100ULL, 0x0402020801010201ULL,
};

// One square's entry of a slider's attack table.
struct Magic {
  Bits mask = 0;           // the squares whose occupancy changes the attacks (edges left out)
  Bits factor = 0;
  int shift = 0;
  const Bits* attacks = nullptr;
  // The product wraps at 64 bits and only its top 64 - shift bits are kept, so the index stays
  // below the size of the square's table. Pieces off the mask may be passed in; they are dropped
  // here.
  std::size_t index(Bits occupied) const { return static_cast<std::size_t>(((occupied & mask) * factor) >> shift); }
};

struct Tables {
  Bits knight[64]{}, king[64]{};
  Bits pawn[2][64]{};  // the squares a pawn of that colour on the square attacks
  Bits ray[8][64]{};
  Bits rookLines[64]{}, bishopLines[64]{};  // on an empty board
  Bits between[64][64]{};                   // strictly between two aligned squares
  Bits line[64][64]{};                      // the whole line through two aligned squares
  Magic rook[64], bishop[64];
  std::vector<Bits> sliderAttacks;          // every square's table, one after the other

  Tables() {
    for (int sq = 0; sq < 64; ++sq) {
      const int f = fileOf(sq), r = rankOf(sq);
      for (const auto& d : kKnight)
        if (onBoard(f + d[0], r + d[1])) knight[sq] |= bit((r + d[1]) * 8 + f + d[0]);
      for (const auto& d : kKing)
        if (onBoard(f + d[0], r + d[1])) king[sq] |= bit((r + d[1]) * 8 + f + d[0]);
      for (int df : {-1, 1}) {
        // Index 0 is white, whose pawns attack towards higher ranks, and 1 is black; the same
        // numbering is used for `byColour` and `king`.
        if (onBoard(f + df, r + 1)) pawn[0][sq] |= bit((r + 1) * 8 + f + df);
        if (onBoard(f + df, r - 1)) pawn[1][sq] |= bit((r - 1) * 8 + f + df);
      }
      for (int dir = 0; dir < 8; ++dir) {
        int nf = f + kDirs[dir][0], nr = r + kDirs[dir][1];
        Bits walked = 0;
        while (onBoard(nf, nr)) {
          const int to = nr * 8 + nf;
          ray[dir][sq] |= bit(to);
          // Stored before `to` itself is added, so both ends are left out: between a1 and a4 are
          // a2 and a3. Pairs that are not aligned keep an empty set.
          between[sq][to] = walked;
          walked |= bit(to);
          nf += kDirs[dir][0];
          nr += kDirs[dir][1];
        }
        (straightDir(dir) ? rookLines : bishopLines)[sq] |= ray[dir][sq];
      }
    }
    for (int sq = 0; sq < 64; ++sq)
      for (int dir = 0; dir < 8; ++dir) {
        // Two opposite rays and the square itself give the line from edge to edge, so a pinned
        // piece may move either way along it.
        const Bits whole = ray[dir][sq] | ray[(dir + 4) % 8][sq] | bit(sq);
        for (Bits b = ray[dir][sq]; b; b &= b - 1) line[sq][lowest(b)] = whole;
      }
    // 102,400 rook entries and 5,248 bishop entries in all.
    sliderAttacks.resize(107648);
    // The entries keep raw pointers into `sliderAttacks`, so the vector has its full size before
    // the first one is taken and must not grow later. `used` is where the next square's table
    // begins.
    std::size_t used = 0;
    std::uint64_t seed = 0x9E3779B97F4A7C15ULL;  // fixed: the same numbers at every start
    for (bool straight : {true, false})
      for (int sq = 0; sq < 64; ++sq) used += findMagic(straight, sq, used, seed);
  }

  // Attacks of a slider on `sq` along its directions, walking the rays (slow; tables only).
  Bits walk(bool straight, int sq, Bits occupied) const {
    Bits attacks = 0;
    for (int dir = 0; dir < 8; ++dir) {
      if (straightDir(dir) != straight) continue;
      Bits r = ray[dir][sq];
      // The xor removes what lies behind the nearest blocker but leaves the blocker, which may be
      // captured. For a rook on a1 with a piece on a4, a2 to a8 without a5 to a8 leaves a2 to a4.
      if (Bits blockers = r & occupied) r ^= ray[dir][positive(dir) ? lowest(blockers) : highest(blockers)];
      attacks |= r;
    }
    return attacks;
  }

  // Finds the square's multiplier and fills its table at `offset`; answers the table's size.
  std::size_t findMagic(bool straight, int sq, std::size_t offset, std::uint64_t& seed) {
    Magic& m = (straight ? rook : bishop)[sq];
    for (int dir = 0; dir < 8; ++dir) {
      if (straightDir(dir) != straight || !ray[dir][sq]) continue;
      const Bits r = ray[dir][sq];
      m.mask |= r & ~bit(positive(dir) ? highest(r) : lowest(r));  // the last square never blocks
    }
    // For a rook on a1 the mask is a2 to a7 and b1 to g1: 12 bits, so 4096 entries and a shift of
    // 52.
    const int bits = __builtin_popcountll(m.mask);
    const std::size_t size = std::size_t(1) << bits;
    m.shift = 64 - bits;
    m.attacks = sliderAttacks.data() + offset;
    std::vector<Bits> occupancy, reference;
    occupancy.reserve(size);
    reference.reserve(size);
    Bits subset = 0;
    do {
      occupancy.push_back(subset);
      reference.push_back(walk(straight, sq, subset));
      // Steps through all subsets of the mask and comes back to 0 after the full one, which ends
      // the loop. With a mask of binary 101 the order is 000, 001, 100, 101, 000.
      subset = (subset - m.mask) & m.mask;
    } while (subset);
    // Holds the number of the attempt that last wrote each entry. Entries of a failed attempt thus
    // count as free in the next without being cleared; attempts start at 1, so 0 means never
    // written.
    std::vector<int> filledAt(size, 0);
    Bits* table = sliderAttacks.data() + offset;
    auto next = [&seed] {  // xorshift64*
      seed ^= seed >> 12;
      seed ^= seed << 25;
      seed ^= seed >> 27;
      return seed * 2685821657736338717ULL;
    };
    const Bits stored = (straight ? kRookMagics : kBishopMagics)[sq];
    for (int attempt = 1;; ++attempt) {
      // The `and` of three random numbers leaves few bits set, which suits these multipliers
      // better than evenly random ones.
      const Bits candidate = attempt == 1 ? stored : next() & next() & next();
      // A cheap test before the costly fill: a product with few bits in its top byte spreads the
      // indices badly. The stored number is not put through it.
      if (attempt > 1 && __builtin_popcountll((m.mask * candidate) >> 56) < 6) continue;
      m.factor = candidate;
      bool fits = true;
      for (std::size_t i = 0; i < size && fits; ++i) {
        const std::size_t at = m.index(occupancy[i]);
        if (filledAt[at] != attempt) {
          filledAt[at] = attempt;
          table[at] = reference[i];
        } else if (table[at] != reference[i]) {
          fits = false;
        }
      }
      if (fits) return size;
    }
  }
};

const Tables& tables() {
  // Built on the first call, once even if several threads arrive together, and never changed
  // afterwards.
  static const Tables t;
  return t;
}

inline Bits rookAttacks(const Tables& t, int sq, Bits occupied) {
  const Magic& m = t.rook[sq];
  return m.attacks[m.index(occupied)];
}
inline Bits bishopAttacks(const Tables& t, int sq, Bits occupied) {
  const Magic& m = t.bishop[sq];
  return m.attacks[m.index(occupied)];
}

}  // namespace

// The square must be empty and the piece not 0: nothing is removed here, so an earlier piece would
// keep its bits in the sets. Hence `apply` takes before it puts.
void ChessPosition::put(State& s, Square sq, std::int8_t piece) {
  s.board[sq] = piece;
  const int colour = piece > 0 ? 0 : 1, kind = kindAt(piece);
  s.byColour[colour] |= bit(sq);
  s.byKind[kind] |= bit(sq);
  if (kind == int(PieceKind::King)) s.king[colour] = static_cast<std::int8_t>(sq);
}

void ChessPosition::take(State& s, Square sq) {
  const std::int8_t piece = s.board[sq];
  // An empty square is accepted, so `apply` can clear the target of a quiet move too. Taking a
  // king leaves `king` as it was until `put` sets the new square.
  if (!piece) return;
  s.board[sq] = 0;
  s.byColour[piece > 0 ? 0 : 1] &= ~bit(sq);
  s.byKind[kindAt(piece)] &= ~bit(sq);
}

void ChessPosition::index(State& s) {
  s.byColour = {};
  s.byKind = {};
  // -1 means no king; `inCheck` then answers false and `generateLegal` finds no moves.
  s.king = {{-1, -1}};
  for (int sq = 0; sq < 64; ++sq)
    if (s.board[sq]) put(s, sq, s.board[sq]);
}

namespace {

// Whether `by` attacks `sq` with the given occupancy.
inline bool attackedBits(const Tables& t, const std::array<std::uint64_t, 2>& byColour,
                         const std::array<std::uint64_t, 7>& byKind, int sq, int by, Bits occupied) {
  const Bits theirs = byColour[by];
  const Bits queens = byKind[int(PieceKind::Queen)];
  // Looked at from the target: the pieces of `by` that attack `sq` stand where the same kind of
  // piece on `sq` would attack. Pawns are not symmetric, so the other colour's table is used: a
  // black pawn on e4 would attack d3 and f3, exactly where white pawns attacking e4 stand.
  return (t.pawn[by ^ 1][sq] & byKind[int(PieceKind::Pawn)] & theirs) ||
         (t.knight[sq] & byKind[int(PieceKind::Knight)] & theirs) ||
         (t.king[sq] & byKind[int(PieceKind::King)] & theirs) ||
         (bishopAttacks(t, sq, occupied) & (byKind[int(PieceKind::Bishop)] | queens) & theirs) ||
         (rookAttacks(t, sq, occupied) & (byKind[int(PieceKind::Rook)] | queens) & theirs);
}

}  // namespace

bool ChessPosition::attacked(const State& s, Square sq, Colour by) {
  return attackedBits(tables(), s.byColour, s.byKind, sq, by == Colour::White ? 0 : 1,
                      s.byColour[0] | s.byColour[1]);
}

bool ChessPosition::inCheck(const State& s) {
  const int us = s.side == Colour::White ? 0 : 1;
  return s.king[us] >= 0 && attacked(s, s.king[us], other(s.side));
}

// Writes from the start of `out` and answers the number of moves. The order of the steps matters:
// `checkers` gives `allowed`, and that together with `pinned` limits the moves of all pieces but
// the king; en passant and castling have their own tests.
int ChessPosition::generateLegal(const State& s, ChessMove* out) {
  const Tables& t = tables();
  const int us = s.side == Colour::White ? 0 : 1, them = us ^ 1;
  const Bits ours = s.byColour[us], theirs = s.byColour[them], occupied = ours | theirs;
  const Bits queens = s.byKind[int(PieceKind::Queen)];
  const Bits diagonal = s.byKind[int(PieceKind::Bishop)] | queens;
  const Bits straight = s.byKind[int(PieceKind::Rook)] | queens;
  const int k = s.king[us];
  int n = 0;
  auto add = [&](int from, int to, std::uint8_t flags, std::uint8_t promo = 0) {
    out[n++] = ChessMove{static_cast<std::int8_t>(from), static_cast<std::int8_t>(to), promo, flags};
  };
  if (k < 0) return 0;

  // The king: to every square not attacked once it has left its own.
  const Bits withoutKing = occupied ^ bit(k);
  // The king is taken out of the occupancy so that a slider's line runs on through its old square:
  // with a rook on e8 checking a king on e4, e3 would otherwise look shielded by the king itself.
  // A protected enemy piece counts as attacked, so it cannot be taken.
  for (Bits b = t.king[k] & ~ours; b; b &= b - 1) {
    const int to = lowest(b);
    if (!attackedBits(t, s.byColour, s.byKind, to, them, withoutKing))
      add(k, to, (theirs & bit(to)) ? ChessMove::kCapture : 0);
  }
  const Bits checkers = (t.pawn[us][k] & s.byKind[int(PieceKind::Pawn)] & theirs) |
                        (t.knight[k] & s.byKind[int(PieceKind::Knight)] & theirs) |
                        (bishopAttacks(t, k, occupied) & diagonal & theirs) |
                        (rookAttacks(t, k, occupied) & straight & theirs);
  // Two checkers can be neither both captured nor both blocked by one move, so the king's moves
  // are all there is.
  if (several(checkers)) return n;
  // In check, the other pieces must take the checker or step between.
  const Bits allowed = checkers ? (checkers | t.between[k][lowest(checkers)]) : ~ours;

  // Pieces pinned to the king move only along the pin's line.
  Bits pinned = 0;
  // Enemy sliders that would reach the king on an empty board; what stands between decides below.
  const Bits snipers = ((t.rookLines[k] & straight) | (t.bishopLines[k] & diagonal)) & theirs;
  for (Bits b = snipers; b; b &= b - 1) {
    const Bits inBetween = t.between[k][lowest(b)] & occupied;
    // Exactly one piece between, and one of ours, is a pin. With nothing between, the slider is
    // already a checker; with two pieces, neither is pinned by it.
    if (inBetween && !several(inBetween) && (inBetween & ours)) pinned |= inBetween;
  }
  auto targets = [&](int from, Bits attacks) {
    attacks &= allowed & ~ours;
    // Applied on top of `allowed`, so in check a pinned piece has to satisfy both. Capturing the
    // pinning piece remains possible, as it stands on the line.
    if (pinned & bit(from)) attacks &= t.line[k][from];
    for (; attacks; attacks &= attacks - 1) {
      const int to = lowest(attacks);
      add(from, to, (theirs & bit(to)) ? ChessMove::kCapture : 0);
    }
  };
  // A pinned knight is left out altogether, since no knight's move stays on a line.
  for (Bits b = s.byKind[int(PieceKind::Knight)] & ours & ~pinned; b; b &= b - 1) {
    const int from = lowest(b);
    targets(from, t.knight[from]);
  }
  // Queens are in both `diagonal` and `straight`, so this loop gives their diagonal moves and the
  // next one the rest.
  for (Bits b = diagonal & ours; b; b &= b - 1) {
    const int from = lowest(b);
    targets(from, bishopAttacks(t, from, occupied));
  }
  for (Bits b = straight & ours; b; b &= b - 1) {
    const int from = lowest(b);
    targets(from, rookAttacks(t, from, occupied));
  }

  // Pawns.
  const int step = us == 0 ? 8 : -8;
  const int startRank = us == 0 ? 1 : 6, lastRank = us == 0 ? 7 : 0;
  auto addPawn = [&](int from, int to, std::uint8_t flags) {
    if (rankOf(to) == lastRank) {
      // One move per piece to choose, so a promotion appears four times with the same from and to
      // squares.
      for (auto kind : {PieceKind::Queen, PieceKind::Rook, PieceKind::Bishop, PieceKind::Knight})
        add(from, to, flags, static_cast<std::uint8_t>(kind));
    } else {
      add(from, to, flags);
    }
  };
  // Pawns that are not pinned move as a set: every push and capture at once, by shifting the
  // pawns a rank ahead (and a file aside); the from square is the target less the shift.
  const Bits pawns = s.byKind[int(PieceKind::Pawn)] & ours;
  const Bits promotionRank = us == 0 ? 0xFF00000000000000ULL : 0xFFULL;
  const Bits thirdRank = us == 0 ? 0xFF0000ULL : 0xFF0000000000ULL;  // where a double step passes
  constexpr Bits kFileA = 0x0101010101010101ULL, kFileH = 0x8080808080808080ULL;
  auto ahead = [us](Bits b) { return us == 0 ? b << 8 : b >> 8; };
  auto addPawns = [&](Bits to, int shift, std::uint8_t flags) {
    for (Bits b = to & ~promotionRank; b; b &= b - 1) add(lowest(b) - shift, lowest(b), flags);
    for (Bits b = to & promotionRank; b; b &= b - 1) addPawn(lowest(b) - shift, lowest(b), flags);
  };
  {
    const Bits free = pawns & ~pinned;
    // Not yet cut down to `allowed`: in check, a double step may block the line although the
    // single step does not.
    const Bits single = ahead(free) & ~occupied;
    addPawns(single & allowed, step, 0);
    // A single step that lands on the third rank, seen from the mover, can only have come from the
    // start rank, so no other test for the double step is needed.
    addPawns(ahead(single & thirdRank) & ~occupied & allowed, 2 * step, ChessMove::kDoubleStep);
    // Towards file a, then towards file h (as seen by white).
    const Bits westward = ahead(free & ~kFileA) >> 1, eastward = ahead(free & ~kFileH) << 1;
    // Leaving out the edge file beforehand keeps captures from wrapping round to the other side of
    // the board. White's e4 (28) reaches d5 (35) with a shift of 7, black's e5 (36) reaches d4
    // (27) with -9, and target less shift gives the from square again.
    addPawns(westward & theirs & allowed, step - 1, ChessMove::kCapture);
    addPawns(eastward & theirs & allowed, step + 1, ChessMove::kCapture);
  }
  // Pinned pawns one by one, along their pin's line.
  for (Bits b = pawns & pinned; b; b &= b - 1) {
    const int from = lowest(b);
    const Bits pin = t.line[k][from];
    const int next = from + step;
    if (!(occupied & bit(next))) {
      // `pin` contains the square ahead only when the pin runs along the file.
      if (allowed & pin & bit(next)) addPawn(from, next, 0);
      const int twoAhead = next + step;
      // The rank is tested first: for a white pawn on a7 (48), two steps would be 64, which `bit`
      // cannot take.
      if (rankOf(from) == startRank && !(occupied & bit(twoAhead)) && (allowed & pin & bit(twoAhead)))
        add(from, twoAhead, ChessMove::kDoubleStep);
    }
    // On a diagonal pin the one enemy piece this can reach is the pinning piece itself.
    for (Bits c = t.pawn[us][from] & theirs & allowed & pin; c; c &= c - 1)
      addPawn(from, lowest(c), ChessMove::kCapture);
  }
  // En passant, rare: played and tested, since it takes a pawn from another square of the rank.
  if (s.ep >= 0) {
    // The squares an enemy pawn on the en-passant square would attack are those our capturing
    // pawns stand on.
    for (Bits b = t.pawn[them][s.ep] & pawns; b; b &= b - 1) {
      const ChessMove m{static_cast<std::int8_t>(lowest(b)), s.ep, 0,
                        static_cast<std::uint8_t>(ChessMove::kCapture | ChessMove::kEnPassant)};
      State next = s;
      apply(next, m);
      // One test for check, pins and the rank case. With a white king on a5, pawn on e5, black
      // pawn on d5 and rook on h5, exd6 removes both pawns from the rank and opens it to the rook.
      if (!attacked(next, k, s.side == Colour::White ? Colour::Black : Colour::White)) out[n++] = m;
    }
  }

  // Castling: not out of, through or into check, over empty squares, with the rook at home.
  if (!checkers) {
    const int home = us == 0 ? 4 : 60;
    const std::uint8_t kingSide = us == 0 ? 1 : 4, queenSide = us == 0 ? 2 : 8;
    const std::int8_t rook = static_cast<std::int8_t>((us == 0 ? 1 : -1) * int(PieceKind::Rook));
    // The king may stay in the occupancy here: a slider aiming through its square would be giving
    // check, and then castling is not considered.
    auto safe = [&](int sq) { return !attackedBits(t, s.byColour, s.byKind, sq, them, occupied); };
    if (k == home) {
      if ((s.castling & kingSide) && s.board[home + 3] == rook && !(occupied & (bit(home + 1) | bit(home + 2))) &&
          safe(home + 1) && safe(home + 2))
        add(k, home + 2, ChessMove::kCastle);
      // The square beside the rook must be empty but may be attacked, since the king does not
      // cross it.
      if ((s.castling & queenSide) && s.board[home - 4] == rook &&
          !(occupied & (bit(home - 1) | bit(home - 2) | bit(home - 3))) && safe(home - 1) && safe(home - 2))
        add(k, home - 2, ChessMove::kCastle);
    }
  }
  return n;
}

// Changes only the state it is given and keeps no undo data, which is why callers that look ahead
// work on a copy. Repetitions are counted in `play`, not here.
void ChessPosition::apply(State& s, const ChessMove& m) {
  const Colour us = s.side;
  const int sg = sign(us);
  const std::int8_t piece = s.board[m.from];
  const bool pawn = kindAt(piece) == int(PieceKind::Pawn);
  s.halfmoves = (pawn || (m.flags & ChessMove::kCapture)) ? 0 : s.halfmoves + 1;
  // The captured pawn stands one rank behind the target: white taking on d6 (43) removes the pawn
  // on d5 (35).
  if (m.flags & ChessMove::kEnPassant) take(s, m.to - 8 * sg);
  take(s, m.to);
  take(s, m.from);
  // A promotion is stored without a sign, so the mover's sign is put on it here.
  put(s, m.to, m.promotion ? static_cast<std::int8_t>(sg * m.promotion) : piece);
  if (m.flags & ChessMove::kCastle) {
    // On the king's side from e1 (4) the rook goes from 7 to 5, on the queen's side from 0 to 3;
    // black's squares follow in the same way from 60.
    const int rookFrom = m.to > m.from ? m.from + 3 : m.from - 4;
    const int rookTo = m.to > m.from ? m.from + 1 : m.from - 1;
    const std::int8_t rook = s.board[rookFrom];
    take(s, rookFrom);
    put(s, rookTo, rook);
  }
  auto clearCorner = [&](int sq) {
    if (sq == 7) s.castling &= ~1;
    if (sq == 0) s.castling &= ~2;
    if (sq == 63) s.castling &= ~4;
    if (sq == 56) s.castling &= ~8;
  };
  if (kindAt(piece) == int(PieceKind::King)) s.castling &= us == Colour::White ? ~3 : ~12;
  // Both ends are looked at: a rook that leaves its corner and a rook captured there each lose the
  // right. Otherwise another rook arriving on the corner later could castle.
  clearCorner(m.from);
  clearCorner(m.to);
  // The square passed over is the middle of the two: e2 (12) to e4 (28) gives e3 (20). Any other
  // move sets -1, so the right lasts for one reply.
  s.ep = (m.flags & ChessMove::kDoubleStep) ? static_cast<std::int8_t>((m.from + m.to) / 2) : -1;
  if (us == Colour::Black) ++s.fullmove;
  s.side = other(us);
}

void ChessPosition::generateLegal(const State& s, std::vector<ChessMove>& out) {
  ChessMove moves[256];
  const int n = generateLegal(s, moves);
  // Added behind what `out` already holds; it is not cleared.
  out.insert(out.end(), moves, moves + n);
}

std::vector<ChessMove> ChessPosition::generateLegal() const {
  std::vector<ChessMove> out;
  generateLegal(_s, out);
  return out;
}

std::uint64_t ChessPosition::perft(const State& s, int depth) {
  ChessMove moves[256];
  const int n = generateLegal(s, moves);
  // The last level is counted in bulk: every generated move is legal.
  if (depth <= 1) return depth == 1 ? static_cast<std::uint64_t>(n) : 1;
  std::uint64_t total = 0;
  for (int i = 0; i < n; ++i) {
    State next = s;
    apply(next, moves[i]);
    total += perft(next, depth - 1);
  }
  return total;
}

std::uint64_t ChessPosition::perft(int depth) const { return depth <= 0 ? 1 : perft(_s, depth); }

// --- Notation ---------------------------------------------------------------------------------

std::string ChessPosition::san(const ChessMove& m) const {
  std::string out;
  const std::int8_t piece = _s.board[m.from];
  const int kind = kindAt(piece);
  if (m.flags & ChessMove::kCastle) {
    out = m.to > m.from ? "O-O" : "O-O-O";
  } else if (kind == int(PieceKind::Pawn)) {
    if (m.flags & ChessMove::kCapture) {
      // A pawn's capture names its file, as in "exd5"; a plain push is just the target square.
      out += static_cast<char>('a' + fileOf(m.from));
      out += 'x';
    }
    out += squareName(m.to);
    if (m.promotion) {
      out += '=';
      out += kLetters[m.promotion];
    }
  } else {
    out += kLetters[kind];
    bool ambiguous = false, sameFile = false, sameRank = false;
    std::vector<ChessMove> legal;
    generateLegal(_s, legal);
    for (const ChessMove& o : legal) {
      // Compared with its sign and among legal moves only, so a pinned twin that could not go
      // there makes nothing ambiguous.
      if (o.to != m.to || o.from == m.from || _s.board[o.from] != piece) continue;
      ambiguous = true;
      if (fileOf(o.from) == fileOf(m.from)) sameFile = true;
      if (rankOf(o.from) == rankOf(m.from)) sameRank = true;
    }
    if (ambiguous) {
      // The file is preferred, then the rank, then both. Rooks on a1 and h1 give "Rad1"; rooks on
      // a1 and a5 going to a3 share the file and give "R1a3".
      if (!sameFile) out += static_cast<char>('a' + fileOf(m.from));
      else if (!sameRank) out += static_cast<char>('1' + rankOf(m.from));
      else out += squareName(m.from);
    }
    if (m.flags & ChessMove::kCapture) out += 'x';
    out += squareName(m.to);
  }
  State next = _s;
  apply(next, m);
  // `apply` has handed the turn over, so this asks about the opponent's king; without a reply the
  // check is mate.
  if (inCheck(next)) {
    std::vector<ChessMove> replies;
    generateLegal(next, replies);
    out += replies.empty() ? '#' : '+';
  }
  return out;
}

std::vector<LegalMove> ChessPosition::legalMoves() const {
  std::vector<LegalMove> out;
  // Each SAN text may generate the move list again to look for ambiguities, so this costs far more
  // than `generateLegal`.
  for (const ChessMove& m : generateLegal())
    out.push_back(LegalMove{squareName(m.from), squareName(m.to), san(m), m.promotion != 0, m});
  return out;
}

void ChessPosition::play(const ChessMove& move) {
  apply(_s, move);
  record();
}

void ChessPosition::record() {
  // `loadFen` counts the loaded position as its first occurrence. Once set, `_threefold` stays set
  // through later moves until another position is loaded.
  if (++_seen[repetitionKey()] >= 3) _threefold = true;
}

bool ChessPosition::playSan(std::string_view text) {
  for (const ChessMove& m : generateLegal()) {
    // The text must match exactly, with "x", "=", "+" and "#" where `san` writes them. Without a
    // match the position is left as it was.
    if (san(m) == text) {
      play(m);
      return true;
    }
  }
  return false;
}

// --- Ends -------------------------------------------------------------------------------------

bool ChessPosition::inCheck() const { return inCheck(_s); }

bool ChessPosition::isCheckmate() const { return inCheck() && generateLegal().empty(); }

bool ChessPosition::isStalemate() const { return !inCheck() && generateLegal().empty(); }

bool ChessPosition::insufficientMaterial() const {
  int pieces = 0, minors = 0, bishops = 0, others = 0;
  int bishopColours = 0;  // bit 0: a bishop on a dark square, bit 1: on a light one
  for (int sq = 0; sq < 64; ++sq) {
    int k = kindAt(_s.board[sq]);
    if (k == 0) continue;
    ++pieces;
    if (k == int(PieceKind::King)) continue;
    if (k == int(PieceKind::Bishop)) {
      ++bishops;
      // a1 has file 0 and rank 0, an even sum, and is dark.
      bishopColours |= ((fileOf(sq) + rankOf(sq)) % 2 == 0) ? 1 : 2;
    }
    if (k == int(PieceKind::Bishop) || k == int(PieceKind::Knight)) ++minors;
    else ++others;
  }
  if (pieces == 2) return true;
  if (pieces == 3 && minors == 1) return true;
  // Further bishops on either side still cannot mate when all of them stand on one colour. Two
  // knights make `bishops` differ from `minors` and are not counted as a draw.
  return others == 0 && bishops == minors && bishops > 0 && bishopColours != 3;
}

bool ChessPosition::threefoldRepetition() const { return _threefold; }

std::optional<Square> ChessPosition::kingSquare(Colour colour) const {
  const std::int8_t king = static_cast<std::int8_t>(sign(colour) * int(PieceKind::King));
  for (int sq = 0; sq < 64; ++sq)
    if (_s.board[sq] == king) return sq;
  return std::nullopt;
}

std::string ChessPosition::repetitionKey() const {
  // The length is given because empty squares are zero bytes. The two move counters stay out, as
  // they would make nearly every position look new.
  std::string key(reinterpret_cast<const char*>(_s.board.data()), 64);
  key += static_cast<char>(_s.side);
  key += static_cast<char>(_s.castling);
  key += static_cast<char>(_s.ep);
  return key;
}

// --- FEN --------------------------------------------------------------------------------------

std::string ChessPosition::fen() const {
  std::string out;
  for (int r = 7; r >= 0; --r) {
    int empty = 0;
    for (int f = 0; f < 8; ++f) {
      std::int8_t v = _s.board[r * 8 + f];
      if (v == 0) {
        ++empty;
        continue;
      }
      // Writes the run of empty squares before a piece and resets it in one go: a rank with a
      // single white pawn on the e-file becomes "4P3".
      if (empty) out += static_cast<char>('0' + std::exchange(empty, 0));
      char c = kLetters[kindAt(v)];
      out += v > 0 ? c : static_cast<char>(std::tolower(c));
    }
    if (empty) out += static_cast<char>('0' + empty);
    if (r) out += '/';
  }
  out += _s.side == Colour::White ? " w " : " b ";
  std::string castling;
  if (_s.castling & 1) castling += 'K';
  if (_s.castling & 2) castling += 'Q';
  if (_s.castling & 4) castling += 'k';
  if (_s.castling & 8) castling += 'q';
  out += castling.empty() ? "-" : castling;
  out += ' ';
  out += _s.ep >= 0 ? squareName(_s.ep) : "-";
  out += ' ' + std::to_string(_s.halfmoves) + ' ' + std::to_string(_s.fullmove);
  return out;
}

// Everything is read into a local state and copied to `_s` only at the end, so a refused text
// leaves the position and its repetition counts untouched.
bool ChessPosition::loadFen(std::string_view text) {
  std::vector<std::string> fields;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!cur.empty()) fields.push_back(std::exchange(cur, {}));
    } else {
      cur += c;
    }
    if (fields.size() > 6) return false;
  }
  if (!cur.empty()) fields.push_back(cur);
  // Six fields are a full FEN; with four, the move counters keep the values a new `State` starts
  // with.
  if (fields.size() != 4 && fields.size() != 6) return false;

  State s;
  int r = 7, f = 0;
  for (char c : fields[0]) {
    if (c == '/') {
      // A rank may end only when its eight files are filled, and no rank may follow the first.
      if (f != 8 || r == 0) return false;
      --r;
      f = 0;
    } else if (c >= '1' && c <= '8') {
      f += c - '0';
      if (f > 8) return false;
    } else {
      // `strchr` would also find the closing zero, so that character is kept out. The search
      // starts behind the blank, but the distance is taken from the start of `kLetters` and is
      // therefore the piece's number: 'n' finds N at 2 and is stored as -2.
      const char* at = c == '\0' ? nullptr : std::strchr(kLetters + 1, std::toupper(static_cast<unsigned char>(c)));
      if (!at || *at == '\0' || c == ' ' || f > 7) return false;
      int kind = static_cast<int>(at - kLetters);
      s.board[r * 8 + f] = static_cast<std::int8_t>(std::isupper(static_cast<unsigned char>(c)) ? kind : -kind);
      ++f;
    }
  }
  if (r != 0 || f != 8) return false;

  if (fields[1] == "w") s.side = Colour::White;
  else if (fields[1] == "b") s.side = Colour::Black;
  else return false;

  if (fields[2] != "-") {
    for (char c : fields[2]) {
      std::uint8_t bit = c == 'K' ? 1 : c == 'Q' ? 2 : c == 'k' ? 4 : c == 'q' ? 8 : 0;
      // Unknown letters and repeated ones are both refused.
      if (!bit || (s.castling & bit)) return false;
      s.castling |= bit;
    }
  }
  if (fields[3] != "-") {
    auto sq = parseSquare(fields[3]);
    if (!sq) return false;
    s.ep = static_cast<std::int8_t>(*sq);
  }
  if (fields.size() == 6) {
    auto number = [](const std::string& t, int min, int& out) {
      // Digits only, so no sign, and at most six of them, which keeps `stoi` within the range of
      // int.
      if (t.empty() || t.size() > 6 || !std::all_of(t.begin(), t.end(), ::isdigit)) return false;
      out = std::stoi(t);
      return out >= min;
    };
    if (!number(fields[4], 0, s.halfmoves) || !number(fields[5], 1, s.fullmove)) return false;
  }

  // A position these rules can play: one king each, no pawn on a back rank, the side that just
  // moved not left in check.
  int whiteKings = 0, blackKings = 0;
  for (int sq = 0; sq < 64; ++sq) {
    if (s.board[sq] == int(PieceKind::King)) ++whiteKings;
    if (s.board[sq] == -int(PieceKind::King)) ++blackKings;
    if (kindAt(s.board[sq]) == int(PieceKind::Pawn) && (rankOf(sq) == 0 || rankOf(sq) == 7)) return false;
  }
  if (whiteKings != 1 || blackKings != 1) return false;
  // Must come before the check test, which reads the bitboards and the king squares and not the
  // board.
  index(s);
  // `inCheck` looks at the side to move, so the side is turned round to ask about the one that has
  // just moved.
  State flipped = s;
  flipped.side = other(s.side);
  if (inCheck(flipped)) return false;
  // Rights and en-passant squares the placement cannot have.
  auto at = [&](int sq, int v) { return s.board[sq] == v; };
  const int K = int(PieceKind::King), R = int(PieceKind::Rook), P = int(PieceKind::Pawn);
  // Rights that do not fit are dropped rather than refused: "KQkq" without a white rook on h1 is
  // loaded as "Qkq".
  if (!at(4, K) || !at(7, R)) s.castling &= ~1;
  if (!at(4, K) || !at(0, R)) s.castling &= ~2;
  if (!at(60, -K) || !at(63, -R)) s.castling &= ~4;
  if (!at(60, -K) || !at(56, -R)) s.castling &= ~8;
  // With white to move and e6 (44) given, a black pawn must be on e5 (36), and e6 and e7 (52) must
  // be empty. Otherwise the square is forgotten and the position still loads.
  if (s.ep >= 0) {
    // White to move: black just stepped two squares, so the square is on the sixth rank with the
    // black pawn in front of it; the other way round for black.
    bool ok = s.side == Colour::White ? (rankOf(s.ep) == 5 && at(s.ep - 8, -P) && at(s.ep, 0) && at(s.ep + 8, 0))
                                      : (rankOf(s.ep) == 2 && at(s.ep + 8, P) && at(s.ep, 0) && at(s.ep - 8, 0));
    if (!ok) s.ep = -1;
  }
  _s = s;
  // Positions of an earlier game must not count towards this one's repetitions.
  _seen.clear();
  _threefold = false;
  record();
  return true;
}

}  // namespace brelo::games
