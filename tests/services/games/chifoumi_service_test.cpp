// Chifoumi: hands, the sealed hand and its reveal, who may answer and reveal, and the seals kept.
#include <gtest/gtest.h>

#include <set>

#include "event_fixtures.h"
#include "kit/main_loop.h"
#include "matrix/timeline.h"
#include "services/games/chifoumi_service.h"

using namespace brelo::games;
using namespace brelo::games::testing;
using brelo::kit::runUntilDone;
using brelo::matrix::Event;
using nlohmann::json;

namespace {

const std::string kAna = "@ana:brelo.test";  // launcher
const std::string kBob = "@bob:brelo.test";  // opponent
// Neither launcher nor opponent of the duels built here, so a play, reveal or rematch request she
// sends must be refused.
const std::string kZoe = "@zoe:brelo.test";

// Builds the launcher's challenge. The extra fields are merged last, so they can add a field such
// as rematch_of or replace the opponent or the seal with a malformed value.
Event challengeEvent(const std::string& id, const std::string& sealed, std::int64_t ts = 100, json extra = json::object()) {
  json b = {{"opponent", kBob}, {"sealed", sealed}};
  b.update(extra);
  return message(id, kAna, ts, {{"msgtype", kChifoumiType}, {"body", "défi"}, {kChifoumiType, b}});
}

// Builds an answer. The hand is raw JSON so that a case can pass a wrong spelling or a number, and
// the player who answers is named only by the sender.
Event playEvent(const std::string& id, const std::string& sender, std::int64_t ts, json hand,
                const std::string& challenge = "$defi") {
  return message(id, sender, ts,
                 {{"msgtype", kChifoumiPlayType},
                  {"body", "joué"},
                  {kChifoumiType, {{"challenge_event_id", challenge}, {"launcher", kAna}, {"hand", hand}}}});
}

// Builds a reveal as an event of its own type rather than a message. The challenge id goes both in
// the relation and in challenge_event_id, always with the same value.
Event revealEvent(const std::string& id, const std::string& sender, std::int64_t ts, json hand, json key,
                  const std::string& challenge = "$defi") {
  return roomEvent(id, sender, ts, kChifoumiRevealType,
                   {{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", challenge}}},
                    {"challenge_event_id", challenge},
                    {"hand", hand},
                    {"key", key}});
}

// The events go in exactly as listed, so the order of the vector stands for the order of arrival,
// whatever their timestamps say.
brelo::matrix::Timeline timelineOf(const std::vector<Event>& events) {
  brelo::matrix::Timeline t;
  t.appendLive(events, false, "");
  return t;
}

}  // namespace

TEST(ChifoumiTest, HandsAndWhoBeatsWhom) {
  EXPECT_EQ(handByName("pierre"), Hand::pierre);
  EXPECT_EQ(handByName("ciseaux"), Hand::ciseaux);
  // Names are matched exactly: a capital, a trailing space or an empty text gives no hand rather
  // than a near match.
  for (const char* bad : {"Pierre", "PLUME", "", "pierre ", "rock"}) EXPECT_FALSE(handByName(bad).has_value()) << bad;
  // JSON that is not a text gives no hand instead of throwing, even a list that holds a valid
  // name.
  for (json bad : {json(0), json(nullptr), json::array({"pierre"})}) EXPECT_FALSE(handFromJson(bad).has_value());
  EXPECT_EQ(handFromJson(json("plume")), Hand::plume);

  // An empty winner stands for a tie.
  struct Case {
    Hand launcher, opponent;
    std::optional<std::string> winner;
  };
  const Case cases[] = {
      {Hand::pierre, Hand::pierre, std::nullopt}, {Hand::plume, Hand::pierre, kAna},
      {Hand::pierre, Hand::plume, kBob},          {Hand::pierre, Hand::ciseaux, kAna},
      {Hand::ciseaux, Hand::plume, kAna},         {Hand::plume, Hand::ciseaux, kBob},
  };
  for (const auto& c : cases) {
    ChifoumiDuel d{"$defi", kAna, kBob, c.launcher, c.opponent};
    EXPECT_EQ(d.winner(), c.winner) << handName(c.launcher) << " vs " << handName(c.opponent);
    if (c.winner) {
      // The winning hand has to follow the winner's seat: with plume against pierre Ana wins and
      // it is the launcher's plume, with pierre against plume Bob wins and it is the opponent's
      // plume.
      EXPECT_EQ(d.winningHand(), *c.winner == kAna ? c.launcher : c.opponent);
    }
  }
  ChifoumiDuel won{"$defi", kAna, kBob, Hand::plume, Hand::pierre};
  EXPECT_EQ(chifoumiDuelBody(won, "Ana", "Bob"), "✊ Chifoumi : Ana (plume) contre Bob (pierre), Ana gagne !");
  ChifoumiDuel tie{"$defi", kAna, kBob, Hand::ciseaux, Hand::ciseaux};
  EXPECT_EQ(chifoumiDuelBody(tie, "Ana", "Bob"), "✊ Chifoumi : Ana (ciseaux) contre Bob (ciseaux), égalité !");
  EXPECT_EQ(handHow(Hand::plume), "La plume enveloppe la pierre");
}

TEST(ChifoumiTest, TheSealHidesTheHandUntilItsKeyIsRevealed) {
  // Fresh random bytes at every sealing: the same hand never gives the same text, and nothing in
  // the text opens without the key.
  std::set<std::string> texts;
  for (int i = 0; i < 50; ++i) {
    HandSeal s = sealHand(Hand::plume);
    // insert reports false for a text already in the set, so a single repeat among the 50 seals of
    // the same hand fails here.
    EXPECT_TRUE(texts.insert(s.sealed).second);
    // Base64 writes 3 bytes as 4 characters, so 44 characters are 11 groups and the length is the
    // same at every sealing.
    EXPECT_EQ(s.sealed.size(), 44u);
    // Opening takes the seal, the hand and the key together: the right key with another hand is
    // refused just like a wrong key.
    EXPECT_TRUE(sealOpens(s.sealed, Hand::plume, s.key));
    EXPECT_FALSE(sealOpens(s.sealed, Hand::pierre, s.key));
    EXPECT_FALSE(sealOpens(s.sealed, Hand::ciseaux, s.key));
    for (Hand h : {Hand::pierre, Hand::plume, Hand::ciseaux}) {
      EXPECT_FALSE(sealOpens(s.sealed, h, ""));
      // The key comes from a fresh seal of the same hand h. When h is plume the hand is right, so
      // the refusal rests on the key alone.
      EXPECT_FALSE(sealOpens(s.sealed, h, sealHand(h).key));
    }
    ASSERT_EQ(s.sealed.find("plume"), std::string::npos);
  }

  HandSeal s = sealHand(Hand::pierre);
  std::string flipped = s.key;
  // Changes one character for another Base64 letter: A becomes B, anything else becomes A. The key
  // keeps its length and alphabet, so it is refused for its value and not for its form.
  flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
  const std::pair<std::string, std::string> malformed[] = {
      {s.sealed, flipped},                          // another key
      {s.sealed, s.key + "A"},                      // a key too long
      {s.sealed, s.key.substr(0, 20)},              // truncated
      {s.sealed, std::string(24, '\xff')},          // not Base64 (nor UTF-8)
      {s.sealed.substr(0, 40), s.key},              // a shorter seal
      {"AAAAAAAAAAAAAAAAAA==", s.key},              // the length of a 13-byte seal
      {s.sealed + "AAAA", s.key},
      {std::string(44, '*'), s.key},
  };
  // Each pair is tried with pierre, the hand really sealed, so a refusal comes from the seal or
  // the key and not from the hand.
  for (const auto& [sealed, key] : malformed) EXPECT_FALSE(sealOpens(sealed, Hand::pierre, key)) << sealed << " " << key;

  // Readers: a challenge needs a well-formed seal; it carries no hand.
  auto c = ChifoumiChallenge::fromEvent(challengeEvent("$defi", s.sealed, 100, {{"rematch_of", 4}}));
  ASSERT_TRUE(c.has_value());
  // The launcher is read from the sender, since the block built by challengeEvent names only the
  // opponent. A rematch_of that is not a text, here 4, is dropped without refusing the challenge.
  EXPECT_EQ(c->launcher, kAna);
  EXPECT_EQ(c->opponent, kBob);
  EXPECT_EQ(c->rematchOf, std::nullopt);
  for (json bad : {json("AAAAAAAAAAAAAAAAAA=="), json(s.sealed + "="), json(12), json(nullptr)})
    EXPECT_FALSE(ChifoumiChallenge::fromEvent(challengeEvent("$defi", "x", 100, {{"sealed", bad}})).has_value()) << bad;
  // Unlike a malformed rematch_of, a malformed opponent refuses the whole challenge.
  EXPECT_FALSE(ChifoumiChallenge::fromEvent(challengeEvent("$defi", s.sealed, 100, {{"opponent", 5}})).has_value());
  // The block holds a valid opponent and seal, but the message type is that of a play, and this is
  // enough to refuse it.
  EXPECT_FALSE(ChifoumiChallenge::fromEvent(
                   message("$x", kAna, 1, {{"msgtype", kChifoumiPlayType}, {kChifoumiType, {{"opponent", kBob}, {"sealed", s.sealed}}}}))
                   .has_value());
  // Plays name their hand in clear, in its exact spelling.
  EXPECT_FALSE(ChifoumiPlay::fromEvent(playEvent("$p", kBob, 1, "Pierre")).has_value());
  EXPECT_FALSE(ChifoumiPlay::fromEvent(playEvent("$p", kBob, 1, 1)).has_value());
  auto p = ChifoumiPlay::fromEvent(playEvent("$p", kBob, 1, "ciseaux"));
  ASSERT_TRUE(p.has_value());
  // The content names no opponent, so Bob can only come from the sender of the play.
  EXPECT_EQ(p->opponent, kBob);
  EXPECT_EQ(p->hand, Hand::ciseaux);
}

// A duel needs a play of this challenge by the named opponent, the earliest by time and then by
// id, and a reveal by the launcher whose hand and key open the seal. A reveal that fails is passed
// over and does not block a good one. For example, of the plays $pb and $pa, both at 200, $pa
// answers with pierre whichever arrived first.
TEST(ChifoumiTest, OnlyTheFirstAnswerAndAMatchingRevealAfterItDecideTheDuel) {
  HandSeal seal = sealHand(Hand::plume);
  // Gives a well-formed key that belongs to another seal, for the reveals that must not open this
  // one.
  HandSeal other = sealHand(Hand::ciseaux);
  Event challenge = challengeEvent("$defi", seal.sealed, 100);
  auto c = ChifoumiChallenge::fromEvent(challenge);
  ASSERT_TRUE(c.has_value());

  struct Case {
    const char* why;
    std::vector<Event> events;
    // Both hands are set or both are empty; empty means that no duel is expected.
    std::optional<Hand> launcherHand, opponentHand;
  };
  const Case cases[] = {
      {"the play, then the reveal",
       {challenge, playEvent("$p", kBob, 200, "pierre"), revealEvent("$r", kAna, 300, "plume", seal.key)},
       Hand::plume, Hand::pierre},
      {"no reveal yet", {challenge, playEvent("$p", kBob, 200, "pierre")}, std::nullopt, std::nullopt},
      {"a reveal with the hand changed",
       {challenge, playEvent("$p", kBob, 200, "pierre"), revealEvent("$r", kAna, 300, "ciseaux", seal.key)},
       std::nullopt, std::nullopt},
      {"a reveal with another key",
       {challenge, playEvent("$p", kBob, 200, "pierre"), revealEvent("$r", kAna, 300, "plume", other.key)},
       std::nullopt, std::nullopt},
      {"the real key revealed by a third member",
       {challenge, playEvent("$p", kBob, 200, "pierre"), revealEvent("$r", kZoe, 300, "plume", seal.key)},
       std::nullopt, std::nullopt},
      {"a forged reveal first, the real one after",
       {challenge, playEvent("$p", kBob, 200, "pierre"), revealEvent("$r1", kAna, 300, "ciseaux", other.key),
        revealEvent("$r2", kAna, 400, "plume", seal.key)},
       Hand::plume, Hand::pierre},
      {"a play by a third member",
       {challenge, playEvent("$p", kZoe, 200, "pierre"), revealEvent("$r", kAna, 300, "plume", seal.key)},
       std::nullopt, std::nullopt},
      {"a second play after the reveal changes nothing",
       {challenge, playEvent("$p1", kBob, 200, "pierre"), revealEvent("$r", kAna, 300, "plume", seal.key),
        playEvent("$p2", kBob, 400, "ciseaux")},
       Hand::plume, Hand::pierre},
      {"a reveal of the same time as the play, or before it, still opens the duel",
       {challenge, revealEvent("$a-reveal", kAna, 200, "plume", seal.key), playEvent("$b-play", kBob, 200, "ciseaux")},
       Hand::plume, Hand::ciseaux},
      {"a play of another challenge",
       {challenge, playEvent("$p", kBob, 200, "pierre", "$autre"), revealEvent("$r", kAna, 300, "plume", seal.key)},
       std::nullopt, std::nullopt},
      {"plays of the same time: the smaller id answers",
       {challenge, playEvent("$pb", kBob, 200, "ciseaux"), playEvent("$pa", kBob, 200, "pierre"),
        revealEvent("$r", kAna, 300, "plume", seal.key)},
       Hand::plume, Hand::pierre},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.why);
    // The same events in two arrival orders give the same duel.
    std::vector<Event> reversed(c2.events.rbegin(), c2.events.rend());
    // In the reversed order the reveal arrives before the play, and the challenge last, so the
    // result may depend on timestamps and ids but not on the position in the timeline.
    for (const auto& order : {c2.events, reversed}) {
      auto t = timelineOf(order);
      auto duel = duelIn(*c, t);
      // Stops the test on a mismatch, because the checks below read the expected hands, which are
      // empty when no duel is due.
      ASSERT_EQ(duel.has_value(), c2.launcherHand.has_value());
      if (!duel) continue;
      EXPECT_EQ(duel->launcherHand, *c2.launcherHand);
      EXPECT_EQ(duel->opponentHand, *c2.opponentHand);
      EXPECT_EQ(duel->launcher, kAna);
      EXPECT_EQ(duel->opponent, kBob);
    }
  }

