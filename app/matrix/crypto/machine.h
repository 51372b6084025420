#pragma once
// The crypto machine: end-to-end encryption without I/O. Sync changes go in (to-device events,
// device list changes, one-time key counts); the requests it wants sent come out
// (`outgoingRequests`, `missingSessions`, `shareRoomKey`), and the caller hands each answer
// back with `markRequestAsSent` (or `markRequestFailed`). Room events are encrypted and
// decrypted in place. Every change is written to the CryptoStore before a call returns.
//
// Rules it keeps:
// - A device is kept only when its keys are signed by its own Ed25519 key, under the user and
//   device id they are listed for; a known device id that comes back with another Ed25519 key
//   is refused (the old keys stay) and logged.
// - Room keys are shared with every device of every member (verified or not), never with our
//   own device; the outbound session rotates after the room's rotation period or message
//   count, and as soon as a user it was shared with is no longer among the members or one of
//   its devices is gone.
// - An Olm payload is accepted only for our user and our Ed25519 key, from the event's sender,
//   and with the sender device's own Ed25519 key when the device is known. A normal message
//   no session decrypts marks the session wedged: a new session is made and an m.dummy sent
//   (at most once an hour per device).
// - A Megolm payload must name the room the event came in; a message index already used by
//   another event is refused.
// - Key requests are answered only for our own verified devices (from the first known index)
//   or for a device the session was shared with (from the index it had then). Forwarded keys
//   are accepted only from our own verified devices or in answer to a request we sent.
//
// Thread use: every public call takes the machine's lock, so heavy calls can run on workers;
// `decryptRoomEvents` lets go of it during libolm's decryption (each session has its own lock),
// so several rooms decrypt at once on several threads.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/crypto_store.h"
#include "matrix/crypto/olm.h"

namespace brelo::matrix::crypto {

inline constexpr const char* kOlmAlgorithm = "m.olm.v1.curve25519-aes-sha2";
inline constexpr const char* kMegolmAlgorithm = "m.megolm.v1.aes-sha2";

enum class RequestKind { KeysUpload, KeysQuery, KeysClaim, ToDevice };

struct OutgoingRequest {
  std::string id;
  RequestKind kind = RequestKind::ToDevice;
  Request request;
};

// The room's m.room.encryption settings that drive rotation.
struct EncryptionSettings {
  std::int64_t rotationPeriodMs = 604'800'000;  // one week
  std::int64_t rotationPeriodMsgs = 100;
  // Reads rotation_period_ms and rotation_period_msgs; wrong types and out-of-range values
  // keep the defaults.
  static EncryptionSettings fromContent(const nlohmann::json& content);
};

struct SyncCryptoInput {
  std::vector<nlohmann::json> toDevice;  // raw to-device events
  std::vector<std::string> changedUsers;  // device_lists.changed
  std::vector<std::string> leftUsers;     // device_lists.left
  std::optional<std::int64_t> signedCurve25519Count;  // device_one_time_keys_count
  std::optional<std::vector<std::string>> unusedFallbackKeyTypes;
};

struct RoomKeyInfo {
  std::string roomId;
  std::string sessionId;
  bool operator==(const RoomKeyInfo&) const = default;
};

// A to-device event as the machine passes it on. `olm` is set only for an event this machine
// decrypted from an Olm session: the Curve25519 key of that session, and the id of the known
// device that holds it ("" when none does). Nothing in `event` itself (a "sender_key" or
// "sender_device" field put there by the sender or the server) ever says it came over Olm.
struct ToDeviceEvent {
  struct OlmOrigin {
    std::string senderKey;
    std::string senderDevice;
  };
  nlohmann::json event;  // plain: as it came; decrypted: the payload (type, content, sender, keys)
  std::optional<OlmOrigin> olm;
};

struct SyncCryptoOutput {
  // The to-device events for the application, plain and decrypted. Events that fail
  // decryption or the payload checks are dropped (and logged).
  std::vector<ToDeviceEvent> toDevice;
  // Room keys that arrived: events of these sessions can now be decrypted.
  std::vector<RoomKeyInfo> roomKeys;
};

struct DecryptedRoomEvent {
  nlohmann::json event;  // the outer event with the payload's type and content
  std::string senderKey;
  std::string claimedEd25519;
  std::string senderDeviceId;  // "" when no known device of the sender holds the key
  bool deviceKnown = false;    // a device of the sender with both keys of the session
  bool verified = false;       // that device is verified here
  bool forwarded = false;      // the key came forwarded or from a backup
  std::uint32_t index = 0;
};

struct DecryptOutcome {
  std::optional<DecryptedRoomEvent> event;
  std::optional<CryptoError> error;
};

class OlmMachine {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds since the epoch
  using Logger = std::function<void(const std::string&)>;

