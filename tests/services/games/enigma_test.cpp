// The Enigma machine, text normalisation, key texts and what the feature keeps on the device.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "event_fixtures.h"
#include "kit/main_loop.h"
#include "services/games/enigma.h"
#include "services/games/enigma_store.h"

using namespace brelo::games;
using brelo::kit::runUntilDone;
using nlohmann::json;

namespace {

// Gives the rotor windows as letters, 0 as A and 25 as Z, in the same order as the positions of a
// key text, so that expected states read like keys.
std::string windows(const EnigmaMachine& m) {
  std::string out;
  for (int p : m.windows()) out += static_cast<char>('A' + p);
  return out;
}

// For keys that have to be good: a mistyped one ends the test with an exception that quotes it,
// instead of reading an empty optional.
EnigmaConfig config(const std::string& key) {
  auto c = EnigmaConfig::tryParse(key);
  if (!c) throw std::invalid_argument("bad key " + key);
  return *c;
}

}  // namespace

TEST(EnigmaMachineTest, WiringTables) {
  // Every rotor is a permutation; every reflector pairs letters without fixed points.
  for (const auto& r : enigmaRotors()) {
    std::string w = r.wiring;
    ASSERT_EQ(w.size(), 26u) << r.name;
    EXPECT_EQ(std::set<char>(w.begin(), w.end()).size(), 26u) << r.name;
  }
  for (const char* name : {"B", "C"}) {
    std::string w = enigmaReflector(name);
    ASSERT_EQ(w.size(), 26u) << name;
    for (int i = 0; i < 26; ++i) {
      EXPECT_NE(w[i] - 'A', i) << name;
      // Going through the pairing twice must lead back to the start: if position 0 holds Y,
      // position 24 has to hold A. Deciphering with the same settings depends on this.
      EXPECT_EQ(w[w[i] - 'A'] - 'A', i) << name;
    }
  }
  // An unknown name gives a null pointer, which a caller has to check before making a string of
  // it.
  EXPECT_EQ(enigmaReflector("A"), nullptr);
}

TEST(EnigmaMachineTest, SteppingWithTheDoubleStep) {
  EnigmaMachine m{EnigmaConfig{}};
  std::string out;
  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    // The press itself moves the rotors before the current flows: the windows read AAB after the
    // first press, and the first output letter was enciphered there, not at AAA.
    out += static_cast<char>('A' + m.pressCode(0));
    seen.push_back(windows(m));
  }
  EXPECT_EQ(out, "BDZGO");
  EXPECT_EQ(seen, (std::vector<std::string>{"AAB", "AAC", "AAD", "AAE", "AAF"}));

  EnigmaConfig adu;
  // Positions count from 0, so 0, 3 and 20 show A, D and U.
  adu.positions = {0, 3, 20};
  EnigmaMachine d(adu);
  seen.clear();
  for (int i = 0; i < 3; ++i) {
    d.pressCode(0);
    seen.push_back(windows(d));
  }
  // U to V carries nothing. V to W passes the turnover of rotor III and takes the middle from D to
  // E. E is the turnover of rotor II, so the next press moves the middle again, to F, and the left
  // rotor with it, from A to B.
  EXPECT_EQ(seen, (std::vector<std::string>{"ADV", "AEW", "BFX"}));

  // Rotors with two turnover letters carry the middle rotor at both.
  EnigmaMachine two(config("B:I-II-VIII:01-01-01:AAL"));
  std::string middle;
  // Twenty-six presses turn the right rotor once round, from L back to L, so both of its turnovers
  // fall inside the loop.
  for (int i = 0; i < 26; ++i) {
    two.pressCode(0);
    middle += static_cast<char>('A' + two.windows()[1]);
  }
  EXPECT_EQ(middle.substr(0, 2), "AB");    // M → N carried the middle rotor
  // Index 13 is the fourteenth press, with Z in the right window; the fifteenth shows A and takes
  // the middle from B to C.
  EXPECT_EQ(middle.substr(13, 2), "BC");   // and Z → A again
}

