/*
 * Reads, writes and draws the settings of a rotor cipher machine, and enciphers text with them. A
 * configuration comes from key text or from the random draw, and the machine's constructor turns
 * it into number tables, so that a key press is only table look-ups. A run first reduces the text
 * to capitals, spelling digits out as French or English words, then presses one key per letter.
 * The rotor positions are the only state that changes after construction, and they carry over from
 * letter to letter and from run to run. Deciphering therefore has to begin from the same start
 * positions, which a machine built afresh from the same settings gives.
 */
#include "services/games/enigma.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include "services/games/secure_random.h"

namespace brelo::games {

namespace {

// Each wiring has to hold all 26 letters once, because the constructor also builds the reverse
// table from it and a missing letter would leave an entry unset. Rotors VI to VIII have two
// turnover letters, so they carry their neighbour twice in a revolution.
constexpr std::array<EnigmaRotor, 8> kRotors = {{
    {"I", "EKMFLGDQVZNTOWYHXUSPAIBRCJ", "Q"},
    {"II", "AJDKSIRUXBLHWTMCQGZNPYFVOE", "E"},
    {"III", "BDFHJLCPRTXVZNYEIWGAKMUSQO", "V"},
    {"IV", "ESOVPZJAYQUIRHXLNFTGKDCMWB", "J"},
    {"V", "VZBRGITYUPSDNHLXAWMJQOFECK", "Z"},
    {"VI", "JPGVOUMFYQBENHZRDKASXLICTW", "ZM"},
    {"VII", "NZJHGRCXMYSWBOUFAIVLPEKQDT", "ZM"},
    {"VIII", "FKQHTLXOCBJSPDZRAMEWNIUYGV", "ZM"},
}};
// The letters of a reflector form pairs: A leads to Y and Y back to A. Deciphering with the same
// settings depends on this, and so does the rule that no letter becomes itself.
constexpr const char* kReflectorB = "YRUHQSLDPXNGOKMIEBFZCWVJAT";
constexpr const char* kReflectorC = "FVPJIAOYEDRZXWGCTKUQSBNMHL";

// The remainder of a negative number is negative in C++, so 26 is added before the second
// remainder: -1 gives 25, not -1. The rotor offsets in pressCode do go below zero.
int mod26(int v) { return ((v % 26) + 26) % 26; }

bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }

// Empty fields are kept, and the result has at least one element: "A::B" gives three fields, the
// middle one empty. tryParse counts fields, so dropping the empty ones would shift their meaning.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == sep) out.emplace_back();
    else out.back() += c;
  }
  return out;
}

}  // namespace

const std::array<EnigmaRotor, 8>& enigmaRotors() { return kRotors; }

// The pointer goes into the constant table, so it stays valid and must not be freed. The name has
// to match exactly, in capitals; null for an unknown one.
const EnigmaRotor* enigmaRotor(std::string_view name) {
  for (const auto& r : kRotors)
    if (name == r.name) return &r;
  return nullptr;
}

const char* enigmaReflector(std::string_view name) {
  if (name == "B") return kReflectorB;
  if (name == "C") return kReflectorC;
  return nullptr;
}

// --- Settings ---------------------------------------------------------------------------------

std::string EnigmaConfig::toKey() const {
  std::string key = "ENIGMA:" + reflector + ":" + rotors[0] + "-" + rotors[1] + "-" + rotors[2] + ":";
  for (int i = 0; i < 3; ++i) {
    if (i) key += "-";
    // Two digits per ring: 1, 17 and 5 are written "01-17-05".
    if (rings[i] < 10) key += "0";
    key += std::to_string(rings[i]);
  }
  key += ":";
  // A position outside 0 to 25 is wrapped before it becomes a letter, so 26 is written as A, and
  // two configurations that differ only by a full turn compare equal.
  for (int p : positions) key += static_cast<char>('A' + mod26(p));
  key += ":";
  // Cables are written in the order they were added. As equality compares key texts, "AB-CD" and
  // "CD-AB" count as different settings although they encipher alike.
  for (std::size_t i = 0; i < plugs.size(); ++i) {
    if (i) key += "-";
    key += plugs[i];
  }
  return key;
}

