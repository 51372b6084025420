// The wheel creation form and the wheel cards, decided without widgets.
#include <gtest/gtest.h>

#include <glib.h>

#include <set>

#include "../../services/games/event_fixtures.h"
#include "kit/errors.h"
#include "kit/main_loop.h"
#include "l10n/langue.h"
#include "matrix/matrix_error.h"
#include "matrix/room.h"
#include "matrix/timeline.h"
#include "screens/wheel/wheel_cards_model.h"
#include "screens/wheel/wheel_create_model.h"

using namespace brelo;
using namespace brelo::wheel;
using namespace brelo::games::testing;
using brelo::matrix::Event;
using nlohmann::json;

namespace {

const std::string kMe = "@moi:brelo.test";
const std::string kBob = "@bob:brelo.test";

// What the form handed over for sending. While failWith is set, a send throws it and records
// nothing.
struct Sent {
  std::vector<games::Wheel> wheels;
  std::exception_ptr failWith;
};

// The returned function keeps a reference to sent, so sent must outlive the model; the tests
// declare it first for that reason.
WheelCreateModel::Send recorder(Sent& sent) {
  return [&sent](games::Wheel w) -> kit::Task<void> {
    if (sent.failWith) std::rethrow_exception(sent.failWith);
    sent.wheels.push_back(std::move(w));
    co_return;
  };
}

// A wheel written by kMe at time 100. The status is a setting on the event, not part of its
// content, so it is applied after message() has built it.
Event wheelEvent(bool respin, const std::string& id = "$roue", brelo::matrix::SendStatus status = brelo::matrix::SendStatus::Synced) {
  json block = {{"title", "Dîner"}, {"options", {"Pizza", "Crêpes", "Sushi"}}, {"respin", respin}};
  Event e = message(id, kMe, 100, {{"msgtype", games::kWheelType}, {"body", "roue"}, {games::kWheelType, block}});
  e.setStatus(status);
  return e;
}

// A spin carries its own copy of the wheel besides the wheel's event id. The result is an index
// from 0 into the options, so 1 is "Crêpes" with the defaults. The copy has respin true even when
// the tested wheel has it false; such a spin still decides a one-shot wheel.
Event spinEvent(const std::string& id, const std::string& sender, std::int64_t ts, int result,
                const std::string& wheelId = "$roue", json options = {"Pizza", "Crêpes", "Sushi"}) {
  json block = {{"wheel", {{"title", "Dîner"}, {"options", options}, {"respin", true}}},
                {"wheel_event_id", wheelId},
                {"result", result},
                {"turns", 7},
                {"offset", 0.1},
                {"duration_ms", 6500}};
  return message(id, sender, ts, {{"msgtype", games::kWheelSpinType}, {"body", "spin"}, {games::kWheelType, block}});
}

// A membership is a state event whose state_key is the user concerned. The user is also written as
// the sender, even for a ban. The id joins user and membership, so two states of one user get
// different ids.
Event member(const std::string& user, const std::string& membership) {
  json raw = {{"event_id", "$m" + user + membership}, {"sender", user},       {"origin_server_ts", 1},
              {"type", "m.room.member"},             {"state_key", user},     {"content", {{"membership", membership}}},
              {"room_id", "!salon:brelo.test"}};
  return *Event::parse(raw);
}

}  // namespace

class WheelCreateModelTest : public ::testing::Test {
 protected:
  void SetUp() override { Langue::current().set("fr"); }
};

// A new form has two empty fields, so the added one has index 2. With no choice filled in, the
// preview falls back to two emojis; once two are, it shows the same list that is sent. A blank
// question is sent as an empty title, for which label() gives "PelsotWheel".
TEST_F(WheelCreateModelTest, BlankChoicesAreLeftOutAndTheOthersTrimmed) {
  Sent sent;
  WheelCreateModel m(recorder(sent));
  EXPECT_EQ(m.previewOptions(), (std::vector<std::string>{"\U0001F54A\uFE0F", "\U0001F3A1"}));
  m.addOption();
  m.setOption(0, "Pizza");
  m.setOption(1, "   ");
  m.setOption(2, "  Sushi ");
  EXPECT_EQ(m.texts(), (std::vector<std::string>{"Pizza", "Sushi"}));
  EXPECT_EQ(m.previewOptions(), m.texts());
  m.setQuestion("   ");
  EXPECT_TRUE(kit::runUntilDone(m.send()));
  ASSERT_EQ(sent.wheels.size(), 1u);
  EXPECT_EQ(sent.wheels[0].options, (std::vector<std::string>{"Pizza", "Sushi"}));
  EXPECT_EQ(sent.wheels[0].title, "");
  EXPECT_EQ(sent.wheels[0].label(), "PelsotWheel");
  EXPECT_TRUE(sent.wheels[0].respin);
  EXPECT_TRUE(m.sending());  // the page closes while still sending
}

