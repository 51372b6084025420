#pragma once
// What the Enigma feature keeps on this device, in the sealed preferences:
//   "enigma_config_" + room id   key text of the settings last set in that room
//   "enigma_config_last"         key text of the settings last set anywhere
//   "enigma_clear"               JSON object message id → clear text, oldest first, ≤ 500
// The clear texts let this device show what it sent or read without running the machine again.
//
// The Enigma message itself is an ordinary text: {"msgtype": "m.text", "body": ciphertext,
// "fr.levarlette.enigma": {"v": 1}}; a message is one when that key holds anything but null.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kit/notifier.h"
#include "kit/task.h"
#include "matrix/event.h"
#include "services/games/enigma.h"
#include "services/games/game_prefs.h"

namespace brelo::games {

inline constexpr const char* kEnigmaKey = "fr.levarlette.enigma";

// The content of an Enigma message with this ciphertext.
nlohmann::json enigmaMessageContent(const std::string& ciphertext);
bool isEnigmaMessage(const matrix::Event& event);

// What the Enigma screen hands back to the conversation when the user sends.
struct EnigmaSendResult {
  std::string clearText;  // as typed, trimmed
  std::string body;       // the ciphertext
};

class EnigmaStore {
 public:
  static constexpr std::size_t kMaxClearTexts = 500;

  explicit EnigmaStore(GamePrefs& prefs) : _prefs(prefs) {}
  // The process's store, on the sealed preferences.
  static EnigmaStore& instance();

  // Loads the clear texts once; an absent, unreadable or malformed preference gives an empty
  // map. Never raises but for cancellation.
  kit::Task<void> init();
  bool loaded() const { return _loaded; }
  // Keeps the clear text under the id as the newest entry (the oldest leave beyond 500) and
  // writes the whole map; the write's failure reaches the caller.
  kit::Task<void> remember(std::string id, std::string clearText);
  // At once, without waiting: none before `init` has completed.
  std::optional<std::string> clearText(const std::string& id) const;
  std::size_t size() const { return _order.size(); }
  // Raised by one when the texts are loaded and at every text remembered (cards rebuild on it).
  kit::ValueNotifier<int> changes{0};

  // Writes the key text for the room, then as the last settings.
  kit::Task<void> save(std::string roomId, EnigmaConfig config);
  // The room's settings, else the last ones; none when absent or unreadable (an unreadable room
  // entry does not fall back on the last settings). Never raises but for cancellation.
  kit::Task<std::optional<EnigmaConfig>> load(std::string roomId);

 private:
  GamePrefs& _prefs;
  bool _loaded = false;
  std::vector<std::string> _order;  // oldest first
  std::map<std::string, std::string> _texts;
};

}  // namespace brelo::games