std::optional<EnigmaConfig> EnigmaConfig::tryParse(std::string_view text) {
  if (text.size() > 4096) return std::nullopt;  // far past any key text
  // White space of any kind goes, also the no-break spaces that French typing puts before ":"
  // and a byte-order mark a copy may carry; bytes that are not UTF-8 stay and fail below.
  std::string clean;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      clean += *p++;
      continue;
    }
    const char* next = g_utf8_next_char(p);
    // The byte-order mark and the zero-width space are not white space to GLib, so they are named
    // here.
    if (!g_unichar_isspace(c) && c != 0xFEFF && c != 0x200B) {
      for (const char* q = p; q < next; ++q) clean += static_cast<char>(std::toupper(static_cast<unsigned char>(*q)));
    }
    p = next;
  }
  std::vector<std::string> parts = split(clean, ':');
  if (!parts.empty() && parts[0] == "ENIGMA") parts.erase(parts.begin());
  // A key without the cable field means no cables. A key that ends in ":" already has an empty
  // fifth field from split.
  if (parts.size() == 4) parts.emplace_back();
  if (parts.size() != 5) return std::nullopt;

  EnigmaConfig c;
  std::string reflector = parts[0];
  if (auto at = reflector.find("UKW-"); at != std::string::npos) reflector.erase(at, 4);
  if (reflector != "B" && reflector != "C") return std::nullopt;
  c.reflector = reflector;

  auto rotors = split(parts[1], '-');
  if (rotors.size() != 3) return std::nullopt;
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    // A rotor can sit in one slot only, so a repeated name is refused like an unknown one.
    if (!enigmaRotor(rotors[i]) || !seen.insert(rotors[i]).second) return std::nullopt;
    c.rotors[i] = rotors[i];
  }

  auto rings = split(parts[2], '-');
  if (rings.size() != 3) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    const std::string& item = rings[i];
    int value = 0;
    if (!item.empty() && std::all_of(item.begin(), item.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      // Leading zeros go first, so "017" reads as 17. When there are only zeros, the search finds
      // nothing, min cuts the index to the length, and the digits are empty.
      std::string digits = item.substr(std::min(item.find_first_not_of('0'), item.size()));
      // Checked before std::stoi, which would throw on a number too long for an int.
      if (digits.size() > 2) return std::nullopt;
      value = digits.empty() ? 0 : std::stoi(digits);
    } else if (item.size() == 1) {
      // A letter counts from A as 1, so "Q" is ring 17. Any other single character becomes 0 and
      // fails the range check below.
      value = isCapital(item[0]) ? item[0] - 'A' + 1 : 0;
    } else {
      return std::nullopt;
    }
    if (value < 1 || value > 26) return std::nullopt;
    c.rings[i] = value;
  }

  std::string start;
  for (char ch : parts[3])
    if (ch != '-') start += ch;
  if (start.size() != 3 || !std::all_of(start.begin(), start.end(), isCapital)) return std::nullopt;
  for (int i = 0; i < 3; ++i) c.positions[i] = start[i] - 'A';

  // Splitting an empty field would give one empty cable, which the length check would refuse, so
  // the no-cable case is kept apart.
  if (!parts[4].empty()) {
    std::set<char> used;
    for (const std::string& cable : split(parts[4], '-')) {
      if (cable.size() != 2 || !isCapital(cable[0]) || !isCapital(cable[1]) || cable[0] == cable[1]) return std::nullopt;
      // A letter takes one cable at most: in "AB-BC" the second B is already used and the whole
      // key is refused.
      if (!used.insert(cable[0]).second || !used.insert(cable[1]).second) return std::nullopt;
      c.plugs.push_back(cable);
    }
    if (c.plugs.size() > 13) return std::nullopt;
  }
  return c;
}

