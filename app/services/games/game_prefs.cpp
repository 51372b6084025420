/*
 * Two stores behind the GamePrefs interface: one forwards each call to the application's encrypted
 * preferences, the other holds texts and lists in two plain maps and can be told to fail.
 */
#include "services/games/game_prefs.h"

#include "platform/encrypted_prefs.h"

#include <stdexcept>

namespace brelo::games {

namespace {

class SealedGamePrefs : public GamePrefs {
 public:
  kit::Task<std::optional<std::string>> read(std::string key) override {
    // The preferences are looked up at each call rather than held, so sealed() can be taken before
    // they are installed.
    co_return EncryptedPrefs::instance().async().getString(key);
  }
  kit::Task<void> write(std::string key, std::string value) override {
    co_await EncryptedPrefs::instance().async().setString(std::move(key), std::move(value));
  }
  kit::Task<std::optional<std::vector<std::string>>> readList(std::string key) override {
    co_return EncryptedPrefs::instance().async().getStringList(key);
  }
  kit::Task<void> writeList(std::string key, std::vector<std::string> value) override {
    co_await EncryptedPrefs::instance().async().setStringList(std::move(key), std::move(value));
  }
};

}  // namespace

GamePrefs& GamePrefs::sealed() {
  static SealedGamePrefs prefs;
  return prefs;
}

kit::Task<std::optional<std::string>> MemoryGamePrefs::read(std::string key) {
  if (failing) throw std::runtime_error("preferences unavailable");
  auto it = values.find(key);
  // Absent differs from empty: a key written with "" gives an empty text, not none.
  if (it == values.end()) co_return std::nullopt;
  co_return it->second;
}

kit::Task<void> MemoryGamePrefs::write(std::string key, std::string value) {
  // Thrown before anything changes, so a failed write leaves both the old value and the count as
  // they were.
  if (failing) throw std::runtime_error("preferences unavailable");
  values[std::move(key)] = std::move(value);
  ++writes;
  co_return;
}

kit::Task<std::optional<std::vector<std::string>>> MemoryGamePrefs::readList(std::string key) {
  if (failing) throw std::runtime_error("preferences unavailable");
  auto it = lists.find(key);
  if (it == lists.end()) co_return std::nullopt;
  co_return it->second;
}

kit::Task<void> MemoryGamePrefs::writeList(std::string key, std::vector<std::string> value) {
  if (failing) throw std::runtime_error("preferences unavailable");
  lists[std::move(key)] = std::move(value);
  // Text and list writes share this one count.
  ++writes;
  co_return;
}

}  // namespace brelo::games
