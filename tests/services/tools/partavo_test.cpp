// Expense groups: reading the root and the versions, the event contents and the fold.

#include "services/tools/partavo_service.h"

#include <gtest/gtest.h>

#include "tool_fixtures.h"

namespace brelo::tools {
namespace {

using namespace testing;

// The tests build a group root and expense versions as JSON, read them with Partavo::fromEvent and
// Expense::fromContent, and fold lists of events with resolveExpenses. The helpers return valid
// content, so a case spells out just the field it changes. Actions point at "$group", the id given
// to the root. In the fold the outcome hangs on sender, timestamp and event id, so those are
// chosen with care in each list, and the last test replays one list in shuffled orders.
json groupObject(json overrides = json::object()) {
  json o = {{"title", "Week-end à Deauville"},
            {"currency", "EUR"},
            {"participants", {{{"id", "p0"}, {"name", "Alice"}, {"user_id", "@alice:test"}}, {{"id", "p1"}, {"name", "Bob"}}, {{"id", "p2"}, {"name", "Chloé"}}}},
            {"editable_by_all", true}};
  // An override replaces the whole top-level value: a case that touches participants gives the
  // full list, not one entry.
  for (auto& [k, v] : overrides.items()) o[k] = v;
  return o;
}

// The object is any JSON value, so a test can also put a plain text where the group should be.
matrix::Event root(json object) {
  return message("$group", "@alice:test", {{"msgtype", kPartavoType}, {"body", "x"}, {kPartavoType, object}});
}

// The defaults are neutral: a rate of 1, the currency of the group, two equal shares. An override
// of nullptr leaves the key in place with a null value, so a test that needs a missing key has to
// erase it afterwards.
json version(const std::string& expenseId, double amount, json overrides = json::object()) {
  json v = {{"expense_id", expenseId}, {"title", "Essence"}, {"amount", amount}, {"currency", "EUR"}, {"rate", 1},
            {"date", "2026-03-07"},    {"payer", "p0"},      {"shares", {{"p0", 50}, {"p1", 50}}}};
  for (auto& [k, val] : overrides.items()) v[k] = val;
  return v;
}

// The id counts as much as the timestamp, since two versions sent in the same millisecond are
// ordered by it.
matrix::Event expenseEvent(const std::string& id, const std::string& sender, json content, std::int64_t ts) {
  return action(id, kExpenseType, sender, "$group", std::move(content), ts);
}

TEST(PartavoRead, ReadsAndDefaults) {
  auto group = Partavo::fromEvent(root(groupObject()));
  ASSERT_TRUE(group);
  EXPECT_EQ(group->participants.size(), 3u);
  EXPECT_EQ(group->participants[0].userId, "@alice:test");
  EXPECT_FALSE(group->participants[1].userId);

  LanguageScope fr("fr");
  // An empty title and a currency that is a number take their defaults, and the text "false" is
  // not a boolean, so the group stays open.
  auto defaults = Partavo::fromEvent(root(groupObject({{"title", ""}, {"currency", 12}, {"editable_by_all", "false"}})));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->title, "Partavo");
  EXPECT_EQ(defaults->currency, "EUR");
  EXPECT_TRUE(defaults->editableByAll);
  // An empty currency is still a text and is kept, unlike an empty title.
  EXPECT_EQ(Partavo::fromEvent(root(groupObject({{"currency", ""}})))->currency, "");

  // A stray user id that is not a text is dropped, the participant kept.
  auto stray = Partavo::fromEvent(root(groupObject({{"participants", {{{"id", "p0"}, {"name", "A"}, {"user_id", 5}}}}})));
  ASSERT_TRUE(stray);
  EXPECT_FALSE(stray->participants[0].userId);

