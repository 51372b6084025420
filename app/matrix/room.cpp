/*
 * Keeps what is known of one room and answers questions about it: its name, members, rights, read
 * positions and place in the room list. Events enter through setState(), setAccountData() and
 * applyReceipts(); most answers are worked out from those stores at each call, so they follow a
 * change at once. Counts and heroes given from outside come before what the member events would
 * yield. The rights checks combine membership, power levels and the rules of the room version,
 * which itself comes from the create event. saveMeta() and restore() carry the parts that are not
 * state events across a restart.
 */
#include "matrix/room.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "matrix/json_parse.h"
#include "matrix/json_read.h"
#include "matrix/room_version.h"

namespace brelo::matrix {
namespace {

// The "@" and the host are both optional: without a colon, find() gives npos and substr() keeps
// the whole rest.
std::string localpartOf(std::string_view userId) {
  if (userId.empty()) return {};
  std::string_view rest = userId;
  if (rest.front() == '@') rest.remove_prefix(1);
  auto colon = rest.find(':');
  return std::string(rest.substr(0, colon));
}

}  // namespace

// Any other text, "none" included, reads as None, so what toString() writes comes back unchanged.
Membership membershipFromString(std::string_view text) {
  if (text == "join") return Membership::Join;
  if (text == "invite") return Membership::Invite;
  if (text == "leave") return Membership::Leave;
  if (text == "knock") return Membership::Knock;
  if (text == "ban") return Membership::Ban;
  return Membership::None;
}

const char* toString(Membership m) {
  switch (m) {
    case Membership::Join: return "join";
    case Membership::Invite: return "invite";
    case Membership::Leave: return "leave";
    case Membership::Knock: return "knock";
    case Membership::Ban: return "ban";
    case Membership::None: return "none";
  }
  return "none";
}

// Makes a readable name from the id alone: "@mary_ann:host" becomes "mary ann" and then "Mary
// Ann". An id whose local part is only underscores leaves no word, and is returned whole.
std::string fallbackUserName(std::string_view userId) {
  if (userId.empty()) return "Unknown user";
  std::string local = localpartOf(userId);
  std::replace(local.begin(), local.end(), '_', ' ');
  std::string out;
  std::size_t i = 0;
  while (i < local.size()) {
    while (i < local.size() && local[i] == ' ') ++i;
    std::size_t start = i;
    while (i < local.size() && local[i] != ' ') ++i;
    // Only trailing spaces were left, so there is no word to take.
    if (i == start) break;
    std::string word = local.substr(start, i - start);
    // toupper() is undefined for negative values, which a plain char may hold for bytes above 127.
    word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out.empty() ? std::string(userId) : out;
}

Room::Room(std::string roomId, std::string myUserId) : _id(std::move(roomId)), _myUserId(std::move(myUserId)) {}

// The last event applied for a type and state key wins, with no look at its timestamp, so events
// must be passed in the order in which they take effect. One without a state key is ignored.
void Room::setState(const Event& event) {
  if (!event.stateKey()) return;
  _state.insert_or_assign(std::make_pair(event.type(), *event.stateKey()), event.withRoomId(_id));
  // The event has to be stored first, as roomVersion() works from the room's create event. The
  // timeline is told the version here because it keeps its own.
  if (event.type() == "m.room.create" && event.stateKey()->empty()) _timeline.setRoomVersion(roomVersion());
  if (event.type() == "m.room.member" && *event.stateKey() == _myUserId) {
    auto m = membershipFromString(stringAt(event.content(), "membership"));
    // A membership that cannot be read leaves the last known one in place.
    if (m != Membership::None) _membership = m;
  }
}

// The pointer leads into _state: a later setState() with the same type and key overwrites the
// event behind it.
const Event* Room::state(std::string_view type, std::string_view stateKey) const {
  auto it = _state.find(std::make_pair(std::string(type), std::string(stateKey)));
  return it == _state.end() ? nullptr : &it->second;
}

std::vector<const Event*> Room::stateOfType(std::string_view type) const {
  std::vector<const Event*> out;
  for (const auto& [key, e] : _state)
    if (key.first == type) out.push_back(&e);
  return out;
}

std::vector<const Event*> Room::allState() const {
  std::vector<const Event*> out;
  for (const auto& [key, e] : _state) out.push_back(&e);
  return out;
}

// Empty means that no create event is known yet, while a create event that names no version stands
// for version 1.
std::string Room::roomVersion() const {
  const Event* create = createEvent();
  if (!create) return {};
  std::string v = stringAt(create->content(), "room_version");
  return v.empty() ? "1" : v;
}

std::string Room::name() const {
  const Event* e = state("m.room.name");
  return e ? stringAt(e->content(), "name") : std::string();
}

std::string Room::topic() const {
  const Event* e = state("m.room.topic");
  return e ? stringAt(e->content(), "topic") : std::string();
}

std::string Room::avatarUrl() const {
  const Event* e = state("m.room.avatar");
  return e ? stringAt(e->content(), "url") : std::string();
}

std::string Room::canonicalAlias() const {
  const Event* e = state("m.room.canonical_alias");
  return e ? stringAt(e->content(), "alias") : std::string();
}

// Without a readable rule the room counts as invite-only, the stricter reading.
std::string Room::joinRule() const {
  const Event* e = state("m.room.join_rules");
  std::string rule = e ? stringAt(e->content(), "join_rule") : std::string();
  return rule.empty() ? "invite" : rule;
}

bool Room::isEncrypted() const {
  // Encryption cannot be turned off: any m.room.encryption state, even one whose content is
  // unreadable or redacted, keeps the room encrypted.
  return state("m.room.encryption") != nullptr;
}

Membership Room::memberMembership(std::string_view userId) const {
  const Event* e = state("m.room.member", userId);
  return e ? membershipFromString(stringAt(e->content(), "membership")) : Membership::None;
}

// The state key of a member event is the user it is about, not its sender. A member event with an
// unreadable membership counts as None and is listed only if `kinds` holds None.
std::vector<std::string> Room::members(std::set<Membership> kinds) const {
  std::vector<std::string> out;
  for (const auto& [key, e] : _state)
    if (key.first == "m.room.member" && kinds.count(membershipFromString(stringAt(e.content(), "membership"))))
      out.push_back(key.second);
  return out;
}

std::string Room::userDisplayName(std::string_view userId) const {
  if (const Event* e = state("m.room.member", userId)) {
    std::string name = stringAt(e->content(), "displayname");
    if (!name.empty()) return name;
  }
  return fallbackUserName(userId);
}

std::string Room::memberAvatarUrl(std::string_view userId) const {
  const Event* e = state("m.room.member", userId);
  return e ? stringAt(e->content(), "avatar_url") : std::string();
}

// The count given from outside wins, since the member events at hand may be only some of them;
// counting those is the fallback.
std::int64_t Room::joinedCount() const {
  if (_joinedCount) return *_joinedCount;
  return static_cast<std::int64_t>(members({Membership::Join}).size());
}

std::int64_t Room::invitedCount() const {
  if (_invitedCount) return *_invitedCount;
  return static_cast<std::int64_t>(members({Membership::Invite}).size());
}

// A known list is returned even when it is empty; the fallbacks below are for when none was ever
// given.
std::vector<std::string> Room::heroes() const {
  if (_heroesKnown) return _heroes;
  // An invitation comes without a summary: it is named by its inviter, not by members.
  if (_membership == Membership::Invite || _membership == Membership::Knock) return {};
  // Without a summary, the heroes are up to five other joined or invited members, by id.
  std::vector<std::string> out;
  for (const auto& id : members({Membership::Join, Membership::Invite}))
    if (id != _myUserId) out.push_back(id);
  // Sorting before the cut makes the same five come out for the same members.
  std::sort(out.begin(), out.end());
  if (out.size() > 5) out.resize(5);
  return out;
}

// Tries the room's name, then its alias, then the people in it, then the inviter, and ends at
// "Empty chat", so the result is never empty.
std::string Room::displayName() const {
  if (std::string n = name(); !n.empty()) return n;
  if (std::string alias = canonicalAlias(); !alias.empty()) {
    // "#lounge:host" gives "lounge"; an alias with nothing between "#" and ":" falls through to
    // the members.
    std::string local = alias.substr(alias[0] == '#' ? 1 : 0);
    local = local.substr(0, local.find(':'));
    if (!local.empty()) return local;
  }
  std::vector<std::string> heroIds = heroes();
  // A direct chat with no heroes is still named after its partner, even one who has left.
  if (heroIds.empty() && _directPartner) heroIds.push_back(*_directPartner);
  std::string list;
  for (const auto& hero : heroIds) {
    // A given hero list may contain our own id, which must not become part of the name.
    if (hero.empty() || hero == _myUserId) continue;
    if (!list.empty()) list += ", ";
    list += userDisplayName(hero);
  }
  if (!list.empty()) {
    // From here on the room is a direct chat, named by its people alone.
    if (!_directPartner) return "Group with " + list;
    bool partnerLeft = memberMembership(*_directPartner) == Membership::Leave ||
                       memberMembership(*_directPartner) == Membership::Ban;
    // The partner's leaving is not enough: with someone else joined or invited, the chat is not
    // empty and keeps its plain list.
    if (partnerLeft && joinedCount() == 1 && invitedCount() == 0) return "Empty chat (was " + list + ")";
    return list;
  }
  if (_membership == Membership::Invite) {
    const Event* mine = state("m.room.member", _myUserId);
    // The sender of our own member event is the inviter. Were it ourselves, the event would not
    // tell who invited us.
    if (mine && !mine->sender().empty() && mine->sender() != _myUserId)
      return "Invited by " + userDisplayName(mine->sender());
  }
  if (_directPartner && _membership == Membership::Leave)
    return "Empty chat (was " + userDisplayName(*_directPartner) + ")";
  return "Empty chat";
}

PowerLevels Room::powerLevels() const {
  const Event* e = state("m.room.power_levels");
  // Null, rather than empty content, tells parsePowerLevels() that the room has no such event,
  // which lowers the level needed for state from 50 to 0.
  return parsePowerLevels(e ? &e->content() : nullptr, roomVersion());
}

bool Room::creatorsHaveUnlimitedPower() const {
  return createEvent() && RoomVersionRules::of(roomVersion()).creatorsHaveUnlimitedPower();
}

// Where creators have unlimited power, they are the create event's sender and the listed
// additional creators. In other versions a "creator" in the content takes the sender's place
// instead of joining it, so the set holds one user at most.
std::set<std::string> Room::creators() const {
  std::set<std::string> out;
  const Event* create = createEvent();
  if (!create) return out;
  if (!create->sender().empty()) out.insert(create->sender());
  if (creatorsHaveUnlimitedPower()) {
    if (auto it = create->content().find("additional_creators");
        it != create->content().end() && it->is_array())
      for (const auto& u : *it)
        if (u.is_string()) out.insert(u.get<std::string>());
  } else if (std::string old = stringAt(create->content(), "creator"); !old.empty()) {
    out = {old};
  }
  return out;
}

// Creators with unlimited power are settled first, so no listed level can lower them. Without a
// power levels event, a creator has 100 and everyone else 0; with one, a creator of an older
// version is treated like any other user.
std::int64_t Room::powerLevel(std::string_view userId) const {
  if (creatorsHaveUnlimitedPower() && creators().count(std::string(userId))) return kCreatorPower;
  PowerLevels pl = powerLevels();
  if (!pl.present) return creators().count(std::string(userId)) ? 100 : 0;
  return pl.userLevel(std::string(userId));
}

std::int64_t Room::requiredToSend(std::string_view eventType, bool isState) const {
  return powerLevels().eventLevel(std::string(eventType), isState);
}

// Being joined comes first: a high level is worth nothing to someone outside the room. With
// state_default at 50, a joined user at 50 may send an unlisted state type, one at 49 may not.
bool Room::canSend(std::string_view userId, std::string_view eventType, bool isState) const {
  if (memberMembership(userId) != Membership::Join) return false;
  return powerLevel(userId) >= requiredToSend(eventType, isState);
}

bool Room::canInvite(std::string_view userId) const {
  return memberMembership(userId) == Membership::Join && powerLevel(userId) >= powerLevels().invite;
}

bool Room::canKick(std::string_view userId, std::string_view target) const {
  if (memberMembership(userId) != Membership::Join) return false;
  // Such creators cannot be removed by anyone, another creator included.
  if (creatorsHaveUnlimitedPower() && creators().count(std::string(target))) return false;
  auto mine = powerLevel(userId);
  // Two conditions: reaching the kick level, and standing strictly above the target. With kick at
  // 50, a user at 50 may remove one at 0 but not another at 50, and nobody passes for themselves.
  return mine >= powerLevels().kick && powerLevel(target) < mine;
}

bool Room::canBan(std::string_view userId, std::string_view target) const {
  if (memberMembership(userId) != Membership::Join) return false;
  if (creatorsHaveUnlimitedPower() && creators().count(std::string(target))) return false;
  auto mine = powerLevel(userId);
  // The same strict comparison as in canKick(), but against the ban level, which a room may set
  // apart from the kick level.
  return mine >= powerLevels().ban && powerLevel(target) < mine;
}

bool Room::mayRedact(std::string_view userId, const Event& event) const {
  // One's own event passes before membership and level are looked at.
  if (event.sender() == userId) return true;
  return memberMembership(userId) == Membership::Join && powerLevel(userId) >= powerLevels().redact;
}

// Each type has one entry, and a new event replaces the old one whole; nothing is merged.
void Room::setAccountData(const Event& event) { _accountData.insert_or_assign(event.type(), event); }

const Event* Room::accountData(std::string_view type) const {
  auto it = _accountData.find(type);
  return it == _accountData.end() ? nullptr : &it->second;
}

std::map<std::string, double> Room::tags() const {
  std::map<std::string, double> out;
  const Event* e = accountData("m.tag");
  if (!e) return out;
  auto it = e->content().find("tags");
  if (it == e->content().end() || !it->is_object()) return out;
  for (const auto& [tag, info] : it->items()) {
    // A tag without a numeric order is kept at 0.5, so that it still counts for hasTag().
    double order = 0.5;
    if (info.is_object() && info.contains("order") && info["order"].is_number()) order = info["order"].get<double>();
    out[tag] = order;
  }
  return out;
}

bool Room::hasTag(std::string_view tag) const { return tags().count(std::string(tag)) > 0; }

// The first type with a boolean "unread" decides, even when it is false; the second is asked only
// if the first is absent or unreadable.
bool Room::isMarkedUnread() const {
  for (const char* type : {"m.marked_unread", "com.famedly.marked_unread"}) {
    const Event* e = accountData(type);
    if (!e) continue;
    auto it = e->content().find("unread");
    if (it != e->content().end() && it->is_boolean()) return it->get<bool>();
  }
  return false;
}

std::string Room::fullyReadEventId() const {
  const Event* e = accountData("m.fully_read");
  return e ? stringAt(e->content(), "event_id") : std::string();
}

// Works in two passes: `newest` gathers the latest receipt of each user within this event, and
// only then is it compared with what is stored. Our public and private receipts compete in the
// same entry, so the later of the two is our read position.
void Room::applyReceipts(const Event& receiptEvent) {
  // The content is keyed by event id, which says nothing of order: each user's newest receipt
  // by time wins, and a receipt never moves a user back to an older one already known.
  std::map<std::string, std::pair<std::string, std::int64_t>> newest;
  for (const auto& [eventId, byType] : receiptEvent.content().items()) {
    if (!byType.is_object()) continue;
    for (const char* type : {"m.read", "m.read.private"}) {
      const nlohmann::json* users = objectAt(byType, type);
      if (!users) continue;
      // Private receipts only count for ourselves.
      for (const auto& [userId, info] : users->items()) {
        if (std::string(type) == "m.read.private" && userId != _myUserId) continue;
        std::int64_t ts = 0;
        if (info.is_object()) {
          std::string thread = stringAt(info, "thread_id");
          // A receipt inside another thread says nothing about how far the main timeline was read.
          if (!thread.empty() && thread != "main") continue;
          ts = intAt(info, "ts");
        }
        auto it = newest.find(userId);
        // Times 300 and 500 for one user leave 500, whichever event id comes first.
        if (it == newest.end() || ts > it->second.second) newest[userId] = {eventId, ts};
      }
    }
  }
  for (auto& [userId, receipt] : newest) {
    auto it = _readByUser.find(userId);
    // Only a strictly older receipt is dropped; one with an equal time replaces the stored one.
    if (it != _readByUser.end() && receipt.second < it->second.second) continue;
    _readByUser[userId] = std::move(receipt);
  }
}

// Lists the users whose newest receipt is on exactly this event; those who have read past it are
// not included.
std::vector<std::pair<std::string, std::int64_t>> Room::readReceiptsAt(std::string_view eventId) const {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& [user, at] : _readByUser)
    if (at.first == eventId) out.emplace_back(user, at.second);
  return out;
}

std::string Room::readReceiptOf(std::string_view userId) const {
  auto it = _readByUser.find(userId);
  return it == _readByUser.end() ? std::string() : it->second.first;
}

// Skips state, reactions, redactions and edits, so that none of them moves the room up the list
// through sortTime().
const Event* Room::latestEvent() const {
  return _timeline.newest([](const Event& e) {
    return !e.isState() && e.type() != "m.reaction" && e.type() != "m.room.redaction" &&
           e.relationType() != "m.replace";
  });
}

// An invitation without messages counts as happening now. Other rooms without messages go by their
// creation, and those without a create event get 0 and sink to the end.
std::int64_t Room::sortTime(std::int64_t nowMs) const {
  if (const Event* latest = latestEvent()) return latest->originServerTs();
  if (_membership == Membership::Invite) return nowMs;
  if (const Event* create = createEvent()) return create->originServerTs();
  return 0;
}

std::string Room::saveMeta() const {
  nlohmann::json meta = {{"membership", toString(_membership)},
                         {"members_loaded", _membersLoaded},
                         {"notification_count", _notificationCount},
                         {"highlight_count", _highlightCount},
                         {"back_token", _timeline.backToken()},
                         {"reached_start", _timeline.reachedStart()}};
  // Heroes and counts are written only when known; a 0 or an empty list in their place would later
  // pass for a real answer and switch off the fallbacks.
  if (_heroesKnown) meta["heroes"] = _heroes;
  if (_joinedCount) meta["joined_count"] = *_joinedCount;
  if (_invitedCount) meta["invited_count"] = *_invitedCount;
  nlohmann::json accountData = nlohmann::json::object();
  for (const auto& [type, e] : _accountData) accountData[type] = e.content();
  meta["account_data"] = std::move(accountData);
  nlohmann::json receipts = nlohmann::json::object();
  for (const auto& [user, at] : _readByUser) receipts[user] = {{"event_id", at.first}, {"ts", at.second}};
  meta["receipts"] = std::move(receipts);
  return meta.dump();
}

// Takes back what saveMeta() wrote, with the timeline's events passed separately. State events are
// not in the text, so they have to come in through setState().
void Room::restore(std::string_view text, std::vector<std::pair<std::int64_t, Event>> timeline, bool olderKept) {
  auto meta = parseJson(text).value;
  // value() throws on anything but an object, so unusable text is read as an empty one and yields
  // the defaults.
  if (!meta.is_object()) meta = nlohmann::json::object();
  _timeline.restore(std::move(timeline), stringAt(meta, "back_token"), meta.value("reached_start", false), olderKept);
  _membership = membershipFromString(stringAt(meta, "membership"));
  _membersLoaded = meta.value("members_loaded", false);
  _notificationCount = meta.value("notification_count", std::int64_t{0});
  _highlightCount = meta.value("highlight_count", std::int64_t{0});
  // An array, even an empty one, is handed on as the hero list, while a missing key leaves the
  // heroes untouched.
  if (meta.contains("heroes") && meta["heroes"].is_array()) {
    std::vector<std::string> heroes;
    for (const auto& h : meta["heroes"])
      if (h.is_string()) heroes.push_back(h.get<std::string>());
    setHeroes(std::move(heroes));
  }
  // Without a saved number the count stays as it was, so that an unknown one is not turned into 0.
  if (meta.contains("joined_count") && meta["joined_count"].is_number_integer())
    _joinedCount = meta["joined_count"].get<std::int64_t>();
  if (meta.contains("invited_count") && meta["invited_count"].is_number_integer())
    _invitedCount = meta["invited_count"].get<std::int64_t>();
  // Only type and content were saved, so each event is built anew; those that parseBasic() does
  // not accept are left out.
  if (meta.contains("account_data") && meta["account_data"].is_object())
    for (const auto& [type, content] : meta["account_data"].items())
      if (auto e = Event::parseBasic({{"type", type}, {"content", content}}, _id)) setAccountData(*e);
  // Saved receipts are put in directly, without the time comparison of applyReceipts(), and so
  // replace any already held for the same user.
  if (meta.contains("receipts") && meta["receipts"].is_object())
    for (const auto& [user, at] : meta["receipts"].items())
      if (at.is_object()) _readByUser[user] = {stringAt(at, "event_id"), at.value("ts", std::int64_t{0})};
}

// Orders by invitation, favourite, ordinary, low priority, and newest first within each group.
// Rooms that tie keep their order, and one `nowMs` for the whole sort keeps the comparisons
// consistent.
void sortRooms(std::vector<Room*>& rooms, std::int64_t nowMs) {
  std::stable_sort(rooms.begin(), rooms.end(), [nowMs](const Room* a, const Room* b) {
    // Only invitations are set apart; a joined and a left room, for example, go on to the tags and
    // times.
    if (a->membership() != b->membership()) {
      if (a->membership() == Membership::Invite) return true;
      if (b->membership() == Membership::Invite) return false;
    }
    bool favA = a->hasTag("m.favourite"), favB = b->hasTag("m.favourite");
    if (favA != favB) return favA;
    bool lowA = a->hasTag("m.lowpriority"), lowB = b->hasTag("m.lowpriority");
    // Exactly one of the two is low priority here, and `a` goes first when that one is `b`.
    if (lowA != lowB) return lowB;
    return a->sortTime(nowMs) > b->sortTime(nowMs);
  });
}

}  // namespace brelo::matrix
