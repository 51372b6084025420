// The expense group's creation form, expense editor, page and card, decided without widgets.
#include <gtest/gtest.h>

#include "../../services/tools/tool_fixtures.h"
#include "kit/main_loop.h"
#include "l10n/langue.h"
#include "screens/partavo/partavo_models.h"

using namespace brelo;
using namespace brelo::partavo;
using namespace brelo::tools::testing;
using brelo::matrix::Event;
using namespace std::chrono;

namespace {

// The user whose pages and forms these are. kAnne creates the groups in most tests; kBob is a
// member in the creation form but no participant of group3.
const std::string kMe = "@moi:test";
const std::string kAnne = "@anne:test";
const std::string kBob = "@bob:test";
// Handed to the editor in place of the clock, so a new expense's date is known in advance.
const year_month_day kToday{year(2026), March, day(7)};

class PartavoModels : public ::testing::Test {
 protected:
  // The texts compared are French and the language is one shared setting, so it is set again
  // before each test.
  void SetUp() override { Langue::current().set("fr"); }
};

TEST_F(PartavoModels, CreationFormParticipantsAndChecks) {
  std::vector<tools::Partavo> sent;
  // The model sends through the function it is given. This one only records the group, so `sent`
  // shows exactly which calls got past the checks. The lambda is a coroutine that holds `sent` by
  // reference, so `sent` is declared before the model and outlives it.
  PartavoCreateModel model(
      [&](tools::Partavo p) -> kit::Task<void> {
        sent.push_back(std::move(p));
        co_return;
      },
      kMe);
  // Members start out selected: only A is unticked below, and B and C are both in the result.
  model.setMembers({{kAnne, "A"}, {kBob, "B"}, {kMe, "C"}});
  EXPECT_EQ(model.memberLabel({kMe, "C"}), "C (toi)");
  model.setSelected(kAnne, false);
  // Blanks are trimmed before names are compared, which is why plain "D" is then a duplicate.
  EXPECT_TRUE(model.addExtra(" D "));
  EXPECT_FALSE(model.addExtra("D"));  // a name typed twice is added once
  EXPECT_TRUE(model.addExtra("B"));   // equal to a member's name: a second participant
  model.removeExtra("B");
  // Ids are given in order to those who remain, not to the members as listed: A is unticked, so B
  // becomes p0 and C p1. Typed names come after the members and have no user id.
  const auto ps = model.participants();
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[0], (tools::PartavoParticipant{"p0", "B", kBob}));
  EXPECT_EQ(ps[1], (tools::PartavoParticipant{"p1", "C", kMe}));
  EXPECT_EQ(ps[2], (tools::PartavoParticipant{"p2", "D", std::nullopt}));
  // Checks, in order.
  EXPECT_FALSE(kit::runUntilDone(model.send()));
  EXPECT_EQ(model.error(), "Donne un nom au partavo.");
  model.setTitle("  Week-end  ");
  // With B unticked and D removed only C is left, one short of the minimum, and the title no
  // longer hides that error.
  model.setSelected(kBob, false);
  model.removeExtra("D");
  EXPECT_FALSE(kit::runUntilDone(model.send()));
  EXPECT_EQ(model.error(), "Il faut au moins deux participants.");
  model.addExtra("D");
  model.setCurrency("CHF");
  model.setEditableByAll(false);
  ASSERT_TRUE(kit::runUntilDone(model.send()));
  // One record after three calls: the two refused ones never reached the sending function.
  ASSERT_EQ(sent.size(), 1u);
  // The title goes out without the blanks it was typed with.
  EXPECT_EQ(sent[0].title, "Week-end");
  EXPECT_EQ(sent[0].currency, "CHF");
  EXPECT_FALSE(sent[0].editableByAll);
  EXPECT_EQ(sent[0].participants.size(), 2u);
}

// Two participants with accounts and one, Zoé, who is only a name. Anne creates the group in the
// tests that check rights, so the viewer is an ordinary participant there.
tools::Partavo group3(bool editableByAll = true) {
  return {"Vacances", "EUR", {{"p0", "Moi", kMe}, {"p1", "Anne", kAnne}, {"p2", "Zoé", std::nullopt}}, editableByAll};
}

