#include "services/games/game_prefs.h"

#include "platform/encrypted_prefs.h"

namespace brelo::games {

namespace {

class SealedGamePrefs : public GamePrefs {
 public:
  kit::Task<std::optional<std::string>> read(std::string key) override {
    co_return EncryptedPrefs::instance().async().getString(key);
  }
  kit::Task<void> write(std::string key, std::string value) override {
    co_await EncryptedPrefs::instance().async().setString(std::move(key), std::move(value));
  }
};

}  // namespace

GamePrefs& GamePrefs::sealed() {
  static SealedGamePrefs prefs;
  return prefs;
}

kit::Task<std::optional<std::string>> MemoryGamePrefs::read(std::string key) {
  auto it = values.find(key);
  if (it == values.end()) co_return std::nullopt;
  co_return it->second;
}

kit::Task<void> MemoryGamePrefs::write(std::string key, std::string value) {
  values[std::move(key)] = std::move(value);
  ++writes;
  co_return;
}

}  // namespace brelo::games
