// The call history: records folded from call events, their outcomes, labels, icons and durations,
// the stored list (its order, its bound, a damaged one) and the merge of a timeline's records.

#include <gtest/gtest.h>

#include "kit/clock.h"
#include "kit/main_loop.h"
#include "l10n/langue.h"
#include "matrix/event.h"
#include "services/calls/call_history.h"

using namespace brelo;
using namespace std::chrono_literals;

namespace {

const std::string kMe = "@me:test";
const std::string kFriend = "@friend:test";
const std::int64_t kT0 = 1'700'000'000'000;
// Shared by the tests of this file, so an event's id depends on what ran before it; a check that
// needs one reads it back from the record.
int counter = 0;

// Goes through the real parser, so a record sees an event as parsing leaves it. The parse result
// is dereferenced at once: the arguments must make a valid event. `ts` is in milliseconds.
matrix::Event ev(const std::string& type, const std::string& sender, std::int64_t ts, nlohmann::json content,
                 const std::string& room = "!r:test") {
  nlohmann::json raw = {{"type", type},
                        {"sender", sender},
                        {"event_id", "$h" + std::to_string(++counter)},
                        {"origin_server_ts", ts},
                        {"room_id", room},
                        {"content", std::move(content)}};
  return *matrix::Event::parse(raw, room);
}
// Audio and video invites differ just by the m=video line in the SDP, which is what the record has
// to detect. Without `lifetime` the key is left out, so the record uses its default of 60000 ms.
nlohmann::json invite(const std::string& id, bool video = false, std::optional<int> lifetime = std::nullopt) {
  nlohmann::json c = {{"call_id", id}, {"offer", {{"type", "offer"}, {"sdp", video ? "v=0\nm=audio\nm=video" : "v=0\nm=audio"}}}};
  if (lifetime) c["lifetime"] = *lifetime;
  return c;
}
nlohmann::json hangup(const std::string& id, const std::string& reason = "user_hangup") {
  return {{"call_id", id}, {"reason", reason}};
}

// Each case folds its events into a fresh record, then reads the outcome and both labels at the
// case's `now`. The labels are compared as French text, hence the language set first.
TEST(CallRecord, OutcomesAndLabelsForBothSides) {
  Langue::current().set("fr");
  struct Case {
    const char* name;
    std::vector<matrix::Event> events;
    // Milliseconds, on the same scale as the events. It decides the cases with a lone invite: at
    // 61 s the default 60 s lifetime is over and the call is missed, while at 89 s a 90 s lifetime
    // still leaves it ringing.
    std::int64_t now;
    const char* caller;  // the label for the caller (kFriend placed every call)
    const char* callee;
    CallOutcome outcome;
  };
  // The pairs of cases mark the borders. Giving up after 3 s reads as cancelled for the caller and
  // after 6 s as unanswered, though the outcome is `cancelled` in both and the callee sees a
  // missed call. A reject wins even when it comes after the hang-up. An ICE failure makes the call
  // `failed` if nobody had answered, but leaves it `answered` otherwise. A later negotiate
  // offering video turns an audio call into a video call.
  const std::vector<Case> cases = {
      {"unanswered 61 s", {ev("m.call.invite", kFriend, kT0, invite("a"))}, kT0 + 61000, "Appel audio sans réponse",
       "Appel audio manqué", CallOutcome::missed},
      {"ringing at 30 s", {ev("m.call.invite", kFriend, kT0, invite("a"))}, kT0 + 30000, "Appel audio en cours…",
       "Appel audio en cours…", CallOutcome::ringing},
      {"lifetime 90 s", {ev("m.call.invite", kFriend, kT0, invite("a", false, 90000))}, kT0 + 89000,
       "Appel audio en cours…", "Appel audio en cours…", CallOutcome::ringing},
      {"invite timeout",
       {ev("m.call.invite", kFriend, kT0, invite("a")), ev("m.call.hangup", kFriend, kT0 + 60000, hangup("a", "invite_timeout"))},
       kT0 + 70000, "Appel audio sans réponse", "Appel audio manqué", CallOutcome::missed},
      {"caller gives up after 3 s",
       {ev("m.call.invite", kFriend, kT0, invite("a")), ev("m.call.hangup", kFriend, kT0 + 3000, hangup("a"))}, kT0 + 9000,
       "Appel audio annulé", "Appel audio manqué", CallOutcome::cancelled},
      {"caller gives up after 6 s",
       {ev("m.call.invite", kFriend, kT0, invite("a")), ev("m.call.hangup", kFriend, kT0 + 6000, hangup("a"))}, kT0 + 9000,
       "Appel audio sans réponse", "Appel audio manqué", CallOutcome::cancelled},
      {"callee rejects",
       {ev("m.call.invite", kFriend, kT0, invite("a")), ev("m.call.reject", kMe, kT0 + 2000, {{"call_id", "a"}})}, kT0 + 9000,
       "Appel audio refusé", "Appel audio refusé par toi", CallOutcome::rejected},
      {"reject after a hang-up",
       {ev("m.call.invite", kFriend, kT0, invite("a")), ev("m.call.hangup", kFriend, kT0 + 2000, hangup("a")),
        ev("m.call.reject", kMe, kT0 + 3000, {{"call_id", "a"}})},
       kT0 + 9000, "Appel audio refusé", "Appel audio refusé par toi", CallOutcome::rejected},
      {"answered then ICE failed",
       {ev("m.call.invite", kFriend, kT0, invite("a")), ev("m.call.answer", kMe, kT0 + 2000, {{"call_id", "a"}}),
        ev("m.call.hangup", kMe, kT0 + 9000, hangup("a", "ice_failed"))},
       kT0 + 9000, "Appel audio émis", "Appel audio reçu", CallOutcome::answered},
      {"unanswered ICE failure",
       {ev("m.call.invite", kFriend, kT0, invite("a")), ev("m.call.hangup", kMe, kT0 + 2000, hangup("a", "ice_failed"))},
       kT0 + 9000, "Appel audio interrompu", "Appel audio interrompu", CallOutcome::failed},
      {"video added by a negotiate",
       {ev("m.call.invite", kFriend, kT0, invite("a")), ev("m.call.answer", kMe, kT0 + 1000, {{"call_id", "a"}}),
        ev("m.call.negotiate", kFriend, kT0 + 2000, {{"call_id", "a"}, {"description", {{"type", "offer"}, {"sdp", "m=video"}}}})},
       kT0 + 9000, "Appel vidéo émis", "Appel vidéo reçu", CallOutcome::answered},
  };
  for (const auto& c : cases) {
    CallRecord r("a", "!r:test");
    // Order matters here: `apply` folds one event at a time, and its result is left to the next
    // test.
    for (const auto& e : c.events) r.apply(e);
    EXPECT_EQ(r.outcome(c.now), c.outcome) << c.name;
    EXPECT_EQ(r.label(kFriend, c.now), c.caller) << c.name;
    EXPECT_EQ(r.label(kMe, c.now), c.callee) << c.name;
  }
}

// `apply` returns true when the event is taken into the record and false when it changes nothing,
// which the stored fields confirm further down.
TEST(CallRecord, OnlyTheFirstAnswerAndHangupCountAndIconsFollowTheOutcome) {
  CallRecord r("a", "!r:test");
  EXPECT_TRUE(r.apply(ev("m.call.invite", kMe, kT0, invite("a"))));
  EXPECT_TRUE(r.apply(ev("m.call.answer", kFriend, kT0 + 1000, {{"call_id", "a"}})));
  EXPECT_FALSE(r.apply(ev("m.call.answer", kFriend, kT0 + 2000, {{"call_id", "a"}})));
  EXPECT_TRUE(r.apply(ev("m.call.hangup", kFriend, kT0 + 188000, hangup("a"))));
  // The second hang-up has another sender and another reason, so `by` and `why` would show it if
  // it had replaced the first.
  EXPECT_FALSE(r.apply(ev("m.call.hangup", kMe, kT0 + 190000, hangup("a", "user_busy"))));
  // ICE candidates belong to the call but carry nothing that the record keeps.
  EXPECT_FALSE(r.apply(ev("m.call.candidates", kMe, kT0, {{"call_id", "a"}})));
  EXPECT_EQ(*r.a, kT0 + 1000);
  EXPECT_EQ(*r.by, kFriend);
  EXPECT_EQ(*r.why, "user_hangup");
  // The duration runs from the answer, not from the invite: 188000 - 1000 = 187000 ms, which is 3
  // min 7 s.
  EXPECT_EQ(formatCallDuration(*r.duration()), "3 min 7 s");
  EXPECT_EQ(r.icon(kMe), CallIcon::made);
  EXPECT_EQ(r.icon(kFriend), CallIcon::received);
  CallRecord missed("b", "!r:test");
  missed.apply(ev("m.call.invite", kFriend, kT0, invite("b")));
  // 70 s is past the default lifetime of 60 s, so the lone invite counts as missed. The same
  // record gives each side its own icon, and it is a missed call for the callee but not for the
  // caller.
  EXPECT_EQ(missed.icon(kMe, kT0 + 70000), CallIcon::missed);
  EXPECT_EQ(missed.icon(kFriend, kT0 + 70000), CallIcon::missedOutgoing);
  EXPECT_TRUE(missed.isMissedFor(kMe, kT0 + 70000));
  EXPECT_FALSE(missed.isMissedFor(kFriend, kT0 + 70000));
}

// From one hour on, the seconds are dropped and the minutes padded to two digits: 3725 s is 1 h 2
// min 5 s, written "1 h 02".
TEST(CallRecord, DurationsAndCallIds) {
  EXPECT_EQ(formatCallDuration(59s), "59 s");
  EXPECT_EQ(formatCallDuration(61s), "1 min 1 s");
  EXPECT_EQ(formatCallDuration(3725s), "1 h 02");
  EXPECT_EQ(formatCallDuration(3900s), "1 h 05");
  EXPECT_EQ(formatCallDuration(42s), "42 s");
  // A call id must be a string, and the event must be a call event: a number in a hang-up and a
  // string in a room message both give none.
  EXPECT_FALSE(callIdOf(ev("m.call.hangup", kMe, kT0, {{"call_id", 12}})));
  EXPECT_FALSE(callIdOf(ev("m.room.message", kMe, kT0, {{"call_id", "x"}})));
  EXPECT_EQ(callIdOf(ev("m.call.hangup", kMe, kT0, {{"call_id", "x"}})), "x");
}

// The comparison is on text, so it fixes the key order as well as the values. Fields not yet known
// are written as null rather than left out, and `inv`, the invite's event id, is taken from the
// record because it varies with the counter.
TEST(CallRecord, StoredFormKeepsEveryKeyInOrder) {
  CallRecord r("a", "!r:test");
  r.apply(ev("m.call.invite", kFriend, kT0, invite("a", true)));
  EXPECT_EQ(r.toJson().dump(),
            R"({"c":"a","r":"!r:test","from":"@friend:test","s":1700000000000,"v":true,"l":60000,"a":null,"e":null,"by":null,"why":null,"rej":false,"inv":")" +
                *r.inv + R"("})");
  // nlohmann::json sorts its keys, so the parsed object has lost the stored order; the equal dumps
  // show that reading goes by name and that `toJson` restores the order.
  auto back = CallRecord::fromJson(nlohmann::json::parse(r.toJson().dump()));
  EXPECT_EQ(back.toJson().dump(), r.toJson().dump());
}

