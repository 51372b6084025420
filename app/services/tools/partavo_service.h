#pragma once
// Shared expense groups ("partavo"): the group read from its root message, one version of an
// expense read from its event, the contents of the root and expense events, and the fold that
// turns every version of every expense into the current expenses.
//
// An expense is never changed in place: each creation, correction or deletion is a new event
// carrying the whole expense, and every client folds all versions in time order.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/event.h"

namespace brelo::tools {

inline constexpr const char* kPartavoType = "fr.levarlette.partavo";
inline constexpr const char* kExpenseType = "fr.levarlette.partavo.expense";

// The largest amount, in absolute value, that an expense may carry and be worth in the group's
// main currency. Other clients write these events: a version beyond it (or not a finite number)
// is refused like a malformed one, so that one absurd version cannot poison every balance.
inline constexpr double kMaxExpenseAmount = 1e12;

struct PartavoParticipant {
  std::string id;    // "p0", "p1"… the key of payers and shares
  std::string name;  // the name at creation time
  std::optional<std::string> userId;

  nlohmann::json toJson() const;
  friend bool operator==(const PartavoParticipant&, const PartavoParticipant&) = default;
};

struct Partavo {
  std::string title;
  std::string currency;
  std::vector<PartavoParticipant> participants;
  bool editableByAll = true;

  // The group carried by an event; none for anything that is not a readable group. Does not look
  // at redaction: callers skip redacted events first.
  static std::optional<Partavo> fromEvent(const matrix::Event& event);
  nlohmann::json toJson() const;
  // The plain-text fallback body, through `tr`.
  std::string fallback() const;
  // The content of the root message.
  nlohmann::json content() const;
  // The participant with this id, if any.
  const PartavoParticipant* participant(std::string_view id) const;
  // The position of the participant in the group's order, or none.
  std::optional<std::size_t> indexOf(std::string_view id) const;

  friend bool operator==(const Partavo&, const Partavo&) = default;
};

// One version of one expense.
struct Expense {
  std::string expenseId;  // the same for every version of one expense
  std::string title;
  double amount = 0;      // in the expense's own currency
  std::string currency;
  double rate = 1;        // main-currency units per unit of the expense's currency; always > 0
  std::string date;       // ISO day
  std::string payer;      // participant id
  // Participant id → percentage owed, entries above 0 only, in the content's order.
  std::vector<std::pair<std::string, double>> shares;
  bool deleted = false;
  std::string author;     // sender of the expense's first version; not serialised

  // One version read from an expense event's content; none when it does not read.
  static std::optional<Expense> fromContent(const nlohmann::json& content, std::string_view sender);
  // The expense keys, from "expense_id" on ("deleted" only when true).
  nlohmann::json toJson() const;
  // The date as a calendar day; 1 January 1970 when it does not parse.
  std::chrono::year_month_day day() const;
  // amount × rate: the value in the group's main currency.
  double value() const { return amount * rate; }

  friend bool operator==(const Expense&, const Expense&) = default;
};

// The content of the event carrying `expense` for the group `rootEventId`.
nlohmann::json expenseContent(std::string_view rootEventId, const Expense& expense);

// The current expenses, newest date first (equal dates in the order the expenses first
// appeared). `creator` is the group's creator (the root's sender). Versions are walked by
// origin server time, equal times by event id, so the result does not depend on the events'
// order; events that are not expense versions are passed over.
std::vector<Expense> resolveExpenses(const Partavo& partavo, std::string_view creator,
                                     const std::vector<matrix::Event>& events);

}  // namespace brelo::tools
