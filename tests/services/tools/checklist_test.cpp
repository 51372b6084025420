// Checklists: reading the root, the event contents, line ids and the state fold.

#include "services/tools/checklist_service.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tool_fixtures.h"

namespace brelo::tools {
namespace {

using namespace testing;

// Root lines get the ids i0, i1 and so on by position, so a test can name one without looking it
// up. The item count is a parameter because one test needs a list of 50.
json listObject(bool othersCanCheck = true, int lines = 2) {
  json items = json::array();
  for (int i = 0; i < lines; ++i) items.push_back({{"id", "i" + std::to_string(i)}, {"text", "ligne " + std::to_string(i)}});
  return {{"title", "Courses"}, {"items", items}, {"others_can_check", othersCanCheck}};
}

// The ids matter here. "$list" is the event the actions below relate to, and "@alice:test" is the
// author whose rights a closed list protects, so events sent as alice and as bob exercise
// different rules.
matrix::Event root(json object) {
  return message("$list", "@alice:test", {{"msgtype", kChecklistType}, {"body", "x"}, {kChecklistType, object}});
}

// The text is a json value, not a string, so that a test can also send a number and see the line
// refused.
matrix::Event add(const std::string& id, const std::string& sender, const std::string& itemId, json text, std::int64_t ts) {
  return action(id, kChecklistEditType, sender, "$list", {{"add", {{"id", itemId}, {"text", text}}}}, ts);
}
matrix::Event remove(const std::string& id, const std::string& sender, const std::string& itemId, std::int64_t ts) {
  return action(id, kChecklistEditType, sender, "$list", {{"remove", itemId}}, ts);
}
// As with add, the loose type of checked lets a test send the text "true" in place of a boolean.
matrix::Event check(const std::string& id, const std::string& sender, const std::string& itemId, json checked, std::int64_t ts) {
  return action(id, kChecklistCheckType, sender, "$list", {{"item", itemId}, {"checked", checked}}, ts);
}

// Keeps the order of the state, so comparing the result checks where each line stands as well as
// which lines remain.
std::vector<std::string> ids(const ChecklistState& state) {
  std::vector<std::string> out;
  for (const auto& item : state.items) out.push_back(item.id);
  return out;
}

TEST(ChecklistRead, ReadsAndRefuses) {
  auto list = Checklist::fromEvent(root(listObject(false)));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->title, "Courses");
  EXPECT_EQ(list->items.size(), 2u);
  EXPECT_FALSE(list->othersCanCheck);

  // Without others_can_check the list is open, and without a title it reads as an empty one. Only
  // the lines are required.
  auto bare = Checklist::fromEvent(root({{"items", {{{"id", "i0"}, {"text", "pain"}}}}}));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->othersCanCheck);
  EXPECT_EQ(bare->title, "");
  {
    // The label is worked out when it is called, in the language then in force. The braces end the
    // French scope before the English one opens.
    LanguageScope fr("fr");
    EXPECT_EQ(bare->label(), "Liste à cocher");
  }
  LanguageScope en("en");
  EXPECT_EQ(bare->label(), "Checklist");

  // Each object lacks a usable line: no items at all, ids that are numbers, items that are a text,
  // or an array where an object is expected. Any of these makes the whole read fail.
  const json notLists[] = {
      {{"items", json::array()}},
      {{"items", {{{"id", 0}, {"text", "a"}}, {{"id", 1}, {"text", "b"}}}}},
      {{"items", "pain"}},
      json::array(),
  };
  for (const auto& object : notLists) EXPECT_FALSE(Checklist::fromEvent(root(object))) << object.dump();
  // A valid list object is not enough: under a plain text message type it is not read as a
  // checklist.
  EXPECT_FALSE(Checklist::fromEvent(message("$x", "@a:test", {{"msgtype", "m.text"}, {kChecklistType, listObject()}})));
}

