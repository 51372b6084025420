#pragma once
// One room as the client knows it: state, members, summary, counts, account data, receipts,
// typing and the timeline. No I/O; the sync processor and the client feed it.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "matrix/event.h"
#include "matrix/power_levels.h"
#include "matrix/timeline.h"

namespace brelo::matrix {

enum class Membership { None, Join, Invite, Leave, Knock, Ban };
Membership membershipFromString(std::string_view text);
const char* toString(Membership m);

// The power of a room creator in room versions that give creators unlimited power.
inline constexpr std::int64_t kCreatorPower = std::numeric_limits<std::int64_t>::max();

// A user's display name with the standard fallback: the member's name when set, else the local
// part of the id with "_" read as spaces and each word capitalised, else "Unknown user".
std::string fallbackUserName(std::string_view userId);

class Room {
 public:
  Room(std::string roomId, std::string myUserId);

  const std::string& id() const { return _id; }
  const std::string& myUserId() const { return _myUserId; }
  Membership membership() const { return _membership; }
  void setMembership(Membership m) { _membership = m; }

  // State.
  void setState(const Event& event);
  const Event* state(std::string_view type, std::string_view stateKey = "") const;
  std::vector<const Event*> stateOfType(std::string_view type) const;
  std::vector<const Event*> allState() const;
  // "1" when the create event says nothing, "" when the create event is not known (the latest
  // rules apply then).
  std::string roomVersion() const;
  std::string name() const;
  std::string topic() const;
  std::string avatarUrl() const;
  std::string canonicalAlias() const;
  std::string joinRule() const;  // "invite" when absent
  // The room has m.room.encryption state (whatever its content: encryption cannot be undone).
  bool isEncrypted() const;
  const Event* createEvent() const { return state("m.room.create"); }

  // Members (from member state; `membersLoaded` once the full list was fetched).
  Membership memberMembership(std::string_view userId) const;
  std::vector<std::string> members(std::set<Membership> kinds) const;
  // The member's display name with the fallback of `fallbackUserName`.
  std::string userDisplayName(std::string_view userId) const;
  std::string memberAvatarUrl(std::string_view userId) const;
  bool membersLoaded() const { return _membersLoaded; }
  void setMembersLoaded(bool loaded) { _membersLoaded = loaded; }

  // Summary (lazy-loaded members).
  void setHeroes(std::vector<std::string> heroes) { _heroes = std::move(heroes); _heroesKnown = true; }
  void setJoinedCount(std::int64_t n) { _joinedCount = n; }
  void setInvitedCount(std::int64_t n) { _invitedCount = n; }
  std::int64_t joinedCount() const;
  std::int64_t invitedCount() const;
  std::vector<std::string> heroes() const;

  // Direct chat: the partner's id when m.direct names this room.
  void setDirectPartner(std::optional<std::string> partner) { _directPartner = std::move(partner); }
  const std::optional<std::string>& directPartner() const { return _directPartner; }
  bool isDirect() const { return _directPartner.has_value(); }

  // The room's display name, by the standard rules and their English texts.
  std::string displayName() const;

  // Power levels and rights.
  PowerLevels powerLevels() const;
  std::set<std::string> creators() const;
  bool creatorsHaveUnlimitedPower() const;  // room versions 12 and later
  std::int64_t powerLevel(std::string_view userId) const;
  std::int64_t requiredToSend(std::string_view eventType, bool isState) const;
  bool canSend(std::string_view userId, std::string_view eventType, bool isState = false) const;
  bool canInvite(std::string_view userId) const;
  bool canKick(std::string_view userId, std::string_view target) const;
  bool canBan(std::string_view userId, std::string_view target) const;
  // Own event, or joined with at least the room's redact level.
  bool mayRedact(std::string_view userId, const Event& event) const;

  // Counts and account data.
  std::int64_t notificationCount() const { return _notificationCount; }
  std::int64_t highlightCount() const { return _highlightCount; }
  void setUnreadCounts(std::int64_t notifications, std::int64_t highlights) {
    _notificationCount = notifications;
    _highlightCount = highlights;
  }
  void setAccountData(const Event& event);
  const Event* accountData(std::string_view type) const;
  std::map<std::string, double> tags() const;  // tag → order (0.5 when the tag has none)
  bool hasTag(std::string_view tag) const;
  bool isMarkedUnread() const;
  bool isUnread() const { return _notificationCount >= 1 || isMarkedUnread(); }
  std::string fullyReadEventId() const;

  // Typing and receipts.
  void setTyping(std::vector<std::string> userIds) { _typing = std::move(userIds); }
  const std::vector<std::string>& typingUserIds() const { return _typing; }
  void applyReceipts(const Event& receiptEvent);
  // Users whose m.read receipt sits on this event, with its time.
  std::vector<std::pair<std::string, std::int64_t>> readReceiptsAt(std::string_view eventId) const;
  std::string readReceiptOf(std::string_view userId) const;
  // Every user's newest m.read receipt: user → (event id, time).
  const std::map<std::string, std::pair<std::string, std::int64_t>, std::less<>>& readReceipts() const {
    return _readByUser;
  }

  // Timeline.
  Timeline& timeline() { return _timeline; }
  const Timeline& timeline() const { return _timeline; }
  // The newest event a room list shows: the newest non-state event that is not a reaction, an
  // edit or a redaction.
  const Event* latestEvent() const;
  // The time the room list orders by: the latest event's time; for an invitation without one,
  // `nowMs`; else the creation event's time; else 0.
  std::int64_t sortTime(std::int64_t nowMs) const;

  // What the store keeps besides state and timeline (membership, summary, counts, account data,
  // receipts, paging), as JSON text.
  std::string saveMeta() const;
  // Restores the meta JSON and the kept timeline (oldest first, with positions).
  void restore(std::string_view metaJson, std::vector<std::pair<std::int64_t, Event>> timeline, bool olderKept = false);

 private:
  std::string _id;
  std::string _myUserId;
  Membership _membership = Membership::None;
  std::map<std::pair<std::string, std::string>, Event, std::less<>> _state;
  std::vector<std::string> _heroes;
  bool _heroesKnown = false;
  std::optional<std::int64_t> _joinedCount;
  std::optional<std::int64_t> _invitedCount;
  std::optional<std::string> _directPartner;
  bool _membersLoaded = false;
  std::int64_t _notificationCount = 0;
  std::int64_t _highlightCount = 0;
  std::map<std::string, Event, std::less<>> _accountData;
  std::vector<std::string> _typing;
  std::map<std::string, std::pair<std::string, std::int64_t>, std::less<>> _readByUser;  // user → (event, ts)
  Timeline _timeline;
};

// Orders rooms for the room list: invitations first among rooms of different membership, then
// favourites, then low-priority rooms last, then the most recent first.
void sortRooms(std::vector<Room*>& rooms, std::int64_t nowMs);

}  // namespace brelo::matrix
