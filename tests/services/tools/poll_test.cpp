// Polls: reading the root, the ballot rule, the event contents and the tally.

#include "services/tools/poll_service.h"

#include <gtest/gtest.h>

#include "tool_fixtures.h"

namespace brelo::tools {
namespace {

using namespace testing;

// Poll roots, responses and ends are built as JSON events, then read by Poll::fromEvent and
// counted by PollTally::of. The helpers give a valid single-choice poll created by @alice:test,
// and each case overrides what it needs. Ballots are checked twice, directly through isValid and
// then as raw JSON votes inside a tally, where conversion comes before the rule. The last tests
// cover membership, ties in time and the order of arrival, which must not change the result.
json pollObject(json overrides = json::object()) {
  json o = {{"question", "Où dîner ?"},
            {"options", {{{"id", "0"}, {"text", "Crêperie"}}, {{"id", "1"}, {"text", "Pizzeria"}}, {{"id", "2"}, {"text", "Chez moi"}}}},
            {"anonymous", false},
            {"hide_results", false},
            {"multiple", false},
            {"points", false},
            {"allow_change", true}};
  // The value is replaced whole, so a case on options supplies the complete list.
  for (auto& [k, v] : overrides.items()) o[k] = v;
  return o;
}

// The body is a parameter because it stands in for a missing question.
matrix::Event pollEvent(json object, const std::string& body = "corps") {
  return message("$poll", "@alice:test", {{"msgtype", "fr.levarlette.poll"}, {"body", body}, {"fr.levarlette.poll", object}});
}

// Votes are raw JSON instead of a Ballot, so that a test can send texts, fractions or a list.
matrix::Event vote(const std::string& id, const std::string& sender, json votes, std::int64_t ts) {
  return action(id, kPollResponseType, sender, "$poll", {{"votes", votes}, {"body", "📊 A voté"}}, ts);
}

// The sender decides whether the end counts, since only the creator may close the poll.
matrix::Event end(const std::string& id, const std::string& sender, std::int64_t ts) {
  return action(id, kPollEndType, sender, "$poll", {{"body", "📊 Sondage clos"}}, ts);
}

TEST(PollRead, ReadsFieldsAndDefaults) {
  auto poll = Poll::fromEvent(pollEvent(pollObject()));
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->question, "Où dîner ?");
  ASSERT_EQ(poll->options.size(), 3u);
  EXPECT_EQ(poll->options[1], (PollOption{"1", "Pizzeria"}));

  // Defaults: no question → the body; no allow_change → true; points only with multiple.
  json bare = {{"options", pollObject()["options"]}, {"points", true}};
  auto defaults = Poll::fromEvent(pollEvent(bare, "Le corps"));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->question, "Le corps");
  EXPECT_FALSE(defaults->multiple);
  EXPECT_FALSE(defaults->points);
  EXPECT_TRUE(defaults->allowChange);
  EXPECT_FALSE(defaults->anonymous);
  EXPECT_FALSE(defaults->hideResults);

  auto weighted = Poll::fromEvent(pollEvent(pollObject({{"multiple", true}, {"points", true}, {"allow_change", "no"}})));
  ASSERT_TRUE(weighted);
  EXPECT_TRUE(weighted->points);
  EXPECT_TRUE(weighted->allowChange);  // not a boolean: the default
}

TEST(PollRead, RefusesWhatIsNotAPoll) {
  struct Case {
    const char* why;
    json content;
  };
  json good = pollObject();
  // In the first case the second option has a numeric id and is skipped, which leaves one, and a
  // poll needs two. The cases with another message type carry a good object, so the type alone
  // refuses them.
  const Case cases[] = {
      {"one usable option", {{"msgtype", kPollType}, {kPollType, pollObject({{"options", {{{"id", "0"}, {"text", "a"}}, {{"id", 1}, {"text", "b"}}}}})}}},
      {"numeric ids", {{"msgtype", kPollType}, {kPollType, pollObject({{"options", {{{"id", 0}, {"text", "a"}}, {{"id", 1}, {"text", "b"}}}}})}}},
      {"options not a list", {{"msgtype", kPollType}, {kPollType, pollObject({{"options", "0,1"}})}}},
      {"object not an object", {{"msgtype", kPollType}, {kPollType, json::array({good})}}},
      {"no object", {{"msgtype", kPollType}, {"body", "x"}}},
      {"other message type", {{"msgtype", "m.text"}, {kPollType, good}}},
      {"message type not a text (reads m.text)", {{"msgtype", 3}, {kPollType, good}}},
  };
  for (const auto& c : cases) EXPECT_FALSE(Poll::fromEvent(message("$p", "@a:test", c.content))) << c.why;
  // A sticker event reads as "m.sticker" whatever its content says.
  EXPECT_FALSE(Poll::fromEvent(event("$s", "m.sticker", "@a:test", {{"msgtype", kPollType}, {kPollType, good}})));
  // Empty texts and repeated ids are accepted.
  EXPECT_TRUE(Poll::fromEvent(pollEvent(pollObject({{"options", {{{"id", "0"}, {"text", ""}}, {{"id", "0"}, {"text", ""}}}}}))));
}

