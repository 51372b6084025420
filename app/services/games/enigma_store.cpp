/*
 * Keeps Enigma clear texts and settings in a GamePrefs. Clear texts live in a map by event id
 * beside a list of ids in age order; both hold the same ids, and both are filled by init, which
 * remember awaits before changing them. Settings bypass that state: save and load go straight to
 * the preferences.
 */
#include "services/games/enigma_store.h"

#include "kit/services.h"
#include <algorithm>

#include <nlohmann/json.hpp>

#include "kit/errors.h"

namespace brelo::games {

namespace {
constexpr const char* kClearPref = "enigma_clear";
constexpr const char* kRoomPrefix = "enigma_config_";
constexpr const char* kLastPref = "enigma_config_last";
}  // namespace

nlohmann::json enigmaMessageContent(const std::string& ciphertext) {
  return {{"msgtype", "m.text"}, {"body", ciphertext}, {kEnigmaKey, {{"v", 1}}}};
}

bool isEnigmaMessage(const matrix::Event& event) {
  auto it = event.content().find(kEnigmaKey);
  return it != event.content().end() && !it->is_null();
}

EnigmaStore& EnigmaStore::instance() {
  return kit::serviceOr<EnigmaStore>([]() -> EnigmaStore& {
    // The prefs object is made while this argument is evaluated, before the store, so at exit it
    // is destroyed after the store that refers to it.
    static EnigmaStore store(GamePrefs::sealed());
    return store;
  });
}

kit::Task<void> EnigmaStore::init() {
  if (_loaded) co_return;
  std::optional<std::string> text;
  try {
    text = co_await _prefs.read(kClearPref);
  } catch (const kit::Cancelled&) {
    throw;
  } catch (...) {
  }
  if (_loaded) co_return;  // a call made meanwhile loaded first
  _order.clear();
  _texts.clear();
  if (text) {
    // Key order is the age order, so the text is read as an ordered object.
    auto parsed = nlohmann::ordered_json::parse(*text, nullptr, false);
    // With exceptions off, malformed text parses to a discarded value, which is no object, so the
    // map stays empty.
    if (parsed.is_object()) {
      for (auto it = parsed.begin(); it != parsed.end(); ++it) {
        // A value that is not a string is kept as its JSON text: 12 becomes "12".
        std::string value = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
        if (!_texts.count(it.key())) _order.push_back(it.key());
        _texts[it.key()] = std::move(value);
      }
    }
  }
  _loaded = true;
  changes.set(changes.value() + 1);
}

kit::Task<void> EnigmaStore::remember(std::string id, std::string clearText) {
  co_await init();
  // An id remembered again moves to the end: a, b, c with a again gives b, c, a.
  if (_texts.erase(id)) _order.erase(std::find(_order.begin(), _order.end(), id));
  _order.push_back(id);
  _texts[id] = std::move(clearText);
  // A loop, since init does not trim what it loads.
  while (_order.size() > kMaxClearTexts) {
    _texts.erase(_order.front());
    _order.erase(_order.begin());
  }
  // Listeners hear of the text before the write, so a slow or failed write does not hold it back.
  changes.set(changes.value() + 1);
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  for (const std::string& key : _order) map[key] = _texts[key];
  // Texts that are not valid UTF-8 are written with replacement characters rather than refused.
  co_await _prefs.write(kClearPref, map.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::optional<std::string> EnigmaStore::clearText(const std::string& id) const {
  if (!_loaded) return std::nullopt;
  auto it = _texts.find(id);
  if (it == _texts.end()) return std::nullopt;
  return it->second;
}

kit::Task<void> EnigmaStore::save(std::string roomId, EnigmaConfig config) {
  std::string key = config.toKey();
  co_await _prefs.write(kRoomPrefix + roomId, key);
  co_await _prefs.write(kLastPref, key);
}

kit::Task<std::optional<EnigmaConfig>> EnigmaStore::load(std::string roomId) {
  std::optional<std::string> text;
  try {
    text = co_await _prefs.read(kRoomPrefix + roomId);
    // Only an absent room entry leads here; a failed read jumps to the handlers.
    if (!text) text = co_await _prefs.read(kLastPref);
  } catch (const kit::Cancelled&) {
    throw;
  } catch (...) {
    co_return std::nullopt;
  }
  if (!text) co_return std::nullopt;
  co_return EnigmaConfig::tryParse(*text);
}

}  // namespace brelo::games
