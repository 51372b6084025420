// perft from the standard positions with our chess rules and with Debian's stockfish in the same
// run: node counts (they must agree), times and the ratio of our time to the engine's.
//   games_perft_bench [depth] [rounds]   (5 by default; the start position, then the published
//                                         ones at one level less; the best of 5 rounds)
// Counted alike: both count the last level in bulk (the number of legal moves of each position
// one level up), and the engine is kept running, each search timed from its command to its
// answer, so neither its start nor its reading of the position is counted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include <random>

#include "matrix/event.h"
#include "services/games/chess_position.h"
#include "services/games/chess_service.h"
#include "stockfish_oracle.h"

using namespace brelo::games;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int depth = argc > 1 ? std::atoi(argv[1]) : 5;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  auto path = testing::StockfishOracle::find();
  if (!path) {
    std::fprintf(stderr, "stockfish is not installed\n");
    return 1;
  }
  testing::StockfishSession engine(*path);
  // The tables of the rules are made on first use: time it apart.
  {
    auto t0 = Clock::now();
    ChessPosition().perft(1);
    std::printf("first use of the rules (tables made): %.2f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  struct Case {
    const char* name;
    const char* fen;
    int depth;
  };
  const Case cases[] = {
      {"start", ChessPosition::kStartFen, depth},
      {"kiwipete", "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", depth - 1},
      {"endgame", "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", depth + 1},
      {"promotions", "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1", depth - 1},
      {"middlegame", "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P3/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10", depth - 1},
  };
  int failures = 0;
  std::printf("%-12s %5s %12s %12s %10s %10s %7s\n", "position", "depth", "ours", "engine", "ours ms", "engine ms",
              "ratio");
  for (const Case& c : cases) {
    ChessPosition p;
    p.loadFen(c.fen);
    std::uint64_t ours = 0, theirs = 0;
    double oursMs = 1e300, engineMs = 1e300;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      ours = p.perft(c.depth);
      oursMs = std::min(oursMs, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      auto timed = engine.perft(c.fen, c.depth);
      theirs = timed.nodes;
      engineMs = std::min(engineMs, timed.ms);
    }
    if (engineMs < 0.001) engineMs = 0.001;
    std::printf("%-12s %5d %12llu %12llu %10.1f %10.1f %7.2f\n", c.name, c.depth, (unsigned long long)ours,
                (unsigned long long)theirs, oursMs, engineMs, oursMs / engineMs);
    std::printf("%-12s %5s %12.1f %12.1f   million nodes/s\n", "", "", ours / oursMs / 1000, theirs / engineMs / 1000);
    if (ours != theirs) ++failures;
  }

  // A card or screen rebuilds its game from every related event at each build: the time of one
  // rebuild of random games of 100 and 300 plies.
  for (int plies : {100, 300}) {
    std::mt19937 rng(plies);
    ChessPosition p;
    std::vector<brelo::matrix::Event> events;
    for (int i = 0; i < plies; ++i) {
      auto legal = p.generateLegal();
      if (legal.empty() || p.insufficientMaterial() || p.fiftyMoveDraw() || p.threefoldRepetition()) break;
      const ChessMove& m = legal[rng() % legal.size()];
      nlohmann::json raw = {{"event_id", "$m" + std::to_string(i)},
                            {"sender", i % 2 ? "@noir:b" : "@blanc:b"},
                            {"origin_server_ts", 1000 + i},
                            {"type", kChessMoveType},
                            {"content", {{"uci", m.uci()}, {"ply", i}}}};
      events.push_back(*brelo::matrix::Event::parse(raw));
      p.play(m);
    }
    ChessGame game{"@blanc:b", "@noir:b", std::nullopt};
    const int rounds = 20;
    auto t0 = Clock::now();
    std::size_t played = 0;
    for (int r = 0; r < rounds; ++r) played = ChessState::fromEvents(game, events).moves().size();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / rounds;
    std::printf("rebuild of a game of %zu moves from its events: %.2f ms\n", played, ms);
  }
  return failures == 0 ? 0 : 2;
}
