// The chess rules: move counts and positions compared with an independent engine, SAN as the
// games write it, the ends of a game and FEN reading.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <random>
#include <set>

#include "services/games/chess_position.h"
#include "stockfish_oracle.h"

using namespace brelo::games;
using brelo::games::testing::StockfishOracle;

namespace {

struct PerftCase {
  const char* name;
  const char* fen;
  int depth;
};

// The widely published perft positions. Depths keep the test to a few seconds; the bench goes
// deeper.
const PerftCase kPerft[] = {
    {"start", ChessPosition::kStartFen, 4},
    {"kiwipete", "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", 4},
    {"endgame rook and pawns", "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", 5},
    {"promotions and castling in check", "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1", 4},
    {"mirrored", "r2q1rk1/pP1p2pp/Q4n2/bbp1p3/Np6/1B3NBn/pPPP1PPP/R3K2R b KQ - 0 1", 4},
    {"promotion with discovered check", "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8", 4},
    {"middlegame", "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P3/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10", 4},
};

std::map<std::string, std::uint64_t> divide(const ChessPosition& p, int depth) {
  std::map<std::string, std::uint64_t> out;
  for (const ChessMove& m : p.generateLegal()) {
    ChessPosition next = p;
    next.play(m);
    out[m.uci()] = next.perft(depth - 1);
  }
  return out;
}

StockfishOracle oracle() {
  auto path = StockfishOracle::find();
  if (!path) throw std::runtime_error("stockfish is not installed (scripts/setup installs it)");
  return StockfishOracle(*path);
}

// Our FEN writes the en-passant square after every double step; the engine only when a capture
// is possible. Equal when the rest is equal and, where only we name a square, no capture there
// is legal.
void expectSameFen(const ChessPosition& ours, const std::string& theirs) {
  std::string mine = ours.fen();
  std::vector<std::string> a, b;
  std::istringstream sa(mine), sb(theirs);
  for (std::string w; sa >> w;) a.push_back(w);
  for (std::string w; sb >> w;) b.push_back(w);
  ASSERT_EQ(a.size(), 6u) << mine;
  ASSERT_EQ(b.size(), 6u) << theirs;
  for (int i : {0, 1, 2, 4, 5}) EXPECT_EQ(a[i], b[i]) << mine << " vs " << theirs;
  if (a[3] != b[3]) {
    EXPECT_EQ(b[3], "-") << mine << " vs " << theirs;
    for (const ChessMove& m : ours.generateLegal()) EXPECT_FALSE(m.flags & ChessMove::kEnPassant) << mine;
  }
}

}  // namespace

TEST(ChessPositionTest, MoveCountsEqualTheIndependentEngine) {
  StockfishOracle engine = oracle();
  for (const auto& c : kPerft) {
    SCOPED_TRACE(c.name);
    ChessPosition p;
    ASSERT_TRUE(p.loadFen(c.fen));
    auto theirs = engine.perft(c.fen, c.depth);
    ASSERT_GT(theirs.nodes, 0u);
    auto ours = divide(p, c.depth);
    EXPECT_EQ(ours, theirs.perMove);
    std::uint64_t total = 0;
    for (const auto& [move, n] : ours) total += n;
    EXPECT_EQ(total, theirs.nodes);
  }
  {
    ChessPosition start;
    EXPECT_EQ(start.perft(4), engine.perft("", 4).nodes);
  }
}

