#include "services/tools/poll_service.h"

#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

#include "l10n/tr.h"
#include "services/tools/tool_events.h"

namespace brelo::tools {

namespace {

// A vote value read from a peer's event. Values that do not fit the ballot's integers make the
// whole ballot invalid (a valid ballot never holds more than 100), instead of wrapping around.
struct VoteValue {
  std::int64_t value = 0;
  bool inRange = true;
};

std::optional<VoteValue> readVote(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  if (auto i = asInteger(v)) {
    if (*i == 0) return std::nullopt;
    return VoteValue{*i, true};
  }
  if (v.is_number_unsigned()) return VoteValue{0, false};  // above the 64-bit signed range
  double d = v.get<double>();
  if (d == 0.0) return std::nullopt;
  if (!std::isfinite(d)) return VoteValue{0, false};
  double t = std::trunc(d);
  // 2^53: beyond it a double no longer holds every integer, and no valid vote comes near it.
  constexpr double kLimit = 9007199254740992.0;
  if (t >= kLimit || t <= -kLimit) return VoteValue{0, false};
  // A fraction such as 0.4 truncates to 0 and stays in the ballot as 0, as the truncation says.
  return VoteValue{static_cast<std::int64_t>(t), true};
}

}  // namespace

std::optional<Poll> Poll::fromEvent(const matrix::Event& event) {
  if (messageType(event) != kPollType) return std::nullopt;
  const auto* object = memberOf(event.content(), kPollType);
  if (!object || !object->is_object()) return std::nullopt;

  Poll poll;
  if (const auto* options = memberOf(*object, "options"); options && options->is_array()) {
    for (const auto& element : *options) {
      auto id = textAt(element, "id");
      auto text = textAt(element, "text");
      if (id && text) poll.options.push_back({std::move(*id), std::move(*text)});
    }
  }
  if (poll.options.size() < 2) return std::nullopt;
  poll.multiple = boolAt(*object, "multiple").value_or(false);
  poll.question = textAt(*object, "question").value_or(event.body());
  poll.anonymous = boolAt(*object, "anonymous").value_or(false);
  poll.hideResults = boolAt(*object, "hide_results").value_or(false);
  poll.points = poll.multiple && boolAt(*object, "points").value_or(false);
  poll.allowChange = boolAt(*object, "allow_change").value_or(true);
  return poll;
}

nlohmann::json Poll::toJson() const {
  nlohmann::json options = nlohmann::json::array();
  for (const auto& o : this->options) options.push_back({{"id", o.id}, {"text", o.text}});
  return {{"question", question}, {"options", options},         {"anonymous", anonymous},
          {"hide_results", hideResults}, {"multiple", multiple}, {"points", points},
          {"allow_change", allowChange}};
}

bool Poll::isValid(const Ballot& ballot) const {
  if (ballot.empty()) return false;
  std::set<std::string_view> ids;
  for (const auto& o : options) ids.insert(o.id);
  for (const auto& [id, value] : ballot)
    if (!ids.count(id)) return false;
  for (const auto& [id, value] : ballot)
    if (value < 0) return false;
  if (points) {
    std::int64_t sum = 0;
    for (const auto& [id, value] : ballot)
      if (__builtin_add_overflow(sum, value, &sum)) return false;
    return sum == 100;
  }
  for (const auto& [id, value] : ballot)
    if (value != 1) return false;
  return multiple || ballot.size() == 1;
}

std::string Poll::fallback() const {
  std::string lines;
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i) lines += '\n';
    lines += "• " + options[i].text;
  }
  return tr("📊 Sondage : {question}\n{v0}\n\n(Pour voter, ouvre Brelo)", {{"question", question}, {"v0", lines}});
}

nlohmann::json Poll::content() const {
  return {{"msgtype", kPollType}, {"body", fallback()}, {kPollType, toJson()}};
}