  // What a play says of the launcher is never taken: the challenge and its reveal decide.
  Event lying = message("$p", kBob, 200,
                        {{"msgtype", kChifoumiPlayType},
                         {kChifoumiType, {{"challenge_event_id", "$defi"}, {"launcher", kZoe}, {"hand", "pierre"}}}});
  auto t = timelineOf({challenge, lying, revealEvent("$r", kAna, 300, "plume", seal.key)});
  auto duel = duelIn(*c, t);
  ASSERT_TRUE(duel.has_value());
  EXPECT_EQ(duel->launcher, kAna);
  // Plume beats pierre, so the winner is Ana, the sender of the challenge, although the play names
  // Zoe as launcher.
  EXPECT_EQ(duel->winner(), kAna);
}

TEST(ChifoumiTest, RematchRequestsComeFromThePlayers) {
  HandSeal seal = sealHand(Hand::pierre);
  auto c = ChifoumiChallenge::fromEvent(challengeEvent("$defi", seal.sealed));
  ASSERT_TRUE(c.has_value());
  // The relation points to $defi in every request and only challenge_event_id varies. The refusals
  // of 3 and $autre therefore show that this field decides, with no fallback on the relation.
  auto request = [](const std::string& sender, json target) {
    return roomEvent("$rm", sender, 500, kChifoumiRematchType,
                     {{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", "$defi"}}},
                      {"challenge_event_id", target}});
  };
  EXPECT_EQ(rematchTarget(request(kBob, "$defi")), "$defi");
  EXPECT_EQ(rematchTarget(request(kBob, 3)), std::nullopt);
  EXPECT_TRUE(isRematchRequest(request(kBob, "$defi"), *c));
  EXPECT_TRUE(isRematchRequest(request(kAna, "$defi"), *c));
  EXPECT_FALSE(isRematchRequest(request(kZoe, "$defi"), *c));
  EXPECT_FALSE(isRematchRequest(request(kBob, "$autre"), *c));
  // A play also carries a challenge id, inside its own block, but it is not read as a rematch
  // request.
  EXPECT_FALSE(rematchTarget(playEvent("$p", kBob, 1, "pierre")).has_value());
}

TEST(ChifoumiTest, SealsKeptOnThisDevice) {
  MemoryGamePrefs prefs;
  // The stored text is not JSON. The store must treat it as empty, so that find returns nothing
  // and the next remember writes a valid list over it.
  prefs.values["chifoumi_seals"] = "{pas du json";
  ChifoumiSeals seals(prefs);
  HandSeal s = sealHand(Hand::ciseaux);
  EXPECT_FALSE(runUntilDone(seals.find("$defi", s.sealed)).has_value());
  // The same seal is kept under two ids, as separate entries: forgetting txn1 later must leave the
  // one under $defi.
  runUntilDone(seals.remember("txn1", s));
  runUntilDone(seals.remember("$defi", s));
  auto found = runUntilDone(seals.find("$defi", s.sealed));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->hand, Hand::ciseaux);
  EXPECT_EQ(found->key, s.key);
  // A kept key that does not open the challenge in the room is not offered.
  EXPECT_FALSE(runUntilDone(seals.find("$defi", sealHand(Hand::ciseaux).sealed)).has_value());
  runUntilDone(seals.forget("txn1"));
  // Two entries less the forgotten one leave one. Parsing also shows that the unreadable text has
  // been replaced.
  EXPECT_EQ(json::parse(prefs.values["chifoumi_seals"]).size(), 1u);

  // A second store reads what the first wrote; the oldest seals leave beyond 200.
  ChifoumiSeals again(prefs);
  EXPECT_TRUE(runUntilDone(again.find("$defi", s.sealed)).has_value());
  // With $defi already kept, 200 more seals make 201, one over the limit. The first one kept
  // leaves, so 200 remain and $defi is no longer found.
  for (int i = 0; i < 200; ++i) runUntilDone(again.remember("$n" + std::to_string(i), sealHand(Hand::pierre)));
  EXPECT_EQ(json::parse(prefs.values["chifoumi_seals"]).size(), 200u);
  EXPECT_FALSE(runUntilDone(again.find("$defi", s.sealed)).has_value());
}