TEST_F(PartavoModels, PercentAndMoneyTexts) {
  struct Case {
    double value;
    const char* text;
  };
  // At most two decimals, without trailing zeros, and a decimal comma. Values such as 33.34 have
  // no exact binary form, yet their text must have exactly the digits a user would type.
  for (const Case& c : std::initializer_list<Case>{{50, "50"}, {12.5, "12,5"}, {33.34, "33,34"}, {16.7, "16,7"}, {100, "100"}, {99.99, "99,99"}})
    EXPECT_EQ(percentText(c.value), c.text) << c.value;
  // Money keeps both decimals, unlike a percentage: 12.5 is "12,50" here and "12,5" above.
  EXPECT_EQ(amountText(12.5), "12,50");
  EXPECT_EQ(rateText(1.08), "1,08");
  EXPECT_EQ(dayText(kToday), "07/03/2026");
}

TEST_F(PartavoModels, EqualSharesFollowTheTicksUntilTyped) {
  // The arguments are the group, the expense being edited (none for a new one), the participant
  // proposed as payer, whether editing is allowed, and the day.
  ExpenseEditModel model(group3(), std::nullopt, std::string("p0"), true, kToday);
  // 100 / 3 is cut to 33,33 and the last participant takes what is left, 100 - 2 × 33,33 = 33,34,
  // so the parts make exactly 100.
  EXPECT_EQ(model.share("p0"), "33,33");
  EXPECT_EQ(model.share("p2"), "33,34");
  EXPECT_FALSE(model.totalWrong());
  EXPECT_EQ(model.totalLine(), "Total des parts : 100 %");
  model.setIncluded("p2", false);
  EXPECT_EQ(model.share("p0"), "50");
  EXPECT_EQ(model.share("p1"), "50");
  // Typing one share ends the automatic division: ticking someone no longer touches the shares, so
  // the total may go wrong and is reported instead of being corrected. Only splitEqually goes back
  // to equal parts.
  model.setShare("p0", "60");
  model.setIncluded("p2", true);  // typed shares stay
  EXPECT_EQ(model.share("p0"), "60");
  EXPECT_TRUE(model.totalWrong());
  model.splitEqually();
  EXPECT_EQ(model.share("p1"), "33,33");
  // Six people: 16,66 five times and 16,7.
  tools::Partavo six{"Six", "EUR", {}, true};
  // 100 / 6 is cut to 16,66. Five of those make 83,30, which leaves 16,70 for the last, shown as
  // "16,7".
  for (int i = 0; i < 6; ++i) six.participants.push_back({"p" + std::to_string(i), "P", std::nullopt});
  ExpenseEditModel sixModel(six, std::nullopt, std::nullopt, true, kToday);
  EXPECT_EQ(sixModel.share("p0"), "16,66");
  EXPECT_EQ(sixModel.share("p5"), "16,7");
  // No payer was proposed, so the first participant is taken.
  EXPECT_EQ(sixModel.payer(), "p0");
}

