#include "stockfish_oracle.h"

#include <gio/gio.h>

#include <sstream>
#include <stdexcept>

namespace brelo::games::testing {

std::optional<std::string> StockfishOracle::find() {
  for (const char* candidate : {"stockfish", "/usr/games/stockfish"}) {
    gchar* path = g_find_program_in_path(candidate);
    if (path) {
      std::string out = path;
      g_free(path);
      return out;
    }
  }
  return std::nullopt;
}

std::string StockfishOracle::run(const std::string& input) const {
  GError* error = nullptr;
  const gchar* argv[] = {_path.c_str(), nullptr};
  GSubprocess* proc = g_subprocess_newv(argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                               G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                                        &error);
  if (!proc) {
    std::string message = error ? error->message : "cannot start the engine";
    g_clear_error(&error);
    throw std::runtime_error(message);
  }
  gchar* out = nullptr;
  std::string all = input + "quit\n";
  gboolean ok = g_subprocess_communicate_utf8(proc, all.c_str(), nullptr, &out, nullptr, &error);
  std::string text = out ? out : "";
  g_free(out);
  g_object_unref(proc);
  if (!ok) {
    std::string message = error ? error->message : "engine failed";
    g_clear_error(&error);
    throw std::runtime_error(message);
  }
  return text;
}

namespace {
std::string positionCommand(const std::string& fen, const std::vector<std::string>& moves) {
  std::string cmd = fen.empty() ? "position startpos" : "position fen " + fen;
  if (!moves.empty()) {
    cmd += " moves";
    for (const auto& m : moves) cmd += " " + m;
  }
  return cmd + "\n";
}
}  // namespace

StockfishOracle::Perft StockfishOracle::perft(const std::string& fen, int depth) const {
  std::string text = run(positionCommand(fen, {}) + "go perft " + std::to_string(depth) + "\n");
  Perft result;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Nodes searched:", 0) == 0) {
      result.nodes = std::stoull(line.substr(15));
      continue;
    }
    auto colon = line.find(": ");
    if (colon >= 4 && colon <= 5 && line.find(' ') == colon + 1)
      result.perMove[line.substr(0, colon)] = std::stoull(line.substr(colon + 2));
  }
  return result;
}

StockfishOracle::Board StockfishOracle::board(const std::string& fen, const std::vector<std::string>& uciMoves) const {
  return boards(fen, {uciMoves}).at(0);
}

std::vector<StockfishOracle::Board> StockfishOracle::boards(const std::string& fen,
                                                           const std::vector<std::vector<std::string>>& moveLists) const {
  std::string input;
  for (const auto& moves : moveLists) input += positionCommand(fen, moves) + "d\n";
  std::string text = run(input);
  std::vector<Board> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Fen: ", 0) == 0) out.push_back(Board{line.substr(5), {}});
    if (line.rfind("Checkers:", 0) == 0 && !out.empty()) {
      std::string& c = out.back().checkers;
      c = line.substr(9);
      while (!c.empty() && c.front() == ' ') c.erase(0, 1);
      while (!c.empty() && c.back() == ' ') c.pop_back();
    }
  }
  if (out.size() != moveLists.size()) throw std::runtime_error("the engine did not answer every position");
  return out;
}

}  // namespace brelo::games::testing