TEST(ChessPositionTest, EverySanOfTheTestPositionsPlaysItsOwnMove) {
  for (const auto& c : kPerft) {
    SCOPED_TRACE(c.name);
    ChessPosition p;
    ASSERT_TRUE(p.loadFen(c.fen));
    // One level down as well, so that positions after captures, promotions and castling count.
    std::vector<ChessPosition> positions = {p};
    for (const ChessMove& m : p.generateLegal()) {
      positions.push_back(p);
      positions.back().play(m);
    }
    for (const ChessPosition& q : positions) {
      std::set<std::string> seen;
      for (const LegalMove& lm : q.legalMoves()) {
        EXPECT_TRUE(seen.insert(lm.san).second) << "two moves share " << lm.san << " in " << q.fen();
        ChessPosition bySan = q, byMove = q;
        ASSERT_TRUE(bySan.playSan(lm.san)) << lm.san << " in " << q.fen();
        byMove.play(lm.move);
        EXPECT_EQ(bySan.fen(), byMove.fen()) << lm.san;
        EXPECT_EQ(lm.from + lm.to, lm.move.uci().substr(0, 4));
        EXPECT_EQ(lm.promotion, lm.move.promotion != 0);
      }
    }
  }
}

TEST(ChessPositionTest, GamesReplayedFromMoveListsReachTheEnginesPosition) {
  StockfishOracle engine = oracle();
  // A complete short game in SAN, with long castling, checks and a mate.
  const char* game[] = {"e4",   "e5",   "Nf3",   "d6",    "d4",   "Bg4",  "dxe5", "Bxf3",  "Qxf3", "dxe5",
                        "Bc4",  "Nf6",  "Qb3",   "Qe7",   "Nc3",  "c6",   "Bg5",  "b5",    "Nxb5", "cxb5",
                        "Bxb5+", "Nbd7", "O-O-O", "Rd8",   "Rxd7", "Rxd7", "Rd1",  "Qe6",   "Bxd7+", "Nxd7",
                        "Qb8+", "Nxb8", "Rd8#"};
  ChessPosition p;
  std::vector<std::string> uci;
  for (const char* san : game) {
    std::string played;
    for (const LegalMove& m : p.legalMoves())
      if (m.san == san) played = m.move.uci();
    ASSERT_TRUE(p.playSan(san)) << san;
    uci.push_back(played);
  }
  EXPECT_TRUE(p.isCheckmate());
  expectSameFen(p, engine.board("", uci).fen);

  // Random games: positions along the way agree with the engine on FEN and check, all asked in
  // one run of the engine.
  std::vector<ChessPosition> reached;
  std::vector<std::vector<std::string>> lines;
  for (unsigned seed = 1; seed <= 16; ++seed) {
    std::mt19937 rng(seed);
    ChessPosition q;
    std::vector<std::string> moves;
    for (int ply = 0; ply < 250; ++ply) {
      auto legal = q.legalMoves();
      if (legal.empty() || q.insufficientMaterial() || q.fiftyMoveDraw()) break;
      const LegalMove& m = legal[rng() % legal.size()];
      ASSERT_TRUE(q.playSan(m.san));
      moves.push_back(m.move.uci());
      if (ply % 25 == 24) {
        reached.push_back(q);
        lines.push_back(moves);
      }
    }
    reached.push_back(q);
    lines.push_back(moves);
  }
  auto boards = engine.boards("", lines);
  for (std::size_t i = 0; i < reached.size(); ++i) {
    SCOPED_TRACE(i);
    expectSameFen(reached[i], boards[i].fen);
    EXPECT_EQ(reached[i].inCheck(), !boards[i].checkers.empty()) << reached[i].fen();
  }
}

