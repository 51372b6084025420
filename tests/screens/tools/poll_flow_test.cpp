// Three users of the in-process homeserver run a poll: Alice writes it on the creation page with
// real keys and clicks and votes from the card of her conversation, Bob votes and changes his
// vote from the card in his own window, Carol votes through the client operations; Alice closes
// it. Every client reaches the same tally.
#include "tool_flow.h"

#include "screens/poll/poll_card.h"
#include "screens/poll/poll_create_screen.h"
#include "services/tools/tool_room_ops.h"

namespace brelo {
namespace {

using kit::runUntilDone;
using testing::find;
using testing::Rgb8;

class PollFlow : public testing::ToolFlow {
 protected:
  std::string roomName() const override { return "Sondages"; }

  poll::PollCard* aliceCard() { return chat() ? find<poll::PollCard>(chat()) : nullptr; }
  poll::PollCard* bobCard() { return bobLayers ? find<poll::PollCard>(bobLayers->navigator().topPage()) : nullptr; }

  // The totals of every answer and who voted, as the card shows them.
  static std::string tallyText(const poll::PollCardLook& look) {
    std::string out;
    for (const auto& r : look.rows) out += r.text + "=" + r.result.value_or("?") + (r.winner ? "🏆" : "") + ";";
    return out + look.voters;
  }
};

TEST_F(PollFlow, ThreeUsersVoteOneChangesAndTheCreatorCloses) {
  openApp(*alice);
  window->move(0, 0);
  ASSERT_NO_FATAL_FAILURE(openFromList("Sondages"));

  // The creation page, opened as the conversation's attach menu will open it.
  (void)nav().push(std::make_unique<poll::PollCreateScreen>(alice->client(), room));
  poll::PollCreateScreen* form = nullptr;
  ASSERT_TRUE(until([&] {
    form = dynamic_cast<poll::PollCreateScreen*>(top());
    return form && form->questionField() && form->questionField()->get_mapped();
  }));
  // An empty question is refused with the page's text, and nothing is sent.
  input->click(*form->sendButton());
  ASSERT_TRUE(until([&] { return form->errorLabel()->get_visible(); }));
  EXPECT_EQ(form->errorLabel()->get_text(), "Pose ta question.");

  input->click(*form->questionField());
  input->type("On dine ou ?");
  input->fill(*form->answerFields()[0], "Pizza");
  input->fill(*form->answerFields()[1], "Crepes");
  input->click(*form->addButton());
  ASSERT_TRUE(until([&] { return form->answerFields().size() == 3 && form->answerFields()[2]->get_mapped(); }));
  EXPECT_EQ(form->removeButtons().size(), 3u);
  input->fill(*form->answerFields()[2], "Sushi");
  EXPECT_EQ(form->model().build().options.size(), 3u);
  EXPECT_EQ(form->model().question(), "On dine ou ?");

  // The page in both themes, with its filled send button in the theme's primary colour.
  for (auto [brightness, name] : {std::pair{Brightness::light, "poll-create-light"}, {Brightness::dark, "poll-create-dark"}}) {
    ASSERT_NO_FATAL_FAILURE(theme(brightness));
    input->frame();
    auto shot = testing::shoot(*form, name);
    Rgb8 button = testing::pixelAt(shot, *form, *form->sendButton(), form->sendButton()->get_allocated_width() / 8, form->sendButton()->get_allocated_height() / 2);
    EXPECT_LT(button.distance(testing::rgb8(ActiveTheme::scheme().primary)), 40) << name;
  }
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::light));

  input->click(*form->sendButton());
  ASSERT_TRUE(until([&] { return chat() != nullptr; })) << "the page closes once the poll is sent";
  ASSERT_TRUE(until([&] { return aliceCard() != nullptr; }));
  std::string pollId;
  ASSERT_TRUE(until([&] {
    pollId = newestId(*alice, [](const matrix::Event& e) { return tools::Poll::fromEvent(e).has_value(); });
    return !pollId.empty();
  }));
  EXPECT_EQ(aliceCard()->look().question, "On dine ou ?");

  // Bob's card in his window.
  matrix::Event bobsPoll = eventOf(*bob, pollId, [](const matrix::Event& e) { return tools::Poll::fromEvent(e).has_value(); });
  openBobsWindow(std::make_unique<poll::PollCard>(bob->client(), bobsPoll, *tools::Poll::fromEvent(bobsPoll)));
  ASSERT_NE(bobCard(), nullptr);

  // Alice: a tap on "Pizza", then "Voter". The creator sees "Clore" only once she has voted.
  EXPECT_EQ(aliceCard()->closeButton(), nullptr);
  EXPECT_FALSE(aliceCard()->voteButton()->get_sensitive());
  input->click([&]() -> Gtk::Widget* { return aliceCard()->rows()[0]; });
  ASSERT_TRUE(until([&] { return aliceCard()->voteButton() && aliceCard()->voteButton()->get_sensitive(); }));
  input->click([&]() -> Gtk::Widget* { return aliceCard()->voteButton(); });
  ASSERT_TRUE(until([&] { return aliceCard()->closeButton() != nullptr; }));

