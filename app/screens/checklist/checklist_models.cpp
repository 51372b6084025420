/*
 * Keeps the state behind writing a checklist and behind showing one. The composer's half edits a
 * list that holds at least one line and sends a trimmed copy without the blanks. The card's half
 * lays pending ticks, additions and removals over the state rebuilt from the room. A pending
 * change is recorded first and then sent: a failure takes it back, while a success leaves it in
 * place until reconcile() finds it in a newer state.
 */
#include "screens/checklist/checklist_models.h"

#include <algorithm>
#include <utility>

#include <glib.h>

#include "l10n/tr.h"
#include "services/tools/tool_events.h"
#include "services/tools/tool_room_ops.h"

namespace brelo::checklist {

// --- Composer ------------------------------------------------------------------------------

std::vector<std::string> ChecklistComposerModel::texts() const {
  std::vector<std::string> out;
  for (const auto& l : _lines) {
    std::string t = tools::trimWhite(l);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

bool ChecklistComposerModel::removable(std::size_t index) const {
  // With a single line the raw text decides, so a line holding just spaces can still be cleared.
  return _lines.size() > 1 || (index < _lines.size() && !_lines[index].empty());
}

void ChecklistComposerModel::setTitle(std::string text) {
  _title = tools::validText(std::move(text));
  changed();
}

void ChecklistComposerModel::setLine(std::size_t index, std::string text) {
  if (index >= _lines.size()) return;
  _lines[index] = tools::validText(std::move(text));
  changed();
}

void ChecklistComposerModel::setOthersCanCheck(bool on) {
  _othersCanCheck = on;
  changed();
}

std::optional<std::size_t> ChecklistComposerModel::newLineAfter(std::size_t index) {
  if (_lines.size() >= tools::kChecklistMaxLines || _sending) return std::nullopt;
  // An index past the end is brought back to the end: with 3 lines, index 9 inserts at 3.
  const std::size_t at = std::min(index + 1, _lines.size());
  _lines.insert(_lines.begin() + static_cast<std::ptrdiff_t>(at), std::string());
  changed();
  return at;
}

std::size_t ChecklistComposerModel::remove(std::size_t index) {
  if (index >= _lines.size()) return 0;
  // The last line is emptied rather than erased, so that the composer keeps a line to type in.
  if (_lines.size() == 1) {
    _lines[0].clear();
    changed();
    return 0;
  }
  _lines.erase(_lines.begin() + static_cast<std::ptrdiff_t>(index));
  changed();
  return index == 0 ? 0 : index - 1;
}

tools::Checklist ChecklistComposerModel::build() const {
  tools::Checklist c;
  c.title = tools::trimWhite(_title);
  // Ids count the texts kept, not the lines typed: "Pain", "" and "Lait" give i0 for "Pain" and i1
  // for "Lait".
  for (auto& t : texts()) c.items.push_back({"i" + std::to_string(c.items.size()), std::move(t)});
  c.othersCanCheck = _othersCanCheck;
  return c;
}

kit::Task<bool> ChecklistComposerModel::send() {
  if (!canSend()) co_return false;
  // Set before the first wait, so that a second call is turned away by canSend(). It stays set
  // after a success, and only a failure makes the composer usable again.
  _sending = true;
  _failure.reset();
  changed();
  auto sent = co_await kit::attempt(_send(build()));
  if (sent) co_return true;
  _sending = false;
  _failure = tr("La liste n’a pas pu être envoyée : {e}", {{"e", tools::failureText(sent.failure())}});
  changed();
  co_return false;
}

// --- Card ----------------------------------------------------------------------------------

void ChecklistCardModel::reconcile(const tools::ChecklistState& state) {
  // A pending tick goes once the state agrees with it; while they differ, the member's choice
  // keeps showing.
  std::erase_if(_pendingTicks, [&](const auto& p) { return p.second == state.isChecked(p.first); });
  for (const auto& item : state.items) {
    auto it = std::find(_pendingLines.begin(), _pendingLines.end(), item.text);
    if (it != _pendingLines.end()) _pendingLines.erase(it);
  }
  // A pending removal has done its work once the state holds no item with that id.
  std::erase_if(_pendingRemovals, [&](const std::string& id) {
    return std::none_of(state.items.begin(), state.items.end(), [&](const auto& i) { return i.id == id; });
  });
}

// The pending value wins even when it is false, so an untick shows at once too.
bool ChecklistCardModel::ticked(const tools::ChecklistState& state, const std::string& id) const {
  auto it = _pendingTicks.find(id);
  return it != _pendingTicks.end() ? it->second : state.isChecked(id);
}

ChecklistCardLook ChecklistCardModel::look(const tools::ChecklistState& state, const NameOf& name) const {
  ChecklistCardLook look;
  look.label = tools::validText(_checklist.label());
  look.canCheck = canCheck();
  std::size_t tickedCount = 0;
  for (const auto& item : state.items) {
    // A line being removed is left out of the lines and of both numbers of the count.
    if (_pendingRemovals.count(item.id)) continue;
    ChecklistLineLook line{item.id, tools::validText(item.text), ticked(state, item.id), std::nullopt};
    if (line.ticked) {
      ++tickedCount;
      // The name comes from the state's mark, so a tick that is still only pending names nobody,
      // and neither does the member's own.
      auto mark = state.checks.find(item.id);
      if (mark != state.checks.end() && mark->second.sender != _me)
        line.tickedBy = tr("cochée par {name}", {{"name", tools::validText(name(mark->second.sender))}});
    }
    look.lines.push_back(std::move(line));
  }
  look.pending = _pendingLines;
  // Lines being added count as unticked. With 5 items of which one is being removed, 2 of the
  // others ticked and 1 line being added, this gives "2/5".
  look.count = std::to_string(tickedCount) + "/" + std::to_string(look.lines.size() + look.pending.size());
  look.adding = look.canCheck && _adding;
  // The button gives way to the open field and disappears when visible and pending lines together
  // reach the maximum.
  look.addButton = look.canCheck && !_adding && look.lines.size() + look.pending.size() < tools::kChecklistMaxLines;
  if (!_checklist.othersCanCheck)
    look.rule = _me == _author ? tr("Toi seul peux cocher cette liste") : tr("Seul son auteur peut cocher cette liste");
  return look;
}

bool ChecklistCardModel::tick(const std::string& id, bool value) {
  if (!canCheck()) return false;
  // A second tap before the first is confirmed overwrites the pending value, so there is one per
  // line.
  _pendingTicks[id] = value;
  changed();
  return true;
}

void ChecklistCardModel::tickFailed(const std::string& id) {
  _pendingTicks.erase(id);
  changed();
}

bool ChecklistCardModel::removing(const std::string& id) {
  if (!canCheck()) return false;
  _pendingRemovals.insert(id);
  changed();
  return true;
}

void ChecklistCardModel::removeFailed(const std::string& id) {
  _pendingRemovals.erase(id);
  changed();
}

std::optional<std::string> ChecklistCardModel::adding(const std::string& text) {
  if (!canCheck()) return std::nullopt;
  std::string t = tools::trimWhite(tools::validText(text));
  // A blank text closes the field; after a real one _adding is left as it was, ready for the next
  // line.
  if (t.empty()) {
    _adding = false;
    changed();
    return std::nullopt;
  }
  _pendingLines.push_back(t);
  changed();
  // The caller gets exactly the text stored, because addFailed() finds the entry again by
  // comparing texts.
  return t;
}

void ChecklistCardModel::addFailed(const std::string& text) {
  // Only the first equal entry goes, so another pending line with the same text stays.
  auto it = std::find(_pendingLines.begin(), _pendingLines.end(), text);
  if (it != _pendingLines.end()) _pendingLines.erase(it);
  changed();
}

// The change is recorded before the task starts, and nothing is sent when the member may not tick.
// The id is copied into the task, which may outlast the caller's string.
void ChecklistCardModel::sendTick(const std::string& id, bool value, tools::SendResult send) {
  if (!tick(id, value)) return;
  _tasks.spawn(
      [this, id, send = std::move(send)]() mutable -> kit::Task<void> {
        auto sent = co_await kit::attempt(tools::unowned(std::move(send)));
        if (sent) co_return;
        // The message is stored before the tick is undone, because undoing notifies the listeners
        // and they can then collect it with takeFailure().
        _failure = tr("Liste pas mise à jour : {e}", {{"e", tools::failureText(sent.failure())}});
        tickFailed(id);
      },
      "liste.cocher");
}

void ChecklistCardModel::sendRemoval(const std::string& id, tools::SendResult send) {
  if (!removing(id)) return;
  _tasks.spawn(
      [this, id, send = std::move(send)]() mutable -> kit::Task<void> {
        auto sent = co_await kit::attempt(tools::unowned(std::move(send)));
        if (sent) co_return;
        _failure = tr("Liste pas mise à jour : {e}", {{"e", tools::failureText(sent.failure())}});
        removeFailed(id);
      },
      "liste.retirer");
}

// Unlike the two sends above, this one records nothing itself: adding() must have stored the text
// first, or a failure would find no line to take back.
void ChecklistCardModel::sendAddition(const std::string& text, tools::SendResult send) {
  _tasks.spawn(
      [this, text, send = std::move(send)]() mutable -> kit::Task<void> {
        auto sent = co_await kit::attempt(tools::unowned(std::move(send)));
        if (sent) co_return;
        _failure = tr("Liste pas mise à jour : {e}", {{"e", tools::failureText(sent.failure())}});
        addFailed(text);
      },
      "liste.ajouter");
}

// Taking the message also clears it, so a failure is handed out once.
std::optional<std::string> ChecklistCardModel::takeFailure() { return std::exchange(_failure, std::nullopt); }

void ChecklistCardModel::setAdding(bool on) {
  // Only opening the field needs the right to tick; closing it is accepted from anyone.
  if (on && !canCheck()) return;
  _adding = on;
  changed();
}

}  // namespace brelo::checklist
