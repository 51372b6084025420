/*
 * Keeps the end-to-end encryption state of one Matrix device: its account keys, the devices known
 * of tracked users, the pairwise Olm sessions and the Megolm sessions of rooms. Sync changes come
 * in through receiveSyncChanges; requests are handed out to the caller, who reports each outcome
 * by request id, and _inFlight keeps what the answer needs. To send in a room the caller queries
 * outdated device lists, claims missing Olm sessions, shares the room key and then encrypts. State
 * changes gather in _batch, which flush() writes in one commit unless a Batch holds it back.
 * Methods call one another with _lock held, so it must be recursive.
 */
#include "matrix/crypto/machine.h"

#include <algorithm>
#include <chrono>

#include "matrix/crypto/codec.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/signing.h"

namespace brelo::matrix::crypto {

using nlohmann::json;

namespace {

// Used in two ways: alone, as the algorithm asked for in a claim, and followed by ":" and a key
// id, as the name of a key in uploads and claim answers.
constexpr const char* kSignedCurve = "signed_curve25519";
constexpr std::int64_t kWedgedRetryMs = 60 * 60 * 1000;  // one new session an hour per device
// The most devices shareRoomKey puts into one to-device request: 600 devices give requests of 250,
// 250 and 100.
constexpr std::size_t kMessagesPerRequest = 250;
// A device whose claim came back without a usable key is asked again after this long, doubled
// at each new failure up to the cap: a device that has just logged in is reached at a send a
// few seconds later, a dead one costs one claim every few minutes.
constexpr std::int64_t kClaimRetryFirstMs = 5'000;
constexpr std::int64_t kClaimRetryCapMs = 10 * 60 * 1000;

// Gives a pointer into `object`, not a copy, so it holds only while that JSON value lives and is
// not changed. A non-object, an absent key and a value of another type all give null, which lets a
// peer's data be probed without exceptions.
const std::string* str(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The same for a nested object. When look-ups are chained, as in checkDevice, each result must be
// tested before going deeper, since a null pointer cannot be passed on as a reference.
const json* obj(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return nullptr;
  return &*it;
}

// For fields without which an item is useless. The exception ends the handling of that item alone:
// receiveSyncChanges, importRoomKeys and decryptRoomEvents catch it for each item and go on with
// the next.
std::string need(const json& object, const char* key) {
  if (const auto* s = str(object, key)) return *s;
  throw CryptoError(CryptoErrorCode::BadInput, std::string("missing or wrong field ") + key);
}

// Two lowercase digits per byte, high half first: the byte 0x3f gives "3f". The loop variable must
// be unsigned, as a signed char from 0x80 up would shift to a negative index.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

// An open Olm session and its stored record. The box is the live state; meta.pickle is brought up
// to date by saveOlm.
struct OlmMachine::OlmEntry {
  OlmSessionBox box;
  StoredOlmSession meta;
};

// Held by shared_ptr, so that a decryption running outside the machine's lock keeps its entry
// alive even if addInbound puts a better copy in its place. The mutex makes it impossible to move,
// hence the constructor that builds it in place.
struct OlmMachine::InboundEntry {
  InboundEntry(InboundGroupSessionBox b, StoredInboundGroupSession m) : box(std::move(b)), meta(std::move(m)) {}
  std::mutex boxLock;  // libolm's object: decryptions run outside the machine's lock
  InboundGroupSessionBox box;
  StoredInboundGroupSession meta;
  // The event of each message index decrypted so far (replay check), read once from the store;
  // under the machine's lock.
  std::optional<std::map<std::int64_t, std::string>> seen;
};

struct OlmMachine::OutboundEntry {
  OutboundGroupSessionBox box;
  StoredOutboundGroupSession meta;
  // User id → device id → the message index at which that device was given the key. {user:
  // {device: 5}} means the device can read from message 5 on, and onKeyRequest gives it nothing
  // earlier.
  json sharedWith = json::object();
};

// A to-device message still in plain form, kept in _waitingForSession until an Olm session with
// its device exists; flushQueuedForDevice then encrypts it.
struct OlmMachine::QueuedMessage {
  std::string userId;
  std::string deviceId;
  std::string type;
  json content;
  std::string requestId;  // the key request it answers, if any
};

// What must still be known when the outcome of a request is reported. Which fields are filled
// depends on the kind. It is built by position throughout, so a field added or moved here changes
// the meaning of those initialisers.
struct OlmMachine::Pending {
  RequestKind kind;
  OutgoingRequest request;
  std::vector<std::string> users;                                     // a query
  std::string roomId;                                                 // a room key share
  std::vector<std::pair<std::string, std::string>> shares;            // (user, device)
  std::vector<std::string> keyRequestIds;                             // our key requests
  bool requeue = false;  // a queued to-device message: sent again after a failure
  std::vector<std::pair<std::string, std::string>> claimed;           // a claim: (user, device)
};

EncryptionSettings EncryptionSettings::fromContent(const json& content) {
  EncryptionSettings s;
  if (!content.is_object()) return s;
  auto read = [&](const char* key, std::int64_t& into) {
    auto it = content.find(key);
    // Absent, non-integer, zero and negative values leave the default. A period of 0 would make
    // needsRotation true at each call, since a count of 0 already satisfies 0 >= 0.
    if (it != content.end() && it->is_number_integer() && it->get<std::int64_t>() > 0) into = it->get<std::int64_t>();
  };
  read("rotation_period_ms", s.rotationPeriodMs);
  read("rotation_period_msgs", s.rotationPeriodMsgs);
  return s;
}

// --- Set-up ---------------------------------------------------------------------------------------

OlmMachine::OlmMachine(std::string userId, std::string deviceId, CryptoStore& store, std::string pickleKey,
                       Clock clock, Logger logger)
    : _userId(std::move(userId)),
      _deviceId(std::move(deviceId)),
      _store(store),
      _pickleKey(std::move(pickleKey)),
      _clock(std::move(clock)),
      _logger(std::move(logger)),
      _account([&] {
        // Keys kept for another user or device (a logout whose store was not emptied) are
        // never reused: this device starts afresh.
        const auto owner = store.value("owner");
        // The clearing must come before store.account() is read, or the former owner's account
        // would be opened. A store with no owner value is left as it is. This initialiser uses
        // _userId, _deviceId and _pickleKey, so the class must declare them before _account:
        // members are initialised in the order of their declaration.
        if (owner && *owner != _userId + "\n" + _deviceId) store.clear();
        if (auto pickle = store.account()) return OlmAccountBox::unpickle(*pickle, _pickleKey);
        return OlmAccountBox::create();
      }()) {
  // Goes into the same commit as a newly made account, so the owner and the account it belongs to
  // are written together.
  _batch.values["owner"] = _userId + "\n" + _deviceId;
  _curve = _account.curve25519();
  _ed = _account.ed25519();
  // The store still has no account when one was just created above, as nothing has been committed
  // since; that is how a new account is told from a loaded one.
  if (!_store.account()) _batch.account = _account.pickle(_pickleKey);
  // onUploaded writes "1". With no value here the next upload carries the device keys.
  _deviceKeysUploaded = _store.value("device_keys_uploaded") == std::optional<std::string>("1");
  for (auto& d : _store.devices()) {
    // Copied first, because `d` is moved from below. Deleted devices are kept in _devices but left
    // out of the Curve25519 index.
    const auto user = d.userId, id = d.deviceId;
    if (!d.deleted) _byCurve.emplace(d.curve25519, std::make_pair(user, id));
    _devices[user][id] = std::move(d);
  }
  _tracked = _store.trackedUsers();
  // Our own user is tracked from the start, so that our other devices get known and can be sent
  // room keys.
  if (!_tracked.count(_userId)) {
    _tracked[_userId] = true;
    _batch.trackedUsers[_userId] = true;
  }
  for (auto& s : _store.outboundGroupSessions()) {
    auto entry = std::make_unique<OutboundEntry>(
        OutboundEntry{OutboundGroupSessionBox::unpickle(s.pickle, _pickleKey), s, json::object()});
    // A share list that cannot be read is left empty: shareRoomKey then takes the devices as not
    // having the key and sends it to them again.
    try {
      entry->sharedWith = parseBounded(s.sharedWith);
    } catch (const CryptoError&) {
    }
    _outbound[s.roomId] = std::move(entry);
  }
  std::vector<StoredKeyRequest> unsent;
  for (auto& r : _store.keyRequests()) {
    if (r.sent) {
      _keyRequests[r.requestId] = r;
    } else {
      // Kept out of _keyRequests, where requestRoomKey would find it as already asked. Its record
      // is dropped and the call below makes a new one with a new id.
      unsent.push_back(r);
      _batch.droppedKeyRequests.push_back(r.requestId);
    }
  }
  flush();
  // A request stored but never sent (the program stopped) goes out again.
  for (const auto& r : unsent) requestRoomKey(r.roomId, r.sessionId, r.senderKey, "", "");
}

OlmMachine::~OlmMachine() { wipe(_pickleKey); }

// Wall-clock milliseconds rather than a monotonic clock, since the creation time of a room key is
// stored and compared again after a restart. A clock passed to the constructor takes its place.
std::int64_t OlmMachine::now() const {
  if (_clock) return _clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void OlmMachine::warn(const std::string& message) const {
  if (_logger) _logger(message);
}

// The counter tells the ids of one run apart; the six random bytes (12 hex digits) keep them from
// coming back in a later run. This matters because toDeviceRequest uses the id as transaction id,
// and a server takes a repeated one for a resend of the same request.
std::string OlmMachine::newRequestId() { return "brelo" + std::to_string(++_requestCounter) + hex(randomBytes(6)); }

// While a Batch lives, flush() writes nothing and changes pile up in _batch. Batches nest by
// count. The lock is held only to change the count, not for the Batch's whole life, so changes
// made meanwhile by other threads join the same commit.
OlmMachine::Batch::Batch(OlmMachine& machine) : _machine(machine) {
  std::lock_guard lock(_machine._lock);
  ++_machine._batchDepth;
}

// The last Batch to end writes what has gathered. A failed write is logged here, because an
// exception leaving a destructor would end the program.
OlmMachine::Batch::~Batch() {
  std::lock_guard lock(_machine._lock);
  if (--_machine._batchDepth == 0) {
    try {
      _machine.flush();
    } catch (const std::exception& e) {
      _machine.warn(std::string("Crypto store not written: ") + e.what());
    }
  }
}

// Expects _lock to be held. It returns without writing while a Batch is open or decryptRoomEvents
// is at work; the changes then stay in _batch for the flush that follows the last of them.
void OlmMachine::flush() {
  if (_batch.empty() || _batchDepth > 0) return;
  CryptoBatch batch = std::move(_batch);
  // A moved-from batch is in no defined state, so it is set back to empty by hand before new
  // changes go in.
  _batch = CryptoBatch{};
  _store.commit(batch);
}

// Read without the lock: both keys are set in the constructor and do not change afterwards.
std::string OlmMachine::curve25519() const { return _curve; }
std::string OlmMachine::ed25519() const { return _ed; }

json OlmMachine::deviceKeys() const {
  std::lock_guard lock(_lock);
  json keys = {
      {"user_id", _userId},
      {"device_id", _deviceId},
      {"algorithms", {kOlmAlgorithm, kMegolmAlgorithm}},
      {"keys", {{"curve25519:" + _deviceId, _curve}, {"ed25519:" + _deviceId, _ed}}},
  };
  // Since C++17 the right side of the assignment is evaluated first, so the JSON is signed before
  // "signatures" is added to it. The signing of one-time and fallback keys in uploadRequest rests
  // on the same order.
  keys["signatures"][_userId]["ed25519:" + _deviceId] = _account.sign(canonicalJson(keys));
  return keys;
}

bool OlmMachine::deviceKeysUploaded() const {
  std::lock_guard lock(_lock);
  return _deviceKeysUploaded;
}

// Matrix signatures cover an object without its "signatures" and "unsigned" fields, so these are
// removed from a copy and the copy is signed. The returned object keeps both, and our signature
// joins those of others already there.
json OlmMachine::signWithDevice(json object) const {
  std::lock_guard lock(_lock);
  auto copy = object;
  copy.erase("signatures");
  copy.erase("unsigned");
  object["signatures"][_userId]["ed25519:" + _deviceId] = _account.sign(canonicalJson(copy));
  return object;
}

// --- Sync -----------------------------------------------------------------------------------------

SyncCryptoOutput OlmMachine::receiveSyncChanges(const SyncCryptoInput& input) {
  std::lock_guard lock(_lock);
  SyncCryptoOutput out;
  // A sync without a count leaves the last known one in place; it does not mean zero.
  if (input.signedCurve25519Count) _serverOtkCount = *input.signedCurve25519Count;
  // The list names the key types for which the server still has an unused fallback key. If ours is
  // missing, uploadRequest makes a new one. Before the first upload this is not looked at, as that
  // upload brings a fallback key anyway.
  if (input.unusedFallbackKeyTypes && _deviceKeysUploaded) {
    const auto& types = *input.unusedFallbackKeyTypes;
    if (std::find(types.begin(), types.end(), kSignedCurve) == types.end()) _fallbackNeeded = true;
  }
  markUsersOutdated(input.changedUsers);
  // No encrypted room is shared with them any more: their list is asked again before any use,
  // since no change of it will be told until they share a room again.
  markUsersOutdated(input.leftUsers);
  // Events are handled in the order they came, each in its own try, so one that is refused does
  // not stop those after it.
  for (const auto& event : input.toDevice) {
    const auto* type = str(event, "type");
    const auto* sender = str(event, "sender");
    if (!type || !sender || !obj(event, "content")) continue;
    try {
      if (*type == "m.room.encrypted") {
        // The payload has passed olmDecrypt's checks, which handleDecrypted counts on when it
        // reads fields without testing them.
        auto payload = olmDecrypt(*sender, event["content"]);
        handleDecrypted(payload, payload["sender_key"].get<std::string>(), out);
      } else if (*type == "m.room_key_request") {
        onKeyRequest(event);
        // An empty origin tells the caller that the event came without Olm encryption.
        out.toDevice.push_back({event, std::nullopt});
      } else if (*type == "m.room_key" || *type == "m.forwarded_room_key") {
        // A room key is recorded under the Curve25519 key of the device that sent it, and only Olm
        // decryption establishes that key.
        warn("Room key sent without encryption, ignored");
      } else {
        out.toDevice.push_back({event, std::nullopt});
      }
    } catch (const CryptoError& e) {
      warn(std::string("To-device event refused: ") + e.what());
    } catch (const std::exception&) {
      // A field of an unexpected type deep in a peer's payload: that event alone is dropped.
      warn("To-device event refused: malformed");
    }
  }
  flush();
  return out;
}

// New users start as outdated, so the next outgoingRequests asks for their devices. Those already
// tracked keep their flag.
void OlmMachine::updateTrackedUsers(const std::vector<std::string>& users) {
  std::lock_guard lock(_lock);
  for (const auto& u : users) {
    if (_tracked.count(u)) continue;
    _tracked[u] = true;
    _batch.trackedUsers[u] = true;
  }
  flush();
}

// Users who are not tracked are ignored. Besides the flag, the user is noted in
// _requeryAfterAnswer: if a query is already on its way, its answer may be older than this change.
// Example: the query leaves, the change is marked here, the answer arrives; onQueried then finds
// the note and leaves the user outdated, so a second query follows.
void OlmMachine::markUsersOutdated(const std::vector<std::string>& users) {
  std::lock_guard lock(_lock);
  for (const auto& u : users) {
    auto it = _tracked.find(u);
    if (it == _tracked.end()) continue;
    it->second = true;
    _batch.trackedUsers[u] = true;
    _requeryAfterAnswer.insert(u);
  }
  flush();
}

// Reads what has been committed: a token set while a Batch is open shows up only once that Batch
// has been written.
std::optional<std::string> OlmMachine::syncToken() {
  std::lock_guard lock(_lock);
  return _store.value("sync_token");
}

// The token goes through _batch like the keys. Inside a Batch it is thus committed together with
// the other changes made there, not ahead of them.
void OlmMachine::setSyncToken(const std::string& token) {
  std::lock_guard lock(_lock);
  _batch.values["sync_token"] = token;
  flush();
}

bool OlmMachine::isTracked(const std::string& userId) const {
  std::lock_guard lock(_lock);
  return _tracked.count(userId) > 0;
}

// False also for a user who is not tracked; isTracked tells "up to date" from "not followed".
bool OlmMachine::isOutdated(const std::string& userId) const {
  std::lock_guard lock(_lock);
  auto it = _tracked.find(userId);
  return it != _tracked.end() && it->second;
}

bool OlmMachine::keysQueryInFlight() const {
  std::lock_guard lock(_lock);
  return std::any_of(_inFlight.begin(), _inFlight.end(),
                     [](const auto& p) { return p.second->kind == RequestKind::KeysQuery; });
}

// --- Requests -------------------------------------------------------------------------------------

std::vector<OutgoingRequest> OlmMachine::outgoingRequests() {
  std::lock_guard lock(_lock);
  std::vector<OutgoingRequest> out;
  // A kind of request still waiting for its outcome is not made again here, so this may be called
  // repeatedly. In turn the caller must report each outcome, failures included, or that kind stays
  // blocked.
  auto inFlight = [&](RequestKind kind) {
    return std::any_of(_inFlight.begin(), _inFlight.end(), [&](const auto& p) { return p.second->kind == kind; });
  };
  if (!inFlight(RequestKind::KeysUpload))
    if (auto upload = uploadRequest()) out.push_back(*upload);
  if (!inFlight(RequestKind::KeysQuery)) {
    std::vector<std::string> users;
    for (const auto& [u, outdated] : _tracked)
      if (outdated) users.push_back(u);
    if (!users.empty()) {
      json body = {{"device_keys", json::object()}, {"timeout", 10000}};
      // An empty list asks for all devices of the user.
      for (const auto& u : users) body["device_keys"][u] = json::array();
      OutgoingRequest r{newRequestId(), RequestKind::KeysQuery, {}};
      r.request.method = "POST";
      r.request.path = "/_matrix/client/v3/keys/query";
      r.request.endpoint = "keys/query";
      r.request.body = body.dump();
      r.request.contentType = "application/json";
      // The notes are cleared as the query is made: one found when the answer comes was therefore
      // set after this point, and the answer may not cover it.
      for (const auto& u : users) _requeryAfterAnswer.erase(u);
      _inFlight[r.id] = std::make_unique<Pending>(Pending{RequestKind::KeysQuery, r, users, {}, {}, {}, false, {}});
      out.push_back(r);
    }
  }
  if (!inFlight(RequestKind::KeysClaim)) {
    // Two reasons to claim: a session that no longer decrypts, which is replaced even though
    // sessions exist, and a message waiting for a device with which there is none. Both respect
    // the back-off. The set asks once for a device that has several messages waiting.
    std::map<std::string, std::set<std::string>> devices;
    for (const auto& curve : _wedgedPending)
      if (const auto* d = deviceByCurve(curve); d && mayClaim(d->curve25519)) devices[d->userId].insert(d->deviceId);
    for (const auto& m : _waitingForSession)
      if (const auto* d = device(m.userId, m.deviceId); d && !hasOlmSession(d->curve25519) && mayClaim(d->curve25519))
        devices[m.userId].insert(m.deviceId);
    if (!devices.empty()) out.push_back(claimRequest(devices));
  }
  // These were entered in _inFlight when they were queued, so here they are only handed over,
  // once. A failure puts them back into the queue.
  for (auto& r : _queue) out.push_back(r);
  _queue.clear();
  flush();
  return out;
}

// Asks for one key per device and records the claim as in flight. The list of devices asked is
// kept with it, because the server's answer does not name those for which it had no key.
OutgoingRequest OlmMachine::claimRequest(const std::map<std::string, std::set<std::string>>& devices) {
  json body = {{"one_time_keys", json::object()}, {"timeout", 10000}};
  for (const auto& [user, ids] : devices)
    for (const auto& id : ids) body["one_time_keys"][user][id] = kSignedCurve;
  OutgoingRequest r{newRequestId(), RequestKind::KeysClaim, {}};
  r.request.method = "POST";
  r.request.path = "/_matrix/client/v3/keys/claim";
  r.request.endpoint = "keys/claim";
  r.request.body = body.dump();
  r.request.contentType = "application/json";
  auto pending = std::make_unique<Pending>(Pending{RequestKind::KeysClaim, r, {}, {}, {}, {}, false, {}});
  for (const auto& [user, ids] : devices)
    for (const auto& id : ids) pending->claimed.emplace_back(user, id);
  _inFlight[r.id] = std::move(pending);
  return r;
}

// The back-off is kept by Curve25519 key. No entry means that no claim has failed since the last
// success.
bool OlmMachine::mayClaim(const std::string& curveKey) const {
  auto it = _claimBackoff.find(curveKey);
  return it == _claimBackoff.end() || now() >= it->second.nextMs;
}

// Leaves out deleted devices, this device and those in back-off. A device whose session is broken
// is claimed although it has one. hasOlmSession may load sessions from the store, which is why
// this is not const.
std::map<std::string, std::set<std::string>> OlmMachine::devicesToClaim(const std::vector<std::string>& users) {
  std::map<std::string, std::set<std::string>> devices;
  for (const auto& user : users) {
    auto it = _devices.find(user);
    if (it == _devices.end()) continue;
    for (const auto& [id, d] : it->second) {
      if (d.deleted || (user == _userId && id == _deviceId) || !mayClaim(d.curve25519)) continue;
      if (!hasOlmSession(d.curve25519) || _wedgedPending.count(d.curve25519)) devices[user].insert(id);
    }
  }
  return devices;
}

// The claim returned is already in _inFlight, so it must be sent and its outcome reported. Nothing
// is returned when all sessions exist or the missing ones are in back-off.
std::optional<OutgoingRequest> OlmMachine::missingSessions(const std::vector<std::string>& users) {
  std::lock_guard lock(_lock);
  auto devices = devicesToClaim(users);
  if (devices.empty()) return std::nullopt;
  return claimRequest(devices);
}

// The same question without making a request, so there is nothing to report afterwards.
bool OlmMachine::sessionsMissing(const std::vector<std::string>& users) {
  std::lock_guard lock(_lock);
  return !devicesToClaim(users).empty();
}

// The request is not entered in _inFlight here: callers do that, as what must be kept for the
// outcome differs between them. Its id is also the transaction id in the path, so a request sent
// again after a failure is recognised by the server as the same one.
OutgoingRequest OlmMachine::toDeviceRequest(const std::string& type, const json& messages) {
  OutgoingRequest r{newRequestId(), RequestKind::ToDevice, {}};
  r.request.method = "PUT";
  r.request.path = "/_matrix/client/v3/sendToDevice/" + percentEncode(type) + "/" + percentEncode(r.id);
  r.request.endpoint = "sendToDevice/{eventType}/{txnId}";
  r.request.body = json{{"messages", messages}}.dump();
  r.request.contentType = "application/json";
  return r;
}

// The entry is taken out before its handler runs, so a second report of the same id does nothing,
// and the handler may queue new requests of its own.
void OlmMachine::markRequestAsSent(const std::string& requestId, const json& response) {
  std::lock_guard lock(_lock);
  auto it = _inFlight.find(requestId);
  if (it == _inFlight.end()) return;
  auto pending = std::move(it->second);
  _inFlight.erase(it);
  switch (pending->kind) {
    case RequestKind::KeysUpload: onUploaded(response); break;
    case RequestKind::KeysQuery: onQueried(pending->users, response); break;
    case RequestKind::KeysClaim: onClaimed(response, pending->claimed); break;
    case RequestKind::ToDevice:
      // The mark counts in two places: onForwardedRoomKey accepts keys for requests that were
      // sent, and at start the unsent ones are made again. A request is no longer found here if
      // its key arrived in the meantime.
      for (const auto& id : pending->keyRequestIds) {
        auto r = _keyRequests.find(id);
        if (r == _keyRequests.end()) continue;
        r->second.sent = true;
        _batch.keyRequests.push_back(r->second);
      }
      break;
  }
  flush();
}

// Uploads, queries and claims need no more than being removed from _inFlight: the flags and
// missing sessions that led to them are unchanged, so they are made again at a later round.
void OlmMachine::markRequestFailed(const std::string& requestId) {
  std::lock_guard lock(_lock);
  auto it = _inFlight.find(requestId);
  if (it == _inFlight.end()) return;
  auto pending = std::move(it->second);
  _inFlight.erase(it);
  if (!pending->shares.empty()) {
    // Those devices did not get the key: the next share sends it again.
    if (auto o = _outbound.find(pending->roomId); o != _outbound.end()) {
      // Tested with contains() first, because operator[] would add an empty entry for the user.
      for (const auto& [user, device] : pending->shares)
        if (o->second->sharedWith.contains(user)) o->second->sharedWith[user].erase(device);
      saveOutbound(*o->second);
    }
  }
  // The same request goes out again with its id and body unchanged.
  if (pending->requeue) {
    _queue.push_back(pending->request);
    _inFlight[pending->request.id] = std::move(pending);
  }
  flush();
}

// --- Keys -----------------------------------------------------------------------------------------

std::optional<OutgoingRequest> OlmMachine::uploadRequest() {
  // Only what the server lacks is put in the body; if nothing is lacking, no request is made. An
  // upload that failed leaves its keys unpublished in the account, so the next call picks up the
  // same ones.
  json body = json::object();
  if (!_deviceKeysUploaded) body["device_keys"] = deviceKeys();
  // Half of what the account can hold. The other half leaves room for private keys whose public
  // halves were already claimed but whose first message has not come yet.
  const auto target = static_cast<std::int64_t>(_account.maxOneTimeKeys() / 2);
  // -1 stands for "not known": the device was uploaded earlier but no sync has told the count yet,
  // so no keys are made. Before the first upload the count is taken as 0.
  const auto known = _serverOtkCount ? *_serverOtkCount : (_deviceKeysUploaded ? -1 : 0);
  bool changed = false;
  if (known >= 0) {
    const auto unpublished = static_cast<std::int64_t>(_account.oneTimeKeys()["curve25519"].size());
    // With a target of 50, 20 keys on the server and 10 left from a failed upload, 20 more are
    // made.
    if (known + unpublished < target) {
      _account.generateOneTimeKeys(static_cast<std::size_t>(target - known - unpublished));
      changed = true;
    }
  }
  if (!_deviceKeysUploaded || _fallbackNeeded) {
    // A fallback key left from a failed upload is sent again instead of being replaced.
    if (_account.unpublishedFallbackKey()["curve25519"].empty()) {
      _account.forgetOldFallbackKey();
      _account.generateFallbackKey();
      changed = true;
    }
  }
  const auto oneTimeKeys = _account.oneTimeKeys();
  for (const auto& [id, key] : oneTimeKeys["curve25519"].items()) {
    json signedKey = {{"key", key}};
    signedKey["signatures"][_userId]["ed25519:" + _deviceId] = _account.sign(canonicalJson(signedKey));
    body["one_time_keys"][std::string(kSignedCurve) + ":" + id] = signedKey;
  }
  const auto fallbackKeys = _account.unpublishedFallbackKey();
  for (const auto& [id, key] : fallbackKeys["curve25519"].items()) {
    // The "fallback" mark is part of what is signed, so it must be set before signing.
    json signedKey = {{"key", key}, {"fallback", true}};
    signedKey["signatures"][_userId]["ed25519:" + _deviceId] = _account.sign(canonicalJson(signedKey));
    body["fallback_keys"][std::string(kSignedCurve) + ":" + id] = signedKey;
  }
  // New private keys are stored before their public halves leave.
  if (changed) _batch.account = _account.pickle(_pickleKey);
  if (body.empty()) return std::nullopt;
  OutgoingRequest r{newRequestId(), RequestKind::KeysUpload, {}};
  r.request.method = "POST";
  r.request.path = "/_matrix/client/v3/keys/upload";
  r.request.endpoint = "keys/upload";
  r.request.body = body.dump();
  r.request.contentType = "application/json";
  _inFlight[r.id] = std::make_unique<Pending>(Pending{RequestKind::KeysUpload, r, {}, {}, {}, {}, false, {}});
  return r;
}

// Marks all unpublished keys as published. This holds because keys are made in uploadRequest alone
// and a second upload is not made while one is in flight.
void OlmMachine::onUploaded(const json& response) {
  _account.markKeysAsPublished();
  _batch.account = _account.pickle(_pickleKey);
  _deviceKeysUploaded = true;
  _fallbackNeeded = false;
  _batch.values["device_keys_uploaded"] = "1";
  if (const auto* counts = obj(response, "one_time_key_counts")) {
    auto it = counts->find(kSignedCurve);
    // Counts that leave out our key type mean that none is left. Without any counts object the
    // known number stays as it was.
    _serverOtkCount = it != counts->end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
  }
}

// Checks that the entry is complete and signed with the Ed25519 key it lists itself. That proves
// the keys belong together, not whose they are: the result starts out unverified, and
// updateUserDevices carries over an earlier verification.
std::optional<StoredDevice> OlmMachine::checkDevice(const std::string& userId, const std::string& deviceId,
                                                    const json& keys) {
  const auto* u = str(keys, "user_id");
  const auto* d = str(keys, "device_id");
  const auto* k = obj(keys, "keys");
  // The ids inside the signed object must be those it is listed under, or the keys of one device
  // could be shown as another's.
  if (!u || !d || !k || *u != userId || *d != deviceId) {
    warn("Device keys listed under another user or device id, refused");
    return std::nullopt;
  }
  const auto* ed = str(*k, ("ed25519:" + deviceId).c_str());
  const auto* curve = str(*k, ("curve25519:" + deviceId).c_str());
  const auto* sigs = obj(keys, "signatures");
  const auto* mine = sigs ? obj(*sigs, userId.c_str()) : nullptr;
  const auto* sig = mine ? str(*mine, ("ed25519:" + deviceId).c_str()) : nullptr;
  if (!ed || !curve || !sig) {
    warn("Device keys without their keys or self-signature, refused");
    return std::nullopt;
  }
  if (!hasValidSignature(keys, userId, "ed25519:" + deviceId, *ed)) {
    warn("Device keys with a bad signature, refused");
    return std::nullopt;
  }
  return StoredDevice{userId, deviceId, *ed, *curve, keys.dump(), false, false};
}

void OlmMachine::onQueried(const std::vector<std::string>& users, const json& response) {
  const auto* all = obj(response, "device_keys");
  // Goes by the users asked for, not those answered. A user missing from the answer keeps the
  // known devices and stays outdated; an empty device list, by contrast, marks all their known
  // devices as deleted.
  for (const auto& user : users) {
    const json* devices = all ? obj(*all, user.c_str()) : nullptr;
    if (devices) updateUserDevices(user, *devices);
    // A user the server failed to answer for is asked again at the next round.
    const bool stillOutdated = !devices || _requeryAfterAnswer.count(user);
    if (!_tracked.count(user)) continue;
    _tracked[user] = stillOutdated;
    _batch.trackedUsers[user] = stillOutdated;
  }
}

// Takes `devices` as the user's full list: a known device that is not in it, or whose entry fails
// checkDevice, is marked deleted at the end.
void OlmMachine::updateUserDevices(const std::string& userId, const json& devices) {
  auto& known = _devices[userId];
  std::set<std::string> seen;
  for (const auto& [id, keys] : devices.items()) {
    auto checked = checkDevice(userId, id, keys);
    if (!checked) continue;
    // This device is not put among the known ones, so its own keys come from the account and not
    // from the server. decryptRoomEvents handles our own messages apart for the same reason.
    if (userId == _userId && id == _deviceId) {
      if (checked->ed25519 != _ed) warn("The server lists our own device with other keys");
      continue;
    }
    // Noted before the keys are compared: a known device that comes back with other keys is
    // refused, but its old record stays in use instead of being marked deleted.
    seen.insert(id);
    auto it = known.find(id);
    if (it != known.end()) {
      if (it->second.ed25519 != checked->ed25519 || it->second.curve25519 != checked->curve25519) {
        warn("A known device id came back with other keys, refused");
        continue;
      }
      // Reached only with unchanged keys, so the verification still applies to the same device. A
      // device marked deleted that is listed again comes back this way too.
      checked->verified = it->second.verified;
    }
    // One Curve25519 key, one device: a device claiming the key of another (or ours) would
    // take its Olm traffic and the messages made for it. The first owner keeps the key.
    const auto* owner = deviceByCurve(checked->curve25519);
    if (checked->curve25519 == _curve || (owner && (owner->userId != userId || owner->deviceId != id))) {
      warn("A device claims the Curve25519 key of another device, refused");
      continue;
    }
    known[id] = *checked;
    _byCurve[checked->curve25519] = {userId, id};
    _batch.devices.push_back(*checked);
  }
  for (auto& [id, d] : known) {
    if (seen.count(id) || d.deleted) continue;
    // Marked and not erased: the record still holds the keys this id is bound to, for the
    // comparison above should it come back.
    d.deleted = true;
    _batch.devices.push_back(d);
  }
}

// May return a device marked deleted; callers for whom that matters test the flag.
const StoredDevice* OlmMachine::device(const std::string& userId, const std::string& deviceId) const {
  auto u = _devices.find(userId);
  if (u == _devices.end()) return nullptr;
  auto d = u->second.find(deviceId);
  return d == u->second.end() ? nullptr : &d->second;
}

// Entries of _byCurve stay when a device is deleted, so the record found is checked again here.
// Unlike device(), this does not return deleted devices.
const StoredDevice* OlmMachine::deviceByCurve(const std::string& curveKey) const {
  auto it = _byCurve.find(curveKey);
  if (it == _byCurve.end()) return nullptr;
  const auto* d = device(it->second.first, it->second.second);
  return d && !d->deleted && d->curve25519 == curveKey ? d : nullptr;
}

// Returns copies, which stay usable after the lock is released.
std::vector<StoredDevice> OlmMachine::devicesOf(const std::string& userId) const {
  std::lock_guard lock(_lock);
  std::vector<StoredDevice> out;
  if (auto u = _devices.find(userId); u != _devices.end())
    for (const auto& [_, d] : u->second)
      if (!d.deleted) out.push_back(d);
  return out;
}

// Does nothing for an unknown device. The flag has effects beyond display: one of our own devices,
// once verified, is given the room keys it requests and may forward us keys we did not ask for.
void OlmMachine::setDeviceVerified(const std::string& userId, const std::string& deviceId, bool verified) {
  std::lock_guard lock(_lock);
  auto u = _devices.find(userId);
  if (u == _devices.end()) return;
  auto d = u->second.find(deviceId);
  if (d == u->second.end()) return;
  d->second.verified = verified;
  _batch.devices.push_back(d->second);
  flush();
}

// `asked` is needed beside the answer, because devices without a key simply do not appear in it.
void OlmMachine::onClaimed(const json& response, const std::vector<std::pair<std::string, std::string>>& asked) {
  std::set<std::pair<std::string, std::string>> reached;
  if (const auto* all = obj(response, "one_time_keys")) {
    for (const auto& [user, devices] : all->items()) {
      if (!devices.is_object()) continue;
      for (const auto& [id, keys] : devices.items()) {
        if (sessionFromClaimedKey(user, id, keys)) reached.insert({user, id});
      }
    }
  }
  // Every device asked for that got no session from this answer (no key left, not even a
  // fallback key, or a key refused) waits before it is asked again; one that got one starts over.
  for (const auto& [user, id] : asked) {
    const auto* d = device(user, id);
    // The device may have been lost from the list while the claim was under way; then there is no
    // key to hold a back-off for.
    if (!d) continue;
    if (reached.count({user, id})) {
      _claimBackoff.erase(d->curve25519);
      continue;
    }
    auto& b = _claimBackoff[d->curve25519];
    // The waits are 5, 10, 20, 40, 80, 160 and 320 s, then 600 s, since 640 s would pass the cap.
    // Limiting the shift to 20 keeps the number in range however many failures pile up: 5000 << 20
    // is about 5.2 billion.
    const std::int64_t wait = std::min(kClaimRetryCapMs, kClaimRetryFirstMs << std::min(b.failures, 20));
    ++b.failures;
    b.nextMs = now() + wait;
    warn("No one-time or fallback key could be claimed for a device: asked again in " + std::to_string(wait / 1000) +
         " s");
  }
}

// Makes an outbound Olm session from one claimed key and sends what was waiting for the device.
// False leads to a back-off in onClaimed, also when the device is unknown or its entry is empty.
bool OlmMachine::sessionFromClaimedKey(const std::string& user, const std::string& id, const json& keys) {
  const auto* d = device(user, id);
  if (!d || !keys.is_object() || keys.empty()) return false;
  // claimRequest asked for one key per device, so only the first entry is used.
  const auto first = keys.begin();
  const std::string keyId = first.key();
  const json& signedKey = first.value();
  const auto* key = str(signedKey, "key");
  const auto* sigs = obj(signedKey, "signatures");
  const auto* mine = sigs ? obj(*sigs, user.c_str()) : nullptr;
  const auto* sig = mine ? str(*mine, ("ed25519:" + id).c_str()) : nullptr;
  // Checked against the Ed25519 key we hold for the device, not one taken from the answer;
  // otherwise a key put in by someone else would give them a session in the device's name.
  const bool good = key && sig && keyId.rfind(std::string(kSignedCurve) + ":", 0) == 0 &&
                    hasValidSignature(signedKey, user, "ed25519:" + id, d->ed25519);
  if (!good) {
    warn("A claimed one-time key is not signed by its device, refused");
    return false;
  }
  try {
    OlmEntry entry{OlmSessionBox::outbound(_account, d->curve25519, *key), {}};
    // The empty pickle is filled in by saveOlm.
    entry.meta = {d->curve25519, entry.box.id(), "", now(), now()};
    auto& sessions = olmSessionsOf(d->curve25519);
    sessions.push_back(std::move(entry));
    saveOlm(sessions.back());
  } catch (const CryptoError& e) {
    warn(std::string("No Olm session from a claimed key: ") + e.what());
    return false;
  }
  // The session replaces a broken one. The other side learns of it only from a message, so an
  // empty m.dummy is queued to carry it over. The time noted in _wedged starts the hour in which
  // olmDecrypt asks for no further replacement.
  if (_wedgedPending.erase(d->curve25519)) {
    _wedged[d->curve25519] = now();
    _waitingForSession.push_back({d->userId, d->deviceId, "m.dummy", json::object(), ""});
  }
  // Must follow both the saving of the session and the queueing of m.dummy, as it encrypts with
  // the one and sends the other.
  flushQueuedForDevice(*d);
  return true;
}

// --- Olm ------------------------------------------------------------------------------------------

std::vector<OlmMachine::OlmEntry>& OlmMachine::olmSessionsOf(const std::string& senderKey) {
  // Loads a device's sessions on first use and keeps them in _olm. An empty result is kept too, so
  // hasOlmSession does not go back to the store each time. Adding to the returned vector
  // invalidates references to its elements.
  auto it = _olm.find(senderKey);
  if (it != _olm.end()) return it->second;
  auto& sessions = _olm[senderKey];
  for (auto& s : _store.olmSessions(senderKey)) {
    try {
      sessions.push_back({OlmSessionBox::unpickle(s.pickle, _pickleKey), s});
    } catch (const CryptoError&) {
      warn("A stored Olm session does not open, skipped");
    }
  }
  return sessions;
}

bool OlmMachine::hasOlmSession(const std::string& curveKey) { return !olmSessionsOf(curveKey).empty(); }

// To be called after each encryption or decryption, as both move the ratchet on; with an older
// state in the store, message keys would be used twice after a restart. The account goes into the
// same commit, so both are stored as of the same moment.
void OlmMachine::saveOlm(OlmEntry& entry) {
  entry.meta.pickle = entry.box.pickle(_pickleKey);
  _batch.olmSessions.push_back(entry.meta);
  _batch.account = _account.pickle(_pickleKey);
}

json OlmMachine::olmEncrypt(const StoredDevice& d, const std::string& type, const json& content) {
  auto& sessions = olmSessionsOf(d.curve25519);
  if (sessions.empty()) throw CryptoError(CryptoErrorCode::NoOlmSession, "no Olm session with the device");
  // Takes the session used last, and the newer one on a tie: used at 200 and created at 100 wins
  // over used at 150 and created at 150. A session just claimed counts as used at its creation, so
  // it takes over from a broken one.
  auto best = std::max_element(sessions.begin(), sessions.end(), [](const OlmEntry& a, const OlmEntry& b) {
    return std::tie(a.meta.lastUsedMs, a.meta.createdMs) < std::tie(b.meta.lastUsedMs, b.meta.createdMs);
  });
  // Sender, recipient and both Ed25519 keys go inside the encrypted part. They are the fields
  // olmDecrypt demands of a payload it receives.
  json payload = {
      {"type", type},
      {"content", content},
      {"sender", _userId},
      {"sender_device", _deviceId},
      {"keys", {{"ed25519", _ed}}},
      {"recipient", d.userId},
      {"recipient_keys", {{"ed25519", d.ed25519}}},
  };
  auto [messageType, body] = best->box.encrypt(payload.dump());
  best->meta.lastUsedMs = now();
  saveOlm(*best);
  return {
      {"algorithm", kOlmAlgorithm},
      {"sender_key", _curve},
      {"ciphertext", {{d.curve25519, {{"type", messageType}, {"body", body}}}}},
  };
}

json OlmMachine::olmDecrypt(const std::string& sender, const json& content) {
  const auto* algorithm = str(content, "algorithm");
  if (!algorithm || *algorithm != kOlmAlgorithm)
    throw CryptoError(CryptoErrorCode::UnsupportedAlgorithm, "not an Olm message");
  const auto senderKey = need(content, "sender_key");
  const auto* ciphertexts = obj(content, "ciphertext");
  const auto* mine = ciphertexts ? obj(*ciphertexts, _curve.c_str()) : nullptr;
  if (!mine) throw CryptoError(CryptoErrorCode::NotForUs, "no ciphertext for this device");
  const auto body = need(*mine, "body");
  auto t = mine->find("type");
  // Type 0 is a pre-key message, which can start a new session; type 1 belongs to a session that
  // both sides already have.
  if (t == mine->end() || !t->is_number_integer() || (t->get<int>() != 0 && t->get<int>() != 1))
    throw CryptoError(CryptoErrorCode::BadInput, "Olm message of an unknown type");
  const int type = t->get<int>();

  std::optional<std::string> plaintext;
  auto& sessions = olmSessionsOf(senderKey);
  for (auto& s : sessions) {
    // A pre-key message shows which session it belongs to, so the others are passed over and a
    // failure in the matching one is final. For type 1 nothing tells the session, so each is tried
    // until one decrypts.
    if (type == 0 && !s.box.matchesInbound(senderKey, body)) continue;
    try {
      plaintext = s.box.decrypt(type, body);
      s.meta.lastUsedMs = now();
      saveOlm(s);
      break;
    } catch (const CryptoError&) {
      if (type == 0) throw;
    }
  }
  if (!plaintext) {
    if (type == 1) {
      // A new session with the sender is wanted, at most once an hour. If the last one was made at
      // 10:00, a message that fails at 10:30 is still refused but asks for nothing. When the
      // device is unknown, the sender's list is queried, as a claim needs the device's record.
      auto last = _wedged.find(senderKey);
      if (last == _wedged.end() || now() - last->second >= kWedgedRetryMs) {
        _wedgedPending.insert(senderKey);
        if (!deviceByCurve(senderKey)) markUsersOutdated({sender});
      }
      throw CryptoError(CryptoErrorCode::NoOlmSession, "no Olm session decrypts the message");
    }
    OlmEntry entry{OlmSessionBox::inbound(_account, senderKey, body), {}};
    // Decrypted before the session is kept, so a message that fails leaves no session behind.
    plaintext = entry.box.decrypt(type, body);
    entry.meta = {senderKey, entry.box.id(), "", now(), now()};
    sessions.push_back(std::move(entry));
    saveOlm(sessions.back());
  }

  json payload = parseBounded(*plaintext);
  const auto* pSender = str(payload, "sender");
  const auto* recipient = str(payload, "recipient");
  const auto* recipientKeys = obj(payload, "recipient_keys");
  const auto* recipientEd = recipientKeys ? str(*recipientKeys, "ed25519") : nullptr;
  const auto* keys = obj(payload, "keys");
  const auto* senderEd = keys ? str(*keys, "ed25519") : nullptr;
  // Olm proves only the Curve25519 key at the other end. These checks tie the payload to the
  // event's sender, our user and our Ed25519 key, so a message made for someone else cannot be
  // passed on to us. The session has moved on and been saved by now, even if the payload is
  // refused.
  if (!pSender || *pSender != sender) throw CryptoError(CryptoErrorCode::WrongRecipient, "payload of another sender");
  if (!recipient || *recipient != _userId)
    throw CryptoError(CryptoErrorCode::WrongRecipient, "payload for another user");
  if (!recipientEd || *recipientEd != _ed)
    throw CryptoError(CryptoErrorCode::WrongRecipient, "payload for another device key");
  if (!senderEd) throw CryptoError(CryptoErrorCode::WrongRecipient, "payload without the sender's key");
  // With a known device the payload must match its record, and the device id is taken from there.
  // With an unknown one the message is still accepted, but without a device id.
  if (const auto* d = deviceByCurve(senderKey)) {
    if (d->userId != sender || d->ed25519 != *senderEd)
      throw CryptoError(CryptoErrorCode::WrongRecipient, "payload whose keys are not the sending device's");
    payload["sender_device"] = d->deviceId;
  } else {
    payload.erase("sender_device");  // a claim we cannot check
  }
  if (!str(payload, "type") || !obj(payload, "content"))
    throw CryptoError(CryptoErrorCode::BadInput, "payload without type or content");
  // Set last, over anything the payload itself may have claimed. handleDecrypted takes it out
  // again before the event reaches the caller.
  payload["sender_key"] = senderKey;
  return payload;
}

// Expects a payload from olmDecrypt, which has made sure of the type, the sender and the Ed25519
// key read here. Room keys are stored and also passed on as events; if storing one throws, its
// event is not passed on.
void OlmMachine::handleDecrypted(const json& payload, const std::string& senderKey, SyncCryptoOutput& out) {
  const auto& type = payload["type"].get_ref<const std::string&>();
  const auto& sender = payload["sender"].get_ref<const std::string&>();
  const auto& claimedEd = payload["keys"]["ed25519"].get_ref<const std::string&>();
  if (type == "m.room_key")
    onRoomKey(payload["content"], senderKey, claimedEd, out);
  else if (type == "m.forwarded_room_key")
    onForwardedRoomKey(payload["content"], sender, senderKey, out);
  // Where it came from travels beside the payload, never inside it.
  ToDeviceEvent::OlmOrigin origin{senderKey, ""};
  if (const auto* device = str(payload, "sender_device")) origin.senderDevice = *device;
  json event = payload;
  event.erase("sender_key");
  event.erase("sender_device");
  out.toDevice.push_back({std::move(event), std::move(origin)});
}

void OlmMachine::flushQueuedForDevice(const StoredDevice& d) {
  // One request per message: a to-device body holds one message per device, so two answers
  // queued for one device (two forwarded keys, two secrets) must not overwrite each other.
  std::vector<json> bodies;
  for (auto it = _waitingForSession.begin(); it != _waitingForSession.end();) {
    if (it->userId != d.userId || it->deviceId != d.deviceId) {
      ++it;
      continue;
    }
    try {
      json m;
      m[d.userId][d.deviceId] = olmEncrypt(d, it->type, it->content);
      bodies.push_back(std::move(m));
    } catch (const CryptoError& e) {
      warn(std::string("To-device message not encrypted: ") + e.what());
    }
    // Removed whether or not the encryption worked: a message that fails is logged and not tried
    // again.
    it = _waitingForSession.erase(it);
  }
  for (const auto& m : bodies) {
    auto r = toDeviceRequest("m.room.encrypted", m);
    // The body is already encrypted, so a resend after a failure carries the same ciphertext and
    // does not move the ratchet again.
    _inFlight[r.id] = std::make_unique<Pending>(Pending{RequestKind::ToDevice, r, {}, {}, {}, {}, true, {}});
    _queue.push_back(r);
  }
}

// --- Megolm ---------------------------------------------------------------------------------------

OlmMachine::InboundEntry* OlmMachine::inbound(const std::string& roomId, const std::string& sessionId) {
  // The bare pointer is good only while _lock is held and the entry stays in the map. Work outside
  // the lock must hold the shared_ptr from inboundShared instead.
  return inboundShared(roomId, sessionId).get();
}

std::shared_ptr<OlmMachine::InboundEntry> OlmMachine::inboundShared(const std::string& roomId,
                                                                    const std::string& sessionId) {
  // Looks in memory, then in the store. A session that is missing or does not open gives null and
  // is not remembered, so it is looked up anew the next time and is found once its key has been
  // stored.
  auto key = std::make_pair(roomId, sessionId);
  auto it = _inbound.find(key);
  if (it != _inbound.end()) return it->second;
  auto stored = _store.inboundGroupSession(roomId, sessionId);
  if (!stored) return nullptr;
  try {
    auto entry = std::make_shared<InboundEntry>(InboundGroupSessionBox::unpickle(stored->pickle, _pickleKey), *stored);
    return _inbound[key] = std::move(entry);
  } catch (const CryptoError&) {
    warn("A stored group session does not open, skipped");
    return nullptr;
  }
}

bool OlmMachine::hasInboundSession(const std::string& roomId, const std::string& sessionId) {
  std::lock_guard lock(_lock);
  return inbound(roomId, sessionId) != nullptr;
}

std::optional<json> OlmMachine::exportRoomKey(const std::string& roomId, const std::string& sessionId) {
  std::lock_guard lock(_lock);
  auto* entry = inbound(roomId, sessionId);
  if (!entry) return std::nullopt;
  auto chain = json::parse(entry->meta.forwardingChain, nullptr, false);
  if (!chain.is_array()) chain = json::array();
  // The lowest index we hold, so whoever imports the export can read as far back as we can.
  auto first = entry->box.firstKnownIndex();
  return json{{"algorithm", kMegolmAlgorithm},
              {"room_id", roomId},
              {"session_id", sessionId},
              {"sender_key", entry->meta.senderKey},
              {"sender_claimed_keys", {{"ed25519", entry->meta.claimedEd25519}}},
              {"forwarding_curve25519_key_chain", chain},
              {"session_key", entry->box.exportAt(first)},
              {"first_message_index", first}};
}

std::vector<RoomKeyInfo> OlmMachine::inboundSessions() {
  std::lock_guard lock(_lock);
  std::vector<RoomKeyInfo> out;
  // Listed from the store, so sessions still waiting in an open Batch are not among them.
  for (auto& [room, session] : _store.inboundGroupSessionIds()) out.push_back({room, session});
  return out;
}

// Keeps the session if it is new or reaches further back than the one held, and returns true only
// then. Callers announce the key and withdraw their requests for it on that answer.
bool OlmMachine::addInbound(InboundGroupSessionBox box, const std::string& roomId, const std::string& senderKey,
                            const std::string& claimedEd25519, bool forwarded, const json& chain) {
  const auto sessionId = box.id();
  if (auto* existing = inbound(roomId, sessionId)) {
    // Otherwise another device could put its own name on a session whose messages are already
    // attributed.
    if (existing->meta.senderKey != senderKey) {
      warn("A group session id already held from another device, refused");
      return false;
    }
    // The box's lock is needed even under _lock, since decryptRoomEvents uses the box without the
    // latter. Where both are held, _lock comes first; keep that order. A lower first index reads
    // more: holding 5, a copy from 2 replaces it, while one from 5 or 7 is refused.
    std::lock_guard boxLock(existing->boxLock);
    if (existing->box.firstKnownIndex() <= box.firstKnownIndex()) return false;
  }
  // The box is pickled here, before it is moved into the entry below.
  StoredInboundGroupSession meta{roomId, sessionId, senderKey, claimedEd25519, box.pickle(_pickleKey), forwarded,
                                 chain.dump()};
  _batch.inboundGroupSessions.push_back(meta);
  _inbound[{roomId, sessionId}] = std::make_shared<InboundEntry>(std::move(box), std::move(meta));
  return true;
}

// A room key that came directly from the device that made it, hence stored as not forwarded. A
// missing field throws and the event is dropped.
void OlmMachine::onRoomKey(const json& content, const std::string& senderKey, const std::string& claimedEd25519,
                           SyncCryptoOutput& out) {
  const auto* algorithm = str(content, "algorithm");
  if (!algorithm || *algorithm != kMegolmAlgorithm) {
    warn("Room key of an unsupported algorithm, ignored");
    return;
  }
  const auto roomId = need(content, "room_id");
  const auto sessionId = need(content, "session_id");
  auto box = InboundGroupSessionBox::fromSessionKey(need(content, "session_key"));
  // The id is derived from the key itself, so a key filed under another session's id is found out
  // here.
  if (box.id() != sessionId) throw CryptoError(CryptoErrorCode::BadInput, "room key under another session id");
  if (addInbound(std::move(box), roomId, senderKey, claimedEd25519, false, json::array())) {
    out.roomKeys.push_back({roomId, sessionId});
    cancelKeyRequest(roomId, sessionId);
  }
}

void OlmMachine::onForwardedRoomKey(const json& content, const std::string& sender, const std::string& senderKey,
                                    SyncCryptoOutput& out) {
  const auto* algorithm = str(content, "algorithm");
  if (!algorithm || *algorithm != kMegolmAlgorithm) return;
  const auto roomId = need(content, "room_id");
  const auto sessionId = need(content, "session_id");
  const auto originalKey = need(content, "sender_key");
  const auto claimedEd = need(content, "sender_claimed_ed25519_key");
  const auto* forwarder = deviceByCurve(senderKey);
  // First way in: a verified device of our own may send us any key, asked for or not.
  const bool ownVerified = forwarder && forwarder->userId == _userId && sender == _userId && forwarder->verified;
  bool asked = false;
  // Only a request reported as sent counts as asked.
  for (const auto& [_, r] : _keyRequests)
    if (r.roomId == roomId && r.sessionId == sessionId && r.sent) asked = true;
  // Second way in: we asked, and the answer comes from a known device of its sender that is either
  // ours, verified or not, or the very device that made the session. A third person's device is
  // refused even if it holds the key.
  const bool askedThisDevice =
      asked && forwarder && forwarder->userId == sender && (sender == _userId || forwarder->curve25519 == originalKey);
  if (!ownVerified && !askedThisDevice) {
    warn("Forwarded room key neither from a verified device of ours nor asked for, refused");
    return;
  }
  // An exported key carries no signature of its maker, so the original sender is only the
  // forwarder's word. The session is therefore stored as forwarded, which decryptRoomEvents passes
  // on to the caller.
  auto box = InboundGroupSessionBox::fromExport(need(content, "session_key"));
  if (box.id() != sessionId) throw CryptoError(CryptoErrorCode::BadInput, "forwarded key under another session id");
  json chain = json::array();
  // At most 32 entries are taken from the peer's list, which bounds what is stored; the forwarder
  // is then added, so the chain can reach 33.
  if (auto it = content.find("forwarding_curve25519_key_chain"); it != content.end() && it->is_array())
    for (const auto& k : *it)
      if (k.is_string() && chain.size() < 32) chain.push_back(k);
  chain.push_back(senderKey);
  if (addInbound(std::move(box), roomId, originalKey, claimedEd, true, chain)) {
    out.roomKeys.push_back({roomId, sessionId});
    cancelKeyRequest(roomId, sessionId);
  }
}

void OlmMachine::onKeyRequest(const json& event) {
  // The sender and the content were checked by receiveSyncChanges before this call.
  const auto& sender = event["sender"].get_ref<const std::string&>();
  const auto& content = event["content"];
  const auto action = need(content, "action");
  const auto requester = need(content, "requesting_device_id");
  const auto requestId = need(content, "request_id");
  // requestRoomKey writes to "*", all devices of our user, so our own request can come back to us.
  if (sender == _userId && requester == _deviceId) return;
  // Withdraws an answer still waiting for an Olm session. One already encrypted goes out.
  if (action == "request_cancellation") {
    std::erase_if(_waitingForSession, [&](const QueuedMessage& m) {
      return m.userId == sender && m.deviceId == requester && m.requestId == requestId;
    });
    return;
  }
  if (action != "request") return;
  const auto* body = obj(content, "body");
  if (!body) throw CryptoError(CryptoErrorCode::BadInput, "key request without body");
  const auto roomId = need(*body, "room_id");
  const auto sessionId = need(*body, "session_id");
  const auto* d = device(sender, requester);
  // Nothing is given to a device we do not know, but its user's list is queried, so that a later
  // request can be answered.
  if (!d || d->deleted) {
    warn("Key request from an unknown device, ignored");
    markUsersOutdated({sender});
    return;
  }
  auto* entry = inbound(roomId, sessionId);
  if (!entry) return;
  // A verified device of ours gets all we have, from the first index we hold.
  if (sender == _userId && d->verified) {
    std::uint32_t first = 0;
    {
      std::lock_guard boxLock(entry->boxLock);
      first = entry->box.firstKnownIndex();
    }
    answerKeyRequest(sender, requester, requestId, roomId, sessionId, first);
    return;
  }
  auto o = _outbound.find(roomId);
  // Any other device gets only the room's current outgoing session, and only if we shared it with
  // that device before. It starts at the index recorded then: shared at 5, it gets the key from 5,
  // not from 0.
  if (o != _outbound.end() && o->second->meta.sessionId == sessionId && o->second->sharedWith.contains(sender) &&
      o->second->sharedWith[sender].contains(requester) && o->second->sharedWith[sender][requester].is_number_unsigned()) {
    answerKeyRequest(sender, requester, requestId, roomId, sessionId,
                     o->second->sharedWith[sender][requester].get<std::uint32_t>());
    return;
  }
  warn("Key request neither from a verified device of ours nor for a session shared with it, ignored");
}

void OlmMachine::answerKeyRequest(const std::string& userId, const std::string& deviceId, const std::string& requestId,
                                  const std::string& roomId, const std::string& sessionId, std::uint32_t fromIndex) {
  auto* entry = inbound(roomId, sessionId);
  const auto* d = device(userId, deviceId);
  if (!entry || !d) return;
  json chain = json::array();
  try {
    // A chain that cannot be read is sent as empty; the key is still useful without it.
    chain = parseBounded(entry->meta.forwardingChain);
  } catch (const CryptoError&) {
  }
  std::string exported;
  {
    std::lock_guard boxLock(entry->boxLock);
    // A Megolm ratchet only runs forward, so nothing before our first known index can be exported:
    // asked from 2 while we hold from 4, the export starts at 4.
    exported = entry->box.exportAt(std::max(fromIndex, entry->box.firstKnownIndex()));
  }
  json content = {
      {"algorithm", kMegolmAlgorithm},
      {"room_id", roomId},
      {"sender_key", entry->meta.senderKey},
      {"session_id", sessionId},
      {"session_key", exported},
      {"sender_claimed_ed25519_key", entry->meta.claimedEd25519},
      {"forwarding_curve25519_key_chain", chain},
  };
  // The request's id travels with the answer so that a cancellation can find it. Without an Olm
  // session the answer stays in the list, and outgoingRequests claims a key for the device.
  _waitingForSession.push_back({userId, deviceId, "m.forwarded_room_key", content, requestId});
  if (hasOlmSession(d->curve25519)) flushQueuedForDevice(*d);
}

// True means that the message was taken, not that it was delivered: it may wait for an Olm session
// first. False means the device is unknown or deleted.
bool OlmMachine::queueEncryptedToDevice(const std::string& userId, const std::string& deviceId, const std::string& type,
                                        const json& content) {
  std::lock_guard lock(_lock);
  const auto* d = device(userId, deviceId);
  if (!d || d->deleted) return false;
  _waitingForSession.push_back({userId, deviceId, type, content, ""});
  if (hasOlmSession(d->curve25519)) flushQueuedForDevice(*d);
  flush();
  return true;
}

bool OlmMachine::requestRoomKey(const std::string& roomId, const std::string& sessionId, const std::string& senderKey,
                                const std::string& senderUserId, const std::string& senderDeviceId, bool again) {
  std::lock_guard lock(_lock);
  const StoredKeyRequest* asked = nullptr;
  for (const auto& [_, r] : _keyRequests)
    if (r.roomId == roomId && r.sessionId == sessionId) asked = &r;
  // Asked again, an unanswered request goes out once more under its own id, so that devices
  // which saw the first one treat it as the same request.
  if (asked && (!again || asked->cancel)) return false;
  StoredKeyRequest request =
      asked ? *asked : StoredKeyRequest{newRequestId(), roomId, sessionId, senderKey, false, false};
  json content = {
      {"action", "request"},
      {"body", {{"algorithm", kMegolmAlgorithm}, {"room_id", roomId}, {"sender_key", senderKey}, {"session_id", sessionId}}},
      {"requesting_device_id", _deviceId},
      {"request_id", request.requestId},
  };
  json messages = {{_userId, {{"*", content}}}};
  // Besides our own devices, the one that sent the message is asked when it belongs to someone
  // else. These are the devices whose answers onForwardedRoomKey accepts.
  if (!senderUserId.empty() && senderUserId != _userId && !senderDeviceId.empty())
    messages[senderUserId][senderDeviceId] = content;
  auto r = toDeviceRequest("m.room_key_request", messages);
  _inFlight[r.id] =
      std::make_unique<Pending>(Pending{RequestKind::ToDevice, r, {}, {}, {}, {request.requestId}, true, {}});
  _queue.push_back(r);
  _keyRequests[request.requestId] = request;
  // Stored before it is sent. If the program stops before the outcome is reported, the constructor
  // finds it unsent and asks again.
  _batch.keyRequests.push_back(request);
  flush();
  return true;
}

// Called once a key has come in: tells our other devices to stop answering and forgets the
// requests for that session.
void OlmMachine::cancelKeyRequest(const std::string& roomId, const std::string& sessionId) {
  for (auto it = _keyRequests.begin(); it != _keyRequests.end();) {
    if (it->second.roomId != roomId || it->second.sessionId != sessionId) {
      ++it;
      continue;
    }
    json content = {{"action", "request_cancellation"},
                    {"requesting_device_id", _deviceId},
                    {"request_id", it->second.requestId}};
    auto r = toDeviceRequest("m.room_key_request", {{_userId, {{"*", content}}}});
    _inFlight[r.id] = std::make_unique<Pending>(Pending{RequestKind::ToDevice, r, {}, {}, {}, {}, true, {}});
    _queue.push_back(r);
    // The id must be copied out before the erase, which destroys the entry and gives the next one
    // to go on with.
    _batch.droppedKeyRequests.push_back(it->first);
    it = _keyRequests.erase(it);
  }
}

// Returns the sessions that were added or that reach further back than before; those already held
// are left out. An entry that is refused does not stop the rest.
std::vector<RoomKeyInfo> OlmMachine::importRoomKeys(const json& exported) {
  std::lock_guard lock(_lock);
  std::vector<RoomKeyInfo> out;
  if (!exported.is_array()) return out;
  for (const auto& s : exported) {
    try {
      if (need(s, "algorithm") != kMegolmAlgorithm) continue;
      const auto roomId = need(s, "room_id");
      const auto sessionId = need(s, "session_id");
      const auto* claimed = obj(s, "sender_claimed_keys");
      const auto* ed = claimed ? str(*claimed, "ed25519") : nullptr;
      auto box = InboundGroupSessionBox::fromExport(need(s, "session_key"));
      if (box.id() != sessionId) continue;
      json chain = json::array();
      if (auto it = s.find("forwarding_curve25519_key_chain"); it != s.end() && it->is_array())
        for (const auto& k : *it)
          if (k.is_string() && chain.size() < 32) chain.push_back(k);
      // An export has no signature of the session's maker, so it is marked as forwarded. Without a
      // claimed Ed25519 key an empty one is stored, and its messages then do not count as coming
      // from a known device.
      if (addInbound(std::move(box), roomId, need(s, "sender_key"), ed ? *ed : "", true, chain)) {
        out.push_back({roomId, sessionId});
        cancelKeyRequest(roomId, sessionId);
      }
    } catch (const CryptoError& e) {
      warn(std::string("Imported room key refused: ") + e.what());
    }
  }
  flush();
  return out;
}

// To be called after each encryption and each change of sharedWith. The pickle and the list are
// written into a copy, so the entry's own meta keeps only the other fields current.
void OlmMachine::saveOutbound(const OutboundEntry& entry) {
  auto meta = entry.meta;
  meta.pickle = entry.box.pickle(_pickleKey);
  meta.sharedWith = entry.sharedWith.dump();
  _batch.outboundGroupSessions.push_back(std::move(meta));
}

// True when the next message must go out under a new key. With a limit of 100 messages, a count of
// 100 makes the 101st use a new one. People who join do not cause a rotation; they are given the
// current key from its present index. encryptRoomEvent does not check this, so shareRoomKey has to
// be called before sending.
bool OlmMachine::needsRotation(const OutboundEntry& entry, const std::set<std::string>& users,
                               const EncryptionSettings& settings) const {
  if (entry.meta.messageCount >= settings.rotationPeriodMsgs) return true;
  if (now() - entry.meta.createdMs >= settings.rotationPeriodMs) return true;
  for (const auto& [user, devices] : entry.sharedWith.items()) {
    if (!users.count(user)) return true;  // someone who holds the key left
    for (const auto& [id, _] : devices.items()) {
      const auto* d = device(user, id);
      if (!d || d->deleted) return true;  // a device that holds the key is gone
    }
  }
  return false;
}

// The next shareRoomKey starts a new session. The inbound copy is kept, so messages already sent
// under the old key stay readable here.
void OlmMachine::discardRoomKey(const std::string& roomId) {
  std::lock_guard lock(_lock);
  if (_outbound.erase(roomId)) _batch.droppedOutboundRooms.push_back(roomId);
  flush();
}

std::vector<OutgoingRequest> OlmMachine::shareRoomKey(const std::string& roomId, const std::vector<std::string>& users,
                                                      const EncryptionSettings& settings) {
  std::lock_guard lock(_lock);
  // A set, so a user listed twice is served once.
  const std::set<std::string> members(users.begin(), users.end());
  auto it = _outbound.find(roomId);
  if (it == _outbound.end() || needsRotation(*it->second, members, settings)) {
    auto box = OutboundGroupSessionBox::create();
    // Our own copy, to decrypt our messages and answer key requests.
    addInbound(InboundGroupSessionBox::fromSessionKey(box.sessionKey()), roomId, _curve,
               _ed, false, json::array());
    StoredOutboundGroupSession meta{roomId, box.id(), "", now(), 0, "{}"};
    auto entry = std::make_unique<OutboundEntry>(OutboundEntry{std::move(box), meta, json::object()});
    // Replaces the room's former session if there was one; the new one starts with an empty share
    // list, so all devices below are sent the key.
    it = _outbound.insert_or_assign(roomId, std::move(entry)).first;
  }
  auto& entry = *it->second;
  const auto sessionKey = entry.box.sessionKey();
  // The key is taken as it stands now, so its receivers can read from the next message on but
  // nothing sent before. The index is noted for later key requests.
  const auto index = entry.box.messageIndex();
  json roomKey = {
      {"algorithm", kMegolmAlgorithm},
      {"room_id", roomId},
      {"session_id", entry.meta.sessionId},
      {"session_key", sessionKey},
  };
  std::vector<OutgoingRequest> out;
  json messages = json::object();
  std::size_t count = 0;
  std::vector<std::pair<std::string, std::string>> shares;
  // Closes the current request and starts the next. Each request keeps the devices it served, so a
  // failure makes only those count as not having the key. The clear() brings the moved-from list
  // back to a defined state.
  auto emit = [&] {
    if (count == 0) return;
    auto r = toDeviceRequest("m.room.encrypted", messages);
    _inFlight[r.id] =
        std::make_unique<Pending>(Pending{RequestKind::ToDevice, r, {}, roomId, std::move(shares), {}, false, {}});
    out.push_back(r);
    messages = json::object();
    shares.clear();
    count = 0;
  };
  for (const auto& user : members) {
    auto u = _devices.find(user);
    // A user whose devices were never listed gets nothing now; a later call serves them once a
    // query has been answered.
    if (u == _devices.end()) continue;
    for (const auto& [id, d] : u->second) {
      if (d.deleted || (user == _userId && id == _deviceId)) continue;
      if (entry.sharedWith.contains(user) && entry.sharedWith[user].contains(id)) continue;
      if (!hasOlmSession(d.curve25519)) {
        // No key could be claimed for it yet: a later send claims again (after the back-off)
        // and shares the key it then holds.
        warn("No Olm session with a device (no one-time key): it gets the room key at a later send");
        continue;
      }
      messages[user][id] = olmEncrypt(d, "m.room_key", roomKey);
      // Recorded before the request is sent, so a call made meanwhile does not send the key again.
      // markRequestFailed takes the record back.
      entry.sharedWith[user][id] = index;
      shares.emplace_back(user, id);
      if (++count == kMessagesPerRequest) emit();
    }
  }
  // Sends the last, partly filled request; with none filled it does nothing.
  emit();
  saveOutbound(entry);
  flush();
  return out;
}

// Needs an outgoing session for the room and throws NoOutboundSession without one, so shareRoomKey
// comes first.
json OlmMachine::encryptRoomEvent(const std::string& roomId, const std::string& type, const json& content) {
  std::lock_guard lock(_lock);
  auto it = _outbound.find(roomId);
  if (it == _outbound.end()) throw CryptoError(CryptoErrorCode::NoOutboundSession, "the room key was not shared");
  auto& entry = *it->second;
  // The room id goes inside the encrypted part, where the receiver compares it with the room the
  // event came in.
  json payload = {{"type", type}, {"content", content}, {"room_id", roomId}};
  json out = {
      {"algorithm", kMegolmAlgorithm},
      {"sender_key", _curve},
      {"ciphertext", entry.box.encrypt(payload.dump())},
      {"session_id", entry.meta.sessionId},
      {"device_id", _deviceId},
  };
  // The relation is copied outside as well, because the server can group replies and edits only by
  // what it can read.
  if (content.is_object() && content.contains("m.relates_to")) out["m.relates_to"] = content["m.relates_to"];
  ++entry.meta.messageCount;
  // The ratchet moved on with the encryption. If the event left with the old state still in the
  // store, a restart would use the same message index twice, and receivers with a replay check
  // would refuse the second message.
  saveOutbound(entry);
  flush();
  return out;
}

DecryptedRoomEvent OlmMachine::decryptRoomEvent(const std::string& roomId, const json& event) {
  // A list of one, so both entry points share the same checks. An error recorded for the event is
  // thrown here.
  auto outcomes = decryptRoomEvents(roomId, {event});
  if (outcomes[0].error) throw *outcomes[0].error;
  return std::move(*outcomes[0].event);
}

// Three steps, so that many rooms can be decrypted at once on several threads: the checks and
// look-ups under the machine's lock, libolm's decryption (the bulk of the time) under each
// session's own lock only, then the replay check and the records under the machine's lock.
std::vector<DecryptOutcome> OlmMachine::decryptRoomEvents(const std::string& roomId, const std::vector<json>& events) {
  // Carries one event through the three steps. An error ends the work on that event alone. The
  // owner is a copy, as the device record may change while the lock is released.
  struct Work {
    std::shared_ptr<InboundEntry> entry;
    std::string sessionId;
    std::string ciphertext;
    std::string eventId;
    std::string sender;
    std::optional<StoredDevice> owner;
    std::optional<CryptoError> error;
    json payload;
    std::uint32_t index = 0;
  };
  std::vector<Work> work(events.size());
  std::unique_lock lock(_lock);
  // Holds back flush() until the records of the last step are made, for other threads too. When
  // calls overlap, the one that finishes last writes for all.
  ++_batchDepth;
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto& w = work[i];
    try {
      const json& event = events[i];
      const auto* content = obj(event, "content");
      if (!content) throw CryptoError(CryptoErrorCode::BadInput, "event without content");
      const auto* algorithm = str(*content, "algorithm");
      if (!algorithm || *algorithm != kMegolmAlgorithm)
        throw CryptoError(CryptoErrorCode::UnsupportedAlgorithm, "not a Megolm event");
      w.sessionId = need(*content, "session_id");
      w.ciphertext = need(*content, "ciphertext");
      if (const auto* id = str(event, "event_id")) w.eventId = *id;
      const auto* sender = str(event, "sender");
      if (!sender) throw CryptoError(CryptoErrorCode::BadInput, "event without sender");
      w.sender = *sender;
      w.entry = inboundShared(roomId, w.sessionId);
      if (!w.entry) throw CryptoError(CryptoErrorCode::MissingSession, "no key for session " + w.sessionId);
      // The field may be absent; if it is there it must agree with the session, whose recorded key
      // is the one that counts.
      if (const auto* claimedKey = str(*content, "sender_key"); claimedKey && *claimedKey != w.entry->meta.senderKey)
        throw CryptoError(CryptoErrorCode::WrongRecipient, "the event names another sender key than its session's");
      if (const auto* owner = deviceByCurve(w.entry->meta.senderKey)) w.owner = *owner;
      // A session whose device is unknown passes here, and the result then says that the device is
      // not known. Where the device is known, its user must be the event's sender.
      if (w.owner && w.owner->userId != w.sender)
        throw CryptoError(CryptoErrorCode::WrongRecipient, "the session belongs to another user than the sender");
    } catch (const CryptoError& e) {
      w.error = e;
    }
  }
  lock.unlock();  // (still held when the caller holds it: then this runs on one thread)

  for (auto& w : work) {
    if (w.error) continue;
    try {
      InboundGroupSessionBox::Decrypted decrypted;
      {
        // Events of one session wait for each other; those of different sessions can run side by
        // side.
        std::lock_guard boxLock(w.entry->boxLock);
        decrypted = w.entry->box.decrypt(w.ciphertext);
      }
      w.index = decrypted.index;
      w.payload = parseBounded(decrypted.plaintext);
      wipe(decrypted.plaintext);
      const auto* payloadRoom = str(w.payload, "room_id");
      // The room inside the encrypted part must match, or a message could be moved from one room
      // into another.
      if (!payloadRoom || *payloadRoom != roomId)
        throw CryptoError(CryptoErrorCode::WrongRoom, "the payload names another room");
      if (!str(w.payload, "type") || !obj(w.payload, "content"))
        throw CryptoError(CryptoErrorCode::BadInput, "payload without type or content");
    } catch (const CryptoError& e) {
      w.error = e;
    }
  }

  lock.lock();
  std::vector<DecryptOutcome> out;
  out.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto& w = work[i];
    if (!w.error) {
      auto& entry = *w.entry;
      // Read under the machine's lock, since the entry is shared by all calls that use the
      // session.
      if (!entry.seen) entry.seen = _store.messageIndexes(roomId, w.sessionId);
      auto used = entry.seen->find(w.index);
      // The same event may be decrypted again, another one with its index may not: if index 7 was
      // used by event A, A passes a second time and B is refused. Within one list the earlier
      // event wins. An event without an id passes only on an unused index and is not recorded.
      if (used != entry.seen->end() && used->second != w.eventId) {
        w.error = CryptoError(CryptoErrorCode::Replay, "message index already used by another event");
      } else if (used == entry.seen->end() && !w.eventId.empty()) {
        (*entry.seen)[w.index] = w.eventId;
        _batch.messageIndexes.push_back({roomId, w.sessionId, w.index, w.eventId});
      }
    }
    // There is one outcome for each event, in the order given, so callers can match them by
    // position.
    if (w.error) {
      out.push_back({std::nullopt, std::move(w.error)});
      continue;
    }
    DecryptedRoomEvent d;
    // The outer event is kept, with only its type and content replaced by the decrypted ones.
    d.event = events[i];
    d.event["type"] = std::move(w.payload["type"]);
    d.event["content"] = std::move(w.payload["content"]);
    d.senderKey = w.entry->meta.senderKey;
    d.claimedEd25519 = w.entry->meta.claimedEd25519;
    d.forwarded = w.entry->meta.forwarded;
    d.index = w.index;
    if (w.owner) {
      d.senderDeviceId = w.owner->deviceId;
      // The Ed25519 key claimed with the session must be that of the device on record; only then
      // does the device's verification count for the message.
      d.deviceKnown = w.owner->ed25519 == w.entry->meta.claimedEd25519;
      // The else branch is for our own messages: this device is not among the known ones, so it is
      // recognised by its Curve25519 key and our user id.
      d.verified = d.deviceKnown && w.owner->verified;
    } else if (w.entry->meta.senderKey == _curve && w.sender == _userId) {
      d.senderDeviceId = _deviceId;
      d.deviceKnown = d.verified = true;
    }
    out.push_back({std::move(d), std::nullopt});
  }
  // Done under the lock again; the flush then writes the message indexes, unless another call or a
  // Batch still holds it back.
  --_batchDepth;
  flush();
  return out;
}

}  // namespace brelo::matrix::crypto
