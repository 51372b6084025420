// The state of the devserver and the rules that change it. Everything here runs on the server thread.
#pragma once

#include <cstdint>
#include <climits>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "devserver.h"
#include "matrix/json_parse.h"
#include "matrix/json_read.h"
#include "matrix/power_levels.h"

namespace brelo::devserver {

using Json = nlohmann::json;

// The protocol's typed readers: a value only when it is there with the right type.
using matrix::arrayAt;
using matrix::boolAt;
using matrix::intAt;
using matrix::memberAt;
using matrix::objectAt;
using matrix::stringAt;
// The member when it is an object (an array), else an empty one: for code that reads on.
const Json& objectOrEmpty(const Json* value);
const Json& arrayOrEmpty(const Json* value);
const Json& orNull(const Json* value);
// The nesting depth past which a body or a filter is refused.
inline constexpr int kMaxJsonDepth = matrix::kMaxJsonDepth;
// Parses a request body or a filter strictly (syntax, UTF-8, numbers, depth) with the base layer's
// bounded reader; 400 M_NOT_JSON naming `what` otherwise.
Json parseRequestJson(std::string_view text, const std::string& what);

// A Matrix error answer: HTTP status, errcode, message and extra keys of the error body.
struct MatrixError : std::runtime_error {
  MatrixError(int status, std::string errcode, const std::string& message, Json extra = Json::object())
      : std::runtime_error(message), status(status), errcode(std::move(errcode)), extra(std::move(extra)) {}
  int status;
  std::string errcode;
  Json extra;
};

[[noreturn]] void fail(int status, const std::string& errcode, const std::string& message);

std::int64_t nowMs();
std::string randomString(std::size_t length);  // [A-Za-z0-9]
std::string sha256Hex(const std::string& data);

struct ToDeviceMessage {
  std::int64_t stream = 0;
  Json event;  // {type, sender, content}
};

struct Device {
  std::string id;
  std::string displayName;
  std::string tokenHash;  // SHA-256 of the access token; the token itself is never stored
  std::int64_t lastSeenTs = 0;
  Json deviceKeys;                        // null until uploaded
  std::map<std::string, Json> oneTimeKeys;   // "algorithm:key_id" -> key
  std::map<std::string, Json> fallbackKeys;  // "algorithm:key_id" -> key (one per algorithm)
  std::set<std::string> usedFallbackAlgorithms;
  std::deque<ToDeviceMessage> inbox;
  // Which messages each sync answer carried: its next_batch position -> the stream of the last
  // message in it. A later sync from that token shows they arrived, and they leave the inbox.
  std::map<std::int64_t, std::int64_t> toDeviceBatches;
  // What lazy-loading syncs sent this device, per filter (its JSON text), so that a member event
  // the device holds is not sent again. Kept in memory only: after a restart members are sent anew.
  struct SentMember {
    std::int64_t event = 0;   // the stream position of the member event sent
    std::int64_t answer = 0;  // the next_batch of the answer that carried it
  };
  struct LazyMembers {
    std::int64_t lastUsed = 0;
    std::map<std::string, std::map<std::string, SentMember>> rooms;  // room id -> user id -> sent
  };
  std::map<std::string, LazyMembers> lazyMembersSent;
};

// The most filters whose lazy-loaded members a device's record keeps (the least recently used goes).
constexpr std::size_t kLazyFiltersPerDevice = 8;

// The largest event, as the protocol caps it.
constexpr std::size_t kMaxEventBytes = 65536;

// The most to-device messages one sync answer carries; the rest wait for the next sync.
constexpr std::size_t kToDeviceBatchSize = 100;

struct AccountDataEntry {
  Json content;
  std::int64_t stream = 0;
};

struct BackupVersion {
  std::string algorithm;
  Json authData;
  std::int64_t etag = 0;
  std::map<std::string, std::map<std::string, Json>> keys;  // room id -> session id -> key data
};

struct User {
  std::string id;
  std::string passwordHash;  // "pbkdf2-sha256$iterations$salt$hash"
  std::string displayName;
  std::string avatarUrl;
  Json profileFields = Json::object();  // custom profile fields other than displayname and avatar_url
  std::map<std::string, Device> devices;
  std::map<std::string, AccountDataEntry> accountData;
  std::map<std::string, std::map<std::string, AccountDataEntry>> roomAccountData;
  Json pushRules;  // the global ruleset
  std::vector<Json> pushers;
  std::string presence = "offline";
  std::string statusMsg;
  std::int64_t lastActiveTs = 0;
  std::int64_t presenceStream = 0;
  std::int64_t deviceListStream = 0;  // last change of the user's devices or keys
  Json masterKey, selfSigningKey, userSigningKey;  // cross-signing keys, null until uploaded
  std::map<std::string, Json> filters;
  std::map<std::string, std::string> transactions;  // device + "\n" + scope + "\n" + txn id -> event id
  std::set<std::string> forgottenRooms;
  std::map<std::string, BackupVersion> backups;  // version -> backup
  std::int64_t nextBackupVersion = 1;
};

struct Event {
  Json json;  // the client form: event_id, type, sender, room_id, origin_server_ts, content, state_key, unsigned
  std::int64_t stream = 0;
  std::string txnDevice;  // the device that sent it with a transaction id
  std::string txnId;
  bool isState() const { return json.contains("state_key"); }
  std::string type() const { return json.value("type", ""); }
  std::string sender() const { return json.value("sender", ""); }
  std::string stateKey() const { return json.value("state_key", ""); }
  std::string id() const { return json.value("event_id", ""); }
};
using EventPtr = std::shared_ptr<Event>;
using StateKey = std::pair<std::string, std::string>;
using StateMap = std::map<StateKey, EventPtr>;

struct Receipt {
  std::string eventId;
  std::int64_t ts = 0;
  std::string threadId;  // "" = unthreaded
  std::int64_t stream = 0;
};

struct Room {
  std::string id;
  std::string version;
  bool published = false;  // listed in the public room directory
  std::vector<EventPtr> timeline;  // every event in order
  std::map<std::string, EventPtr> byId;
  StateMap state;  // current state
  // user -> receipt type -> thread id -> receipt
  std::map<std::string, std::map<std::string, std::map<std::string, Receipt>>> receipts;
  std::map<std::string, std::vector<EventPtr>> children;  // event id -> events relating to it, in order
  std::map<std::string, std::int64_t> typing;  // user -> expiry (ms since epoch)
  std::int64_t typingStream = 0;
  std::int64_t receiptStream = 0;  // the last receipt's position