TEST(ChecklistWrite, ContentsReadBack) {
  Checklist list{"", {{"i0", "pain"}, {"i1", "lait"}}, false};
  // Comparing the optional with the list covers two failures at once: a content that cannot be
  // read and one that loses a field, such as the closed flag set here.
  EXPECT_EQ(Checklist::fromEvent(message("$x", "@a:test", list.content())), list);
  LanguageScope fr("fr");
  // The body is what a client without checklists shows. An untitled list uses the label as its
  // heading, and each line starts with an empty box.
  EXPECT_EQ(list.fallback(), "☑️ Liste à cocher\n☐ pain\n☐ lait\n\n(Pour cocher, ouvre Brelo)");
  EXPECT_EQ(checklistAddContent("$list", "lx", "œufs")["body"], "☑️ Ligne ajoutée : œufs");
  EXPECT_EQ(checklistAddContent("$list", "lx", "œufs")["add"], json({{"id", "lx"}, {"text", "œufs"}}));
  EXPECT_EQ(checklistRemoveContent("$list", "i0")["remove"], "i0");
  EXPECT_EQ(checklistCheckContent("$list", "i0", false)["body"], "☐ A décoché");
  EXPECT_EQ(checklistCheckContent("$list", "i0", true)["checked"], true);
  EXPECT_EQ(checklistCheckContent("$list", "i0", true)["m.relates_to"]["event_id"], "$list");
  // The list was built closed, so the right to tick depends on the two user ids being the same.
  EXPECT_TRUE(list.canCheck("@a:test", "@a:test"));
  EXPECT_FALSE(list.canCheck("@b:test", "@a:test"));
}

