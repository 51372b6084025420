// Money of expense groups: exact splits, balances, settlement, the money text and the amount
// reader.

#include "services/tools/partavo_money.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "tool_fixtures.h"

namespace brelo::tools {
namespace {

using namespace testing;

// The narrow no-break space, which separates thousands in formatted amounts and is accepted when
// reading them.
const std::string kNarrow = "\u202F";

// Ids run p0, p1 and so on in the group's order. That order matters, because it decides who takes
// a leftover cent.
Partavo group(int people = 3) {
  Partavo p{"Voyage", "EUR", {}, true};
  for (int i = 0; i < people; ++i) p.participants.push_back({"p" + std::to_string(i), "P" + std::to_string(i), std::nullopt});
  return p;
}

// The shares are relative weights, not amounts. The rate converts the amount into the currency of
// the group, and 1 leaves it unchanged.
Expense expense(double amount, std::string payer, std::vector<std::pair<std::string, double>> shares, double rate = 1) {
  return Expense{"id", "t", amount, "EUR", rate, "2026-03-07", std::move(payer), std::move(shares), false, "@a:test"};
}

// Money only changes hands, so a table should add up to 0 unless an expense has nobody to charge.
Cents sum(const Balances& table) {
  Cents s = 0;
  for (const auto& e : table) s += e.cents;
  return s;
}

TEST(MoneySplit, PartsAlwaysAddUpToTheTotal) {
  struct Case {
    const char* why;
    Cents total;
    std::vector<double> weights;
    std::vector<Cents> parts;
  };
  // Only the ratio of the weights counts. For 100 over 1 and 2 the exact shares are 33.33 and
  // 66.67; the whole cents make 99 and the one left goes to the larger fraction, giving 33 and 67.
  // When fractions are equal the earlier part wins, so 200 over three gives 67, 67, 66. Refunds
  // mirror this with the sign reversed.
  const Case cases[] = {
      {"1 € over 3", 100, {1, 1, 1}, {34, 33, 33}},
      {"0.01 over 7", 1, {1, 1, 1, 1, 1, 1, 1}, {1, 0, 0, 0, 0, 0, 0}},
      {"a refund of 1 € over 3", -100, {1, 1, 1}, {-34, -33, -33}},
      {"thirds written as 33.33", 9000, {33.33, 33.33, 33.33}, {3000, 3000, 3000}},
      {"largest fraction first", 100, {1, 2}, {33, 67}},
      {"2 € over 3", 200, {1, 1, 1}, {67, 67, 66}},
      {"percentages short of 100", 10000, {33.33, 33.33, 33.33}, {3334, 3333, 3333}},
      {"large amount", 100000000000000, {1, 1, 1}, {33333333333334, 33333333333333, 33333333333333}},
      {"one weight dwarfs the others", 1000, {1e300, 1, 1}, {1000, 0, 0}},
      {"nothing to split", 0, {1, 2}, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitCents(c.total, c.weights), c.parts) << c.why;
  // The one total without an opposite still splits exactly.
  auto lowest = splitCents(std::numeric_limits<Cents>::min(), {1, 1, 1});
  EXPECT_EQ(lowest[0] + lowest[1] + lowest[2], std::numeric_limits<Cents>::min());

  // The fixed seed makes a failure repeatable. Whatever the weights, two things must hold: the
  // parts add up to the total exactly, and each one lies less than a cent from its exact share.
  std::mt19937 random(11);
  std::uniform_int_distribution<Cents> totals(-10000000, 10000000);
  std::uniform_real_distribution<double> weights(0.01, 100);
  for (int round = 0; round < 500; ++round) {
    std::vector<double> w(1 + round % 9);
    for (auto& x : w) x = weights(random);
    Cents total = totals(random);
    auto parts = splitCents(total, w);
    EXPECT_EQ(std::accumulate(parts.begin(), parts.end(), Cents{0}), total);
    double all = std::accumulate(w.begin(), w.end(), 0.0);
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_LT(std::fabs(parts[i] - total * w[i] / all), 1.0);
  }
}

TEST(MoneyBalances, FromTheExpenses) {
  auto p = group();
  // The payer is credited with the full 9000 cents and each person is charged a share. p0 pays
  // 9000 and owes 4500, so ends at 4500, and p1 ends at -4500.
  auto table = balances(p, {expense(90, "p0", {{"p0", 50}, {"p1", 50}})});
  EXPECT_EQ(table, (Balances{{"p0", 4500}, {"p1", -4500}, {"p2", 0}}));
  EXPECT_EQ(settle(table), (std::vector<Transfer>{{"p1", "p0", 4500}}));
  EXPECT_DOUBLE_EQ(settle(table)[0].amount(), 45.0);

  // 100 USD at 0.9 paid by p1 in a group counted in EUR moves 90.
  EXPECT_EQ(balanceOf(balances(p, {expense(100, "p1", {{"p0", 100}}, 0.9)}), "p1"), 9000);
  // Shares of 33.33 each charge exactly a third.
  EXPECT_EQ(balances(p, {expense(90, "p0", {{"p0", 33.33}, {"p1", 33.33}, {"p2", 33.33}})}),
            (Balances{{"p0", 6000}, {"p1", -3000}, {"p2", -3000}}));
  // 1 € over three: the leftover cent goes to the first participant, in the group's order
  // whatever order the shares came in.
  EXPECT_EQ(balances(p, {expense(1, "p2", {{"p2", 1}, {"p1", 1}, {"p0", 1}})}),
            (Balances{{"p0", -34}, {"p1", -33}, {"p2", 67}}));
  // No share left: the payer is credited and nobody charged.
  auto unshared = balances(p, {expense(20, "p1", {})});
  EXPECT_EQ(balanceOf(unshared, "p1"), 2000);
  EXPECT_EQ(sum(unshared), 2000);
  // Ids that name no participant are counted on their own, after the participants.
  auto strangers = balances(p, {expense(10, "p9", {{"p7", 1}, {"p0", 1}})});
  // The payer p9 comes before p7, who only has a share.
  EXPECT_EQ(strangers, (Balances{{"p0", -500}, {"p1", 0}, {"p2", 0}, {"p9", 1000}, {"p7", -500}}));
  // A negative amount moves money the other way.
  EXPECT_EQ(balanceOf(balances(p, {expense(-10, "p0", {{"p1", 1}})}), "p1"), 1000);
}

TEST(MoneyBalances, AnExpenseThatWouldOverflowIsLeftOutWhole) {
  auto p = group(2);
  // Enough expenses at the maximum amount to pass what Cents can hold. The sum of 0 proves that
  // credit and charge are skipped together: counting only one side would leave a difference.
  std::vector<Expense> many(100000, expense(kMaxExpenseAmount, "p0", {{"p1", 1}}));
  auto table = balances(p, many);
  EXPECT_EQ(sum(table), 0);
  EXPECT_GT(balanceOf(table, "p0"), 0);
  EXPECT_LE(balanceOf(table, "p0"), std::numeric_limits<Cents>::max());
  // Values that are not numbers or beyond the limit are not counted.
  EXPECT_EQ(balances(p, {expense(NAN, "p0", {{"p1", 1}}), expense(2e12, "p0", {{"p1", 1}})}), (Balances{{"p0", 0}, {"p1", 0}}));
}

TEST(MoneySettle, PlansClearEveryBalance) {
  // The largest debt is matched first, so p2 pays its 2000 before p1 pays 1000.
  EXPECT_EQ(settle({{"p0", 3000}, {"p1", -1000}, {"p2", -2000}}),
            (std::vector<Transfer>{{"p2", "p0", 2000}, {"p1", "p0", 1000}}));
  // 0.004 each way is no cent at all.
  EXPECT_TRUE(settle({{"p0", *toCents(0.004)}, {"p1", *toCents(-0.004)}}).empty());
  EXPECT_TRUE(settle({}).empty());

  std::mt19937 random(5);
  // Random groups of 2 to 9 people with 1 to 12 expenses, some negative and some converted at a
  // rate. The plan is checked by its effect and not against fixed transfers.
  for (int round = 0; round < 300; ++round) {
    auto p = group(2 + round % 8);
    std::vector<Expense> expenses;
    std::uniform_int_distribution<int> who(0, static_cast<int>(p.participants.size()) - 1);
    std::uniform_real_distribution<double> amount(-50, 5000);
    for (int i = 0; i < 1 + round % 12; ++i) {
      std::vector<std::pair<std::string, double>> shares;
      for (const auto& person : p.participants)
        if (who(random) % 2 == 0) shares.emplace_back(person.id, 1 + who(random) * 13.7);
      // An expense without shares would credit its payer and charge nobody, and the sum asserted
      // below would no longer be 0.
      if (shares.empty()) shares.emplace_back("p0", 100);
      expenses.push_back(expense(std::round(amount(random) * 100) / 100, "p" + std::to_string(who(random)), shares,
                                 round % 3 == 0 ? 0.913 : 1));
    }
    auto table = balances(p, expenses);
    ASSERT_EQ(sum(table), 0);
    auto plan = settle(table);
    std::size_t nonZero = 0;
    for (const auto& e : table) nonZero += e.cents != 0;
    // Each transfer should bring at least one balance to 0, and the last one clears two, so n open
    // balances need at most n - 1 transfers.
    EXPECT_LE(plan.size(), nonZero == 0 ? 0 : nonZero - 1);
    for (const auto& t : plan) {
      EXPECT_GT(t.cents, 0);
      // Carries out the plan on the table: a debtor at -4500 who pays 4500 rises to 0, and the
      // receiver falls by as much.
      for (auto& e : table) {
        if (e.id == t.from) e.cents += t.cents;
        if (e.id == t.to) e.cents -= t.cents;
      }
    }
    for (const auto& e : table) EXPECT_EQ(e.cents, 0) << e.id;
  }
}

TEST(MoneyText, FormatMoney) {
  struct Case {
    double value;
    const char* code;
    std::string text;
  };
  // Amounts take two decimals in each currency, the yen included. 0.125 is exact in binary, so it
  // is a true tie and shows that halves round away from zero. The sign survives rounding to
  // nothing, as in "-0,00 €", and a value that is not finite gives a dash in place of the figures.
  const Case cases[] = {
      {1234.5, "EUR", "1" + kNarrow + "234,50 €"},
      {-7, "CHF", "-7,00 CHF"},
      {3, "BRL", "3,00 BRL"},
      {0.004, "EUR", "0,00 €"},
      {-0.004, "EUR", "-0,00 €"},
      {1000000, "JPY", "1" + kNarrow + "000" + kNarrow + "000,00 ¥"},
      {0.125, "EUR", "0,13 €"},
      {-0.125, "EUR", "-0,13 €"},
      {100, "CAD", "100,00 $ CA"},
      {123456.789, "XOF", "123" + kNarrow + "456,79 F CFA"},
      {1e20, "EUR", "100" + kNarrow + "000" + kNarrow + "000" + kNarrow + "000" + kNarrow + "000" + kNarrow + "000" + kNarrow + "000,00 €"},
      {NAN, "EUR", "— €"},
      {INFINITY, "EUR", "— €"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatMoney(c.value, c.code), c.text) << c.value;
  EXPECT_EQ(formatCents(123456, "EUR"), "1" + kNarrow + "234,56 €");
  EXPECT_EQ(formatCents(-5, "GBP"), "-0,05 £");
  // The lowest value cannot be negated within its type, so its digits need care. Only the start of
  // the text is checked.
  EXPECT_EQ(formatCents(std::numeric_limits<Cents>::min(), "EUR").substr(0, 3), "-92");

  EXPECT_EQ(currencies().size(), 18u);
  EXPECT_STREQ(currencies().front().code, "EUR");
  EXPECT_STREQ(currencies().back().code, "AUD");
  EXPECT_EQ(currencySymbol("NOK"), "kr");
}

TEST(MoneyText, ParseAmount) {
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  // Comma and point both serve as the decimal mark, but not together. Spaces and some currency
  // signs are dropped, and what remains must be a complete decimal number, so "1e", hexadecimal
  // and "inf" fail, as does 1e999, which no double can hold. The zero byte case gives its length
  // so that the string does not end there, and its literal is split so that the 2 is not taken
  // into the escape.
  const Case cases[] = {
      {"1" + kNarrow + "234,50 €", 1234.5},
      {"12.5", 12.5},
      {"  3,5 $  ", 3.5},
      {"£7", 7},
      {"-2", -2},
      {"+2", 2},
      {"1e3", 1000},
      {",5", 0.5},
      {"1\u00A0000", 1000},
      {"1.234,50", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"€", std::nullopt},
      {"1e", std::nullopt},
      {"--1", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e999", std::nullopt},
      {"12¥", std::nullopt},
      {std::string("1\0" "2", 3), std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAmount(c.text), c.value) << c.text;
}

TEST(MoneyText, IsoDay) {
  using namespace std::chrono;
  // The year is padded to four digits, so year 5 gives 0005; isoDate of the journals does not pad
  // it.
  EXPECT_EQ(isoDay(year_month_day(year(2026), March, day(7))), "2026-03-07");
  EXPECT_EQ(isoDay(year_month_day(year(5), January, day(2))), "0005-01-02");
}

}  // namespace
}  // namespace brelo::tools
