// Three users of the in-process homeserver share expenses: Alice creates the group on its form
// and adds an expense from the group's page with real keys and clicks, Bob adds one in dollars
// from the page in his own window, Carol adds two through the client operations; every client
// shows the same total, balances and settlement to the cent. Then the payments of the
// settlement are noted, and everybody is square everywhere.
#include "tool_flow.h"

#include "screens/partavo/expense_edit_screen.h"
#include "screens/partavo/partavo_card.h"
#include "screens/partavo/partavo_create_screen.h"
#include "screens/partavo/partavo_screen.h"
#include "services/tools/tool_room_ops.h"

namespace brelo {
namespace {

using kit::runUntilDone;
using testing::find;
using testing::Rgb8;

class PartavoFlow : public testing::ToolFlow {
 protected:
  std::string roomName() const override { return "Comptes"; }

  partavo::PartavoScreen* alicePage() { return dynamic_cast<partavo::PartavoScreen*>(top()); }
  partavo::PartavoScreen* bobPage() {
    return bobLayers ? dynamic_cast<partavo::PartavoScreen*>(bobLayers->navigator().topPage()) : nullptr;
  }

  // Total, balances and transfers of a page's model, as a text.
  static std::string accounts(const partavo::PartavoPageModel& m) {
    std::string out = tools::formatCents(m.total(), "EUR") + "|";
    for (const auto& p : m.group().participants) out += p.name + "=" + std::to_string(tools::balanceOf(m.balances(), p.id)) + ";";
    for (const auto& t : m.transfers()) out += t.from + ">" + t.to + ":" + std::to_string(t.cents) + ";";
    return out;
  }

  // One expense typed into the editor on top of `layers` with real keys and clicks.
  void typeExpense(kit::WindowLayers& layers, testing::RealInput& in, const std::string& title, const std::string& amount,
                   const std::string& currency, const std::string& rate, bool shots = false) {
    partavo::ExpenseEditScreen* editor = nullptr;
    ASSERT_TRUE(until([&] {
      editor = dynamic_cast<partavo::ExpenseEditScreen*>(layers.navigator().topPage());
      return editor && editor->titleField() && editor->titleField()->get_mapped();
    }));
    in.fill(*editor->titleField(), title);
    in.fill(*editor->amountField(), amount);
    if (!currency.empty()) {
      editor->currencyList()->set_active_id(currency);
      ASSERT_TRUE(until([&] {
        editor = dynamic_cast<partavo::ExpenseEditScreen*>(layers.navigator().topPage());
        return editor->rateField() && editor->rateField()->get_mapped();
      }));
      in.fill(*editor->rateField(), rate);
    }
    // The editor in both themes, its filled save button in the theme's primary colour.
    for (auto [brightness, name] : {std::pair{Brightness::light, "expense-edit-light"}, {Brightness::dark, "expense-edit-dark"}}) {
      if (!shots) break;
      ASSERT_NO_FATAL_FAILURE(theme(brightness));
      auto shot = testing::shoot(*editor, name);
      Rgb8 button = testing::pixelAt(shot, *editor, *editor->saveButton(), editor->saveButton()->get_allocated_width() / 8, editor->saveButton()->get_allocated_height() / 2);
      EXPECT_LT(button.distance(testing::rgb8(ActiveTheme::scheme().primary)), 40) << name;
      EXPECT_EQ(editor->model().convertedLine(), currency.empty() ? std::nullopt : std::optional<std::string>("Soit 90,00 €"));
    }
    if (shots) {
      ASSERT_NO_FATAL_FAILURE(theme(Brightness::light));
    }
    in.click(*editor->saveButton());
    ASSERT_TRUE(until([&] { return dynamic_cast<partavo::PartavoScreen*>(layers.navigator().topPage()) != nullptr; }))
        << (editor->errorLabel() ? std::string(editor->errorLabel()->get_text()) : "");
  }
};

TEST_F(PartavoFlow, FourExpensesInTwoCurrenciesThenSettled) {
  openApp(*alice);
  window->move(0, 0);
  ASSERT_NO_FATAL_FAILURE(openFromList("Comptes"));

  // The creation form, opened as the attach menu's "Partavo" entry will open it.
  (void)nav().push(std::make_unique<partavo::PartavoCreateScreen>(alice->client(), room));
  partavo::PartavoCreateScreen* form = nullptr;
  ASSERT_TRUE(until([&] {
    form = dynamic_cast<partavo::PartavoCreateScreen*>(top());
    return form && form->titleField() && form->titleField()->get_mapped() && form->memberRows().size() == 3;
  }));
  input->click(*form->sendButton());
  ASSERT_TRUE(until([&] { form = dynamic_cast<partavo::PartavoCreateScreen*>(top()); return form->errorLabel()->get_visible(); }));
  EXPECT_EQ(form->errorLabel()->get_text(), "Donne un nom au partavo.");
  input->fill(*form->titleField(), "Week-end a Deauville");
  for (auto [brightness, name] : {std::pair{Brightness::light, "partavo-create-light"}, {Brightness::dark, "partavo-create-dark"}}) {
    ASSERT_NO_FATAL_FAILURE(theme(brightness));
    input->frame();
    auto shot = testing::shoot(*form, name);
    Rgb8 button = testing::pixelAt(shot, *form, *form->sendButton(), form->sendButton()->get_allocated_width() / 8, form->sendButton()->get_allocated_height() / 2);
    EXPECT_LT(button.distance(testing::rgb8(ActiveTheme::scheme().primary)), 40) << name;
  }
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::light));
  input->click(*form->sendButton());
  ASSERT_TRUE(until([&] { return chat() != nullptr; }));