// The second field stays blank and does not count, which leaves one choice. The refusal comes
// before the send function is called, and sending() stays false so the user can correct the form.
TEST_F(WheelCreateModelTest, FewerThanTwoChoicesSendNothing) {
  Sent sent;
  WheelCreateModel m(recorder(sent));
  m.setOption(0, "Pizza");
  EXPECT_FALSE(kit::runUntilDone(m.send()));
  EXPECT_EQ(m.error(), "Il faut au moins deux choix sur la roue.");
  EXPECT_TRUE(sent.wheels.empty());
  EXPECT_FALSE(m.sending());
}

TEST_F(WheelCreateModelTest, AddingRemovingAndCounting) {
  Sent sent;
  WheelCreateModel m(recorder(sent));
  // Two fields are the minimum, so neither can be removed until a third exists.
  EXPECT_FALSE(m.canRemove());
  EXPECT_EQ(m.addLabel(), "Ajouter un choix (2/20)");
  m.addOption();
  EXPECT_TRUE(m.canRemove());
  m.setOption(2, "Trois");
  EXPECT_EQ(m.hint(2), "Choix 3 (emojis bienvenus 🍕)");
  // The fields were "", "" and "Trois". Removing the first moves "Trois" from index 2 to 1, and
  // its hint goes from 3 to 2.
  m.removeOption(0);
  EXPECT_EQ(m.options(), (std::vector<std::string>{"", "Trois"}));
  EXPECT_EQ(m.hint(1), "Choix 2 (emojis bienvenus 🍕)");  // renumbered
  while (m.canAdd()) m.addOption();
  EXPECT_EQ(m.options().size(), 20u);
  // At the limit of 20 a further call is ignored, even without asking canAdd() first.
  m.addOption();
  EXPECT_EQ(m.options().size(), 20u);
}

// The limit counts characters as a reader sees them. Forty families are 200 code points; a limit
// counted in code points would have kept only eight.
TEST_F(WheelCreateModelTest, ChoicesKeepFortyCharactersAsSeen) {
  Sent sent;
  WheelCreateModel m(recorder(sent));
  std::string emojis;
  for (int i = 0; i < 45; ++i) emojis += "👩‍👩‍👧";  // one family each, five code points
  m.setOption(0, emojis);
  EXPECT_EQ(visibleLength(m.options()[0]), 40u);
  m.setOption(1, std::string(50, 'a'));
  EXPECT_EQ(m.options()[1], std::string(40, 'a'));
  // Invalid UTF-8 becomes valid text, never a crash.
  m.setOption(1, std::string("\xff\xfe ok", 5));
  EXPECT_TRUE(g_utf8_validate(m.options()[1].c_str(), -1, nullptr));
}

TEST_F(WheelCreateModelTest, TheSwitchAndAFailedSend) {
  Sent sent;
  WheelCreateModel m(recorder(sent));
  EXPECT_EQ(m.respinSubtitle(), "Chacun peut la refaire tourner autant qu’il veut");
  m.setRespin(false);
  EXPECT_EQ(m.respinSubtitle(), "Un seul tirage : le verdict est sans appel");
  m.setOption(0, "A");
  m.setOption(1, "B");
  sent.failWith = std::make_exception_ptr(matrix::MatrixError(403, "M_FORBIDDEN", "interdit"));
  // The server's message ends up in the error text, and sending() falls back to false, which is
  // what lets the second send below go through.
  EXPECT_FALSE(kit::runUntilDone(m.send()));
  EXPECT_EQ(m.error(), "La roue n’a pas pu être envoyée : interdit");
  EXPECT_FALSE(m.sending());
  EXPECT_EQ(m.options()[0], "A");  // the fields keep their content
  sent.failWith = nullptr;
  EXPECT_TRUE(kit::runUntilDone(m.send()));
  EXPECT_FALSE(sent.wheels.back().respin);
}

