/*
 * Drives a chess engine through the pipes of a child process, in two ways. The one-shot calls
 * build a whole script of commands, let run() add the final quit, and parse the complete output
 * once the process has finished. The session keeps one process alive and alternates writing a
 * command with reading up to the line that ends its answer, so what is awaited must match what was
 * sent. Both build their positions with the same helper, and a failure to start the engine or to
 * exchange text with it is thrown as std::runtime_error.
 */
#include "stockfish_oracle.h"

#include <gio/gio.h>

#include <chrono>
#include <sstream>
#include <stdexcept>

namespace brelo::games::testing {

std::optional<std::string> StockfishOracle::find() {
  // The bare name is searched along PATH, the absolute one is tested as it is; the first hit wins.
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
  // The exchange below lasts until the engine closes its output, which quit makes it do.
  std::string all = input + "quit\n";
  gboolean ok = g_subprocess_communicate_utf8(proc, all.c_str(), nullptr, &out, nullptr, &error);
  // The output may be null after a failure. It is copied and released before ok is looked at, so
  // both outcomes free the same things.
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
// An empty fen with the move e2e4 gives "position startpos moves e2e4" and a newline; without
// moves the word "moves" is left out.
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
      // 15 is the length of "Nodes searched:"; stoull skips the space that follows.
      result.nodes = std::stoull(line.substr(15));
      continue;
    }
    auto colon = line.find(": ");
    // Accepts "e2e4: 20" (colon at 4) and "e7e8q: 1" (colon at 5). The first space must directly
    // follow the colon, which keeps out ordinary sentences from the engine.
    if (colon >= 4 && colon <= 5 && line.find(' ') == colon + 1)
      result.perMove[line.substr(0, colon)] = std::stoull(line.substr(colon + 2));
  }
  return result;
}

StockfishOracle::Board StockfishOracle::board(const std::string& fen, const std::vector<std::string>& uciMoves) const {
  // One list in means exactly one board out, since boards() throws on any other count.
  return boards(fen, {uciMoves}).at(0);
}

std::vector<StockfishOracle::Board> StockfishOracle::boards(const std::string& fen,
                                                           const std::vector<std::vector<std::string>>& moveLists) const {
  std::string input;
  // Each list restarts from fen with its own position command, so the lists do not build on one
  // another.
  for (const auto& moves : moveLists) input += positionCommand(fen, moves) + "d\n";
  std::string text = run(input);
  std::vector<Board> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Fen: ", 0) == 0) out.push_back(Board{line.substr(5), {}});
    // The checkers belong to the latest Fen line, so this relies on the engine printing the FEN
    // first. With no piece giving check, trimming leaves an empty text.
    if (line.rfind("Checkers:", 0) == 0 && !out.empty()) {
      std::string& c = out.back().checkers;
      c = line.substr(9);
      while (!c.empty() && c.front() == ' ') c.erase(0, 1);
      while (!c.empty() && c.back() == ' ') c.pop_back();
    }
  }
  // Callers match boards to move lists by index, so a missing answer would shift the rest.
  if (out.size() != moveLists.size()) throw std::runtime_error("the engine did not answer every position");
  return out;
}

StockfishSession::StockfishSession(const std::string& path) {
  GError* error = nullptr;
  const gchar* argv[] = {path.c_str(), nullptr};
  _proc = g_subprocess_newv(argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                   G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                            &error);
  if (!_proc) {
    std::string message = error ? error->message : "cannot start the engine";
    g_clear_error(&error);
    throw std::runtime_error(message);
  }
  _out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(_proc));
  send("uci\n");
  until("uciok");
}

// An engine that has already gone makes the write fail; the exception is swallowed because a
// destructor must not throw. The wait comes before the references are dropped.
StockfishSession::~StockfishSession() {
  if (!_proc) return;
  try {
    send("quit\n");
  } catch (const std::exception&) {
  }
  g_subprocess_wait(_proc, nullptr, nullptr);
  g_object_unref(_out);
  g_object_unref(_proc);
}

void StockfishSession::send(const std::string& text) {
  GError* error = nullptr;
  GOutputStream* in = g_subprocess_get_stdin_pipe(_proc);
  // Without the flush the command could stay in a buffer while until() waits for its answer.
  if (!g_output_stream_write_all(in, text.data(), text.size(), nullptr, nullptr, &error) ||
      !g_output_stream_flush(in, nullptr, &error)) {
    std::string message = error ? error->message : "cannot write to the engine";
    g_clear_error(&error);
    throw std::runtime_error(message);
  }
}

std::string StockfishSession::until(const std::string& prefix) {
  for (;;) {
    gsize length = 0;
    GError* error = nullptr;
    char* line = g_data_input_stream_read_line(_out, &length, nullptr, &error);
    // Null means an error or the end of the output; at the end error stays null, which
    // g_clear_error accepts.
    if (!line) {
      g_clear_error(&error);
      throw std::runtime_error("the engine stopped before \"" + prefix + "\"");
    }
    std::string text(line, length);
    g_free(line);
    if (text.rfind(prefix, 0) == 0) return text;
  }
}

StockfishSession::TimedPerft StockfishSession::perft(const std::string& fen, int depth) {
  // The engine answers isready only after handling the position, so the clock starts with that
  // work done.
  send(positionCommand(fen, {}) + "isready\n");
  until("readyok");
  const auto start = std::chrono::steady_clock::now();
  send("go perft " + std::to_string(depth) + "\n");
  const std::string line = until("Nodes searched:");
  TimedPerft result;
  // The clock is read before the count is parsed. The per-move lines that until() skips fall
  // within the measured time.
  result.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  result.nodes = std::stoull(line.substr(15));
  return result;
}

}  // namespace brelo::games::testing