TEST(EnigmaMachineTest, PublishedMessagesDecipher) {
  struct Message {
    const char* key;
    const char* ciphertext;
    const char* clear;
  };
  const Message messages[] = {
      {"ENIGMA:B:II-IV-V:02-21-12:BLA:AV-BS-CG-DL-FU-HZ-IN-KM-OW-RX",
       "EDPUD NRGYS ZRCXN UYTPO MRMBO FKTBZ REZKM LXLVE FGUEY SIOZV EQMIK UBPMM YLKLT TDEIS MDICA GYKUA CTCDO "
       "MOHWX MUUIA UBSTS LRNBZ SZWNR FXWFY SSXJZ VIJHI DISHP RKLKA YUPAD TXQSP INQMA TLPIF SVKDA SCTAC DPBOP "
       "VHJK",
       "AUFKLXABTEILUNGXVONXKURTINOWAXKURTINOWAXNORDWESTLXSEBEZXSEBEZXUAFFLIEGERSTRASZERIQTUNGXDUBROWKIXDUBROWKIX"
       "OPOTSCHKAXOPOTSCHKAXUMXEINSAQTDREINULLXUHRANGETRETENXANGRIFFXINFXRGTX"},
      {"ENIGMA:B:III-VI-VIII:01-08-13:UZV:AN-EZ-HK-IJ-LR-MQ-OT-PV-SW-UX",
       "YKAE NZAP MSCH ZBFO CUVM RMDP YCOF HADZ IZME FXTH FLOL PZLF GGBO TGOX GRET DWTJ IQHL MXVJ WKZU ASTR",
       "STEUEREJTANAFJORDJANSTANDORTQUAAACCCVIERNEUNNEUNZWOFAHRTZWONULSMXXSCHARNHORSTHCO"},
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(m.key);
    EnigmaConfig c = config(m.key);
    // The groups go in with their spaces. A space must neither come out nor move the rotors, or
    // everything after the first group would be garbled.
    EXPECT_EQ(enigmaRun(c, m.ciphertext, false), m.clear);
    // Reciprocal: the clear text gives back the ciphertext (without its groups).
    std::string grouped = m.ciphertext, plain;
    for (char ch : grouped)
      if (ch != ' ') plain += ch;
    EXPECT_EQ(enigmaRun(c, m.clear, false), plain);
  }
}

TEST(EnigmaMachineTest, AnySettingsAreReciprocalAndNeverKeepALetter) {
  // The fixed seed settles only the texts. The settings come from EnigmaConfig::random(), which
  // does not use this generator, so a failure prints the key needed to repeat it.
  std::mt19937 rng(11);
  for (int i = 0; i < 40; ++i) {
    EnigmaConfig c = EnigmaConfig::random();
    std::string text;
    for (int j = 0; j < 300; ++j) text += static_cast<char>('A' + rng() % 26);
    std::string cipher = enigmaRun(c, text, false);
    // This has to stop the test on a mismatch, because the next loop indexes the cipher by the
    // length of the text.
    ASSERT_EQ(cipher.size(), text.size());
    // No letter can become itself because the reflector has no fixed point, whatever the rotors
    // and cables do around it.
    for (std::size_t j = 0; j < text.size(); ++j) ASSERT_NE(cipher[j], text[j]) << c.toKey();
    // Each run starts again from the positions in c; a run that left them advanced would make this
    // second pass decipher from the wrong place.
    ASSERT_EQ(enigmaRun(c, cipher, false), text) << c.toKey();
  }
  // A text with no letter or digit leaves nothing to encipher, and the result is empty rather than
  // an error.
  EXPECT_EQ(enigmaRun(EnigmaConfig{}, "… !? 🙂", false), "");
  // A config changed in code can name a rotor that does not exist without passing through
  // tryParse, so this route ends in an exception where a key text would give no value.
  EXPECT_THROW(EnigmaMachine(EnigmaConfig{}.copyWith({.reflector = {}, .rotors = std::array<std::string, 3>{"I", "II", "IX"}, .rings = {},
                                                       .positions = {}, .plugs = {}})),
               std::invalid_argument);
}