  // The card in the conversation opens the page once the root is on the server.
  partavo::PartavoCard* card = nullptr;
  ASSERT_TRUE(until([&] {
    card = find<partavo::PartavoCard>(chat());
    return card && card->openButton()->get_sensitive();
  }));
  EXPECT_EQ(card->look().header, "💶 Partavo · EUR");
  for (auto [brightness, name] : {std::pair{Brightness::light, "partavo-card-light"}, {Brightness::dark, "partavo-card-dark"}}) {
    ASSERT_NO_FATAL_FAILURE(theme(brightness));
    input->frame();
    ASSERT_TRUE(until([&] { card = find<partavo::PartavoCard>(chat()); return card && card->get_mapped(); }));
    auto shot = testing::shoot(*card, name);
    // The tonal button: the primary colour lightly over the bubble.
    Rgb8 inside = testing::pixelAt(shot, *card, *card->openButton(), 4, card->openButton()->get_allocated_height() / 2);
    Rgb8 outside = testing::pixelAt(shot, *card, *card, card->get_allocated_width() - 2, card->get_allocated_height() - 2);
    EXPECT_GT(inside.distance(outside), 10) << name;
  }
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::light));
  input->click([&]() -> Gtk::Widget* { return find<partavo::PartavoCard>(chat())->openButton(); });
  ASSERT_TRUE(until([&] { return alicePage() && !alicePage()->model().loading(); }));
  ASSERT_TRUE(until([&] { return alicePage()->squareLabel() != nullptr; }));
  EXPECT_EQ(alicePage()->totalLabel()->get_text(), "0,00 €");
  const matrix::Event rootAtAlice = alicePage()->model().root();
  const tools::Partavo group = alicePage()->model().group();
  ASSERT_EQ(group.participants.size(), 3u);
  auto idOf = [&](const std::string& name) {
    for (const auto& p : group.participants)
      if (p.name == name) return p.id;
    return std::string();
  };

  // 1. Alice: 90 € for the train, shared equally among the three.
  input->click([&]() -> Gtk::Widget* { return alicePage()->addButton(); });
  ASSERT_NO_FATAL_FAILURE(typeExpense(app->layers(), *input, "Train", "90", "", ""));

  // 2. Bob, from the page in his window: 100 $ at 0,9 for the museum.
  matrix::Event bobsRoot = eventOf(*bob, rootAtAlice.eventId(), [](const matrix::Event& e) { return tools::Partavo::fromEvent(e).has_value(); });
  openBobsWindow(std::make_unique<partavo::PartavoScreen>(bob->client(), bobsRoot, *tools::Partavo::fromEvent(bobsRoot)));
  ASSERT_TRUE(until([&] { return bobPage() && !bobPage()->model().loading(); }));
  bobInput->click([&]() -> Gtk::Widget* { return bobPage()->addButton(); });
  ASSERT_NO_FATAL_FAILURE(typeExpense(*bobLayers, *bobInput, "Musee", "100", "USD", "0,9", true));

  // 3 and 4. Carol: 10,01 € of ice cream for Alice alone, 33,33 € of fuel for all three.
  matrix::Event carolsRoot = eventOf(*carol, rootAtAlice.eventId(), [](const matrix::Event& e) { return tools::Partavo::fromEvent(e).has_value(); });
  const std::string a = idOf("Alice"), b = idOf("Bob"), c = idOf("Carol");
  ASSERT_TRUE(runUntilDone(tools::sendExpense(carol->client(), carolsRoot,
                                              {tools::newJournalId(), "Glaces", 10.01, "EUR", 1, "2026-03-02", c, {{a, 100}}, false, ""})));
  ASSERT_TRUE(runUntilDone(tools::sendExpense(
      carol->client(), carolsRoot,
      {tools::newJournalId(), "Essence", 33.33, "EUR", 1, "2026-03-03", c, {{a, 33.33}, {b, 33.33}, {c, 33.34}}, false, ""})));

  // Every client: 90 + 90 + 10,01 + 33,33 = 223,34 €, the same balances and the same plan.
  // Carol's page, not shown: what her client holds.
  partavo::PartavoScreen carolsPage(carol->client(), carolsRoot, *tools::Partavo::fromEvent(carolsRoot));
  ASSERT_TRUE(until([&] {
    return alicePage()->model().expenses().size() == 4 && bobPage()->model().expenses().size() == 4 &&
           carolsPage.model().expenses().size() == 4;
  }));
  const std::string shown = accounts(alicePage()->model());
  EXPECT_EQ(shown.substr(0, shown.find('|')), "223,34 €");
  EXPECT_EQ(accounts(bobPage()->model()), shown);
  EXPECT_EQ(accounts(carolsPage.model()), shown);
  // Each expense charges exactly its value: the balances add up to zero.
  tools::Cents sum = 0;
  for (const auto& e : alicePage()->model().balances()) sum += e.cents;
  EXPECT_EQ(sum, 0);
  ASSERT_TRUE(until([&] { return alicePage()->totalLabel() && alicePage()->totalLabel()->get_text() == "223,34 €"; }));
  // Bob's museum shows in dollars and in euros.
  ASSERT_TRUE(until([&] { return bobPage()->expenseRows().size() == 4; }));
  // The expenses page in both themes: the total, and the floating "Dépense" button in the
  // theme's primary colour.
  for (auto [brightness, name] : {std::pair{Brightness::light, "partavo-expenses-light"}, {Brightness::dark, "partavo-expenses-dark"}}) {
    ASSERT_NO_FATAL_FAILURE(theme(brightness));
    ASSERT_TRUE(until([&] { return bobPage() && !bobPage()->rebuildPending() && bobPage()->totalLabel(); }));
    bobInput->frame();
    EXPECT_EQ(bobPage()->totalLabel()->get_text(), "223,34 €");
    auto shot = testing::shoot(*bobPage(), name);
    Gtk::Button* add = bobPage()->addButton();
    Rgb8 button = testing::pixelAt(shot, *bobPage(), *add, add->get_allocated_width() / 2, 4);
    EXPECT_LT(button.distance(testing::rgb8(ActiveTheme::scheme().primary)), 40) << name;
  }
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::light));

  // The balances page in both themes: a creditor's amount is green, a debtor's in the error colour.
  bobPage()->tabs()->set_current_page(1);
  for (auto [brightness, name] : {std::pair{Brightness::light, "partavo-balances-light"}, {Brightness::dark, "partavo-balances-dark"}}) {
    ASSERT_NO_FATAL_FAILURE(theme(brightness));
    ASSERT_TRUE(until([&] { return bobPage() && !bobPage()->rebuildPending() && bobPage()->balanceAmounts().size() == 3; }));
    bobPage()->tabs()->set_current_page(1);
    bobInput->frame();
    auto shot = testing::shoot(*bobPage(), name);
    EXPECT_FALSE(bobPage()->transferLines().empty()) << name;
    const auto& model = bobPage()->model();
    for (std::size_t i = 0; i < model.group().participants.size(); ++i) {
      const tools::Cents cents = tools::balanceOf(model.balances(), model.group().participants[i].id);
      if (cents == 0) continue;
      // The row: the name, the bar, the amount. The bar's start is filled in the balance's colour.
      Gtk::Widget* bar = bobPage()->balanceAmounts()[i]->get_parent()->get_children()[1];
      Rgb8 start = testing::pixelAt(shot, *bobPage(), *bar, 2, bar->get_allocated_height() / 2);
      const Rgb8 want = cents > 0 ? Rgb8{0x3E, 0x9A, 0x84} : testing::rgb8(ActiveTheme::scheme().error);
      EXPECT_LT(start.distance(want), 40) << name << " " << model.group().participants[i].name;
    }
  }
  ASSERT_NO_FATAL_FAILURE(theme(Brightness::light));

  // The plan's payments, noted as expenses: each debtor pays its creditor.
  for (const auto& t : alicePage()->model().transfers())
    ASSERT_TRUE(runUntilDone(tools::sendExpense(carol->client(), carolsRoot,
                                                {tools::newJournalId(), "Remboursement", static_cast<double>(t.cents) / 100.0,
                                                 "EUR", 1, "2026-03-04", t.from, {{t.to, 100}}, false, ""})));
  ASSERT_TRUE(until([&] {
    bool square = carolsPage.model().transfers().empty();
    for (const auto& e : carolsPage.model().balances()) square = square && e.cents == 0;
    return square && alicePage()->squareLabel() != nullptr && bobPage()->squareLabel() != nullptr;
  }));
  EXPECT_EQ(alicePage()->squareLabel()->get_text(), "Tout le monde est quitte. 🕊️");
}

}  // namespace
}  // namespace brelo