// A history over a store held in memory, under a clock that moves when a test advances it.
// `history` is declared last and so destroyed first, while the clock and the fields its store
// callbacks use still exist.
struct HistoryTest : ::testing::Test {
  kit::FakeClock clock;
  kit::ClockOverride useClock{clock};
  // What the store holds; empty until a test fills it or a save writes it. A test that needs a
  // stored list must set it before `load()`.
  std::optional<std::string> kept;
  int writes = 0;
  std::unique_ptr<CallHistory> history = std::make_unique<CallHistory>();
  void SetUp() override {
    // The first callback reads the store, the second writes it. The writer takes its text by
    // value, so the coroutine owns it.
    history->setStore({[this] { return kept; },
                       [this](std::string text) -> kit::Task<void> {
                         kept = std::move(text);
                         ++writes;
                         co_return;
                       }});
  }
};

// The second event comes at 1 s. At 2.5 s nothing is written, though a delay counted from the
// first event would have ended at 2 s; at 3.1 s, 2.1 s after the last event, the single write is
// there.
TEST_F(HistoryTest, ABurstOfEventsIsSavedOnceTwoSecondsAfterTheLast) {
  history->load();
  history->note(ev("m.call.invite", kFriend, kT0, invite("a")));
  clock.advance(1s);
  history->note(ev("m.call.answer", kMe, kT0 + 1000, {{"call_id", "a"}}));
  clock.advance(1500ms);
  kit::runPending();
  EXPECT_EQ(writes, 0);
  clock.advance(600ms);
  kit::runPending();
  EXPECT_EQ(writes, 1);
  auto list = nlohmann::json::parse(*kept);
  ASSERT_EQ(list.size(), 1u);
  // The one write holds the record as the last event left it, with the answer's time.
  EXPECT_EQ(list[0]["a"], kT0 + 1000);
}

