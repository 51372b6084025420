/*
 * Reads expense groups and expense versions from event content, writes them back, and folds the
 * versions into the current expenses. Both readers return none when a required field is missing,
 * and fill in defaults for the optional ones. resolveExpenses passes each expense event through
 * Expense::fromContent, then inserts it, lets it replace the entry with the same expense id, or
 * drops it when its sender may not edit. Deletions take part in the fold as ordinary versions and
 * are removed only at the end.
 */
#include "services/tools/partavo_service.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "l10n/tr.h"
#include "services/tools/tool_events.h"

namespace brelo::tools {

nlohmann::json PartavoParticipant::toJson() const {
  nlohmann::json out = {{"id", id}, {"name", name}};
  if (userId) out["user_id"] = *userId;
  return out;
}

std::optional<Partavo> Partavo::fromEvent(const matrix::Event& event) {
  if (messageType(event) != kPartavoType) return std::nullopt;
  const auto* object = memberOf(event.content(), kPartavoType);
  if (!object || !object->is_object()) return std::nullopt;
  Partavo group;
  if (const auto* list = memberOf(*object, "participants"); list && list->is_array()) {
    for (const auto& element : *list) {
      auto id = textAt(element, "id");
      auto name = textAt(element, "name");
      // One unreadable participant is skipped without losing the group; only a list with no
      // readable participant at all refuses it.
      if (!id || !name) continue;
      group.participants.push_back({std::move(*id), std::move(*name), textAt(element, "user_id")});
    }
  }
  if (group.participants.empty()) return std::nullopt;
  auto title = textAt(*object, "title");
  // An empty title is treated like a missing one, so a group that was read shows the default name
  // instead of a blank.
  group.title = title && !title->empty() ? *title : tr("Partavo");
  group.currency = textAt(*object, "currency").value_or("EUR");
  group.editableByAll = boolAt(*object, "editable_by_all").value_or(true);
  return group;
}

nlohmann::json Partavo::toJson() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : participants) list.push_back(p.toJson());
  return {{"title", title}, {"currency", currency}, {"participants", list}, {"editable_by_all", editableByAll}};
}

std::string Partavo::fallback() const {
  std::string names;
  for (std::size_t i = 0; i < participants.size(); ++i) {
    if (i) names += ", ";
    names += participants[i].name;
  }
  return tr("💶 Partavo « {title} » ({v0}). Pour ajouter des dépenses, ouvre Brelo.",
            {{"title", title}, {"v0", names}});
}

nlohmann::json Partavo::content() const {
  // The same constant is the message type and the key of the group object, the two places where
  // fromEvent looks.
  return {{"msgtype", kPartavoType}, {"body", fallback()}, {kPartavoType, toJson()}};
}

// The pointer leads into `participants`, so it is valid only until that vector changes or the
// group goes away.
const PartavoParticipant* Partavo::participant(std::string_view id) const {
  for (const auto& p : participants)
    if (p.id == id) return &p;
  return nullptr;
}

std::optional<std::size_t> Partavo::indexOf(std::string_view id) const {
  for (std::size_t i = 0; i < participants.size(); ++i)
    if (participants[i].id == id) return i;
  return std::nullopt;
}