  // In the second case neither participant is usable: p0 has no name and the name of p1 is a
  // number. One usable participant is enough, as the read just above shows.
  const json notGroups[] = {groupObject({{"participants", json::array()}}),
                            groupObject({{"participants", {{{"id", "p0"}}, {{"id", "p1"}, {"name", 3}}}}}),
                            groupObject({{"participants", "Alice"}}), json("texte")};
  for (const auto& o : notGroups) EXPECT_FALSE(Partavo::fromEvent(root(o))) << o.dump();
}

TEST(PartavoWrite, ContentsReadBack) {
  // CHF and false both differ from the defaults, EUR and true, so a field lost on the way out
  // would show in the comparison.
  Partavo group{"Ski", "CHF", {{"p0", "Alice", "@alice:test"}, {"p1", "Bob", std::nullopt}}, false};
  // An empty optional never equals a value, so a refused read fails here as well.
  EXPECT_EQ(Partavo::fromEvent(message("$g", "@alice:test", group.content())), group);
  // A participant without an account is written without the key, not with a null.
  EXPECT_FALSE(group.toJson()["participants"][1].contains("user_id"));
  {
    LanguageScope fr("fr");
    EXPECT_EQ(group.fallback(), "💶 Partavo « Ski » (Alice, Bob). Pour ajouter des dépenses, ouvre Brelo.");
  }
  LanguageScope en("en");
  EXPECT_EQ(group.fallback(), "💶 Partavo “Ski” (Alice, Bob). Open Brelo to add expenses.");

  // The last field, the author, is left empty because the content does not carry it.
  Expense e{"abcdefghijkl", "Raclette", 120.5, "EUR", 0.95, "2026-02-01", "p1", {{"p0", 40}, {"p1", 60}}, true, ""};
  auto content = expenseContent("$g", e);
  EXPECT_EQ(content["m.relates_to"]["event_id"], "$g");
  EXPECT_EQ(content["body"], "💶 Raclette");
  EXPECT_EQ(content["deleted"], true);
  // The author is the sender passed beside the content, hence the change to the expected value
  // before the comparison.
  auto back = Expense::fromContent(content, "@bob:test");
  ASSERT_TRUE(back);
  e.author = "@bob:test";
  EXPECT_EQ(*back, e);
  e.deleted = false;
  // The flag is written for a deletion and left out of a live version.
  EXPECT_FALSE(e.toJson().contains("deleted"));
}

TEST(ExpenseRead, VersionsReadOrAreRefused) {
  auto read = [](json content) { return Expense::fromContent(content, "@bob:test"); };
  // A rate that is zero, negative, a text or missing reads as 1 and does not refuse the version,
  // whereas an amount of the wrong type does.
  EXPECT_EQ(read(version("e", 10, {{"rate", 0}}))->rate, 1.0);
  EXPECT_EQ(read(version("e", 10, {{"rate", -2}}))->rate, 1.0);
  EXPECT_EQ(read(version("e", 10, {{"rate", "2"}}))->rate, 1.0);
  json noRate = version("e", 10);
  noRate.erase("rate");
  EXPECT_EQ(read(noRate)->rate, 1.0);
  // Each bad share is dropped alone: zero, negative and text go, and p0 keeps its 50.
  EXPECT_EQ(read(version("e", 10, {{"shares", {{"p0", 50}, {"p1", 0}, {"p2", -5}, {"p3", "7"}}}}))->shares,
            (std::vector<std::pair<std::string, double>>{{"p0", 50}}));
  EXPECT_FALSE(read(version("e", 10, {{"deleted", "true"}}))->deleted);
  EXPECT_EQ(read(version("e", -10))->amount, -10);  // kept: it moves money the other way
  // Any text passes as a date, and day() falls back to 1 January 1970 when it cannot be read. A
  // null date is refused, as the table below shows.
  EXPECT_EQ(read(version("e", 10, {{"date", "hier"}}))->day(),
            std::chrono::year_month_day(std::chrono::year(1970), std::chrono::January, std::chrono::day(1)));
  EXPECT_EQ(read(version("e", 10))->day(),
            std::chrono::year_month_day(std::chrono::year(2026), std::chrono::March, std::chrono::day(7)));

  struct Case {
    const char* why;
    json content;
  };
  // The limit applies to the amount and to its value in the main currency: 1e9 at a rate of 1e9 is
  // worth 1e18, and 1e200 at 1e200 exceeds the largest double, about 1.8e308, and becomes
  // infinite.
  const Case refused[] = {
      {"amount as text", version("e", 0, {{"amount", "10"}})},
      {"no expense id", version("e", 1, {{"expense_id", nullptr}})},
      {"payer not a text", version("e", 1, {{"payer", 0}})},
      {"shares not an object", version("e", 1, {{"shares", json::array()}})},
      {"date missing", version("e", 1, {{"date", nullptr}})},
      // Absurd amounts from another client are refused rather than folded into every balance.
      {"absurd amount", version("e", 1e300)},
      {"absurd value in the main currency", version("e", 1e9, {{"rate", 1e9}})},
      {"value beyond a double", version("e", 1e200, {{"rate", 1e200}})},
      {"not an object", json::array()},
  };
  for (const auto& c : refused) EXPECT_FALSE(read(c.content)) << c.why;
}

TEST(ExpenseFold, VersionsReplaceDeleteAndComeBack) {
  Partavo open = *Partavo::fromEvent(root(groupObject()));
  // The list is not in time order: b is at 1500 but comes after the second version of a, at 2000.
  std::vector<matrix::Event> events{
      expenseEvent("$1", "@bob:test", version("a", 10), 1000),
      expenseEvent("$2", "@carol:test", version("a", 12, {{"title", "Péage"}}), 2000),
      expenseEvent("$3", "@bob:test", version("b", 30, {{"date", "2026-03-09"}}), 1500),
      expenseEvent("$4", "@bob:test", version("c", 5, {{"deleted", true}}), 1000),  // never seen: ignored
      expenseEvent("$5", "@dan:test", version("c", 7, {{"date", "2026-03-08"}}), 1100),
      expenseEvent("$6", "@bob:test", version("d", 1, {{"amount", "x"}}), 1000),  // malformed
      message("$7", "@bob:test", {{"msgtype", "m.text"}, {"body", "pas une dépense"}}, 1000),
  };
  auto current = resolveExpenses(open, "@alice:test", events);
  ASSERT_EQ(current.size(), 3u);
  // The latest date comes first: b on 9 March, c on the 8th, a on the 7th.
  EXPECT_EQ(current[0].expenseId, "b");
  EXPECT_EQ(current[1].expenseId, "c");
  // The ignored deletion of c at 1000 does not make Bob its author; Dan sent the first live
  // version.
  EXPECT_EQ(current[1].author, "@dan:test");
  EXPECT_EQ(current[2].title, "Péage");
  EXPECT_EQ(current[2].author, "@bob:test");  // the first author stays

  // Deleted, then brought back by a later version.
  events.push_back(expenseEvent("$8", "@bob:test", version("b", 30, {{"deleted", true}}), 3000));
  EXPECT_EQ(resolveExpenses(open, "@alice:test", events).size(), 2u);
  // This version carries the default date, so b returns on 7 March instead of the 9th: a version
  // replaces every field and inherits nothing from the one before.
  events.push_back(expenseEvent("$9", "@bob:test", version("b", 31), 4000));
  auto back = resolveExpenses(open, "@alice:test", events);
  ASSERT_EQ(back.size(), 3u);
  // a and b share a date: they keep the order in which they first appeared.
  EXPECT_EQ(back[1].expenseId, "a");
  EXPECT_EQ(back[2].expenseId, "b");
  EXPECT_EQ(back[2].amount, 31);
}

TEST(ExpenseFold, ClosedGroupsTakeOnlyTheAuthorOrTheCreator) {
  Partavo closed = *Partavo::fromEvent(root(groupObject({{"editable_by_all", false}})));
  std::vector<matrix::Event> events{expenseEvent("$1", "@bob:test", version("a", 10), 1000),
                                    expenseEvent("$2", "@carol:test", version("a", 99), 2000),  // refused
                                    expenseEvent("$3", "@bob:test", version("a", 11), 3000)};
  // Bob is the author through "$1" and Alice the creator, so Carol's 99 is skipped without
  // blocking Bob's later 11.
  auto current = resolveExpenses(closed, "@alice:test", events);
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].amount, 11);
  // The creator may delete anybody's expense, whatever the rule says.
  events.push_back(expenseEvent("$4", "@alice:test", version("a", 11, {{"deleted", true}}), 4000));
  EXPECT_TRUE(resolveExpenses(closed, "@alice:test", events).empty());
  // The same correction from someone else is taken in an open group.
  Partavo open = *Partavo::fromEvent(root(groupObject()));
  EXPECT_EQ(resolveExpenses(open, "@alice:test", {events[0], events[1]})[0].amount, 99);
}

