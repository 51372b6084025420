#pragma once
// Reactions to a missive: the standard annotations (m.reaction events whose m.relates_to holds
// rel_type m.annotation, the missive's event_id and the key, usually one emoji), read as one
// reaction per member: only the latest annotation of each member counts, and choosing a
// reaction replaces one's previous one (choosing the same again removes it).
//
// No widget here: the chips under a bubble, the quick bar of the action sheet and the grid
// sheet are in views/reaction_views.h.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/task.h"
#include "matrix/event.h"

namespace brelo::matrix {
class Client;
class Room;
}  // namespace brelo::matrix

namespace brelo {

// One reaction key as shown under a missive.
struct ReactionSummary {
  std::string key;
  // The display names of the members whose counted reaction has this key, in the time order of
  // those reactions.
  std::vector<std::string> names;
  // My own counted reaction with this key, if any.
  std::optional<matrix::Event> mine;

  bool operator==(const ReactionSummary& other) const;
};

// The quick reactions of the action sheet, in order.
extern const std::array<std::string_view, 7> kQuickReactions;
// The reactions of the grid sheet, in order (the quick ones first, then the flag of Texas).
extern const std::array<std::string_view, 51> kReactionGrid;

// The reactions of `event` in `room`'s timeline, one summary per key in the order each key's
// oldest counted reaction came. Counted: per member, the latest (by server time) of their
// annotations that is neither redacted, nor a send that failed, and has a non-empty key. Names
// follow the room's member state; `mine` is set for the summary of my own counted reaction.
std::vector<ReactionSummary> reactionsOf(const matrix::Event& event, const matrix::Room& room);

// The keys of the summaries that hold my own reaction.
std::set<std::string> myReactionKeys(const std::vector<ReactionSummary>& summaries);

// Changes my reaction to `event` (a missive of the room it names): every annotation of mine on
// it is redacted, one after the other, then `key` is sent unless it was among them. Never fails:
// a failure ends the sequence and is logged as a warning "Réaction impossible" (what was already
// redacted stays redacted; a reaction whose send failed is withdrawn from the timeline).
kit::Task<void> toggleReaction(matrix::Client& client, matrix::Event event, std::string key);

}  // namespace brelo
