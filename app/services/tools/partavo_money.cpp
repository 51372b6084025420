#include "services/tools/partavo_money.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "services/tools/tool_events.h"

namespace brelo::tools {

namespace {

constexpr std::array<Currency, 18> kCurrencies = {{
    {"EUR", "€"},   {"USD", "$"},    {"GBP", "£"},   {"CHF", "CHF"}, {"CAD", "$ CA"}, {"JPY", "¥"},
    {"MAD", "DH"},  {"XOF", "F CFA"}, {"TND", "DT"}, {"DZD", "DA"},  {"SEK", "kr"},   {"NOK", "kr"},
    {"DKK", "kr"},  {"PLN", "zł"},   {"CZK", "Kč"},  {"TRY", "₺"},   {"THB", "฿"},    {"AUD", "$ AU"},
}};

constexpr const char* kNarrowNoBreakSpace = "\u202F";

// "1 234" from "1234", with U+202F between groups of three digits counted from the right.
std::string groupDigits(std::string_view digits) {
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += kNarrowNoBreakSpace;
    out += digits[i];
  }
  return out;
}

// "-", the grouped whole part, "," and two digits, from the decimal digits of a number of cents.
std::string moneyText(bool negative, std::string digits, std::string_view code) {
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  std::string out = negative ? "-" : "";
  out += groupDigits(std::string_view(digits).substr(0, digits.size() - 2));
  out += ',';
  out += digits.substr(digits.size() - 2);
  out += ' ';
  out += currencySymbol(code);
  return out;
}

// A balance table under construction, with its entries found by id.
class Table {
 public:
  explicit Table(const Partavo& partavo) {
    for (const auto& p : partavo.participants) place(p.id);
    _participants = _entries.size();
  }
  // The entry's place, created at 0 when missing.
  std::size_t place(const std::string& id) {
    auto [it, fresh] = _places.emplace(id, _entries.size());
    if (fresh) _entries.push_back({id, 0});
    return it->second;
  }
  // The position of a participant of the group in its order, or none for another id.
  std::optional<std::size_t> participantIndex(const std::string& id) const {
    auto it = _places.find(id);
    if (it == _places.end() || it->second >= _participants) return std::nullopt;
    return it->second;
  }
  BalanceEntry& at(std::size_t place) { return _entries[place]; }
  Balances take() { return std::move(_entries); }

 private:
  Balances _entries;
  std::unordered_map<std::string, std::size_t> _places;
  std::size_t _participants = 0;
};

// The canonical order of share holders for placing leftover cents: the group's participant
// order, then other ids by their text.
std::vector<std::size_t> holderOrder(const Table& table, const std::vector<std::pair<std::string, double>>& shares) {
  std::vector<std::optional<std::size_t>> index;
  index.reserve(shares.size());
  for (const auto& share : shares) index.push_back(table.participantIndex(share.first));
  std::vector<std::size_t> order(shares.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& ia = index[a];
    const auto& ib = index[b];
    if (ia && ib) return *ia < *ib;
    if (ia || ib) return ia.has_value();
    return shares[a].first < shares[b].first;
  });
  return order;
}

bool isBlank(std::string_view s, std::size_t at, std::size_t& length) {
  unsigned char c = static_cast<unsigned char>(s[at]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    length = 1;
    return true;
  }
  static constexpr std::string_view kRemoved[] = {
      "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
      "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000", "\uFEFF", "\u0085",
      "€",      "$",      "£"};
  for (auto r : kRemoved)
    if (s.substr(at, r.size()) == r) {
      length = r.size();
      return true;
    }
  return false;
}

// Optional sign, digits with an optional fraction (at least one digit), optional exponent.
bool ordinaryNumber(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (whole + fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<Cents> toCents(double value) {
  if (!std::isfinite(value) || std::fabs(value) > kMaxExpenseAmount) return std::nullopt;
  return static_cast<Cents>(std::llround(value * 100.0));
}

std::vector<Cents> splitCents(Cents total, const std::vector<double>& weights) {
  std::vector<Cents> parts(weights.size(), 0);
  if (weights.empty()) return parts;
  if (total == std::numeric_limits<Cents>::min()) {
    // No opposite to split: two halves, each of which has one.
    auto first = splitCents(total / 2, weights);
    auto second = splitCents(total - total / 2, weights);
    for (std::size_t i = 0; i < parts.size(); ++i) parts[i] = first[i] + second[i];
    return parts;
  }
  if (total < 0) {
    parts = splitCents(-total, weights);
    for (auto& p : parts) p = -p;
    return parts;
  }
  long double sum = 0;
  for (double w : weights) sum += w;
  if (!(sum > 0)) return parts;

  std::vector<long double> fraction(weights.size());
  Cents placed = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    long double exact = static_cast<long double>(total) * weights[i] / sum;
    long double whole = std::floor(exact);
    whole = std::clamp<long double>(whole, 0, static_cast<long double>(total));
    parts[i] = static_cast<Cents>(whole);
    fraction[i] = exact - whole;
    placed += parts[i];
  }
  // Largest fractions first; equal fractions keep the weights' order.
  std::vector<std::size_t> order(weights.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return fraction[a] > fraction[b]; });
  Cents left = total - placed;
  // Rounding of the exact parts could in principle leave a cent too many on either side; the
  // loops put the sum right whatever happened.
  for (std::size_t k = 0; left > 0; k = (k + 1) % order.size(), --left) ++parts[order[k]];
  for (std::size_t k = order.size(); left < 0;) {
    k = (k == 0 ? order.size() : k) - 1;
    if (parts[order[k]] > 0) {
      --parts[order[k]];
      ++left;
    }
  }
  return parts;
}