std::optional<Expense> Expense::fromContent(const nlohmann::json& content, std::string_view sender) {
  auto expenseId = textAt(content, "expense_id");
  auto title = textAt(content, "title");
  auto currency = textAt(content, "currency");
  auto date = textAt(content, "date");
  auto payer = textAt(content, "payer");
  auto amount = numberAt(content, "amount");
  const auto* shares = memberOf(content, "shares");
  if (!expenseId || !title || !currency || !date || !payer || !amount || !shares || !shares->is_object())
    return std::nullopt;

  Expense e;
  e.expenseId = std::move(*expenseId);
  e.title = std::move(*title);
  e.currency = std::move(*currency);
  e.date = std::move(*date);
  e.payer = std::move(*payer);
  e.amount = *amount;
  auto rate = numberAt(content, "rate");
  // A missing, zero or negative rate becomes 1, which keeps the rate above 0: an amount of 20 with
  // rate 0 is worth 20.
  e.rate = rate && *rate > 0 ? *rate : 1.0;
  for (const auto& [key, value] : shares->items()) {
    if (!value.is_number()) continue;
    double share = value.get<double>();
    // Unusable shares are dropped one by one, so an expense can be read with an empty share list.
    if (std::isfinite(share) && share > 0) e.shares.emplace_back(key, share);
  }
  e.deleted = boolAt(content, "deleted") == std::optional<bool>(true);
  e.author = std::string(sender);

  // Refused rather than folded: an amount or a value in the main currency that is not a finite
  // number or is beyond any real expense.
  double value = e.value();
  // Both tests are needed: 2e11 at rate 10 passes on its amount but is worth 2e12, while 2e12 at
  // rate 0.1 is refused on its amount alone. A NaN amount slips through the first comparison and
  // is caught by the finite check on the value.
  if (std::fabs(e.amount) > kMaxExpenseAmount || !std::isfinite(value) || std::fabs(value) > kMaxExpenseAmount)
    return std::nullopt;
  return e;
}

nlohmann::json Expense::toJson() const {
  nlohmann::json shareObject = nlohmann::json::object();
  for (const auto& [id, share] : shares) shareObject[id] = share;
  nlohmann::json out = {{"expense_id", expenseId}, {"title", title}, {"amount", amount}, {"currency", currency},
                        {"rate", rate},            {"date", date},   {"payer", payer},   {"shares", shareObject}};
  if (deleted) out["deleted"] = true;
  return out;
}

std::chrono::year_month_day Expense::day() const {
  using namespace std::chrono;
  return parseIsoDay(date).value_or(year_month_day{year(1970), January, std::chrono::day(1)});
}

nlohmann::json expenseContent(std::string_view rootEventId, const Expense& expense) {
  nlohmann::json content = expense.toJson();
  content["m.relates_to"] = referenceTo(rootEventId);
  content["body"] = "💶 " + expense.title;
  return content;
}

std::vector<Expense> resolveExpenses(const Partavo& partavo, std::string_view creator,
                                     const std::vector<matrix::Event>& events) {
  std::vector<Expense> table;  // in first-insertion order
  std::unordered_map<std::string, std::size_t> byId;
  for (const auto* e : foldOrder(events)) {
    if (e->type() != kExpenseType) continue;
    auto version = Expense::fromContent(e->content(), e->sender());
    if (!version) continue;
    auto found = byId.find(version->expenseId);
    if (found == byId.end()) {
      // A deletion of an expense never seen is ignored; a later version may still create it.
      if (!version->deleted) {
        // The map holds positions, not pointers, because push_back may move the elements. Nothing
        // is erased during the loop, so the positions stay right.
        byId.emplace(version->expenseId, table.size());
        table.push_back(std::move(*version));
      }
      continue;
    }
    auto it = table.begin() + static_cast<std::ptrdiff_t>(found->second);
    bool accepted = partavo.editableByAll || e->sender() == it->author || e->sender() == creator;
    if (!accepted) continue;
    // The incoming version carries its own sender as author. Keeping the first one matters when
    // the group is not editable by all: after a correction by the creator, the original author
    // would otherwise lose the right to edit.
    std::string author = std::move(it->author);
    *it = std::move(*version);
    it->author = std::move(author);
  }
  // Erasing only now lets a later accepted version without the deleted flag bring an expense back
  // at its original place.
  std::erase_if(table, [](const Expense& x) { return x.deleted; });
  // Dates are compared as text, which matches calendar order for ISO days: "2024-03-10" sorts
  // before "2024-03-09" here. The stable sort keeps equal dates in first-insertion order.
  std::stable_sort(table.begin(), table.end(), [](const Expense& a, const Expense& b) { return a.date > b.date; });
  return table;
}

}  // namespace brelo::tools
