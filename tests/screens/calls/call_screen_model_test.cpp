// What the call screen says and offers at each moment of a call.
#include <gtest/gtest.h>

#include "l10n/langue.h"
#include <glib.h>

#include "screens/calls/call_log_model.h"
#include "screens/calls/call_screen_model.h"

using namespace brelo;
using namespace brelo::calls;
using matrix::voip::CallState;
using std::chrono::seconds;

TEST(CallScreenModel, ElapsedTime) {
  EXPECT_EQ(elapsedText(seconds(0)), "00:00");
  EXPECT_EQ(elapsedText(seconds(9)), "00:09");
  EXPECT_EQ(elapsedText(seconds(3599)), "59:59");
  // The hours appear only from 3600 seconds on and are not padded, while minutes and seconds keep
  // two digits: 65 * 60 + 4 is 3904 seconds, that is 1 h, 5 min and 4 s.
  EXPECT_EQ(elapsedText(seconds(3600)), "1:00:00");
  EXPECT_EQ(elapsedText(seconds(65 * 60 + 4)), "1:05:04");
  // A negative duration is shown as zero.
  EXPECT_EQ(elapsedText(seconds(-5)), "00:00");
}

TEST(CallScreenModel, StatusTextOfEachState) {
  Langue::current().set("fr");
  struct Case {
    CallFacts facts;
    std::string text;
  };
  auto f = [](CallState s) {
    CallFacts facts;
    facts.state = s;
    facts.partnerName = "Zoé";
    return facts;
  };
  // Works on its own copy of the facts, so each row of the table changes only the fields it names
  // and no row affects another.
  auto with = [](CallFacts facts, auto change) {
    change(facts);
    return facts;
  };
  // The rows also fix which fact wins: carried replaces the incoming text while still Ringing,
  // slow replaces the plain connecting text, and busy goes before failed when both are set.
  // Connected without a connectedFor gives "En ligne" instead of a time.
  const std::vector<Case> cases = {
      {f(CallState::Ringing), "Appel entrant…"},
      {with(f(CallState::Ringing), [](CallFacts& c) { c.video = true; }), "Appel vidéo entrant…"},
      {with(f(CallState::Ringing), [](CallFacts& c) { c.carried = true; }), "Connexion…"},
      {f(CallState::WaitLocalMedia), "On appelle Zoé…"},
      {f(CallState::InviteSent), "On appelle Zoé…"},
      {f(CallState::Connecting), "Connexion…"},
      {with(f(CallState::Connecting), [](CallFacts& c) { c.slow = true; }), "Réseau lent, on insiste…"},
      {f(CallState::Connected), "En ligne"},
      {with(f(CallState::Connected), [](CallFacts& c) { c.connectedFor = seconds(9); }), "00:09"},
      {f(CallState::Ended), "Appel terminé"},
      {with(f(CallState::Ended), [](CallFacts& c) { c.failed = true; }), "Connexion impossible : rappelle"},
      {with(f(CallState::Ending), [](CallFacts& c) { c.busy = true; c.failed = true; }), "Zoé est déjà en communication"},
  };
  for (const auto& c : cases) EXPECT_EQ(callStatusText(c.facts), c.text) << matrix::voip::toString(c.facts.state);
  EXPECT_TRUE(incomingRinging(f(CallState::Ringing)));
  // The Ringing state alone is not enough: once carried is set, the call no longer counts as
  // ringing.
  EXPECT_FALSE(incomingRinging(with(f(CallState::Ringing), [](CallFacts& c) { c.carried = true; })));
}

TEST(CallScreenModel, InCallButtons) {
  Langue::current().set("fr");
  // Reduces the buttons to their ids, so one comparison checks both which are offered and their
  // order.
  auto ids = [](const std::vector<CallButton>& buttons) {
    std::vector<CallButtonId> out;
    for (const auto& b : buttons) out.push_back(b.id);
    return out;
  };
  // An audio call offers the video upgrade and adding someone; a camera call its camera.
  using enum CallButtonId;
  EXPECT_EQ(ids(inCallButtons({})), (std::vector{Microphone, Devices, GoVideo, Add, Subtitles, Conversation, HangUp}));
  InCallFacts camera;
  // With a local camera, Camera takes the place of GoVideo and Add, so seven buttons become six.
  camera.localCamera = true;
  camera.cameraMuted = true;
  camera.micMuted = true;
  auto buttons = inCallButtons(camera);
  EXPECT_EQ(ids(buttons), (std::vector{Microphone, Devices, Camera, Subtitles, Conversation, HangUp}));
  // The positions used here, 0 for the microphone and 2 for the camera, follow from the order
  // checked just above.
  EXPECT_EQ(buttons[0].label, "Micro coupé");
  EXPECT_TRUE(buttons[0].highlighted);
  EXPECT_EQ(buttons[2].label, "Caméra coupée");
  EXPECT_EQ(buttons.back().size, 52);
  // While ending, only the conversation stays enabled.
  InCallFacts ending;
  ending.ending = true;
  // HangUp is disabled too, since the hangup is already under way.
  for (const auto& b : inCallButtons(ending)) EXPECT_EQ(b.enabled, b.id == Conversation) << b.label;
}

