/*
 * Holds a Matrix homeserver's state in memory and applies the protocol's rules to it: accounts,
 * devices and tokens, rooms as timelines of events, authorisation, redaction, visibility and the
 * JSON that clients receive. Events enter a room through sendEvent, which authorises them, takes
 * the next number of one stream counter and lets the room update its indexes. Because stream
 * numbers rise along a timeline, earlier state and membership are found by binary search. Changes
 * are noted in `pending` and signalled by onDirty, while onChange and onEventAppended announce new
 * data. A refusal is thrown as MatrixError, and createRoom catches it to drop a half-built room.
 */
#include "homeserver.h"

#include "push_rules.h"

#include "matrix/edits.h"
#include "matrix/power_levels.h"
#include "matrix/redaction.h"
#include "matrix/room_version.h"

#include <glib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace brelo::devserver {

// Used when a creation request names no version. At 10, power levels must be integers and the
// creator is listed with level 100, unlike version 12, where creators stand above the levels.
const char* const kDefaultRoomVersion = "10";

// Does not return. Callers write their checks as plain statements and the code after them may rely
// on the check having held.
void fail(int status, const std::string& errcode, const std::string& message) {
  throw MatrixError(status, errcode, message);
}

// The fallback is a static, so the reference stays valid after the call. When `value` is given,
// the reference lives only as long as the JSON it points into.
const Json& objectOrEmpty(const Json* value) {
  static const Json empty = Json::object();
  return value ? *value : empty;
}

const Json& arrayOrEmpty(const Json* value) {
  static const Json empty = Json::array();
  return value ? *value : empty;
}

// Lets a missing member and an explicit JSON null be treated alike, which the power level
// comparison in authorise relies on.
const Json& orNull(const Json* value) {
  static const Json null;
  return value ? *value : null;
}

// Returns only a parsed value. A parse failure of whatever cause becomes a 400 that starts with
// `what`, so the client learns which part of its request was meant.
Json parseRequestJson(std::string_view text, const std::string& what) {
  // Bodies are bounded by their route before they are read; this bound only backs that up.
  matrix::ParsedJson parsed = matrix::parseJson(text, {.maxBytes = matrix::kMaxJsonBytes, .maxDepth = kMaxJsonDepth});
  if (!parsed.ok()) fail(400, "M_NOT_JSON", what + " is not JSON: " + parsed.error);
  return std::move(parsed.value);
}

// Wall-clock time, which can step back when the system clock is set. Order inside the server
// therefore rests on stream numbers, and clientEvent holds an event's age at 0 or more.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string randomString(std::size_t length) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string bytes(length, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  std::string out;
  out.reserve(length);
  // 62 letters: take each byte modulo 62 after rejecting the biased top of the range.
  for (std::size_t i = 0; out.size() < length; ++i) {
    // Rejected bytes use up the buffer without giving a letter, so it can run out before `length`
    // letters exist. It is then filled anew and read again from its first byte.
    if (i == bytes.size()) {
      bytes.assign(length, '\0');
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length));
      i = 0;
    }
    auto b = static_cast<unsigned char>(bytes[i]);
    // 248 is 4 × 62, so bytes 0 to 247 hit each letter exactly four times: 61 gives '9' and 62
    // gives 'A' again. Keeping 248 to 255 would make 'A' to 'H' more likely than the rest.
    if (b < 248) out.push_back(alphabet[b % 62]);
  }
  return out;
}

// Writes the high half of each byte first, so 0x0a becomes "0a" and the result is always twice
// `size` characters long.
static std::string toHex(const unsigned char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// Gives the same 64 characters for the same input, which is what lets signIn store a token's hash
// and authenticate find it again.
std::string sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return toHex(digest, sizeof digest);
}

// Derives 32 bytes, returned as 64 hex characters. The stored form records the iteration count and
// the salt, but checkPassword assumes this digest and length, so changing either here would stop
// existing passwords from matching.
static std::string pbkdf2(const std::string& password, const std::string& salt, int iterations) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                    EVP_sha256(), sizeof out, out);
  return toHex(out, sizeof out);
}

