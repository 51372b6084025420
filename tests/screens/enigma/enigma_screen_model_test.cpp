// The Enigma page's state without a display: the panels' operations, what is saved, the live
// output in both modes, and hostile missives and keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../services/games/event_fixtures.h"
#include "kit/main_loop.h"
#include "l10n/langue.h"
#include "screens/enigma/enigma_card.h"
#include "screens/enigma/enigma_screen_model.h"
#include "services/games/enigma_store.h"
#include "services/games/game_prefs.h"

using namespace brelo;
using namespace brelo::enigma;
using brelo::games::EnigmaConfig;

namespace {

struct Saved {
  std::vector<std::string> keys;
};

EnigmaScreenModel::Save recorder(Saved& saved) {
  return [&saved](std::string, EnigmaConfig config) -> kit::Task<void> {
    saved.keys.push_back(config.toKey());
    co_return;
  };
}

}  // namespace

class EnigmaScreenModelTest : public ::testing::Test {
 protected:
  void SetUp() override { Langue::current().set("fr"); }
  void TearDown() override { Langue::current().set("fr"); }
  Saved saved;
};

TEST_F(EnigmaScreenModelTest, ThePlugboardPlugsUnplugsAndStopsAtTenCables) {
  EnigmaScreenModel m("!salon", "Bonjour", std::nullopt, recorder(saved));
  EXPECT_EQ(m.plugboardLine(), "Touche deux lettres pour les relier par un câble.");
  EXPECT_FALSE(m.tapSocket('A'));
  EXPECT_EQ(m.pending(), std::optional<char>('A'));
  EXPECT_EQ(m.plugboardLine(), "Touche la lettre à relier à A.");
  EXPECT_TRUE(saved.keys.empty());  // choosing a letter saves nothing
  m.tapSocket('A');                 // the same letter drops it
  EXPECT_FALSE(m.pending());
  m.tapSocket('A');
  m.tapSocket('B');
  EXPECT_EQ(m.config().plugs, (std::vector<std::string>{"AB"}));
  EXPECT_EQ(m.cableOf('B'), std::optional<std::size_t>(0));
  EXPECT_EQ(m.plugboardTitle(), "Tableau de connexions · 1/10");
  EXPECT_EQ(saved.keys.back(), "ENIGMA:B:I-II-III:01-01-01:AAA:AB");
  bool mono = false;
  EXPECT_EQ(m.plugboardLine(&mono), "AB");
  EXPECT_TRUE(mono);
  // A plugged socket tapped while another letter is pending unplugs its cable and drops the letter.
  m.tapSocket('C');
  m.tapSocket('B');
  EXPECT_TRUE(m.config().plugs.empty());
  EXPECT_FALSE(m.pending());
  // Ten cables: a free socket gives the message and nothing changes; a plugged one still unplugs.
  for (const char* pair : {"AB", "CD", "EF", "GH", "IJ", "KL", "MN", "OP", "QR", "ST"}) {
    m.tapSocket(pair[0]);
    m.tapSocket(pair[1]);
  }
  const std::size_t before = saved.keys.size();
  EXPECT_EQ(m.tapSocket('U'), std::optional<std::string>("Les 10 câbles sont déjà branchés."));
  EXPECT_FALSE(m.pending());
  EXPECT_EQ(saved.keys.size(), before);
  m.tapSocket('S');
  EXPECT_EQ(m.config().plugs.size(), 9u);
  m.unplugAll();
  EXPECT_TRUE(m.config().plugs.empty());
  // A pasted key of 12 cables reads 12/10; the 12th cable takes the 12th colour; none is added.
  m.apply(*EnigmaConfig::tryParse("B:I-II-III:1-1-1:AAA:AB-CD-EF-GH-IJ-KL-MN-OP-QR-ST-UV-WX"));
  EXPECT_EQ(m.plugboardTitle(), "Tableau de connexions · 12/10");
  EXPECT_EQ(cablePalette()[*m.cableOf('W') % cablePalette().size()], 0xFF8A65u);
  EXPECT_TRUE(m.tapSocket('Y'));
}

