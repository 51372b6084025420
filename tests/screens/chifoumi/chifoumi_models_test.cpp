// Chifoumi's screens decided without widgets: the picker, the verdicts, the rematch race, the
// cards (a duel whose launcher never reveals expiring on the kit's fake clock), and the hand art.
#include <gtest/gtest.h>

#include <cairomm/surface.h>

#include <set>

#include "../../services/games/event_fixtures.h"
#include "kit/clock.h"
#include "kit/errors.h"
#include "kit/main_loop.h"
#include "l10n/langue.h"
#include "matrix/timeline.h"
#include "screens/chifoumi/chifoumi_models.h"
#include "screens/chifoumi/hand_art.h"

using namespace brelo;
using namespace brelo::chifoumi;
using namespace brelo::games::testing;
using brelo::games::Hand;
using brelo::matrix::Event;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Ana launches and Bob answers in nearly every test, and Zoé stands for anyone outside the duel.
// The builders below take Ana as the default launcher and Bob as the default opponent.
const std::string kAna = "@ana:brelo.test";  // launcher
const std::string kBob = "@bob:brelo.test";  // opponent
const std::string kZoe = "@zoe:brelo.test";  // a third member

// Handed to the models as their name lookup. An id that is neither Ana's nor Bob's falls through
// to "Zoé", so a mistyped id shows up as her name instead of failing.
std::string nameOf(const std::string& id) { return id == kAna ? "Ana" : id == kBob ? "Bob" : "Zoé"; }

// `extra` is merged last, so it can add a key such as `rematch_of` or replace one of the two base
// keys. Its default has to be an empty object: a default-built json is null, and `update` throws
// on anything that is not an object.
Event challengeEvent(const std::string& id, const std::string& sealed, std::int64_t ts = 100,
                     const std::string& launcher = kAna, const std::string& opponent = kBob, json extra = json::object()) {
  json b = {{"opponent", opponent}, {"sealed", sealed}};
  b.update(extra);
  return message(id, launcher, ts, {{"msgtype", games::kChifoumiType}, {"body", "défi"}, {games::kChifoumiType, b}});
}

// The hand is raw json and not a `Hand`, which lets the hostile-input test send numbers, null or
// broken strings through the same path. The launcher named in the content is Ana whatever the
// sender, so a play forged by Zoé differs from a real one by its sender alone.
Event playEvent(const std::string& id, const std::string& sender, std::int64_t ts, json hand,
                const std::string& challenge = "$defi") {
  return message(id, sender, ts,
                 {{"msgtype", games::kChifoumiPlayType},
                  {"body", "joué"},
                  {games::kChifoumiType, {{"challenge_event_id", challenge}, {"launcher", kAna}, {"hand", hand}}}});
}

