// The conversation's row rules without a display: which events become rows, day separators and
// their labels, read time and bubble flags, the read marker's event, arrivals, jump durations
// and drafts.
#include "screens/chat/chat_rows.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "l10n/langue.h"
#include "matrix/room.h"

namespace brelo::chat {
namespace {

using nlohmann::json;

// Local days in these tests are those of Paris (a clock change on 2026-03-29 and 2026-10-25).
const bool kParis = [] {
  // This initialiser runs before main, so the zone is in place before a test asks for a local day.
  // TRUE overwrites a TZ inherited from the machine, and tzset makes the C library read the new
  // value.
  g_setenv("TZ", "Europe/Paris", TRUE);
  tzset();
  return true;
}();

// The zone is passed explicitly, so the result does not depend on TZ. GLib gives whole seconds,
// hence the factor of 1000. For example 2026-05-03 00:01 in Paris, two hours ahead of UTC in May,
// is the instant 2026-05-02 22:01 UTC.
std::int64_t parisMs(int year, int month, int day, int hour, int minute) {
  GTimeZone* tz = g_time_zone_new_identifier("Europe/Paris");
  GDateTime* t = g_date_time_new(tz, year, month, day, hour, minute, 0);
  const std::int64_t ms = g_date_time_to_unix(t) * 1000;
  g_date_time_unref(t);
  g_time_zone_unref(tz);
  return ms;
}

// Goes through the real parser instead of filling an Event by hand. A fixture the parser refuses
// throws, which fails the test at once instead of dereferencing an empty result.
matrix::Event event(const std::string& id, const std::string& type, const std::string& sender, std::int64_t ts,
                    json content = {{"msgtype", "m.text"}, {"body", "salut"}}) {
  json raw = {{"event_id", id}, {"type", type}, {"sender", sender}, {"origin_server_ts", ts}, {"content", content}};
  auto e = matrix::Event::parse(raw, "!r:s");
  if (!e) throw std::runtime_error("fixture refused");
  return *e;
}

// An encrypted event's content: the ciphertext, and the relation of `clear` left in the clear.
json sealed(const json& clear) {
  json content = {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "AwgA"}, {"session_id", "s1"}, {"sender_key", "k"}};
  // Only the relation is copied; the body and type of the clear event stay out, so code under test
  // can judge a sealed event by its relation alone. A `clear` without one, such as `{}`, gives a
  // content with no relation.
  if (clear.contains("m.relates_to")) content["m.relates_to"] = clear["m.relates_to"];
  return content;
}

// The pointers borrow from `events`: they hold only while that vector lives and is not resized.
// The order is kept, which matters because the fixtures are listed newest first.
std::vector<const matrix::Event*> pointers(const std::vector<matrix::Event>& events) {
  std::vector<const matrix::Event*> out;
  for (const auto& e : events) out.push_back(&e);
  return out;
}

std::vector<std::string> ids(const std::vector<matrix::Event>& rows) {
  std::vector<std::string> out;
  for (const auto& e : rows) out.push_back(e.eventId());
  return out;
}

TEST(ChatRows, OnlyMissivesAndCallInvitationsThatAreNotChildrenBecomeRows) {
  // A reply also carries m.relates_to, but with no rel_type, so the mere presence of a relation
  // must not cost an event its row.
  const json reply = {{"msgtype", "m.text"}, {"body", "oui"}, {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$a"}}}}}};
  const json edit = {{"msgtype", "m.text"},
                     {"body", "* oui"},
                     {"m.new_content", {{"msgtype", "m.text"}, {"body", "oui"}}},
                     {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$a"}}}};
  const json reference = {{"msgtype", "fr.levarlette.poll.response"}, {"body", "vote"},
                          {"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", "$a"}}}};
  // Used three ways below: as an m.reaction, sealed, and inside an m.room.message. The last one
  // shows that the relation rules an event out even when its type would give it a row.
  const json reaction = {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$a"}, {"key", "👍"}}}};
  std::vector<matrix::Event> events = {
      event("$call", "m.call.invite", "@bo:s", 9, {{"call_id", "c"}}),
      event("$ref", "m.room.message", "@bo:s", 8, reference),
      event("$edit", "m.room.message", "@bo:s", 7, edit),
      event("$react", "m.reaction", "@bo:s", 6, reaction),
      event("$sticker", "m.sticker", "@bo:s", 5, {{"body", "s"}}),
      event("$enc", "m.room.encrypted", "@bo:s", 4, {{"algorithm", "m.megolm.v1.aes-sha2"}}),
      // Sealed for want of their key, a reaction and an edit still say what they belong to.
      event("$sealedReact", "m.room.encrypted", "@bo:s", 4, sealed(reaction)),
      event("$sealedEdit", "m.room.encrypted", "@bo:s", 4, sealed(edit)),
      event("$sealedRef", "m.room.encrypted", "@bo:s", 4, sealed(reference)),
      event("$plainReact", "m.room.message", "@bo:s", 4, reaction),
      event("$name", "m.room.name", "@bo:s", 3, {{"name", "x"}}),
      event("$reply", "m.room.message", "@bo:s", 2, reply),
      event("$a", "m.room.message", "@ana:s", 1),
  };
  EXPECT_EQ(ids(listedRows(pointers(events))),
            (std::vector<std::string>{"$call", "$sticker", "$enc", "$reply", "$a"}));
  // A predicate that returns true hides the event. "$reply" stays although the missive it answers
  // is hidden.
  RowFilter hideA{[](const matrix::Event& e) { return e.eventId() == "$a"; }};
  EXPECT_EQ(ids(listedRows(pointers(events), hideA)), (std::vector<std::string>{"$call", "$sticker", "$enc", "$reply"}));
}

TEST(ChatRows, AFailedSendOrdersTheRowsByTimeOtherwiseTheTimelineOrderStands) {
  // The timeline keeps echoes after every remote event: an old failed echo sits newest.
  std::vector<matrix::Event> events = {event("$echo", "m.room.message", "@me:s", 150), event("$c", "m.room.message", "@bo:s", 300),
                                       event("$b", "m.room.message", "@bo:s", 200), event("$b2", "m.room.message", "@bo:s", 200),
                                       event("$a", "m.room.message", "@bo:s", 100)};
  // "$echo" is stamped 150, older than "$c" at 300, yet stays first: timestamps play no part while
  // no send has failed.
  EXPECT_EQ(ids(listedRows(pointers(events))), (std::vector<std::string>{"$echo", "$c", "$b", "$b2", "$a"}))
      << "without a failure the client's order stands";
  events[0].setStatus(matrix::SendStatus::Error);
  // The status was changed in place, so fresh pointers see it. The times now run 300, 200, 200,
  // 150, 100; "$b" and "$b2" tie at 200, so the sort has to be stable.
  EXPECT_EQ(ids(listedRows(pointers(events))), (std::vector<std::string>{"$c", "$b", "$b2", "$echo", "$a"}))
      << "by time, newest first, equal times keeping their order";
}

TEST(ChatRows, DayLabelsCountCalendarDays) {
  Langue::current().set("fr");
  const LocalDay today{2026, 3, 30};  // the day after the spring clock change (a 23-hour day)
  struct Case {
    LocalDay day;
    LocalDay now;
    bool english;
    const char* label;
  } cases[] = {
      {{2026, 3, 30}, today, false, "Aujourd’hui"},
      {{2026, 3, 29}, today, false, "Hier"},
      {{2026, 3, 28}, today, false, "samedi 28 mars"},
      {{2026, 1, 5}, today, false, "lundi 5 janvier"},
      {{2026, 1, 5}, today, true, "Monday, January 5"},
      {{2025, 12, 31}, today, false, "mercredi 31 décembre 2025"},
      {{2025, 12, 31}, today, true, "Wednesday, December 31 2025"},
      {{2026, 4, 2}, today, false, "jeudi 2 avril"},  // future-dated: a dated label
      {{2026, 10, 25}, {2026, 10, 26}, false, "Hier"},  // the 25-hour autumn day
      {{2024, 2, 29}, today, false, "jeudi 29 février 2024"},
  };
  // The year appears only when it differs from that of `now`: 5 January 2026 goes without, 31
  // December 2025 has it. Midnight to midnight on 29 March 2026 lasts 23 hours, so dividing
  // elapsed time by 24 would give 0 days and the wrong label instead of "Hier".
  for (const auto& c : cases) EXPECT_EQ(dayLabel(c.day, c.now, c.english), c.label) << c.label;
}

TEST(ChatRows, EachDaysOldestLoadedMissiveCarriesTheSeparator) {
  // The separator functions are given no time zone, so they depend on the process being set to
  // Paris. In UTC the two newest rows would be 21:59 and 22:01 on the same 2 May, and the first
  // expectation would fail.
  ASSERT_TRUE(kParis);
  std::vector<matrix::Event> rows = {
      event("$4", "m.room.message", "@a:s", parisMs(2026, 5, 3, 0, 1)),
      event("$3", "m.room.message", "@a:s", parisMs(2026, 5, 2, 23, 59)),
      event("$2", "m.room.message", "@a:s", parisMs(2026, 5, 2, 9, 0)),
      event("$1", "m.room.message", "@a:s", parisMs(2026, 5, 2, 8, 0)),
  };
  EXPECT_TRUE(daySeparatorAbove(rows, 0)) << "23:59 and 00:01 fall on two days";
  EXPECT_FALSE(daySeparatorAbove(rows, 1));
  // Rows run newest first, so the row above on screen is the next index. 09:00 has 08:00 of the
  // same day above it, hence no separator.
  EXPECT_FALSE(daySeparatorAbove(rows, 2));
  EXPECT_TRUE(daySeparatorAbove(rows, 3)) << "the oldest loaded missive always has one";
  // Index 4 is one past the last row: the answer is false, not a read beyond the end.
  EXPECT_FALSE(daySeparatorAbove(rows, 4));
  // 25 hours before 00:30 is the previous calendar day.
  const LocalDay now = localDayOf(parisMs(2026, 5, 3, 0, 30));
  // 1 May 23:30 is only 25 hours before `now` but two calendar days back, so it gets a dated
  // label.
  EXPECT_EQ(dayLabel(localDayOf(parisMs(2026, 5, 1, 23, 30)), now, false), "vendredi 1 mai");
  // Midnight belongs to the day it opens: 2 May 00:00 is already yesterday, 24 and a half hours
  // before `now`.
  EXPECT_EQ(dayLabel(localDayOf(parisMs(2026, 5, 2, 0, 0)), now, false), "Hier");
}

TEST(ChatRows, ReadTimeAndTheFlagsOfEachBubble) {
  matrix::Room room("!r:s", "@me:s");
  std::vector<matrix::Event> rows = {
      event("$5", "m.room.message", "@me:s", 500), event("$4", "m.room.message", "@me:s", 400),
      event("$3", "m.room.message", "@bo:s", 300), event("$2", "m.room.message", "@me:s", 200),
      event("$1", "m.room.message", "@bo:s", 100)};
  EXPECT_FALSE(readTime(pointers(rows), room, "@me:s"));
  // A receipt's content is nested by event id, then receipt type, then user. It has no event id or
  // sender of its own, hence parseBasic and not the `event` helper.
  auto receipt = [&](const std::string& id, const std::string& user) {
    json raw = {{"type", "m.receipt"}, {"content", {{id, {{"m.read", {{user, {{"ts", 1}}}}}}}}}};
    room.applyReceipts(*matrix::Event::parseBasic(raw, "!r:s"));
  };
  receipt("$5", "@me:s");
  EXPECT_FALSE(readTime(pointers(rows), room, "@me:s")) << "my own receipt tells nothing";
  receipt("$3", "@bo:s");
  const auto read = readTime(pointers(rows), room, "@me:s");
  ASSERT_TRUE(read);
  // The result is the timestamp of the missive Bo's receipt points at, not the receipt's own `ts`,
  // which is 1.
  EXPECT_EQ(*read, 300);

  // Same order as `rows`, newest first, so a run begins at its higher index: "$4" names the sender
  // and "$5" closes the run. With a read time of 300, my "$2" at 200 is read while "$4" and "$5"
  // are not; Bo's rows never count as read, even at or before 300.
  struct Expect {
    bool mine, sender, last, readBy;
  } group[] = {{true, false, true, false}, {true, true, false, false}, {false, true, true, false},
               {true, true, true, true},  {false, true, true, false}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    RowFlags f = rowFlags(rows, i, "@me:s", false, read);
    EXPECT_EQ(f.isMine, group[i].mine) << i;
    EXPECT_EQ(f.showSender, group[i].sender) << i;
    EXPECT_EQ(f.lastOfRun, group[i].last) << i;
    EXPECT_EQ(f.readByOthers, group[i].readBy) << i;
    EXPECT_FALSE(rowFlags(rows, i, "@me:s", true, read).showSender) << "never in a direct chat";
  }
}

TEST(ChatRows, TheReadMarkerGoesToTheNewestSyncedServerEvent) {
  std::vector<matrix::Event> events = {event("txn1", "m.room.message", "@me:s", 3), event("$2", "m.room.message", "@me:s", 2),
                                       event("$1", "m.room.message", "@bo:s", 1)};
  // Sent means the server took it but no sync has brought it back yet. The id already looks like a
  // server's, so checking the "$" alone would wrongly choose it.
  events[1].setStatus(matrix::SendStatus::Sent);
  const matrix::Event* target = readMarkerTarget(pointers(events));
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->eventId(), "$1") << "a local id and a not yet synced event are skipped";
  EXPECT_EQ(readMarkerTarget({}), nullptr);
}

TEST(ChatRows, ArrivalsAreOthersMissivesOfThisRoom) {
  const json edit = {{"msgtype", "m.text"}, {"body", "* x"}, {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$a"}}}};
  const json reaction = {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$a"}, {"key", "x"}}}};
  struct Case {
    matrix::Event e;
    bool arrival;
  } cases[] = {
      {event("$1", "m.room.message", "@bo:s", 1), true},
      {event("$2", "m.room.encrypted", "@bo:s", 1, {{"algorithm", "x"}}), true},
      {event("$3", "m.sticker", "@bo:s", 1, {{"body", "s"}}), true},
      {event("$4", "m.room.message", "@me:s", 1), false},
      {event("$5", "m.reaction", "@bo:s", 1, reaction), false},
      {event("$6", "m.room.message", "@bo:s", 1, edit), false},
      {event("$7", "m.call.invite", "@bo:s", 1, {{"call_id", "c"}}), false},
      {event("$8", "m.room.encrypted", "@bo:s", 1, sealed(reaction)), false},
      {event("$9", "m.room.encrypted", "@bo:s", 1, sealed(edit)), false},
      {event("$10", "m.room.encrypted", "@bo:s", 1, sealed({{"m.relates_to", {{"m.in_reply_to", {{"event_id", "$a"}}}}}})), true},
  };
  // A call invitation gets a row in the list but is no arrival. Sealed events are judged by their
  // clear relation: "$8" and "$9" are out, while "$10", a sealed reply, counts.
  for (const auto& c : cases) EXPECT_EQ(isArrival(c.e, "!r:s", "@me:s"), c.arrival) << c.e.eventId();
  // The first case was an arrival; only the room id differs here.
  EXPECT_FALSE(isArrival(cases[0].e, "!other:s", "@me:s"));
}

TEST(ChatRows, TheSealedBannerCountsEachMissiveOnceWithItsSealedReactionsAndEdits) {
  const json reactA = {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$a"}, {"key", "👍"}}}};
  const json editA = {{"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$a"}}}};
  const json reactB = {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$b"}, {"key", "👍"}}}};
  const json voteC = {{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", "$c"}}}};
  const json noTarget = {{"m.relates_to", {{"rel_type", "m.annotation"}, {"key", "👍"}}}};
  // Which events lack their key is the crypto session's business: here, all but "$b" and "$c".
  auto lacksKey = [](const matrix::Event& e) { return e.eventId() != "$b" && e.eventId() != "$c"; };
  auto count = [&](std::vector<matrix::Event> events) { return sealedMissiveCount(events, lacksKey); };
  const matrix::Event a = event("$a", "m.room.encrypted", "@bo:s", 1, sealed({}));
  const matrix::Event b = event("$b", "m.room.message", "@bo:s", 2);
  EXPECT_EQ(count({}), 0);
  EXPECT_EQ(count({a}), 1);
  // All four lack their key, but the reactions and the edit are counted under their target "$a",
  // the same id the missive counts under, so they collapse into one.
  EXPECT_EQ(count({a, event("$r1", "m.room.encrypted", "@bo:s", 3, sealed(reactA)),
                   event("$r2", "m.room.encrypted", "@me:s", 3, sealed(reactA)),
                   event("$e1", "m.room.encrypted", "@bo:s", 4, sealed(editA))}),
            1)
      << "a sealed missive with its sealed reactions and edit is one missive";
  // "$b" itself has its key and adds nothing; the one comes from "$r3", counted under its target.
  EXPECT_EQ(count({b, event("$r3", "m.room.encrypted", "@bo:s", 3, sealed(reactB))}), 1)
      << "a readable missive whose reaction is sealed still has something sealed";
  EXPECT_EQ(count({event("$r4", "m.room.encrypted", "@bo:s", 3, sealed(reactA))}), 1)
      << "a sealed reaction to a missive not loaded counts once";
  EXPECT_EQ(count({event("$v1", "m.room.encrypted", "@bo:s", 3, sealed(voteC)),
                   event("$v2", "m.room.encrypted", "@bo:s", 3, sealed(voteC))}),
            2)
      << "each sealed reference counts: its missive is the object it acts on, not a part of it";
  EXPECT_EQ(count({event("$n1", "m.room.encrypted", "@bo:s", 3, sealed(noTarget)),
                   event("$n2", "m.room.encrypted", "@bo:s", 3, sealed(noTarget))}),
            2)
      << "without a target each counts for itself";
}

TEST(ChatRows, JumpDurations) {
  EXPECT_EQ(jumpDurationMs(0), 250);
  EXPECT_EQ(jumpDurationMs(300), 250);
  EXPECT_EQ(jumpDurationMs(600), 300);
  // The values fit 200 ms plus a sixth of the distance, held between 250 and 900: 1003 / 6 is
  // 167.2, giving 367 once the fraction is dropped. 300 and 4200 are where the formula meets its
  // two bounds.
  EXPECT_EQ(jumpDurationMs(1003), 367);
  EXPECT_EQ(jumpDurationMs(4200), 900);
  EXPECT_EQ(jumpDurationMs(100000), 900);
}

TEST(ChatRows, DraftsLiveForTheProcessPerRoom) {
  // Drafts are reached through static calls and outlive a test, so each one left here is taken or
  // dropped before the end. The last argument says whether a rewrite was in progress.
  Drafts::leave("!a:s", "à finir", false);
  // Peeking leaves the draft in place, which is why the take that follows still finds it.
  EXPECT_EQ(Drafts::peek("!a:s"), "à finir");
  EXPECT_EQ(Drafts::take("!a:s"), "à finir");
  EXPECT_FALSE(Drafts::take("!a:s")) << "taken once";
  Drafts::leave("!a:s", "  texte avec espaces  ", false);
  EXPECT_EQ(Drafts::take("!a:s"), "  texte avec espaces  ") << "kept as typed";
  // A draft must be there first; otherwise the check after the rewrite would pass without proving
  // that the old one was dropped.
  Drafts::leave("!a:s", "brouillon", false);
  Drafts::leave("!a:s", "réécriture en cours", true);
  EXPECT_FALSE(Drafts::peek("!a:s")) << "leaving while rewriting drops the draft";
  Drafts::leave("!a:s", "brouillon", false);
  Drafts::leave("!a:s", " \n\t ", false);
  EXPECT_FALSE(Drafts::peek("!a:s")) << "only blanks drop it too";
  Drafts::leave("!b:s", "autre", false);
  EXPECT_FALSE(Drafts::peek("!a:s"));
  EXPECT_EQ(Drafts::take("!b:s"), "autre");
}

}  // namespace
}  // namespace brelo::chat
