// Travel journals: reading the root and the day versions, the contents, the folds of days and
// photos, the ids and the dates.

#include "services/tools/journal_service.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tool_fixtures.h"

namespace brelo::tools {
namespace {

using namespace testing;

// The event type can be changed while the content stays the same, which lets a test show that the
// content alone makes a journal.
matrix::Event root(json object, const std::string& type = "m.room.message") {
  return event("$journal", type, "@alice:test", {{"msgtype", kJournalType}, {"body", "x"}, {kJournalType, object}});
}

// Starts from a complete, readable day, then sets each override over it: an existing key is
// replaced and a new one, such as deleted, is added. A test therefore shows only what it changes.
// The number is json so that unreadable kinds can be passed.
json day(const std::string& dayId, json number, json overrides = json::object()) {
  json d = {{"day_id", dayId}, {"number", number}, {"title", "Étretat"}, {"places", json::array()}, {"report", "Falaises."}};
  for (auto& [k, v] : overrides.items()) d[k] = v;
  return d;
}

matrix::Event dayEvent(const std::string& id, const std::string& sender, json content, std::int64_t ts) {
  return action(id, kJournalDayType, sender, "$journal", std::move(content), ts);
}

// An ordinary image message with the journal key beside the usual fields. The key is a free json
// value so that malformed ones can be tried.
matrix::Event photo(const std::string& id, json journalKey, std::int64_t ts) {
  return message(id, "@bob:test", {{"msgtype", "m.image"}, {"body", "p.jpg"}, {kJournalType, journalKey}}, ts);
}

TEST(JournalRead, RootsReadOrNot) {
  auto j = Journal::fromEvent(root({{"title", "Normandie"}, {"start", "2026-07-01"}}));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->start, "2026-07-01");
  // An empty title is still a title, but an empty start counts as no start at all.
  EXPECT_EQ(Journal::fromEvent(root({{"title", ""}, {"start", ""}})), (Journal{"", std::nullopt}));
  // Any event type qualifies; the message type decides.
  EXPECT_TRUE(Journal::fromEvent(root({{"title", "t"}}, "fr.levarlette.other")));
  // The title has to be present and has to be a text. An array in place of the object, or a
  // redacted event, gives no journal either.
  EXPECT_FALSE(Journal::fromEvent(root(json::object())));
  EXPECT_FALSE(Journal::fromEvent(root({{"title", 3}})));
  EXPECT_FALSE(Journal::fromEvent(root(json::array())));
  EXPECT_FALSE(Journal::fromEvent(redacted(root({{"title", "t"}}))));