// The challenge is named twice, in the relation and in the content, and both come from the same
// argument so they cannot disagree. Hand and key are raw json for the same reason as in
// `playEvent`.
Event revealEvent(const std::string& id, const std::string& sender, std::int64_t ts, json hand, json key,
                  const std::string& challenge = "$defi") {
  return roomEvent(id, sender, ts, games::kChifoumiRevealType,
                   {{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", challenge}}},
                    {"challenge_event_id", challenge},
                    {"hand", hand},
                    {"key", key}});
}

// Each request is dated 900, so timestamps cannot separate two rivals in the race test. They
// differ by sender, event id and order of delivery.
Event rematchEvent(const std::string& id, const std::string& sender, const std::string& challenge = "$defi") {
  return roomEvent(id, sender, 900, games::kChifoumiRematchType,
                   {{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", challenge}}},
                    {"challenge_event_id", challenge},
                    {"body", "✊ Revanche !"}});
}

}  // namespace

// The language is process-wide state and one test switches it to English. Resetting it on both
// sides keeps the French expectations valid in whatever order the tests run.
class ChifoumiModelsTest : public ::testing::Test {
 protected:
  void SetUp() override { Langue::current().set("fr"); }
  void TearDown() override { Langue::current().set("fr"); }
};

TEST_F(ChifoumiModelsTest, TheCountdownShowsTheHandsThenWaitsForAPick) {
  kit::FakeClock clock;
  // Installed before the countdown is spawned, so that its waits are taken on the fake clock.
  // Being declared after the clock, the override is destroyed before it.
  kit::ClockOverride use(clock);
  std::vector<Hand> sent;
  PickerModel m([&](Hand h) -> kit::Task<void> {
    sent.push_back(h);
    co_return;
  });
  int ticks = 0;
  // Declared after the model and `ticks`, so the scope goes away first and the countdown does not
  // outlive what it refers to.
  kit::TaskScope scope;
  scope.spawn(m.countdown([&] { ++ticks; }), "test");
  EXPECT_EQ(m.step(), -1);
  // The pick completes without calling the sender: it is dropped, not queued, as the single hand
  // found in `sent` at the end confirms.
  kit::runUntilDone(m.pick(Hand::plume));  // nothing can be picked during the countdown
  EXPECT_TRUE(sent.empty());
  // The checks land just after the step changes: 520 ms gives step 0, 1560 ms in total gives step
  // 2, and 2080 ms gives step 3, where picking opens.
  clock.advance(520ms);
  EXPECT_EQ(m.step(), 0);
  EXPECT_EQ(countdownText(0), "Pierre…");
  clock.advance(1040ms);
  EXPECT_EQ(m.step(), 2);
  EXPECT_EQ(countdownText(2), "Ciseaux !");
  clock.advance(520ms);
  EXPECT_EQ(m.step(), 3);
  EXPECT_EQ(ticks, 3);  // the fourth step makes no sound
  EXPECT_EQ(m.line(), "Choisis ton coup");
  clock.advance(60s);
  EXPECT_EQ(m.step(), 3);  // nothing is picked for the user
  kit::runUntilDone(m.pick(Hand::plume));
  EXPECT_EQ(sent, std::vector<Hand>{Hand::plume});
  EXPECT_TRUE(m.busy());  // the owner closes the show
  // Once the hand has gone out there is nothing left to cancel. The model stays busy after
  // success, unlike after a failure, which gives the buttons back.
  EXPECT_FALSE(m.canCancel());
  EXPECT_EQ(m.line(), "Envoi…");
  // The text is looked up on each call, so the switch takes effect at once. TearDown puts French
  // back.
  Langue::current().set("en");
  EXPECT_EQ(countdownText(1), "Feather…");
}

TEST_F(ChifoumiModelsTest, AFailedPickGivesTheButtonsBackWithTheError) {
  kit::FakeClock clock;
  kit::ClockOverride use(clock);
  // Captured by reference, so one model can see its first send fail and its second succeed.
  bool fail = true;
  PickerModel m([&](Hand) -> kit::Task<void> {
    if (fail) throw std::runtime_error("réseau coupé");
    co_return;
  });
  kit::TaskScope scope;
  // The tick callback is optional: a null one must not stop the steps from advancing.
  scope.spawn(m.countdown(nullptr), "test");
  // Just past the 2080 ms at which the countdown reaches step 3. Any earlier and the pick would be
  // ignored, leaving no error to check.
  clock.advance(2100ms);
  // The sender's exception does not escape the pick. It becomes the error line, with the
  // exception's own text after the French prefix, and `busy` falls back to false so the user can
  // try again.
  kit::runUntilDone(m.pick(Hand::pierre));
  EXPECT_FALSE(m.busy());
  EXPECT_EQ(m.error(), "Ton coup n’a pas pu être envoyé : réseau coupé");
  fail = false;
  kit::runUntilDone(m.pick(Hand::pierre));
  EXPECT_FALSE(m.error().has_value());  // a new pick clears the error line
  // A width of 300 gives 76. By 402 the size has reached 110, and it is still 110 at 1280, so wide
  // windows do not get larger buttons.
  EXPECT_DOUBLE_EQ(handButtonSize(300), 76);
  EXPECT_DOUBLE_EQ(handButtonSize(402), 110);
  EXPECT_DOUBLE_EQ(handButtonSize(1280), 110);
}

TEST_F(ChifoumiModelsTest, VerdictsAsEachOneReadsThem) {
  // The order is challenge id, launcher, opponent, launcher's hand, opponent's hand. Here Ana's
  // plume beats Bob's pierre; swapping the last two values would reverse every verdict below.
  games::ChifoumiDuel won{"$defi", kAna, kBob, Hand::plume, Hand::pierre};
  EXPECT_EQ(verdictFor(won, kAna, nameOf).headline, "Tu gagnes ! 🎉");
  EXPECT_EQ(verdictFor(won, kBob, nameOf).headline, "Perdu… 🪶");
  EXPECT_EQ(verdictFor(won, kZoe, nameOf).headline, "Ana gagne ! 🎉");
  // The headline depends on who is reading, while the second line describes the two hands.
  EXPECT_EQ(verdictFor(won, kZoe, nameOf).line, "La plume enveloppe la pierre");
  EXPECT_TRUE(lostBy(won, kBob));
  EXPECT_FALSE(lostBy(won, kAna));
  // Not having won is not the same as having lost: `lostBy` is false for an onlooker and, further
  // down, for both hands being equal.
  EXPECT_FALSE(lostBy(won, kZoe));
  games::ChifoumiDuel tie{"$defi", kAna, kBob, Hand::ciseaux, Hand::ciseaux};
  EXPECT_EQ(verdictFor(tie, kBob, nameOf).headline, "Égalité ! 🤝");
  EXPECT_EQ(verdictFor(tie, kBob, nameOf).line, "Les deux ont joué les ciseaux");
  EXPECT_FALSE(lostBy(tie, kBob));
}

TEST_F(ChifoumiModelsTest, TheRematchRaceIsWonByTheFirstRequestOfAPlayer) {
  // Sealing yields the `sealed` value that goes into the challenge and the `key` that only a
  // reveal carries. This test needs just the first, because it supplies the outcome by hand.
  auto seal = games::sealHand(Hand::pierre);
  auto challenge = *games::ChifoumiChallenge::fromEvent(challengeEvent("$defi", seal.sealed));
  // Built directly instead of computed from a timeline, so the race is tested apart from the rules
  // that decide a duel.
  games::DuelStatus decided;
  decided.stage = games::DuelStage::decided;
  decided.duel = games::ChifoumiDuel{"$defi", kAna, kBob, Hand::pierre, Hand::ciseaux};

  RevealModel bob(challenge, kBob);
  EXPECT_EQ(bob.other(), kAna);
  bob.update(decided);
  // The duel is already decided here, but the button would give the result away before the hands
  // have been shown. It needs both the decided duel and `setRevealed`.
  EXPECT_FALSE(bob.showRematchButton());  // not before the reveal
  bob.setRevealed();
  EXPECT_TRUE(bob.showRematchButton());
  // Asking opens the picker straight away, before any request has come back from the room. The
  // race is settled only by the events that follow.
  bob.askRematch();
  EXPECT_EQ(bob.screen(), RevealModel::Screen::rematchPicker);
  // A third member's request, or one naming another duel, takes no part in the race.
  bob.onEvent(rematchEvent("$r0", kZoe));
  // Right player, wrong duel: this request differs from the winning one in the challenge it names,
  // as Zoé's differs in its sender.
  bob.onEvent(rematchEvent("$r1", kAna, "$autre"));
  EXPECT_FALSE(bob.rematchSender());
  // Ana's request came first: Bob waits for her challenge.
  bob.onEvent(rematchEvent("$r2", kAna));
  // Bob's own request arrives second and does not replace Ana's. Having lost the race, he leaves
  // the picker he had opened and waits, which keeps the two players from each launching a rematch.
  bob.onEvent(rematchEvent("$r3", kBob));
  EXPECT_EQ(bob.rematchSender(), kAna);
  EXPECT_EQ(bob.screen(), RevealModel::Screen::waitingRematch);
  // A rematch challenge to somebody else, or of another duel, changes nothing; Ana's turns the
  // view into the picker that answers it.
  auto seal2 = games::sealHand(Hand::plume);
  // Each of these three challenges is wrong in exactly one way: the first is addressed to Zoé, the
  // second continues another duel, the third is launched by Zoé. A check on launcher, opponent or
  // `rematch_of` that went missing would let one of them through.
  bob.onEvent(challengeEvent("$c1", seal2.sealed, 950, kAna, kZoe, {{"rematch_of", "$defi"}}));
  bob.onEvent(challengeEvent("$c2", seal2.sealed, 950, kAna, kBob, {{"rematch_of", "$autre"}}));
  bob.onEvent(challengeEvent("$c3", seal2.sealed, 950, kZoe, kBob, {{"rematch_of", "$defi"}}));
  EXPECT_EQ(bob.screen(), RevealModel::Screen::waitingRematch);
  bob.onEvent(challengeEvent("$c4", seal2.sealed, 960, kAna, kBob, {{"rematch_of", "$defi"}}));
  EXPECT_EQ(bob.screen(), RevealModel::Screen::answerRematch);
  // The model keeps the accepted challenge itself, since the picker now has to answer "$c4" and
  // not the original "$defi".
  EXPECT_EQ(bob.rematchChallenge()->eventId, "$c4");

  // A third member never gets the button.
  RevealModel zoe(challenge, kZoe);
  // Zoé gets the same decided and revealed duel as Bob did, so only her not being a player can
  // explain the missing button.
  zoe.update(decided);
  zoe.setRevealed();
  EXPECT_FALSE(zoe.showRematchButton());
  // A failed request returns the view to the duel.
  RevealModel ana(challenge, kAna);
  ana.update(decided);
  ana.setRevealed();
  ana.askRematch();
  // Without this way back, a request that never reached the room would leave Ana in a picker for a
  // rematch nobody knows about.
  ana.rematchFailed();
  EXPECT_EQ(ana.screen(), RevealModel::Screen::duel);
}

TEST_F(ChifoumiModelsTest, TheChallengeCardSaysWhoChallengedWhom) {
  auto seal = games::sealHand(Hand::pierre);
  Event c = challengeEvent("$defi", seal.sealed);
  auto challenge = *games::ChifoumiChallenge::fromEvent(c);
  // The card looks for an answer in this timeline, so the same challenge event gives different
  // cards before and after the play is appended.
  matrix::Timeline t;
  t.appendLive({c}, false, "");
  // The last argument is the current time in milliseconds. The challenge is dated 100 and read at
  // 200, far too early for expiry to play a part.
  EXPECT_EQ(challengeCardState(c, challenge, &t, kBob, nameOf, 200).sentence, "Ana te défie au chifoumi !");
  EXPECT_TRUE(challengeCardState(c, challenge, &t, kBob, nameOf, 200).showPlay);
  EXPECT_EQ(challengeCardState(c, challenge, &t, kAna, nameOf, 200).sentence, "Tu as défié Bob. Son coup se fait attendre…");
  EXPECT_FALSE(challengeCardState(c, challenge, &t, kAna, nameOf, 200).showPlay);
  EXPECT_EQ(challengeCardState(c, challenge, &t, kZoe, nameOf, 200).sentence, "Ana défie Bob. En attente de son coup…");
  // A copy of the challenge still on its way to the server. Bob, who gets the play button for the
  // sent event, gets none here.
  Event sending = c;
  sending.setStatus(matrix::SendStatus::Sending);
  EXPECT_FALSE(challengeCardState(sending, challenge, &t, kBob, nameOf, 200).showPlay);
  // Bob's answer closes the challenge for all readers: the sentence changes and the button goes,
  // although no hand has been revealed yet.
  t.appendLive({playEvent("$p", kBob, 300, "ciseaux")}, false, "");
  auto answered = challengeCardState(c, challenge, &t, kAna, nameOf, 400);
  EXPECT_EQ(answered.sentence, "Tu as défié Bob. Duel joué !");
  EXPECT_FALSE(answered.showPlay);
  EXPECT_EQ(challengeCardState(c, challenge, &t, kBob, nameOf, 400).sentence, "Ana a défié toi. Duel joué !");
}

TEST_F(ChifoumiModelsTest, ThePlayCardFromHiddenToOpenAndNeverForAForgedAnswer) {
  // Ana's sealed plume meets Bob's pierre, so the expected verdict once opened is a win for Ana.
  auto seal = games::sealHand(Hand::plume);
  Event c = challengeEvent("$defi", seal.sealed);
  Event p = playEvent("$p", kBob, 300, "pierre");
  matrix::Timeline t;
  t.appendLive({c, p}, false, "");
  std::set<std::string> seen;
  // Reads `seen` by reference, so inserting an id later changes the next card without building
  // anything again.
  auto isSeen = [&](const std::string& id) { return seen.count(id) > 0; };
  // Waiting for the launcher's reveal: nobody sees a verdict.
  for (const auto& me : {kAna, kBob, kZoe}) {
    auto s = duelCardState(p, c, &t, me, nameOf, isSeen, 400);
    // The waiting form comes before any question of who is reading: even the two players get no
    // duel, though Bob's hand is already public.
    EXPECT_EQ(s.form, DuelCardState::Form::waiting) << me;
    EXPECT_FALSE(s.duel) << me;
  }
  EXPECT_EQ(duelCardState(p, c, &t, kBob, nameOf, isSeen, 400).subtitle, "Le coup scellé de Ana se dévoile…");
  // A forged reveal (a third member's) changes nothing; the launcher's opens the duel.
  t.appendLive({revealEvent("$faux", kZoe, 350, "plume", seal.key)}, false, "");
  EXPECT_EQ(duelCardState(p, c, &t, kBob, nameOf, isSeen, 400).form, DuelCardState::Form::waiting);
  // Same hand and same key as Zoé's attempt, so the sender alone makes this one count. It also
  // shows that the earlier forgery did not use up the single reveal.
  t.appendLive({revealEvent("$r", kAna, 360, "plume", seal.key)}, false, "");
  auto bob = duelCardState(p, c, &t, kBob, nameOf, isSeen, 400);
  EXPECT_EQ(bob.form, DuelCardState::Form::open);
  EXPECT_EQ(bob.verdict, "Ana gagne !");
  EXPECT_EQ(bob.subtitle, "Ana contre Bob");
  // The launcher sees the hidden form until the duel was replayed for her.
  auto ana = duelCardState(p, c, &t, kAna, nameOf, isSeen, 400);
  // The duel is decided for Bob at this same moment. Only Ana's card holds it back, so that she
  // discovers the result by replaying it.
  EXPECT_EQ(ana.form, DuelCardState::Form::hidden);
  EXPECT_EQ(ana.title, "Bob a joué ! 🎯");
  EXPECT_EQ(ana.link, "▶ Découvrir le chifoumi");
  // The replay is remembered under the play's event id, not the challenge's.
  seen.insert("$p");
  EXPECT_EQ(duelCardState(p, c, &t, kAna, nameOf, isSeen, 400).verdict, "Tu gagnes ! 🎉");
  // A play by someone else than the opponent, or a second answer, never opens a duel.
  Event forged = playEvent("$p2", kZoe, 310, "plume");
  // Bob is the right sender this time, but "$p" at 300 came before this answer at 320. If a second
  // answer counted, he could change his hand after seeing the reveal.
  Event second = playEvent("$p3", kBob, 320, "ciseaux");
  t.appendLive({forged, second}, false, "");
  // The timeline holds a valid reveal by now, yet the forged card stays closed: a decided
  // challenge does not open every play that names it.
  EXPECT_EQ(duelCardState(forged, c, &t, kBob, nameOf, isSeen, 400).form, DuelCardState::Form::hidden);
  EXPECT_FALSE(duelCardState(second, c, &t, kBob, nameOf, isSeen, 400).duel);
  // Without the challenge loaded, nothing is decided either.
  EXPECT_FALSE(duelCardState(p, std::nullopt, &t, kBob, nameOf, isSeen, 400).duel);
}

TEST_F(ChifoumiModelsTest, ADuelWhoseLauncherNeverRevealsEndsExpiredOnBothSides) {
  kit::FakeClock clock;
  kit::ClockOverride use(clock);
  auto seal = games::sealHand(Hand::ciseaux);
  // Events are dated from the fake wall clock because expiry compares their timestamps with the
  // time passed to the card.
  const std::int64_t now = clock.wallNowMs();
  Event c = challengeEvent("$defi", seal.sealed, now);
  Event p = playEvent("$p", kBob, now + 1000, "plume");
  auto challenge = *games::ChifoumiChallenge::fromEvent(c);
  matrix::Timeline t;
  t.appendLive({c, p}, false, "");
  auto isSeen = [](const std::string&) { return false; };
  // The clock is read inside the lambda, so each check uses the time reached by the latest
  // advance.
  auto at = [&](const std::string& me) {
    return duelCardState(p, c, &t, me, nameOf, isSeen, clock.wallNowMs());
  };
  // The play is dated one second after the start, so at this point it is one second short of the
  // limit. Two more seconds put it one second past, and the two checks bracket the change.
  clock.advance(std::chrono::milliseconds(games::kChifoumiRevealLimitMs));
  EXPECT_EQ(at(kBob).form, DuelCardState::Form::waiting);
  clock.advance(2s);
  EXPECT_EQ(at(kBob).form, DuelCardState::Form::expired);
  EXPECT_EQ(at(kBob).subtitle, "Duel expiré : Ana n’a jamais dévoilé son coup.");
  // `isSeen` answers false for everything, which elsewhere gives the launcher the hidden form.
  // Expiry takes precedence, as there is no duel to discover.
  EXPECT_EQ(at(kAna).form, DuelCardState::Form::expired);
  EXPECT_EQ(at(kAna).subtitle, "Duel expiré : ton coup n’a jamais été dévoilé.");
  // The challenge card keeps this text in its own field, apart from the sentence, and it must
  // match the play card word for word.
  EXPECT_EQ(challengeCardState(c, challenge, &t, kAna, nameOf, clock.wallNowMs()).expiredLine,
            "Duel expiré : ton coup n’a jamais été dévoilé.");
  EXPECT_EQ(challengeCardState(c, challenge, &t, kBob, nameOf, clock.wallNowMs()).expiredLine,
            "Duel expiré : Ana n’a jamais dévoilé son coup.");
  // A reveal sent now comes too late: the duel stays expired.
  t.appendLive({revealEvent("$tard", kAna, clock.wallNowMs(), "ciseaux", seal.key)}, false, "");
  EXPECT_EQ(at(kBob).form, DuelCardState::Form::expired);
  // The reveal view reads the same.
  RevealModel bob(challenge, kBob);
  // The status comes from the same timeline, late reveal included, so the view cannot show a duel
  // that the cards call expired.
  bob.update(games::duelStatus(challenge, t, clock.wallNowMs()));
  EXPECT_TRUE(bob.expired());
  EXPECT_FALSE(bob.duel());
}

TEST_F(ChifoumiModelsTest, HostilePlaysAndRevealsNeverCrashTheCards) {
  auto seal = games::sealHand(Hand::pierre);
  Event c = challengeEvent("$defi", seal.sealed);
  // Lengths are given for the broken strings, which are not valid UTF-8; nlohmann's `dump` throws
  // on such text by default, so any code that serialises a hand would fail here. "Pierre" checks
  // that the case matters.
  std::vector<json> hands = {"pierre", "Pierre", 3, nullptr, json::array(), std::string("\xff\xfe", 2),
                             std::string(100000, 'x')};
  std::vector<json> keys = {seal.key, "", 12, std::string("\xc3\x28", 2), std::string(100000, 'A'), json::object()};
  // Everything counts as already seen, so a hidden form cannot mask a duel that opened wrongly.
  auto isSeen = [](const std::string&) { return true; };
  for (const auto& h : hands)
    for (const auto& k : keys) {
      // A new timeline for each of the 42 pairs (7 hands by 6 keys). In a shared one, the first
      // answer would shadow those that follow.
      matrix::Timeline t;
      Event p = playEvent("$p", kBob, 200, h);
      t.appendLive({c, p, revealEvent("$r", kAna, 300, h, k)}, false, "");
      // Getting past this call without an exception is the first thing tested, for all the pairs.
      auto s = duelCardState(p, c, &t, kBob, nameOf, isSeen, 400);
      // Only the one true reveal of a well-formed play opens the duel, with the sealed hand.
      if (s.duel) {
        EXPECT_EQ(h, json("pierre"));
        EXPECT_EQ(k, json(seal.key));
        EXPECT_EQ(s.duel->launcherHand, Hand::pierre);
      }
    }
}

TEST_F(ChifoumiModelsTest, TheThreeHandsAreDrawnApart) {
  std::vector<std::vector<unsigned char>> pictures;
  for (Hand h : {Hand::pierre, Hand::plume, Hand::ciseaux}) {
    auto s = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 100, 100);
    auto cr = Cairo::Context::create(s);
    paintHand(cr, h, 100);
    // Cairo may hold back drawing, so the surface is flushed before its bytes are read directly.
    s->flush();
    std::vector<unsigned char> bytes(s->get_data(), s->get_data() + s->get_stride() * 100);
    int painted = 0;
    // Each pixel takes four bytes and, on a little-endian machine, the fourth is alpha. A new
    // surface is fully transparent, so a non-zero alpha marks a pixel the drawing touched, out of
    // 10000.
    for (std::size_t i = 3; i < bytes.size(); i += 4) painted += bytes[i] > 0;
    EXPECT_GT(painted, 800) << games::handName(h);   // a real drawing, not a dot
    EXPECT_LT(painted, 10000) << games::handName(h);  // not a filled square
    pictures.push_back(std::move(bytes));
  }
  EXPECT_NE(pictures[0], pictures[1]);
  EXPECT_NE(pictures[1], pictures[2]);
  // The stone is grey where it rests; the scissors' handles are orange at the bottom.
  auto s = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 100, 100);
  auto cr = Cairo::Context::create(s);
  paintHand(cr, Hand::ciseaux, 100);
  s->flush();
  // Row 80, column 75. With a stride of 400 bytes for 100 pixels, that is 80 × 400 + 75 × 4 = byte
  // 32300. The bytes there run blue, green, red, alpha on a little-endian machine.
  const unsigned char* px = s->get_data() + 80 * s->get_stride() + (66 + 9) * 4;  // right ring, at its right
  EXPECT_GT(px[2], 200);  // red
  EXPECT_LT(px[0], 100);  // little blue
}