  // Indexes kept by append(), so that what a sync or a page asks costs the same however long the
  // history is: every state event of each key in order, the members by membership, and when the
  // members last changed.
  std::map<StateKey, std::vector<EventPtr>> stateHistory;
  std::set<std::string> joinedMembers, invitedMembers;
  std::int64_t lastMemberStream = 0;
  struct MemberEntry {
    std::string membership;
    std::int64_t stream = 0;  // of the member event that set it
  };
  std::map<std::string, MemberEntry> members;  // every user with a member event: the current one

  // Adds an event at the end of the timeline, with its indexes.
  void append(const EventPtr& event);
  std::int64_t lastStream() const { return timeline.empty() ? 0 : timeline.back()->stream; }
  const Json* stateContent(const std::string& type, const std::string& key = "") const;
  std::string membership(const std::string& user) const;  // "" when none
  StateMap stateAt(std::int64_t stream) const;  // state after every event with stream <= given
  // The state event of `key` after every event with stream <= given (null when none).
  EventPtr stateEventAt(const StateKey& key, std::int64_t stream) const;
  std::string membershipAt(const std::string& user, std::int64_t streamBefore) const;
  std::vector<std::string> membersWith(const std::string& membership) const;
  // The first timeline position after `stream`.
  std::vector<EventPtr>::const_iterator after(std::int64_t stream) const;
};

struct Media {
  std::string id;
  std::string contentType;
  std::string fileName;
  std::string uploader;
  std::int64_t createdTs = 0;
  std::string data;
};

struct UiaSession {
  std::set<std::string> completed;
  std::int64_t createdTs = 0;
  std::string userId;  // for sessions bound to a signed-in user
  Json params = Json::object();
};

struct SyncWaiter;

class Homeserver {
 public:
  explicit Homeserver(Options options);

  const Options& options() const { return _options; }
  const std::string& serverName() const { return _options.serverName; }

  // Stream positions: every change takes the next position, sync tokens name positions.
  std::int64_t stream() const { return _stream; }
  std::int64_t nextStream();
  // Called after every change a waiting sync may need to see.
  std::function<void()> onChange;
  std::function<void()> onDirty;  // the persistent state changed
  // Told of every event once it is in its room (HTTP pushers).
  std::function<void(const Room&, const Event&)> onEventAppended;

  // Users and devices.
  User* findUser(const std::string& userId);
  User& createUser(const std::string& localpart, const std::string& password);
  bool checkPassword(const User& user, const std::string& password) const;
  // Creates or reuses a device and gives it a fresh access token.
  std::string signIn(User& user, std::string deviceId, const std::string& displayName);
  std::pair<User*, Device*> authenticate(const std::string& accessToken);
  void removeDevice(User& user, const std::string& deviceId);
  void markDeviceListChanged(User& user);
  std::string userIdFor(const std::string& localpartOrId) const;

