// Three users of the in-process homeserver build a checklist: Alice writes it in the checklist
// composer that takes her composer's place, with real keys and clicks; Bob adds a line and ticks
// from the card in his own window while Alice ticks from hers and Carol through the client
// operations, all at once; Alice removes a line with a long press. Every client reaches the same
// lines and ticks.
#include "tool_flow.h"

#include "screens/checklist/checklist_card.h"
#include "screens/checklist/checklist_composer.h"
#include "services/tools/tool_room_ops.h"
#include "views/action_sheet.h"

namespace brelo {
namespace {

using kit::runUntilDone;
using testing::find;
using testing::Rgb8;

class ChecklistFlow : public testing::ToolFlow {
 protected:
  std::string roomName() const override { return "Listes"; }

  checklist::ChecklistCard* aliceCard() { return chat() ? find<checklist::ChecklistCard>(chat()) : nullptr; }
  checklist::ChecklistCard* bobCard() {
    return bobLayers ? find<checklist::ChecklistCard>(bobLayers->navigator().topPage()) : nullptr;
  }
  // The lines and who ticked them, as a text.
  static std::string stateText(const tools::ChecklistState& state) {
    std::string out;
    for (const auto& item : state.items) {
      auto mark = state.checks.find(item.id);
      out += item.text + (mark != state.checks.end() ? "✓" + mark->second.sender.substr(1, 3) : "") + ";";
    }
    return out;
  }
  static std::size_t rowOf(checklist::ChecklistCard* card, const std::string& text) {
    for (std::size_t i = 0; i < card->look().lines.size(); ++i)
      if (card->look().lines[i].text == text) return i;
    return SIZE_MAX;
  }
};

TEST_F(ChecklistFlow, ThreeUsersBuildAListAndTickAtOnce) {
  openApp(*alice);
  window->move(0, 0);
  ASSERT_NO_FATAL_FAILURE(openFromList("Listes"));
  // The conversation's checklist mode, as the attach menu's entry will start it.
  chat()->startChecklist();
  checklist::ChecklistComposer* composer = nullptr;
  ASSERT_TRUE(until([&] {
    composer = find<checklist::ChecklistComposer>(chat());
    return composer && composer->lineFields().size() == 1 && composer->lineFields()[0]->has_focus();
  })) << "the first line takes the focus";
  EXPECT_FALSE(composer->sendButton()->get_sensitive());
  input->type("Pain");
  input->key(GDK_KEY_Return);
  ASSERT_TRUE(until([&] { return composer->lineFields().size() == 2 && composer->lineFields()[1]->has_focus(); }));
  input->type("Lait");
  input->key(GDK_KEY_Return);
  ASSERT_TRUE(until([&] { return composer->lineFields().size() == 3 && composer->lineFields()[2]->has_focus(); }));
  // Backspace in the empty third line removes it and goes back to the second.
  input->key(GDK_KEY_BackSpace);
  ASSERT_TRUE(until([&] { return composer->lineFields().size() == 2 && composer->lineFields()[1]->has_focus(); }));
  input->key(GDK_KEY_Return);
  ASSERT_TRUE(until([&] { return composer->lineFields().size() == 3 && composer->lineFields()[2]->has_focus(); }));
  input->type("Beurre");
  input->fill(*composer->titleField(), "Courses");
  ASSERT_TRUE(until([&] { return composer->sendButton()->get_sensitive(); }));

  // The panel in both themes, in the theme's surface-variant colour.
  for (auto [brightness, name] : {std::pair{Brightness::light, "checklist-composer-light"}, {Brightness::dark, "checklist-composer-dark"}}) {
    ASSERT_NO_FATAL_FAILURE(theme(brightness));
    input->frame();
    auto shot = testing::shoot(*composer, name);
    Rgb8 corner = testing::pixelAt(shot, *composer, *composer, 2, 2);
    EXPECT_LT(corner.distance(testing::rgb8(ActiveTheme::scheme().surfaceVariant)), 30) << name;
  }
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::light));

  input->click(*composer->sendButton());
  ASSERT_TRUE(until([&] { return find<checklist::ChecklistComposer>(chat()) == nullptr; })) << "the panel closes once sent";
  ASSERT_TRUE(until([&] { return aliceCard() != nullptr && aliceCard()->look().lines.size() == 3; }));
  EXPECT_EQ(aliceCard()->look().label, "Courses");
  std::string listId;
  ASSERT_TRUE(until([&] {
    listId = newestId(*alice, [](const matrix::Event& e) { return tools::Checklist::fromEvent(e).has_value(); });
    return !listId.empty();
  }));

