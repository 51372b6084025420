// The crypto identity between two devices of one user through the in-process homeserver: the
// first creates it (recovery key, cross-signing, secret storage, backup of old and new room
// keys); the second is refused with wrong or tampered keys, restores with the recovery key and
// reads the history from the backup; a second creation needs interactive authentication,
// which a cancel refuses and a password answers.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "devserver.h"
#include "kit/main_loop.h"
#include "matrix/client.h"
#include "matrix/crypto/codec.h"
#include "matrix/crypto/cross_signing.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/identity.h"
#include "matrix/crypto/secret_storage.h"
#include "matrix/matrix_error.h"
#include "matrix/uia.h"
#include "room_message.h"

using namespace brelo;
using namespace brelo::matrix;
using namespace brelo::matrix::crypto;
using kit::runUntilDone;
using nlohmann::json;

namespace {

using test::roomMessage;

CryptoErrorCode failureOf(kit::Task<void> task) {
  try {
    runUntilDone(std::move(task));
  } catch (const CryptoError& e) {
    return e.code();
  }
  ADD_FAILURE() << "no CryptoError";
  return CryptoErrorCode::Olm;
}

void settle(Client& c, const std::function<bool()>& ready) {
  for (int i = 0; i < 100 && !ready(); ++i) {
    runUntilDone(c.syncOnce(20));
    while (kit::iterateMainContext(false)) {
    }
  }
}

json call(Client& c, const std::string& method, const std::string& path, const json& body = nullptr) {
  Request r;
  r.method = method;
  r.path = "/_matrix/client/v3/" + path;
  r.endpoint = path;
  if (!body.is_null()) {
    r.body = body.dump();
    r.contentType = "application/json";
  }
  return runUntilDone(c.transport().call(r));
}

// What the server shows of a device's signatures: its keys signed by the self-signing key, the
// master key signed by the device, the current backup's auth_data signed by the device.
struct Signed {
  bool deviceCrossSigned = false;
  bool masterByDevice = false;
  bool backupByDevice = false;
};
Signed signaturesOf(Client& c, const std::string& ed25519) {
  Signed out;
  auto answer = call(c, "POST", "keys/query", {{"device_keys", {{c.userId(), json::array()}}}});
  auto identity = UserIdentity::fromQuery(answer, c.userId());
  if (!identity) return out;
  out.deviceCrossSigned = identity->isDeviceCrossSigned(answer["device_keys"][c.userId()][c.deviceId()]);
  out.masterByDevice = identity->isMasterSignedByDevice(c.deviceId(), ed25519);
  auto version = call(c, "GET", "room_keys/version");
  out.backupByDevice = hasSignatureBy(version["auth_data"], c.userId(), c.deviceId(), ed25519);
  return out;
}

}  // namespace

