#pragma once
// The Enigma cipher machine of the conversations: three rotors out of eight (the wirings and
// turnover letters of the Enigma I / M3 rotors I to VIII), the wide reflectors B and C, ring
// settings, start letters and a plugboard; the historic stepping with the double step of the
// middle rotor. Reciprocal: running the ciphertext with the same settings gives back the
// normalised clear text, and no letter ever enciphers to itself.
//
// `enigmaNormalize` turns any text into the letters A to Z the machine takes: ASCII digit runs
// become number words (French or English), accents fold, everything else is dropped.
//
// The settings travel between correspondents only as the key text of `EnigmaConfig::toKey`,
// "ENIGMA:C:VI-IV-II:17-15-22:QRS:EF-GH", never with a message.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelo::games {

struct EnigmaRotor {
  const char* name;
  const char* wiring;    // the letters that A to Z are wired to
  const char* turnover;  // window letters at which the next press carries the rotor to the left
};
// "I" … "VIII", in that order.
const std::array<EnigmaRotor, 8>& enigmaRotors();
const EnigmaRotor* enigmaRotor(std::string_view name);
// The wiring of reflector "B" or "C"; null for anything else.
const char* enigmaReflector(std::string_view name);

struct EnigmaConfig {
  std::string reflector = "B";
  std::array<std::string, 3> rotors = {"I", "II", "III"};  // left, middle, right
  std::array<int, 3> rings = {1, 1, 1};                     // 1..26 (1 is A)
  std::array<int, 3> positions = {0, 0, 0};                 // 0..25 (0 is A)
  std::vector<std::string> plugs;                           // cables such as "EF", in the order added

  std::string toKey() const;
  // Reads a key text leniently (with or without "ENIGMA:", "UKW-B", rings as letters or without
  // zeros, start letters with dashes, any white space, small letters, no cable field) and checks
  // every rule; none when any is broken.
  static std::optional<EnigmaConfig> tryParse(std::string_view text);
  // New settings from the secure generator: three different rotors, a reflector, rings, start
  // letters and ten cables.
  static EnigmaConfig random();

  struct Changes {
    std::optional<std::string> reflector;
    std::optional<std::array<std::string, 3>> rotors;
    std::optional<std::array<int, 3>> rings;
    std::optional<std::array<int, 3>> positions;
    std::optional<std::vector<std::string>> plugs;
  };
  EnigmaConfig copyWith(const Changes& changes) const;
  // The other letter of the first cable that holds `letter`; none without one.
  std::optional<char> partnerOf(char letter) const;

  // Equal when their key texts are equal.
  bool operator==(const EnigmaConfig& other) const { return toKey() == other.toKey(); }
};

class EnigmaMachine {
 public:
  // Settings as `tryParse` checks them; std::invalid_argument for unknown rotors or reflectors.
  explicit EnigmaMachine(const EnigmaConfig& config);

  // Normalises the text and enciphers every letter, without separators.
  std::string run(std::string_view text, bool english);
  // One key press: the rotors step, then the letter (0..25) goes through plugboard, rotors,
  // reflector, rotors and plugboard.
  int pressCode(int code);
  // The window letters, left to right (0..25).
  const std::array<int, 3>& windows() const { return _positions; }

 private:
  void step();
  bool atNotch(int slot) const;

  EnigmaConfig _config;
  std::array<int, 3> _positions;
  std::array<int, 26> _plugboard;
  std::array<std::array<int, 26>, 3> _forward;
  std::array<std::array<int, 26>, 3> _inverse;
  std::array<std::vector<int>, 3> _turnovers;
  std::array<int, 26> _reflector;
};

// A fresh machine's run of the text.
std::string enigmaRun(const EnigmaConfig& config, std::string_view text, bool english);
// Capital letters A to Z only (see the top of this file).
std::string enigmaNormalize(std::string_view text, bool english);
// The number's words in capitals, without spaces or hyphens (0 ≤ n ≤ 999 999 999).
std::string enigmaNumberWords(std::uint32_t n, bool english);

}  // namespace brelo::games