  matrix::Event bobsList = eventOf(*bob, listId, [](const matrix::Event& e) { return tools::Checklist::fromEvent(e).has_value(); });
  openBobsWindow(std::make_unique<checklist::ChecklistCard>(bob->client(), bobsList, *tools::Checklist::fromEvent(bobsList)));
  ASSERT_NE(bobCard(), nullptr);

  // Bob adds a line in place.
  bobInput->click([&]() -> Gtk::Widget* { return bobCard()->addButton(); });
  ASSERT_TRUE(until([&] { return bobCard()->newLineField() && bobCard()->newLineField()->has_focus(); }));
  bobInput->type("Fromage");
  bobInput->key(GDK_KEY_Return);
  ASSERT_TRUE(until([&] { return bobCard()->look().lines.size() == 4; }));

  // Three ticks at the same moment: Alice's and Bob's clicks, Carol's send, nothing awaited in
  // between.
  matrix::Event carolsList = eventOf(*carol, listId, [](const matrix::Event& e) { return tools::Checklist::fromEvent(e).has_value(); });
  ASSERT_TRUE(until([&] { return aliceCard()->look().lines.size() == 4; }));
  input->click([&]() -> Gtk::Widget* { return aliceCard()->lineRows()[rowOf(aliceCard(), "Pain")]; });
  bobInput->click([&]() -> Gtk::Widget* { return bobCard()->lineRows()[rowOf(bobCard(), "Lait")]; });
  kit::spawn(tools::sendCheck(carol->client(), carolsList, "i2", true), "test.carol");
  // Pending ticks show at once, before any echo.
  EXPECT_TRUE(aliceCard()->look().lines[rowOf(aliceCard(), "Pain")].ticked);

  // Alice removes "Fromage" with a long press and the sheet's row.
  input->longPress(*aliceCard()->lineRows()[rowOf(aliceCard(), "Fromage")]);
  Gtk::Button* remove = nullptr;
  ASSERT_TRUE(until([&] {
    remove = dynamic_cast<Gtk::Button*>(testing::findNamed(app->layers().navigator().topRoute(), "brelo-checklist-remove"));
    return remove && remove->get_mapped();
  }));
  // The line's long press is the card's: the missive's actions do not open over it.
  EXPECT_EQ(find<ActionSheet>(app->layers().navigator().topRoute()), nullptr);
  input->click(*remove);
  ASSERT_TRUE(until([&] { return app->layers().navigator().topRoute() == top(); }));

  const std::string expected = "Pain✓ali;Lait✓bob;Beurre✓car;";
  auto sameEverywhere = [&] {
    auto carolState = tools::checklistStateIn(timelineOf(*carol), carolsList, *tools::Checklist::fromEvent(carolsList));
    return stateText(aliceCard()->state()) == expected && stateText(bobCard()->state()) == expected &&
           stateText(carolState) == expected;
  };
  ASSERT_TRUE(until(sameEverywhere)) << stateText(aliceCard()->state()) << " / " << stateText(bobCard()->state());
  EXPECT_EQ(aliceCard()->look().count, "3/3");
  // Another member's tick is named under the line.
  EXPECT_EQ(aliceCard()->look().lines[1].tickedBy, "cochée par Bob");
  EXPECT_FALSE(aliceCard()->look().lines[0].tickedBy);

  // Bob unticks "Lait": the later check decides on every client.
  bobInput->click([&]() -> Gtk::Widget* { return bobCard()->lineRows()[rowOf(bobCard(), "Lait")]; });
  const std::string after = "Pain✓ali;Lait;Beurre✓car;";
  ASSERT_TRUE(until([&] {
    auto carolState = tools::checklistStateIn(timelineOf(*carol), carolsList, *tools::Checklist::fromEvent(carolsList));
    return stateText(aliceCard()->state()) == after && stateText(bobCard()->state()) == after && stateText(carolState) == after;
  }));

  // The card in both themes: a ticked line's box holds the tick, an unticked one's is empty.
  for (auto [brightness, name] : {std::pair{Brightness::light, "checklist-card-light"}, {Brightness::dark, "checklist-card-dark"}}) {
    ASSERT_NO_FATAL_FAILURE(theme(brightness));
    bobInput->frame();
    checklist::ChecklistCard* card = bobCard();
    ASSERT_TRUE(until([&] { return card->lineRows().size() == 3; }));
    auto shot = testing::shoot(*card, name);
    auto boxInk = [&](std::size_t row) {
      auto* box = dynamic_cast<Gtk::Box*>(dynamic_cast<Gtk::EventBox*>(card->lineRows()[row])->get_child());
      return testing::inkIn(shot, *card, *box->get_children()[0], testing::rgb8(ActiveTheme::scheme().surface));
    };
    // The tick's stroke inside a ticked line's box.
    EXPECT_GT(boxInk(0), boxInk(1) + 15) << name;
  }
}

}  // namespace
}  // namespace brelo