// Creating and restoring the identity right after the session starts, while this device's keys
// are not on the server yet (the first upload failed; the second's answer is late): each device
// ends signed by the self-signing key, and signs the master key and the backup's auth_data.
TEST(MatrixCryptoIdentity, DevicesSignRightAfterStart) {
  devserver::Options options;
  options.registrationTokens = {"jeton"};
  auto server = devserver::Server::start(options);
  const std::string pickleKey(32, 'p');

  Client first;
  MemoryCryptoStore firstKeys;
  runUntilDone(first.checkHomeserver(server->baseUrl()));
  runUntilDone(first.registerAccount("eve", "mot-de-passe-eve", "jeton"));
  server->injectFault({.endpoint = "keys/upload", .kind = devserver::Fault::Kind::Error, .status = 500, .count = 1});
  CryptoSession firstCrypto(first, firstKeys, pickleKey);
  CryptoIdentity firstIdentity(first, firstCrypto, firstKeys, pickleKey);
  const auto recoveryKey = runUntilDone(firstIdentity.createRecoveryKey());
  auto s = signaturesOf(first, firstCrypto.machine().ed25519());
  EXPECT_TRUE(s.deviceCrossSigned);
  EXPECT_TRUE(s.masterByDevice);
  EXPECT_TRUE(s.backupByDevice);

  Client second;
  MemoryCryptoStore secondKeys;
  runUntilDone(second.checkHomeserver(server->baseUrl()));
  runUntilDone(second.login("eve", "mot-de-passe-eve"));
  server->injectFault({.endpoint = "keys/upload",
                       .kind = devserver::Fault::Kind::Delay,
                       .delay = std::chrono::milliseconds(400),
                       .count = 1});
  CryptoSession secondCrypto(second, secondKeys, pickleKey);
  CryptoIdentity secondIdentity(second, secondCrypto, secondKeys, pickleKey);
  runUntilDone(secondIdentity.restoreWithRecoveryKey(recoveryKey));
  s = signaturesOf(second, secondCrypto.machine().ed25519());
  EXPECT_TRUE(s.deviceCrossSigned);
  EXPECT_TRUE(s.masterByDevice);
  EXPECT_TRUE(s.backupByDevice);
  // The first device's signatures are kept beside the second's.
  s = signaturesOf(first, firstCrypto.machine().ed25519());
  EXPECT_TRUE(s.masterByDevice);
  EXPECT_TRUE(s.backupByDevice);
  EXPECT_TRUE(runUntilDone(secondIdentity.isBackupTrusted()));
}