EnigmaConfig EnigmaConfig::random() {
  // Shuffles in place from the last item down, swapping each with one at or before it. The
  // sequence must not be empty, since size() - 1 would wrap around.
  auto shuffle = [](auto& items) {
    for (std::size_t i = items.size() - 1; i > 0; --i)
      std::swap(items[i], items[secureBelow(static_cast<std::uint32_t>(i + 1))]);
  };
  std::vector<std::string> names;
  for (const auto& r : kRotors) names.push_back(r.name);
  shuffle(names);
  std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  shuffle(letters);
  EnigmaConfig c;
  c.rotors = {names[0], names[1], names[2]};
  c.reflector = secureCoin() ? "B" : "C";
  for (int& r : c.rings) r = 1 + static_cast<int>(secureBelow(26));
  for (int& p : c.positions) p = static_cast<int>(secureBelow(26));
  // Takes the first 20 letters of the shuffled alphabet two by two, so no letter can be in two
  // cables, and six letters stay without one.
  for (int i = 0; i < 10; ++i) c.plugs.push_back(letters.substr(2 * i, 2));
  return c;
}

// A change replaces the whole array or list, not single entries, and unset ones keep their present
// value. Nothing is checked here.
EnigmaConfig EnigmaConfig::copyWith(const Changes& changes) const {
  EnigmaConfig c = *this;
  if (changes.reflector) c.reflector = *changes.reflector;
  if (changes.rotors) c.rotors = *changes.rotors;
  if (changes.rings) c.rings = *changes.rings;
  if (changes.positions) c.positions = *changes.positions;
  if (changes.plugs) c.plugs = *changes.plugs;
  return c;
}

std::optional<char> EnigmaConfig::partnerOf(char letter) const {
  for (const std::string& cable : plugs) {
    if (cable.size() != 2) continue;
    if (cable[0] == letter) return cable[1];
    if (cable[1] == letter) return cable[0];
  }
  return std::nullopt;
}

// --- The machine ------------------------------------------------------------------------------

EnigmaMachine::EnigmaMachine(const EnigmaConfig& config) : _config(config), _positions(config.positions) {
  // Every letter starts connected to itself; the cables then swap pairs. They must not share a
  // letter: with AB and AC, A would lead to C while B still led to A, and deciphering would fail.
  for (int i = 0; i < 26; ++i) _plugboard[i] = i;
  for (const std::string& cable : config.plugs) {
    if (cable.size() != 2 || !isCapital(cable[0]) || !isCapital(cable[1]))
      throw std::invalid_argument("a cable joins two letters A to Z");
    _plugboard[cable[0] - 'A'] = cable[1] - 'A';
    _plugboard[cable[1] - 'A'] = cable[0] - 'A';
  }
  for (int slot = 0; slot < 3; ++slot) {
    const EnigmaRotor* rotor = enigmaRotor(config.rotors[slot]);
    if (!rotor) throw std::invalid_argument("unknown rotor " + config.rotors[slot]);
    for (int i = 0; i < 26; ++i) {
      _forward[slot][i] = rotor->wiring[i] - 'A';
      _inverse[slot][rotor->wiring[i] - 'A'] = i;
    }
    for (const char* t = rotor->turnover; *t; ++t) _turnovers[slot].push_back(*t - 'A');
    // atNotch compares positions with turnover letters from 0 to 25, so a start value outside that
    // range is wrapped first.
    _positions[slot] = mod26(_positions[slot]);
  }
  const char* reflector = enigmaReflector(config.reflector);
  if (!reflector) throw std::invalid_argument("unknown reflector " + config.reflector);
  for (int i = 0; i < 26; ++i) _reflector[i] = reflector[i] - 'A';
}

bool EnigmaMachine::atNotch(int slot) const {
  return std::find(_turnovers[slot].begin(), _turnovers[slot].end(), _positions[slot]) != _turnovers[slot].end();
}

