/*
 * Decides what the two cards show and returns it as plain values, storing nothing between calls.
 * The wheel card filters the timeline's spins by sender, picks the one spin that counts, then
 * derives its line and button from it. Both cards ask the same seen test before a winner goes into
 * any text.
 */
#include "screens/wheel/wheel_cards_model.h"

#include <algorithm>

#include "l10n/tr.h"
#include "matrix/room.h"
#include "matrix/timeline.h"

namespace brelo::wheel {

namespace {

// Without a room there is nothing to check against, so the sender counts. A member who has left
// still counts, so leaving does not undo a spin.
bool isMemberOrWas(const matrix::Room* room, const std::string& userId) {
  if (!room) return true;
  switch (room->memberMembership(userId)) {
    case matrix::Membership::Join:
    case matrix::Membership::Leave:
      return true;
    case matrix::Membership::None:
      // Not known here: with lazily loaded members a sender's member event may still be missing.
      return !room->membersLoaded();
    default:
      return false;  // invited, knocking or banned: never spun as a member
  }
}

// The user's own spin counts as seen. An empty isSeen hides the others' results instead of being
// called.
bool seenHere(const matrix::Event& spin, const std::string& me, const IsSeen& isSeen) {
  return spin.sender() == me || (isSeen && isSeen(spin.eventId()));
}

}  // namespace

std::vector<matrix::Event> memberSpins(const matrix::Event& wheelEvent, const matrix::Timeline& timeline,
                                       const matrix::Room* room) {
  std::vector<matrix::Event> out;
  for (auto& e : games::spinsOf(wheelEvent, timeline))
    if (isMemberOrWas(room, e.sender())) out.push_back(std::move(e));
  return out;
}

WheelCardState wheelCardState(const matrix::Event& wheelEvent, const games::Wheel& wheel,
                              const matrix::Timeline* timeline, const matrix::Room* room, const std::string& myUserId,
                              const IsSeen& isSeen, bool busy) {
  WheelCardState s;
  if (timeline) s.spins = memberSpins(wheelEvent, *timeline, room);
  if (!s.spins.empty()) {
    if (wheel.respin) {
      s.latestEvent = s.spins.front();
    } else {
      // The event id settles equal times, so the list order does not matter: of "$b" and "$a",
      // both at 1000, "$a" is the verdict.
      s.latestEvent = *std::min_element(s.spins.begin(), s.spins.end(), [](const matrix::Event& a, const matrix::Event& b) {
        if (a.originServerTs() != b.originServerTs()) return a.originServerTs() < b.originServerTs();
        return a.eventId() < b.eventId();
      });
    }
    s.latest = games::WheelSpin::fromEvent(*s.latestEvent);
  }
  s.decided = !wheel.respin && !s.spins.empty();
  s.countText = std::to_string(wheel.options.size()) + " choix";
  if (!wheel.respin) s.countText += " · un seul tirage";
  // A wheel that may be spun again gets a line only from its second spin, a one-shot wheel from
  // its first. If latest is empty there is no line, though decided still hides the button.
  if (s.latest && (s.decided || s.spins.size() >= 2)) {
    if (!seenHere(*s.latestEvent, myUserId, isSeen)) {
      s.line = WheelCardState::Line::link;
      s.lineText = tr("▶ La roue a tourné : clique pour voir");
    } else if (s.decided) {
      s.line = WheelCardState::Line::verdict;
      s.lineText = tr("Verdict : {winner}", {{"winner", s.latest->winner()}});
    } else {
      s.line = WheelCardState::Line::last;
      s.lineText = tr("Dernier tirage : {winner}", {{"winner", s.latest->winner()}});
    }
  }
  s.showButton = !s.decided;
  s.buttonLabel = s.spins.empty() ? tr("Tourner") : tr("Relancer");
  const auto status = wheelEvent.status();
  // A wheel message still on its way or failed keeps the button grey, as does busy.
  s.buttonEnabled = !busy && (status == matrix::SendStatus::Sent || status == matrix::SendStatus::Synced);
  return s;
}

WheelSpinCardState wheelSpinCardState(const matrix::Event& spinEvent, const games::WheelSpin& spin,
                                      const std::string& myUserId, const IsSeen& isSeen) {
  WheelSpinCardState s;
  s.seen = seenHere(spinEvent, myUserId, isSeen);
  if (s.seen) {
    s.heading = "🎡 " + spin.wheel.label();
    s.result = tr("La roue a désigné : {winner}", {{"winner", spin.winner()}});
    s.link = tr("▶ Revoir le lancer");
  } else {
    s.heading = tr("🎡 Un PelsotWheel a été lancé.");
    s.link = tr("▶ Clique pour voir");
  }
  return s;
}

}  // namespace brelo::wheel
