#pragma once
// End-to-end encryption in the client: the crypto machine driven through the client's sync
// stage, transport and send path. One per logged-in client, on the main thread; heavy work
// (sharing a room key with many devices, decrypting a backlog) runs on the kit's workers while
// the machine's own lock keeps it whole.
//
// - Sync: to-device events, device list changes and key counts reach the machine before any
//   room event; room events are decrypted before the room model sees them, up to a budget per
//   sync; past it (a first sync of a big account) they are decrypted in place on a worker just
//   after the sync is applied. An event that cannot
//   be decrypted stays in the timeline as it came (type m.room.encrypted, its session id in the
//   content) with the reason under unsigned["fr.levarlette.e2ee"]; when its key arrives later
//   (a room key, a forwarded key or an import) it is decrypted in place, in the model and in
//   the store. Decrypted events carry under the same key the sending device, whether it is
//   known and verified, and whether the key came forwarded. A server cannot forge that record:
//   the key is stripped from every event that was not decrypted here.
// - Sends into encrypted rooms go through Megolm, never around it: the full member list is
//   loaded once, their devices queried, missing Olm sessions claimed, the room key shared with
//   every device (verified or not), then the event is encrypted. Devices that become known
//   during those steps (a query another step sent, answered meanwhile) get another round of
//   claim and share before the event leaves; a device for which no key could be claimed is
//   claimed again at a later send, after its back-off.
// - The machine's requests (key uploads, queries, claims, to-device messages) are sent after
//   every sync and before every encrypted send.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/alive.h"
#include "kit/task.h"
#include "matrix/client.h"
#include "matrix/crypto/machine.h"

namespace brelo::matrix::crypto {

// The key of the record a decrypted or undecryptable event carries in its unsigned data.
inline constexpr const char* kE2eeRecord = "fr.levarlette.e2ee";

struct EncryptedUpload {
  nlohmann::json file;  // the "file" object of the event: url, v, key, iv, hashes
};

// Lets the machine's jobs on the workers run only while their session lives (crypto_session.cpp).
struct CryptoWorkerGate;

class CryptoSession : public SyncStage {
 public:
  // `client` must be logged in. Becomes its sync stage and the encryptor of its sends; both are
  // removed when the session ends. `store` must outlive the session, and only the session: once
  // it has ended, nothing it started touches the store (a job on a worker is waited for).
  CryptoSession(Client& client, CryptoStore& store, std::string pickleKey);
  ~CryptoSession() override;
  CryptoSession(const CryptoSession&) = delete;
  CryptoSession& operator=(const CryptoSession&) = delete;

  OlmMachine& machine() { return *_machine; }

  // The sync's to-device events, plain and decrypted (`olm` set only for the latter), after the
  // sync that brought them is applied.
  Stream<ToDeviceEvent> decryptedToDevice;

  void receivePreamble(const SyncPreamble& preamble, StoreBatch& batch) override;
  // The sync's first encrypted room events (up to the budget) are decrypted here, on a worker;
  // `roomEvent` then only takes their outcome, so the main thread decrypts nothing.
  kit::Task<void> prepareRoomEvents(const nlohmann::json& answer) override;
  std::optional<Event> roomEvent(const Event& event) override;

  // Sends everything the machine asks for, until it asks for nothing more.
  kit::Task<void> sendOutgoingRequests();
  // The one sender of to-device messages in the clear (verification steps, secret requests):
  // `content` to each of `devices` ("*": all) of `userId`, under a fresh transaction id. Nothing
  // is sent for no device. Throws the server's error; kit::Cancelled when `cancel` fires.
  kit::Task<void> sendToDevices(std::string type, std::string userId, std::vector<std::string> devices,
                                nlohmann::json content, kit::Cancellation cancel);
  // Marks outdated the users whose devices changed between the machine's last sync and the
  // client's (/keys/changes): what a stop between the two saves missed. Called at start.
  kit::Task<void> catchUpDeviceLists();
  // The m.room.encrypted content of an event for the room (the key shared first as needed).
  kit::Task<nlohmann::json> encrypt(std::string roomId, std::string type, nlohmann::json content);
  // Decrypts in place the kept events of these sessions; answers how many became readable.
  kit::Task<int> retryUndecryptable(std::vector<RoomKeyInfo> keys);
  // Asks our other devices (and the sending device) for the key of an undecryptable event;
  // false when it is not one, or it was asked already (unless `again`: an unanswered request
  // is then sent once more).
  bool requestKey(const Event& event, bool again = false);
  // Imports exported room keys (a backup) and decrypts what they open.
  kit::Task<int> importRoomKeys(nlohmann::json exported);

  // Encrypted attachments: the bytes are encrypted, uploaded, and the "file" object answered;
  // a download is checked against its hash before it is decrypted (CryptoError HashMismatch).
  kit::Task<EncryptedUpload> uploadEncrypted(std::string bytes, std::string fileName);
  kit::Task<std::string> downloadEncrypted(nlohmann::json file);

  // How many events of one sync are decrypted before the sync is applied (on a worker, so that
  // listeners are told of them readable); the others are decrypted in place on a worker just after.
  void setSyncDecryptBudget(int events) { _syncDecryptBudget = events; }

 private:
  kit::Task<nlohmann::json> send(const OutgoingRequest& request);
  void afterSync(const SyncChanges& changes);
  void trackRoom(const std::string& roomId);
  // Whether the room keeps encrypted events never tried here (history, past the sync budget).
  bool hasFreshEvents(const std::string& roomId);
  // Decrypts the kept encrypted events that `wanted` picks (by event and session id) and puts
  // them in place, decrypted or with the reason; answers how many became readable.
  kit::Task<int> decryptInPlace(std::string roomId, std::function<bool(const Event&, const std::string&)> wanted);

  Client& _client;
  std::shared_ptr<OlmMachine> _machine;
  std::set<std::string> _membersLoaded;
  std::vector<RoomKeyInfo> _arrivedKeys;  // keys of this sync, retried once it is applied
  std::vector<ToDeviceEvent> _decryptedToDevice;
  std::unique_ptr<OlmMachine::Batch> _stageBatch;  // open from the preamble to the end of the sync
  Subscription _syncDone;
  Subscription _timelineChanged;
  std::set<std::string> _scanning;  // rooms whose history is being decrypted
  int _syncDecryptBudget = 100;
  // The outcomes of this sync's events decrypted ahead (room id, "\n", event id → the event's
  // JSON, decrypted with our record, or as it came with the reason).
  std::map<std::string, nlohmann::json> _prepared;
  kit::Alive _life;
  std::shared_ptr<CryptoWorkerGate> _gate;
};

}  // namespace brelo::matrix::crypto