TEST_F(EnigmaScreenModelTest, RotorsRingsAndWindowsWrapAndSwap) {
  EnigmaScreenModel m("!salon", "", std::nullopt, recorder(saved));
  m.setPosition(0, -1);
  EXPECT_EQ(m.config().positions[0], 25);  // A up gives Z
  m.setPosition(0, +1);
  EXPECT_EQ(m.config().positions[0], 0);
  m.setRing(2, -1);
  EXPECT_EQ(m.config().rings[2], 26);
  EXPECT_EQ(ringText(m.config().rings[2]), "26");
  m.setRing(2, +1);
  EXPECT_EQ(ringText(m.config().rings[2]), "01");
  m.setPositionLetter(1, 'Q');
  m.setRing(0, +4);
  // The right slot's rotor chosen for the left: the two swap; rings and windows stay with the slots.
  m.pickRotor(0, "III");
  EXPECT_EQ(m.config().rotors, (std::array<std::string, 3>{"III", "II", "I"}));
  EXPECT_EQ(m.config().rings[0], 5);
  EXPECT_EQ(m.config().positions[1], 16);
  m.pickRotor(1, "VIII");
  EXPECT_EQ(m.config().rotors, (std::array<std::string, 3>{"III", "VIII", "I"}));
  m.pickRotor(1, "IX");  // not a rotor: nothing
  EXPECT_EQ(m.config().rotors[1], "VIII");
  m.setReflector("C");
  EXPECT_EQ(m.config().reflector, "C");
  // Every change above saved the settings for the room, the refused rotor apart.
  EXPECT_EQ(saved.keys.size(), 9u);
  EXPECT_EQ(saved.keys.back(), m.config().toKey());
}

TEST_F(EnigmaScreenModelTest, TheOutputFollowsTheTextAndTheSettingsInBothModes) {
  EnigmaScreenModel compose("!salon", "  Rendez-vous à 7 h !  ", std::nullopt, recorder(saved));
  const std::string cipher = compose.output();
  EXPECT_EQ(cipher, games::enigmaRun(EnigmaConfig{}, "RENDEZVOUSASEPTH", false));
  auto result = compose.sendResult();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->clearText, "Rendez-vous à 7 h !");
  EXPECT_EQ(result->body, cipher);
  compose.setClearText("!!! 🙂 ...");
  EXPECT_EQ(compose.output(), "");
  EXPECT_FALSE(compose.canFinish());
  EXPECT_FALSE(compose.sendResult());

  // Read mode with the sender's settings gives the normalised clear text, in either language.
  EnigmaScreenModel read("!salon", "", cipher, recorder(saved));
  EXPECT_EQ(read.output(), "RENDEZVOUSASEPTH");
  Langue::current().set("en");
  EXPECT_EQ(read.output(), "RENDEZVOUSASEPTH");
  Langue::current().set("fr");
  EXPECT_TRUE(read.canFinish());
  read.setPosition(2, +1);
  EXPECT_NE(read.output(), "RENDEZVOUSASEPTH");
  // Loaded settings replace the defaults without a save.
  const std::size_t before = saved.keys.size();
  read.loaded(*EnigmaConfig::tryParse("ENIGMA:C:VI-IV-II:17-15-22:QRS:EF-GH"));
  EXPECT_EQ(saved.keys.size(), before);
  EXPECT_EQ(read.config().toKey(), "ENIGMA:C:VI-IV-II:17-15-22:QRS:EF-GH");
}

TEST_F(EnigmaScreenModelTest, HostileMissivesAndKeysNeverCrash) {
  const std::string bad = std::string("\xff\xfe\xc3\x28", 4);
  const std::vector<std::string> bodies = {"",       bad,      std::string(200000, 'Q'), "ABC\0DEF",
                                          "émoji 🙂 " + bad, std::string(5000, '9'),   "\n\t "};
  for (const std::string& body : bodies) {
    EnigmaScreenModel read("!salon", "", body, recorder(saved));
    const std::string out = read.output();
    EXPECT_EQ(out.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
    read.tapSocket('A');
    read.tapSocket('B');
    EXPECT_EQ(read.output().size(), out.size());
  }
  // Keys that do not read leave the machine as it was: unknown rotors, a pair twice, a letter on
  // two cables, invalid UTF-8, a huge text.
  for (const std::string& key : {std::string("ENIGMA:B:I-II-IX:01-01-01:AAA:"), std::string("B:I-II-III:1-1-1:AAA:AB-AB"),
                                 std::string("B:I-II-III:1-1-1:AAA:AB-BC"), "B:I-II-III:1-1-1:AAA:" + bad,
                                 std::string(100000, ':')})
    EXPECT_FALSE(EnigmaConfig::tryParse(key)) << key.substr(0, 40);
  // The card's lookup of a clear text with odd ids.
  games::MemoryGamePrefs prefs;
  games::EnigmaStore store(prefs);
  kit::runUntilDone(store.remember(bad, "x"));
  auto event = games::testing::message(
      "$m", "@a:b", 1, {{"msgtype", "m.text"}, {"body", bad}, {"fr.levarlette.enigma", {{"v", 1}}}});
  EXPECT_FALSE(knownClearText(store, event));
  kit::runUntilDone(store.remember("$m", "CLAIR"));
  EXPECT_EQ(knownClearText(store, event), std::optional<std::string>("CLAIR"));
}
