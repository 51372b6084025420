#pragma once
// An independent chess engine (Debian's stockfish) asked over its text protocol, as the oracle
// the chess rules are compared with. The engine runs as a child process fed on standard input;
// no shell is involved.

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brelo::games::testing {

class StockfishOracle {
 public:
  // The engine's path, or none when it is not installed.
  static std::optional<std::string> find();

  explicit StockfishOracle(std::string path) : _path(std::move(path)) {}

  // "position fen <fen>" (or startpos when `fen` is empty) then "moves …" when given.
  struct Perft {
    std::map<std::string, std::uint64_t> perMove;  // uci → leaves
    std::uint64_t nodes = 0;
  };
  Perft perft(const std::string& fen, int depth) const;
  // The engine's FEN and the squares of the pieces giving check, after the moves.
  struct Board {
    std::string fen;
    std::string checkers;
  };
  Board board(const std::string& fen, const std::vector<std::string>& uciMoves) const;
  // The same for many move lists in one run of the engine.
  std::vector<Board> boards(const std::string& fen, const std::vector<std::vector<std::string>>& lines) const;

 private:
  std::string run(const std::string& input) const;
  std::string _path;
};

// One engine kept running, for timing: a search is timed from its command to its answer, so the
// engine's start and its reading of the position are not counted.
class StockfishSession {
 public:
  explicit StockfishSession(const std::string& path);
  ~StockfishSession();
  StockfishSession(const StockfishSession&) = delete;
  StockfishSession& operator=(const StockfishSession&) = delete;

  struct TimedPerft {
    std::uint64_t nodes = 0;
    double ms = 0;
  };
  // "go perft <depth>" on `fen` (the start position when empty).
  TimedPerft perft(const std::string& fen, int depth);

 private:
  void send(const std::string& text);
  // Reads lines until one starts with `prefix`; answers it.
  std::string until(const std::string& prefix);
  GSubprocess* _proc = nullptr;
  GDataInputStream* _out = nullptr;
};

}  // namespace brelo::games::testing
