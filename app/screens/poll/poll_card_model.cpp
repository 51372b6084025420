/*
 * Turns a poll's tally and the member's own working ballot into plain values the card can draw,
 * and edits that ballot. The look is worked out afresh from the tally passed in and the model's
 * ballot, changing and busy state, and keeps nothing between calls. Taps and slider moves change
 * the ballot, then notify listeners so that they can ask for a new look. Sending marks the model
 * busy, awaits the action, keeps any failure, then clears busy with a last notification.
 */
#include "screens/poll/poll_card_model.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "l10n/tr.h"
#include "services/tools/tool_events.h"

namespace brelo::poll {

std::string voterNames(const std::vector<std::string>& names) {
  auto join = [](auto begin, auto end) {
    std::string out;
    for (auto it = begin; it != end; ++it) {
      if (!out.empty()) out += ", ";
      out += *it;
    }
    return out;
  };
  if (names.size() <= 4) return join(names.begin(), names.end());
  return tr("{v0} et {v1} autres", {{"v0", join(names.begin(), names.begin() + 4)}, {"v1", std::to_string(names.size() - 4)}});
}

std::string percentText(double share) { return std::to_string(std::lround(share * 100.0)) + " %"; }

// The flags at the top decide everything below. `voting` means the poll is open and the member has
// no counted ballot or is replacing it; `canTap` adds that nothing is being sent. While busy, the
// vote button therefore stays in view but disabled, and the answers stop taking input.
PollCardLook PollCardModel::look(const tools::PollTally& tally, const NameOf& name) const {
  PollCardLook look;
  const tools::Ballot* mine = tally.ballotOf(_me);
  const bool voted = mine != nullptr;
  const bool closed = tally.closed;
  const bool voting = !closed && (!voted || _changing);
  // Results are held back only while all three hold: the poll hides them, the member has no
  // counted ballot, and the poll is open. Changing a vote keeps them visible, since the old ballot
  // still counts.
  const bool showResults = !(_poll.hideResults && !voted && !closed);
  const bool creator = _creator == _me;
  const bool canTap = voting && !_busy;
  look.closed = closed;

  // Left empty while the poll is open or nobody has voted, so that no row can be marked as winner.
  std::optional<std::int64_t> winning;
  if (closed && tally.voters() > 0) {
    std::int64_t best = 0;
    for (const auto& o : _poll.options) best = std::max(best, tally.total(o.id));
    winning = best;
  }

  look.header = closed ? tr("📊 Sondage clos") : tr("📊 Sondage");
  look.question = tools::validText(_poll.question);
  std::vector<std::string> tags;
  if (_poll.anonymous) tags.emplace_back("anonyme");
  if (_poll.points) tags.push_back(tr("100 points à répartir"));
  else if (_poll.multiple) tags.push_back(tr("choix multiples"));
  if (_poll.hideResults) tags.push_back(tr("résultats après le vote"));
  if (!_poll.allowChange) tags.push_back(tr("vote définitif"));
  for (const auto& t : tags) look.tags += (look.tags.empty() ? "" : " · ") + t;

  for (const auto& option : _poll.options) {
    PollRowLook row;
    row.id = option.id;
    row.text = tools::validText(option.text);
    const std::int64_t total = tally.total(option.id);
    // Ties share the win: with totals 3, 3 and 1, the first two rows are both winners. The test
    // for at least 1 stops a best total of zero from crowning every answer.
    row.winner = winning && *winning >= 1 && *winning == total;
    auto workingValue = [&] {
      auto it = _working.find(option.id);
      return it == _working.end() ? std::int64_t{0} : it->second;
    }();
    auto counted = [&] {
      if (!mine) return std::int64_t{0};
      auto it = mine->find(option.id);
      return it == mine->end() ? std::int64_t{0} : it->second;
    }();
    // The mark follows the working ballot while the member can tap, and the counted ballot
    // otherwise. Points rows have no box or radio, but still get the counted mark.
    if (canTap && !_poll.points) {
      const bool ticked = workingValue >= 1;
      if (_poll.multiple) row.mark = ticked ? PollRowLook::Mark::boxTicked : PollRowLook::Mark::box;
      else row.mark = ticked ? PollRowLook::Mark::radioTicked : PollRowLook::Mark::radio;
    } else if (counted >= 1) {
      row.mark = PollRowLook::Mark::counted;
    }
    if (showResults) {
      const double share = tally.share(_poll, option.id);
      row.result = _poll.points ? std::to_string(total) + " pts" : percentText(share);
      row.bar = share;
      if (!_poll.anonymous && total >= 1) {
        std::vector<std::string> names;
        for (const auto& id : tally.votersFor(option.id)) names.push_back(tools::validText(name(id)));
        row.names = voterNames(names);
      }
    }
    if (canTap && _poll.points) row.slider = static_cast<int>(workingValue);
    row.tappable = canTap && !_poll.points;
    look.rows.push_back(std::move(row));
  }

  if (voting && _poll.points) {
    const std::int64_t sum = used();
    // With 60 and 25 placed, `used()` gives 85 and the line says 15 are left, flagged as an error
    // until the sum is exactly 100.
    if (sum == 100) {
      look.pointsLine = tr("Les 100 points sont répartis");
    } else {
      look.pointsLine = tr("Reste {v0} points à répartir", {{"v0", std::to_string(100 - sum)}});
      look.pointsLineError = true;
    }
  }
  look.hiddenNote = !showResults;
  const int n = tally.voters();
  look.voters = n == 0 ? tr("Aucun vote pour l’instant") : n == 1 ? tr("1 votant") : std::to_string(n) + " votants";

  if (voting) {
    look.voteLabel = _changing ? tr("Changer mon vote") : tr("Voter");
    look.voteEnabled = _poll.isValid(_working) && !_busy;
    look.cancel = _changing;
  }
  if (!voting && voted && !closed && _poll.allowChange) {
    look.change = true;
    look.changeEnabled = !_busy;
  }
  // In an open poll, not voting means having a counted ballot and not changing it, so the creator
  // sees this button only then.
  if (creator && !closed && !voting) {
    look.close = true;
    look.closeEnabled = !_busy;
  }
  return look;
}

void PollCardModel::toggle(const std::string& optionId) {
  if (_poll.multiple) {
    // `erase` returns how many entries went: zero means the answer was not ticked, so it is added.
    if (!_working.erase(optionId)) _working[optionId] = 1;
  } else {
    _working = {{optionId, 1}};
  }
  changed();
}

std::int64_t PollCardModel::used() const {
  std::int64_t sum = 0;
  for (const auto& [id, v] : _working) sum += v;
  return sum;
}

void PollCardModel::setPoints(const std::string& optionId, int value) {
  auto it = _working.find(optionId);
  const std::int64_t current = it == _working.end() ? 0 : it->second;
  // The answer's own points are given back before the limit is taken. With A at 50 and B at 30,
  // moving B to 70 gives 100 - 80 + 30 = 50, so B stops at 50.
  const std::int64_t limit = 100 - used() + current;
  // The inner `max` keeps the upper bound from falling below 0, which `clamp` does not allow,
  // should the other answers already exceed 100.
  const std::int64_t v = std::clamp<std::int64_t>(value, 0, std::max<std::int64_t>(limit, 0));
  if (v > 0) _working[optionId] = v;
  else _working.erase(optionId);
  changed();
}

void PollCardModel::startChange(const tools::PollTally& tally) {
  const tools::Ballot* mine = tally.ballotOf(_me);
  _working = mine ? *mine : tools::Ballot{};
  _changing = true;
  changed();
}

void PollCardModel::cancelChange() {
  _changing = false;
  changed();
}

void PollCardModel::setBusy() {
  _busy = true;
  changed();
}

void PollCardModel::run(tools::SendResult action, std::string failureLabel) {
  _tasks.spawn(
      [this, action = std::move(action), label = std::move(failureLabel)]() mutable -> kit::Task<void> {
        setBusy();
        auto sent = co_await kit::attempt(tools::unowned(std::move(action)));
        // Stored before `finished` notifies, so a listener called from there can already take it.
        if (!sent) _failure.emplace(label, tools::failureText(sent.failure()));
        finished(sent.ok());
      },
      "sondage.envoi");
}

std::optional<std::pair<std::string, std::string>> PollCardModel::takeFailure() { return std::exchange(_failure, std::nullopt); }

void PollCardModel::finished(bool succeeded) {
  // After a failure `_changing` and the working ballot stay as they were, so the member can try
  // again without choosing anew.
  if (succeeded) _changing = false;
  _busy = false;
  changed();
}

}  // namespace brelo::poll
