// `tr` in both languages, its placeholders, and the English table row by row.

#include "l10n/tr.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "l10n/english_table.h"
#include "l10n/langue.h"

namespace brelo {
namespace {

using l10n::kEnglishRowCount;
using l10n::kEnglishRows;

// Switches the language for one test and back.
class LanguageScope {
 public:
  // The initializer list runs before the body, so _previous holds the old language by the time the
  // new one is set. The destructor puts it back even when a failed ASSERT leaves the test early.
  explicit LanguageScope(const char* code) : _previous(Langue::current().value()) { Langue::current().set(code); }
  ~LanguageScope() { Langue::current().set(_previous); }

 private:
  std::string _previous;
};

// Collects the placeholders with their braces. A multiset ignores their order, which a translation
// may change, but still counts repeats: "{name}{name}" gives two entries, so dropping one of them
// in a translation is noticed.
std::multiset<std::string> placeholders(const std::string& text) {
  static const std::regex pattern(R"(\{[A-Za-z0-9_]+\})");
  std::multiset<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
    out.insert(it->str());
  return out;
}

TEST(Tr, FrenchKeepsTheTextAndFillsPlaceholders) {
  LanguageScope fr("fr");
  EXPECT_EQ(tr("Quitter"), "Quitter");
  EXPECT_EQ(tr("Version {v0}", {{"v0", 3}}), "Version 3");
  EXPECT_EQ(tr("{name} a gagné", {{"name", "Élise"}}), "Élise a gagné");
  // A placeholder without a parameter stays in the text as written, braces included.
  EXPECT_EQ(tr("A réagi {emoji}"), "A réagi {emoji}");
}

TEST(Tr, EnglishUsesTheTableAndFallsBackToFrench) {
  LanguageScope en("en");
  EXPECT_EQ(tr("Quitter"), "Leave");
  EXPECT_EQ(tr("Brelo est verrouillé"), "Brelo is locked");
  EXPECT_EQ(tr("Par défaut du système"), "Par défaut du système");  // no row
  EXPECT_EQ(tr("Ouvrir Brelo"), "Open Brelo");
  EXPECT_EQ(tr("Version {v0}", {{"v0", 3}}), "Version 3");
  EXPECT_EQ(tr("A réagi {emoji}"), "Reacted {emoji}");
  EXPECT_EQ(tr("Brelo {version} · {device}", {{"version", "1.2"}, {"device", "pc"}}), "Brelo 1.2 · pc");
  // {v0} carries the French auxiliary verb, which the English row has no place for: a parameter
  // that the chosen text does not use is ignored.
  EXPECT_EQ(tr("{launcher} {v0} défié {opponent}. Duel joué !",
               {{"launcher", "Ana"}, {"v0", "a"}, {"opponent", "Bo"}}),
            "Ana challenged Bo. Duel played!");
  EXPECT_EQ(tr("{v0} et {v1} autres", {{"v0", "Ana"}, {"v1", 4}}), "Ana and 4 others");
}

TEST(Tr, PlaceholdersAreFilledInOnePass) {
  LanguageScope fr("fr");
  struct Case {
    const char* text;
    TrParams params;
    const char* expected;
  };
  // In "{{name}} et {" the first brace opens no placeholder and is kept, {name} becomes x, and the
  // closing brace left over gives "{x}"; the last brace, never closed, is kept too. "{}" counts as
  // a placeholder whose name is empty.
  const Case cases[] = {
      // A value holding a later placeholder is not filled again, in either order.
      {"{v0} et {v1} autres", {{"v0", "{v1}"}, {"v1", 2}}, "{v1} et 2 autres"},
      {"{v0} et {v1} autres", {{"v1", "{v0}"}, {"v0", 2}}, "2 et {v0} autres"},
      {"{name}{name}", {{"name", "x"}}, "xx"},
      {"{name} sans paramètre {autre}", {{"name", "x"}}, "x sans paramètre {autre}"},
      {"rien à remplir", {{"inutile", "x"}}, "rien à remplir"},
      {"{{name}} et {", {{"name", "x"}}, "{x} et {"},
      {"{}", {{"", "vide"}}, "vide"},
      {"{n} %", {{"n", 2.5}}, "2.5 %"},
      {"{n}", {{"n", -7}}, "-7"},
      {"{b}", {{"b", true}}, "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(tr(c.text, c.params), c.expected) << c.text;
}

TEST(EnglishTable, EveryRowKeepsItsPlaceholdersAndIsUnique) {
  // The count is fixed on purpose: adding or removing a row means changing this number too.
  EXPECT_EQ(kEnglishRowCount, 1274u);
  std::set<std::string> keys;
  for (std::size_t i = 0; i < kEnglishRowCount; ++i) {
    const std::string french = kEnglishRows[i].french;
    const std::string english = kEnglishRows[i].english;
    // insert reports false in second when the text is already there, which is how a repeated
    // French key is found.
    EXPECT_TRUE(keys.insert(french).second) << "duplicate key: " << french;
    EXPECT_FALSE(english.empty()) << french;
    // Looks every row up by its own key, so a row that the lookup cannot reach fails here even
    // though the table holds it.
    EXPECT_EQ(l10n::englishFor(french), kEnglishRows[i].english) << french;
    auto expected = placeholders(french);
    // The one row allowed to lose a placeholder: its {v0} is the French auxiliary, absent from
    // "challenged".
    if (french == "{launcher} {v0} défié {opponent}. Duel joué !") expected.erase("{v0}");
    EXPECT_EQ(placeholders(english), expected) << french << " → " << english;
    EXPECT_EQ(std::count(french.begin(), french.end(), '\n'), std::count(english.begin(), english.end(), '\n'))
        << french;
    // English punctuation: no space before ":", "!", ";" or "?" (a "= ?" formula excepted),
    // no French quotation marks.
    static const std::regex frenchSpacing(R"([^=] [:!;?])");
    // The pattern wants one character other than "=" before the space: "Done !" is refused, "= ?"
    // passes.
    EXPECT_FALSE(std::regex_search(english, frenchSpacing)) << english;
    EXPECT_EQ(english.find("«"), std::string::npos) << english;
    // The fixed vocabulary never leaves a French word behind.
    for (const char* word : {"varlette", "perchoir", "colombophile", "Roucoul", "missives scellées"})
      EXPECT_EQ(english.find(word), std::string::npos) << english;
  }
}

TEST(EnglishTable, FixedRowsAndVocabulary) {
  // These wordings are pinned letter for letter, so rewording one of them in the table has to be
  // done here as well.
  const std::map<std::string, std::string> rows = {
      {"Brelo est verrouillé", "Brelo is locked"},
      {"Quitter", "Leave"},
      {"Tu as déjà ton nid 🪺", "You already have your nest 🪺"},
      {"Cette invitation sert à créer un compte. Tu es déjà inscrit sur Brelo : rien à faire !",
       "This invitation is for creating an account. You already have a Brelo account: nothing to do!"},
      {"Le colombophile vérifie ton identité", "The pelsot keeper is checking who you are"},
      {"Mot de passe", "Password"},
      {"Nécessaire pour sceller tes missives", "Needed to seal your missives"},
      {"Valider", "Confirm"},
      {"Annuler", "Cancel"},
      {"Fermer", "Close"},
      {"Réessayer", "Try again"},
      {"Enregistrer", "Save"},
      {"Supprimer", "Delete"},
      {"Envoyer", "Send"},
      {"Chargement", "Loading"},
      {"{launcher} {v0} défié {opponent}. Duel joué !", "{launcher} challenged {opponent}. Duel played!"},
      {"Nid personnel", "Personal nest"},
      {"Bague d’inscription", "Sign-up band"},
      {"Colombophile", "Pelsot keeper"},
      {"Roucoulement", "Cooing"},
      {"Le bureau des réclamations", "The complaints desk"},
      {"La place du village", "The village square"},
      {"Missive", "Missive"},
      {"Le perchoir", "The perch"},
  };
  for (const auto& [french, english] : rows) {
    const char* found = l10n::englishFor(french);
    // Stops the test on a missing row, since building a std::string from a null pointer below
    // would be undefined behaviour.
    ASSERT_NE(found, nullptr) << french;
    EXPECT_EQ(std::string(found), english);
  }
}

TEST(EnglishTable, ExactlyTheFortyOneRowsThatReadTheSame) {
  const std::set<std::string> same = {
      "5 minutes", "Autofill", "Bar", "Bug", "Café", "Documents ({length})", "English 🇬🇧", "GIF", "Flash",
      "Français 🇫🇷", "Images ({length})", "Missive", "Missives", "Missives · {v0}", "Monument", "Nature",
      "Notifications", "OK", "Orange", "PHOTO", "Participants", "Photo", "Photos", "PelsotWheel", "Podium",
      "Question", "Restaurant", "Rotors", "Transport", "Partavo", "Partavos", "VS", "Version {v0}", "Quorvane",
      "{n} / 9 expressions", "🎡 PelsotWheel", "💶 Partavo · {currency}", "📞 Audio", "🪵 Quorvane", "App",
      "Brelo {version} · {device}"};
  // A set merges repeats silently, so the size check catches a text listed twice above.
  ASSERT_EQ(same.size(), 41u);
  std::set<std::string> found;
  for (std::size_t i = 0; i < kEnglishRowCount; ++i)
    if (std::string(kEnglishRows[i].french) == kEnglishRows[i].english) found.insert(kEnglishRows[i].french);
  // Equality works both ways: a row newly left identical to its French fails, and so does a listed
  // one that has since been given a different English text.
  EXPECT_EQ(found, same);
}

TEST(EnglishTable, TextsWithoutARowStayFrench) {
  // The null pointer tells a missing row from a translation; with it, tr shows the French text.
  for (const char* french : {"Appel avec {name}", "© OpenStreetMap", "Par défaut du système"})
    EXPECT_EQ(l10n::englishFor(french), nullptr) << french;
}

// The program's sources, read for the literal texts they hand to `tr`.
std::filesystem::path sourceRoot() {
  const char* root = std::getenv("BRELO_SOURCE_DIR");  // set by the test runner
  // Without the variable the test has to be started from the top of the sources, where the app and
  // runner folders are.
  return root ? std::filesystem::path(root) : std::filesystem::current_path();
}

// Appends one code point as one to four UTF-8 bytes. The first byte tells the length and holds the
// top bits, and each following byte carries six more under the 0x80 mark. The limits are what
// fits: 7 bits in one byte, 11 in two, 16 in three.
void appendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    // For é, 0xE9: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits are 0x29, giving 0xA9.
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    // For 🪺, 0x1FABA, the four bytes come out as F0 9F AA BA.
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The string literals that start at `at` (adjacent ones joined, as the compiler joins them),
// with their escapes read; nothing when the argument is not a literal.
std::optional<std::string> literalAt(const std::string& src, std::size_t at) {
  // Stays without a value until an opening quote is met, which keeps an empty literal apart from
  // an argument that is not a literal.
  std::optional<std::string> out;
  std::size_t i = at;
  while (i < src.size()) {
    while (i < src.size() && std::isspace(static_cast<unsigned char>(src[i]))) ++i;
    // A line comment may stand between two adjacent literals, so it is skipped to its line end and
    // the scan goes on. At the end of the source i equals src.size(), a position that compare
    // accepts.
    if (src.compare(i, 2, "//") == 0) {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    // Steps over the two prefix characters only, leaving i on the quote for the next check. A raw
    // literal starts with R, so it ends the scan there.
    if (src.compare(i, 3, "u8\"") == 0) i += 2;
    // Anything but a quote, such as the comma or parenthesis after the argument, ends the run, and
    // what was joined so far is returned.
    if (i >= src.size() || src[i] != '"') break;
    ++i;
    if (!out) out.emplace();
    while (i < src.size() && src[i] != '"') {
      if (src[i] != '\\') {
        *out += src[i++];
        continue;
      }
      const char e = src[i + 1];
      // Moves past the backslash and its letter together, so an escaped quote is never taken for
      // the end of the literal.
      i += 2;
      switch (e) {
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case 'u':
        case 'U': {
          const std::size_t digits = e == 'u' ? 4 : 8;
          appendUtf8(*out, static_cast<std::uint32_t>(std::stoul(src.substr(i, digits), nullptr, 16)));
          i += digits;
          break;
        }
        // The quote, the backslash and the apostrophe stand for themselves once escaped.
        default: *out += e;
      }
    }
    // Passes the closing quote, then the outer loop looks for a neighbour: "ab" "cd" is read as
    // abcd.
    ++i;
  }
  return out;
}

// Every French text written in the code as `tr("…")` has its English row: a text added
// without one shows in French in the English interface.
TEST(EnglishTable, EveryTextGivenToTrInTheCodeHasARow) {
  std::map<std::string, std::string> missing;  // text → first file using it
  std::size_t seen = 0;
  for (const char* folder : {"app", "runner"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sourceRoot() / folder)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      if (entry.path().filename() == "english_table.cpp") continue;
      std::ifstream file(entry.path(), std::ios::binary);
      // The parentheses around the first iterator are needed: without them the line would declare
      // a function instead of a string.
      const std::string src((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      for (std::size_t at = src.find("tr("); at != std::string::npos; at = src.find("tr(", at + 3)) {
        // Drops longer names that merely end in tr, such as str( or ptr(, while a qualified
        // l10n::tr( still counts because a colon comes before it.
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(src[at - 1])) || src[at - 1] == '_')) continue;
        auto text = literalAt(src, at + 3);
        // A variable or expression cannot be resolved from the source text, so only literal
        // arguments are checked.
        if (!text) continue;
        ++seen;
        if (!l10n::englishFor(*text)) missing.emplace(*text, entry.path().lexically_relative(sourceRoot()).string());
      }
    }
  }
  // Counts uses, not distinct texts. Without this floor, a search that matched nothing would leave
  // missing empty and the test would pass without having checked a single text.
  EXPECT_GT(seen, 400u) << "the sources were not found under " << sourceRoot();
  for (const auto& [text, file] : missing) ADD_FAILURE() << "no English row for \"" << text << "\" (" << file << ")";
}

}  // namespace
}  // namespace brelo