nlohmann::json pollVoteContent(std::string_view pollEventId, const Ballot& ballot) {
  nlohmann::json votes = nlohmann::json::object();
  for (const auto& [id, value] : ballot) votes[id] = value;
  return {{"m.relates_to", referenceTo(pollEventId)}, {"votes", votes}, {"body", tr("📊 A voté")}};
}

nlohmann::json pollEndContent(std::string_view pollEventId) {
  return {{"m.relates_to", referenceTo(pollEventId)}, {"body", tr("📊 Sondage clos")}};
}

PollTally PollTally::of(const matrix::Event& pollEvent, const Poll& poll, const std::vector<matrix::Event>& related,
                        const VoterCheck& mayVote) {
  PollTally tally;
  auto ordered = foldOrder(related);
  std::erase_if(ordered, [&](const matrix::Event* e) { return !refersTo(*e, pollEvent.eventId()); });

  // 1. Only the poll's creator closes it; the earliest of their ends counts.
  std::optional<std::int64_t> endTime;
  for (const auto* e : ordered) {
    if (e->type() != kPollEndType || e->sender() != pollEvent.sender()) continue;
    if (!endTime || e->originServerTs() < *endTime) endTime = e->originServerTs();
  }
  tally.closed = endTime.has_value();

  // 2. One chosen response per voter.
  std::vector<std::string> order;
  std::unordered_map<std::string, const matrix::Event*> chosen;
  for (const auto* e : ordered) {
    if (e->type() != kPollResponseType) continue;
    if (endTime && e->originServerTs() > *endTime) continue;
    if (mayVote && !mayVote(e->sender())) continue;
    auto it = chosen.find(e->sender());
    if (it == chosen.end()) {
      chosen.emplace(e->sender(), e);
      order.push_back(e->sender());
      continue;
    }
    const auto kept = it->second->originServerTs();
    if (poll.allowChange ? e->originServerTs() > kept : e->originServerTs() < kept) it->second = e;
  }

  // 3. The chosen response alone decides: when it is malformed or invalid, the voter has no ballot.
  for (const auto& voter : order) {
    const auto* votes = memberOf(chosen[voter]->content(), "votes");
    if (!votes || !votes->is_object()) continue;
    Ballot ballot;
    bool inRange = true;
    for (const auto& [id, value] : votes->items()) {
      auto vote = readVote(value);
      if (!vote) continue;
      inRange = inRange && vote->inRange;
      ballot[id] = vote->value;
    }
    if (inRange && poll.isValid(ballot)) tally.ballots.emplace_back(voter, std::move(ballot));
  }
  // A valid ballot holds at most 100 per answer, and only answers of the poll, each once: the sum
  // of all its values is its part of the totals of all the poll's answers.
  for (const auto& [voter, ballot] : tally.ballots)
    for (const auto& [id, value] : ballot) {
      tally._totals[id] += value;
      tally._sum += value;
    }
  return tally;
}

std::int64_t PollTally::total(std::string_view optionId) const {
  auto it = _totals.find(optionId);
  return it == _totals.end() ? 0 : it->second;
}

double PollTally::share(const Poll& poll, std::string_view optionId) const {
  if (ballots.empty()) return 0;
  if (poll.multiple && !poll.points) return static_cast<double>(total(optionId)) / static_cast<double>(ballots.size());
  // The totals of all the poll's answers, each answer counted once even when two options carry
  // one id.
  if (_sum == 0) return 0;
  return static_cast<double>(total(optionId)) / static_cast<double>(_sum);
}

std::vector<std::string> PollTally::votersFor(std::string_view optionId) const {
  std::vector<std::string> out;
  for (const auto& [voter, ballot] : ballots)
    if (auto it = ballot.find(std::string(optionId)); it != ballot.end() && it->second > 0) out.push_back(voter);
  return out;
}

const Ballot* PollTally::ballotOf(std::string_view userId) const {
  for (const auto& [voter, ballot] : ballots)
    if (voter == userId) return &ballot;
  return nullptr;
}

}  // namespace brelo::tools
