// What the attach sheet offers in a group and in a direct chat, folded and unfolded, and the
// device line read from os-release texts, hostile ones included.
#include <gtest/gtest.h>

#include "l10n/langue.h"
#include "screens/chat/attach_sheet_model.h"
#include "screens/chat/device_context.h"

namespace brelo {
namespace {

// Checks AttachSheetModel from the outside: each test builds a model from a direct-chat flag and a
// set of routed keys, then compares mainRows() and gameRows() around a call to expand(). The
// DeviceContext tests pass text straight to osReleaseName() and deviceLine() and compare what
// comes back. Labels depend on Langue::current(), which the tests share, so a test that checks
// label text sets the language first, and one that switches to English puts French back.
const std::set<std::string> kEverything = {"gallery", "camera", "file", "location", "map", "poll",
                                           "checklist", "wheel", "chifoumi", "partavo", "chess"};

// Row order is kept, so the comparisons below check the order of the sheet as well as its content.
std::vector<std::string> keysOf(const std::vector<AttachRow>& rows) {
  std::vector<std::string> keys;
  for (const auto& row : rows) keys.push_back(row.key);
  return keys;
}

TEST(AttachSheetModel, GroupAndDirectChatFoldedThenUnfolded) {
  Langue::current().set("fr");
  struct Case {
    bool direct;
    std::string moreSubtitle;
    std::vector<std::string> games;
  };
  // The two cases differ by chess alone: a direct chat adds it at the end of both the "Plus"
  // subtitle and the unfolded games, while a group leaves it out although kEverything routes it.
  for (const Case& c : {Case{false, "PelsotWheel, chifoumi, partavo", {"wheel", "chifoumi", "partavo"}},
                        Case{true, "PelsotWheel, chifoumi, partavo, échecs", {"wheel", "chifoumi", "partavo", "chess"}}}) {
    SCOPED_TRACE(c.direct ? "direct chat" : "group");
    AttachSheetModel model(c.direct, kEverything);
    EXPECT_FALSE(model.expanded());
    std::vector<AttachRow> rows = model.mainRows();
    // kEverything is a std::set and iterates in alphabetical order, "camera" first, so the order
    // expected here has to come from the model and not from the routed set.
    EXPECT_EQ(keysOf(rows), (std::vector<std::string>{"gallery", "camera", "file", "location", "map", "poll",
                                                      "checklist", kAttachMore}));
    EXPECT_EQ(rows[0].label, "Photo ou vidéo de la galerie");
    EXPECT_EQ(rows[1].label, "Caméra");
    EXPECT_EQ(rows[1].subtitle, "Photo ou vidéo");
    EXPECT_EQ(rows.back().label, "Plus");
    EXPECT_EQ(rows.back().subtitle, c.moreSubtitle);
    EXPECT_TRUE(model.gameRows().empty());

    model.expand();
    EXPECT_EQ(keysOf(model.mainRows()).back(), "checklist");  // "Plus" gives way to the games
    std::vector<AttachRow> games = model.gameRows();
    EXPECT_EQ(keysOf(games), c.games);
    EXPECT_EQ(games[1].label, "Chifoumi : pierre, plume, ciseaux");
    EXPECT_EQ(games[2].label, "Partavo : partager les dépenses");
    // A group has three games, so index 3 exists only in a direct chat.
    if (c.direct) {
      EXPECT_EQ(games[3].label, "Échecs");
    }
  }
}

TEST(AttachSheetModel, OnlyRoutedKeysAreOfferedAndNoGifOnTheDesktop) {
  Langue::current().set("fr");
  // No game routed: no "Plus" row at all.
  AttachSheetModel noGames(true, {"gallery", "file"});
  EXPECT_EQ(keysOf(noGames.mainRows()), (std::vector<std::string>{"gallery", "file"}));
  // Chess routed but the room is a group: nothing to unfold either.
  AttachSheetModel groupChess(false, {"file", "chess"});
  EXPECT_EQ(keysOf(groupChess.mainRows()), (std::vector<std::string>{"file"}));
  // A game routed: "Plus" unfolds to just that one.
  AttachSheetModel some(false, {"file", "wheel", "gif"});
  // "gif" is in the routed set but gives no row, neither here nor among the games below: a routed
  // key is offered only if the model has a row for it.
  EXPECT_EQ(keysOf(some.mainRows()), (std::vector<std::string>{"file", kAttachMore}));
  some.expand();
  EXPECT_EQ(keysOf(some.gameRows()), (std::vector<std::string>{"wheel"}));
  // A fresh sheet starts folded.
  EXPECT_FALSE(AttachSheetModel(false, kEverything).expanded());
}

TEST(AttachSheetModel, EnglishLabels) {
  Langue::current().set("en");
  AttachSheetModel model(true, kEverything);
  std::vector<AttachRow> rows = model.mainRows();
  EXPECT_EQ(rows[0].label, "Photo or video from the gallery");
  EXPECT_EQ(rows.back().label, "More");
  // The language outlives this test, so French is put back for those that run after it in the same
  // process.
  Langue::current().set("fr");
}

TEST(DeviceContext, OsReleaseNames) {
  const std::string longName(500, 'a');
  struct Case {
    const char* what;
    std::string text;
    // nullopt means that no usable name was found, which is not the same result as an empty name.
    std::optional<std::string> name;
  };
  // Two expectations need working out. Dropping control characters removes only the ESC and BEL
  // bytes, so the printable "[31m" stays in the name. In the last case 119 letters plus "é", two
  // bytes in UTF-8, make 121 bytes; a cut at 120 would split the "é", so the whole character goes
  // and 119 bytes remain.
  const std::vector<Case> cases = {
      {"pretty name, quoted", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"name and version when no pretty name", "NAME=Fedora\nVERSION='40 (Workstation)'\n", "Fedora 40 (Workstation)"},
      {"escapes undone", "PRETTY_NAME=\"My \\\"OS\\\" 1\"\n", "My \"OS\" 1"},
      {"comments and junk lines", "# PRETTY_NAME=nope\nno equals here\nNAME=Arch\n", "Arch"},
      {"empty pretty name falls back", "PRETTY_NAME=\"  \"\nNAME=Alpine\n", "Alpine"},
      {"nothing usable", "ID=debian\nVERSION_ID=12\n", std::nullopt},
      {"empty text", "", std::nullopt},
      {"control characters dropped", std::string("PRETTY_NAME=Bad\x1b[31mOS\x07\n"), "Bad[31mOS"},
      {"invalid UTF-8 refused", "PRETTY_NAME=\"\xff\xfe\"\n", std::nullopt},
      {"huge name cut to 120 bytes", "PRETTY_NAME=" + longName + "\n", std::string(120, 'a')},
      {"truncated quote", "PRETTY_NAME=\"Unclosed", "Unclosed"},
      {"name cut on a character", "PRETTY_NAME=" + std::string(119, 'a') + "é\n", std::string(119, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(osReleaseName(c.text), c.name) << c.what;
  // A file far past the bound is read only up to it; a name past the bound is not seen.
  std::string huge(70 * 1024, '\n');
  // 71,680 newlines come before the name, so this holds only if reading stops before the end of
  // the text.
  EXPECT_EQ(osReleaseName(huge + "NAME=Late\n"), std::nullopt);
}

TEST(DeviceContext, TheLineInBothLanguages) {
  Langue::current().set("fr");
  EXPECT_EQ(deviceLine("0.1.0", "Debian GNU/Linux 12 (bookworm)"), "Brelo 0.1.0 · Debian GNU/Linux 12 (bookworm)");
  Langue::current().set("en");
  EXPECT_EQ(deviceLine("0.1.0", "Fedora 40"), "Brelo 0.1.0 · Fedora 40");
  Langue::current().set("fr");
}

}  // namespace
}  // namespace brelo