Balances balances(const Partavo& partavo, const std::vector<Expense>& expenses) {
  Table table(partavo);
  for (const auto& expense : expenses) {
    auto value = toCents(expense.value());
    if (!value) continue;
    // The changes of this expense, entry place → amount, checked before any is made, so that an
    // expense is counted whole or not at all.
    std::vector<std::pair<std::size_t, Cents>> changes{{table.place(expense.payer), *value}};
    std::vector<std::pair<std::string, double>> holders;
    for (const auto& [id, share] : expense.shares)
      if (std::isfinite(share) && share > 0) holders.emplace_back(id, share);
    if (!holders.empty()) {
      auto order = holderOrder(table, holders);
      std::vector<double> weights;
      weights.reserve(order.size());
      for (auto i : order) weights.push_back(holders[i].second);
      auto parts = splitCents(*value, weights);
      std::vector<Cents> byHolder(holders.size());
      for (std::size_t k = 0; k < order.size(); ++k) byHolder[order[k]] = parts[k];
      // Entries are created in the order the expense names them: payer, then share holders.
      for (std::size_t i = 0; i < holders.size(); ++i) changes.emplace_back(table.place(holders[i].first), -byHolder[i]);
    }
    // One id may appear twice (payer and holder): sum per entry before checking.
    std::unordered_map<std::size_t, Cents> perEntry;
    bool overflow = false;
    for (const auto& [place, delta] : changes) overflow = overflow || __builtin_add_overflow(perEntry[place], delta, &perEntry[place]);
    for (const auto& [place, delta] : perEntry) {
      Cents unused;
      overflow = overflow || __builtin_add_overflow(table.at(place).cents, delta, &unused);
    }
    if (overflow) continue;
    for (const auto& [place, delta] : perEntry) table.at(place).cents += delta;
  }
  return table.take();
}

Cents balanceOf(const Balances& table, std::string_view id) {
  for (const auto& entry : table)
    if (entry.id == id) return entry.cents;
  return 0;
}

std::vector<Transfer> settle(const Balances& table) {
  struct Side {
    std::string id;
    Cents left;
  };
  std::vector<Side> debtors, creditors;
  for (const auto& entry : table) {
    if (entry.cents < 0) debtors.push_back({entry.id, -entry.cents});
    if (entry.cents > 0) creditors.push_back({entry.id, entry.cents});
  }
  auto largestFirst = [](const Side& a, const Side& b) { return a.left > b.left; };
  std::stable_sort(debtors.begin(), debtors.end(), largestFirst);
  std::stable_sort(creditors.begin(), creditors.end(), largestFirst);

  std::vector<Transfer> plan;
  std::size_t d = 0, c = 0;
  while (d < debtors.size() && c < creditors.size()) {
    Cents x = std::min(debtors[d].left, creditors[c].left);
    plan.push_back({debtors[d].id, creditors[c].id, x});
    debtors[d].left -= x;
    creditors[c].left -= x;
    if (debtors[d].left == 0) ++d;
    if (creditors[c].left == 0) ++c;
  }
  return plan;
}

const std::array<Currency, 18>& currencies() { return kCurrencies; }

std::string currencySymbol(std::string_view code) {
  for (const auto& c : kCurrencies)
    if (code == c.code) return c.symbol;
  return std::string(code);
}

std::string formatMoney(double value, std::string_view code) {
  if (!std::isfinite(value)) return "— " + currencySymbol(code);
  double cents = std::round(std::fabs(value) * 100.0);
  char digits[400];
  std::snprintf(digits, sizeof digits, "%.0f", cents);
  return moneyText(value < 0, digits, code);
}

std::string formatCents(Cents cents, std::string_view code) {
  // The magnitude as unsigned, so that the most negative value has an opposite.
  std::uint64_t magnitude = cents < 0 ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  return moneyText(cents < 0, std::to_string(magnitude), code);
}

std::optional<double> parseAmount(std::string_view text) {
  std::string cleaned;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    if (isBlank(text, i, length)) {
      i += length;
      continue;
    }
    cleaned += text[i] == ',' ? '.' : text[i];
    ++i;
  }
  if (!ordinaryNumber(cleaned)) return std::nullopt;
  std::string_view number = cleaned;
  if (number.front() == '+') number.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string isoDay(const std::chrono::year_month_day& date) {
  int year = static_cast<int>(date.year());
  char out[32];
  std::snprintf(out, sizeof out, "%s%04d-%02u-%02u", year < 0 ? "-" : "", year < 0 ? -year : year,
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return out;
}

}  // namespace brelo::tools