// Notches are read before anything moves. With rotors I, II, III from ADU, the windows go ADV,
// AEW, BFX: the right rotor carries the middle one to its notch E, and at the next press the
// middle one moves again together with the left. The else keeps the middle rotor from moving twice
// in one press.
void EnigmaMachine::step() {
  if (atNotch(1)) {
    _positions[0] = mod26(_positions[0] + 1);
    _positions[1] = mod26(_positions[1] + 1);
  } else if (atNotch(2)) {
    _positions[1] = mod26(_positions[1] + 1);
  }
  _positions[2] = mod26(_positions[2] + 1);
}

int EnigmaMachine::pressCode(int code) {
  // The rotors move before the current flows, so the first letter is already enciphered one step
  // past the start position.
  step();
  code = _plugboard[mod26(code)];
  auto through = [&](int slot, const std::array<int, 26>& wiring) {
    // The ring setting turns the wiring against the window letter, so only their difference
    // counts. It is added on entry and taken off on exit. With default settings, A meets the right
    // rotor at offset 1: contact 1 leads to D (3), less 1 is C. The other rotors and the reflector
    // bring back E, which leaves the right rotor as B.
    int shift = _positions[slot] - (_config.rings[slot] - 1);
    code = mod26(wiring[mod26(code + shift)] - shift);
  };
  for (int slot = 2; slot >= 0; --slot) through(slot, _forward[slot]);
  code = _reflector[code];
  for (int slot = 0; slot < 3; ++slot) through(slot, _inverse[slot]);
  return _plugboard[code];
}

std::string EnigmaMachine::run(std::string_view text, bool english) {
  std::string clear = enigmaNormalize(text, english);
  std::string out;
  out.reserve(clear.size());
  for (char c : clear) out += static_cast<char>('A' + pressCode(c - 'A'));
  return out;
}

std::string enigmaRun(const EnigmaConfig& config, std::string_view text, bool english) {
  return EnigmaMachine(config).run(text, english);
}

// --- Number words -----------------------------------------------------------------------------

