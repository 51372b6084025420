#pragma once
// Polls: the poll record read from its root message, the ballot rule, the contents of the root,
// response and end events, and the tally that every client rebuilds from the events related to
// the poll.
//
// Anonymity and hidden results are rules of the card only: every ballot is an ordinary room event
// that every member can read.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/event.h"

namespace brelo::tools {

inline constexpr const char* kPollType = "fr.levarlette.poll";
inline constexpr const char* kPollResponseType = "fr.levarlette.poll.response";
inline constexpr const char* kPollEndType = "fr.levarlette.poll.end";

struct PollOption {
  std::string id;
  std::string text;
  friend bool operator==(const PollOption&, const PollOption&) = default;
};

// Option id → integer: 1 per chosen answer, or the points given to each answer.
using Ballot = std::map<std::string, std::int64_t>;

struct Poll {
  std::string question;
  std::vector<PollOption> options;
  bool anonymous = false;
  bool hideResults = false;
  bool multiple = false;
  bool points = false;  // only ever true when multiple is
  bool allowChange = true;

  // The poll carried by an event; none for anything that is not a readable poll. Does not look at
  // redaction: callers skip redacted events first.
  static std::optional<Poll> fromEvent(const matrix::Event& event);
  // The poll object, every key written.
  nlohmann::json toJson() const;
  // Whether a ballot may count.
  bool isValid(const Ballot& ballot) const;
  // The plain-text fallback body, through `tr`.
  std::string fallback() const;
  // The content of the root message.
  nlohmann::json content() const;

  friend bool operator==(const Poll&, const Poll&) = default;
};

// The content of a response event carrying `ballot` for the poll `pollEventId`.
nlohmann::json pollVoteContent(std::string_view pollEventId, const Ballot& ballot);
// The content of the end event of the poll `pollEventId`.
nlohmann::json pollEndContent(std::string_view pollEventId);

// The result of a poll, computed from its related events; never stored.
struct PollTally {
  // Voter → valid ballot, in the order the voters' chosen responses come in fold order.
  std::vector<std::pair<std::string, Ballot>> ballots;
  bool closed = false;

  // Whether a sender may vote (the caller passes the room's membership test); empty: everyone.
  // The homeserver admits events only from joined senders, so a test built on a member list that
  // is not fully loaded (lazy loading) must let unknown senders through rather than drop their
  // votes.
  using VoterCheck = std::function<bool(const std::string& userId)>;

  // The tally of `related`, the events the open timeline holds as related to the poll (any other
  // event given is passed over). Every client reaches the same tally from the same events,
  // whatever their order: events are walked by origin server time, equal times by event id.
  static PollTally of(const matrix::Event& pollEvent, const Poll& poll, const std::vector<matrix::Event>& related,
                      const VoterCheck& mayVote = {});

  int voters() const { return static_cast<int>(ballots.size()); }
  std::int64_t total(std::string_view optionId) const;
  // Between 0 and 1: the fraction of voters who chose the answer in a multiple-choice poll
  // without points, else the answer's part of all the answers' totals.
  double share(const Poll& poll, std::string_view optionId) const;
  // The voters whose ballot gives the answer more than 0, in ballot order.
  std::vector<std::string> votersFor(std::string_view optionId) const;
  // The ballot of one voter, if any.
  const Ballot* ballotOf(std::string_view userId) const;

 private:
  // Computed once by `of`, so that a card asking for every answer's total and share of a long
  // poll does not walk every ballot each time.
  std::map<std::string, std::int64_t, std::less<>> _totals;
  std::int64_t _sum = 0;  // every value of every ballot: the totals of all answers together
};

}  // namespace brelo::tools