  // Bob: "Crepes". His choice outlives the card: the conversation makes a bubble again whenever
  // what it shows changes (a receipt, a message after it), and the card made in its place goes on
  // from the same choice.
  bobInput->click([&]() -> Gtk::Widget* { return bobCard()->rows()[1]; });
  ASSERT_TRUE(until([&] { return bobCard()->voteButton()->get_sensitive(); }));
  openBobsWindow(std::make_unique<poll::PollCard>(bob->client(), bobsPoll, *tools::Poll::fromEvent(bobsPoll)));
  EXPECT_EQ(bobCard()->model().working(), (tools::Ballot{{"1", 1}}));
  ASSERT_TRUE(until([&] { return bobCard()->voteButton()->get_sensitive(); }));
  bobInput->click([&]() -> Gtk::Widget* { return bobCard()->voteButton(); });
  ASSERT_TRUE(until([&] { return bobCard()->changeButton() != nullptr; }));

  // Carol, through the client operations: "Sushi".
  matrix::Event carolsPoll = eventOf(*carol, pollId, [](const matrix::Event& e) { return tools::Poll::fromEvent(e).has_value(); });
  ASSERT_TRUE(runUntilDone(tools::sendVote(carol->client(), carolsPoll, {{"2", 1}})).has_value());

  ASSERT_TRUE(until([&] { return aliceCard()->look().voters == "3 votants" && bobCard()->look().voters == "3 votants"; }));
  EXPECT_EQ(tallyText(aliceCard()->look()), "Pizza=33 %;Crepes=33 %;Sushi=33 %;3 votants");

  // Bob changes his mind: "Changer mon vote", "Pizza", "Changer mon vote".
  bobInput->click([&]() -> Gtk::Widget* { return bobCard()->changeButton(); });
  ASSERT_TRUE(until([&] { return bobCard()->cancelButton() != nullptr; }));
  bobInput->click([&]() -> Gtk::Widget* { return bobCard()->rows()[0]; });
  ASSERT_TRUE(until([&] { return bobCard()->model().working() == tools::Ballot{{"0", 1}}; }));
  EXPECT_EQ(bobCard()->voteButton()->get_label(), "Changer mon vote");
  bobInput->click([&]() -> Gtk::Widget* { return bobCard()->voteButton(); });
  ASSERT_TRUE(until([&] { return bobCard()->changeButton() != nullptr && !bobCard()->model().changing(); }));

  const std::string expected = "Pizza=67 %;Crepes=0 %;Sushi=33 %;3 votants";
  ASSERT_TRUE(until([&] { return tallyText(aliceCard()->look()) == expected; })) << tallyText(aliceCard()->look());
  ASSERT_TRUE(until([&] { return tallyText(bobCard()->look()) == expected; })) << tallyText(bobCard()->look());

  // Alice closes the poll after the dialog's question.
  input->click([&]() -> Gtk::Widget* { return aliceCard()->closeButton(); });
  ASSERT_NO_FATAL_FAILURE(answerDialog(app->layers(), *input, "Clore"));
  const std::string closed = "Pizza=67 %🏆;Crepes=0 %;Sushi=33 %;3 votants";
  ASSERT_TRUE(until([&] { return tallyText(aliceCard()->look()) == closed; })) << tallyText(aliceCard()->look());
  ASSERT_TRUE(until([&] { return tallyText(bobCard()->look()) == closed; })) << tallyText(bobCard()->look());
  EXPECT_EQ(aliceCard()->look().header, "📊 Sondage clos");
  EXPECT_EQ(bobCard()->changeButton(), nullptr);

  // Carol's client, which took the events in its own order, reaches the same ballots.
  ASSERT_TRUE(until([&] {
    auto t = tools::tallyIn(timelineOf(*carol), carolsPoll, *tools::Poll::fromEvent(carolsPoll));
    return t.closed && t.total("0") == 2 && t.total("1") == 0 && t.total("2") == 1;
  }));
  const auto aliceTally = aliceCard()->tally();
  const auto bobTally = bobCard()->tally();
  EXPECT_EQ(aliceTally.ballots, bobTally.ballots);

  // The card in both themes: the winner's bar is filled to its end, the empty answer's is not.
  for (auto [brightness, name] : {std::pair{Brightness::light, "poll-card-light"}, {Brightness::dark, "poll-card-dark"}}) {
    ASSERT_NO_FATAL_FAILURE(theme(brightness));
    bobInput->frame();
    poll::PollCard* card = bobCard();
    auto shot = testing::shoot(*card, name);
    auto barEnd = [&](std::size_t row) {
      // The bar is the second child of the row's column.
      auto* column = dynamic_cast<Gtk::Box*>(dynamic_cast<Gtk::EventBox*>(card->rows()[row])->get_child());
      Gtk::Widget* bar = column->get_children()[1];
      return testing::pixelAt(shot, *card, *bar, bar->get_allocated_width() * 3 / 5, 3);
    };
    EXPECT_GT(barEnd(0).distance(barEnd(1)), 60) << name;
  }
}

}  // namespace
}  // namespace brelo
