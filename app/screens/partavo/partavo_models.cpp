/*
 * Keeps the state and rules of the creation form, the expense editor and the group page, and the
 * texts of the group's card, without any widget. Setters store typed text as text and notify
 * listeners; numbers are parsed only when a derived value or `save()` needs them. `send()` and
 * `save()` check the form in a fixed order and leave the first failure in `_error`. The group page
 * keeps raw events and works out expenses, balances and totals from them at each call, so no
 * stored sum can go stale.
 */
#include "screens/partavo/partavo_models.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <glib.h>

#include "l10n/langue.h"
#include "l10n/tr.h"
#include "services/tools/journal_service.h"
#include "services/tools/tool_events.h"
#include "services/tools/tool_room_ops.h"

namespace brelo::partavo {

namespace {


std::string commaDecimal(std::string text) {
  for (char& c : text)
    if (c == '.') c = ',';
  return text;
}

}  // namespace

// --- Creation form ---------------------------------------------------------------------------

std::string PartavoCreateModel::memberLabel(const RoomMember& member) const {
  const std::string name = tools::validText(member.name);
  return member.userId == _me ? tr("{v0} (toi)", {{"v0", name}}) : name;
}

std::string PartavoCreateModel::editSubtitle() const {
  return _editableByAll ? tr("Chacun peut corriger ou supprimer n’importe quelle dépense")
                        : tr("Seul celui qui a ajouté une dépense (et toi) peut la modifier");
}

// Outer spaces are not trimmed here, so a space typed before the next word survives; `send()`
// trims a copy.
void PartavoCreateModel::setTitle(std::string text) {
  _title = tools::validText(std::move(text));
  changed();
}

void PartavoCreateModel::setCurrency(std::string code) {
  _currency = std::move(code);
  changed();
}

void PartavoCreateModel::setEditableByAll(bool on) {
  _editableByAll = on;
  changed();
}

// Starts the selection over: a member unticked earlier is ticked again if the list is set a second
// time. The names typed by hand are left alone.
void PartavoCreateModel::setMembers(std::vector<RoomMember> members) {
  _members = std::move(members);
  _selected.clear();
  for (const auto& m : _members) _selected.insert(m.userId);
  changed();
}

// The id is not checked against `_members`. An unknown one does no harm, since `participants()`
// walks the member list and only looks ids up here.
void PartavoCreateModel::setSelected(const std::string& userId, bool on) {
  if (on) _selected.insert(userId);
  else _selected.erase(userId);
  changed();
}

bool PartavoCreateModel::addExtra(const std::string& text) {
  std::string name = tools::trimWhite(tools::validText(text));
  // Compared after trimming, so " Ana " is refused once "Ana" is there. The match is exact, case
  // included, and looks only at the typed names, not at the room's members.
  if (name.empty() || std::find(_extras.begin(), _extras.end(), name) != _extras.end()) return false;
  _extras.push_back(std::move(name));
  changed();
  return true;
}

void PartavoCreateModel::removeExtra(const std::string& name) {
  std::erase(_extras, name);
  changed();
}

// Ids follow the position in the result, so they shift as the form changes: with members A, B, C,
// B unticked and "Zoé" typed, A is p0, C is p1 and Zoé is p2. They must not be kept while the form
// is still being edited.
std::vector<tools::PartavoParticipant> PartavoCreateModel::participants() const {
  std::vector<tools::PartavoParticipant> out;
  for (const auto& m : _members)
    if (_selected.count(m.userId)) out.push_back({"p" + std::to_string(out.size()), m.name, m.userId});
  for (const auto& name : _extras) out.push_back({"p" + std::to_string(out.size()), name, std::nullopt});
  return out;
}

kit::Task<bool> PartavoCreateModel::send() {
  // A second press while the first is under way, or after it succeeded, ends here, so one form
  // cannot send two groups.
  if (_sending) co_return false;
  tools::Partavo group;
  group.participants = participants();
  group.title = tools::trimWhite(_title);
  group.currency = _currency;
  group.editableByAll = _editableByAll;
  // The title is judged first, so a form with both faults shows only this message. When both
  // checks pass, an error left by an earlier try is cleared.
  if (group.title.empty()) _error = tr("Donne un nom au partavo.");
  else if (group.participants.size() < 2) _error = tr("Il faut au moins deux participants.");
  else _error.reset();
  if (_error) {
    changed();
    co_return false;
  }
  // Set before the wait below, because the form stays usable while this coroutine is suspended and
  // `send()` may be called again.
  _sending = true;
  changed();
  auto sent = co_await kit::attempt(_send(std::move(group)));
  // Success leaves `_sending` true on purpose of the guard above; only a failure lowers it, so
  // that the user can try again.
  if (sent) co_return true;
  _sending = false;
  _error = tr("Le partavo n’a pas pu être envoyé : {e}", {{"e", tools::failureText(sent.failure())}});
  changed();
  co_return false;
}

// --- Expense editor --------------------------------------------------------------------------

std::string percentText(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  std::string s = buffer;
  // A whole number loses its decimals in one step, "100.00" to "100"; otherwise only one final
  // zero goes, "12.50" to "12.5". Treating ".00" first keeps a bare "100." from appearing.
  if (s.size() > 3 && s.compare(s.size() - 3, 3, ".00") == 0) s.resize(s.size() - 3);
  else if (s.find('.') != std::string::npos && s.back() == '0') s.pop_back();
  return commaDecimal(s);
}

std::string amountText(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return commaDecimal(buffer);
}

std::string rateText(double value) {
  char buffer[64];
  // `to_chars` writes no terminating zero, so the string is built from the range up to `end`.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc()) return {};
  return commaDecimal(std::string(buffer, end));
}

std::string dayText(const std::chrono::year_month_day& day) {
  char buffer[32];
  // The casts are required: the calendar types convert only explicitly, and a variadic call would
  // not convert them to match the format.
  std::snprintf(buffer, sizeof buffer, "%02u/%02u/%d", static_cast<unsigned>(day.day()),
                static_cast<unsigned>(day.month()), static_cast<int>(day.year()));
  return buffer;
}

// An existing expense is turned back into field text, with only the people in its shares ticked. A
// new one starts in the group's currency with everybody ticked and an equal split. Its payer is
// the local user's participant, else the first participant, else empty for a group without any.
ExpenseEditModel::ExpenseEditModel(tools::Partavo group, std::optional<tools::Expense> initial,
                                   std::optional<std::string> myParticipant, bool mayEdit,
                                   std::chrono::year_month_day today)
    : _group(std::move(group)), _initial(std::move(initial)), _mayEdit(mayEdit), _date(today) {
  if (_initial) {
    _title = tools::validText(_initial->title);
    _amount = amountText(_initial->amount);
    _rate = _initial->rate == 1.0 ? std::string() : rateText(_initial->rate);
    _currency = _initial->currency;
    _date = _initial->day();
    _payer = _initial->payer;
    for (const auto& [id, share] : _initial->shares) {
      _included.insert(id);
      _shares[id] = percentText(share);
    }
    // Stored shares count as hand-made, so ticking or unticking somebody does not replace them
    // with an equal split.
    _sharesTouched = true;
  } else {
    _currency = _group.currency;
    _payer = myParticipant ? *myParticipant : (_group.participants.empty() ? std::string() : _group.participants[0].id);
    for (const auto& p : _group.participants) _included.insert(p.id);
    splitEqually();
  }
}

std::string ExpenseEditModel::share(const std::string& id) const {
  auto it = _shares.find(id);
  return it == _shares.end() ? std::string() : it->second;
}

std::string ExpenseEditModel::pageTitle() const {
  if (!_initial) return tr("Nouvelle dépense");
  return _mayEdit ? tr("Modifier la dépense") : tr("Dépense");
}

std::string ExpenseEditModel::rateLabel() const {
  return tr("Taux : 1 {_currency} = ? {main}", {{"_currency", _currency}, {"main", _group.currency}});
}

// A preview only: the product is formatted as it comes, without the checks of `save()`. An amount
// of 50 at a rate of 1,08 gives 54 in the group's currency.
std::optional<std::string> ExpenseEditModel::convertedLine() const {
  auto amount = tools::parseAmount(_amount);
  auto rate = tools::parseAmount(_rate);
  if (!amount || *amount <= 0 || !rate) return std::nullopt;
  return tr("Soit {v0}", {{"v0", tools::formatMoney(*rate * *amount, _group.currency)}});
}

double ExpenseEditModel::shareOf(const std::string& id) const {
  // An unticked participant counts as 0 although the typed text stays in `_shares`; while the
  // shares are hand-made, ticking the person again brings that text back.
  if (!_included.count(id)) return 0;
  auto v = tools::parseAmount(share(id));
  // A negative or absurd share reads as nothing, so the total says the shares are wrong.
  return v && *v > 0 && *v <= 1e6 ? *v : 0;
}

// Goes through the group's participants, as `save()` does when it writes the shares, so an
// included id unknown to the group adds nothing to either.
double ExpenseEditModel::sharesTotal() const {
  double total = 0;
  for (const auto& p : _group.participants) total += shareOf(p.id);
  return total;
}

std::string ExpenseEditModel::shareMoney(const std::string& id) const {
  auto amount = tools::parseAmount(_amount);
  // An amount that does not parse or is not finite counts as 0, which keeps the row readable while
  // the user types. With 80 typed and a share of 25, the result is 20.
  double a = amount && std::isfinite(*amount) ? *amount : 0;
  return tools::formatMoney(shareOf(id) * a / 100.0, _currency);
}

std::string ExpenseEditModel::totalLine() const { return tr("Total des parts : {v0} %", {{"v0", percentText(sharesTotal())}}); }

// The margin absorbs floating-point error in the sum: 33,33 + 33,33 + 33,34 passes, while three
// times 33,3 makes 99,9 and is wrong.
bool ExpenseEditModel::totalWrong() const { return std::fabs(sharesTotal() - 100.0) > 0.01; }

void ExpenseEditModel::setTitle(std::string text) {
  _title = tools::validText(std::move(text));
  changed();
}
void ExpenseEditModel::setAmount(std::string text) {
  _amount = tools::validText(std::move(text));
  changed();
}
void ExpenseEditModel::setRate(std::string text) {
  _rate = tools::validText(std::move(text));
  changed();
}
// The typed rate is kept when the currency changes. Back on the group's own currency it is simply
// not used, as `save()` then takes 1.
void ExpenseEditModel::setCurrency(std::string code) {
  _currency = std::move(code);
  changed();
}
void ExpenseEditModel::setDate(std::chrono::year_month_day day) {
  _date = day;
  changed();
}
void ExpenseEditModel::setPayer(std::string id) {
  _payer = std::move(id);
  changed();
}
void ExpenseEditModel::setShare(const std::string& id, std::string text) {
  _shares[id] = tools::validText(std::move(text));
  // From here on `setIncluded()` stops dividing the shares again, until `splitEqually()` lowers
  // the flag.
  _sharesTouched = true;
  changed();
}
void ExpenseEditModel::setIncluded(const std::string& id, bool on) {
  if (on) _included.insert(id);
  else _included.erase(id);
  // Either way listeners are told once, since `splitEqually()` notifies by itself.
  if (!_sharesTouched) splitEqually();
  else changed();
}

void ExpenseEditModel::splitEqually() {
  std::vector<std::string> ids;
  for (const auto& p : _group.participants)
    if (_included.count(p.id)) ids.push_back(p.id);
  // Also drops the texts of unticked people, so nothing typed before an equal split comes back
  // later.
  _shares.clear();
  // With nobody ticked there is nothing to divide and `n` would be 0 below; the shares stay empty
  // and the flag keeps its value.
  if (!ids.empty()) {
    // In hundredths of a percent: each but the last gets floor(10000 ÷ n), the last the rest.
    const long long n = static_cast<long long>(ids.size());
    const long long a = 10000 / n;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // For three people `a` is 3333 and the last gets 3334, shown as 33,33, 33,33 and 33,34. For
      // seven, six get 14,28 and the last 14,32, so the total is exactly 100.
      const long long hundredths = i + 1 < ids.size() ? a : 10000 - (n - 1) * a;
      _shares[ids[i]] = percentText(static_cast<double>(hundredths) / 100.0);
    }
    _sharesTouched = false;
  }
  changed();
}

