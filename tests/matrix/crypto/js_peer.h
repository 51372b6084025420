// What the interop tests against the independent Node client share: where its scripts are, and
// running one while the in-process homeserver answers on this thread's main loop.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "../peer_process.h"
#include "kit/main_loop.h"

namespace brelo::test {

inline std::string jsPeerFolder() {
  const char* source = std::getenv("BRELO_SOURCE_DIR");
  return source ? std::string(source) + "/tests/matrix/jsinterop" : "";
}

inline bool jsPeerInstalled() { return std::filesystem::exists(jsPeerFolder() + "/node_modules/matrix-js-sdk"); }

// Runs `node <arguments>` in the peers' folder, serving the main loop (and calling `meanwhile`
// every 50 ms) until it ends; answers the last JSON line it printed (null when none, or when it
// failed). `output` receives everything it printed.
inline nlohmann::json runJsPeer(const std::string& arguments, std::string& output,
                                const std::function<void()>& meanwhile = {}) {
  PeerProcess peer;
  peer.start("cd " + shellQuoted(jsPeerFolder()) + " && /usr/bin/node " + arguments);
  for (int i = 0; i < 120'000 && !peer.done; ++i) {
    while (kit::iterateMainContext(false)) {
    }
    if (meanwhile && i % 50 == 0) meanwhile();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  peer.thread.join();
  output = peer.output;
  nlohmann::json result;
  if (peer.status != 0) return result;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line.front() == '{') result = nlohmann::json::parse(line, nullptr, false);
  return result;
}

}  // namespace brelo::test