TEST_F(PartavoModels, SaveRefusesBadInputWithThePageTexts) {
  struct Case {
    std::string title, amount, currency, rate;
    std::vector<std::pair<std::string, std::string>> shares;
    std::string error;
  };
  // Each row has one thing wrong, with the other fields acceptable, so the message tells which
  // check refused it. 12 at a rate of 1e15 gets the amount's message because the rate itself can
  // be read but the converted value is too large. Shares must reach 100 to the hundredth: 99,99
  // and 100,01 are both refused. 150, -50 and 0 would add up to 100, but the negative part isn't
  // counted, so the line says 150.
  const std::vector<Case> cases = {
      {"  ", "12", "EUR", "", {}, "Indique ce qui a été payé."},
      {"Pain", "", "EUR", "", {}, "Le montant n’est pas valable."},
      {"Pain", "abc", "EUR", "", {}, "Le montant n’est pas valable."},
      {"Pain", "-5", "EUR", "", {}, "Le montant n’est pas valable."},
      {"Pain", "0", "EUR", "", {}, "Le montant n’est pas valable."},
      {"Pain", "1.234,50", "EUR", "", {}, "Le montant n’est pas valable."},
      {"Pain", "1e300", "EUR", "", {}, "Le montant n’est pas valable."},
      {"Pain", "99999999999999999999999", "EUR", "", {}, "Le montant n’est pas valable."},
      {"Pain", "12", "USD", "", {}, "Indique le taux de change."},
      {"Pain", "12", "USD", "-1", {}, "Indique le taux de change."},
      {"Pain", "12", "USD", "1e15", {}, "Le montant n’est pas valable."},
      {"Pain", "12", "EUR", "", {{"p0", "33,33"}, {"p1", "33,33"}, {"p2", "33,33"}}, "Les parts font 99,99 % au lieu de 100 %."},
      {"Pain", "12", "EUR", "", {{"p0", "33,34"}, {"p1", "33,33"}, {"p2", "33,34"}}, "Les parts font 100,01 % au lieu de 100 %."},
      {"Pain", "12", "EUR", "", {{"p0", "150"}, {"p1", "-50"}, {"p2", "0"}}, "Les parts font 150 % au lieu de 100 %."},
  };
  for (const auto& c : cases) {
    // A new model per row, so no text or error is left from the row before.
    ExpenseEditModel model(group3(), std::nullopt, std::string("p0"), true, kToday);
    model.setTitle(c.title);
    model.setAmount(c.amount);
    model.setCurrency(c.currency);
    model.setRate(c.rate);
    // Rows without shares keep the equal division, which already makes 100 and so can't be the
    // cause of the refusal.
    for (const auto& [id, text] : c.shares) model.setShare(id, text);
    EXPECT_FALSE(model.save()) << c.amount << " " << c.rate;
    EXPECT_EQ(model.error(), c.error) << c.amount << " " << c.rate;
  }
  // Nobody ticked.
  ExpenseEditModel nobody(group3(), std::nullopt, std::string("p0"), true, kToday);
  nobody.setTitle("Pain");
  nobody.setAmount("3");
  // With nobody included the complaint is about the ticks, not about shares that add up to 0 %.
  for (const char* id : {"p0", "p1", "p2"}) nobody.setIncluded(id, false);
  EXPECT_FALSE(nobody.save());
  EXPECT_EQ(nobody.error(), "Coche au moins une personne concernée.");
}

TEST_F(PartavoModels, SaveKeepsMoneyToTheCentAndTheMainCurrencysRate) {
  ExpenseEditModel model(group3(), std::nullopt, std::string("p1"), true, kToday);
  model.setTitle(" Courses ");
  model.setAmount(" 1 234,50 € ");  // blanks, the symbol and a decimal comma
  model.setCurrency("USD");
  model.setRate("0,5");
  // 1234,50 × 0,5 = 617,25, shown in the group's currency.
  EXPECT_EQ(model.convertedLine(), "Soit 617,25 €");
  model.setCurrency("EUR");  // back to the main currency: rate 1 whatever the field held
  model.setIncluded("p2", false);
  // p0 stays ticked with a share of 0, and p1's 100 makes the total right on its own.
  model.setShare("p0", "0");
  model.setShare("p1", "100");
  auto e = model.save();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->title, "Courses");
  // Compared exactly: 1234.5 has an exact binary form, so blanks, symbol and comma must leave no
  // trace in the number.
  EXPECT_EQ(e->amount, 1234.5);
  EXPECT_EQ(e->rate, 1.0);
  // The stored date is year-month-day, whatever order the screen shows it in.
  EXPECT_EQ(e->date, "2026-03-07");
  EXPECT_EQ(e->payer, "p1");
  // Included with a zero share: not written, but it counted as included.
  EXPECT_EQ(e->shares, (std::vector<std::pair<std::string, double>>{{"p1", 100.0}}));
  // A new expense gets an id of its own when saved. The value varies, so only its length is
  // checked.
  EXPECT_EQ(e->expenseId.size(), 12u);
}

