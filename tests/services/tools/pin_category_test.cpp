// Place categories: names on the wire, emoji and labels.

#include "services/tools/pin_category.h"

#include <gtest/gtest.h>

#include <set>

#include "l10n/english_table.h"

#include "tool_fixtures.h"

namespace brelo::tools {
namespace {

using namespace testing;

// Checks that a category survives the trip through its wire name, that unknown input falls back to
// autre, and that labels follow the language while names and emoji do not.
TEST(PinCategory, NamesReadBackAndAnythingElseIsAutre) {
  std::set<std::string_view> names;
  for (auto c : PinCategory::all()) {
    json name = std::string(c.name());
    EXPECT_EQ(PinCategory::byName(&name), c);
    names.insert(c.name());
  }
  // A set drops repeats, so 13 also proves that no two categories share a name.
  EXPECT_EQ(names.size(), 13u);
  EXPECT_EQ(PinCategory::all().front(), PinCategory::monument);
  EXPECT_EQ(PinCategory::all().back(), PinCategory::autre);

  json cafe = "cafe";
  EXPECT_EQ(PinCategory::byName(&cafe), PinCategory::cafe);
  // The match is exact: a capital or an accent is enough to miss cafe.
  for (const json& other : {json("Cafe"), json("café"), json(""), json(2), json::array({"cafe"}), json(nullptr)})
    EXPECT_EQ(PinCategory::byName(&other), PinCategory::autre) << other.dump();
  EXPECT_EQ(PinCategory::byName(static_cast<const json*>(nullptr)), PinCategory::autre);
}

TEST(PinCategory, EmojiAndLabels) {
  EXPECT_EQ(PinCategory(PinCategory::monument).emoji(), "\U0001F3DB\uFE0F");  // two code points
  EXPECT_EQ(PinCategory(PinCategory::cafe).emoji(), "☕");
  {
    LanguageScope fr("fr");
    EXPECT_EQ(PinCategory(PinCategory::hebergement).label(), "Hébergement");
    EXPECT_EQ(PinCategory(PinCategory::vue).choiceLabel(), "📸 Point de vue");
  }
  LanguageScope en("en");
  PinCategory lodging = PinCategory::hebergement;
  EXPECT_EQ(lodging.label(), "Lodging");
  EXPECT_EQ(lodging.name(), "hebergement");
  EXPECT_EQ(lodging.emoji(), "\U0001F6CF\uFE0F");
  // Every label has its row in the English table.
  LanguageScope fr("fr");
  // The table is looked up by French label, so French must be the current language when label() is
  // called here.
  for (auto c : PinCategory::all()) EXPECT_NE(l10n::englishFor(c.label()), nullptr) << c.label();
}

}  // namespace
}  // namespace brelo::tools