namespace {

std::string french(std::uint32_t n) {
  static const char* small[] = {"zero",   "un",   "deux", "trois",   "quatre",   "cinq",   "six",   "sept",  "huit",
                                "neuf",   "dix",  "onze", "douze",   "treize",   "quatorze", "quinze", "seize"};
  static const char* tens[] = {"", "", "vingt", "trente", "quarante", "cinquante", "soixante"};
  if (n <= 16) return small[n];
  // 17 to 19 are "dix" and the unit: 17 gives "dixsept".
  if (n <= 19) return "dix" + french(n - 10);
  if (n <= 69) {
    std::uint32_t u = n % 10;
    return std::string(tens[n / 10]) + (u == 0 ? "" : u == 1 ? "etun" : small[u]);
  }
  // The seventies count on from sixty, so 72 is "soixantedouze"; only 71 takes "et".
  if (n <= 79) return n == 71 ? "soixanteetonze" : "soixante" + french(n - 60);
  // The nineties count on from eighty, so 91 is "quatrevingtonze". The final s belongs to 80
  // alone.
  if (n <= 99) return n == 80 ? "quatrevingts" : "quatrevingt" + french(n - 80);
  if (n <= 999) {
    std::uint32_t h = n / 100, r = n % 100;
    std::string head = h == 1 ? "cent" : french(h) + "cent";
    // "cent" takes an s only when multiplied and last: 200 is "deuxcents", 201 "deuxcentun".
    if (r == 0) return h == 1 ? "cent" : head + "s";
    return head + french(r);
  }
  if (n <= 999'999) {
    std::uint32_t t = n / 1000, r = n % 1000;
    std::string words = french(t);
    auto endsWith = [&](std::string_view s) {
      return words.size() >= s.size() && words.compare(words.size() - s.size(), s.size(), s) == 0;
    };
    // That s goes before "mille": 80 000 is "quatrevingtmille". Before "million" it stays.
    if (endsWith("cents") || endsWith("vingts")) words.pop_back();
    std::string head = t == 1 ? "mille" : words + "mille";
    return r == 0 ? head : head + french(r);
  }
  std::uint32_t m = n / 1'000'000, r = n % 1'000'000;
  std::string head = french(m) + "million" + (m >= 2 ? "s" : "");
  return r == 0 ? head : head + french(r);
}

std::string english(std::uint32_t n) {
  static const char* small[] = {"zero",    "one",     "two",       "three",    "four",     "five",    "six",
                                "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
                                "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen"};
  static const char* tens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
  if (n <= 19) return small[n];
  if (n <= 99) return std::string(tens[n / 10]) + (n % 10 ? small[n % 10] : "");
  // A rest of zero is left out, so 1000 does not end in "zero": 342 is "threehundredfortytwo",
  // 1001 "onethousandone".
  auto group = [](std::uint32_t count, const char* word, std::uint32_t rest) {
    return english(count) + word + (rest ? english(rest) : "");
  };
  if (n <= 999) return group(n / 100, "hundred", n % 100);
  if (n <= 999'999) return group(n / 1000, "thousand", n % 1000);
  return group(n / 1'000'000, "million", n % 1'000'000);
}

void appendDigitRun(std::string& out, std::string_view run, bool englishWords) {
  auto words = [&](std::uint32_t v) { return enigmaNumberWords(v, englishWords); };
  // Up to nine digits are read as one number, which keeps within the range of the number words.
  // Longer runs and those with a leading zero go digit by digit, so "07" keeps its zero. The run
  // must not be empty.
  if (run.size() < 10 && (run.size() == 1 || run[0] != '0')) {
    out += words(static_cast<std::uint32_t>(std::stoul(std::string(run))));
  } else {
    for (char d : run) out += words(static_cast<std::uint32_t>(d - '0'));
  }
}

// Folds one capital letter of the fold table (as a code point) to its letters; "" otherwise.
const char* fold(gunichar c) {
  // The letter has to be a capital already, as small accented ones have no entry and would be
  // dropped.
  switch (c) {
    case 0xC0: case 0xC2: case 0xC4: case 0xC1: case 0xC3: case 0xC5: return "A";
    case 0xC7: return "C";
    case 0xC9: case 0xC8: case 0xCA: case 0xCB: return "E";
    case 0xCE: case 0xCF: case 0xCD: case 0xCC: return "I";
    case 0xD1: return "N";
    case 0xD4: case 0xD6: case 0xD3: case 0xD2: case 0xD5: return "O";
    case 0xD9: case 0xDB: case 0xDC: case 0xDA: return "U";
    case 0x178: case 0xDD: return "Y";
    case 0x152: return "OE";
    case 0xC6: return "AE";
    case 0x1E9E: return "SS";
    default: return "";
  }
}

}  // namespace

std::string enigmaNumberWords(std::uint32_t n, bool englishWords) {
  std::string w = englishWords ? english(n) : french(n);
  for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return w;
}

// In French, "Été 21!" becomes ETEVINGTETUN.
std::string enigmaNormalize(std::string_view text, bool english) {
  // 1. ASCII digit runs to words; 2. ß to ss (both still in UTF-8).
  std::string words;
  words.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] >= '0' && text[i] <= '9') {
      std::size_t j = i;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      appendDigitRun(words, text.substr(i, j - i), english);
      // ß has to go before the capitals step: it stands for two letters, and the fold table has no
      // entry for it.
      i = j;
    } else if (text.compare(i, 2, "\xc3\x9f") == 0) {
      words += "ss";
      i += 2;
    } else {
      words += text[i++];
    }
  }
  // 3. Capitals, 4. the fold table, 5. only A to Z stays. Bytes that are not UTF-8 are dropped
  // one by one.
  std::string out;
  out.reserve(words.size());
  const char* p = words.data();
  const char* end = p + words.size();
  while (p < end) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      ++p;
      continue;
    }
    p = g_utf8_next_char(p);
    gunichar upper = g_unichar_toupper(c);
    if (upper >= 'A' && upper <= 'Z') out += static_cast<char>(upper);
    else out += fold(upper);
  }
  return out;
}

}  // namespace brelo::games