TEST_F(PartavoModels, ReopeningCorrectingDeletingAndLooking) {
  // Paid in dollars at a rate of exactly 1, for p0 and p1 only, and written by Anne: each of these
  // matters to a check below.
  tools::Expense old{"abcdefghijkl", "Dîner", 90, "USD", 1.0, "2026-02-01", "p0", {{"p0", 50}, {"p1", 50}}, false, kAnne};
  ExpenseEditModel model(group3(), old, std::string("p0"), true, kToday);
  EXPECT_EQ(model.pageTitle(), "Modifier la dépense");
  EXPECT_EQ(model.amount(), "90,00");
  EXPECT_EQ(model.rate(), "");  // a foreign rate of exactly 1 is asked again
  // Stored shares count as typed ones. Otherwise ticking p2 would divide equally and overwrite the
  // 50 / 50 that was saved.
  EXPECT_TRUE(model.sharesTouched());
  EXPECT_FALSE(model.included("p2"));
  model.setIncluded("p2", true);
  EXPECT_EQ(model.share("p0"), "50");  // typed shares stay
  // An unsaved change, made to show that a deletion doesn't carry it along.
  model.setTitle("Autre");
  auto deleting = model.deletion();
  ASSERT_TRUE(deleting);
  EXPECT_EQ(deleting->title, "Dîner");  // the version as opened
  EXPECT_TRUE(deleting->deleted);
  // The author is left empty in what is to be sent; in the tests below it is the event's sender
  // who counts as the author.
  EXPECT_TRUE(deleting->author.empty());
  // The rate was emptied on opening and the currency is still USD, so saving waits for a rate even
  // though the stored version had one.
  EXPECT_FALSE(model.save());
  EXPECT_EQ(model.error(), "Indique le taux de change.");
  // The same expense without the right to edit: only the title tells the two pages apart here.
  ExpenseEditModel look(group3(), old, std::string("p0"), false, kToday);
  EXPECT_EQ(look.pageTitle(), "Dépense");
  ExpenseEditModel fresh(group3(), std::nullopt, std::nullopt, true, kToday);
  EXPECT_EQ(fresh.pageTitle(), "Nouvelle dépense");
  // A new expense has no stored version, so there is nothing to delete.
  EXPECT_FALSE(fresh.deletion());
}

// The sender of the root is the group's creator, which decides who may edit when editing isn't
// open to all.
Event root(const tools::Partavo& g, const std::string& creator) {
  return message("$root", creator, g.content());
}
// The sender becomes the expense's author and may differ from its payer. The link goes to "$root",
// the id `root` gives its event.
Event expenseEvent(const std::string& id, const std::string& sender, const tools::Expense& e, std::int64_t ts) {
  return event(id, tools::kExpenseType, sender, tools::expenseContent("$root", e), ts);
}