TEST(ExpenseFold, SameExpensesInEveryArrivalOrder) {
  Partavo closed = *Partavo::fromEvent(root(groupObject({{"editable_by_all", false}})));
  // Were "$b" first, Carol would be the author of a, and Bob's 15 would be refused. For x, "$d"
  // precedes "$e", so Carol is the author and Dan's deletion has no effect. The redacted "$f"
  // would otherwise set a to 1.
  std::vector<matrix::Event> events{
      // Two first versions of one id in the same millisecond: the smaller event id is first, so
      // its sender is the author everywhere, and that decides whether the next version counts.
      expenseEvent("$b", "@carol:test", version("a", 20), 1000), expenseEvent("$a", "@bob:test", version("a", 10), 1000),
      expenseEvent("$c", "@bob:test", version("a", 15), 2000),   expenseEvent("$d", "@carol:test", version("x", 3, {{"date", "2026-01-01"}}), 1000),
      expenseEvent("$e", "@dan:test", version("x", 4, {{"deleted", true}}), 1000),
      redacted(expenseEvent("$f", "@bob:test", version("a", 1), 5000)),
      expenseEvent("$g", "@carol:test", version("y", 8, {{"date", "2026-03-07"}}), 900)};
  auto reference = resolveExpenses(closed, "@alice:test", events);
  // These values are checked by hand so that the shuffles cannot merely agree on a wrong answer.
  // The order is y, a, x: y and a share a date, and y appeared first, at 900.
  ASSERT_EQ(reference.size(), 3u);
  EXPECT_EQ(reference[1].expenseId, "a");
  EXPECT_EQ(reference[1].author, "@bob:test");
  EXPECT_EQ(reference[1].amount, 15);
  for (const auto& order : shuffles(events)) EXPECT_EQ(resolveExpenses(closed, "@alice:test", order), reference);
}

}  // namespace
}  // namespace brelo::tools