// Every accepted version is a plain whole number. The std::stoi calls on room versions depend on
// that, so a version with letters in it would need those calls changed too.
bool isSupportedRoomVersion(const std::string& version) {
  static const std::set<std::string> versions = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"};
  return versions.count(version) > 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Rooms

const Json* Room::stateContent(const std::string& type, const std::string& key) const {
  auto it = state.find({type, key});
  if (it == state.end()) return nullptr;
  // Points into the current event itself. A redaction replaces that event's JSON, so the pointer
  // must not be kept across a change to the room.
  return &it->second->json["content"];
}

// Gives "" for a user with no member event in this room, which differs from "leave" for one who
// was there and left.
std::string Room::membership(const std::string& user) const {
  auto it = members.find(user);
  return it == members.end() ? "" : it->second.membership;
}

// Trusts its caller: the event must already be authorised and carry a stream number above those in
// the timeline. The binary searches in after and stateEventAt give wrong answers if that order is
// broken.
void Room::append(const EventPtr& event) {
  timeline.push_back(event);
  byId[event->id()] = event;
  const Json& content = objectOrEmpty(objectAt(event->json, "content"));
  if (event->isState()) {
    const StateKey key{event->type(), event->stateKey()};
    state[key] = event;
    stateHistory[key].push_back(event);
    if (key.first == "m.room.member") {
      const std::string membership = stringAt(content, "membership");
      // The user is taken out of both sets before being put into one, so an invited user who joins
      // moves from invited to joined and is never in both. Any other membership leaves the user in
      // neither.
      joinedMembers.erase(key.second);
      invitedMembers.erase(key.second);
      if (membership == "join") joinedMembers.insert(key.second);
      if (membership == "invite") invitedMembers.insert(key.second);
      // The stream number is stored beside the membership so that membershipAt can often answer
      // without searching the history.
      members[key.second] = {membership, event->stream};
      lastMemberStream = event->stream;
    }
  }
  // Indexes the event under the id of its parent, whether or not the parent is known here. The
  // list keeps append order, and clientEvent takes its last thread entry as the latest.
  if (const Json* relation = objectAt(content, "m.relates_to")) {
    if (const std::string* parent = matrix::stringPtrAt(*relation, "event_id")) children[*parent].push_back(event);
  }
}

// Finds the first event with a number strictly greater than `stream`. With events at 3, 7 and 9,
// after(7) points at 9 and after(9) is the end of the timeline.
std::vector<EventPtr>::const_iterator Room::after(std::int64_t stream) const {
  return std::upper_bound(timeline.begin(), timeline.end(), stream,
                          [](std::int64_t value, const EventPtr& event) { return value < event->stream; });
}

EventPtr Room::stateEventAt(const StateKey& key, std::int64_t stream) const {
  auto history = stateHistory.find(key);
  if (history == stateHistory.end()) return nullptr;
  const auto& events = history->second;
  // The search finds the first event later than `stream`, and the one before it was in force. With
  // history at 3 and 8, stream 7 gives the event at 3, stream 8 the event at 8, and stream 2 gives
  // null.
  auto it = std::upper_bound(events.begin(), events.end(), stream,
                             [](std::int64_t value, const EventPtr& event) { return value < event->stream; });
  return it == events.begin() ? nullptr : *std::prev(it);
}

// Asking for the present or later returns the current map directly. An earlier point is rebuilt
// with one search per state key, and keys that were not yet set then are left out.
StateMap Room::stateAt(std::int64_t stream) const {
  if (stream >= lastStream()) return state;
  StateMap out;
  for (const auto& [key, events] : stateHistory) {
    if (auto event = stateEventAt(key, stream)) out[key] = event;
  }
  return out;
}

// The bound is exclusive, unlike that of stateEventAt, hence the `streamBefore - 1` below. For a
// user who joined at 5 and left at 9, asking with 9 gives "join" and asking with 10 gives "leave".
std::string Room::membershipAt(const std::string& user, std::int64_t streamBefore) const {
  // Most asks are about a membership that has not changed since.
  auto current = members.find(user);
  if (current == members.end()) return "";
  if (current->second.stream < streamBefore) return current->second.membership;
  auto event = stateEventAt({"m.room.member", user}, streamBefore - 1);
  return event ? stringAt(objectOrEmpty(objectAt(event->json, "content")), "membership") : "";
}

std::vector<std::string> Room::membersWith(const std::string& wanted) const {
  if (wanted == "join") return {joinedMembers.begin(), joinedMembers.end()};
  if (wanted == "invite") return {invitedMembers.begin(), invitedMembers.end()};
  std::vector<std::string> out;
  // Only joined and invited members have an index. Other memberships, such as "ban" or "leave",
  // are found by walking the whole current state.
  for (const auto& [key, event] : state) {
    if (key.first == "m.room.member" && stringAt(event->json["content"], "membership") == wanted) {
      out.push_back(key.second);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Homeserver

Homeserver::Homeserver(Options options) : _options(std::move(options)) {}

// One counter numbers events, account data and device list changes alike, so positions of
// different kinds can be compared with each other. The number is raised before it is returned, so
// no two calls give the same one.
std::int64_t Homeserver::nextStream() { return ++_stream; }

// Records what changed, then signals it if a callback is set. `pending.users` takes an id once, so
// repeated changes to the same user before a save collapse into one entry; the other touch methods
// follow the same pattern.
void Homeserver::touchUser(const std::string& userId) {
  pending.users.insert(userId);
  if (onDirty) onDirty();
}

void Homeserver::touchRoom(const std::string& roomId) {
  pending.rooms.insert(roomId);
  if (onDirty) onDirty();
}

void Homeserver::touchTransaction(const std::string& userId, const std::string& key) {
  pending.transactions.insert({userId, key});
  if (onDirty) onDirty();
}

void Homeserver::touchBackup(const std::string& userId, const std::string& version) {
  pending.backups.insert({userId, version});
  if (onDirty) onDirty();
}

void Homeserver::touchMedia(const std::string& mediaId) {
  pending.media.insert(mediaId);
  if (onDirty) onDirty();
}

// Aliases are marked by a single flag, not by name, so any change to one marks them all as
// changed.
void Homeserver::touchAliases() {
  pending.aliases = true;
  if (onDirty) onDirty();
}

// With the default server name, "ana" becomes "@ana:localhost". Anything that starts with '@' is
// returned as it stands, even if it names another server.
std::string Homeserver::userIdFor(const std::string& localpartOrId) const {
  if (!localpartOrId.empty() && localpartOrId[0] == '@') return localpartOrId;
  return "@" + localpartOrId + ":" + _options.serverName;
}

User* Homeserver::findUser(const std::string& userId) {
  auto it = users.find(userId);
  return it == users.end() ? nullptr : &it->second;
}

// Does not refuse an id that exists: the account found there would get a new display name and push
// rules, and a new password if one is given. Look the user up first, as createServerRooms does.
User& Homeserver::createUser(const std::string& localpart, const std::string& password) {
  auto id = userIdFor(localpart);
  User& user = users[id];
  user.id = id;
  user.displayName = localpart;
  // A new account without a password keeps an empty hash. checkPassword finds no separators in it
  // and refuses whatever is typed.
  if (!password.empty()) {
    auto salt = randomString(16);
    const int iterations = 10000;
    // The iteration count and the salt travel with the hash, so the count can be changed for new
    // passwords while those stored earlier still verify.
    user.passwordHash = "pbkdf2-sha256$" + std::to_string(iterations) + "$" + salt + "$" + pbkdf2(password, salt, iterations);
  }
  user.pushRules = defaultPushRules(id);
  // The same rules are also stored as account data, under "global", with a stream number of their
  // own that places them among the other changes.
  user.accountData["m.push_rules"] = {{{"global", user.pushRules}}, nextStream()};
  touchUser(id);
  return user;
}

bool Homeserver::checkPassword(const User& user, const std::string& password) const {
  // "pbkdf2-sha256$iterations$salt$hash"
  const auto& stored = user.passwordHash;
  auto a = stored.find('$');
  auto b = stored.find('$', a + 1);
  auto c = stored.find('$', b + 1);
  // With one separator missing, the position after it wraps to 0 and the next search starts from
  // the beginning, so all three are tested here before any is used. For a stored hash made by
  // createUser they are at 13, 19 and 36: the count is "10000", the salt fills 20 to 35 and the
  // hash starts at 37.
  if (a == std::string::npos || b == std::string::npos || c == std::string::npos) return false;
  int iterations = std::stoi(stored.substr(a + 1, b - a - 1));
  auto salt = stored.substr(b + 1, c - b - 1);
  auto expected = stored.substr(c + 1);
  auto actual = pbkdf2(password, salt, iterations);
  // Constant-time comparison.
  if (actual.size() != expected.size()) return false;
  unsigned char diff = 0;
  // Any differing byte leaves a bit set in `diff`, and the loop runs to the end regardless, so the
  // time taken does not show where the first difference lies.
  for (std::size_t i = 0; i < actual.size(); ++i) diff |= static_cast<unsigned char>(actual[i] ^ expected[i]);
  return diff == 0;
}

// The token is returned here and nowhere else: the server keeps only its hash and cannot show it
// again. Signing in on an existing device replaces that device's token.
std::string Homeserver::signIn(User& user, std::string deviceId, const std::string& displayName) {
  if (deviceId.empty()) deviceId = randomString(10);
  auto token = "syt_" + randomString(40);
  Device& device = user.devices[deviceId];
  // The lookup above creates the device when it is missing, and an empty id is how such a new
  // device is recognised. This must be read before the id is filled in on the next line.
  bool isNew = device.id.empty();
  device.id = deviceId;
  if (!displayName.empty() || isNew) device.displayName = displayName;
  // The old entry has to go before `tokenHash` is overwritten. Otherwise it could no longer be
  // found from the device, and the previous token would still sign in.
  if (!device.tokenHash.empty()) tokens.erase(device.tokenHash);
  device.tokenHash = sha256Hex(token);
  device.lastSeenTs = nowMs();
  tokens[device.tokenHash] = {user.id, deviceId};
  // A new token on a known device does not alter the set of devices, so only a new device moves
  // the user's device list forward.
  if (isNew) markDeviceListChanged(user);
  touchUser(user.id);
  return token;
}

// Returns either both pointers or neither, so testing one is enough. A token whose user or device
// has gone is treated like an unknown token.
std::pair<User*, Device*> Homeserver::authenticate(const std::string& accessToken) {
  auto it = tokens.find(sha256Hex(accessToken));
  if (it == tokens.end()) return {nullptr, nullptr};
  User* user = findUser(it->second.first);
  if (!user) return {nullptr, nullptr};
  auto dev = user->devices.find(it->second.second);
  if (dev == user->devices.end()) return {nullptr, nullptr};
  return {user, &dev->second};
}

void Homeserver::removeDevice(User& user, const std::string& deviceId) {
  auto it = user.devices.find(deviceId);
  if (it == user.devices.end()) return;
  // The token goes first, because its hash is read from the device that the next line destroys. An
  // unknown device id has already returned above, without a device list change.
  tokens.erase(it->second.tokenHash);
  user.devices.erase(it);
  markDeviceListChanged(user);
}

// A fresh stream number makes the list newer than any position handed out so far, so comparing
// with an older position shows the change.
void Homeserver::markDeviceListChanged(User& user) {
  user.deviceListStream = nextStream();
  touchUser(user.id);
  if (onChange) onChange();
}

Room* Homeserver::findRoom(const std::string& roomId) {
  auto it = rooms.find(roomId);
  return it == rooms.end() ? nullptr : &it->second;
}

// For callers that cannot go on without the room: an unknown id leaves with a 404, so the
// reference returned is always a real room.
Room& Homeserver::requireRoom(const std::string& roomId) {
  Room* room = findRoom(roomId);
  if (!room) fail(404, "M_NOT_FOUND", "Unknown room");
  return *room;
}

std::string Homeserver::resolveAlias(const std::string& alias) const {
  auto it = aliases.find(alias);
  return it == aliases.end() ? "" : it->second;
}

// Replaces the target of an alias that already exists without complaint, so a caller that must not
// take over an alias checks first, as createRoom does.
void Homeserver::setAlias(const std::string& alias, const std::string& roomId, const std::string& creator) {
  aliases[alias] = roomId;
  aliasCreators[alias] = creator;
  touchAliases();
}

// Both maps are cleared together so that no creator is remembered for an alias that is gone. The
// result tells whether the alias existed.
bool Homeserver::removeAlias(const std::string& alias) {
  aliasCreators.erase(alias);
  bool removed = aliases.erase(alias) > 0;
  touchAliases();
  return removed;
}

std::vector<std::string> Homeserver::aliasesOf(const std::string& roomId) const {
  std::vector<std::string> out;
  for (const auto& [alias, id] : aliases) {
    if (id == roomId) out.push_back(alias);
  }
  return out;
}

// Draws again until the id is unused. Both forms are random here; the one for version 12 only has
// the shape of a hash, as 43 characters is the length of a 32-byte digest in unpadded base64.
std::string Homeserver::newRoomId(const std::string& version) {
  std::string id;
  do {
    // From version 12 a room id is the hash of its create event, without a server name.
    id = std::stoi(version) >= 12 ? "!" + randomString(43) : "!" + randomString(18) + ":" + _options.serverName;
  } while (rooms.count(id));
  return id;
}

std::set<std::string> Homeserver::creators(const Room& room) const {
  std::set<std::string> out;
  auto it = room.state.find({"m.room.create", ""});
  if (it == room.state.end()) return out;
  // The creator is the sender of the create event in every version; the `creator` field of its
  // content is not consulted. Users listed in the content are added from version 12 on.
  out.insert(it->second->sender());
  const Json& content = it->second->json["content"];
  if (std::stoi(room.version) >= 12 && content.contains("additional_creators") &&
      content["additional_creators"].is_array()) {
    for (const auto& user : content["additional_creators"]) {
      if (user.is_string()) out.insert(user);
    }
  }
  return out;
}

// The room is in `rooms` as soon as this returns, before it has a single event. Whoever fills it
// must remove it again if that fails.
Room& Homeserver::newRoom(const std::string& version) {
  auto id = newRoomId(version);
  Room& room = rooms[id];
  room.id = id;
  room.version = version;
  return room;
}

// ---------------------------------------------------------------------------------------------------------------
// Authorisation

matrix::PowerLevels Homeserver::powerLevels(const Room& room) const {
  return matrix::parsePowerLevels(room.stateContent("m.room.power_levels"), room.version);
}

// Tries three sources in order: creators in versions that place them above all levels, then the
// room's power levels, then the rule for a room without them. The last one gives the creator of a
// version 10 room the level 100 needed to send the first power levels event.
std::int64_t Homeserver::powerLevel(const Room& room, const std::string& user) const {
  if (matrix::RoomVersionRules::of(room.version).creatorsHaveUnlimitedPower() && creators(room).count(user)) {
    return kCreatorLevel;
  }
  const matrix::PowerLevels levels = powerLevels(room);
  if (!levels.present) {
    // Without power levels, the creator has 100 and everyone else 0.
    auto it = room.state.find({"m.room.create", ""});
    return it != room.state.end() && it->second->sender() == user ? 100 : 0;
  }
  return levels.userLevel(user);
}

std::int64_t Homeserver::eventLevel(const Room& room, const std::string& type, bool isState) const {
  // Without a power levels event every event needs level 0 (state_default is 50 only once the
  // event exists).
  return powerLevels(room).eventLevel(type, isState);
}

static void forbid(const std::string& message) { fail(403, "M_FORBIDDEN", message); }

// Judges the event against the room as it stands before the event, changes nothing, and either
// returns or throws. `content` must be present and `state_key`, if there is one, must be text;
// sendEvent makes sure of the content.
void Homeserver::authorise(const Room& room, const Json& event) const {
  const std::string type = stringAt(event, "type");
  const std::string sender = stringAt(event, "sender");
  const Json& content = event["content"];
  const bool isState = event.contains("state_key");
  const std::string stateKey = isState ? event["state_key"].get<std::string>() : "";

  if (type == "m.room.create") {
    // A create event is accepted only as the first event of a room. It returns early because the
    // checks further down need members and levels that do not exist yet.
    if (!room.timeline.empty()) forbid("The room already exists");
    if (content.contains("additional_creators")) {
      const Json& extra = content["additional_creators"];
      if (!extra.is_array()) fail(400, "M_BAD_JSON", "additional_creators must be a list of user ids");
      for (const auto& user : extra) {
        if (!user.is_string() || user.get<std::string>().empty() || user.get<std::string>()[0] != '@') {
          fail(400, "M_BAD_JSON", "additional_creators must be a list of user ids");
        }
      }
    }
    return;
  }
  const std::string senderMembership = room.membership(sender);
  const std::int64_t senderLevel = powerLevel(room, sender);
  const matrix::PowerLevels levels = powerLevels(room);

  // Member events are settled entirely in this block, since their sender may not be in the room:
  // someone joining or declining an invite would fail the general membership check below.
  if (type == "m.room.member") {
    const std::string target = stateKey;
    const std::string membership = stringAt(content, "membership");
    const std::string targetMembership = room.membership(target);
    const Json* joinRules = room.stateContent("m.room.join_rules");
    const std::string joinRule = joinRules ? stringAt(*joinRules, "join_rule", "invite") : "invite";
    if (membership == "join") {
      if (sender != target) forbid("Cannot force another user to join");
      // Tested before every reason to let the user in, so that a public join rule does not let a
      // banned user back.
      if (targetMembership == "ban") forbid("You are banned from this room");
      // The creator's first join follows the create event.
      if (room.timeline.size() == 1) return;
      // A join on top of a join is how a member changes their name or picture in the room, so it
      // passes whatever the join rule says.
      if (targetMembership == "join") return;
      if (joinRule == "public") return;
      if (targetMembership == "invite") return;
      forbid("You are not invited to this room");
    }
    if (membership == "invite") {
      if (senderMembership != "join") forbid("You are not in this room");
      if (targetMembership == "ban") forbid(target + " is banned from the room");
      if (targetMembership == "join") forbid(target + " is already in the room");
      if (senderLevel < levels.invite) forbid("You do not have permission to invite users");
      return;
    }
    if (membership == "leave") {
      if (sender == target) {
        // Leaving covers declining an invite and withdrawing a knock. A banned user is not in the
        // list, as a leave of their own would lift the ban.
        if (targetMembership == "join" || targetMembership == "invite" || targetMembership == "knock") return;
        forbid("You are not in this room");
      }
      if (senderMembership != "join") forbid("You are not in this room");
      const std::int64_t targetLevel = powerLevel(room, target);
      // A leave sent for a banned user is an unban. It needs the ban level but, unlike a kick, no
      // comparison with the target's own level.
      if (targetMembership == "ban") {
        if (senderLevel < levels.ban) forbid("You do not have permission to unban");
        return;
      }
      // The sender must stand strictly above the target. With a kick level of 50, a sender at 50
      // can remove a member at 0 but not another one at 50.
      if (senderLevel < levels.kick || senderLevel <= targetLevel) {
        forbid("You do not have permission to kick " + target);
      }
      return;
    }
    if (membership == "ban") {
      if (senderMembership != "join") forbid("You are not in this room");
      // Follows the rule for kicks with the ban level. As nobody stands above themselves, it also
      // refuses a user who tries to ban their own id.
      if (senderLevel < levels.ban || senderLevel <= powerLevel(room, target)) {
        forbid("You do not have permission to ban " + target);
      }
      return;
    }
    if (membership == "knock") forbid("This room does not allow knocking");
    fail(400, "M_BAD_JSON", "Unknown membership");
  }

  if (senderMembership != "join") forbid("User " + sender + " is not in the room");
  if (senderLevel < eventLevel(room, type, isState)) {
    forbid("You do not have permission to send the event " + type);
  }
  // A state key that starts with '@' belongs to that user, whatever the sender's level: at level
  // 100, @ana:localhost still cannot set state under @bob:localhost.
  if (isState && !stateKey.empty() && stateKey[0] == '@' && stateKey != sender) {
    forbid("You cannot set the state of another user");
  }
  if (type == "m.room.power_levels") {
    // Power levels are integers since room version 10; nobody may grant or change levels above their own.
    const Json* current = room.stateContent("m.room.power_levels");
    if (!content.is_object()) fail(400, "M_BAD_JSON", "Power levels must be an object");
    const int version = std::stoi(room.version);
    auto checkValue = [&](const Json& v) {
      // Null counts as an absent value here and in the comparison below. Before version 10 text
      // such as "50" is let through as well, while a fraction such as 3.5 is refused in every
      // version.
      if (v.is_null()) return;
      if (version >= 10 && !v.is_number_integer()) fail(400, "M_BAD_JSON", "Power levels must be integers");
      if (!v.is_number_integer() && !v.is_string()) fail(400, "M_BAD_JSON", "Power levels must be integers");
    };
    for (const char* key : {"users_default", "events_default", "state_default", "ban", "redact", "kick", "invite"}) {
      if (content.contains(key)) checkValue(content[key]);
    }
    for (const char* key : {"users", "events", "notifications"}) {
      if (content.contains(key)) {
        if (!content[key].is_object()) fail(400, "M_BAD_JSON", std::string(key) + " must be an object");
        for (const auto& [k, v] : content[key].items()) checkValue(v);
      }
    }
    if (version >= 12 && content.contains("users")) {
      // Creators stand above power levels and cannot be listed in them.
      for (const auto& creator : creators(room)) {
        if (content["users"].contains(creator)) forbid("A room creator cannot be given a power level");
      }
    }
    // The first power levels event has nothing to be compared with, so its values are bounded only
    // by the checks above.
    if (!current) return;
    auto compare = [&](const Json& oldValue, const Json& newValue, bool isUser, const std::string& userId) {
      bool hasOld = !oldValue.is_null();
      bool hasNew = !newValue.is_null();
      const auto rules = matrix::RoomVersionRules::of(room.version);
      std::int64_t oldLevel = matrix::parsePowerLevel(oldValue, rules).value_or(0);
      std::int64_t newLevel = matrix::parsePowerLevel(newValue, rules).value_or(0);
      // A value that appears or disappears counts as a change even when its level is 0. Take a
      // sender at 50: raising someone from 0 to 50 passes, raising them to 51 is refused, and so
      // is touching a level of 60 or another user at 50. Lowering their own 50 to 0 passes.
      if (hasOld == hasNew && (!hasOld || oldLevel == newLevel)) return;
      if (hasOld && oldLevel > senderLevel) forbid("You cannot change a level above your own");
      if (hasNew && newLevel > senderLevel) forbid("You cannot grant a level above your own");
      if (isUser && userId != sender && hasOld && oldLevel == senderLevel) {
        forbid("You cannot change the level of a user with your level");
      }
    };
    for (const char* key : {"users_default", "events_default", "state_default", "ban", "redact", "kick", "invite"}) {
      compare(current->value(key, Json()), orNull(memberAt(content, key)), false, "");
    }
    for (const char* key : {"users", "events", "notifications"}) {
      // Collects names from the old and the new map, because an entry left out of the new event is
      // a removal and has to pass the same test as a changed one.
      std::set<std::string> names;
      Json oldMap = current->value(key, Json::object()), newMap = content.value(key, Json::object());
      for (const auto& [k, v] : oldMap.items()) names.insert(k);
      for (const auto& [k, v] : newMap.items()) names.insert(k);
      for (const auto& name : names) {
        compare(orNull(memberAt(oldMap, name)), orNull(memberAt(newMap, name)), std::string(key) == "users", name);
      }
    }
  }
}

// Everything that can refuse the event comes before the stream number and the append, so a throw
// from those checks leaves the room as it was. `txnDevice` and `txnId` are kept with the event so
// that clientEvent can return the transaction id to the device that sent it.
EventPtr Homeserver::sendEvent(Room& room, Json event, const std::string& txnDevice, const std::string& txnId) {
  // Missing content, or content that is not an object, becomes an empty object, so that authorise
  // and later readers can use it without testing its kind.
  if (!event.contains("content") || !event["content"].is_object()) event["content"] = Json::object();
  authorise(room, event);
  auto ptr = std::make_shared<Event>();
  std::string eventId;
  do {
    // Event ids of room versions 4 and later look like "$" + 43 characters of unpadded URL-safe base64.
    eventId = "$" + randomString(43);
  } while (room.byId.count(eventId));
  // The event is rebuilt from known fields, so anything else in the input is dropped. The id, the
  // time and the room id come from the server, never from the caller.
  Json out = Json::object();
  out["content"] = event["content"];
  out["event_id"] = eventId;
  out["origin_server_ts"] = nowMs();
  out["room_id"] = room.id;
  out["sender"] = event["sender"];
  if (event.contains("state_key")) out["state_key"] = event["state_key"];
  out["type"] = event["type"];
  if (event.contains("redacts")) out["redacts"] = event["redacts"];
  Json unsignedData = Json::object();
  if (out.contains("state_key")) {
    // The replaced state must be read now, as the append further down overwrites this entry with
    // the new event.
    auto prev = room.state.find({out["type"].get<std::string>(), out["state_key"].get<std::string>()});
    if (prev != room.state.end()) {
      unsignedData["prev_content"] = prev->second->json["content"];
      unsignedData["prev_sender"] = prev->second->sender();
      unsignedData["replaces_state"] = prev->second->id();
    }
  }
  // An event is at most 64 KiB as the protocol sends it (without what this server adds in unsigned).
  if (out.dump(-1, ' ', false, Json::error_handler_t::replace).size() > kMaxEventBytes) {
    fail(413, "M_TOO_LARGE", "Event too large");
  }
  if (!unsignedData.empty()) out["unsigned"] = unsignedData;
  ptr->json = std::move(out);
  // Taken just before the append, once the event can no longer be refused, so that numbers rise
  // with the position in the timeline.
  ptr->stream = nextStream();
  ptr->txnDevice = txnDevice;
  ptr->txnId = txnId;
  room.append(ptr);
  // This marker spans all rooms, whereas the room keeps one of its own for its members.
  if (ptr->type() == "m.room.member") lastMemberChange = ptr->stream;
  if (ptr->type() == "m.room.member") {
    // A member who leaves stops typing; sharing a room changes who sees whose device list.
    auto membership = stringAt(ptr->json["content"], "membership");
    if (membership != "join") room.typing.erase(ptr->stateKey());
  }
  touchRoom(room.id);
  // Called after the append, so a callback already finds the event in the room's timeline and
  // state.
  if (onEventAppended) onEventAppended(room, *ptr);
  if (onChange) onChange();
  return ptr;
}

// ---------------------------------------------------------------------------------------------------------------
// Redaction

void Homeserver::redact(Room& room, Event& target, const Json& redactionEvent) {
  // Copied first, because the event's JSON is replaced below and the kept fields are taken from
  // this copy.
  Json unsignedData = objectOrEmpty(objectAt(target.json, "unsigned"));
  Json redacted = matrix::redactEvent(target.json, room.version);
  Json kept = Json::object();
  // Keep the server-side bookkeeping of state events; drop everything else of unsigned.
  for (const char* key : {"prev_content", "replaces_state", "prev_sender"}) {
    if (unsignedData.contains(key)) kept[key] = unsignedData[key];
  }
  kept["redacted_because"] = redactionEvent;
  redacted["unsigned"] = kept;
  // The event is changed in place, keeping its stream number and its place. The timeline, the
  // state, the history and the relation lists share the same object, so all of them show the
  // redacted form at once.
  target.json = redacted;
  // Noted apart from the room because this is an older event whose content changed, not a newly
  // appended one.
  pending.events.insert({room.id, target.id()});
  touchRoom(room.id);
}

// ---------------------------------------------------------------------------------------------------------------
// Visibility and the client form

bool Homeserver::canSee(const Room& room, const Event& event, const std::string& user) const {
  // Suits a single event. To filter many events of one room for the same user, build one
  // Visibility and reuse it, which looks up the current membership once.
  return Visibility(room, user)(event);
}

// Current membership is read here once and not again, so an object made before the user joins or
// leaves gives outdated answers afterwards.
Visibility::Visibility(const Room& room, const std::string& user)
    : _room(room), _user(user), _joinedNow(room.membership(user) == "join") {}

bool Visibility::operator()(const Event& event) const {
  // Users see their own member events under any rule. Otherwise an invited user could not see the
  // invite, since they had no membership before it.
  if (event.type() == "m.room.member" && event.stateKey() == _user) return true;
  // The rules in force before the event decide whether it is seen.
  auto rules = _room.stateEventAt({"m.room.history_visibility", ""}, event.stream - 1);
  const std::string visibility =
      rules ? stringAt(objectOrEmpty(objectAt(rules->json, "content")), "history_visibility", "shared") : "shared";
  if (visibility == "world_readable") return true;
  // The membership just before the event counts, so the event that removes a user is still visible
  // to them. With visibility "joined", a user who joined at 5 and left at 9 sees 6 to 9 and not
  // 10. With "shared", a user who is joined now sees the earlier events too.
  auto member = _room.stateEventAt({"m.room.member", _user}, event.stream - 1);
  const std::string membership = member ? stringAt(objectOrEmpty(objectAt(member->json, "content")), "membership") : "";
  return membership == "join" || (visibility == "invited" && membership == "invite") ||
         (visibility == "shared" && _joinedNow);
}

// Works on a copy, so what is added or removed for one reader does not reach the stored event. The
// result depends on the user and device asking and must not be reused for another.
Json Homeserver::clientEvent(const Event& event, const std::string& forUser, const std::string& forDevice,
                             bool withRoomId, bool withRelations) const {
  Json out = event.json;
  if (!withRoomId) out.erase("room_id");
  Json unsignedData = objectOrEmpty(objectAt(out, "unsigned"));
  unsignedData["age"] = std::max<std::int64_t>(0, nowMs() - intAt(out, "origin_server_ts", 0));
  // Only the device that sent the event gets its transaction id back, which lets it match the
  // event with the copy it already shows. The user's other devices get the event without it.
  if (!event.txnId.empty() && event.sender() == forUser && event.txnDevice == forDevice) {
    unsignedData["transaction_id"] = event.txnId;
  }
  if (unsignedData.contains("redacted_because")) {
    Json because = unsignedData["redacted_because"];
    if (!withRoomId) because.erase("room_id");
    unsignedData["redacted_because"] = because;
  }
  // The previous sender is bookkeeping of this server, not part of the client form.
  unsignedData.erase("prev_sender");
  auto room = rooms.find(stringAt(event.json, "room_id"));
  // A redacted event is delivered without its edits, thread or references, even though the
  // children are still indexed under it.
  if (withRelations && room != rooms.end() && !unsignedData.contains("redacted_because")) {
    auto children = room->second.children.find(event.id());
    if (children != room->second.children.end()) {
      EventPtr edit, latestInThread;
      std::int64_t threadCount = 0;
      bool participated = false;
      Json references = Json::array();
      for (const auto& child : children->second) {
        const Json& content = child->json["content"];
        // A redacted child has lost its relation.
        if (!content.contains("m.relates_to") || !content["m.relates_to"].is_object()) continue;
        const std::string relType = stringAt(content["m.relates_to"], "rel_type");
        if (relType == "m.replace") {
          // The protocol's rules decide which replacements count, and which of them is the latest.
          if (matrix::isValidReplacement(event.json, child->json) &&
              (!edit || matrix::isNewerReplacement(intAt(child->json, "origin_server_ts", 0), child->id(),
                                                   intAt(edit->json, "origin_server_ts", 0), edit->id()))) {
            edit = child;
          }
        } else if (relType == "m.thread") {
          ++threadCount;
          // Children are in append order, so the last one assigned is the newest reply. Edits are
          // compared by time and id above instead, because append order does not decide between
          // them.
          latestInThread = child;
          participated = participated || child->sender() == forUser;
        } else if (relType == "m.reference") {
          references.push_back({{"event_id", child->id()}});
        }
      }
      // Whoever wrote the first message of a thread takes part in it as soon as there is one
      // reply, even without having replied.
      if (event.sender() == forUser && threadCount > 0) participated = true;
      Json relations = Json::object();
      // Relations are switched off for the nested event, which stops the recursion after one
      // level.
      if (edit) relations["m.replace"] = clientEvent(*edit, forUser, forDevice, withRoomId, false);
      if (threadCount > 0) {
        relations["m.thread"] = {{"latest_event", clientEvent(*latestInThread, forUser, forDevice, withRoomId, false)},
                                 {"count", threadCount},
                                 {"current_user_participated", participated}};
      }
      if (!references.empty()) relations["m.reference"] = {{"chunk", references}};
      if (!relations.empty()) unsignedData["m.relations"] = relations;
    }
  }
  out["unsigned"] = unsignedData;
  return out;
}

// Gives just enough to present a room to someone who is not in it yet, such as an invited user.
// Each entry has four fields and leaves out the event id and time.
Json Homeserver::strippedState(const Room& room) const {
  Json out = Json::array();
  for (const auto& [key, event] : room.state) {
    static const std::set<std::string> types = {"m.room.create",          "m.room.join_rules", "m.room.name",
                                                "m.room.avatar",          "m.room.topic",      "m.room.encryption",
                                                "m.room.canonical_alias"};
    if (types.count(key.first)) {
      out.push_back({{"content", event->json["content"]},
                     {"sender", event->sender()},
                     {"state_key", key.second},
                     {"type", key.first}});
    }
  }
  return out;
}

// Looks at every room. Since a user unknown to a room has the membership "", asking for "" would
// return all rooms the user never had to do with.
std::vector<Room*> Homeserver::roomsOf(const std::string& user, const std::string& membership) {
  std::vector<Room*> out;
  for (auto& [id, room] : rooms) {
    if (room.membership(user) == membership) out.push_back(&room);
  }
  return out;
}

// The result includes the user as soon as they are joined to one room, and is empty if they are
// joined to none.
std::set<std::string> Homeserver::usersSharingRoomsWith(const std::string& user) {
  std::set<std::string> out;
  for (Room* room : roomsOf(user, "join")) {
    for (const auto& member : room->membersWith("join")) out.insert(member);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Room creation

bool validAliasLocalpart(const std::string& name) {
  // The length is counted in bytes, so accented letters use up more than one. The names "." and
  // ".." are refused because they have a meaning of their own in paths.
  if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
  // Must come before the loop, as the GLib functions that step through the text expect valid
  // UTF-8. With an explicit length it also refuses an embedded zero byte.
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return false;
  for (const char* p = name.data(); p < name.data() + name.size(); p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    // Separators of aliases and paths, and anything that does not show as itself: control and
    // format characters (bidirectional marks among them) and every kind of space.
    if (c == ':' || c == '#' || c == '/' || c == '\\' || g_unichar_iscntrl(c) || g_unichar_isspace(c) ||
        g_unichar_type(c) == G_UNICODE_FORMAT || g_unichar_type(c) == G_UNICODE_SPACE_SEPARATOR ||
        g_unichar_type(c) == G_UNICODE_LINE_SEPARATOR || g_unichar_type(c) == G_UNICODE_PARAGRAPH_SEPARATOR ||
        g_unichar_type(c) == G_UNICODE_UNASSIGNED || g_unichar_type(c) == G_UNICODE_SURROGATE ||
        g_unichar_type(c) == G_UNICODE_PRIVATE_USE) {
      return false;
    }
  }
  return true;
}

// Checks the general shape of the request before a room exists, then sends the same events a
// client could send, each passing authorise. Errors found after that point, such as an unknown
// invited user, undo the room in the catch block.
Json Homeserver::createRoom(User& creator, const Json& request) {
  if (!request.is_object()) fail(400, "M_NOT_JSON", "Content not JSON");
  for (const char* key : {"room_version", "visibility", "preset", "name", "topic", "room_alias_name"}) {
    if (request.contains(key) && !request[key].is_string()) fail(400, "M_BAD_JSON", std::string(key) + " must be text");
  }
  if (request.contains("is_direct") && !request["is_direct"].is_boolean()) fail(400, "M_BAD_JSON", "is_direct must be true or false");
  const std::string version = request.value("room_version", std::string(kDefaultRoomVersion));
  if (!isSupportedRoomVersion(version)) fail(400, "M_UNSUPPORTED_ROOM_VERSION", "Unsupported room version");
  std::string alias;
  if (request.contains("room_alias_name")) {
    if (!request["room_alias_name"].is_string() || !validAliasLocalpart(request["room_alias_name"])) {
      fail(400, "M_INVALID_PARAM", "Invalid room alias name");
    }
    alias = "#" + request["room_alias_name"].get<std::string>() + ":" + serverName();
    // Tested early, but the alias is registered only after the room is complete, so a failed
    // creation never leaves an alias that points nowhere.
    if (aliases.count(alias)) fail(400, "M_ROOM_IN_USE", "Room alias already taken");
  }
  const std::string visibility = stringAt(request, "visibility", "private");
  // An explicit preset wins. Without one, a room listed as public gets "public_chat", which lets
  // anyone join, and any other room gets "private_chat".
  std::string preset = request.value("preset", visibility == "public" ? "public_chat" : "private_chat");
  if (preset != "public_chat" && preset != "private_chat" && preset != "trusted_private_chat") {
    fail(400, "M_INVALID_PARAM", "Unknown preset");
  }
  std::vector<std::string> invites;
  if (request.contains("invite")) {
    if (!request["invite"].is_array()) fail(400, "M_BAD_JSON", "invite must be a list");
    for (const auto& user : request["invite"]) {
      if (!user.is_string()) fail(400, "M_BAD_JSON", "invite must be a list of user ids");
      invites.push_back(user);
    }
  }
  const bool isDirect = boolAt(request, "is_direct", false);
  for (const char* key : {"creation_content", "power_level_content_override"}) {
    if (request.contains(key) && !request[key].is_object()) fail(400, "M_BAD_JSON", std::string(key) + " must be an object");
  }
  if (request.contains("initial_state") && !request["initial_state"].is_array()) {
    fail(400, "M_BAD_JSON", "initial_state must be a list");
  }

  // Build the events first, then append them; a refused event does not leave half a room behind.
  Room& room = newRoom(version);
  // A copy, because `room` refers to an object that the catch block destroys.
  const std::string roomId = room.id;
  try {
    const bool creatorsAbove = std::stoi(version) >= 12;
    Json createContent = objectOrEmpty(objectAt(request, "creation_content"));
    if (std::stoi(version) < 11) createContent["creator"] = creator.id;
    // Written after the client's creation_content was taken over, so the version in the event is
    // always the one the room really has.
    createContent["room_version"] = version;
    if (creatorsAbove && preset == "trusted_private_chat") {
      // The invited of a trusted private chat become creators too.
      Json extra = arrayOrEmpty(arrayAt(createContent, "additional_creators"));
      if (!extra.is_array()) fail(400, "M_BAD_JSON", "additional_creators must be a list of user ids");
      for (const auto& user : invites) {
        // Avoids listing a user twice: with @bob:localhost both invited and already among the
        // additional creators, the list stays as it is.
        if (std::find(extra.begin(), extra.end(), Json(user)) == extra.end()) extra.push_back(user);
      }
      createContent["additional_creators"] = extra;
    }
    const std::string sender = creator.id;
    // The order of the first events is fixed by authorise: create needs an empty timeline, and the
    // creator's join passes without an invite only while create is the sole event. What follows
    // requires a joined sender.
    sendEvent(room, {{"type", "m.room.create"}, {"sender", sender}, {"state_key", ""}, {"content", createContent}});
    Json member = {{"membership", "join"}, {"displayname", creator.displayName}};
    if (!creator.avatarUrl.empty()) member["avatar_url"] = creator.avatarUrl;
    sendEvent(room, {{"type", "m.room.member"}, {"sender", sender}, {"state_key", sender}, {"content", member}});

    Json levels = {{"ban", 50},
                   {"events",
                    {{"m.room.name", 50},
                     {"m.room.power_levels", 100},
                     {"m.room.history_visibility", 100},
                     {"m.room.canonical_alias", 50},
                     {"m.room.avatar", 50},
                     {"m.room.tombstone", 100},
                     {"m.room.server_acl", 100},
                     {"m.room.encryption", 100}}},
                   {"events_default", 0},
                   {"invite", 0},
                   {"kick", 50},
                   {"notifications", {{"room", 50}}},
                   {"redact", 50},
                   {"state_default", 50},
                   {"users", {{sender, 100}}},
                   {"users_default", 0}};
    // In version 12 the creator has to be absent from `users`, as authorise refuses a power levels
    // event that lists one. The invited of a trusted private chat became creators above, so they
    // are not added here either.
    if (creatorsAbove) {
      // Creators are above every level and not listed; a tombstone needs more than state_default.
      levels["users"] = Json::object();
      levels["events"]["m.room.tombstone"] = 150;
    } else if (preset == "trusted_private_chat") {
      for (const auto& user : invites) levels["users"][user] = 100;
    }
    if (request.contains("power_level_content_override")) {
      // Replaces whole top-level entries without merging. An override of "events" with only
      // m.room.name in it drops the other event levels set above, and those types fall back to the
      // defaults.
      for (const auto& [key, value] : request["power_level_content_override"].items()) levels[key] = value;
    }
    sendEvent(room, {{"type", "m.room.power_levels"}, {"sender", sender}, {"state_key", ""}, {"content", levels}});
    if (!alias.empty()) {
      sendEvent(room, {{"type", "m.room.canonical_alias"},
                       {"sender", sender},
                       {"state_key", ""},
                       {"content", {{"alias", alias}}}});
    }
    const std::string joinRule = preset == "public_chat" ? "public" : "invite";
    sendEvent(room, {{"type", "m.room.join_rules"},
                     {"sender", sender},
                     {"state_key", ""},
                     {"content", {{"join_rule", joinRule}}}});
    sendEvent(room, {{"type", "m.room.history_visibility"},
                     {"sender", sender},
                     {"state_key", ""},
                     {"content", {{"history_visibility", "shared"}}}});
    if (preset != "public_chat") {
      sendEvent(room, {{"type", "m.room.guest_access"},
                       {"sender", sender},
                       {"state_key", ""},
                       {"content", {{"guest_access", "can_join"}}}});
    }
    // Sent after the preset's events so that a client's own join rule or history visibility
    // replaces the preset's. Name and topic follow later, so those given directly in the request
    // win over ones in this list.
    if (request.contains("initial_state")) {
      for (const auto& state : request["initial_state"]) {
        if (!state.is_object() || !state.contains("type") || !state["type"].is_string()) {
          fail(400, "M_BAD_JSON", "initial_state entries need a type");
        }
        if ((state.contains("state_key") && !state["state_key"].is_string()) ||
            (state.contains("content") && !state["content"].is_object())) {
          fail(400, "M_BAD_JSON", "initial_state entries have a text state_key and an object content");
        }
        Json event = {{"type", state["type"]},
                      {"sender", sender},
                      {"state_key", stringAt(state, "state_key")},
                      {"content", objectOrEmpty(objectAt(state, "content"))}};
        sendEvent(room, event);
      }
    }
    if (request.contains("name")) {
      if (!request["name"].is_string()) fail(400, "M_BAD_JSON", "name must be text");
      sendEvent(room, {{"type", "m.room.name"}, {"sender", sender}, {"state_key", ""}, {"content", {{"name", request["name"]}}}});
    }
    if (request.contains("topic")) {
      if (!request["topic"].is_string()) fail(400, "M_BAD_JSON", "topic must be text");
      Json topic = {{"topic", request["topic"]},
                    {"m.topic", {{"m.text", Json::array({{{"body", request["topic"]}, {"mimetype", "text/plain"}}})}}}};
      sendEvent(room, {{"type", "m.room.topic"}, {"sender", sender}, {"state_key", ""}, {"content", topic}});
    }
    // Invites come last, when name, topic and join rule are in place, so an invited user is shown
    // a complete room. One unknown user cancels the whole creation.
    for (const auto& user : invites) {
      User* invitee = findUser(user);
      if (!invitee) fail(404, "M_NOT_FOUND", "Unknown user " + user);
      Json content = {{"membership", "invite"}, {"displayname", invitee->displayName}};
      if (isDirect) content["is_direct"] = true;
      sendEvent(room, {{"type", "m.room.member"}, {"sender", sender}, {"state_key", user}, {"content", content}});
    }
  } catch (...) {
    // Removes the room with all events sent so far, then passes the original error on, so the
    // client gets the status and code of the check that failed.
    rooms.erase(roomId);
    throw;
  }
  if (!alias.empty()) setAlias(alias, roomId, creator.id);
  if (visibility == "public") findRoom(roomId)->published = true;
  return {{"room_id", roomId}};
}

// Can run on every start: the account is created only if missing, and a room is skipped when its
// alias exists.
void Homeserver::createServerRooms() {
  const std::string account = userIdFor(_options.serverAccount);
  User* owner = findUser(account);
  // The server account has no password: nobody signs in with it.
  if (!owner) owner = &createUser(_options.serverAccount, "");
  owner->displayName = "Brelo";
  touchUser(owner->id);
  struct Wanted {
    std::string alias;
    Json request;
  };
  // In the first room, events_default is raised to 100. An ordinary member has level 0 and so can
  // read but not post messages, while the owner, listed at 100, can.
  std::vector<Wanted> wanted = {
      {"varlette",
       {{"preset", "public_chat"},
        {"visibility", "public"},
        {"room_alias_name", "varlette"},
        {"name", "La place du village"},
        {"topic", "Tous les contacts de Brelo"},
        {"power_level_content_override", {{"events_default", 100}}}}},
      {"reclamations",
       {{"preset", "public_chat"},
        {"visibility", "public"},
        {"room_alias_name", "reclamations"},
        {"name", "Le bureau des réclamations"},
        {"topic", "Bugs, réclamations et idées pour Brelo"}}},
      {"admins", {{"preset", "private_chat"}, {"room_alias_name", "admins"}, {"name", "Administrateurs"}}},
  };
  for (const auto& room : wanted) {
    // The alias alone decides whether a room is there, so editing the name, topic or levels in the
    // list above does not alter a room created earlier.
    if (aliases.count("#" + room.alias + ":" + serverName())) continue;
    createRoom(*owner, room.request);
  }
}

}  // namespace brelo::devserver
