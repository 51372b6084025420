// The poll creation form and the poll card, decided without widgets.
#include <gtest/gtest.h>

#include <glib.h>

#include "../../services/tools/tool_fixtures.h"
#include "kit/main_loop.h"
#include "l10n/langue.h"
#include "matrix/matrix_error.h"
#include "screens/poll/poll_card_model.h"
#include "screens/poll/poll_create_model.h"

using namespace brelo;
using namespace brelo::poll;
using namespace brelo::tools::testing;
using brelo::matrix::Event;

namespace {

// The member each card model in these tests is built for, so a ballot sent by this id is the
// viewer's own.
const std::string kMe = "@moi:test";
const std::string kBob = "@bob:test";

// What the form handed to its sender. `polls` and `pictures` grow together, so one index reads the
// same send in both; a set `failWith` makes the send throw before either grows.
struct Sent {
  std::vector<tools::Poll> polls;
  std::vector<std::optional<PollPicture>> pictures;
  std::exception_ptr failWith;
};

// The sender given to the form. It is a coroutine that holds `sent` by reference, so the Sent must
// be declared before the model and outlive it. The exception is thrown inside the coroutine body,
// so it travels through the task like a real failed request.
PollCreateModel::Send recorder(Sent& sent) {
  return [&sent](tools::Poll p, std::optional<PollPicture> picture) -> kit::Task<void> {
    if (sent.failWith) std::rethrow_exception(sent.failWith);
    sent.polls.push_back(std::move(p));
    sent.pictures.push_back(std::move(picture));
    co_return;
  };
}

class PollModels : public ::testing::Test {
 protected:
  // The expected texts are French, and the current language is shared by the process, so each test
  // sets it before building a model.
  void SetUp() override { Langue::current().set("fr"); }
};

TEST_F(PollModels, FormRefusesWithTheFirstFailingCheck) {
  struct Case {
    std::string question;
    std::vector<std::string> answers;
    std::string error;
  };
  // The last case fails both checks and expects the question's text, which fixes the order:
  // question first, then answers. The third shows that answers are compared trimmed, as "Lundi  "
  // equals "Lundi".
  const std::vector<Case> cases = {
      {"   ", {"Oui", "Non"}, "Pose ta question."},
      {"Quand ?", {"Lundi", "  "}, "Il faut au moins deux réponses."},
      {"Quand ?", {"Lundi", "Lundi  "}, "Deux réponses sont identiques."},
      {"   ", {"", ""}, "Pose ta question."},
  };
  for (const auto& c : cases) {
    Sent sent;
    PollCreateModel model(recorder(sent));
    model.setQuestion(c.question);
    // A new form already has two empty answers, so indexes 0 and 1 exist without addAnswer().
    for (std::size_t i = 0; i < c.answers.size(); ++i) model.setAnswer(i, c.answers[i]);
    EXPECT_FALSE(kit::runUntilDone(model.send())) << c.question;
    EXPECT_EQ(model.error(), c.error) << c.question;
    EXPECT_TRUE(sent.polls.empty());
    EXPECT_FALSE(model.sending());
  }
  // Letter case makes two answers different.
  Sent sent;
  // A fresh model and recorder, so no error or text left by the refused forms can affect this
  // send.
  PollCreateModel model(recorder(sent));
  model.setQuestion("Quand ?");
  model.setAnswer(0, "lundi");
  model.setAnswer(1, "Lundi");
  EXPECT_TRUE(kit::runUntilDone(model.send()));
}

// Three fields hold " Pizza ", "" and "Crêpes". The empty one is dropped and ids are numbered over
// what remains, so the text of field 2 goes out with id "1", not "2".
TEST_F(PollModels, FormBuildsIdsFromTheFilledAnswersAndPointsOnlyWithMultiple) {
  Sent sent;
  PollCreateModel model(recorder(sent));
  model.setQuestion("  Où manger ?\n");
  model.addAnswer();
  model.setAnswer(0, " Pizza ");
  model.setAnswer(2, "Crêpes");
  model.setMultiple(true);
  model.setPoints(true);
  model.setMultiple(false);  // the weighted row hides; its value stays but does not go out
  EXPECT_TRUE(model.points());
  model.setAllowChange(false);
  model.setPicture(PollPicture{"octets", "plage.png"});
  model.setPicture(std::nullopt);  // picked then removed: a plain message
  ASSERT_TRUE(kit::runUntilDone(model.send()));
  // Stops the test here if nothing was recorded, because the next lines index the first poll and
  // its picture.
  ASSERT_EQ(sent.polls.size(), 1u);
  const tools::Poll& p = sent.polls[0];
  EXPECT_EQ(p.question, "Où manger ?");
  EXPECT_EQ(p.options, (std::vector<tools::PollOption>{{"0", "Pizza"}, {"1", "Crêpes"}}));
  EXPECT_FALSE(p.multiple);
  EXPECT_FALSE(p.points);
  EXPECT_FALSE(p.allowChange);
  EXPECT_FALSE(sent.pictures[0].has_value());
}

TEST_F(PollModels, FormKeepsTwoToTwentyAnswers) {
  Sent sent;
  PollCreateModel model(recorder(sent));
  EXPECT_FALSE(model.canRemove());
  // At the minimum of two, removal does nothing, whatever canRemove() told the caller beforehand.
  model.removeAnswer(0);
  EXPECT_EQ(model.answers().size(), 2u);
  model.addAnswer();
  EXPECT_TRUE(model.canRemove());
  while (model.canAdd()) model.addAnswer();
  EXPECT_EQ(model.answers().size(), 20u);
  // The upper bound is held by the model as well: at twenty a further add changes nothing.
  model.addAnswer();
  EXPECT_EQ(model.answers().size(), 20u);
  model.removeAnswer(5);
  EXPECT_TRUE(model.canAdd());
  // The label counts the answers present now, 20 - 1 = 19, against the maximum.
  EXPECT_EQ(model.addLabel(), "Ajouter une réponse (19/20)");
  // The hint takes an index from zero and shows a number from one.
  EXPECT_EQ(PollCreateModel::hint(2), "Réponse 3");
}

TEST_F(PollModels, FormSendFailureKeepsEverythingAndSaysWhy) {
  Sent sent;
  sent.failWith = std::make_exception_ptr(matrix::MatrixError(403, "M_FORBIDDEN", "Pas membre"));
  PollCreateModel model(recorder(sent));
  model.setQuestion("Q ?");
  model.setAnswer(0, "A");
  model.setAnswer(1, "B");
  EXPECT_FALSE(kit::runUntilDone(model.send()));
  // The text shown ends with the error's readable message; the status 403 and the code M_FORBIDDEN
  // stay out of it.
  EXPECT_EQ(model.error(), "Le sondage n’a pas pu être envoyé : Pas membre");
  EXPECT_FALSE(model.sending());
  EXPECT_EQ(model.answers()[1], "B");
  // Invalid UTF-8 set from outside never reaches the poll as such.
  model.setAnswer(1, std::string("B\xff\xfe", 3));
  // With length -1 the check reads up to the terminating zero, which std::string::data()
  // guarantees.
  EXPECT_TRUE(g_utf8_validate(model.answers()[1].data(), -1, nullptr));
}

// --- The card ------------------------------------------------------------------------------

Event pollEvent(json object, const std::string& sender = kBob) {
  // The poll's event id is fixed at "$poll"; vote() and end() point at that same id, which ties
  // them to this poll.
  return message("$poll", sender, {{"msgtype", tools::kPollType}, {"body", "sondage"}, {tools::kPollType, object}});
}
// Option ids are "0", "1", "2" and so on, with texts "R0", "R1", "R2". The flags are positional,
// so a call such as (false, false, false, true, true) reads as a final, hidden, anonymous single
// choice.
json pollObject(bool multiple, bool points, bool allowChange = true, bool hide = false, bool anonymous = false,
                int options = 3) {
  // Starts as an explicit array so that zero options would still give [] and not null.
  json opts = json::array();
  for (int i = 0; i < options; ++i) opts.push_back({{"id", std::to_string(i)}, {"text", "R" + std::to_string(i)}});
  return {{"question", "Q ?"},  {"options", opts},       {"anonymous", anonymous}, {"hide_results", hide},
          {"multiple", multiple}, {"points", points}, {"allow_change", allowChange}};
}
// `votes` maps an option id to its weight: {"1": 1} is a plain choice of the second answer.
Event vote(const std::string& id, const std::string& sender, json votes, std::int64_t ts) {
  return action(id, tools::kPollResponseType, sender, "$poll", {{"votes", votes}, {"body", "a voté"}}, ts);
}
// The event id is made from the timestamp, so two closings in one test need different times to
// stay distinct events.
Event end(const std::string& sender, std::int64_t ts) {
  return action("$end" + std::to_string(ts), tools::kPollEndType, sender, "$poll", {{"body", "clos"}}, ts);
}

// Members are initialised in declaration order: the poll is parsed from the event and the model is
// built from the poll, so they must not be reordered. `object` must parse as a poll, since the
// result is dereferenced unchecked.
struct Card {
  Event event;
  tools::Poll poll;
  PollCardModel model;
  explicit Card(json object, const std::string& creator = kBob)
      : event(pollEvent(object, creator)), poll(*tools::Poll::fromEvent(event)), model(poll, creator, kMe) {}
  // The tally is computed afresh from `related` on each call, so a test passes the whole list of
  // events, not just the new ones. The name given to a voter is the three characters after "@":
  // "@anne:t" becomes "ann".
  PollCardLook look(const std::vector<Event>& related) {
    return model.look(tools::PollTally::of(event, poll, related), [](const std::string& id) { return id.substr(1, 3); });
  }
};

TEST_F(PollModels, SingleChoiceVotingMovesTheChoiceAndEnablesTheVote) {
  Card card(pollObject(false, false));
  auto look = card.look({});
  ASSERT_TRUE(look.voteLabel);
  EXPECT_EQ(*look.voteLabel, "Voter");
  EXPECT_FALSE(look.voteEnabled);
  EXPECT_EQ(look.rows[0].mark, PollRowLook::Mark::radio);
  EXPECT_EQ(look.voters, "Aucun vote pour l’instant");
  card.model.toggle("0");
  card.model.toggle("2");
  // A look is a snapshot, so it is taken again after the model changes.
  look = card.look({});
  EXPECT_TRUE(look.voteEnabled);
  EXPECT_EQ(look.rows[0].mark, PollRowLook::Mark::radio);
  EXPECT_EQ(look.rows[2].mark, PollRowLook::Mark::radioTicked);
  // Ticking "2" replaced "0" instead of joining it, as the poll is single choice.
  EXPECT_EQ(card.model.working(), (tools::Ballot{{"2", 1}}));
  // The creator (Bob) is not me: no close button, and never while I vote.
  EXPECT_FALSE(look.close);
}

TEST_F(PollModels, PointsSlidersNeverExceedAHundred) {
  Card card(pollObject(true, true));
  card.model.setPoints("0", 100);
  card.model.setPoints("1", 40);  // nothing left
  // The second call had 100 - 100 = 0 points to give, and an answer with no points has no entry in
  // the ballot.
  EXPECT_EQ(card.model.working(), (tools::Ballot{{"0", 100}}));
  auto look = card.look({});
  EXPECT_EQ(look.pointsLine, "Les 100 points sont répartis");
  EXPECT_FALSE(look.pointsLineError);
  EXPECT_TRUE(look.voteEnabled);
  EXPECT_EQ(look.rows[1].slider, 0);
  card.model.setPoints("0", 55);
  card.model.setPoints("1", 60);  // limited to the 45 left
  EXPECT_EQ(card.model.working(), (tools::Ballot{{"0", 55}, {"1", 45}}));
  card.model.setPoints("1", 0);
  look = card.look({});
  // Dropping "1" to zero leaves 55 given, so 100 - 55 = 45 remain, and the vote stays disabled
  // until they are spent.
  EXPECT_EQ(look.pointsLine, "Reste 45 points à répartir");
  EXPECT_TRUE(look.pointsLineError);
  EXPECT_FALSE(look.voteEnabled);
  EXPECT_EQ(look.tags, "100 points à répartir");
}

TEST_F(PollModels, ResultsNamesAndButtonsFollowTheTally) {
  // Seven voters for one answer, mine among them: four names then "et 3 autres".
  Card card(pollObject(false, false), kMe);
  std::vector<Event> related;
  const std::vector<std::string> voters = {"@anne:t", "@bea:t", "@cid:t", "@dan:t", "@eve:t", "@fay:t", kMe};
  for (std::size_t i = 0; i < voters.size(); ++i)
    related.push_back(vote("$v" + std::to_string(i), voters[i], {{"1", 1}}, 2000 + std::int64_t(i)));
  related.push_back(vote("$w", "@gus:t", {{"0", 1}}, 3000));
  auto look = card.look(related);
  EXPECT_EQ(look.voters, "8 votants");
  // Seven voters less the four named leaves three; mine is the last vote in the list and falls
  // among those.
  EXPECT_EQ(look.rows[1].names, "ann, bea, cid, dan et 3 autres");
  EXPECT_EQ(look.rows[1].result, "88 %");  // 7/8 = 87.5, halves away from zero
  // 1/8 = 12.5 also rounds up, so the shares add up to 101: each is rounded alone.
  EXPECT_EQ(look.rows[0].result, "13 %");
  EXPECT_EQ(look.rows[1].mark, PollRowLook::Mark::counted);
  EXPECT_FALSE(look.voteLabel);
  EXPECT_TRUE(look.change);
  EXPECT_TRUE(look.close);  // the creator, having voted
  // Changing: the working ballot starts from the counted one; the close button goes.
  card.model.startChange(tools::PollTally::of(card.event, card.poll, related));
  look = card.look(related);
  EXPECT_EQ(look.voteLabel, "Changer mon vote");
  EXPECT_TRUE(look.cancel);
  EXPECT_FALSE(look.close);
  EXPECT_EQ(look.rows[1].mark, PollRowLook::Mark::radioTicked);
  // Busy: the rows show the counted ballot and do not react.
  card.model.setBusy();
  look = card.look(related);
  EXPECT_FALSE(look.rows[0].tappable);
  EXPECT_FALSE(look.voteEnabled);
  card.model.finished(false);  // a failure keeps the member changing
  EXPECT_TRUE(card.model.changing());
  card.model.finished(true);
  EXPECT_FALSE(card.model.changing());
}

TEST_F(PollModels, HiddenAnonymousFinalAndClosedPolls) {
  {
    Card card(pollObject(false, false, false, true, true));
    // Only Anne has voted. Her ballot is in the tally, but the viewer has not answered yet, so the
    // results stay hidden.
    std::vector<Event> related = {vote("$a", "@anne:t", {{"0", 1}}, 2000)};
    auto look = card.look(related);
    EXPECT_TRUE(look.hiddenNote);
    EXPECT_FALSE(look.rows[0].result);
    EXPECT_FALSE(look.rows[0].bar);
    EXPECT_EQ(look.tags, "anonyme · résultats après le vote · vote définitif");
    // After my response reaches the timeline: results, never names; a final vote has no change.
    related.push_back(vote("$m", kMe, {{"1", 1}}, 2100));
    look = card.look(related);
    EXPECT_FALSE(look.hiddenNote);
    // Two ballots now, one for each of the first two answers: 1/2 = 50 %.
    EXPECT_EQ(look.rows[0].result, "50 %");
    EXPECT_FALSE(look.rows[0].names);
    EXPECT_FALSE(look.change);
  }
  {
    // Closed with two answers tied at 3: both win; a closed poll with no ballot has no winner.
    Card card(pollObject(false, false, true, true));
    std::vector<Event> related;
    // i % 2 sends voters 0, 2, 4 to "0" and 1, 3, 5 to "1"; "2" gets none.
    for (int i = 0; i < 6; ++i)
      related.push_back(vote("$t" + std::to_string(i), "@u" + std::to_string(i) + ":t", {{std::to_string(i % 2), 1}}, 2000 + i));
    related.push_back(end("@anne:t", 2500));  // not the creator: ignored
    EXPECT_FALSE(card.look(related).closed);
    related.push_back(end(kBob, 2600));
    auto look = card.look(related);
    EXPECT_TRUE(look.closed);
    EXPECT_EQ(look.header, "📊 Sondage clos");
    EXPECT_FALSE(look.hiddenNote);  // closed: results for everybody
    EXPECT_TRUE(look.rows[0].winner);
    EXPECT_TRUE(look.rows[1].winner);
    EXPECT_FALSE(look.rows[2].winner);
    EXPECT_FALSE(look.voteLabel);
    Card empty(pollObject(false, false));
    // With no ballot, all three answers tie at zero, and that tie must not count as a win.
    auto none = empty.look({end(kBob, 2000)});
    for (const auto& r : none.rows) EXPECT_FALSE(r.winner);
  }
}

TEST_F(PollModels, EnglishTexts) {
  Langue::current().set("en");
  Card card(pollObject(true, false));
  // The vote is somebody else's, so the viewer is still offered "Vote".
  auto look = card.look({vote("$a", "@anne:t", {{"0", 1}}, 2000)});
  EXPECT_EQ(look.voters, "1 voter");
  EXPECT_EQ(look.tags, "multiple choice");
  EXPECT_EQ(look.voteLabel, "Vote");
  EXPECT_EQ(voterNames({"a", "b", "c", "d", "e"}), "a, b, c, d and 1 others");
  // The language outlives the test, so French is put back for whatever runs next in the process.
  Langue::current().set("fr");
}

}  // namespace
