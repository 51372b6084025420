// The crypto identity against an independent client with its own crypto: matrix-js-sdk with
// its Rust crypto under Node (tests/matrix/jsinterop/identity_peer.mjs, its own process)
// bootstraps cross-signing, secret storage and a key backup for the user and sends an
// encrypted message; our device, started only afterwards (so the key can reach it through the
// backup alone), refuses a wrong recovery key, restores with the peer's, is connected, and
// reads the message from the backup.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "js_peer.h"
#include "devserver.h"
#include "kit/main_loop.h"
#include "matrix/client.h"
#include "matrix/crypto/codec.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/identity.h"
#include "matrix/crypto/secret_storage.h"
#include "room_message.h"

using namespace brelo;
using namespace brelo::matrix;
using namespace brelo::matrix::crypto;
using kit::runUntilDone;
using nlohmann::json;

namespace {

using test::runJsPeer;
using test::shellQuoted;

using test::roomMessage;

}  // namespace

// The opposite direction: our client creates the identity and the backup, and the peer, logging in
// as the same user, restores them with our recovery key.
TEST(MatrixJsIdentityInterop, BreloCreatesThePeerRestoresAndReadsTheBackup) {
  ASSERT_TRUE(test::jsPeerInstalled())
      << "the peer's packages are missing: run scripts/setup (npm ci in tests/matrix/jsinterop)";
  devserver::Options options;
  options.registrationTokens = {"jeton"};
  auto server = devserver::Server::start(options);

  Client brelo;
  MemoryCryptoStore keys;
  runUntilDone(brelo.checkHomeserver(server->baseUrl()));
  runUntilDone(brelo.registerAccount("lou", "mot-de-passe-lou", "jeton"));
  CryptoSession session(brelo, keys, std::string(32, 'p'));
  CryptoIdentity identity(brelo, session, keys, std::string(32, 'p'));
  json body = {{"preset", "private_chat"},
               {"initial_state",
                {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", kMegolmAlgorithm}}}}}}};
  const std::string roomId = runUntilDone(brelo.createRoom(body));
  // The message must not leave before a sync has shown the room as encrypted, or the test would
  // not be about an encrypted one.
  for (int i = 0; i < 50 && !(brelo.room(roomId) && brelo.room(roomId)->isEncrypted()); ++i)
    runUntilDone(brelo.syncOnce(20));
  runUntilDone(brelo.sendText(roomId, "message de Brelo"));
  // Created after the message on purpose: its room key already exists, so the peer can only
  // restore it if creating the identity also backs up older keys.
  const std::string recoveryKey = runUntilDone(identity.createRecoveryKey());

  std::string output;
  json result = runJsPeer("restore_peer.mjs " + shellQuoted(server->baseUrl()) + " lou mot-de-passe-lou " +
                              shellQuoted(recoveryKey) + " " + shellQuoted(roomId),
                          output);
  // Stops here if the peer gave no result object, since the lookups below need one; its output is
  // printed to tell why.
  ASSERT_TRUE(result.is_object()) << output;
  EXPECT_TRUE(result["crossSigningReady"].get<bool>()) << output;
  EXPECT_TRUE(result["backupTrusted"].get<bool>()) << output;
  // At least the key of the one message sent above must have come out of the backup.
  EXPECT_GE(result["restored"].get<int>(), 1) << output;
  EXPECT_EQ(result["body"], "message de Brelo") << output;
}

TEST(MatrixJsIdentityInterop, PeerBootstrapsBreloRestoresAndReadsTheBackup) {
  ASSERT_TRUE(test::jsPeerInstalled())
      << "the peer's packages are missing: run scripts/setup (npm ci in tests/matrix/jsinterop)";
  devserver::Options options;
  options.registrationTokens = {"jeton"};
  auto server = devserver::Server::start(options);

  Client brelo;
  MemoryCryptoStore keys;
  runUntilDone(brelo.checkHomeserver(server->baseUrl()));
  // Only the account is made here. No CryptoSession exists until the peer is done, so this device
  // has no keys the peer could share the room key with.
  runUntilDone(brelo.registerAccount("jo", "mot-de-passe-jo", "jeton"));

  std::string output;
  json result = runJsPeer("identity_peer.mjs " + shellQuoted(server->baseUrl()) + " jo mot-de-passe-jo", output);
  ASSERT_TRUE(result.is_object()) << output;
  const auto recoveryKey = result["recoveryKey"].get<std::string>();
  const auto roomId = result["roomId"].get<std::string>();
  // Fatal, because without a key in the backup the message could not become readable at the end.
  ASSERT_GE(result["backedUp"].get<int>(), 1) << output;

  CryptoSession session(brelo, keys, std::string(32, 'p'));
  CryptoIdentity identity(brelo, session, keys, std::string(32, 'p'));
  // The account already has an identity, made by the peer, but this device does not hold its
  // secrets yet: initialized without being connected.
  auto state = runUntilDone(identity.cryptoState());
  EXPECT_TRUE(state.initialized);
  EXPECT_FALSE(state.connected);
  for (int i = 0; i < 50 && !brelo.room(roomId); ++i) runUntilDone(brelo.syncOnce(20));
  ASSERT_NE(brelo.room(roomId), nullptr);
  // Checked before restoring, so that the same lookup succeeding at the end can be put down to the
  // backup.
  EXPECT_EQ(roomMessage(brelo, roomId, "message de js"), nullptr);  // no key reached this device

  try {
    // 32 random bytes in the proper encoding make a well-formed key, so the refusal has to come
    // from the check against the account's key and not from parsing.
    runUntilDone(identity.restoreWithRecoveryKey(encodeRecoveryKey(randomBytes(32))));
    ADD_FAILURE() << "a wrong recovery key was taken";
  } catch (const CryptoError& e) {
    EXPECT_EQ(e.code(), CryptoErrorCode::WrongKey);
  }
  // The peer's key description with its check MAC changed: the right key is refused too.
  const auto keyId = brelo.state().accountData(kDefaultKeyType)->content()["key"].get<std::string>();
  const std::string descriptionType = kKeyTypePrefix + keyId;
  // Kept unchanged so that it can be put back after the tampered copy has been tried.
  const json description = brelo.state().accountData(descriptionType)->content();
  json tampered = description;
  auto mac = base64Decode(tampered["mac"].get<std::string>());
  // Flips one bit in the decoded bytes: the MAC keeps its length and stays valid base64, so only
  // its value can be the reason for the refusal.
  mac[5] ^= 0x10;
  tampered["mac"] = base64Encode(mac);
  runUntilDone(brelo.setAccountData(descriptionType, tampered));
  try {
    runUntilDone(identity.restoreWithRecoveryKey(recoveryKey));
    ADD_FAILURE() << "a tampered key description was taken";
  } catch (const CryptoError& e) {
    EXPECT_EQ(e.code(), CryptoErrorCode::WrongKey);
  }
  // Without the original description back on the account, the correct restore below would be
  // refused like the one before it.
  runUntilDone(brelo.setAccountData(descriptionType, description));

  runUntilDone(identity.restoreWithRecoveryKey(recoveryKey));
  EXPECT_TRUE(runUntilDone(identity.cryptoState()).connected);
  EXPECT_TRUE(runUntilDone(identity.isBackupTrusted()));
  // The restored key makes the message readable some time after the restore returns, so each round
  // syncs and then drains the pending main-loop work without blocking.
  for (int i = 0; i < 100 && !roomMessage(brelo, roomId, "message de js"); ++i) {
    runUntilDone(brelo.syncOnce(10));
    while (kit::iterateMainContext(false)) {
    }
  }
  // The loop also ends after 100 rounds without success, so the message is looked up once more.
  EXPECT_NE(roomMessage(brelo, roomId, "message de js"), nullptr);
}
