// Every reader and fold of the shared tools against content written by a hostile client: wrong
// types in every field, texts that are not UTF-8, huge sizes, deep nesting. Readers answer a
// value or none; folds never throw.

#include <gtest/gtest.h>

#include <random>

#include "services/tools/checklist_service.h"
#include "services/tools/journal_service.h"
#include "services/tools/map_service.h"
#include "services/tools/partavo_money.h"
#include "services/tools/partavo_service.h"
#include "services/tools/poll_service.h"
#include "tool_fixtures.h"

namespace brelo::tools {
namespace {

using namespace testing;

// Good content has its fields swapped for hostile values, one at a time, in action events or at
// random, and goes through the readers and folds of the poll, checklist, expense, journal and map
// tools. hostileValues() is the shared stock of bad values, and everyFieldHostile puts each one in
// each position. Most checks ask only that nothing is thrown, whatever is returned. The test on
// sizes is different: its input is well formed but very long, and exact results are expected.
json nested(int depth) {
  json v = json::array();
  // Each turn wraps the value in one more list, so a depth of 2000 gives 2001 lists inside one
  // another.
  for (int i = 0; i < depth; ++i) v = json::array({std::move(v)});
  return v;
}

std::vector<json> makeHostileValues();

// The list is built once and shared by reference, since it holds a text of 262144 bytes and a list
// of 5000 objects.
const std::vector<json>& hostileValues() {
  static const std::vector<json> values = makeHostileValues();
  return values;
}

std::vector<json> makeHostileValues() {
  std::string big(1 << 18, 'a');
  json manyItems = json::array();
  // The items have an id, a text and a name, so they pass as options, checklist items or
  // participants, and just their number is unusual.
  for (int i = 0; i < 5000; ++i) manyItems.push_back({{"id", std::to_string(i)}, {"text", "x"}, {"name", "n"}});
  // The lowest 64-bit integer is written as a subtraction because its positive part does not fit a
  // signed literal. The real numbers are the two ends of the double range and its smallest
  // positive value. The short byte text is not UTF-8: 0xff never occurs there, and 0xc3 opens a
  // sequence that is cut off.
  return {nullptr,
          true,
          -1,
          0,
          18446744073709551615ull,
          -9223372036854775807ll - 1,
          1.7976931348623157e308,
          -1.7976931348623157e308,
          4.9e-324,
          "",
          "\xff\xfe\xc3",
          big,
          json::array(),
          json::object(),
          manyItems,
          nested(2000),
          json({{"id", nested(500)}, {"text", nested(500)}})};
}

// Every top-level key of `object` and of its first nested object or list element replaced, in
// turn, by every hostile value; `read` must not throw on any of them.
template <class Read>
void everyFieldHostile(const json& object, Read read) {
  const auto values = hostileValues();
  for (const auto& value : values) {
    // Here the value replaces the whole object, before any single field is tried.
    EXPECT_NO_THROW(read(value));
    for (auto& [key, original] : object.items()) {
      // A fresh copy for each key keeps the other fields good, so the reader gets as far as the
      // bad one.
      json copy = object;
      copy[key] = value;
      // The message names the key and leaves the value out, since dump() throws on text that is
      // not UTF-8.
      EXPECT_NO_THROW(read(copy)) << key;
      // The empty check must come before original[0]. Only lists of objects are entered; an object
      // such as shares is replaced whole.
      if (original.is_array() && !original.empty() && original[0].is_object()) {
        for (auto& [inner, unused] : original[0].items()) {
          json deep = object;
          deep[key][0][inner] = value;
          EXPECT_NO_THROW(read(deep)) << key << "." << inner;
        }
        json element = object;
        // The bad element follows good ones, so a reader meets it after it has already accepted
        // part of the list.
        element[key].push_back(value);
        EXPECT_NO_THROW(read(element)) << key << "[]";
      }
    }
  }
}

// The key and the message type are separate because a map pin uses two different names for them.
matrix::Event wrap(const char* key, const json& object, const char* msgtype) {
  return message("$root", "@alice:test", {{"msgtype", msgtype}, {"body", "b"}, {key, object}});
}

TEST(ToolsHostile, RootReaders) {
  everyFieldHostile({{"question", "q"}, {"options", {{{"id", "0"}, {"text", "a"}}, {{"id", "1"}, {"text", "b"}}}}, {"multiple", true}, {"points", true}},
                    [](const json& o) { (void)Poll::fromEvent(wrap(kPollType, o, kPollType)); });
  everyFieldHostile({{"title", "t"}, {"items", {{{"id", "i0"}, {"text", "a"}}}}, {"others_can_check", false}},
                    [](const json& o) { (void)Checklist::fromEvent(wrap(kChecklistType, o, kChecklistType)); });
  everyFieldHostile({{"title", "t"}, {"currency", "EUR"}, {"participants", {{{"id", "p0"}, {"name", "A"}, {"user_id", "@a:test"}}}}, {"editable_by_all", false}},
                    [](const json& o) { (void)Partavo::fromEvent(wrap(kPartavoType, o, kPartavoType)); });
  everyFieldHostile({{"title", "t"}, {"start", "2026-01-01"}},
                    [](const json& o) { (void)Journal::fromEvent(wrap(kJournalType, o, kJournalType)); });
  everyFieldHostile({{"lat", 1}, {"lon", 2}, {"title", "t"}, {"category", "bar"}, {"text", "x"}, {"date", "d"}},
                    [](const json& o) { (void)MapPin::fromEvent(wrap(kMapKey, o, kMapPinType)); });
  // The root key and the message type themselves of every wrong type.
  for (const auto& value : hostileValues()) {
    // One event carries the bad value in the message type, the body and two root keys, and every
    // reader must answer none.
    auto e = message("$root", "@a:test", {{"msgtype", value}, {"body", value}, {kPollType, value}, {kMapKey, value}});
    EXPECT_FALSE(Poll::fromEvent(e));
    EXPECT_FALSE(Checklist::fromEvent(e));
    EXPECT_FALSE(Partavo::fromEvent(e));
    EXPECT_FALSE(Journal::fromEvent(e));
    EXPECT_FALSE(MapPin::fromEvent(e));
    EXPECT_FALSE(photoDay(e));
  }
}

TEST(ToolsHostile, VersionReadersAndFolds) {
  json expense = {{"expense_id", "e"}, {"title", "t"}, {"amount", 10}, {"currency", "EUR"}, {"rate", 1},
                  {"date", "2026-01-01"}, {"payer", "p0"}, {"shares", {{"p0", 50}, {"p1", 50}}}, {"deleted", false}};
  Partavo group{"g", "EUR", {{"p0", "A", std::nullopt}, {"p1", "B", std::nullopt}}, true};
  everyFieldHostile(expense, [&](const json& o) {
    auto version = Expense::fromContent(o, "@bob:test");
    // A version that is accepted goes on to the balances and the money text, so a number let
    // through by the reader must not make those throw either. Balances are in cents, hence the
    // division.
    if (version) (void)formatMoney(balanceOf(balances(group, {*version}), "p0") / 100.0, "EUR");
  });
  everyFieldHostile({{"day_id", "d"}, {"number", 1}, {"date", "2026-01-01"}, {"title", "t"}, {"places", {{{"name", "n"}, {"category", "bar"}}}}, {"report", "r"}},
                    [](const json& o) { (void)JournalDay::fromContent(o); });

  // Action events with hostile keys, through every fold at once.
  auto pollRoot = wrap(kPollType, {{"options", {{{"id", "0"}, {"text", "a"}}, {{"id", "1"}, {"text", "b"}}}}, {"multiple", true}, {"points", true}}, kPollType);
  auto listRoot = wrap(kChecklistType, {{"items", {{{"id", "i0"}, {"text", "a"}}}}}, kChecklistType);
  Poll poll = *Poll::fromEvent(pollRoot);
  Checklist list = *Checklist::fromEvent(listRoot);
  std::vector<matrix::Event> events;
  int n = 0;
  for (const auto& value : hostileValues()) {
    // Two shapes are sent: everyKey puts the value directly under each key, while inner keeps the
    // outer object sound and hides the value one level down.
    json everyKey = json::object();
    for (const char* key : {"votes", "add", "remove", "item", "checked", "shares", "amount", "number", "day_id", "expense_id"})
      everyKey[key] = value;
    json inner = {{"votes", {{"0", value}}}, {"add", {{"id", "x"}, {"text", value}}}, {"shares", {{"p0", value}}}};
    // Each type gets the keys of all the tools, and each fold below receives the whole list, so it
    // must also pass over events that belong to the others.
    for (const char* type : {kPollResponseType, kPollEndType, kChecklistEditType, kChecklistCheckType, kExpenseType, kJournalDayType}) {
      ++n;
      // The counter keeps the ids unique, and both events of a round share its timestamp.
      events.push_back(action("$h" + std::to_string(n), type, "@bob:test", "$root", everyKey, n));
      events.push_back(action("$i" + std::to_string(n), type, "@bob:test", "$root", inner, n));
    }
  }
  EXPECT_NO_THROW((void)PollTally::of(pollRoot, poll, events));
  EXPECT_NO_THROW((void)ChecklistState::of(listRoot, list, events));
  EXPECT_NO_THROW((void)resolveExpenses(group, "@alice:test", events));
  EXPECT_NO_THROW((void)resolveDays(events));
  EXPECT_NO_THROW((void)photosByDay(events));
}

TEST(ToolsHostile, SizesFarPastRealOnes) {
  // Long lists from a hostile root and many actions: every fold stays linear or close to it (a
  // quadratic walk would take minutes here), and the results stay exact.
  constexpr int kLines = 10000;
  json items = json::array();
  for (int i = 0; i < kLines; ++i) items.push_back({{"id", "i" + std::to_string(i)}, {"text", "x"}});
  auto listRoot = wrap(kChecklistType, {{"items", items}}, kChecklistType);
  Checklist list = *Checklist::fromEvent(listRoot);
  std::vector<matrix::Event> edits;
  // Removals take i0 to i4999 and checks run from i9999 down to i5000, so they never touch the
  // same line: 5000 items are left, and all of them are checked.
  for (int i = 0; i < 5000; ++i) {
    edits.push_back(action("$r" + std::to_string(i), kChecklistEditType, "@bob:test", "$root", {{"remove", "i" + std::to_string(i)}}, i));
    edits.push_back(action("$c" + std::to_string(i), kChecklistCheckType, "@bob:test", "$root", {{"item", "i" + std::to_string(kLines - 1 - i)}, {"checked", true}}, i));
  }
  auto state = ChecklistState::of(listRoot, list, edits);
  EXPECT_EQ(state.items.size(), static_cast<std::size_t>(kLines - 5000));
  EXPECT_EQ(state.checks.size(), 5000u);

  json options = json::array();
  json everything = json::object();
  for (int i = 0; i < kLines; ++i) {
    options.push_back({{"id", std::to_string(i)}, {"text", "x"}});
    // Each of the 50 voters picks all 10000 answers, so every share is 1 and the shares add up to
    // 10000.
    everything[std::to_string(i)] = 1;
  }
  auto pollRoot = wrap(kPollType, {{"options", options}, {"multiple", true}}, kPollType);
  Poll poll = *Poll::fromEvent(pollRoot);
  std::vector<matrix::Event> votes;
  for (int i = 0; i < 50; ++i)
    votes.push_back(action("$v" + std::to_string(i), kPollResponseType, "@u" + std::to_string(i) + ":test", "$root", {{"votes", everything}}, i));
  auto tally = PollTally::of(pollRoot, poll, votes);
  EXPECT_EQ(tally.voters(), 50);
  double shares = 0;
  for (const auto& o : poll.options) shares += tally.share(poll, o.id);
  EXPECT_DOUBLE_EQ(shares, kLines);

  Partavo crowd{"g", "EUR", {}, true};
  std::vector<std::pair<std::string, double>> shareList;
  for (int i = 0; i < 10000; ++i) {
    crowd.participants.push_back({"p" + std::to_string(i), "P", std::nullopt});
    shareList.emplace_back("p" + std::to_string(i), 1);
  }
  // 12345 cents over 10000 equal shares is 1.2345 cents each, so the split cannot come out even.
  std::vector<Expense> expenses(50, Expense{"e", "t", 123.45, "EUR", 1, "2026-01-01", "p0", shareList, false, ""});
  auto table = balances(crowd, expenses);
  Cents total = 0;
  for (const auto& e : table) total += e.cents;
  // Cents are whole numbers, so the sum must be exactly zero: rounding may not create or lose one.
  EXPECT_EQ(total, 0);
  // p0 paid for everyone, so each of the 9999 others makes one payment, one fewer than there are
  // people.
  EXPECT_EQ(settle(table).size(), table.size() - 1);
}

TEST(ToolsHostile, RandomMutationsOfGoodContent) {
  // A bounded, seeded loop: up to three keys of a good object swapped for hostile values.
  const auto values = hostileValues();
  struct Root {
    const char* msgtype;
    const char* key;
    json object;
  };
  const Root roots[] = {
      {kPollType, kPollType, {{"question", "q"}, {"options", {{{"id", "0"}, {"text", "a"}}, {{"id", "1"}, {"text", "b"}}}}, {"multiple", true}}},
      {kChecklistType, kChecklistType, {{"title", "t"}, {"items", {{{"id", "i0"}, {"text", "a"}}}}}},
      {kPartavoType, kPartavoType, {{"title", "t"}, {"participants", {{{"id", "p0"}, {"name", "A"}}}}}},
      {kJournalType, kJournalType, {{"title", "t"}, {"start", "2026-01-01"}}},
      {kMapPinType, kMapKey, {{"lat", 1}, {"lon", 2}, {"title", "t"}, {"category", "bar"}}},
  };
  // The seed is fixed and the standard defines the sequence of this generator, so a failing round
  // comes back on the next run.
  std::mt19937 random(3);
  for (int round = 0; round < 300; ++round) {
    // Five roots and one to three swaps take turns, so in 300 rounds each root meets each number
    // of swaps 20 times.
    const Root& root = roots[round % std::size(roots)];
    json object = root.object;
    for (int k = 0; k < 1 + round % 3; ++k) {
      auto it = object.begin();
      // Values are replaced but no key is removed, so the size stays above zero and the iterator
      // stays in range. The same key may be drawn twice, which means fewer fields changed.
      std::advance(it, random() % object.size());
      it.value() = values[random() % values.size()];
    }
    auto e = message("$m", "@a:test", {{"msgtype", root.msgtype}, {"body", "b"}, {root.key, object}});
    // All five readers see every event, including those meant for another tool.
    EXPECT_NO_THROW({
      (void)Poll::fromEvent(e);
      (void)Checklist::fromEvent(e);
      (void)Partavo::fromEvent(e);
      (void)Journal::fromEvent(e);
      (void)MapPin::fromEvent(e);
    });
  }
}

}  // namespace
}  // namespace brelo::tools
