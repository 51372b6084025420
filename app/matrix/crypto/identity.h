#pragma once
// The account's crypto identity in the client: cross-signing keys, secret storage and key
// backup, on the crypto session. One per logged-in client, on the main thread.
//
// - `createRecoveryKey` makes the whole identity: cross-signing keys uploaded through
//   /keys/device_signing/upload (its interactive authentication raised on the client's
//   `uiaRequests`, which the application answers or cancels), this device signed with the
//   self-signing key (and the master key by this device), a backup version signed by the master
//   key and this device, a new default
//   secret storage key holding the three cross-signing secrets and the backup key, and every
//   room key backed up. It answers the recovery key; nothing of it is kept in the clear.
// - `restoreWithRecoveryKey` checks the key against the default key's description (CryptoError
//   BadInput for a malformed key, WrongKey for another key), reads the secrets (BadMac when
//   tampered), refuses cross-signing secrets that are not the published keys (BadSignature),
//   signs this device (and the master key and the backup's auth_data with this device), and
//   restores the backup (its room keys imported and the kept events they open decrypted in
//   place). Signing this device waits until its own keys are on the server.
// - The secrets this device holds are kept in the crypto store encrypted with the pickle key.
// - New room keys are backed up after each sync, to a version we trust only.

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/alive.h"
#include "kit/task.h"
#include "matrix/client.h"
#include "matrix/crypto/crypto_session.h"

namespace brelo::matrix::crypto {

struct CryptoState {
  bool connected = false;    // this device holds the identity's secrets
  bool initialized = false;  // the account has an identity (cross-signing and the backup secret)
};

class CryptoIdentity {
 public:
  CryptoIdentity(Client& client, CryptoSession& session, CryptoStore& store, std::string pickleKey);
  ~CryptoIdentity();
  CryptoIdentity(const CryptoIdentity&) = delete;
  CryptoIdentity& operator=(const CryptoIdentity&) = delete;

  kit::Task<CryptoState> cryptoState();
  kit::Task<std::string> createRecoveryKey();
  kit::Task<void> restoreWithRecoveryKey(std::string recoveryKey);
  // Whether `text` (a recovery key, or the passphrase the default key was made from) unlocks
  // the account's secret storage: the default key's check passes and the master key's secret
  // opens with it. Nothing is kept, signed or restored; false on any failure.
  kit::Task<bool> checkRecoveryKey(std::string text);

  // Key backup. `restoreBackup` imports every backed-up key (answers how many were imported);
  // `fetchBackedUpKey` one session on demand (false when the backup has none); `backUpNewKeys`
  // uploads the kept sessions not yet in the current version (answers how many).
  kit::Task<int> restoreBackup();
  kit::Task<bool> fetchBackedUpKey(std::string roomId, std::string sessionId);
  kit::Task<int> backUpNewKeys();
  // The current backup version is signed by a key we trust (false also when there is none).
  kit::Task<bool> isBackupTrusted();

  // Our master public key, when this device holds the identity.
  std::optional<std::string> masterPublicKey();
  // A user's published identity (a changed master key is told on `masterKeyChanged`).
  kit::Task<std::optional<struct UserIdentity>> identityOf(std::string userId);
  // Signs one of our devices with the self-signing key (CryptoError BadInput when this device
  // does not hold it or the device is unknown).
  kit::Task<void> signOwnDevice(std::string deviceId);
  // Signs another user's master key with our user-signing key, when it is still `masterKey`
  // (CryptoError BadSignature otherwise).
  kit::Task<void> signUser(std::string userId, std::string masterKey);

  // Secret sharing between our own devices: asks our other devices for the cross-signing and
  // backup secrets (m.secret.request). An m.secret.send is taken only Olm-encrypted, from one
  // of our own verified devices, in answer to a request of ours, and when the secret is the
  // published key (or the current backup's); the other devices are then told to cancel.
  // Requests from our own verified devices are answered over Olm with the secrets we hold.
  kit::Task<void> requestSecrets();
  Stream<std::string> secretReceived;  // the secret's name

  // Master key changes of users seen in /keys/query answers (the user's identity was another).
  Stream<std::string> masterKeyChanged;

 private:
  kit::Task<std::optional<nlohmann::json>> accountData(std::string type);
  kit::Task<nlohmann::json> call(Request request);
  kit::Task<std::optional<struct UserIdentity>> queryIdentity(std::string userId);
  void keepSecret(const std::string& name, const std::string& value);
  std::optional<std::string> keptSecret(const std::string& name);
  kit::Task<std::optional<struct BackupVersion>> currentBackup();
  kit::Task<void> signThisDevice(const class CrossSigningIdentity& identity);
  kit::Task<void> waitForOwnKeys();
  kit::Task<void> signMasterWithDevice(nlohmann::json master);
  kit::Task<void> signBackupWithDevice();

  Client& _client;
  CryptoSession& _session;
  CryptoStore& _store;
  std::string _pickleKey;
  void onToDevice(const ToDeviceEvent& received);
  kit::Task<void> acceptSecret(std::string name, std::string secret, std::string fromDevice);
  kit::Task<void> sendToOurDevices(std::string type, nlohmann::json content);
  std::map<std::string, std::string> _secretRequests;  // request id → secret name

  Subscription _syncDone;
  Subscription _toDevice;
  bool _backingUp = false;
  std::string _untrustedVersion;  // told once per version
  kit::Alive _life;
};

}  // namespace brelo::matrix::crypto