  // Loads the account from `store` (pickled with `pickleKey`), or creates one and stores it.
  // A store kept for another user or device is emptied first. Throws CryptoError Olm when the
  // stored account does not open with the key.
  OlmMachine(std::string userId, std::string deviceId, CryptoStore& store, std::string pickleKey,
             Clock clock = {}, Logger logger = {});
  ~OlmMachine();
  OlmMachine(const OlmMachine&) = delete;
  OlmMachine& operator=(const OlmMachine&) = delete;

  const std::string& userId() const { return _userId; }
  const std::string& deviceId() const { return _deviceId; }
  std::string curve25519() const;
  std::string ed25519() const;
  // Our signed device keys, as uploaded.
  nlohmann::json deviceKeys() const;
  // The server acknowledged our device keys (kept across restarts).
  bool deviceKeysUploaded() const;
  // `object` with this device's signature added (its canonical form without `signatures` and
  // `unsigned`, under our user and "ed25519:<device id>"); other signatures are kept.
  nlohmann::json signWithDevice(nlohmann::json object) const;

  // --- Sync ------------------------------------------------------------------------------------
  SyncCryptoOutput receiveSyncChanges(const SyncCryptoInput& input);
  // Users whose devices we must know (members of encrypted rooms); new ones are queried.
  void updateTrackedUsers(const std::vector<std::string>& users);
  // Marks tracked users outdated (answer of /keys/changes after a restart).
  void markUsersOutdated(const std::vector<std::string>& users);
  // The sync token whose device list changes the machine has seen (kept in its store), so a
  // start can ask /keys/changes for what it missed.
  std::optional<std::string> syncToken();
  void setSyncToken(const std::string& token);
  bool isTracked(const std::string& userId) const;
  bool isOutdated(const std::string& userId) const;
  // A query of devices has been handed out and not yet marked sent or failed.
  bool keysQueryInFlight() const;

  // --- Requests ----------------------------------------------------------------------------------
  // Key uploads, queries of outdated users, claims for wedged sessions and key answers, and
  // queued to-device messages (key requests, answers, dummies). A request is handed out once
  // until it is marked sent or failed.
  std::vector<OutgoingRequest> outgoingRequests();
  // A /keys/claim for the devices of `users` without an Olm session (none when all have one).
  // A device whose last claim came back without a key is left out until its back-off ends
  // (5 s, doubled at each failure up to 10 min); a claim that brings a session ends it.
  std::optional<OutgoingRequest> missingSessions(const std::vector<std::string>& users);
  // Whether `missingSessions` would claim for some device of `users` now.
  bool sessionsMissing(const std::vector<std::string>& users);
  // The to-device requests sharing the room's outbound session (made or rotated as needed)
  // with every device of `users` that does not hold it yet.
  std::vector<OutgoingRequest> shareRoomKey(const std::string& roomId, const std::vector<std::string>& users,
                                            const EncryptionSettings& settings);
  void markRequestAsSent(const std::string& requestId, const nlohmann::json& response);
  void markRequestFailed(const std::string& requestId);