TEST(MatrixCryptoIdentity, CreateRestoreBackupAndInteractiveAuth) {
  devserver::Options options;
  options.registrationTokens = {"jeton"};
  auto server = devserver::Server::start(options);
  const std::string pickleKey(32, 'p');
  const std::string password = "mot-de-passe-long";

  Client first;
  MemoryCryptoStore firstKeys;
  runUntilDone(first.checkHomeserver(server->baseUrl()));
  runUntilDone(first.registerAccount("ana", password, "jeton"));
  CryptoSession firstCrypto(first, firstKeys, pickleKey);
  CryptoIdentity firstIdentity(first, firstCrypto, firstKeys, pickleKey);
  auto state = runUntilDone(firstIdentity.cryptoState());
  EXPECT_FALSE(state.connected);
  EXPECT_FALSE(state.initialized);

  json body = {{"preset", "private_chat"},
               {"initial_state",
                {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", kMegolmAlgorithm}}}}}}};
  const std::string roomId = runUntilDone(first.createRoom(body));
  settle(first, [&] { return first.room(roomId) && first.room(roomId)->isEncrypted(); });
  runUntilDone(first.sendText(roomId, "avant l'identité"));

  const std::string recoveryKey = runUntilDone(firstIdentity.createRecoveryKey());
  EXPECT_EQ(decodeRecoveryKey(recoveryKey).size(), 32u);
  state = runUntilDone(firstIdentity.cryptoState());
  EXPECT_TRUE(state.connected);
  EXPECT_TRUE(state.initialized);
  EXPECT_TRUE(runUntilDone(firstIdentity.isBackupTrusted()));
  // Nothing secret in the clear in the crypto store.
  for (const char* name : {kSecretMaster, kSecretBackup}) {
    auto kept = firstKeys.value(std::string("identity.secret.") + name);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(json::parse(*kept).contains("ciphertext"));
  }

  // A new room session after the identity exists is backed up after the sync.
  firstCrypto.machine().discardRoomKey(roomId);
  runUntilDone(first.sendText(roomId, "après l'identité"));
  // The next sync's own upload takes it (it runs after the sync, on the main loop).
  runUntilDone(first.syncOnce(20));
  auto backedUp = [&] {
    Request request;
    request.method = "GET";
    request.path = "/_matrix/client/v3/room_keys/version";
    request.endpoint = "room_keys/version";
    return runUntilDone(first.transport().call(request))["count"].get<int>();
  };
  for (int i = 0; i < 200 && backedUp() < 2; ++i) {
    while (kit::iterateMainContext(false)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(backedUp(), 2);

  // The second device.
  Client second;
  MemoryCryptoStore secondKeys;
  runUntilDone(second.checkHomeserver(server->baseUrl()));
  runUntilDone(second.login("ana", password));
  CryptoSession secondCrypto(second, secondKeys, pickleKey);
  CryptoIdentity secondIdentity(second, secondCrypto, secondKeys, pickleKey);
  state = runUntilDone(secondIdentity.cryptoState());
  EXPECT_FALSE(state.connected);
  EXPECT_TRUE(state.initialized);
  settle(second, [&] { return second.room(roomId) != nullptr; });
  EXPECT_EQ(roomMessage(second, roomId, "avant l'identité"), nullptr);

  // Wrong keys are refused with their reason, and nothing is kept.
  EXPECT_EQ(failureOf(secondIdentity.restoreWithRecoveryKey(encodeRecoveryKey(randomBytes(32)))),
            CryptoErrorCode::WrongKey);
  EXPECT_EQ(failureOf(secondIdentity.restoreWithRecoveryKey("pas une clé")), CryptoErrorCode::BadInput);
  const auto keyId = second.state().accountData(kDefaultKeyType)
                         ? second.state().accountData(kDefaultKeyType)->content()["key"].get<std::string>()
                         : std::string();
  ASSERT_FALSE(keyId.empty());
  const std::string descriptionType = kKeyTypePrefix + keyId;
  const json description = second.state().accountData(descriptionType)->content();
  json tampered = description;
  auto mac = base64Decode(tampered["mac"].get<std::string>());
  mac[0] ^= 1;
  tampered["mac"] = base64Encode(mac);
  runUntilDone(second.setAccountData(descriptionType, tampered));
  EXPECT_EQ(failureOf(secondIdentity.restoreWithRecoveryKey(recoveryKey)), CryptoErrorCode::WrongKey);
  runUntilDone(second.setAccountData(descriptionType, description));
  EXPECT_FALSE(runUntilDone(secondIdentity.cryptoState()).connected);

  // The right key, with spaces around: connected, and the history readable from the backup.
  runUntilDone(secondIdentity.restoreWithRecoveryKey("  " + recoveryKey + "\n"));
  state = runUntilDone(secondIdentity.cryptoState());
  EXPECT_TRUE(state.connected);
  EXPECT_TRUE(state.initialized);
  settle(second, [&] {
    return roomMessage(second, roomId, "avant l'identité") && roomMessage(second, roomId, "après l'identité");
  });
  EXPECT_NE(roomMessage(second, roomId, "avant l'identité"), nullptr);
  EXPECT_NE(roomMessage(second, roomId, "après l'identité"), nullptr);
  EXPECT_TRUE(runUntilDone(secondIdentity.isBackupTrusted()));

  // A new identity needs the password now: a cancelled request fails, an answered one passes.
  bool answer = false;
  int raised = 0;
  auto listening = second.uiaRequests.listen([&](const std::shared_ptr<UiaRequest>& request) {
    ++raised;
    if (!answer) {
      request->cancel();
      return;
    }
    request->completeStage({{"type", "m.login.password"},
                            {"identifier", {{"type", "m.id.user"}, {"user", "ana"}}},
                            {"password", password}});
  });
  EXPECT_THROW(runUntilDone(secondIdentity.createRecoveryKey()), MatrixError);
  EXPECT_EQ(raised, 1);
  answer = true;
  const std::string newKey = runUntilDone(secondIdentity.createRecoveryKey());
  EXPECT_EQ(raised, 2);
  EXPECT_NE(newKey, recoveryKey);
  // The first device notices its identity is another now, and the old key opens nothing.
  state = runUntilDone(firstIdentity.cryptoState());
  EXPECT_FALSE(state.connected);
  EXPECT_TRUE(state.initialized);
  EXPECT_EQ(failureOf(firstIdentity.restoreWithRecoveryKey(recoveryKey)), CryptoErrorCode::WrongKey);
  runUntilDone(firstIdentity.restoreWithRecoveryKey(newKey));
  EXPECT_TRUE(runUntilDone(firstIdentity.cryptoState()).connected);
}
