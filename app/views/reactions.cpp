#include "views/reactions.h"

#include <algorithm>
#include <exception>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "kit/errors.h"
#include "matrix/client.h"
#include "matrix/log.h"
#include "matrix/room.h"
#include "matrix/timeline.h"

namespace brelo {

// The heart, the dove, the victory hand and the cloud with rain carry the emoji variation
// selector U+FE0F.
const std::array<std::string_view, 7> kQuickReactions = {
    "\u2764\uFE0F", "😂", "😮", "😢", "👍", "🙏", "\U0001F54A\uFE0F",
};

const std::array<std::string_view, 51> kReactionGrid = {
    "\u2764\uFE0F", "😂", "😮", "😢", "👍", "🙏", "\U0001F54A\uFE0F",
    // The flag of Texas: the waving black flag and the tags u, s, t, x, cancel.
    "\U0001F3F4\U000E0075\U000E0073\U000E0074\U000E0078\U000E007F",
    "😍", "🥰", "😘", "😊", "😉", "😎", "🤩", "🥳", "😅", "🤣", "😇", "🤔", "🙄", "😬", "😴", "😱",
    "😡", "🤯", "🥺", "😭", "🤗", "🤝", "👏", "🙌", "💪", "👌", "\u270C\uFE0F", "👎", "🔥", "💯", "✨", "🎉",
    "🎂", "🌞", "\U0001F327\uFE0F", "🍕", "🍷", "☕", "⚽", "🚀", "💶", "📍", "✅",
};

bool ReactionSummary::operator==(const ReactionSummary& other) const {
  auto idOf = [](const std::optional<matrix::Event>& e) { return e ? e->eventId() : std::string(); };
  return key == other.key && names == other.names && mine.has_value() == other.mine.has_value() &&
         idOf(mine) == idOf(other.mine);
}

namespace {

// The key of an annotation, or none.
std::optional<std::string> keyOf(const matrix::Event& annotation) {
  std::string key = annotation.annotationKey();
  if (key.empty()) return std::nullopt;
  return key;
}

// The annotations of a missive that may count: not redacted (the timeline leaves those out),
// not a send that failed (it never reached the room).
std::vector<const matrix::Event*> annotationsOf(const matrix::Event& event, const matrix::Timeline& timeline) {
  std::vector<const matrix::Event*> out = timeline.related(event.eventId(), "m.annotation");
  std::erase_if(out, [](const matrix::Event* e) { return e->isRedacted() || e->status() == matrix::SendStatus::Error; });
  return out;
}

// My annotations of the missive, in any key.
std::vector<matrix::Event> myReactions(const matrix::Event& event, const matrix::Timeline& timeline,
                                       const std::string& myUserId) {
  std::vector<matrix::Event> out;
  for (const matrix::Event* e : annotationsOf(event, timeline))
    if (e->sender() == myUserId) out.push_back(*e);
  return out;
}

}  // namespace

std::vector<ReactionSummary> reactionsOf(const matrix::Event& event, const matrix::Room& room) {
  const std::string& me = room.myUserId();
  std::vector<const matrix::Event*> annotations = annotationsOf(event, room.timeline());
  std::erase_if(annotations, [](const matrix::Event* e) { return !keyOf(*e); });
  // Oldest first by server time; the timeline's order breaks ties.
  std::stable_sort(annotations.begin(), annotations.end(), [](const matrix::Event* a, const matrix::Event* b) {
    return a->originServerTs() < b->originServerTs();
  });
  // Each member's counted reaction: the last one in that order.
  std::unordered_map<std::string_view, const matrix::Event*> counted;
  for (const matrix::Event* e : annotations) counted[e->sender()] = e;

  std::vector<ReactionSummary> summaries;
  for (const matrix::Event* e : annotations) {
    if (counted[e->sender()] != e) continue;
    const std::string key = *keyOf(*e);
    auto it = std::find_if(summaries.begin(), summaries.end(), [&](const ReactionSummary& s) { return s.key == key; });
    if (it == summaries.end()) {
      summaries.push_back(ReactionSummary{key, {}, std::nullopt});
      it = std::prev(summaries.end());
    }
    it->names.push_back(room.userDisplayName(e->sender()));
    if (e->sender() == me) it->mine = *e;
  }
  return summaries;
}

std::set<std::string> myReactionKeys(const std::vector<ReactionSummary>& summaries) {
  std::set<std::string> keys;
  for (const ReactionSummary& s : summaries)
    if (s.mine) keys.insert(s.key);
  return keys;
}

kit::Task<void> toggleReaction(matrix::Client& client, matrix::Event event, std::string key) {
  const std::string roomId = event.roomId();
  std::string failure;
  std::string transactionId;
  try {
    const matrix::Room* room = client.room(roomId);
    if (!room) throw std::runtime_error("salon inconnu");
    // 1. Mine, in any key; 2. whether the chosen key is among them.
    const std::vector<matrix::Event> mine = myReactions(event, room->timeline(), client.userId());
    const bool had = std::any_of(mine.begin(), mine.end(), [&](const matrix::Event& e) { return keyOf(e) == key; });
    // 3. Each redacted in turn.
    for (const matrix::Event& reaction : mine) co_await client.redact(roomId, reaction.eventId());
    // 4. The new one, unless it was a removal.
    if (!had) {
      transactionId = client.newTransactionId();
      nlohmann::json content = {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", event.eventId()}, {"key", key}}}};
      co_await client.sendEvent(roomId, "m.reaction", std::move(content), transactionId);
    }
  } catch (const kit::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) co_return;
  // A reaction that did not leave is not left in the timeline as if it had.
  if (!transactionId.empty()) client.cancelSend(roomId, transactionId);
  matrix::log(matrix::LogLevel::Warning, "Réaction impossible : " + failure);
}

}  // namespace brelo
