#include "services/games/chess_position.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <unordered_map>
#include <utility>

namespace brelo::games {

namespace {

constexpr int fileOf(Square sq) { return sq & 7; }
constexpr int rankOf(Square sq) { return sq >> 3; }
constexpr bool onBoard(int file, int rank) { return file >= 0 && file < 8 && rank >= 0 && rank < 8; }
constexpr int sign(Colour c) { return c == Colour::White ? 1 : -1; }
constexpr Colour other(Colour c) { return c == Colour::White ? Colour::Black : Colour::White; }

constexpr int kKnight[8][2] = {{1, 2}, {2, 1}, {2, -1}, {1, -2}, {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}};
constexpr int kKing[8][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
constexpr int kDiagonal[4][2] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
constexpr int kStraight[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};

constexpr char kLetters[] = " PNBRQK";

int kindAt(std::int8_t v) { return v < 0 ? -v : v; }
bool isColour(std::int8_t v, Colour c) { return c == Colour::White ? v > 0 : v < 0; }

}  // namespace

std::optional<Square> parseSquare(std::string_view text) {
  if (text.size() != 2 || text[0] < 'a' || text[0] > 'h' || text[1] < '1' || text[1] > '8') return std::nullopt;
  return (text[1] - '1') * 8 + (text[0] - 'a');
}

std::string squareName(Square sq) {
  return {static_cast<char>('a' + fileOf(sq)), static_cast<char>('1' + rankOf(sq))};
}

std::string ChessMove::uci() const {
  std::string out = squareName(from) + squareName(to);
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

bool ChessPosition::attacked(const State& s, Square sq, Colour by) {
  const int f = fileOf(sq), r = rankOf(sq), sg = sign(by);
  // Pawns of `by` attack diagonally forward, so they stand one rank behind (from their side).
  for (int df : {-1, 1}) {
    int pf = f + df, pr = r - sg;
    if (onBoard(pf, pr) && s.board[pr * 8 + pf] == sg * int(PieceKind::Pawn)) return true;
  }
  for (const auto& d : kKnight) {
    int nf = f + d[0], nr = r + d[1];
    if (onBoard(nf, nr) && s.board[nr * 8 + nf] == sg * int(PieceKind::Knight)) return true;
  }
  for (const auto& d : kKing) {
    int nf = f + d[0], nr = r + d[1];
    if (onBoard(nf, nr) && s.board[nr * 8 + nf] == sg * int(PieceKind::King)) return true;
  }
  auto ray = [&](const int (*dirs)[2], PieceKind slider) {
    for (int i = 0; i < 4; ++i) {
      int nf = f + dirs[i][0], nr = r + dirs[i][1];
      while (onBoard(nf, nr)) {
        std::int8_t v = s.board[nr * 8 + nf];
        if (v != 0) {
          if (v == sg * int(slider) || v == sg * int(PieceKind::Queen)) return true;
          break;
        }
        nf += dirs[i][0];
        nr += dirs[i][1];
      }
    }
    return false;
  };
  return ray(kDiagonal, PieceKind::Bishop) || ray(kStraight, PieceKind::Rook);
}

bool ChessPosition::inCheck(const State& s) {
  const std::int8_t king = static_cast<std::int8_t>(sign(s.side) * int(PieceKind::King));
  for (int sq = 0; sq < 64; ++sq)
    if (s.board[sq] == king) return attacked(s, sq, other(s.side));
  return false;
}

void ChessPosition::generatePseudo(const State& s, std::vector<ChessMove>& out) {
  const Colour us = s.side, them = other(us);
  const int sg = sign(us);
  auto add = [&](int from, int to, std::uint8_t flags, std::uint8_t promo = 0) {
    out.push_back(ChessMove{static_cast<std::int8_t>(from), static_cast<std::int8_t>(to), promo, flags});
  };
  auto addPawn = [&](int from, int to, std::uint8_t flags) {
    if (rankOf(to) == 0 || rankOf(to) == 7) {
      for (auto k : {PieceKind::Queen, PieceKind::Rook, PieceKind::Bishop, PieceKind::Knight})
        add(from, to, flags, static_cast<std::uint8_t>(k));
    } else {
      add(from, to, flags);
    }
  };
  for (int sq = 0; sq < 64; ++sq) {
    std::int8_t v = s.board[sq];
    if (!isColour(v, us)) continue;
    const int f = fileOf(sq), r = rankOf(sq);
    switch (static_cast<PieceKind>(kindAt(v))) {
      case PieceKind::Pawn: {
        int fr = r + sg;
        if (fr < 0 || fr > 7) break;
        if (s.board[fr * 8 + f] == 0) {
          addPawn(sq, fr * 8 + f, 0);
          int startRank = us == Colour::White ? 1 : 6;
          int fr2 = r + 2 * sg;
          if (r == startRank && s.board[fr2 * 8 + f] == 0) add(sq, fr2 * 8 + f, ChessMove::kDoubleStep);
        }
        for (int df : {-1, 1}) {
          int cf = f + df;
          if (cf < 0 || cf > 7) continue;
          int to = fr * 8 + cf;
          if (isColour(s.board[to], them)) addPawn(sq, to, ChessMove::kCapture);
          else if (to == s.ep) add(sq, to, ChessMove::kCapture | ChessMove::kEnPassant);
        }
        break;
      }
      case PieceKind::Knight:
        for (const auto& d : kKnight) {
          int nf = f + d[0], nr = r + d[1];
          if (!onBoard(nf, nr)) continue;
          std::int8_t t = s.board[nr * 8 + nf];
          if (t == 0) add(sq, nr * 8 + nf, 0);
          else if (isColour(t, them)) add(sq, nr * 8 + nf, ChessMove::kCapture);
        }
        break;
      case PieceKind::King: {
        for (const auto& d : kKing) {
          int nf = f + d[0], nr = r + d[1];
          if (!onBoard(nf, nr)) continue;
          std::int8_t t = s.board[nr * 8 + nf];
          if (t == 0) add(sq, nr * 8 + nf, 0);
          else if (isColour(t, them)) add(sq, nr * 8 + nf, ChessMove::kCapture);
        }
        const int home = us == Colour::White ? 4 : 60;
        const std::uint8_t kingSide = us == Colour::White ? 1 : 4, queenSide = us == Colour::White ? 2 : 8;
        const std::int8_t rook = static_cast<std::int8_t>(sg * int(PieceKind::Rook));
        if (sq == home && !attacked(s, home, them)) {
          if ((s.castling & kingSide) && s.board[home + 3] == rook && s.board[home + 1] == 0 && s.board[home + 2] == 0 &&
              !attacked(s, home + 1, them))
            add(sq, home + 2, ChessMove::kCastle);
          if ((s.castling & queenSide) && s.board[home - 4] == rook && s.board[home - 1] == 0 &&
              s.board[home - 2] == 0 && s.board[home - 3] == 0 && !attacked(s, home - 1, them))
            add(sq, home - 2, ChessMove::kCastle);
        }
        break;
      }
      default: {
        const auto kind = static_cast<PieceKind>(kindAt(v));
        auto slide = [&](const int (*dirs)[2]) {
          for (int i = 0; i < 4; ++i) {
            int nf = f + dirs[i][0], nr = r + dirs[i][1];
            while (onBoard(nf, nr)) {
              std::int8_t t = s.board[nr * 8 + nf];
              if (t == 0) {
                add(sq, nr * 8 + nf, 0);
              } else {
                if (isColour(t, them)) add(sq, nr * 8 + nf, ChessMove::kCapture);
                break;
              }
              nf += dirs[i][0];
              nr += dirs[i][1];
            }
          }
        };
        if (kind == PieceKind::Bishop || kind == PieceKind::Queen) slide(kDiagonal);
        if (kind == PieceKind::Rook || kind == PieceKind::Queen) slide(kStraight);
        break;
      }
    }
  }
}

void ChessPosition::apply(State& s, const ChessMove& m) {
  const Colour us = s.side;
  const int sg = sign(us);
  std::int8_t piece = s.board[m.from];
  const bool pawn = kindAt(piece) == int(PieceKind::Pawn);
  s.halfmoves = (pawn || (m.flags & ChessMove::kCapture)) ? 0 : s.halfmoves + 1;
  if (m.flags & ChessMove::kEnPassant) s.board[m.to - 8 * sg] = 0;
  s.board[m.to] = m.promotion ? static_cast<std::int8_t>(sg * m.promotion) : piece;
  s.board[m.from] = 0;
  if (m.flags & ChessMove::kCastle) {
    if (m.to > m.from) {
      s.board[m.from + 1] = s.board[m.from + 3];
      s.board[m.from + 3] = 0;
    } else {
      s.board[m.from - 1] = s.board[m.from - 4];
      s.board[m.from - 4] = 0;
    }
  }
  auto clearCorner = [&](int sq) {
    if (sq == 7) s.castling &= ~1;
    if (sq == 0) s.castling &= ~2;
    if (sq == 63) s.castling &= ~4;
    if (sq == 56) s.castling &= ~8;
  };
  if (kindAt(piece) == int(PieceKind::King)) s.castling &= us == Colour::White ? ~3 : ~12;
  clearCorner(m.from);
  clearCorner(m.to);
  s.ep = (m.flags & ChessMove::kDoubleStep) ? static_cast<std::int8_t>((m.from + m.to) / 2) : -1;
  if (us == Colour::Black) ++s.fullmove;
  s.side = other(us);
}

void ChessPosition::generateLegal(const State& s, std::vector<ChessMove>& out) {
  std::vector<ChessMove> pseudo;
  pseudo.reserve(64);
  generatePseudo(s, pseudo);
  const Colour us = s.side;
  const std::int8_t king = static_cast<std::int8_t>(sign(us) * int(PieceKind::King));
  for (const ChessMove& m : pseudo) {
    State next = s;
    apply(next, m);
    for (int sq = 0; sq < 64; ++sq)
      if (next.board[sq] == king) {
        if (!attacked(next, sq, other(us))) out.push_back(m);
        break;
      }
  }
}

std::vector<ChessMove> ChessPosition::generateLegal() const {
  std::vector<ChessMove> out;
  generateLegal(_s, out);
  return out;
}

std::uint64_t ChessPosition::perft(const State& s, int depth) {
  std::vector<ChessMove> moves;
  moves.reserve(64);
  generateLegal(s, moves);
  if (depth <= 1) return depth == 1 ? moves.size() : 1;
  std::uint64_t n = 0;
  for (const ChessMove& m : moves) {
    State next = s;
    apply(next, m);
    n += perft(next, depth - 1);
  }
  return n;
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
      if (o.to != m.to || o.from == m.from || _s.board[o.from] != piece) continue;
      ambiguous = true;
      if (fileOf(o.from) == fileOf(m.from)) sameFile = true;
      if (rankOf(o.from) == rankOf(m.from)) sameRank = true;
    }
    if (ambiguous) {
      if (!sameFile) out += static_cast<char>('a' + fileOf(m.from));
      else if (!sameRank) out += static_cast<char>('1' + rankOf(m.from));
      else out += squareName(m.from);
    }
    if (m.flags & ChessMove::kCapture) out += 'x';
    out += squareName(m.to);
  }
  State next = _s;
  apply(next, m);
  if (inCheck(next)) {
    std::vector<ChessMove> replies;
    generateLegal(next, replies);
    out += replies.empty() ? '#' : '+';
  }
  return out;
}

std::vector<LegalMove> ChessPosition::legalMoves() const {
  std::vector<LegalMove> out;
  for (const ChessMove& m : generateLegal())
    out.push_back(LegalMove{squareName(m.from), squareName(m.to), san(m), m.promotion != 0, m});
  return out;
}

void ChessPosition::play(const ChessMove& move) {
  apply(_s, move);
  record();
}

void ChessPosition::record() {
  if (++_seen[repetitionKey()] >= 3) _threefold = true;
}

bool ChessPosition::playSan(std::string_view text) {
  for (const ChessMove& m : generateLegal()) {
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
      bishopColours |= ((fileOf(sq) + rankOf(sq)) % 2 == 0) ? 1 : 2;
    }
    if (k == int(PieceKind::Bishop) || k == int(PieceKind::Knight)) ++minors;
    else ++others;
  }
  if (pieces == 2) return true;
  if (pieces == 3 && minors == 1) return true;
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
  if (fields.size() != 4 && fields.size() != 6) return false;