class WheelCardsModelTest : public ::testing::Test {
 protected:
  void SetUp() override { Langue::current().set("fr"); }
  std::set<std::string> seen;
  // Reads the set at the time of the call, so a test marks a spin as watched by inserting its id
  // and then computes the state again.
  IsSeen isSeen = [this](const std::string& id) { return seen.count(id) > 0; };
};

TEST_F(WheelCardsModelTest, AWheelThatMayBeSpunAgain) {
  matrix::Timeline t;
  Event w = wheelEvent(true);
  t.appendLive({w}, false, "");
  // The card state is computed afresh from the timeline at each call. A null room means no member
  // list to filter by, so Bob's spin counts below although no membership is set up.
  auto s = wheelCardState(w, *games::Wheel::fromEvent(w), &t, nullptr, kMe, isSeen, false);
  EXPECT_EQ(s.buttonLabel, "Tourner");
  EXPECT_TRUE(s.buttonEnabled);
  EXPECT_EQ(s.line, WheelCardState::Line::none);
  EXPECT_EQ(s.countText, "3 choix");

  t.appendLive({spinEvent("$s1", kMe, 200, 1)}, false, "");
  s = wheelCardState(w, *games::Wheel::fromEvent(w), &t, nullptr, kMe, isSeen, false);
  EXPECT_EQ(s.buttonLabel, "Relancer");
  EXPECT_EQ(s.line, WheelCardState::Line::none);  // one spin: no line

  // Bob's spin is now the newest and its result is hidden behind a link. Once $s2 is in the seen
  // set, the same call names the result: index 2, "Sushi".
  t.appendLive({spinEvent("$s2", kBob, 300, 2)}, false, "");
  s = wheelCardState(w, *games::Wheel::fromEvent(w), &t, nullptr, kMe, isSeen, false);
  EXPECT_EQ(s.line, WheelCardState::Line::link);  // Bob's newest spin, not watched here
  EXPECT_EQ(s.lineText, "▶ La roue a tourné : clique pour voir");
  seen.insert("$s2");
  s = wheelCardState(w, *games::Wheel::fromEvent(w), &t, nullptr, kMe, isSeen, false);
  EXPECT_EQ(s.line, WheelCardState::Line::last);
  EXPECT_EQ(s.lineText, "Dernier tirage : Sushi");
  EXPECT_TRUE(s.showButton);
  // The last argument alone switches the button off; the wheel and its spins are the same as in
  // the call before.
  EXPECT_FALSE(wheelCardState(w, *games::Wheel::fromEvent(w), &t, nullptr, kMe, isSeen, true).buttonEnabled);
}

TEST_F(WheelCardsModelTest, AOneShotWheelIsDecidedByItsFirstSpin) {
  matrix::Timeline t;
  Event w = wheelEvent(false);
  t.appendLive({w}, false, "");
  auto s = wheelCardState(w, *games::Wheel::fromEvent(w), &t, nullptr, kMe, isSeen, false);
  EXPECT_EQ(s.buttonLabel, "Tourner");
  EXPECT_EQ(s.countText, "3 choix · un seul tirage");

  // One spin decides the wheel and removes the button, but the verdict stays behind a link until
  // this user has watched it.
  t.appendLive({spinEvent("$s1", kBob, 200, 0)}, false, "");
  s = wheelCardState(w, *games::Wheel::fromEvent(w), &t, nullptr, kMe, isSeen, false);
  EXPECT_TRUE(s.decided);
  EXPECT_FALSE(s.showButton);
  EXPECT_EQ(s.line, WheelCardState::Line::link);
  seen.insert("$s1");
  // Later spins (at the same moment, or a client that spins anyway) never overturn it; nor does a
  // spin whose copy of the wheel differs, nor one of another wheel.
  t.appendLive({spinEvent("$s2", kMe, 300, 2), spinEvent("$s3", kBob, 400, 1, "$roue", {"X", "Y"}),
                spinEvent("$s4", kBob, 150, 2, "$autre")},
               false, "");
  s = wheelCardState(w, *games::Wheel::fromEvent(w), &t, nullptr, kMe, isSeen, false);
  // $s4 has the earliest time, 150 against 200 for $s1, but it names the wheel $autre. The verdict
  // stays with $s1, whose result 0 is "Pizza".
  EXPECT_EQ(s.line, WheelCardState::Line::verdict);
  EXPECT_EQ(s.lineText, "Verdict : Pizza");
  // Three of the four spins are listed, yet only the first one decides: being in the list does not
  // give a spin a say in the verdict.
  EXPECT_EQ(s.spins.size(), 3u);
}

