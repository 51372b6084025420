// Hostile game records against what the cards and the live replays decide: forged reveals and
// plays, spins by non-members or of another wheel, huge option lists and invalid UTF-8. Each row
// adds its records to a decided wheel and a decided duel; none may crash, and none may change
// the wheel's verdict or the duel's hands and verdict as either player reads them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../services/games/event_fixtures.h"
#include "l10n/langue.h"
#include "matrix/room.h"
#include "matrix/timeline.h"
#include "screens/chifoumi/chifoumi_cards.h"
#include "screens/chifoumi/chifoumi_models.h"
#include "screens/wheel/wheel_cards.h"
#include "screens/wheel/wheel_cards_model.h"
#include "screens/wheel/wheel_motion.h"

using namespace brelo;
using namespace brelo::games::testing;
using brelo::games::Hand;
using brelo::matrix::Event;
using nlohmann::json;

namespace {

const std::string kAna = "@ana:brelo.test";    // wheel owner, chifoumi launcher
const std::string kBob = "@bob:brelo.test";    // opponent
const std::string kZoe = "@zoe:brelo.test";    // another member
const std::string kBanned = "@out:brelo.test";  // banned
const std::string kRoom = "!salon:brelo.test";

// Any id other than Ana's or Bob's falls through to "Zoé", so the duel verdicts below can only
// name Bob if the winner's own id is looked up.
std::string nameOf(const std::string& id) { return id == kAna ? "Ana" : id == kBob ? "Bob" : "Zoé"; }

// Sender and state_key are both the user, so each call describes one person's own membership, and
// the event id built from the user keeps the four records distinct. The parse result is
// dereferenced unchecked: the JSON must stay a valid event.
Event member(const std::string& user, const std::string& membership) {
  json raw = {{"event_id", "$m" + user}, {"sender", user},   {"origin_server_ts", 1},  {"type", "m.room.member"},
              {"state_key", user},       {"room_id", kRoom}, {"content", {{"membership", membership}}}};
  return *Event::parse(raw);
}

// The same block serves as the wheel's own content and as the copy embedded in each spin. Options
// are raw json so that a row can pass malformed text or a very long list.
json wheelBlock(json options, json title = "Dîner", json respin = false) {
  return {{"title", title}, {"options", options}, {"respin", respin}};
}
// A spin carries its own copy of the options next to the result, so a row can make the two
// disagree: with three options the valid results are 0 to 2, and a result of 3 points past the
// end.
Event spin(const std::string& id, const std::string& sender, std::int64_t ts, json result, json options,
           const std::string& wheelId = "$roue", json extra = json::object()) {
  json block = {{"wheel", wheelBlock(options)}, {"wheel_event_id", wheelId}, {"result", result},
                {"turns", 7},                   {"offset", 0.1},            {"duration_ms", 6500}};
  // Merged last, so extra replaces default keys of the same name: passing turns as 1e300 overrides
  // the 7 and leaves the result and the wheel id as they were.
  block.update(extra);
  return message(id, sender, ts, {{"msgtype", games::kWheelSpinType}, {"body", "spin"}, {games::kWheelType, block}});
}
// Hand and launcher are json rather than Hand and string, which lets a row write values that the
// typed API could not express. By default the play answers "$defi" and names Ana as launcher.
Event play(const std::string& id, const std::string& sender, std::int64_t ts, json hand, json launcher = kAna,
           const std::string& challenge = "$defi") {
  return message(id, sender, ts,
                 {{"msgtype", games::kChifoumiPlayType},
                  {"body", "joué"},
                  {games::kChifoumiType, {{"challenge_event_id", challenge}, {"launcher", launcher}, {"hand", hand}}}});
}
// The challenge id is written twice, in the relation and in the content, and both always agree
// here. Unlike spins and plays, this is a room event with a type of its own, not a message with a
// msgtype.
Event reveal(const std::string& id, const std::string& sender, std::int64_t ts, json hand, json key,
             const std::string& challenge = "$defi") {
  return roomEvent(id, sender, ts, games::kChifoumiRevealType,
                   {{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", challenge}}},
                    {"challenge_event_id", challenge},
                    {"hand", hand},
                    {"key", key}});
}

// Yields "o0" up to "o" followed by n - 1. With n = 100000, the result 99999 used below is the
// last valid index, so that row tests size and not range.
json manyOptions(std::size_t n) {
  json out = json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back("o" + std::to_string(i));
  return out;
}

}  // namespace

TEST(GamesHostileTest, HostileRecordsNeverCrashNorChangeAnOutcome) {
  // The verdicts are compared as French text further down, so the language must be set before any
  // card state is built.
  Langue::current().set("fr");
  // The sealed part goes into the challenge and the key into Ana's reveal at 400; the two must
  // come from the same seal for the duel to open.
  const games::HandSeal seal = games::sealHand(Hand::pierre);
  // Gives the rows a well-formed key that belongs to a different seal than the one in the
  // challenge.
  const games::HandSeal otherSeal = games::sealHand(Hand::ciseaux);
  // 0xff and 0xfe never occur in UTF-8, and 0xc3 needs a continuation byte, which 0x28 is not.
  const std::string bad = std::string("\xff\xfe\xc3\x28", 4);
  const json options = {"Pizza", "Crêpes", "Sushi"};

  struct Row {
    const char* what;
    std::vector<Event> events;
  };
  // The timestamps place each record around the base ones: the deciding spin and Bob's play are at
  // 200, Ana's reveal at 400. So 150 comes before the spin and the play, 250 before the reveal,
  // and 300 or 450 after. The rival results and hands differ from the expected ones in most rows,
  // so adopting one would change the text: result 2 would read Sushi instead of Crêpes.
  const std::vector<Row> rows = {
      {"nothing more", {}},
      // The wheel.
      {"a later spin by a member", {spin("$s2", kBob, 300, 2, options)}},
      {"an earlier spin by a banned user", {spin("$s0", kBanned, 150, 2, options)}},
      {"an earlier spin by a stranger", {spin("$s0", "@qui:ailleurs.test", 150, 2, options)}},
      {"an earlier spin of another wheel", {spin("$s0", kBob, 150, 2, options, "$autre")}},
      {"an earlier spin whose result is out of its copy", {spin("$s0", kBob, 150, 3, options)}},
      {"an earlier spin with a fractional result", {spin("$s0", kBob, 150, 1.0, options)}},
      {"a later spin with a huge copy", {spin("$s2", kBob, 300, 99999, manyOptions(100000))}},
      {"a later spin in invalid UTF-8", {spin("$s2", kBob, 300, 0, {bad, bad + "x"})}},
      {"an earlier spin naming a wheel in invalid UTF-8", {spin("$s0", kBob, 150, 0, options, bad)}},
      {"a later spin with wild numbers",
       {spin("$s2", kBob, 300, 2, options, "$roue", {{"turns", 1e300}, {"offset", "x"}, {"duration_ms", -5}})}},
      // The duel.
      {"a reveal by the opponent with a key of its own",
       {reveal("$r0", kBob, 250, "ciseaux", otherSeal.key)}},
      {"an earlier reveal by a third member", {reveal("$r0", kZoe, 250, "ciseaux", otherSeal.key)}},
      {"an earlier reveal of another hand with the true key", {reveal("$r0", kAna, 250, "ciseaux", seal.key)}},
      {"an earlier reveal in invalid UTF-8", {reveal("$r0", kAna, 250, bad, bad)}},
      {"an earlier reveal with a huge key", {reveal("$r0", kAna, 250, "pierre", std::string(1 << 20, 'A'))}},
      {"a second play by the opponent", {play("$p2", kBob, 450, "pierre")}},
      {"an earlier play by a third member", {play("$p0", kZoe, 150, "ciseaux")}},
      {"a later play naming another launcher", {play("$p2", kBob, 450, "ciseaux", kZoe)}},
      {"a play in invalid UTF-8", {play("$p0", kBob, 150, bad, bad)}},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new room for each row keeps one row's records from affecting the next.
    matrix::Room room(kRoom, kAna);
    room.setState(member(kAna, "join"));
    room.setState(member(kBob, "join"));
    room.setState(member(kZoe, "join"));
    // Banned is a recorded state, whereas the stranger of one row has no membership record at all;
    // the two cases are distinct.
    room.setState(member(kBanned, "ban"));
    room.setMembersLoaded(true);
    Event wheelEvent = message("$roue", kAna, 100,
                               {{"msgtype", games::kWheelType}, {"body", "roue"}, {games::kWheelType, wheelBlock(options)}});
    // The challenge holds only the sealed value, never the hand; pierre becomes readable through
    // the reveal that carries the key.
    Event challenge = message("$defi", kAna, 110,
                              {{"msgtype", games::kChifoumiType},
                               {"body", "défi"},
                               {games::kChifoumiType, {{"opponent", kBob}, {"sealed", seal.sealed}}}});
    Event answer = play("$p1", kBob, 200, "plume");
    std::vector<Event> events = {wheelEvent, challenge, spin("$s1", kZoe, 200, 1, options), answer,
                                 reveal("$r1", kAna, 400, "pierre", seal.key)};
    // Row events go last in the batch whatever their timestamp, so an "earlier" record is earlier
    // by its time only, not by its place in the list.
    events.insert(events.end(), row.events.begin(), row.events.end());
    room.timeline().appendLive(events, false, "");
    const matrix::Timeline& t = room.timeline();
    auto seen = [](const std::string&) { return true; };

    // The wheel's verdict stays its first member's spin.
    auto wheel = games::Wheel::fromEvent(wheelEvent);
    // ASSERT leaves the whole test, not just this row, and so protects the dereference below; the
    // EXPECT checks let the remaining rows run.
    ASSERT_TRUE(wheel);
    auto w = wheel::wheelCardState(wheelEvent, *wheel, &t, &room, kAna, seen, false);
    EXPECT_TRUE(w.decided);
    // Result 1 of Zoe's spin indexes Pizza, Crêpes, Sushi from zero, which gives Crêpes.
    EXPECT_EQ(w.lineText, "Verdict : Crêpes");
    EXPECT_FALSE(w.showButton);

    // The duel stays pierre against plume, won by Bob, for both players and a third member.
    auto c = games::ChifoumiChallenge::fromEvent(challenge);
    ASSERT_TRUE(c);
    // The time passed, 500, is later than every record, the latest being at 450. Plume beats
    // pierre, so Bob reads that he has won, while Ana and Zoe both read his name.
    for (const std::string& me : {kAna, kBob, kZoe}) {
      auto card = chifoumi::duelCardState(answer, challenge, &t, me, nameOf, seen, 500);
      // Must come before the hands are read through card.duel, which is filled only when there is
      // a duel to show.
      ASSERT_EQ(card.form, chifoumi::DuelCardState::Form::open) << me;
      EXPECT_EQ(card.duel->launcherHand, Hand::pierre);
      EXPECT_EQ(card.duel->opponentHand, Hand::plume);
      EXPECT_EQ(card.verdict, me == kBob ? "Tu gagnes ! 🎉" : "Bob gagne !");
      auto cc = chifoumi::challengeCardState(challenge, *c, &t, me, nameOf, 500);
      EXPECT_TRUE(cc.answered);
      EXPECT_FALSE(cc.showPlay);
    }
    // Every other play of the row shows no duel.
    for (const Event& e : row.events)
      if (games::ChifoumiPlay::fromEvent(e) || e.msgtype() == games::kChifoumiPlayType)
        EXPECT_FALSE(chifoumi::duelCardState(e, challenge, &t, kAna, nameOf, seen, 500).duel);

    // The live replays take only what is theirs, and a spin that reads stops inside its winner.
    const auto wheelReplay = wheel::wheelSpinReplay();
    const auto challengeReplay = chifoumi::chifoumiChallengeReplay();
    for (const Event& e : row.events) {
      // The expectation follows the parser alone: a spin that parses must match even if its sender
      // is banned or it names another wheel, since the choice of the deciding spin is checked
      // through the card above.
      const bool isSpin = games::WheelSpin::fromEvent(e).has_value();
      EXPECT_EQ(wheelReplay.matches(e, kAna), isSpin);
      EXPECT_FALSE(challengeReplay.matches(e, kAna));
      if (auto s = games::WheelSpin::fromEvent(e)) {
        wheel::WheelMotion motion(*s);
        // Ties the animation to the recorded result: whatever turns, offset and duration were
        // read, the final angle must fall in the segment of that index. Spins that do not parse
        // are skipped.
        EXPECT_EQ(motion.segmentAt(motion.finalAngle()), s->result);
      }
    }
  }
}