// The stage depends on the events and on the time passed in, so no case has to wait. Both limits
// are inclusive: at the deadline itself the duel still waits and a reveal of that time still
// counts, one millisecond later neither holds.
TEST(ChifoumiTest, ADuelWhoseLauncherNeverRevealsExpires) {
  HandSeal seal = sealHand(Hand::plume);
  Event challenge = challengeEvent("$defi", seal.sealed, 100);
  auto c = ChifoumiChallenge::fromEvent(challenge);
  ASSERT_TRUE(c.has_value());
  const std::int64_t played = 200;
  // The limit runs from the play at 200, not from the challenge at 100, so an unanswered challenge
  // stays open however late it is.
  const std::int64_t deadline = played + kChifoumiRevealLimitMs;
  struct Case {
    const char* what;
    std::vector<Event> events;
    std::int64_t now;
    DuelStage stage;
  } cases[] = {
      {"no answer, long after", {challenge}, deadline + 10, DuelStage::open},
      {"answered, waiting within the limit", {challenge, playEvent("$p", kBob, played, "pierre")}, deadline,
       DuelStage::waitingReveal},
      {"answered, nothing revealed past the limit", {challenge, playEvent("$p", kBob, played, "pierre")}, deadline + 1,
       DuelStage::expired},
      {"revealed in time stays decided for ever",
       {challenge, playEvent("$p", kBob, played, "pierre"), revealEvent("$r", kAna, deadline, "plume", seal.key)},
       deadline + 1000000, DuelStage::decided},
      {"a reveal sent after the limit does not count",
       {challenge, playEvent("$p", kBob, played, "pierre"), revealEvent("$r", kAna, deadline + 1, "plume", seal.key)},
       deadline + 5, DuelStage::expired},
      {"a forged reveal does not rescue it",
       {challenge, playEvent("$p", kBob, played, "pierre"), revealEvent("$r", kZoe, 300, "plume", seal.key)},
       deadline + 1, DuelStage::expired},
  };
  for (const auto& k : cases) {
    auto t = timelineOf(k.events);
    DuelStatus s = duelStatus(*c, t, k.now);
    EXPECT_EQ(s.stage, k.stage) << k.what;
    // The hands are given out only once the duel is decided; a waiting or expired duel carries
    // none, even though the opponent's play is known.
    EXPECT_EQ(s.duel.has_value(), k.stage == DuelStage::decided) << k.what;
    // An open challenge has no play to count from, so its deadline is not checked. In the other
    // stages it stays the same, whatever the current time or the reveal.
    if (k.stage != DuelStage::open) EXPECT_EQ(s.deadlineMs, deadline) << k.what;
  }
}