TEST_F(WheelCardsModelTest, SpinsOfNonMembersDoNotCount) {
  matrix::Room room("!salon:brelo.test", kMe);
  room.setState(member(kMe, "join"));
  room.setState(member(kBob, "leave"));
  room.setState(member("@banni:brelo.test", "ban"));
  // With the list marked as loaded, @qui, who has no membership event at all, is treated as a
  // stranger.
  room.setMembersLoaded(true);
  Event w = wheelEvent(false);
  room.timeline().appendLive({w, spinEvent("$intrus", "@banni:brelo.test", 150, 2),
                              spinEvent("$inconnu", "@qui:brelo.test", 160, 2), spinEvent("$bob", kBob, 200, 1)},
                             false, "");
  // Without this the line would be the link to Bob's spin instead of the verdict.
  seen.insert("$bob");
  auto s = wheelCardState(w, *games::Wheel::fromEvent(w), &room.timeline(), &room, kMe, isSeen, false);
  // Both refused spins come before Bob's and have result 2, so counting either would have made the
  // verdict "Sushi".
  EXPECT_EQ(s.spins.size(), 1u);
  EXPECT_EQ(s.lineText, "Verdict : Crêpes");  // Bob was a member when he spun
}

// A spin refers to its wheel by event id, so the button waits for the wheel to be sent. Sent is
// enough; it need not be Synced.
TEST_F(WheelCardsModelTest, AWheelNotYetSentCannotBeSpun) {
  matrix::Timeline t;
  for (auto status : {matrix::SendStatus::Sending, matrix::SendStatus::Error}) {
    Event w = wheelEvent(true, "$roue", status);
    EXPECT_FALSE(wheelCardState(w, *games::Wheel::fromEvent(w), &t, nullptr, kMe, isSeen, false).buttonEnabled);
  }
  Event sent = wheelEvent(true, "$roue", matrix::SendStatus::Sent);
  EXPECT_TRUE(wheelCardState(sent, *games::Wheel::fromEvent(sent), &t, nullptr, kMe, isSeen, false).buttonEnabled);
}

TEST_F(WheelCardsModelTest, TheSpinCardHidesOthersResultsUntilWatched) {
  // The user's own spin counts as seen although $s1 is not in the set.
  Event mine = spinEvent("$s1", kMe, 200, 1, "$roue", {"Pizza", "Crêpes"});
  auto s = wheelSpinCardState(mine, *games::WheelSpin::fromEvent(mine), kMe, isSeen);
  EXPECT_TRUE(s.seen);
  EXPECT_EQ(s.heading, "🎡 Dîner");
  EXPECT_EQ(s.result, "La roue a désigné : Crêpes");
  EXPECT_EQ(s.link, "▶ Revoir le lancer");
  // Until it is watched, another user's spin gives away neither the result nor the wheel's title.
  Event bobs = spinEvent("$s2", kBob, 200, 0);
  s = wheelSpinCardState(bobs, *games::WheelSpin::fromEvent(bobs), kMe, isSeen);
  EXPECT_FALSE(s.seen);
  EXPECT_EQ(s.heading, "🎡 Un PelsotWheel a été lancé.");
  EXPECT_FALSE(s.result);
  EXPECT_EQ(s.link, "▶ Clique pour voir");
  seen.insert("$s2");
  EXPECT_TRUE(wheelSpinCardState(bobs, *games::WheelSpin::fromEvent(bobs), kMe, isSeen).seen);
}