  // --- Room events -------------------------------------------------------------------------------
  // The m.room.encrypted content for an event; CryptoError NoOutboundSession when the room's
  // key was not shared first. m.relates_to stays in the clear.
  nlohmann::json encryptRoomEvent(const std::string& roomId, const std::string& type, const nlohmann::json& content);
  // Throws CryptoError: MissingSession, UnknownIndex, Replay, WrongRoom, UnsupportedAlgorithm,
  // BadInput or Olm.
  DecryptedRoomEvent decryptRoomEvent(const std::string& roomId, const nlohmann::json& event);
  // Keeps what the machine's calls change (from any thread) until it ends, then stores it in
  // one transaction: many rooms decrypted at once, a whole sync.
  class Batch {
   public:
    explicit Batch(OlmMachine& machine);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    OlmMachine& _machine;
  };
  // Many events of one room, stored in one transaction; each fails alone.
  std::vector<DecryptOutcome> decryptRoomEvents(const std::string& roomId, const std::vector<nlohmann::json>& events);
  // Drops a room's outbound session: the next share makes a new one.
  void discardRoomKey(const std::string& roomId);

  // --- Key requests -------------------------------------------------------------------------------
  // Queues an m.room_key_request for a session that is missing (or known only from a later
  // index) to our other devices and to the session's sending device; once per session until
  // answered. False when already asked, unless `again`: an unanswered request is then sent once
  // more with its first request id.
  bool requestRoomKey(const std::string& roomId, const std::string& sessionId, const std::string& senderKey,
                      const std::string& senderUserId, const std::string& senderDeviceId, bool again = false);
  bool hasInboundSession(const std::string& roomId, const std::string& sessionId);
  // A kept session in the export form (room_id, session_id, sender_key, sender_claimed_keys,
  // forwarding chain, session_key from its first known index) with "first_message_index";
  // nothing when unknown. For backups: a secret, never logged.
  std::optional<nlohmann::json> exportRoomKey(const std::string& roomId, const std::string& sessionId);
  std::vector<RoomKeyInfo> inboundSessions();
  // Imports exported keys (a backup): the same checks as a forwarded key, trusted by the caller.
  std::vector<RoomKeyInfo> importRoomKeys(const nlohmann::json& exportedSessions);

  // Queues an Olm-encrypted to-device message for a known device (a session is claimed first
  // when there is none); it goes out with the next requests. False for an unknown device.
  bool queueEncryptedToDevice(const std::string& userId, const std::string& deviceId, const std::string& type,
                              const nlohmann::json& content);

  // --- Devices -------------------------------------------------------------------------------------
  std::vector<StoredDevice> devicesOf(const std::string& userId) const;
  void setDeviceVerified(const std::string& userId, const std::string& deviceId, bool verified);

 private:
  struct OlmEntry;
  struct InboundEntry;
  struct OutboundEntry;
  struct Pending;
  struct QueuedMessage;

  void flush();
  std::int64_t now() const;
  std::string newRequestId();
  void warn(const std::string& message) const;

  // Keys
  std::optional<OutgoingRequest> uploadRequest();
  void onUploaded(const nlohmann::json& response);
  void onQueried(const std::vector<std::string>& users, const nlohmann::json& response);
  void updateUserDevices(const std::string& userId, const nlohmann::json& devices);
  std::optional<StoredDevice> checkDevice(const std::string& userId, const std::string& deviceId,
                                          const nlohmann::json& keys);
  void onClaimed(const nlohmann::json& response, const std::vector<std::pair<std::string, std::string>>& asked);
  bool sessionFromClaimedKey(const std::string& userId, const std::string& deviceId, const nlohmann::json& keys);
  bool mayClaim(const std::string& curveKey) const;
  std::map<std::string, std::set<std::string>> devicesToClaim(const std::vector<std::string>& users);
  const StoredDevice* deviceByCurve(const std::string& curveKey) const;
  const StoredDevice* device(const std::string& userId, const std::string& deviceId) const;
  OutgoingRequest claimRequest(const std::map<std::string, std::set<std::string>>& devices);

