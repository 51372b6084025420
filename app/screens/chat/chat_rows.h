#pragma once
// The rules of the conversation's timeline that need no widget: which events become rows and in
// what order, the day separators and their labels, the read time and each bubble's flags, the
// event the read marker goes to, the duration of a jump, the "new while away" count, and the
// drafts kept per room for the life of the process.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/event.h"

namespace brelo::matrix {
class Room;
}

namespace brelo::chat {

// The types that may become rows: messages, encrypted events, stickers and call invitations.
bool isListedType(const matrix::Event& event);
// A child of another missive: a reference, an edit or a reaction. The Matrix layer groups these
// under their target, so none is a row of its own, also while it is still sealed (an encrypted
// event keeps its relation in the clear).
bool isChild(const matrix::Event& event);
// What the row filter asks beyond the event itself.
struct RowFilter {
  // An expired disappearing missive, or one hidden for me; null: none.
  std::function<bool(const matrix::Event&)> dropped;
};
// The listed events of `newestFirst` (the timeline's order): listed types that are not children
// (above) and that the filter keeps. When any of them
// failed to send, they are ordered again by origin time, newest first (equal times keep their
// order); otherwise the timeline's order stands.
std::vector<matrix::Event> listedRows(const std::vector<const matrix::Event*>& newestFirst,
                                             const RowFilter& filter = {});

// A local calendar day.
struct LocalDay {
  int year = 0;
  int month = 0;  // 1 … 12
  int day = 0;    // 1 … 31
  friend bool operator==(const LocalDay&, const LocalDay&) = default;
};
LocalDay localDayOf(std::int64_t ms);
LocalDay today();
// "Aujourd’hui", "Hier" (through `tr`), else the date: "lundi 5 janvier" (French) or "Monday, January 5"
// (English), with " " and the year when it is not the current one. The days between are
// counted in calendar days, so a day of 23 or 25 hours (a clock change) still counts as one.
std::string dayLabel(const LocalDay& day, const LocalDay& today, bool english);
// Whether row `i` of `rows` (newest first) carries a day separator above it: the next older
// row does not exist or falls on another local day.
bool daySeparatorAbove(const std::vector<matrix::Event>& rows, std::size_t i);

// The origin time of the newest loaded event that carries a read receipt of someone else;
// none when there is none.
std::optional<std::int64_t> readTime(const std::vector<const matrix::Event*>& newestFirst, const matrix::Room& room,
                                     std::string_view myUserId);

// The flags of a bubble that depend on its neighbours and on the room.
struct RowFlags {
  bool isMine = false;
  bool showSender = false;  // not a direct chat, and the older row has another sender or is none
  bool lastOfRun = false;   // the newer row has another sender or is none
  bool readByOthers = false;
};
RowFlags rowFlags(const std::vector<matrix::Event>& rows, std::size_t i, std::string_view myUserId,
                  bool directChat, std::optional<std::int64_t> readTime);

// The event the read marker goes to: the newest loaded event confirmed by the server (synced)
// whose id is a server id (begins with "$"); none when there is none.
bool marksRead(const matrix::Event& event);
const matrix::Event* readMarkerTarget(const std::vector<const matrix::Event*>& newestFirst);

// A missive that counts for the "new while away" badge and the arrival sound: of this room,
// not mine, a message, an encrypted event or a sticker, and not a child (a sealed reaction or
// edit is not a new missive).
bool isArrival(const matrix::Event& event, std::string_view roomId, std::string_view myUserId);

// The missives of the sealed-keys banner: the events that `lacksKey`, a sealed reaction or edit
// counting with the missive it belongs to, so that a sealed missive with a sealed edit and a
// sealed reaction counts once, and a readable missive with a sealed reaction counts once.
int sealedMissiveCount(const std::vector<matrix::Event>& events,
                       const std::function<bool(const matrix::Event&)>& lacksKey);

// How long the list animates to a row `distance` pixels away: distance / 6 + 200 ms, kept
// between 250 and 900 ms, rounded to the nearest millisecond.
int jumpDurationMs(double distance);

// The scroll offset (from the newest end) past which the list counts as away from the latest
// missives, the offset from which "back to the latest" first jumps, and where it jumps.
inline constexpr double kAwayOffset = 600;
inline constexpr double kFarOffset = 4000;
inline constexpr double kFarJumpTo = 1500;
// How near the oldest end a scroll asks for older history.
inline constexpr double kHistoryTriggerDistance = 300;

// Unsent composer texts by room, for the life of the process (never written to disk).
class Drafts {
 public:
  // The room's draft, removed from the map.
  static std::optional<std::string> take(const std::string& roomId);
  // What the screen leaves behind: the text as typed when nothing is being edited and its
  // trimmed form is not empty; otherwise the room's draft goes.
  static void leave(const std::string& roomId, const std::string& text, bool editing);
  static std::optional<std::string> peek(const std::string& roomId);

 private:
  static std::map<std::string, std::string>& map();
};

}  // namespace brelo::chat
