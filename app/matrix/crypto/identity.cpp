/*
 * Creates, restores and shares the account's cross-signing secrets and room key backup, and signs
 * devices, other users and the backup with them. Secrets come in three ways: made by
 * createRecoveryKey, read from the account's secret storage with the recovery key, or sent by a
 * verified device of ours in answer to requestSecrets. Each way ends in keepSecret, which encrypts
 * them into the crypto store, and later steps read them back through keptSecret. Backup uploads
 * run after a sync, once the backup secret is kept, and marks in the same store remember which
 * sessions a backup version already holds. Steps take a life token and check it after waiting,
 * because the object may have ended meanwhile.
 */
#include "matrix/crypto/identity.h"

#include "kit/clock.h"
#include "kit/main_loop.h"
#include "kit/worker.h"
#include "matrix/crypto/codec.h"
#include "matrix/crypto/cross_signing.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/key_backup.h"
#include "matrix/crypto/secret_storage.h"
#include "matrix/json_read.h"
#include "matrix/log.h"
#include "matrix/matrix_error.h"
#include "matrix/percent_encoding.h"

namespace brelo::matrix::crypto {

using nlohmann::json;

namespace {

// `rest` is pasted into the path as it is, so callers percent-encode its variable parts first.
// `endpoint` keeps the placeholder form: for backup version "7" the path ends in
// room_keys/version/7 while the endpoint stays room_keys/version/{version}.
Request clientRequest(std::string method, const std::string& rest, std::string endpoint,
                      std::optional<json> body = std::nullopt) {
  Request r;
  r.method = std::move(method);
  r.path = "/_matrix/client/v3/" + rest;
  r.endpoint = std::move(endpoint);
  // Without a body the content type stays unset too, as for the GET requests.
  if (body) {
    r.body = body->dump();
    r.contentType = "application/json";
  }
  return r;
}

// This list drives several rules at once: which secrets are requested, which ones another device
// may be given, which ones a restore insists on, and which ones must be kept for the state to
// count as connected. A name added here changes all four.
const char* const kCachedSecrets[] = {kSecretMaster, kSecretSelfSigning, kSecretUserSigning, kSecretBackup};

std::string cacheKey(const std::string& name) { return "identity.secret." + name; }
// The backup version is part of the key, so a new version starts with no session marked and
// everything is uploaded again. Version "3", room "!a:x" and session "S" give
// "identity.backup.3.!a:x|S".
std::string backedUpKey(const std::string& version, const RoomKeyInfo& k) {
  return "identity.backup." + version + "." + k.roomId + "|" + k.sessionId;
}

// Secret values are unpadded base64 of raw bytes.
std::string rawSecret(const std::string& value) {
  // The decoder's own error is replaced, so callers see one BadInput whose message says what was
  // being read, without the value.
  try {
    return base64Decode(value);
  } catch (const CryptoError&) {
    throw CryptoError(CryptoErrorCode::BadInput, "a stored secret is not base64");
  }
}

}  // namespace

// Hooks this object to the session's to-device stream and to the end of each sync. The second hook
// starts a key backup, which is how room keys received during normal use reach the server.
CryptoIdentity::CryptoIdentity(Client& client, CryptoSession& session, CryptoStore& store, std::string pickleKey)
    : _client(client), _session(session), _store(store), _pickleKey(std::move(pickleKey)) {
  _toDevice = _session.decryptedToDevice.listen([this](const ToDeviceEvent& event) { onToDevice(event); });
  _syncDone = _client.syncDone.listen([this](const SyncChanges&) {
    // One backup runs at a time: a sync that ends during a long upload starts no second one, which
    // would export and send the same unmarked sessions again.
    if (_backingUp || !keptSecret(kSecretBackup)) return;
    _backingUp = true;
    // The object and the token are passed as arguments rather than captured: a coroutine copies
    // its parameters into its frame, whereas the captures of this temporary lambda would be gone
    // by the time it resumes.
    kit::spawn(
        [](CryptoIdentity* self, kit::AliveToken alive) -> kit::Task<void> {
          try {
            co_await self->backUpNewKeys();
          } catch (const kit::Cancelled&) {
            // Leaves without touching `self`, which may no longer exist when the wait is
            // cancelled.
            co_return;
          } catch (const std::exception& e) {
            // A failed backup is only logged. The flag is cleared below, so the next sync tries
            // again, and the sessions are still unmarked.
            log(LogLevel::Warning, std::string("[e2ee] Key backup failed: ") + e.what());
          }
          // Checked again before `self` is written, because a failure can also be caught after the
          // object has ended.
          alive.check();
          self->_backingUp = false;
        }(this, _life.token()),
        "key backup");
  });
}

// Ends the token that the pending steps hold, so they stop at their next check instead of going on
// with members that are gone.
CryptoIdentity::~CryptoIdentity() { _life.end(); }

// --- Secret sharing ----------------------------------------------------------------------------

kit::Task<void> CryptoIdentity::sendToOurDevices(std::string type, json content) {
  auto alive = _life.token();
  // "*" addresses all devices of our own user. These messages travel in the clear, so the content
  // may name a secret but must not hold its value.
  std::vector<std::string> everyDevice{"*"};
  co_await _session.sendToDevices(std::move(type), _client.userId(), std::move(everyDevice), std::move(content),
                                  alive.cancellation());
  alive.check();
}

// Asks our other devices for the secrets not kept here. The answers do not come back through this
// task: they reach onToDevice, which matches them by request id. Calling it again sends a fresh id
// for what is still missing, and earlier ids remain acceptable.
kit::Task<void> CryptoIdentity::requestSecrets() {
  auto alive = _life.token();
  for (const char* name : kCachedSecrets) {
    if (keptSecret(name)) continue;
    const auto requestId = base64Encode(randomBytes(12), true);
    // Recorded before sending, so an answer that arrives while the send is still being awaited
    // finds its request.
    _secretRequests[requestId] = name;
    json content = {{"name", name},
                    {"action", "request"},
                    {"requesting_device_id", _client.deviceId()},
                    {"request_id", requestId}};
    co_await sendToOurDevices("m.secret.request", content);
    alive.check();
  }
}

// Handles both sides of secret sharing: it answers requests from our verified devices, and takes
// in secrets that this device asked for. Everything else on the stream is ignored.
void CryptoIdentity::onToDevice(const ToDeviceEvent& received) {
  const auto& event = received.event;
  const auto type = stringAt(event, "type");
  if (type != "m.secret.request" && type != "m.secret.send") return;
  auto content = objectAt(event, "content");
  if (!content || stringAt(event, "sender") != _client.userId()) return;  // only our own devices
  // Looked up at the moment of use, so a device that lost its verification or left the server's
  // list since the request was made no longer counts.
  auto verifiedDevice = [&](const std::string& deviceId) {
    for (const auto& d : _session.machine().devicesOf(_client.userId()))
      if (d.deviceId == deviceId && d.verified && !d.deleted) return true;
    return false;
  };
  if (type == "m.secret.request") {
    const auto device = stringAt(*content, "requesting_device_id");
    const auto name = stringAt(*content, "name");
    // Cancellations end here, and so does a request naming this device, since ours are addressed
    // to all of the account's devices.
    if (stringAt(*content, "action") != "request" || device == _client.deviceId()) return;
    // The requested name becomes part of a store key, so it is limited to the known secrets before
    // anything is read.
    if (std::find(std::begin(kCachedSecrets), std::end(kCachedSecrets), name) == std::end(kCachedSecrets)) return;
    if (!verifiedDevice(device)) {
      log(LogLevel::Info, "[e2ee] A secret request from an unverified device of ours was not answered");
      return;
    }
    auto secret = keptSecret(name);
    if (!secret) return;
    // The request id is sent back unchanged, because the asking device finds its pending request
    // by it.
    json answer = {{"request_id", stringAt(*content, "request_id")}, {"secret", *secret}};
    wipe(*secret);
    // Queued on the machine to be encrypted for that one device; the spawned call below then sends
    // the queue without waiting for the next sync.
    _session.machine().queueEncryptedToDevice(_client.userId(), device, "m.secret.send", answer);
    kit::spawn(_session.sendOutgoingRequests(), "secret answer");
    return;
  }
  // m.secret.send: only decrypted here from an Olm session with a verified device of ours, in
  // answer to a request we sent. A plain one (whatever fields it carries) is refused.
  if (!received.olm) {
    log(LogLevel::Warning, "[e2ee] A secret sent without encryption was refused");
    return;
  }
  const auto fromDevice = received.olm->senderDevice;
  // The id ties the secret to a request made by this object. An unknown id, or one already
  // answered, is refused below.
  auto it = _secretRequests.find(stringAt(*content, "request_id"));
  if (fromDevice.empty() || it == _secretRequests.end() || !verifiedDevice(fromDevice)) {
    log(LogLevel::Warning, "[e2ee] A secret was refused (not encrypted, not asked, or not from a verified device)");
    return;
  }
  // The name comes from our own record, not from the message, so the sender cannot choose which
  // secret its value is stored as. It is copied before the entry is erased.
  auto name = it->second;
  json cancellation = {{"action", "request_cancellation"},
                       {"requesting_device_id", _client.deviceId()},
                       {"request_id", it->first}};
  // Erased before the value is checked: the first answer from a verified device uses the request
  // up, and a second one with the same id is refused. If the value then proves wrong, a new
  // request is needed.
  _secretRequests.erase(it);
  // Tells the other devices, which received the same request, that no answer is needed any more.
  kit::spawn(sendToOurDevices("m.secret.request", cancellation), "secret request cancellation");
  kit::spawn(
      [](CryptoIdentity* self, kit::AliveToken alive, std::string name, std::string secret,
         std::string fromDevice) -> kit::Task<void> {
        try {
          alive.check();  // the identity may be gone before this step runs
          co_await self->acceptSecret(std::move(name), std::move(secret), std::move(fromDevice));
        } catch (const kit::Cancelled&) {
          co_return;
        } catch (const std::exception& e) {
          log(LogLevel::Warning, std::string("[e2ee] A received secret was refused: ") + e.what());
        }
      }(this, _life.token(), name, stringAt(*content, "secret"), fromDevice),
      "secret received");
}

// Takes a secret only if the public key derived from it equals the one the account publishes now,
// so an outdated or mistaken value from a verified device is thrown out as WrongKey. A missing
// identity or backup counts as no match.
kit::Task<void> CryptoIdentity::acceptSecret(std::string name, std::string secret, std::string fromDevice) {
  auto alive = _life.token();
  // The secret must be the account's: the published key, or the current backup's.
  bool matches = false;
  std::optional<UserIdentity> published;
  if (name == kSecretBackup) {
    auto version = co_await currentBackup();
    alive.check();
    matches = version && BackupKey::fromPrivate(rawSecret(secret)).publicKey() == version->publicKey;
  } else {
    // The published keys are fetched afresh, because the comparison must be with the account's
    // current identity and not with one replaced since the request was sent.
    published = co_await queryIdentity(_client.userId());
    alive.check();
    auto key = PkSigningBox::fromSeed(rawSecret(secret)).publicKey();
    if (published && name == kSecretMaster) matches = key == published->master.publicKey;
    if (published && name == kSecretSelfSigning) matches = published->selfSigning && key == published->selfSigning->publicKey;
    if (published && name == kSecretUserSigning) matches = published->userSigning && key == published->userSigning->publicKey;
  }
  if (!matches) throw CryptoError(CryptoErrorCode::WrongKey, "the secret is not the account's key");
  // Stored before the signal is emitted, so a listener that reads the secret at once finds it.
  keepSecret(name, secret);
  wipe(secret);
  secretReceived.emit(name);
  (void)fromDevice;
  // This device now holds the master key a verified device of ours vouched for: it signs it.
  if (name == kSecretMaster && published) co_await signMasterWithDevice(published->master.json);
}

// --- Helpers -----------------------------------------------------------------------------------

kit::Task<json> CryptoIdentity::call(Request request) {
  // The request is tied to this object's life: ending the object cancels the call, and the check
  // keeps a late answer from being used.
  auto alive = _life.token();
  auto answer = co_await _client.transport().call(std::move(request), alive.cancellation());
  alive.check();
  co_return answer;
}

kit::Task<std::optional<json>> CryptoIdentity::accountData(std::string type) {
  // Absent data (404) and content that is not an object both answer nothing. Other server errors
  // are thrown, so that a failing server is not mistaken for an account without secret storage.
  try {
    auto content = co_await call(api::getAccountData(_client.userId(), type));
    if (content.is_object()) co_return content;
    co_return std::nullopt;
  } catch (const MatrixError& e) {
    if (e.httpStatus() == 404) co_return std::nullopt;
    throw;
  }
}

kit::Task<std::optional<UserIdentity>> CryptoIdentity::queryIdentity(std::string userId) {
  // An empty device list asks for all of the user's devices; the same answer carries the
  // cross-signing keys read here.
  Request request1 = clientRequest("POST", "keys/query", "keys/query",
                                            json{{"device_keys", {{userId, json::array()}}}});
  auto answer = co_await call(std::move(request1));
  auto identity = UserIdentity::fromQuery(answer, userId);
  // Each identity fetched here is held against the pinned master key, whatever the caller wanted
  // it for. A changed key is announced but still returned, so callers that need a particular key
  // must compare it themselves, as signUser does.
  if (identity && IdentityPins(_store).observe(userId, identity->master.publicKey) == IdentityPins::Change::Changed) {
    log(LogLevel::Warning, "[e2ee] The master key of a user changed");
    masterKeyChanged.emit(userId);
  }
  co_return identity;
}

void CryptoIdentity::keepSecret(const std::string& name, const std::string& value) {
  CryptoBatch batch;
  // Encrypted with the pickle key and bound to the secret's name; keptSecret has to pass the same
  // two to open it.
  batch.values[cacheKey(name)] = encryptSecret(_pickleKey, name, value).toJson().dump();
  _store.commit(batch);
}

// A secret that was never stored and one that does not open both answer nothing, so requestSecrets
// asks for either again. Callers receive the value in the clear and wipe it after use.
std::optional<std::string> CryptoIdentity::keptSecret(const std::string& name) {
  auto kept = _store.value(cacheKey(name));
  if (!kept) return std::nullopt;
  try {
    return decryptSecret(_pickleKey, name, EncryptedSecret::fromJson(parseBounded(*kept)));
  } catch (const CryptoError& e) {
    log(LogLevel::Warning, std::string("[e2ee] A kept secret does not open: ") + e.what());
    return std::nullopt;
  }
}

kit::Task<std::optional<BackupVersion>> CryptoIdentity::currentBackup() {
  // As for account data, 404 means that the account has no backup, while other errors are passed
  // on.
  try {
    Request request2 = clientRequest("GET", "room_keys/version", "room_keys/version");
    auto answer = co_await call(std::move(request2));
    co_return BackupVersion::fromJson(answer);
  } catch (const MatrixError& e) {
    if (e.httpStatus() == 404) co_return std::nullopt;
    throw;
  }
}

// Returns once the server holds this device's keys, and throws otherwise. Signing steps call it
// first, since a signature for keys the server lacks would be refused.
kit::Task<void> CryptoIdentity::waitForOwnKeys() {
  auto alive = _life.token();
  // An upload handed out by the session's start may still be in flight: ask, then wait a little.
  for (int i = 0; i < 50 && !_session.machine().deviceKeysUploaded(); ++i) {
    co_await _session.sendOutgoingRequests();
    alive.check();
    // Tested again right after sending, so an upload that just succeeded does not cost another
    // pause.
    if (_session.machine().deviceKeysUploaded()) break;
    co_await kit::sleepFor(std::chrono::milliseconds(100));
    alive.check();
  }
  if (!_session.machine().deviceKeysUploaded())
    throw CryptoError(CryptoErrorCode::BadInput, "this device's keys are not on the server yet");
}

// `identity` is a reference used after several waits, so the caller must keep it alive until this
// task ends. Both callers hold it in their own coroutine and await the result.
kit::Task<void> CryptoIdentity::signThisDevice(const CrossSigningIdentity& identity) {
  auto alive = _life.token();
  // The server signs only keys it holds: this device's must be there first.
  co_await waitForOwnKeys();
  alive.check();
  // Only the new signatures go up: the server merges them into the keys it holds. This device
  // is signed by the self-signing key, and signs the master key it now trusts.
  auto keys = _session.machine().deviceKeys();
  keys.erase("signatures");
  auto signedKeys = identity.signDevice(std::move(keys));
  auto master = identity.masterKey();
  master.erase("signatures");
  // Two signed objects go up under our user id: the device's keys under its device id, and the
  // master key under its own public key.
  json body = {{_client.userId(),
                {{_client.deviceId(), signedKeys}, {identity.master().publicKey(), _session.machine().signWithDevice(master)}}}};
  Request request3 = clientRequest("POST", "keys/signatures/upload", "keys/signatures/upload", body);
  auto answer = co_await call(std::move(request3));
  alive.check();
  // The server can answer with success and still list signatures it rejected, so the body has to
  // be looked at too.
  if (auto failures = objectAt(answer, "failures"); failures && !failures->empty())
    throw CryptoError(CryptoErrorCode::BadSignature, "the server refused this device's signatures");
  // Marked verified locally only after the server took the signatures, so a refusal leaves the
  // device's state as it was.
  _session.machine().setDeviceVerified(_client.userId(), _client.deviceId(), true);
}

kit::Task<void> CryptoIdentity::signMasterWithDevice(json master) {
  auto alive = _life.token();
  // Signatures and unsigned data are not covered by a Matrix signature. Taking them out also means
  // that the upload carries just the new signature.
  master.erase("signatures");
  master.erase("unsigned");
  // Makes sure that the object really is our user's master key before the device puts its
  // signature on it.
  const auto publicKey = parseCrossSigningKey(master, _client.userId(), "master");
  if (!publicKey) throw CryptoError(CryptoErrorCode::BadInput, "not our master key");
  co_await waitForOwnKeys();
  alive.check();
  json body = {{_client.userId(), {{publicKey->publicKey, _session.machine().signWithDevice(master)}}}};
  Request request = clientRequest("POST", "keys/signatures/upload", "keys/signatures/upload", body);
  auto answer = co_await call(std::move(request));
  alive.check();
  if (auto failures = objectAt(answer, "failures"); failures && !failures->empty())
    throw CryptoError(CryptoErrorCode::BadSignature, "the server refused this device's signature of the master key");
}

// Adds this device's signature to the current backup's auth_data, when it is the backup our
// backup key opens and the signature is not there yet.
kit::Task<void> CryptoIdentity::signBackupWithDevice() {
  auto alive = _life.token();
  auto secret = keptSecret(kSecretBackup);
  if (!secret) co_return;
  const auto publicKey = BackupKey::fromPrivate(rawSecret(*secret)).publicKey();
  wipe(*secret);
  auto version = co_await currentBackup();
  alive.check();
  // A backup encrypted to another key is left alone: signing it would vouch for a backup that our
  // secret cannot open.
  if (!version || version->publicKey != publicKey) co_return;
  if (hasSignatureBy(version->authData, _client.userId(), _client.deviceId(), _session.machine().ed25519())) co_return;
  // Here the auth_data keeps its existing signatures, unlike in the key uploads: this PUT replaces
  // what the server holds instead of merging into it, and the master key's signature must remain.
  json body = {{"algorithm", kBackupAlgorithm},
               {"auth_data", _session.machine().signWithDevice(version->authData)},
               {"version", version->version}};
  Request request = clientRequest("PUT", "room_keys/version/" + percentEncode(version->version),
                                  "room_keys/version/{version}", body);
  co_await call(std::move(request));
  alive.check();
}

// Derived from the kept seed without asking the server, so it tells which master key this device
// holds, not which one is published.
std::optional<std::string> CryptoIdentity::masterPublicKey() {
  auto master = keptSecret(kSecretMaster);
  if (!master) return std::nullopt;
  auto key = PkSigningBox::fromSeed(rawSecret(*master)).publicKey();
  wipe(*master);
  return key;
}

kit::Task<std::optional<UserIdentity>> CryptoIdentity::identityOf(std::string userId) {
  co_return co_await queryIdentity(std::move(userId));
}

// Signs another device of ours with the self-signing key, from the device keys the machine already
// knows. Deciding that the device deserves it is up to the caller, and its local verified flag is
// not changed here.
kit::Task<void> CryptoIdentity::signOwnDevice(std::string deviceId) {
  auto alive = _life.token();
  auto seed = keptSecret(kSecretSelfSigning);
  if (!seed) throw CryptoError(CryptoErrorCode::BadInput, "this device does not hold the self-signing key");
  auto key = PkSigningBox::fromSeed(rawSecret(*seed));
  wipe(*seed);
  std::optional<json> keys;
  for (const auto& d : _session.machine().devicesOf(_client.userId()))
    if (d.deviceId == deviceId && !d.deleted) keys = parseBounded(d.keysJson);
  if (!keys) throw CryptoError(CryptoErrorCode::BadInput, "unknown device");
  // Stripped before signing, so the server receives the keys with our one new signature.
  keys->erase("signatures");
  keys->erase("unsigned");
  signObject(*keys, _client.userId(), key.publicKey(), key);
  json body = {{_client.userId(), {{deviceId, *keys}}}};
  Request request = clientRequest("POST", "keys/signatures/upload", "keys/signatures/upload", body);
  auto answer = co_await call(std::move(request));
  alive.check();
  if (auto failures = objectAt(answer, "failures"); failures && !failures->empty())
    throw CryptoError(CryptoErrorCode::BadSignature, "the server refused the device's signature");
}

// `masterKey` is the key that was verified with the user. The published one is fetched again and
// must equal it, so a key replaced since the verification is not signed.
kit::Task<void> CryptoIdentity::signUser(std::string userId, std::string masterKey) {
  auto alive = _life.token();
  auto seed = keptSecret(kSecretUserSigning);
  if (!seed) throw CryptoError(CryptoErrorCode::BadInput, "this device does not hold the user-signing key");
  auto key = PkSigningBox::fromSeed(rawSecret(*seed));
  wipe(*seed);
  auto identity = co_await queryIdentity(userId);
  alive.check();
  if (!identity || identity->master.publicKey != masterKey)
    throw CryptoError(CryptoErrorCode::BadSignature, "the user's master key is not the verified one");
  json master = identity->master.json;
  master.erase("signatures");
  master.erase("unsigned");
  signObject(master, _client.userId(), key.publicKey(), key);
  // Filed under the other user's id and master key, although the signature inside is made in our
  // own user's name.
  json body = {{userId, {{masterKey, master}}}};
  Request request = clientRequest("POST", "keys/signatures/upload", "keys/signatures/upload", body);
  auto answer = co_await call(std::move(request));
  alive.check();
  if (auto failures = objectAt(answer, "failures"); failures && !failures->empty())
    throw CryptoError(CryptoErrorCode::BadSignature, "the server refused the user's signature");
}

// --- State -------------------------------------------------------------------------------------

kit::Task<CryptoState> CryptoIdentity::cryptoState() {
  // Answers two separate questions: whether the account has a complete setup on the server, and
  // whether this device holds the matching secrets. A device just logged in to an account already
  // set up is initialized but not connected.
  auto alive = _life.token();
  CryptoState state;
  auto published = co_await queryIdentity(_client.userId());
  alive.check();
  auto defaultKey = co_await accountData(kDefaultKeyType);
  alive.check();
  std::string keyId = defaultKey ? stringAt(*defaultKey, "key") : "";
  if (published && !keyId.empty()) {
    auto backupSecret = co_await accountData(kSecretBackup);
    alive.check();
    auto masterSecret = co_await accountData(kSecretMaster);
    alive.check();
    // A secret counts only when it is encrypted under the current default key. With default key
    // "B", data holding just an entry for "A" does not count, because the current recovery key
    // could not open it.
    auto holds = [&](const std::optional<json>& data) {
      auto encrypted = data ? objectAt(*data, "encrypted") : nullptr;
      return encrypted && objectAt(*encrypted, keyId);
    };
    state.initialized = holds(backupSecret) && holds(masterSecret);
  }
  if (published) {
    // All the secrets must open here, and the master seed must also give the published key; after
    // the identity is reset from elsewhere, the old secrets no longer count.
    auto master = keptSecret(kSecretMaster);
    bool all = master.has_value();
    for (const char* name : kCachedSecrets) all = all && keptSecret(name).has_value();
    if (all) {
      try {
        all = PkSigningBox::fromSeed(rawSecret(*master)).publicKey() == published->master.publicKey;
      } catch (const CryptoError&) {
        // A kept value that cannot be read as a seed means not connected, rather than an error for
        // the whole state.
        all = false;
      }
    }
    state.connected = all;
  }
  co_return state;
}

// --- Creation ----------------------------------------------------------------------------------

kit::Task<std::string> CryptoIdentity::createRecoveryKey() {
  auto alive = _life.token();
  const auto userId = _client.userId();
  // This device signs what the identity makes: its keys must be on the server first.
  co_await waitForOwnKeys();
  alive.check();
  auto identity = CrossSigningIdentity::create(userId);
  auto uploadBody = identity.uploadBody();
  // The body is rebuilt from a copy on each call, because the request may be made more than once:
  // without `auth` at first, then with the user's answer to the server's challenge.
  std::function<Request(const json*)> makeUpload = [uploadBody](const json* auth) {
    auto body = uploadBody;
    if (auth) body["auth"] = *auth;
    return clientRequest("POST", "keys/device_signing/upload", "keys/device_signing/upload", body);
  };
  co_await _client.callWithUserInteractiveAuth(makeUpload);
  alive.check();
  co_await signThisDevice(identity);
  alive.check();

  auto backupKey = BackupKey::create();
  json authData = {{"public_key", backupKey.publicKey()}};
  // Signed by the master key, then by this device. isBackupTrusted is given both keys, so either
  // holder can recognise the backup.
  signObject(authData, userId, identity.master().publicKey(), identity.master());
  authData = _session.machine().signWithDevice(std::move(authData));
  Request request4 = clientRequest("POST", "room_keys/version", "room_keys/version",
                                             json{{"algorithm", kBackupAlgorithm}, {"auth_data", authData}});
  auto created = co_await call(std::move(request4));
  alive.check();
  auto version = stringAt(created, "version");
  if (version.empty()) throw CryptoError(CryptoErrorCode::BadInput, "the server gave no backup version");

  // The secrets first, the default key last: a failure half-way leaves no default key that
  // points at missing secrets.
  auto key = randomBytes(32);
  const auto keyId = newSecretKeyId();
  // The description lets a recovery key be checked later without containing the key itself.
  const json description = SecretKeyDescription::create(key).toJson();
  co_await _client.setAccountData(kKeyTypePrefix + keyId, description);
  std::vector<std::pair<const char*, std::string>> secrets = {
      {kSecretMaster, base64Encode(identity.master().seed())},
      {kSecretSelfSigning, base64Encode(identity.selfSigning().seed())},
      {kSecretUserSigning, base64Encode(identity.userSigning().seed())},
      {kSecretBackup, base64Encode(backupKey.privateKey())},
  };
  for (const auto& [name, value] : secrets) {
    json stored = storeSecret(keyId, key, name, value);
    co_await _client.setAccountData(name, std::move(stored));
    alive.check();
  }
  const json defaultKey = {{"key", keyId}};
  co_await _client.setAccountData(kDefaultKeyType, defaultKey);
  alive.check();
  // Kept on this device once the account holds all of them and the default key points at them. A
  // failure earlier therefore leaves no local secrets from an unfinished setup.
  for (auto& [name, value] : secrets) {
    keepSecret(name, value);
    wipe(value);
  }
  // The result is dropped on purpose: this device replaced the key itself, so no masterKeyChanged
  // is emitted here.
  IdentityPins(_store).observe(userId, identity.master().publicKey());
  auto recoveryKey = encodeRecoveryKey(key);
  wipe(key);
  // Comes after the secrets are kept, because it reads the backup key from the store and would
  // otherwise upload nothing.
  co_await backUpNewKeys();
  co_return recoveryKey;
}

// --- Restore -----------------------------------------------------------------------------------

kit::Task<void> CryptoIdentity::restoreWithRecoveryKey(std::string recoveryKey) {
  auto alive = _life.token();
  // Decoded before the first request, so a mistyped key fails without asking the server.
  auto key = decodeRecoveryKey(recoveryKey);
  wipe(recoveryKey);
  auto defaultKey = co_await accountData(kDefaultKeyType);
  alive.check();
  const auto keyId = defaultKey ? stringAt(*defaultKey, "key") : "";
  if (keyId.empty()) throw CryptoError(CryptoErrorCode::BadInput, "the account has no default secret storage key");
  auto descriptionJson = co_await accountData(kKeyTypePrefix + keyId);
  alive.check();
  if (!descriptionJson) throw CryptoError(CryptoErrorCode::BadInput, "the default key has no description");
  // Checked against the key's description first, so that a wrong recovery key is reported as such
  // and not as a secret that fails to open.
  if (!SecretKeyDescription::fromJson(*descriptionJson).checkKey(key))
    throw CryptoError(CryptoErrorCode::WrongKey, "the recovery key is not the account's");

  std::map<std::string, std::string> values;
  // All four secrets are required: one missing entry stops the restore before anything is signed
  // or stored.
  for (const char* name : kCachedSecrets) {
    auto data = co_await accountData(name);
    alive.check();
    if (!data) throw CryptoError(CryptoErrorCode::BadInput, std::string("the account holds no ") + name);
    values[name] = readSecret(*data, keyId, key, name);
  }
  wipe(key);
  auto identity = CrossSigningIdentity::fromSeeds(_client.userId(), rawSecret(values[kSecretMaster]),
                                                  rawSecret(values[kSecretSelfSigning]),
                                                  rawSecret(values[kSecretUserSigning]));
  auto published = co_await queryIdentity(_client.userId());
  alive.check();
  // The stored seeds may belong to an identity that was replaced since. Signing this device with
  // them would then be worthless, so they must match what is published.
  if (!published || !identity.matches(*published))
    throw CryptoError(CryptoErrorCode::BadSignature, "the stored cross-signing keys are not the published ones");
  auto backupKey = BackupKey::fromPrivate(rawSecret(values[kSecretBackup]));
  co_await signThisDevice(identity);
  alive.check();
  // Stored after the server accepted this device's signature. The next two steps read the backup
  // secret back from the store, so they must follow.
  for (auto& [name, value] : values) {
    keepSecret(name, value);
    wipe(value);
  }
  try {
    co_await signBackupWithDevice();
  } catch (const kit::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    // The backup stays trusted through the master key's signature.
    log(LogLevel::Warning, std::string("[e2ee] This device did not sign the key backup: ") + e.what());
  }
  alive.check();
  co_await restoreBackup();
}

// Tries a text as a recovery key, then as the passphrase, and answers whether it opens the
// account's secret storage. It stores and signs nothing. A text that does not fit gives false,
// while server errors other than 404 are thrown.
kit::Task<bool> CryptoIdentity::checkRecoveryKey(std::string text) {
  auto alive = _life.token();
  std::string key;
  try {
    key = decodeRecoveryKey(text);
  } catch (const CryptoError&) {
    // Not a recovery key: perhaps the passphrase, once the description says how to derive it.
  }
  auto defaultKey = co_await accountData(kDefaultKeyType);
  alive.check();
  const auto keyId = defaultKey ? stringAt(*defaultKey, "key") : "";
  std::optional<json> descriptionJson, master;
  if (!keyId.empty()) {
    descriptionJson = co_await accountData(kKeyTypePrefix + keyId);
    alive.check();
    master = co_await accountData(kSecretMaster);
    alive.check();
  }
  std::optional<SecretKeyDescription> description;
  try {
    if (descriptionJson) description = SecretKeyDescription::fromJson(*descriptionJson);
  } catch (const CryptoError&) {
  }
  // The passphrase is tried only when the text did not decode as a recovery key and the
  // description says how to derive one, so a valid recovery key skips the slow derivation.
  if (description && master && key.empty() && description->passphrase) {
    // PBKDF2 with the account's iteration count: off the main thread.
    auto derive = [d = *description, passphrase = text]() mutable {
      std::string derived;
      try {
        derived = d.keyFromPassphrase(passphrase);
      } catch (const CryptoError&) {
      }
      wipe(passphrase);
      return derived;
    };
    // The job works on its own copies of the description and the text, so it touches no member
    // even if this object ends meanwhile.
    key = co_await kit::onWorker(std::move(derive));
    alive.check();
  }
  wipe(text);
  bool unlocks = false;
  if (description && master && !key.empty()) {
    try {
      // The key's check, and a secret that really opens with it.
      if (description->checkKey(key)) {
        auto secret = readSecret(*master, keyId, key, kSecretMaster);
        wipe(secret);
        // Reached only if readSecret did not throw, so a key that passes the check but does not
        // open the master secret still answers false.
        unlocks = true;
      }
    } catch (const CryptoError&) {
    }
  }
  wipe(key);
  co_return unlocks;
}

// --- Backup ------------------------------------------------------------------------------------

kit::Task<bool> CryptoIdentity::isBackupTrusted() {
  auto alive = _life.token();
  auto version = co_await currentBackup();
  alive.check();
  if (!version) co_return false;
  BackupTrustInput trust{_client.userId(), std::nullopt, {}};
  // Without the master secret the master key's signature cannot count, and trust then rests on the
  // devices below.
  if (auto master = keptSecret(kSecretMaster)) trust.trustedMasterKey = PkSigningBox::fromSeed(rawSecret(*master)).publicKey();
  for (const auto& device : _session.machine().devicesOf(_client.userId()))
    if (device.verified) trust.verifiedDevices.emplace_back(device.deviceId, device.ed25519);
  // This device is added explicitly, so a backup it signed is recognised even when its own
  // verified flag is not set.
  trust.verifiedDevices.emplace_back(_client.deviceId(), _session.machine().ed25519());
  co_return version->isTrusted(trust);
}

kit::Task<int> CryptoIdentity::restoreBackup() {
  auto alive = _life.token();
  auto secret = keptSecret(kSecretBackup);
  if (!secret) throw CryptoError(CryptoErrorCode::BadInput, "this device does not hold the backup key");
  auto key = BackupKey::fromPrivate(rawSecret(*secret));
  wipe(*secret);
  auto version = co_await currentBackup();
  alive.check();
  if (!version) co_return 0;
  // Compared before downloading: after the backup is replaced, the kept secret would open none of
  // its sessions.
  if (version->publicKey != key.publicKey())
    throw CryptoError(CryptoErrorCode::WrongKey, "the current backup is not encrypted to our backup key");
  Request request = clientRequest("GET", "room_keys/keys", "room_keys/keys");
  request.query = {{"version", version->version}};
  auto answer = co_await call(std::move(request));
  alive.check();
  auto restored = decryptBackup(key, answer);
  if (restored.failed > 0)
    log(LogLevel::Warning, "[e2ee] " + std::to_string(restored.failed) + " backed-up keys do not open");
  // Every restored session counts as backed up in this version.
  CryptoBatch batch;
  for (const auto& s : restored.sessions)
    batch.values[backedUpKey(version->version, {s["room_id"].get<std::string>(), s["session_id"].get<std::string>()})] = "1";
  // The count and the marks are taken first, because the sessions are moved into the import.
  const auto count = static_cast<int>(restored.sessions.size());
  co_await _session.importRoomKeys(std::move(restored.sessions));
  alive.check();
  // Written after the import. If the import fails, the sessions stay unmarked and are not taken
  // for ones already dealt with.
  _store.commit(batch);
  co_return count;
}

// Fetches the one key an unreadable message needs, without restoring the whole backup. A missing
// secret, a different backup or a key not in the backup gives false.
kit::Task<bool> CryptoIdentity::fetchBackedUpKey(std::string roomId, std::string sessionId) {
  auto alive = _life.token();
  auto secret = keptSecret(kSecretBackup);
  if (!secret) co_return false;
  auto key = BackupKey::fromPrivate(rawSecret(*secret));
  wipe(*secret);
  auto version = co_await currentBackup();
  alive.check();
  if (!version || version->publicKey != key.publicKey()) co_return false;
  // Session ids are base64 and may contain a slash: "a/b" has to become "a%2Fb", or it would be
  // read as two path segments.
  Request request = clientRequest("GET", "room_keys/keys/" + percentEncode(roomId) + "/" + percentEncode(sessionId),
                                  "room_keys/keys/{roomId}/{sessionId}");
  request.query = {{"version", version->version}};
  json entry;
  try {
    entry = co_await call(std::move(request));
  } catch (const MatrixError& e) {
    if (e.httpStatus() == 404) co_return false;
    throw;
  }
  alive.check();
  auto session = decryptBackupSession(key, roomId, sessionId, entry);
  json sessions = json::array();
  sessions.push_back(std::move(session));
  co_await _session.importRoomKeys(std::move(sessions));
  alive.check();
  CryptoBatch batch;
  batch.values[backedUpKey(version->version, {roomId, sessionId})] = "1";
  _store.commit(batch);
  // Asks the machine instead of assuming that the import took the key, so true means the session
  // can really be used.
  co_return _session.machine().hasInboundSession(roomId, sessionId);
}

// Uploads the sessions not yet marked for the current backup version and answers how many. It does
// nothing without the secret, without a backup, or when the backup belongs to another key.
kit::Task<int> CryptoIdentity::backUpNewKeys() {
  auto alive = _life.token();
  auto secret = keptSecret(kSecretBackup);
  if (!secret) co_return 0;
  auto key = BackupKey::fromPrivate(rawSecret(*secret));
  wipe(*secret);
  auto version = co_await currentBackup();
  alive.check();
  if (!version || version->publicKey != key.publicKey()) co_return 0;
  if (!co_await isBackupTrusted()) {
    // The version is remembered so that the warning appears once for it, not after every sync.
    if (_untrustedVersion != version->version)
      log(LogLevel::Warning, "[e2ee] The current key backup is not signed by a key we trust: nothing uploaded");
    _untrustedVersion = version->version;
    co_return 0;
  }
  alive.check();
  auto& machine = _session.machine();
  json rooms = json::object();
  CryptoBatch batch;
  int count = 0;
  for (const auto& s : machine.inboundSessions()) {
    if (_store.value(backedUpKey(version->version, s))) continue;
    auto exported = machine.exportRoomKey(s.roomId, s.sessionId);
    if (!exported) continue;
    // The index belongs beside the encrypted session data, where the server can compare two copies
    // of a key, so it is taken out of the part that gets encrypted.
    auto first = intAt(*exported, "first_message_index");
    exported->erase("first_message_index");
    rooms[s.roomId]["sessions"][s.sessionId] = backupEntry(key.publicKey(), *exported, first, false);
    batch.values[backedUpKey(version->version, s)] = "1";
    ++count;
  }
  if (count == 0) co_return 0;
  Request request = clientRequest("PUT", "room_keys/keys", "room_keys/keys", json{{"rooms", rooms}});
  // The version goes along so that the server can refuse keys meant for a backup replaced in the
  // meantime.
  request.query = {{"version", version->version}};
  co_await call(std::move(request));
  alive.check();
  // Marked only after the server accepted the upload. A stop in between means the same keys are
  // sent once more, whereas marking first could leave them out of the backup for good.
  _store.commit(batch);
  co_return count;
}

}  // namespace brelo::matrix::crypto