// Checks run from the title to the shares and stop at the first failure. The fields are never
// altered, so the user can correct them and save again.
std::optional<tools::Expense> ExpenseEditModel::save() {
  auto fail = [this](std::string text) -> std::optional<tools::Expense> {
    _error = std::move(text);
    changed();
    return std::nullopt;
  };
  const std::string title = tools::trimWhite(_title);
  if (title.empty()) return fail(tr("Indique ce qui a été payé."));
  const auto amount = tools::parseAmount(_amount);
  // Kept to the cent; a negative, zero or absurd amount is refused.
  const auto amountCents = amount && *amount > 0 ? tools::toCents(*amount) : std::nullopt;
  if (!amountCents || *amountCents <= 0) return fail(tr("Le montant n’est pas valable."));
  // Rebuilt from whole cents, so the version sent carries the rounded amount and not the extra
  // digits typed.
  const double exact = static_cast<double>(*amountCents) / 100.0;
  const auto rate = foreign() ? tools::parseAmount(_rate) : std::optional<double>(1.0);
  if (!rate || *rate <= 0) return fail(tr("Indique le taux de change."));
  // An amount that fits in cents may no longer fit once converted. It is refused here because
  // `total()` leaves out a value that has no cents.
  if (!tools::toCents(exact * *rate)) return fail(tr("Le montant n’est pas valable."));
  if (_included.empty()) return fail(tr("Coche au moins une personne concernée."));
  const double total = sharesTotal();
  if (std::fabs(total - 100.0) > 0.01)
    return fail(tr("Les parts font {v0} % au lieu de 100 %.", {{"v0", percentText(total)}}));
  tools::Expense e;
  // An edit keeps the id of the expense it was opened from, which marks it as another version of
  // that expense; only a new expense gets a fresh id.
  e.expenseId = _initial ? _initial->expenseId : tools::newJournalId();
  e.title = title;
  e.amount = exact;
  e.currency = _currency;
  e.rate = foreign() ? *rate : 1.0;
  e.date = tools::isoDay(_date);
  e.payer = _payer;
  // A ticked person whose share reads as 0 is left out of the saved shares.
  for (const auto& p : _group.participants)
    if (_included.count(p.id) && shareOf(p.id) > 0) e.shares.emplace_back(p.id, shareOf(p.id));
  e.deleted = false;
  _error.reset();
  changed();
  return e;
}

