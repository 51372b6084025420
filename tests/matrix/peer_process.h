// What the interop tests share to run an independent peer (a Python or Node program) beside the
// in-process homeserver: shell quoting of its arguments, and a process read to its end on a thread
// so the test's main loop keeps serving the homeserver meanwhile.
#pragma once

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace brelo::test {

inline std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct PeerProcess {
  std::thread thread;
  std::atomic<bool> done{false};
  int status = -1;
  // Whole once `done`; while the peer runs, read it through `soFar`.
  std::string output;

  void start(const std::string& command) {
    thread = std::thread([this, command] {
      FILE* pipe = popen((command + " 2>&1").c_str(), "r");
      if (pipe) {
        std::array<char, 512> buffer{};
        while (fgets(buffer.data(), buffer.size(), pipe)) {
          std::lock_guard lock(_mutex);
          output += buffer.data();
        }
        status = pclose(pipe);
      }
      done = true;
    });
  }
  // What the peer printed up to now, safe to read while it still runs.
  std::string soFar() {
    std::lock_guard lock(_mutex);
    return output;
  }
  ~PeerProcess() {
    if (thread.joinable()) thread.join();
  }

 private:
  std::mutex _mutex;
};

}  // namespace brelo::test