  Journal written{"Bretagne", "2026-08-02"};
  EXPECT_EQ(Journal::fromEvent(message("$j", "@a:test", written.content())), written);
  // An absent start leaves the key out altogether instead of writing null or an empty text.
  EXPECT_FALSE((Journal{"B", std::nullopt}).toJson().contains("start"));
  LanguageScope en("en");
  EXPECT_EQ(written.content()["body"], "📔 Travel journal “Bretagne” (open it in Brelo)");
}

TEST(JournalRead, DayVersions) {
  // A bad place does not spoil the day. The unknown category "chateau" becomes autre, while the
  // place without a name and the bare text are skipped, leaving two of four.
  auto d = JournalDay::fromContent(day("d1", 2, {{"date", "2026-07-02"},
                                                  {"places", {{{"name", "Phare"}, {"category", "vue"}},
                                                              {{"name", "Gîte"}, {"category", "chateau"}},
                                                              {{"category", "bar"}},
                                                              "texte"}}}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->number, 2);
  EXPECT_EQ(d->date, "2026-07-02");
  EXPECT_EQ(d->places, (std::vector<JournalPlace>{{"Phare", PinCategory::vue}, {"Gîte", PinCategory::autre}}));

  // The number must be stored as a JSON integer: 2.0 is refused although it is whole, because the
  // JSON library keeps it as a floating value. The last one is the largest unsigned 64-bit value,
  // too large for a signed one.
  for (const json& number : {json(2.5), json("2"), json(2.0), json(nullptr), json(18446744073709551615ull)})
    EXPECT_FALSE(JournalDay::fromContent(day("d1", number))) << number.dump();
  EXPECT_FALSE(JournalDay::fromContent(day("d1", 1, {{"day_id", 7}})));
  // Only the id and the number are essential, and the number may be negative. Other fields of the
  // wrong type fall back to their defaults; deleted is 1 here, not a boolean, so the day is not
  // deleted.
  auto sparse = JournalDay::fromContent({{"day_id", "d"}, {"number", -3}, {"date", ""}, {"title", 1}, {"places", "x"}, {"deleted", 1}});
  ASSERT_TRUE(sparse);
  EXPECT_EQ(*sparse, (JournalDay{"d", -3, std::nullopt, "", {}, "", false}));

  JournalDay full{"abc", 4, "2026-07-04", "Mont", {{"Abbaye", PinCategory::monument}}, "Marée haute.", false};
  auto content = journalDayContent("$journal", full);
  EXPECT_EQ(content["m.relates_to"]["event_id"], "$journal");
  EXPECT_EQ(JournalDay::fromContent(content), full);
  // A deletion is itself a day version. It keeps the id, to say which day goes, and the number,
  // since a version without an integer there is refused; the rest is emptied.
  EXPECT_EQ(JournalDay::fromContent(journalDayContent("$journal", full.deletion())),
            (JournalDay{"abc", 4, std::nullopt, "", {}, "", true}));
  EXPECT_FALSE(full.deletion().toJson().contains("date"));
  LanguageScope fr("fr");
  EXPECT_EQ(content["body"], "📔 Jour 4");
}

TEST(JournalFold, DaysByNumber) {
  // Each day id is settled first, by its latest readable version, and the survivors are then
  // sorted by number. Day d ends on a deletion and disappears, e is deleted but returns with a
  // later version, and b ignores its redacted change. That leaves b, a, c and e with the numbers
  // 1, 2, 2 and 4.
  std::vector<matrix::Event> events{
      dayEvent("$1", "@bob:test", day("a", 2, {{"title", "ancien"}}), 1000),
      dayEvent("$2", "@carol:test", day("a", 2, {{"title", "nouveau"}}), 2000),  // later wins, whoever sent it
      dayEvent("$3", "@bob:test", day("a", 2.5), 3000),                       // unreadable: the one before stays
      dayEvent("$4", "@bob:test", day("b", 1), 1000),
      dayEvent("$5", "@bob:test", day("c", 2), 1500),                         // same number: both listed
      dayEvent("$6", "@bob:test", day("d", 3), 1000),
      dayEvent("$7", "@bob:test", day("d", 3, {{"deleted", true}}), 1100),
      dayEvent("$8", "@bob:test", day("e", 4), 1000),
      dayEvent("$9", "@bob:test", day("e", 4, {{"deleted", true}}), 1100),
      dayEvent("$10", "@carol:test", day("e", 4, {{"title", "revenu"}}), 1200),
      redacted(dayEvent("$11", "@bob:test", day("b", 1, {{"title", "effacé"}}), 5000)),
  };
  auto days = resolveDays(events);
  ASSERT_EQ(days.size(), 4u);
  EXPECT_EQ(days[0].dayId, "b");
  EXPECT_EQ(days[1].dayId, "a");
  EXPECT_EQ(days[1].title, "nouveau");
  EXPECT_EQ(days[2].dayId, "c");
  EXPECT_EQ(days[3].title, "revenu");
  for (const auto& order : shuffles(events)) EXPECT_EQ(resolveDays(order), days);

  // Same time, same day: the version with the smaller event id comes first, the other wins.
  std::vector<matrix::Event> tie{dayEvent("$x", "@bob:test", day("t", 1, {{"title", "X"}}), 1000),
                                 dayEvent("$y", "@carol:test", day("t", 1, {{"title", "Y"}}), 1000)};
  for (const auto& order : shuffles(tie)) EXPECT_EQ(resolveDays(order)[0].title, "Y");
}

TEST(JournalFold, PhotosByDay) {
  // A photo belongs to a day only if it is an unredacted image whose journal key is an object with
  // a text day_id. Each refusal below breaks one of these conditions.
  EXPECT_EQ(photoDay(photo("$p", {{"day_id", "a"}}, 1)), "a");
  EXPECT_FALSE(photoDay(photo("$p", json::object(), 1)));
  EXPECT_FALSE(photoDay(photo("$p", {{"day_id", 3}}, 1)));
  EXPECT_FALSE(photoDay(photo("$p", "a", 1)));
  EXPECT_FALSE(photoDay(redacted(photo("$p", {{"day_id", "a"}}, 1))));
  EXPECT_FALSE(photoDay(message("$p", "@b:test", {{"msgtype", "m.text"}, {kJournalType, {{"day_id", "a"}}}})));

  // Within a day, photos go by time and then by event id. $1 at 100 comes first; $0 and $3 share
  // 300, so $0 precedes $3 although it was listed last.
  std::vector<matrix::Event> events{photo("$3", {{"day_id", "a"}}, 300), photo("$1", {{"day_id", "a"}}, 100),
                                    photo("$2", {{"day_id", "b"}}, 100), photo("$0", {{"day_id", "a"}}, 300)};
  auto groups = photosByDay(events);
  ASSERT_EQ(groups.size(), 2u);
  std::vector<std::string> a;
  for (const auto& e : groups["a"]) a.push_back(e.eventId());
  EXPECT_EQ(a, (std::vector<std::string>{"$1", "$0", "$3"}));
  EXPECT_EQ(groups["b"].size(), 1u);
  for (const auto& order : shuffles(events)) {
    auto regrouped = photosByDay(order);
    std::vector<std::string> again;
    for (const auto& e : regrouped["a"]) again.push_back(e.eventId());
    EXPECT_EQ(again, a);
  }
  // The relation ties the photo to the journal, and the journal key holds the day that photoDay
  // reads back.
  EXPECT_EQ(journalPhotoExtra("$journal", "a"),
            json({{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", "$journal"}}}, {kJournalType, {{"day_id", "a"}}}}));
}

TEST(JournalIds, TwelveBase36Characters) {
  const std::regex shape("[0-9a-z]{12}");
  std::set<std::string> seen;
  std::set<char> digits;
  for (int i = 0; i < 300; ++i) {
    auto id = newJournalId();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
    digits.insert(id.begin(), id.end());
  }
  // With 36 to the power of 12 possible ids, a repeat among 300 would point to a broken generator,
  // not to bad luck. The ids of checklist lines are held to a looser bound.
  EXPECT_EQ(seen.size(), 300u);
  EXPECT_EQ(digits.size(), 36u);  // every digit turns up in 3,600 draws
}

TEST(JournalDates, Writers) {
  // Day and month keep two digits, but the year loses its leading zero, so 0987 is shown as 987.
  EXPECT_EQ(journalDate("2025-07-04"), "04/07/2025");
  EXPECT_EQ(journalDate("0987-12-31"), "31/12/987");
  // The text must be padded and name a real day: 30 February and "2025-7-4" both fail. Failure
  // gives an empty text, the same as having no date.
  for (const char* bad : {"juillet", "", "2025-13-01", "2025-02-30", "2025-7-4"})
    EXPECT_EQ(journalDate(std::string(bad)), "") << bad;
  EXPECT_EQ(journalDate(std::nullopt), "");
  using namespace std::chrono;
  // The full name std::chrono::day is needed because a plain day would find the helper of this
  // file. The year is not padded, so 987 gives three digits.
  EXPECT_EQ(isoDate(year_month_day(year(2026), July, std::chrono::day(4))), "2026-07-04");
  EXPECT_EQ(isoDate(year_month_day(year(987), July, std::chrono::day(4))), "987-07-04");
}

}  // namespace
}  // namespace brelo::tools