std::optional<tools::Expense> ExpenseEditModel::deletion() const {
  if (!_initial) return std::nullopt;
  // Copies the expense as opened, so edits not yet saved in the fields do not slip into the
  // deletion.
  tools::Expense e = *_initial;
  e.deleted = true;
  // `save()` sets no author either, so neither kind of version carries one over from the opened
  // expense.
  e.author.clear();
  return e;
}

// --- Group page ------------------------------------------------------------------------------

std::string shortMonth(unsigned month) {
  static const char* fr[] = {"janv.", "févr.", "mars", "avr.", "mai", "juin", "juil.", "août", "sept.", "oct.", "nov.", "déc."};
  static const char* en[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Keeps the array index in range: a date can hold month 0 or one above 12, and both fall back to
  // January.
  if (month < 1 || month > 12) month = 1;
  return Langue::english() ? en[month - 1] : fr[month - 1];
}

// `_index` maps an event id to a position in `_events`. Positions stay valid because events are
// replaced in place or appended, never removed.
void PartavoPageModel::store(const matrix::Event& event) {
  auto it = _index.find(event.eventId());
  if (it != _index.end()) _events[it->second] = event;
  else {
    _index.emplace(event.eventId(), _events.size());
    _events.push_back(event);
  }
  changed();
}

bool PartavoPageModel::holds(const matrix::Event& event) const {
  auto it = _index.find(event.eventId());
  if (it == _index.end()) return false;
  const matrix::Event& kept = _events[it->second];
  // The status is compared too, so an event whose sending state moved on counts as new and is
  // stored again.
  return kept.type() == event.type() && kept.status() == event.status() && kept.content() == event.content();
}

// Stored events are kept, so a reload can leave the present list on screen.
void PartavoPageModel::startLoad() {
  _loading = true;
  _error.reset();
  changed();
}

// Merges instead of replacing, so versions that came in live during the fetch are not lost.
// Listeners are told once for the whole batch.
void PartavoPageModel::loaded(const std::vector<matrix::Event>& events) {
  for (const auto& e : events) {
    auto it = _index.find(e.eventId());
    if (it != _index.end()) _events[it->second] = e;
    else {
      _index.emplace(e.eventId(), _events.size());
      _events.push_back(e);
    }
  }
  _loading = false;
  changed();
}

void PartavoPageModel::loadFailed(const std::string& text) {
  _loading = false;
  _error = tr("Les dépenses n’ont pas pu être chargées : {e}", {{"e", text}});
  changed();
}

std::vector<tools::Expense> PartavoPageModel::expenses() const {
  return tools::resolveExpenses(_group, _root.sender(), _events);
}

tools::Balances PartavoPageModel::balances() const { return tools::balances(_group, expenses()); }

// Each expense is turned into cents before adding, so the sum is of integers and has no
// floating-point drift. A value that does not fit in cents is skipped.
tools::Cents PartavoPageModel::total() const {
  tools::Cents sum = 0;
  for (const auto& e : expenses())
    if (auto c = tools::toCents(e.value())) sum += *c;
  return sum;
}

std::vector<tools::Transfer> PartavoPageModel::transfers() const { return tools::settle(balances()); }

std::string PartavoPageModel::who(const std::string& id) const {
  const tools::PartavoParticipant* p = _group.participant(id);
  if (!p) return "?";
  // The local user is recognised by user id, not by name, so a namesake typed by hand keeps the
  // name.
  if (p->userId && *p->userId == _me) return tr("Toi");
  return tools::validText(p->name);
}

std::optional<std::string> PartavoPageModel::myParticipant() const {
  for (const auto& p : _group.participants)
    if (p.userId && *p.userId == _me) return p.id;
  return std::nullopt;
}

// Without the group-wide permission, only the author of this expense or the sender of the group
// may edit it.
bool PartavoPageModel::canEdit(const tools::Expense& expense) const {
  return _group.editableByAll || expense.author == _me || _root.sender() == _me;
}

// --- Card ------------------------------------------------------------------------------------

PartavoCardLook partavoCardLook(const matrix::Event& root, const tools::Partavo& group) {
  PartavoCardLook look;
  look.header = tr("💶 Partavo · {currency}", {{"currency", group.currency}});
  look.title = tools::validText(group.title);
  for (const auto& p : group.participants) look.names += (look.names.empty() ? "" : ", ") + tools::validText(p.name);
  // In any other sending state the card is drawn with opening disabled.
  look.openEnabled = root.status() == matrix::SendStatus::Sent || root.status() == matrix::SendStatus::Synced;
  return look;
}

}  // namespace brelo::partavo