TEST(ChecklistIds, FreshIdsHaveTheirShape) {
  std::set<std::string> seen;
  const std::regex shape("l[0-9a-z]+");
  for (int i = 0; i < 200; ++i) {
    auto id = newChecklistItemId();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // At least 191 of the 200 ids must differ. A few repeats are tolerated because randomness makes
  // collisions unlikely, not impossible.
  EXPECT_GT(seen.size(), 190u);  // the random part separates ids made in one microsecond
}

TEST(ChecklistState, EditsFollowTheRules) {
  auto r = root(listObject());
  Checklist list = *Checklist::fromEvent(r);
  auto state = ChecklistState::of(r, list,
                                  {add("$a", "@bob:test", "l1", "  œufs  ", 1000),   // trimmed
                                   add("$b", "@bob:test", "l2", " \u00A0\n ", 1100),  // only white space
                                   add("$c", "@bob:test", "i0", "doublon", 1200),   // id of a current line
                                   add("$d", "@bob:test", "l3", 7, 1250),           // text not a text
                                   remove("$e", "@bob:test", "i1", 1300),
                                   add("$f", "@bob:test", "i1", "revenu", 1400)});  // removed id: accepted
  // From i0 and i1, l1 is appended; l2, the second i0 and l3 are refused; i1 is removed and then
  // added again. A line that comes back goes to the end with its new text, not to its old place,
  // hence i0, l1, i1.
  EXPECT_EQ(ids(state), (std::vector<std::string>{"i0", "l1", "i1"}));
  EXPECT_EQ(state.items[1].text, "œufs");
  EXPECT_EQ(state.items[2].text, "revenu");

  // An event carrying both keys adds first, then removes.
  auto both = action("$g", kChecklistEditType, "@bob:test", "$list", {{"add", {{"id", "l9"}, {"text", "x"}}}, {"remove", "l9"}}, 1500);
  // With the opposite order the removal would find nothing and l9 would stay as a third line.
  EXPECT_EQ(ids(ChecklistState::of(r, list, {both})), (std::vector<std::string>{"i0", "i1"}));
}

TEST(ChecklistState, FiftyLinesAtMost) {
  auto r = root(listObject(true, 50));
  Checklist list = *Checklist::fromEvent(r);
  auto full = ChecklistState::of(r, list, {add("$a", "@bob:test", "l1", "de trop", 1000)});
  EXPECT_EQ(full.items.size(), 50u);
  // An add refused for lack of room is not kept for later. l1 arrives at 50 lines and is dropped,
  // the removal of i3 leaves 49, and l2 then takes the free place.
  auto afterRemoval = ChecklistState::of(r, list, {add("$a", "@bob:test", "l1", "de trop", 1000), remove("$b", "@bob:test", "i3", 1100),
                                                   add("$c", "@bob:test", "l2", "accepté", 1200)});
  EXPECT_EQ(afterRemoval.items.size(), 50u);
  EXPECT_EQ(afterRemoval.items.back().id, "l2");
}

TEST(ChecklistState, OnlyTheAuthorActsOnAClosedList) {
  auto r = root(listObject(false));
  Checklist list = *Checklist::fromEvent(r);
  // On a closed list the author's right covers adding and removing as well as ticking. All three
  // events from bob are ignored, so i0 survives and i1 stays unticked, while alice's line and tick
  // count.
  auto state = ChecklistState::of(r, list,
                                  {add("$a", "@bob:test", "l1", "intrus", 1000), remove("$b", "@bob:test", "i0", 1100),
                                   check("$c", "@bob:test", "i1", true, 1200), add("$d", "@alice:test", "l2", "de l’autrice", 1300),
                                   check("$e", "@alice:test", "i0", true, 1400)});
  EXPECT_EQ(ids(state), (std::vector<std::string>{"i0", "i1", "l2"}));
  EXPECT_EQ(state.checks, (std::map<std::string, CheckMark>{{"i0", {"@alice:test"}}}));
}

TEST(ChecklistState, TheLatestCheckOfALineDecides) {
  auto r = root(listObject());
  Checklist list = *Checklist::fromEvent(r);
  // Time decides between two checks of a line, whoever sent them: carol's untick of i0 at 2000
  // beats bob's tick at 1000. The events are not listed in time order, as l2 is added at 900 but
  // appears after its tick.
  auto state = ChecklistState::of(r, list,
                                  {check("$a", "@bob:test", "i0", true, 1000), check("$b", "@carol:test", "i0", false, 2000),
                                   check("$c", "@bob:test", "i1", false, 1000), check("$d", "@carol:test", "i1", true, 1500),
                                   check("$e", "@bob:test", "nope", true, 1500),       // no such line
                                   check("$f", "@bob:test", "l1", true, 1600), add("$g", "@bob:test", "l1", "tard", 1700),
                                   check("$h", "@bob:test", "l2", true, 1600), add("$i", "@bob:test", "l2", "x", 900),
                                   remove("$j", "@bob:test", "l2", 1800)});
  // i0 unticked later; i1 ticked by carol; l1 added after its tick keeps it (ticks match the
  // final list); l2 was removed, its tick dropped.
  EXPECT_EQ(state.checks, (std::map<std::string, CheckMark>{{"i1", {"@carol:test"}}, {"l1", {"@bob:test"}}}));

  // Only a JSON boolean ticks a line; the text "true" does not.
  auto text = ChecklistState::of(r, list, {check("$a", "@bob:test", "i0", "true", 1000)});
  EXPECT_FALSE(text.isChecked("i0"));
}

TEST(ChecklistState, SameStateInEveryArrivalOrder) {
  auto r = root(listObject());
  Checklist list = *Checklist::fromEvent(r);
  // Four edits share the time 1000, so the event id has to settle their order. $a comes before $b,
  // so l1 reads "un" and the second add is a duplicate; $c removes i0 before $d brings it back at
  // the end. The list also holds a redacted check and $a delivered twice.
  std::vector<matrix::Event> events{add("$a", "@bob:test", "l1", "un", 1000),   add("$b", "@carol:test", "l1", "autre", 1000),
                                    remove("$c", "@bob:test", "i0", 1000),     add("$d", "@dan:test", "i0", "revenu", 1000),
                                    check("$e", "@bob:test", "l1", true, 1100), check("$f", "@carol:test", "l1", false, 1100),
                                    check("$g", "@dan:test", "i1", true, 1200), redacted(check("$h", "@dan:test", "i1", false, 1300)),
                                    add("$a", "@bob:test", "l1", "un", 1000)};
  auto reference = ChecklistState::of(r, list, events);
  EXPECT_EQ(ids(reference), (std::vector<std::string>{"i1", "l1", "i0"}));
  EXPECT_EQ(reference.items[1].text, "un");
  // The whole state is compared, ticks included, so an order that changed only who ticked a line
  // would fail too.
  for (const auto& order : shuffles(events)) EXPECT_EQ(ChecklistState::of(r, list, order), reference);
}

}  // namespace
}  // namespace brelo::tools