// The call log's list: counts, day headers, filters, subtitles.
namespace {

// Builds the instant from local calendar fields, because the day headers and the "09:05" of the
// subtitle are expected in local time. GLib counts months from 1 and gives whole seconds, hence
// the factor 1000.
std::int64_t localMs(int year, int month, int day, int hour, int minute) {
  GDateTime* t = g_date_time_new_local(year, month, day, hour, minute, 0);
  const std::int64_t ms = g_date_time_to_unix(t) * 1000;
  g_date_time_unref(t);
  return ms;
}

// For an answered record, e minus a is exactly length, in milliseconds: 187000 is 187 seconds,
// shown as "3 min 7 s". An unanswered one leaves a, e and by as the constructor set them.
CallRecord record(const std::string& id, std::int64_t s, bool video, const std::string& from, bool answered,
                  std::int64_t length = 0) {
  CallRecord r(id, "!r:test");
  r.s = s;
  r.v = video;
  r.from = from;
  if (answered) {
    r.a = s + 1000;
    r.e = s + 1000 + length;
    r.by = from;
  }
  return r;
}

}  // namespace

TEST(CallLogModel, CountsDayHeadersFiltersAndSubtitles) {
  Langue::current().set("fr");
  const std::string me = "@me:test", other = "@friend:test";
  // A fixed present keeps today and yesterday the same whatever day the test runs.
  const std::int64_t now = localMs(2025, 3, 9, 12, 0);
  std::vector<CallRecord> records = {
      record("a1", localMs(2025, 3, 9, 9, 5), false, me, true, 187000),
      record("a2", localMs(2025, 3, 9, 10, 30), false, other, true, 42000),
      record("v1", localMs(2025, 3, 8, 20, 15), true, other, false),  // never answered: missed for me
      record("old", localMs(2025, 3, 7, 8, 0), false, me, true, 1000),
  };
  CallRecord undated("x", "!r:test");
  records.push_back(undated);  // without an invite time: never listed

  auto list = calls::callLogList(records, calls::CallLogFilter::all, me, now);
  // Five records go in and four are counted, as the undated one is left out of the counts as well.
  EXPECT_EQ(list.counts.all, 4u);
  EXPECT_EQ(list.counts.audio, 3u);
  EXPECT_EQ(list.counts.video, 1u);
  // Only v1 qualifies: a2 also comes from the other side but was answered.
  EXPECT_EQ(list.counts.missed, 1u);
  std::vector<std::string> shape;
  // A row is either a day header or a record, so the header is tested before the record is
  // dereferenced.
  for (const auto& row : list.rows) shape.push_back(row.dayHeader ? "# " + *row.dayHeader : row.record->c);
  // A header comes once per day, before its newest call: a2 at 10:30 precedes a1 at 09:05 although
  // a1 was given first. Days before yesterday show their date.
  EXPECT_EQ(shape, (std::vector<std::string>{"# Aujourd’hui", "a2", "a1", "# Hier", "v1", "# 07/03/2025", "old"}));
  EXPECT_EQ(calls::callLogSubtitle(*list.rows[2].record), "09:05 · 3 min 7 s");
  EXPECT_EQ(calls::callLogChip(calls::CallLogFilter::video, list.counts), "📹 Vidéo (1)");

  auto missed = calls::callLogList(records, calls::CallLogFilter::missed, me, now);
  // The two rows are the header of v1's day and v1 itself; days without a matching call get no
  // header.
  ASSERT_EQ(missed.rows.size(), 2u);
  EXPECT_EQ(missed.rows[1].record->c, "v1");
  auto video = calls::callLogList(records, calls::CallLogFilter::video, other, now);
  EXPECT_EQ(video.counts.missed, 0u);  // for the caller the unanswered call is not missed
  std::vector<CallRecord> answeredOnly = {records[0]};
  EXPECT_TRUE(calls::callLogList(answeredOnly, calls::CallLogFilter::missed, me, now).rows.empty());
}