TEST(PollWrite, ContentReadsBackAndFallbackFollowsTheLanguage) {
  // The flags are the reverse of the defaults, so one that was not written would read back
  // differently. Points can survive the trip only because multiple is set too.
  Poll poll{"Quand ?", {{"0", "Samedi"}, {"1", "Dimanche"}}, true, true, true, true, false};
  auto content = poll.content();
  EXPECT_EQ(content["msgtype"], kPollType);
  EXPECT_EQ(content[kPollType], poll.toJson());
  // The question, the options and five flags; a new field on the wire has to change this count.
  EXPECT_EQ(poll.toJson().size(), 7u);
  EXPECT_EQ(Poll::fromEvent(message("$p", "@a:test", content)), poll);
  {
    LanguageScope fr("fr");
    EXPECT_EQ(poll.fallback(), "📊 Sondage : Quand ?\n• Samedi\n• Dimanche\n\n(Pour voter, ouvre Brelo)");
    // The whole content is compared, so an extra or missing key fails as well.
    EXPECT_EQ(pollVoteContent("$poll", {{"1", 1}}),
              json({{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", "$poll"}}}, {"votes", {{"1", 1}}}, {"body", "📊 A voté"}}));
    EXPECT_EQ(pollEndContent("$poll")["body"], "📊 Sondage clos");
  }
  LanguageScope en("en");
  // Only the words around the question and the answers are translated.
  EXPECT_EQ(poll.fallback(), "📊 Poll: Quand ?\n• Samedi\n• Dimanche\n\n(Open Brelo to vote)");
  EXPECT_EQ(pollVoteContent("$poll", {{"1", 1}})["body"], "📊 Voted");
  EXPECT_EQ(pollEndContent("$poll")["body"], "📊 Poll closed");
}

TEST(PollBallot, ValidityRule) {
  Poll single = *Poll::fromEvent(pollEvent(pollObject()));
  Poll multiple = *Poll::fromEvent(pollEvent(pollObject({{"multiple", true}})));
  Poll points = *Poll::fromEvent(pollEvent(pollObject({{"multiple", true}, {"points", true}})));
  struct Case {
    const Poll* poll;
    Ballot ballot;
    bool valid;
  };
  // A single-choice ballot holds one known answer worth 1, and a multiple one gives 1 to each
  // answer. Points must total 100 with none negative, so 120 and -20 fail despite their sum. In
  // the last case twice INT64_MAX wraps to -2, and adding 102 would give exactly 100.
  const Case cases[] = {
      {&single, {}, false},
      {&single, {{"0", 1}}, true},
      {&single, {{"9", 1}}, false},
      {&single, {{"0", 1}, {"1", 1}}, false},
      {&single, {{"0", 2}}, false},
      {&single, {{"0", -1}}, false},
      {&multiple, {{"0", 1}, {"1", 1}}, true},
      {&multiple, {{"0", 1}, {"1", 2}}, false},
      {&points, {{"0", 60}, {"1", 40}}, true},
      {&points, {{"0", 60}, {"1", 39}}, false},
      {&points, {{"0", 100}}, true},
      {&points, {{"0", 120}, {"1", -20}}, false},
      // Sums that would wrap around a 64-bit integer must not come back to 100.
      {&points, {{"0", INT64_MAX}, {"1", INT64_MAX}, {"2", 102}}, false},
  };
  // The cases have no description, so the index tells which one failed.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].poll->isValid(cases[i].ballot), cases[i].valid) << "case " << i;
}

TEST(PollTally, ReadsEachChosenResponse) {
  Poll single = *Poll::fromEvent(pollEvent(pollObject()));
  Poll points = *Poll::fromEvent(pollEvent(pollObject({{"multiple", true}, {"points", true}})));
  struct Case {
    const char* why;
    const Poll* poll;
    json votes;
    // No value here means that the response yields no ballot at all, not an empty one.
    std::optional<Ballot> ballot;
  };
  // Zeros go before the rule is applied, so a single-choice vote with one 1 and one 0 stands. 60.9
  // becomes 60, which makes 100 with 40; rounding to 61 would miss it. The largest unsigned value,
  // taken as signed, would be -1 and reach 100 with 101, so it has to be refused before any such
  // conversion.
  const Case cases[] = {
      {"a zero is dropped", &single, {{"0", 1}, {"1", 0}}, Ballot{{"0", 1}}},
      {"a real zero too", &single, {{"0", 1}, {"1", 0.0}}, Ballot{{"0", 1}}},
      {"two answers in a single-choice poll", &single, {{"0", 1}, {"1", 1}}, std::nullopt},
      {"two points for one answer", &single, {{"0", 2}}, std::nullopt},
      {"a text is not a number", &single, {{"0", "1"}}, std::nullopt},
      {"votes not an object", &single, json::array({1}), std::nullopt},
      {"points add up", &points, {{"0", 60}, {"1", 40}}, Ballot{{"0", 60}, {"1", 40}}},
      {"points short of 100", &points, {{"0", 60}, {"1", 39}}, std::nullopt},
      {"fractions truncated", &points, {{"0", 60.9}, {"1", 40}}, Ballot{{"0", 60}, {"1", 40}}},
      {"a huge unsigned value", &points, {{"0", 18446744073709551615ull}, {"1", 101}}, std::nullopt},
      {"a huge real value", &points, {{"0", 1e300}, {"1", -1e300}}, std::nullopt},
      {"wrapping integers", &points, {{"0", INT64_MAX}, {"1", INT64_MAX}, {"2", 102}}, std::nullopt},
  };
  auto root = pollEvent(pollObject());
  for (const auto& c : cases) {
    // The root stays the plain single-choice poll even in the points cases: the rule applied is
    // that of the poll passed beside it.
    auto tally = PollTally::of(root, *c.poll, {vote("$v", "@bob:test", c.votes, 2000)});
    const Ballot* got = tally.ballotOf("@bob:test");
    if (c.ballot) {
      // The assertion stops the test before a null pointer is read on the next line.
      ASSERT_TRUE(got) << c.why;
      EXPECT_EQ(*got, *c.ballot) << c.why;
    } else {
      EXPECT_FALSE(got) << c.why;
      // A refused response must not leave its sender among the voters either.
      EXPECT_EQ(tally.voters(), 0) << c.why;
    }
  }
}

TEST(PollTally, ClosingCountsOnlyTheCreatorsEarliestEnd) {
  auto root = pollEvent(pollObject());
  Poll poll = *Poll::fromEvent(root);
  // An end from someone else neither closes the poll nor stops votes.
  auto open = PollTally::of(root, poll, {end("$e", "@bob:test", 1000), vote("$v", "@carol:test", {{"0", 1}}, 2000)});
  EXPECT_FALSE(open.closed);
  EXPECT_EQ(open.voters(), 1);

  // Two ends from the creator: the earlier one counts; a vote in the same millisecond counts,
  // one a millisecond later does not.
  auto closed = PollTally::of(root, poll,
                              {end("$e2", "@alice:test", 5000), end("$e1", "@alice:test", 3000),
                               vote("$v1", "@bob:test", {{"0", 1}}, 3000), vote("$v2", "@carol:test", {{"1", 1}}, 3001)});
  EXPECT_TRUE(closed.closed);
  EXPECT_EQ(closed.voters(), 1);
  EXPECT_TRUE(closed.ballotOf("@bob:test"));
  EXPECT_FALSE(closed.ballotOf("@carol:test"));
}

TEST(PollTally, ChangesOfVote) {
  auto votes = std::vector<matrix::Event>{vote("$a", "@bob:test", {{"0", 1}}, 1000), vote("$b", "@bob:test", {{"1", 1}}, 2000)};
  auto root = pollEvent(pollObject({{"allow_change", false}}));
  // Without changes the first response stands; with them, below, the latest one does.
  EXPECT_EQ(*PollTally::of(root, *Poll::fromEvent(root), votes).ballotOf("@bob:test"), (Ballot{{"0", 1}}));
  root = pollEvent(pollObject());
  EXPECT_EQ(*PollTally::of(root, *Poll::fromEvent(root), votes).ballotOf("@bob:test"), (Ballot{{"1", 1}}));

  // The latest response names an answer the poll does not have: no ballot at all, the earlier
  // valid one is not used in its place.
  votes.push_back(vote("$c", "@bob:test", {{"9", 1}}, 3000));
  auto tally = PollTally::of(root, *Poll::fromEvent(root), votes);
  EXPECT_FALSE(tally.ballotOf("@bob:test"));
  EXPECT_EQ(tally.voters(), 0);
}

TEST(PollTally, TotalsSharesAndVoters) {
  auto root = pollEvent(pollObject({{"multiple", true}}));
  Poll poll = *Poll::fromEvent(root);
  // Bob picks one answer and Carol two, so three choices come from two voters.
  auto tally = PollTally::of(root, poll, {vote("$a", "@bob:test", {{"0", 1}}, 1000), vote("$b", "@carol:test", {{"0", 1}, {"1", 1}}, 1100)});
  EXPECT_EQ(tally.voters(), 2);
  EXPECT_EQ(tally.total("0"), 2);
  // A share is a part of the voters, not of the choices: 2 of 2 for "0" and 1 of 2 for "1". In a
  // multiple poll the shares can therefore add up to more than 1.
  EXPECT_DOUBLE_EQ(tally.share(poll, "0"), 1.0);
  EXPECT_DOUBLE_EQ(tally.share(poll, "1"), 0.5);
  EXPECT_DOUBLE_EQ(tally.share(poll, "2"), 0.0);
  EXPECT_EQ(tally.votersFor("0"), (std::vector<std::string>{"@bob:test", "@carol:test"}));
  EXPECT_EQ(tally.votersFor("1"), (std::vector<std::string>{"@carol:test"}));

  auto pointsRoot = pollEvent(pollObject({{"multiple", true}, {"points", true}}));
  Poll pointsPoll = *Poll::fromEvent(pointsRoot);
  auto weighted = PollTally::of(pointsRoot, pointsPoll,
                                {vote("$a", "@bob:test", {{"0", 75}, {"1", 25}}, 1000), vote("$b", "@carol:test", {{"0", 25}, {"2", 75}}, 1100)});
  // With points the base is 100 for each voter, here 200: "0" has 75 + 25, or 0.5, and "1" has 25,
  // or 0.125.
  EXPECT_DOUBLE_EQ(weighted.share(pointsPoll, "0"), 0.5);
  EXPECT_DOUBLE_EQ(weighted.share(pointsPoll, "1"), 0.125);

  auto none = PollTally::of(root, poll, {});
  EXPECT_EQ(none.voters(), 0);
  EXPECT_EQ(none.total("0"), 0);
  // With no voter there is nothing to divide by, and the share is 0 rather than NaN.
  EXPECT_EQ(none.share(poll, "0"), 0.0);
  EXPECT_TRUE(none.votersFor("0").empty());
  EXPECT_FALSE(none.closed);
}

TEST(PollTally, IgnoresVotesOfNonMembersAndOtherPolls) {
  auto root = pollEvent(pollObject());
  Poll poll = *Poll::fromEvent(root);
  // Each bad vote has one thing wrong with it: Mallory's is valid but comes from outside, and
  // Carol is a member but answers another poll.
  std::vector<matrix::Event> events{vote("$a", "@bob:test", {{"0", 1}}, 1000), vote("$b", "@mallory:evil", {{"1", 1}}, 1100),
                                    action("$c", kPollResponseType, "@carol:test", "$other", {{"votes", {{"1", 1}}}}, 1200)};
  auto members = [](const std::string& user) { return user.ends_with(":test"); };
  auto tally = PollTally::of(root, poll, events, members);
  EXPECT_EQ(tally.voters(), 1);
  EXPECT_TRUE(tally.ballotOf("@bob:test"));
  // Mallory is counted now, but Carol is still left out, because the target of a response is
  // checked in either case.
  EXPECT_EQ(PollTally::of(root, poll, events).voters(), 2);  // without a check, every sender votes
}

TEST(PollTally, SameResultInEveryArrivalOrder) {
  auto root = pollEvent(pollObject({{"multiple", true}}));
  Poll poll = *Poll::fromEvent(root);
  // Equal times everywhere a tie could change the outcome: two responses of one voter in the same
  // millisecond, an end in the same millisecond as a vote, redacted and repeated events.
  std::vector<matrix::Event> events{
      vote("$v1", "@bob:test", {{"0", 1}}, 1000),          vote("$v2", "@bob:test", {{"1", 1}}, 1000),
      vote("$v3", "@carol:test", {{"0", 1}, {"2", 1}}, 900), vote("$v4", "@dan:test", {{"2", 1}}, 1500),
      vote("$v5", "@dan:test", {{"0", 1}}, 1500),          end("$end", "@alice:test", 1500),
      vote("$v6", "@erin:test", {{"1", 1}}, 1501),         redacted(vote("$v7", "@carol:test", {{"1", 1}}, 1400)),
      vote("$v4", "@dan:test", {{"2", 1}}, 1500)};
  auto reference = PollTally::of(root, poll, events);
  EXPECT_EQ(reference.voters(), 3);
  // Ties go to the smaller event id.
  EXPECT_EQ(*reference.ballotOf("@bob:test"), (Ballot{{"0", 1}}));
  EXPECT_EQ(*reference.ballotOf("@dan:test"), (Ballot{{"2", 1}}));
  for (const auto& order : shuffles(events)) {
    auto tally = PollTally::of(root, poll, order);
    // All the ballots are compared, so a difference for any voter shows, not just one in the
    // count.
    EXPECT_EQ(tally.ballots, reference.ballots);
    EXPECT_EQ(tally.closed, reference.closed);
  }
}

}  // namespace
}  // namespace brelo::tools
