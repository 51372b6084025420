#pragma once
// What the two wheel cards of the conversation show, decided without widgets from the wheel
// message, the room's loaded timeline and what this device has already watched.
//
// Whose spins count: spins of the wheel among the loaded events whose sender is, or was, a
// member of the room. A one-shot wheel is decided by its first spin (origin time, then event id):
// a later spin by anyone, at the same moment or forged, never overturns the verdict. A wheel that
// may be spun again shows its newest spin.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "matrix/event.h"
#include "services/games/wheel_service.h"

namespace brelo::matrix {
class Room;
class Timeline;
}  // namespace brelo::matrix

namespace brelo::wheel {

// Whether `eventId` was already put on the live show on this device.
using IsSeen = std::function<bool(const std::string& eventId)>;

struct WheelCardState {
  std::vector<matrix::Event> spins;      // newest first, members' spins only
  std::optional<matrix::Event> latestEvent;  // the spin the card names
  std::optional<games::WheelSpin> latest;
  bool decided = false;                  // one-shot with at least one spin
  enum class Line { none, link, verdict, last } line = Line::none;
  std::string lineText;
  std::string countText;                 // "3 choix · un seul tirage"
  bool showButton = false;
  std::string buttonLabel;               // "Tourner" or "Relancer"
  bool buttonEnabled = false;
};

// The spins of the wheel the card counts (members' only), newest first.
std::vector<matrix::Event> memberSpins(const matrix::Event& wheelEvent, const matrix::Timeline& timeline,
                                       const matrix::Room* room);

WheelCardState wheelCardState(const matrix::Event& wheelEvent, const games::Wheel& wheel,
                              const matrix::Timeline* timeline, const matrix::Room* room, const std::string& myUserId,
                              const IsSeen& isSeen, bool busy);

struct WheelSpinCardState {
  bool seen = false;
  std::string heading;
  std::optional<std::string> result;  // only when seen
  std::string link;
};

WheelSpinCardState wheelSpinCardState(const matrix::Event& spinEvent, const games::WheelSpin& spin,
                                      const std::string& myUserId, const IsSeen& isSeen);

}  // namespace brelo::wheel