  // Olm
  std::vector<OlmEntry>& olmSessionsOf(const std::string& senderKey);
  void saveOlm(OlmEntry& entry);
  nlohmann::json olmEncrypt(const StoredDevice& device, const std::string& type, const nlohmann::json& content);
  bool hasOlmSession(const std::string& curveKey);
  std::optional<nlohmann::json> decryptToDevice(const nlohmann::json& event, SyncCryptoOutput& out);
  nlohmann::json olmDecrypt(const std::string& sender, const nlohmann::json& content);
  void handleDecrypted(const nlohmann::json& payload, const std::string& senderKey, SyncCryptoOutput& out);
  void flushQueuedForDevice(const StoredDevice& device);

  // Megolm
  InboundEntry* inbound(const std::string& roomId, const std::string& sessionId);
  std::shared_ptr<InboundEntry> inboundShared(const std::string& roomId, const std::string& sessionId);
  bool addInbound(InboundGroupSessionBox box, const std::string& roomId, const std::string& senderKey,
                  const std::string& claimedEd25519, bool forwarded, const nlohmann::json& chain);
  void onRoomKey(const nlohmann::json& content, const std::string& senderKey, const std::string& claimedEd25519,
                 SyncCryptoOutput& out);
  void onForwardedRoomKey(const nlohmann::json& content, const std::string& sender, const std::string& senderKey,
                          SyncCryptoOutput& out);
  void onKeyRequest(const nlohmann::json& event);
  void answerKeyRequest(const std::string& userId, const std::string& deviceId, const std::string& requestId,
                        const std::string& roomId, const std::string& sessionId, std::uint32_t fromIndex);
  void cancelKeyRequest(const std::string& roomId, const std::string& sessionId);
  void saveOutbound(const OutboundEntry& entry);
  bool needsRotation(const OutboundEntry& entry, const std::set<std::string>& users,
                     const EncryptionSettings& settings) const;
  OutgoingRequest toDeviceRequest(const std::string& type, const nlohmann::json& messages);

  mutable std::recursive_mutex _lock;
  std::string _userId;
  std::string _deviceId;
  CryptoStore& _store;
  std::string _pickleKey;
  Clock _clock;
  Logger _logger;

  OlmAccountBox _account;
  std::string _curve;  // our identity keys, read once
  std::string _ed;
  bool _deviceKeysUploaded = false;
  std::optional<std::int64_t> _serverOtkCount;
  bool _fallbackNeeded = false;
  CryptoBatch _batch;

  std::map<std::string, std::map<std::string, StoredDevice>> _devices;  // user → id → device
  std::map<std::string, std::pair<std::string, std::string>> _byCurve;  // Curve25519 key → (user, device)
  std::map<std::string, bool> _tracked;                                // user → outdated
  std::set<std::string> _requeryAfterAnswer;  // changed while a query was in flight
  std::map<std::string, std::vector<OlmEntry>> _olm;                   // sender key → sessions
  std::map<std::pair<std::string, std::string>, std::shared_ptr<InboundEntry>> _inbound;
  std::map<std::string, std::unique_ptr<OutboundEntry>> _outbound;     // room → session
  std::map<std::string, std::int64_t> _wedged;        // curve key → when recovery was last tried
  std::set<std::string> _wedgedPending;               // curve keys waiting for a new session
  struct ClaimBackoff {
    int failures = 0;
    std::int64_t nextMs = 0;
  };
  std::map<std::string, ClaimBackoff> _claimBackoff;  // curve key → when it may be claimed again
  std::vector<QueuedMessage> _waitingForSession;      // encrypted to-device messages waiting for a claim
  std::map<std::string, StoredKeyRequest> _keyRequests;  // request id → our request
  std::vector<OutgoingRequest> _queue;                   // to-device requests ready to hand out
  std::map<std::string, std::unique_ptr<Pending>> _inFlight;
  std::uint64_t _requestCounter = 0;
  int _batchDepth = 0;  // open batches (and decryptRoomEvents): flushes wait for the last
};

}  // namespace brelo::matrix::crypto
