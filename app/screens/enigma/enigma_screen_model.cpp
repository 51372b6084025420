/*
 * Holds the settings of an Enigma page and works out its output, without widgets. The hand
 * settings copy the current configuration, alter one part and go through `apply`, which keeps the
 * result, starts the save and tells the listeners; `loaded` takes settings in without saving. A
 * cable takes two taps: the first letter waits in `_pending`, the second makes the pair. The
 * output is not kept: `output` runs the machine again from the settings and the text at each call.
 */
#include "screens/enigma/enigma_screen_model.h"

#include <algorithm>

#include "kit/task.h"
#include "l10n/langue.h"
#include "l10n/tr.h"

namespace brelo::enigma {

namespace {

// Strips ASCII whitespace from both ends. On a text of spaces alone `b` meets `e`, and the result
// is empty.
std::string trimmed(const std::string& s) {
  const auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = s.size();
  while (b < e && space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && space(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

const std::vector<std::uint32_t>& cablePalette() {
  static const std::vector<std::uint32_t> palette = {0xE57373, 0x64B5F6, 0x81C784, 0xFFB74D, 0xBA68C8,
                                                     0x4DD0E1, 0xF06292, 0xAED581, 0x9575CD, 0xFFD54F,
                                                     0x4DB6AC, 0xFF8A65, 0x90A4AE};
  return palette;
}

const std::vector<std::string>& socketRows() {
  static const std::vector<std::string> rows = {"QWERTZUIO", "ASDFGHJK", "PYXCVBNML"};
  return rows;
}

std::string ringText(int ring) {
  // One digit gets a leading zero: 7 gives "07", 12 stays "12".
  std::string s = std::to_string(ring);
  return s.size() < 2 ? "0" + s : s;
}

std::string slotName(int slot) {
  switch (slot) {
    case 0: return tr("de gauche");
    case 1: return tr("du milieu");
    default: return tr("de droite");
  }
}

EnigmaScreenModel::EnigmaScreenModel(std::string roomId, std::string initialClear,
                                     std::optional<std::string> ciphertext, Save save)
    : _roomId(std::move(roomId)), _ciphertext(std::move(ciphertext)), _clear(std::move(initialClear)),
      _save(std::move(save)) {}

std::string EnigmaScreenModel::output() const {
  return games::enigmaRun(_config, readMode() ? *_ciphertext : _clear, Langue::english());
}

void EnigmaScreenModel::setClearText(std::string text) {
  // The same text again tells nobody, so a listener that writes the text back into the model
  // starts no loop.
  if (text == _clear) return;
  _clear = std::move(text);
  notifyListeners();
}

void EnigmaScreenModel::apply(games::EnigmaConfig config) {
  _config = std::move(config);
  _pending.reset();
  ++_saves;
  // The save runs on its own, and the listeners are told without waiting for it.
  if (_save) kit::spawn(_save(_roomId, _config), "enigma.reglages");
  notifyListeners();
}

void EnigmaScreenModel::loaded(games::EnigmaConfig config) {
  _config = std::move(config);
  notifyListeners();
}

void EnigmaScreenModel::setReflector(const std::string& name) {
  games::EnigmaConfig::Changes c;
  c.reflector = name;
  apply(_config.copyWith(c));
}

void EnigmaScreenModel::setPosition(int slot, int step) {
  auto positions = _config.positions;
  // `%` keeps the sign in C++, hence the added 26: one step down from 0 gives −1, then 25; one
  // step up from 25 gives 0.
  positions[slot] = ((positions[slot] + step) % 26 + 26) % 26;
  games::EnigmaConfig::Changes c;
  c.positions = positions;
  apply(_config.copyWith(c));
}

void EnigmaScreenModel::setRing(int slot, int step) {
  auto rings = _config.rings;
  // Rings run from 1 to 26, so the sum is done from 0 and shifted back: 26 + 1 gives 25 + 1 = 26,
  // then 0, then ring 1.
  rings[slot] = (((rings[slot] - 1 + step) % 26) + 26) % 26 + 1;
  games::EnigmaConfig::Changes c;
  c.rings = rings;
  apply(_config.copyWith(c));
}

void EnigmaScreenModel::setPositionLetter(int slot, char letter) {
  // Anything but a capital letter is ignored, with no save and no notification. 'C' gives position
  // 2.
  if (letter < 'A' || letter > 'Z') return;
  auto positions = _config.positions;
  positions[slot] = letter - 'A';
  games::EnigmaConfig::Changes c;
  c.positions = positions;
  apply(_config.copyWith(c));
}

void EnigmaScreenModel::pickRotor(int slot, const std::string& name) {
  if (!games::enigmaRotor(name)) return;
  auto rotors = _config.rotors;
  // The slot that already holds the chosen rotor takes this slot's old one, so no rotor is
  // doubled: with A, B, C, choosing C for slot 0 gives C, B, A.
  for (int other = 0; other < 3; ++other)
    if (other != slot && rotors[other] == name) rotors[other] = rotors[slot];
  rotors[slot] = name;
  games::EnigmaConfig::Changes c;
  c.rotors = rotors;
  apply(_config.copyWith(c));
}

std::optional<std::size_t> EnigmaScreenModel::cableOf(char letter) const {
  for (std::size_t i = 0; i < _config.plugs.size(); ++i)
    if (_config.plugs[i].find(letter) != std::string::npos) return i;
  return std::nullopt;
}

std::optional<std::string> EnigmaScreenModel::tapSocket(char letter) {
  // A letter with a cable loses it, whatever was waiting: `apply` drops the pending letter as
  // well.
  if (cableOf(letter)) {
    std::vector<std::string> plugs;
    for (const auto& p : _config.plugs)
      if (p.find(letter) == std::string::npos) plugs.push_back(p);
    games::EnigmaConfig::Changes c;
    c.plugs = plugs;
    apply(_config.copyWith(c));
    return std::nullopt;
  }
  if (!_pending) {
    // The limit is checked when the first letter is taken, so the refusal comes before a letter
    // waits for its pair.
    if (_config.plugs.size() >= kMaxCables)
      return tr("Les {n} câbles sont déjà branchés.", {{"n", std::to_string(kMaxCables)}});
    _pending = letter;
    notifyListeners();
    return std::nullopt;
  }
  if (*_pending == letter) {
    _pending.reset();
    notifyListeners();
    return std::nullopt;
  }
  auto plugs = _config.plugs;
  // The braces make a two-letter string such as "AQ"; parentheses would read the first letter as a
  // repeat count.
  plugs.push_back(std::string{*_pending, letter});
  games::EnigmaConfig::Changes c;
  c.plugs = plugs;
  apply(_config.copyWith(c));
  return std::nullopt;
}

void EnigmaScreenModel::unplugAll() {
  games::EnigmaConfig::Changes c;
  c.plugs = std::vector<std::string>{};
  apply(_config.copyWith(c));
}

std::string EnigmaScreenModel::plugboardTitle() const {
  return tr("Tableau de connexions · {n}/{max}",
            {{"n", std::to_string(_config.plugs.size())}, {"max", std::to_string(kMaxCables)}});
}

std::string EnigmaScreenModel::plugboardLine(bool* monospace) const {
  // Cleared first, so the caller's flag is set on the early returns too. A waiting letter's prompt
  // goes before the cable list.
  if (monospace) *monospace = false;
  if (_pending) return tr("Touche la lettre à relier à {l}.", {{"l", std::string(1, *_pending)}});
  if (_config.plugs.empty()) return tr("Touche deux lettres pour les relier par un câble.");
  if (monospace) *monospace = true;
  std::string out;
  for (const auto& p : _config.plugs) {
    if (!out.empty()) out += "  ";
    out += p;
  }
  return out;
}

std::optional<games::EnigmaSendResult> EnigmaScreenModel::sendResult() const {
  const std::string out = output();
  if (out.empty()) return std::nullopt;
  return games::EnigmaSendResult{trimmed(_clear), out};
}

}  // namespace brelo::enigma
