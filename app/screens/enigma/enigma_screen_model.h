#pragma once
// The Enigma page's state, without widgets: the settings (changed only through `apply`, which
// also saves them for the room), the pending plugboard letter, the clear text being typed, and
// the live output, in compose mode (the composer's text enciphered) or read mode (a received
// ciphertext deciphered). Every hand setting of the rotor and plugboard panels is an operation
// here, tested headless.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/notifier.h"
#include "kit/task.h"
#include "services/games/enigma.h"
#include "services/games/enigma_store.h"

namespace brelo::enigma {

inline constexpr std::size_t kMaxCables = 10;

// The cable colours by place in the cable list (modulo 13), as 0xRRGGBB.
const std::vector<std::uint32_t>& cablePalette();
// The plugboard's socket rows, in the keyboard's layout.
const std::vector<std::string>& socketRows();
// "01" to "26".
std::string ringText(int ring);
// "de gauche", "du milieu", "de droite".
std::string slotName(int slot);

class EnigmaScreenModel : public kit::ChangeNotifier {
 public:
  // Saves the settings for the room; not awaited by the page.
  using Save = std::function<kit::Task<void>(std::string roomId, games::EnigmaConfig config)>;

  // Read mode when `ciphertext` is given.
  EnigmaScreenModel(std::string roomId, std::string initialClear, std::optional<std::string> ciphertext, Save save);

  bool readMode() const { return _ciphertext.has_value(); }
  const std::string& roomId() const { return _roomId; }
  const std::optional<std::string>& ciphertext() const { return _ciphertext; }
  const games::EnigmaConfig& config() const { return _config; }
  const std::optional<char>& pending() const { return _pending; }
  const std::string& clearText() const { return _clear; }
  // The machine's output for the current settings: the ciphertext deciphered, or the clear text
  // enciphered (English number words when the language is English).
  std::string output() const;
  bool canFinish() const { return readMode() || !output().empty(); }

  void setClearText(std::string text);
  // The one way the settings change: replaces them, drops the pending letter, saves for the room.
  void apply(games::EnigmaConfig config);
  // The settings read back from the store at opening: replace the defaults without saving.
  void loaded(games::EnigmaConfig config);

  // The rotors panel. `step` is +1 or −1; slot 0 is the left rotor.
  void setReflector(const std::string& name);
  void setPosition(int slot, int step);
  void setRing(int slot, int step);
  void setPositionLetter(int slot, char letter);
  // The rotor chooser's answer: a rotor already in another slot swaps places with this one's.
  void pickRotor(int slot, const std::string& name);

  // The plugboard's one action. Answers the short message to show, when there is one.
  std::optional<std::string> tapSocket(char letter);
  void unplugAll();
  // The cable place of a letter's cable, when it has one.
  std::optional<std::size_t> cableOf(char letter) const;
  std::string plugboardTitle() const;
  // The line under the sockets; `monospace` when it lists the cables.
  std::string plugboardLine(bool* monospace = nullptr) const;

  // What the bottom button gives back: compose mode a send result (none when nothing would be
  // sent); read mode the output.
  std::optional<games::EnigmaSendResult> sendResult() const;

  int saves() const { return _saves; }

 private:
  std::string _roomId;
  std::optional<std::string> _ciphertext;
  std::string _clear;
  games::EnigmaConfig _config;
  std::optional<char> _pending;
  Save _save;
  int _saves = 0;
};

}  // namespace brelo::enigma