TEST(ChessPositionTest, SanAsTheGamesWriteIt) {
  struct Case {
    const char* fen;
    const char* uci;
    const char* san;
  };
  const Case cases[] = {
      {"1k6/8/8/8/4Q2Q/8/8/K6Q w - - 0 1", "h4e1", "Qh4e1"},  // file and rank both shared
      {"1k6/8/8/8/4Q2Q/8/8/K6Q w - - 0 1", "e4e1", "Qee1"},
      {"1k6/8/8/8/4Q2Q/8/8/K6Q w - - 0 1", "h1e1", "Q1e1"},
      {"4k3/8/8/8/8/5N2/8/1N2K3 w - - 0 1", "b1d2", "Nbd2"},
      {"4k3/8/8/b7/8/2N3N1/8/4K3 w - - 0 1", "g3e2", "Ne2"},  // the other knight is pinned
      {"4k3/8/8/R7/8/8/8/R3K3 w - - 0 1", "a5a3", "R5a3"},
      {"4k3/8/8/R7/8/8/8/R3K3 w - - 0 1", "a1a2", "R1a2"},
      {"r2k4/1P6/8/8/8/8/8/1K6 w - - 0 1", "b7a8q", "bxa8=Q+"},
      {"r2k4/1P6/8/8/8/8/8/1K6 w - - 0 1", "b7b8n", "b8=N"},
      {"r2k4/1P6/8/8/8/8/8/1K6 w - - 0 1", "b7b8r", "b8=R+"},
      {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "e5d6", "exd6"},
      {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "e1g1", "O-O"},
      {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1", "e8c8", "O-O-O"},
      {"5k2/8/8/8/8/8/8/4K2R w K - 0 1", "e1g1", "O-O+"},
      {"6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1", "a1a8", "Ra8#"},
      {"rnbqkbnr/pppp1ppp/8/4p3/6P1/5P2/PPPPP2P/RNBQKBNR b KQkq - 0 2", "d8h4", "Qh4#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uci);
    ChessPosition p;
    ASSERT_TRUE(p.loadFen(c.fen));
    std::string found;
    for (const LegalMove& m : p.legalMoves())
      if (m.move.uci() == c.uci) found = m.san;
    EXPECT_EQ(found, c.san);
    EXPECT_TRUE(p.playSan(c.san));
  }
  // Anything but the exact text is refused and changes nothing.
  ChessPosition p;
  for (const char* bad : {"", "e5", "E4", "e4+", "Pe4", "e2e4", "Nf3 ", "Ng1f3", "0-0", "O-O", "Qxd7", "é4"}) {
    EXPECT_FALSE(p.playSan(bad)) << bad;
    EXPECT_EQ(p.fen(), ChessPosition::kStartFen);
  }
}

TEST(ChessPositionTest, EndsOfAGame) {
  struct Case {
    const char* fen;
    bool check, mate, stalemate, insufficient, fifty;
  };
  const Case cases[] = {
      {"7k/6Q1/6K1/8/8/8/8/8 b - - 0 1", true, true, false, false, false},
      {"7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", false, false, true, false, false},
      {"8/8/8/4k3/8/8/8/4K3 w - - 0 1", false, false, false, true, false},         // two kings
      {"8/8/8/4k3/8/8/8/2B1K3 w - - 0 1", false, false, false, true, false},       // one bishop
      {"8/8/8/4k3/8/8/8/1N2K3 w - - 0 1", false, false, false, true, false},       // one knight
      {"8/8/3b4/4k3/8/8/8/2B1K3 w - - 0 1", false, false, false, true, false},     // bishops, one colour
      {"8/8/2b5/4k3/8/8/8/2B1K3 w - - 0 1", false, false, false, false, false},    // bishops, both colours
      {"8/8/8/4k3/8/8/8/1NB1K3 w - - 0 1", false, false, false, false, false},      // bishop and knight
      {"8/8/8/4k3/8/8/8/NN2K3 w - - 0 1", false, false, false, false, false},      // two knights
      {"8/8/8/4k3/8/8/4P3/4K3 w - - 0 1", false, false, false, false, false},      // a pawn
      {"8/8/8/4k3/8/8/8/R3K3 w - - 100 80", false, false, false, false, true},
      {"8/8/8/4k3/8/8/8/R3K3 w - - 99 80", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fen);
    ChessPosition p;
    ASSERT_TRUE(p.loadFen(c.fen));
    EXPECT_EQ(p.inCheck(), c.check);
    EXPECT_EQ(p.isCheckmate(), c.mate);
    EXPECT_EQ(p.isStalemate(), c.stalemate);
    EXPECT_EQ(p.insufficientMaterial(), c.insufficient);
    EXPECT_EQ(p.fiftyMoveDraw(), c.fifty);
  }
  // The fifty-move count reaches 100 with a quiet move.
  ChessPosition p;
  ASSERT_TRUE(p.loadFen("8/8/8/4k3/8/8/8/R3K3 w - - 99 80"));
  ASSERT_TRUE(p.playSan("Ra2"));
  EXPECT_TRUE(p.fiftyMoveDraw());
}

TEST(ChessPositionTest, RepetitionCountsTheEnPassantSquareOfEveryDoubleStep) {
  ChessPosition knights;
  const char* cycle[] = {"Nf3", "Nf6", "Ng1", "Ng8"};
  for (int round = 0; round < 2; ++round)
    for (const char* san : cycle) {
      EXPECT_FALSE(knights.threefoldRepetition());
      ASSERT_TRUE(knights.playSan(san));
    }
  EXPECT_TRUE(knights.threefoldRepetition());  // the start, reached for the third time

  // After 1. e4 the position holds the square e3, although no black pawn can take: the same
  // placement reached later without it is another position.
  ChessPosition p;
  ASSERT_TRUE(p.playSan("e4"));
  EXPECT_EQ(p.fen(), "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1");
  const char* back[] = {"Nc6", "Nf3", "Nb8", "Ng1"};
  for (int round = 0; round < 2; ++round)
    for (const char* san : back) ASSERT_TRUE(p.playSan(san));
  EXPECT_FALSE(p.threefoldRepetition());
  for (const char* san : back) ASSERT_TRUE(p.playSan(san));
  EXPECT_TRUE(p.threefoldRepetition());
}

TEST(ChessPositionTest, FenReadingRefusesWhatCannotBeAPosition) {
  for (const auto& c : kPerft) {
    ChessPosition p;
    ASSERT_TRUE(p.loadFen(c.fen));
    EXPECT_EQ(p.fen(), c.fen);
  }
  ChessPosition p;
  EXPECT_TRUE(p.loadFen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -"));  // counters may be left out
  EXPECT_EQ(p.fen(), ChessPosition::kStartFen);
  // Rights and en-passant squares that the placement cannot have are dropped.
  ASSERT_TRUE(p.loadFen("4k3/8/8/8/8/8/8/4K3 w KQkq e6 0 1"));
  EXPECT_EQ(p.fen(), "4k3/8/8/8/8/8/8/4K3 w - - 0 1");

  const std::string hostile[] = {
      "",
      "   ",
      "hello world",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP w KQkq - 0 1",                   // seven ranks
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR/8 w KQkq - 0 1",        // nine ranks
      "rnbqkbnr/pppppppp/9/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",          // nine files
      "rnbqkbnr/ppppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNX w KQkq - 0 1",          // unknown piece
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQ1BNR w kq - 0 1",            // no white king
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBKKBNR w kq - 0 1",            // two white kings
      "Pnbqkbnr/pppppppp/8/8/8/8/1PPPPPPP/RNBQKBNR w KQkq - 0 1",          // pawn on the last rank
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR x KQkq - 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KK - 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq z9 0 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - -1 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 0",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 99999999999999999999 1",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1 extra",
      "4k3/8/8/8/8/8/8/4KR2 w - - 0 1" + std::string(100000, '/'),
      "4k3/4R3/8/8/8/8/8/4K3 w - - 0 1",                                   // black in check, white to move
      std::string("4k3/8/8/8/8/8/8/4K3 w - - 0 1").replace(0, 1, "\xc3\xa9"),
      std::string("4k3/8/8/8/8/8/8/4K2\0 w - - 0 1", 30),  // a NUL among the pieces
  };
  for (const std::string& fen : hostile) {
    ChessPosition q;
    ASSERT_TRUE(q.playSan("e4"));
    std::string before = q.fen();
    EXPECT_FALSE(q.loadFen(fen)) << fen.substr(0, 80);
    EXPECT_EQ(q.fen(), before);
  }
}