TEST_F(HistoryTest, TheListIsCutToTheNewestAndAStoredListReadsUpToItsDamage) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (int i = 0; i < 450; ++i) {
    CallRecord r("c" + std::to_string(i), "!r:test");
    // Starts lie one second apart, so the order is strict; the list is stored oldest first, the
    // reverse of the order expected after a save.
    r.s = kT0 + i * 1000;
    list.push_back(r.toJson());
  }
  CallRecord undated("undated", "!r:test");
  list.push_back(undated.toJson());
  kept = list.dump();
  history->load();
  // Loading does not cut the list: all 450 dated records and the undated one are there until the
  // save.
  EXPECT_EQ(history->order().size(), 451u);
  kit::runUntilDone(history->saveNow());
  auto saved = nlohmann::json::parse(*kept);
  ASSERT_EQ(saved.size(), 400u);
  // Newest first, 400 records run from c449 to c50 (449 - 399 = 50). The undated record is cut
  // too, so it ranks behind the dated ones.
  EXPECT_EQ(saved[0]["c"], "c449");
  EXPECT_EQ(saved[399]["c"], "c50");
  EXPECT_EQ(history->order().size(), 400u);

  // Damaged: the third element has no call id; the first two stay.
  auto damaged = nlohmann::ordered_json::array({list[0], list[1], {{"r", "!r:test"}}, list[3]});
  kept = damaged.dump();
  auto other = std::make_unique<CallHistory>();
  other->setStore({[this] { return kept; }, {}});
  other->load();
  // The fourth element is sound but is not read either: reading stops at the damage instead of
  // skipping it.
  EXPECT_EQ(other->order().size(), 2u);
  // Hostile stored texts load nothing and throw nothing.
  for (std::string text : {"", "{", "[1,2", "\"x\"", "[{\"c\":\"a\",\"r\":\"b\",\"s\":1e400}]",
                           "[{\"c\":\"a\",\"r\":\"b\",\"s\":99999999999999999}]", "[{\"c\":\"a\",\"r\":\"b\",\"from\":7}]"}) {
    kept = text;
    // A new history for each text, so that nothing loaded from one can hide the result of the
    // next.
    CallHistory h;
    h.setStore({[this] { return kept; }, {}});
    EXPECT_NO_THROW(h.load()) << text;
    EXPECT_TRUE(h.order().empty()) << text;
  }
}