// Digit runs are spelled out, letters are folded to A–Z and the rest is dropped. A run is read as
// one number up to nine digits; a longer one, or one with a leading zero, is spelled digit by
// digit, so 05 gives ZEROCINQ.
TEST(EnigmaNormalizeTest, DigitsAccentsAndEverythingElse) {
  struct Case {
    const char* text;
    bool english;
    const char* normal;
  };
  // The French rows pin the plural S, which stays only at the end of a number or before MILLIONS:
  // 80 gives QUATREVINGTS, but 81 and 80000 lose the S. The literal with \xfe is split before its
  // b because b is a hexadecimal digit and would be taken into the escape.
  const Case cases[] = {
      {"007", false, "ZEROZEROSEPT"},
      {"0", false, "ZERO"},
      {"21", false, "VINGTETUN"},
      {"71", false, "SOIXANTEETONZE"},
      {"70 72 91", false, "SOIXANTEDIXSOIXANTEDOUZEQUATREVINGTONZE"},
      {"80", false, "QUATREVINGTS"},
      {"81", false, "QUATREVINGTUN"},
      {"17", false, "DIXSEPT"},
      {"100", false, "CENT"},
      {"200", false, "DEUXCENTS"},
      {"201", false, "DEUXCENTUN"},
      {"1000", false, "MILLE"},
      {"80000", false, "QUATREVINGTMILLE"},
      {"200000", false, "DEUXCENTMILLE"},
      {"2000000", false, "DEUXMILLIONS"},
      {"1000001", false, "UNMILLIONUN"},
      {"999999999", false,
       "NEUFCENTQUATREVINGTDIXNEUFMILLIONSNEUFCENTQUATREVINGTDIXNEUFMILLENEUFCENTQUATREVINGTDIXNEUF"},
      {"0612345678", false, "ZEROSIXUNDEUXTROISQUATRECINQSIXSEPTHUIT"},
      {"05", false, "ZEROCINQ"},
      {"2024", true, "TWOTHOUSANDTWENTYFOUR"},
      {"101", true, "ONEHUNDREDONE"},
      {"1234567890", true, "ONETWOTHREEFOURFIVESIXSEVENEIGHTNINEZERO"},
      {"2000000", true, "TWOMILLION"},
      {"Élève, 2024 !", false, "ELEVEDEUXMILLEVINGTQUATRE"},
      {"Straße", false, "STRASSE"},
      {"STRAẞE", false, "STRASSE"},
      {"cœur", false, "COEUR"},
      {"Ça va ?", false, "CAVA"},
      {"Æther ÿ Ñ", false, "AETHERYN"},
      {"e\xcc\x81t\xc3\xa9", false, "ETE"},                     // a combining accent keeps its letter
      {"Øre Łódź Žižka", false, "REODIKA"},                     // letters outside the fold table go
      {"🙂 smile\n\tok", false, "SMILEOK"},
      {"a\xff\xfe" "b\xc3", false, "AB"},                       // bytes that are not UTF-8
      {"٣ ३ 3", false, "TROIS"},                                 // only ASCII digits are digits
      {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(enigmaNormalize(c.text, c.english), c.normal) << c.text;
  // Very long digit runs are spelled, never read as one number.
  EXPECT_EQ(enigmaNormalize(std::string(5000, '9'), true).size(), 5000u * 4);
}

// tryParse is lenient about how a key is written, while toKey writes a single form: prefix,
// reflector, rotors, two-digit rings, position letters, then cables. The last colon stays even
// when there are no cables.
TEST(EnigmaConfigTest, KeyTexts) {
  EnigmaConfig initial;
  EXPECT_EQ(initial.toKey(), "ENIGMA:B:I-II-III:01-01-01:AAA:");
  EXPECT_EQ(EnigmaConfig::tryParse(initial.toKey()), initial);

  const char* hint = "ENIGMA:C:VI-IV-II:17-15-22:QRS:EF-GH";
  auto h = EnigmaConfig::tryParse(hint);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->toKey(), hint);
  // The cable is written EF, so asking for F checks that the lookup works from its second end too.
  EXPECT_EQ(h->partnerOf('F'), 'E');
  EXPECT_EQ(h->partnerOf('A'), std::nullopt);
  // These spellings must all give the same config as the hint: no prefix, other case, stray white
  // space, UKW- before the reflector, or rings as letters, where Q-O-V stands for 17-15-22.
  const char* accepted[] = {
      "C:VI-IV-II:17-15-22:QRS:EF-GH",
      "ENIGMA: C: VI-IV-II: 17-15-22: QRS: EF-GH",
      "enigma:c:vi-iv-ii:17-15-22:qrs:ef-gh",
      "  ENIGMA:UKW-C:VI-IV-II:Q-O-V:Q-R-S:EF-GH\n",
      "ENIGMA:C:VI-IV-II:17-15-022:QRS:EF-\nGH",
      "\xef\xbb\xbf" "ENIGMA\xc2\xa0:\xe2\x80\xaf" "C :\tVI-IV-II:17-15-22:QRS:EF-GH",  // no-break spaces, a BOM
  };
  for (const char* text : accepted) EXPECT_EQ(EnigmaConfig::tryParse(text), h) << text;
  // The cable field may be left out together with its colon.
  auto noCables = EnigmaConfig::tryParse("ENIGMA:B:I-II-III:1-2-3:ABC");
  ASSERT_TRUE(noCables.has_value());
  EXPECT_TRUE(noCables->plugs.empty());
  EXPECT_EQ(noCables->rings, (std::array<int, 3>{1, 2, 3}));
  // Thirteen cables use up all 26 letters, the most a board can hold when no letter is plugged
  // twice.
  auto thirteen = EnigmaConfig::tryParse("B:I-II-III:01-01-01:AAA:AB-CD-EF-GH-IJ-KL-MN-OP-QR-ST-UV-WX-YZ");
  ASSERT_TRUE(thirteen.has_value());
  EXPECT_EQ(thirteen->plugs.size(), 13u);

  // Rings 00 and 27 sit just outside the range 1 to 26, and the twenty-digit ring is too large for
  // a 64-bit integer. Each text must give no value; an exception leaving tryParse would fail the
  // test as well.
  const std::string refused[] = {
      "",
      "B:I-II",
      "ENIGMA:B:I-II-III:01-01-01:AAA:AB:CD",
      "ENIGMA:A:I-II-III:01-01-01:AAA:",
      "ENIGMA:B:I-I-II:01-01-01:AAA:",
      "ENIGMA:B:I-II-IX:01-01-01:AAA:",
      "ENIGMA:B:I-II:01-01-01:AAA:",
      "ENIGMA:B:I-II-III:00-01-01:AAA:",
      "ENIGMA:B:I-II-III:27-01-01:AAA:",
      "ENIGMA:B:I-II-III:01-01-99999999999999999999:AAA:",
      "ENIGMA:B:I-II-III:01-01-?:AAA:",
      "ENIGMA:B:I-II-III:01-01-:AAA:",
      "ENIGMA:B:I-II-III:01-01-01:AB:",
      "ENIGMA:B:I-II-III:01-01-01:AB1:",
      "ENIGMA:B:I-II-III:01-01-01:AAA:A1",
      "ENIGMA:B:I-II-III:01-01-01:AAA:AA",
      "ENIGMA:B:I-II-III:01-01-01:AAA:AB-",
      "ENIGMA:B:I-II-III:01-01-01:AAA:AB-BC",
      "ENIGMA:B:I-II-III:01-01-01:AAA:ABC",
      "ENIGMA:B:I-II-III:01-01-01:ÉAA:",
      "ENIGMA:B:I-II-III:01-01-01:AAA:A\xff",
      "ENIGMA:B:I-II-III:01-01-01:AAA:" + std::string(100000, '-'),
      std::string(100000, ':'),
  };
  // The cut keeps a failure readable, since two of these texts are at least 100000 characters
  // long.
  for (const std::string& text : refused) EXPECT_FALSE(EnigmaConfig::tryParse(text).has_value()) << text.substr(0, 60);

  for (int i = 0; i < 200; ++i) {
    EnigmaConfig r = EnigmaConfig::random();
    ASSERT_EQ(std::set<std::string>(r.rotors.begin(), r.rotors.end()).size(), 3u);
    ASSERT_EQ(r.plugs.size(), 10u);
    std::set<char> letters;
    for (const std::string& cable : r.plugs) {
      letters.insert(cable[0]);
      letters.insert(cable[1]);
    }
    // Ten cables have twenty ends, so a smaller set would mean that a letter was plugged twice.
    ASSERT_EQ(letters.size(), 20u);
    ASSERT_EQ(EnigmaConfig::tryParse(r.toKey()), r);
  }

  // An empty field keeps the present value. Only the reflector and the positions change here, 1,
  // 2, 3 becoming BCD, and the source config stays as it was.
  EnigmaConfig changed = initial.copyWith(
      {.reflector = "C", .rotors = {}, .rings = {}, .positions = std::array<int, 3>{1, 2, 3}, .plugs = {}});
  EXPECT_EQ(changed.toKey(), "ENIGMA:C:I-II-III:01-01-01:BCD:");
  EXPECT_EQ(initial.toKey(), "ENIGMA:B:I-II-III:01-01-01:AAA:");
}

namespace {
// Preferences whose every access fails. The co_return after each throw is never reached but makes
// the method a coroutine, so the exception travels in the task; without it, the throw would leave
// the call before there was a task to await.
class FailingPrefs : public GamePrefs {
 public:
  brelo::kit::Task<std::optional<std::string>> read(std::string) override {
    throw std::runtime_error("no preferences");
    co_return std::nullopt;
  }
  brelo::kit::Task<void> write(std::string, std::string) override {
    throw std::runtime_error("no preferences");
    co_return;
  }
  brelo::kit::Task<std::optional<std::vector<std::string>>> readList(std::string) override {
    throw std::runtime_error("no preferences");
    co_return std::nullopt;
  }
  brelo::kit::Task<void> writeList(std::string, std::vector<std::string>) override {
    throw std::runtime_error("no preferences");
    co_return;
  }
};
}  // namespace

TEST(EnigmaStoreTest, ClearTextsAndSettings) {
  MemoryGamePrefs prefs;
  // Stored text that is not JSON must not make init fail; the store starts empty and the next
  // remember overwrites it.
  prefs.values["enigma_clear"] = "pas du json";
  EnigmaStore store(prefs);
  EXPECT_EQ(store.clearText("$a"), std::nullopt);
  runUntilDone(store.init());
  EXPECT_EQ(store.size(), 0u);
  runUntilDone(store.remember("txn", "Salut, ça va ?"));
  EXPECT_EQ(json::parse(prefs.values["enigma_clear"]), json({{"txn", "Salut, ça va ?"}}));
  // With txn already there, these 500 entries make 501, one more than the store keeps.
  for (int i = 0; i < 500; ++i) runUntilDone(store.remember("$" + std::to_string(i), "texte " + std::to_string(i)));
  EXPECT_EQ(store.size(), 500u);
  EXPECT_EQ(store.clearText("txn"), std::nullopt);  // the oldest left
  EXPECT_EQ(store.clearText("$0"), "texte 0");
  runUntilDone(store.remember("$0", "encore"));  // again: the newest, the count kept
  EXPECT_EQ(store.size(), 500u);

  // Another store reads the same map, oldest first, values of any kind as text.
  prefs.values["enigma_clear"] = R"({"$x": "un", "$y": 2, "$x2": {"a": 1}})";
  EnigmaStore other(prefs);
  EXPECT_EQ(other.clearText("$x"), std::nullopt);  // before init
  runUntilDone(other.init());
  EXPECT_EQ(other.clearText("$x"), "un");
  EXPECT_EQ(other.clearText("$y"), "2");
  runUntilDone(other.remember("$z", "trois"));
  // Compared as raw text because the order matters: a plain json object sorts its keys and would
  // put $x2 before $y, losing track of which entry is oldest.
  EXPECT_EQ(prefs.values["enigma_clear"], R"({"$x":"un","$y":"2","$x2":"{\"a\":1}","$z":"trois"})");

  // Settings per room, then the last ones.
  EnigmaConfig hint = config("ENIGMA:C:VI-IV-II:17-15-22:QRS:EF-GH");
  EXPECT_EQ(runUntilDone(store.load("!salon")), std::nullopt);
  runUntilDone(store.save("!salon", hint));
  EXPECT_EQ(prefs.values["enigma_config_!salon"], hint.toKey());
  EXPECT_EQ(runUntilDone(store.load("!salon")), hint);
  // A room without settings of its own gets the ones saved last, whichever room they were for.
  EXPECT_EQ(runUntilDone(store.load("!ailleurs")), hint);
  // A room whose own key is damaged gets no settings at all; the last ones do not stand in for it.
  prefs.values["enigma_config_!casse"] = "ENIGMA:Z";
  EXPECT_EQ(runUntilDone(store.load("!casse")), std::nullopt);

  // Preferences that cannot be read: an empty map, no settings; a failed write reaches the caller.
  FailingPrefs failing;
  EnigmaStore broken(failing);
  runUntilDone(broken.init());
  EXPECT_TRUE(broken.loaded());
  EXPECT_EQ(runUntilDone(broken.load("!salon")), std::nullopt);
  EXPECT_THROW(runUntilDone(broken.remember("$a", "x")), std::runtime_error);

  auto enigma = brelo::games::testing::message("$e", "@ana:brelo.test", 1, enigmaMessageContent("ABC"));
  EXPECT_TRUE(isEnigmaMessage(enigma));
  EXPECT_EQ(enigma.body(), "ABC");
  // Having the key is not enough when its value is null.
  EXPECT_FALSE(isEnigmaMessage(brelo::games::testing::message("$t", "@ana:brelo.test", 1,
                                                              {{"msgtype", "m.text"}, {"body", "x"}, {kEnigmaKey, nullptr}})));
}