  // Rooms and events.
  Room* findRoom(const std::string& roomId);
  Room& requireRoom(const std::string& roomId);
  std::string resolveAlias(const std::string& alias) const;  // "" when unknown
  void setAlias(const std::string& alias, const std::string& roomId, const std::string& creator);
  bool removeAlias(const std::string& alias);
  std::vector<std::string> aliasesOf(const std::string& roomId) const;
  std::string newRoomId(const std::string& version);
  Room& newRoom(const std::string& version);
  // The room's creators: the sender of the create event, and from version 12 its additional creators.
  std::set<std::string> creators(const Room& room) const;
  // Authorises `event` (type, sender, content, state_key) against the room's rules and appends it.
  EventPtr sendEvent(Room& room, Json event, const std::string& txnDevice = "", const std::string& txnId = "");
  void authorise(const Room& room, const Json& event) const;  // throws MatrixError(403)
  std::int64_t powerLevel(const Room& room, const std::string& user) const;
  // The room's power levels, read by its version's rules.
  matrix::PowerLevels powerLevels(const Room& room) const;
  std::int64_t eventLevel(const Room& room, const std::string& type, bool isState) const;
  void redact(Room& room, Event& target, const Json& redactionEvent);
  // Whether `user` may see `event` under the room's history visibility.
  bool canSee(const Room& room, const Event& event, const std::string& user) const;
  // The event as `forUser` on `forDevice` receives it: age, its own transaction id, and the bundled
  // aggregations of its relations (latest edit, thread summary, references).
  Json clientEvent(const Event& event, const std::string& forUser, const std::string& forDevice,
                   bool withRoomId = true, bool withRelations = true) const;
  Json strippedState(const Room& room) const;
  std::vector<Room*> roomsOf(const std::string& user, const std::string& membership);
  std::set<std::string> usersSharingRoomsWith(const std::string& user);

  // Creates the application's fixed rooms when they do not exist.
  void createServerRooms();
  Json createRoom(User& creator, const Json& request);

  std::map<std::string, User> users;
  std::map<std::string, Room> rooms;
  std::map<std::string, std::string> aliases;  // alias -> room id
  std::map<std::string, std::string> aliasCreators;
  std::map<std::string, Media> media;
  std::map<std::string, UiaSession> uiaSessions;
  std::map<std::string, std::pair<std::string, std::string>> tokens;  // token hash -> (user, device)
  std::int64_t _stream = 0;
  std::int64_t lastMemberChange = 0;  // the position of the last member event of any room

  // Loading: the legacy single document, and the pieces the persistence tables hold.
  void loadJson(const Json& state);
  void restoreEvent(Room& room, EventPtr event);
  void restoreDevice(User& user, Device device);
  void setStream(std::int64_t stream) { _stream = stream; }

  // What changed since the last write to the data folder. Changes of the signed-in user of a
  // request are found by the server itself; everything else is marked where it happens.
  struct PendingWrites {
    std::set<std::string> users;  // the record, its devices, its account data newer than `savedStream`
    std::set<std::pair<std::string, std::string>> transactions;  // (user, key)
    std::set<std::pair<std::string, std::string>> backups;       // (user, version), gone = deleted
    std::set<std::string> rooms;  // the room's record (receipts) and its events newer than `savedStream`
    std::set<std::pair<std::string, std::string>> events;  // (room, event id) rewritten (redactions)
    std::set<std::string> media;
    bool aliases = false;
    std::int64_t savedStream = 0;  // every change at or before it is written
    bool empty() const {
      return users.empty() && transactions.empty() && backups.empty() && rooms.empty() && events.empty() &&
             media.empty() && !aliases;
    }
  };
  PendingWrites pending;
  void touchUser(const std::string& userId);
  void touchRoom(const std::string& roomId);
  void touchTransaction(const std::string& userId, const std::string& key);
  void touchBackup(const std::string& userId, const std::string& version);
  void touchMedia(const std::string& mediaId);
  void touchAliases();

 private:
  Options _options;
};

// The records of the persistence tables.
Json userRecordJson(const User& user);  // without devices, account data, transactions and backups
void userRecordFrom(const Json& json, User& user);
Json deviceJson(const Device& device);
void deviceFrom(const Json& json, Device& device);
Json backupJson(const BackupVersion& backup);
void backupFrom(const Json& json, BackupVersion& backup);
Json receiptsJson(const Room& room);
void receiptsFrom(const Json& json, Room& room);

// Which events of a room a user may see, worked out once for the whole timeline.
class Visibility {
 public:
  Visibility(const Room& room, const std::string& user);
  bool operator()(const Event& event) const;

 private:
  const Room& _room;
  std::string _user;
  bool _joinedNow;
};

bool isSupportedRoomVersion(const std::string& version);
// The part of a room alias between "#" and ":server": printable text without separators.
bool validAliasLocalpart(const std::string& name);
extern const char* const kDefaultRoomVersion;
// The level of a creator of a room of version 12 or later: above every other.
constexpr std::int64_t kCreatorLevel = INT64_MAX;

}  // namespace brelo::devserver
