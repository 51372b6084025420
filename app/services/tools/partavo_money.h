#pragma once
// The arithmetic of a shared expense group: balances, the settlement plan, the money text, the
// amount reader and the ISO day.
//
// Money is counted exactly, in integer hundredths ("cents") of the group's main currency, the
// unit in which every amount is written: an expense's value in the main currency is rounded to
// the cent once, split among its share holders so that the parts always add up to it (the cents
// left over by rounding go one each to the largest fractional parts, equal parts in the
// group's participant order), and the settlement then clears every balance to exactly zero.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/tools/partavo_service.h"

namespace brelo::tools {

using Cents = std::int64_t;

// A value in the currency rounded to the cent, halves away from zero; none when it is not a
// finite number or lies beyond kMaxExpenseAmount.
std::optional<Cents> toCents(double value);

// `total` split in proportion to `weights` (each > 0): the parts add up to `total` exactly and
// each lies within one cent of its exact share; the cents left over go one each to the largest
// fractional parts, equal fractions to the earlier weight. A negative total is split as its
// opposite, then negated.
std::vector<Cents> splitCents(Cents total, const std::vector<double>& weights);

struct BalanceEntry {
  std::string id;  // participant id (or an id met in an expense that names no participant)
  Cents cents = 0;  // above 0: owed that much; below 0: owes that much
  double amount() const { return static_cast<double>(cents) / 100.0; }
  friend bool operator==(const BalanceEntry&, const BalanceEntry&) = default;
};
// In the group's participant order, then other ids in order of first appearance.
using Balances = std::vector<BalanceEntry>;

// What each participant is owed (or owes), in the group's main currency. An expense whose value
// would overflow the sums is left out whole.
Balances balances(const Partavo& partavo, const std::vector<Expense>& expenses);
// The entry of one id; 0 when the table has none.
Cents balanceOf(const Balances& table, std::string_view id);

struct Transfer {
  std::string from;  // debtor
  std::string to;    // creditor
  Cents cents = 0;   // always above 0
  double amount() const { return static_cast<double>(cents) / 100.0; }
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// The payments that settle the table, largest debtor against largest creditor first. When the
// balances add up to zero, every balance ends at exactly zero and there are at most (number of
// non-zero balances − 1) payments.
std::vector<Transfer> settle(const Balances& table);

struct Currency {
  const char* code;
  const char* symbol;
};
// The 18 currencies offered, in the order of the creation screen's and the editor's lists.
const std::array<Currency, 18>& currencies();
// The symbol written after amounts: the table's, or the code itself for another code.
std::string currencySymbol(std::string_view code);

// "1 234,50 €": the sign, the whole part with U+202F between groups of three digits, ",", two
// digits of cents, a space and the currency's symbol. A value between −0.005 and 0 is written
// with its minus sign. A value that is not a finite number is written as "—" and the symbol.
std::string formatMoney(double value, std::string_view code);
// The same for an exact amount in cents.
std::string formatCents(Cents cents, std::string_view code);

// The number a user typed: blanks, U+202F, "€", "$" and "£" removed, "," read as ".", then the
// ordinary decimal syntax (sign, digits, fraction, exponent). None for anything else, and for a
// number too large to be finite.
std::optional<double> parseAmount(std::string_view text);

// The ISO day of a calendar date: the year on at least four digits, "-", month, "-", day.
std::string isoDay(const std::chrono::year_month_day& date);

}  // namespace brelo::tools