  State s;
  int r = 7, f = 0;
  for (char c : fields[0]) {
    if (c == '/') {
      if (f != 8 || r == 0) return false;
      --r;
      f = 0;
    } else if (c >= '1' && c <= '8') {
      f += c - '0';
      if (f > 8) return false;
    } else {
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
  State flipped = s;
  flipped.side = other(s.side);
  if (inCheck(flipped)) return false;
  // Rights and en-passant squares the placement cannot have.
  auto at = [&](int sq, int v) { return s.board[sq] == v; };
  const int K = int(PieceKind::King), R = int(PieceKind::Rook), P = int(PieceKind::Pawn);
  if (!at(4, K) || !at(7, R)) s.castling &= ~1;
  if (!at(4, K) || !at(0, R)) s.castling &= ~2;
  if (!at(60, -K) || !at(63, -R)) s.castling &= ~4;
  if (!at(60, -K) || !at(56, -R)) s.castling &= ~8;
  if (s.ep >= 0) {
    // White to move: black just stepped two squares, so the square is on the sixth rank with the
    // black pawn in front of it; the other way round for black.
    bool ok = s.side == Colour::White ? (rankOf(s.ep) == 5 && at(s.ep - 8, -P) && at(s.ep, 0) && at(s.ep + 8, 0))
                                      : (rankOf(s.ep) == 2 && at(s.ep + 8, P) && at(s.ep, 0) && at(s.ep - 8, 0));
    if (!ok) s.ep = -1;
  }
  _s = s;
  _seen.clear();
  _threefold = false;
  record();
  return true;
}

}  // namespace brelo::games