TEST_F(PartavoModels, PageDerivesExpensesBalancesAndTransfersToTheCent) {
  const tools::Partavo g = group3(false);
  PartavoPageModel page(root(g, kAnne), g, kMe);
  EXPECT_TRUE(page.loading());
  // An empty load is a valid result, unlike no load yet: the page shows zero and plans no payment.
  page.loaded({});
  EXPECT_EQ(tools::formatCents(page.total(), "EUR"), "0,00 €");
  EXPECT_TRUE(page.transfers().empty());
  // Four expenses in two currencies; one stored twice (live and from a later load).
  const tools::Expense a{"e1", "Train", 90, "EUR", 1, "2026-03-01", "p0", {{"p0", 33.33}, {"p1", 33.33}, {"p2", 33.33}}, false, ""};
  const tools::Expense b{"e2", "Musée", 100, "USD", 0.9, "2026-03-02", "p1", {{"p0", 50}, {"p1", 50}}, false, ""};
  const tools::Expense c{"e3", "Glaces", 10, "EUR", 1, "2026-03-03", "p2", {{"p0", 100}}, false, ""};
  // One cent between two people can't be halved: whole cents must still be charged, one in all, or
  // the balances wouldn't add up to zero.
  const tools::Expense d{"e4", "Taxi", 0.01, "EUR", 1, "2026-03-03", "p0", {{"p1", 50}, {"p2", 50}}, false, ""};
  // Bob writes the third expense but Zoé, p2, is its payer, so author and payer are told apart
  // when rights are checked.
  std::vector<Event> events = {expenseEvent("$1", kMe, a, 1000), expenseEvent("$2", kAnne, b, 1001),
                               expenseEvent("$3", kBob, c, 1002), expenseEvent("$4", kMe, d, 1003)};
  std::string first;
  // Events may arrive in any order, and the same one both live and in a load. Each order is given
  // twice, by `store` and by `loaded`, and has to lead to the same text: a second copy adds
  // nothing, and neither the leftover cents nor the payment plan depend on arrival.
  for (const auto& order : shuffles(events)) {
    PartavoPageModel p(root(g, kAnne), g, kMe);
    for (const auto& e : order) p.store(e);
    p.loaded(order);
    std::string seen = tools::formatCents(p.total(), "EUR") + "|";
    for (const auto& entry : p.balances()) seen += entry.id + "=" + std::to_string(entry.cents) + ";";
    for (const auto& t : p.transfers()) seen += t.from + ">" + t.to + ":" + std::to_string(t.cents) + ";";
    if (first.empty()) first = seen;
    EXPECT_EQ(seen, first);
  }
  // 90 + 90 + 10 + 0.01; each expense charges exactly its value, so balances add up to zero.
  EXPECT_EQ(first.substr(0, first.find('|')), "190,01 €");
  page.loaded(events);
  tools::Cents sum = 0;
  for (const auto& entry : page.balances()) sum += entry.cents;
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(page.who("p0"), "Toi");
  EXPECT_EQ(page.who("p1"), "Anne");
  // An id the group doesn't have gives a mark instead of an error, so an expense naming an unknown
  // participant can still be shown.
  EXPECT_EQ(page.who("p9"), "?");
  // Found by the user id, since the viewer is "Moi" in the group and not known by that name
  // elsewhere.
  EXPECT_EQ(page.myParticipant(), "p0");
  // editable_by_all false: my expense and any expense if I were the creator; not Bob's.
  auto expenses = page.expenses();
  ASSERT_EQ(expenses.size(), 4u);
  // Latest date first. Two expenses share 3 March, so the date is checked rather than which of
  // them leads.
  EXPECT_EQ(expenses[0].date, "2026-03-03");
  // The viewer wrote e1 and e4, so those two can be edited; Anne's e2 and Bob's e3 can't.
  for (const auto& e : expenses) EXPECT_EQ(page.canEdit(e), e.author == kMe) << e.title;
  // The same group and viewer, but with a root sent by the viewer himself.
  PartavoPageModel asCreator(root(g, kMe), g, kMe);
  EXPECT_TRUE(asCreator.canEdit(expenses[0]));
  // A load failure with versions already stored keeps them.
  page.loadFailed("boom");
  // The cause is added to the message as received.
  EXPECT_EQ(page.error(), "Les dépenses n’ont pas pu être chargées : boom");
  EXPECT_EQ(page.expenses().size(), 4u);
}

TEST_F(PartavoModels, CardOpensOnlyOnceTheRootIsOnTheServer) {
  tools::Partavo g = group3();
  // Twenty participants in all, for a long list of names; only how it begins is compared.
  for (int i = 3; i < 20; ++i) g.participants.push_back({"p" + std::to_string(i), "Nom" + std::to_string(i), std::nullopt});
  Event r = root(g, kMe);
  auto look = partavoCardLook(r, g);
  EXPECT_EQ(look.header, "💶 Partavo · EUR");
  EXPECT_TRUE(look.openEnabled);
  EXPECT_EQ(look.names.substr(0, 16), "Moi, Anne, Zoé,");
  // Expenses refer to the root by its event id, so while it is being sent, or after sending
  // failed, there is nothing on the server for them to point to and the page stays shut.
  r.setStatus(matrix::SendStatus::Sending);
  EXPECT_FALSE(partavoCardLook(r, g).openEnabled);
  r.setStatus(matrix::SendStatus::Error);
  EXPECT_FALSE(partavoCardLook(r, g).openEnabled);
  r.setStatus(matrix::SendStatus::Sent);
  EXPECT_TRUE(partavoCardLook(r, g).openEnabled);
  // Months count from 1, so 2 is February.
  EXPECT_EQ(shortMonth(2), "févr.");
  Langue::current().set("en");
  EXPECT_EQ(shortMonth(2), "Feb");
  EXPECT_EQ(partavoCardLook(r, g).header, "💶 Partavo · EUR");
  // The language is shared by the whole process, so French is put back for whatever runs next.
  Langue::current().set("fr");
}

}  // namespace
