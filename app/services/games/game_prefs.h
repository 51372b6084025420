#pragma once
// Where the games keep what they keep on the device (Enigma settings and clear texts, the seals
// of chifoumi challenges this device launched): texts under keys of the application's sealed
// preferences. The interface lets tests keep them in memory.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/task.h"

namespace brelo::games {

class GamePrefs {
 public:
  virtual ~GamePrefs() = default;
  // The text under `key`, none when absent; raises when the preferences cannot be read.
  virtual kit::Task<std::optional<std::string>> read(std::string key) = 0;
  // Replaces the text under `key`; completes when written, raises on failure.
  virtual kit::Task<void> write(std::string key, std::string value) = 0;
  // The list of texts under `key`, none when absent; raises when the preferences cannot be read.
  virtual kit::Task<std::optional<std::vector<std::string>>> readList(std::string key) = 0;
  // Replaces the list under `key`; completes when written, raises on failure.
  virtual kit::Task<void> writeList(std::string key, std::vector<std::string> value) = 0;

  // The application's sealed preferences (their asynchronous interface); raises from `read`
  // and `write` while they are not installed.
  static GamePrefs& sealed();
};

// In memory, for tests and tools.
class MemoryGamePrefs : public GamePrefs {
 public:
  kit::Task<std::optional<std::string>> read(std::string key) override;
  kit::Task<void> write(std::string key, std::string value) override;
  kit::Task<std::optional<std::vector<std::string>>> readList(std::string key) override;
  kit::Task<void> writeList(std::string key, std::vector<std::string> value) override;
  std::map<std::string, std::string> values;
  std::map<std::string, std::vector<std::string>> lists;
  // When set, every read and write raises (a store that cannot be reached).
  bool failing = false;
  int writes = 0;
};

}  // namespace brelo::games