TEST_F(HistoryTest, TimelineRecordsAreMergedOnlyWithTheirInvite) {
  history->load();
  std::vector<matrix::Event> events = {
      ev("m.call.hangup", kFriend, kT0 + 5000, hangup("a")), ev("m.call.invite", kFriend, kT0, invite("a")),
      ev("m.call.hangup", kFriend, kT0 + 5000, hangup("orphan")), ev("m.room.message", kFriend, kT0, {{"body", "x"}})};
  // Oldest first: the invite before the hang-up, whatever the list's order.
  auto built = callRecordsOf(events);
  // One record per call id: "a" and "orphan". The room message makes none.
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(*built.at("a").e, kT0 + 5000);
  EXPECT_EQ(*built.at("a").s, kT0);
  history->merge(built);
  ASSERT_NE(history->record("a"), nullptr);
  // Its hang-up came without an invite, so the merge leaves it out although `callRecordsOf` built
  // a record for it.
  EXPECT_EQ(history->record("orphan"), nullptr);
  // The first merge's save is still waiting for its delay here, so one write is expected once 3 s
  // have passed.
  const int before = writes;
  history->merge(built);  // the same again: nothing to save
  clock.advance(3s);
  kit::runPending();
  EXPECT_EQ(writes, before + 1);
  // recordOf of an unknown call: a fresh record, not stored.
  auto r = history->recordOf(ev("m.call.invite", kFriend, kT0, invite("new")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->from, kFriend);
  EXPECT_EQ(history->record("new"), nullptr);
}

}  // namespace
