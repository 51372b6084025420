// Key backup: room keys exported by the machine, encrypted to the backup key, read back by
// another device that holds only the backup key, which then decrypts the history; tampered
// and foreign entries refused; a version trusted only through our own signatures.

#include <gtest/gtest.h>

#include "harness.h"
#include "matrix/crypto/codec.h"
#include "matrix/crypto/cross_signing.h"
#include "matrix/crypto/key_backup.h"

namespace brelo::matrix::crypto {
namespace {

using testing::FakeKeyServer;
using testing::Peer;
const std::string kRoom = "!room:s";

CryptoErrorCode codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CryptoError& e) {
    return e.code();
  }
  ADD_FAILURE() << "no CryptoError";
  return CryptoErrorCode::Olm;
}

TEST(KeyBackup, AnotherDeviceRestoresEverySessionAndReadsHistory) {
  FakeKeyServer server;
  Peer ana(server, "@ana:s", "ANA");
  ana.pump();
  ana.share(kRoom, {"@ana:s"});
  auto first = ana.send(kRoom, "$1", "avant la sauvegarde");
  ana.machine->discardRoomKey(kRoom);
  ana.share(kRoom, {"@ana:s"});
  auto second = ana.send(kRoom, "$2", "encore");

  // Upload: every inbound session, as PUT /room_keys/keys would carry it.
  auto key = BackupKey::create();
  nlohmann::json rooms = {{"rooms", nlohmann::json::object()}};
  auto sessions = ana.machine->inboundSessions();
  ASSERT_EQ(sessions.size(), 2u);
  for (const auto& s : sessions) {
    auto exported = ana.machine->exportRoomKey(s.roomId, s.sessionId);
    ASSERT_TRUE(exported);
    auto entry = backupEntry(key.publicKey(), *exported, (*exported)["first_message_index"].get<int>(), true);
    EXPECT_FALSE(entry["session_data"].dump().find((*exported)["session_key"].get<std::string>()) !=
                 std::string::npos);  // never in the clear
    rooms["rooms"][s.roomId]["sessions"][s.sessionId] = entry;
  }
  EXPECT_FALSE(ana.machine->exportRoomKey(kRoom, "unknown"));

  // Another device of Ana, with only the private key (as restored from secret storage).
  Peer later(server, "@ana:s", "LATER");
  auto restoredKey = BackupKey::fromPrivate(key.privateKey());
  EXPECT_EQ(restoredKey.publicKey(), key.publicKey());
  auto restored = decryptBackup(restoredKey, rooms);
  EXPECT_EQ(restored.failed, 0);
  EXPECT_EQ(later.machine->importRoomKeys(restored.sessions).size(), 2u);
  for (const auto& [event, body] : {std::pair{first, "avant la sauvegarde"}, std::pair{second, "encore"}}) {
    auto decrypted = later.machine->decryptRoomEvent(kRoom, event);
    EXPECT_EQ(decrypted.event["content"]["body"], body);
    EXPECT_TRUE(decrypted.forwarded);
  }

  // One session on demand.
  const auto& [roomId, sessionId] = std::pair{sessions[0].roomId, sessions[0].sessionId};
  auto one = decryptBackupSession(key, roomId, sessionId, rooms["rooms"][roomId]["sessions"][sessionId]);
  EXPECT_EQ(one["session_id"], sessionId);
}

TEST(KeyBackup, HostileEntries) {
  auto key = BackupKey::create();
  nlohmann::json session = {{"algorithm", "m.megolm.v1.aes-sha2"}, {"sender_key", "k"}, {"session_key", "s"}};
  auto entry = backupEntry(key.publicKey(), session, 0, false);
  auto withData = [&](auto change) {
    auto e = entry;
    change(e["session_data"]);
    return e;
  };
  auto tamperedCiphertext = withData([](auto& d) {
    auto bytes = base64Decode(d["ciphertext"].template get<std::string>());
    bytes[0] ^= 1;
    d["ciphertext"] = base64Encode(bytes);
  });
  auto otherAlgorithm = backupEntry(key.publicKey(), {{"algorithm", "m.other"}}, 0, false);
  const std::vector<std::tuple<const char*, nlohmann::json, const BackupKey*, CryptoErrorCode>> cases = {
      {"another backup key", entry, nullptr, CryptoErrorCode::BadMac},
      // The format's MAC (as libolm computes it) does not cover the ciphertext: a changed byte
      // shows as a broken padding or a text that is not JSON.
      {"tampered ciphertext", tamperedCiphertext, &key, CryptoErrorCode::BadInput},
      {"no session_data", nlohmann::json::object(), &key, CryptoErrorCode::BadInput},
      {"mac missing", withData([](auto& d) { d.erase("mac"); }), &key, CryptoErrorCode::BadInput},
      {"ephemeral a number", withData([](auto& d) { d["ephemeral"] = 4; }), &key, CryptoErrorCode::BadInput},
      {"ciphertext not base64", withData([](auto& d) { d["ciphertext"] = "%%%"; }), &key, CryptoErrorCode::BadInput},
      {"another session algorithm", otherAlgorithm, &key, CryptoErrorCode::UnsupportedAlgorithm},
  };
  auto other = BackupKey::create();
  for (const auto& [name, e, k, code] : cases)
    EXPECT_EQ(codeOf([&] { decryptBackupSession(k ? *k : other, kRoom, "S", e); }), code) << name;
  // In a whole answer, bad entries are counted and the rest restored.
  nlohmann::json rooms = {{"rooms", {{kRoom, {{"sessions", {{"good", entry}, {"bad", tamperedCiphertext}}}}}}}};
  auto restored = decryptBackup(key, rooms);
  EXPECT_EQ(restored.sessions.size(), 1u);
  EXPECT_EQ(restored.failed, 1);
  EXPECT_EQ(decryptBackup(key, {{"rooms", 5}}).sessions.size(), 0u);
  EXPECT_THROW(BackupKey::fromPrivate("short"), CryptoError);
}

TEST(KeyBackup, VersionTrustedOnlyThroughOurSignatures) {
  const std::string user = "@ana:s";
  auto key = BackupKey::create();
  auto identity = CrossSigningIdentity::create(user);
  auto device = OlmAccountBox::create();
  nlohmann::json auth = {{"public_key", key.publicKey()}};
  auto version = [&](const nlohmann::json& authData) {
    return *BackupVersion::fromJson({{"algorithm", kBackupAlgorithm}, {"version", "1"}, {"auth_data", authData}});
  };
  auto byMaster = auth;
  signObject(byMaster, user, identity.master().publicKey(), identity.master());
  auto byDevice = auth;
  byDevice["signatures"][user]["ed25519:ANA"] = device.sign(canonicalJson(auth));
  BackupTrustInput none{user, std::nullopt, {}};
  BackupTrustInput masterTrusted{user, identity.master().publicKey(), {}};
  BackupTrustInput deviceVerified{user, std::nullopt, {{"ANA", device.ed25519()}}};
  EXPECT_FALSE(version(auth).isTrusted(masterTrusted));
  EXPECT_TRUE(version(byMaster).isTrusted(masterTrusted));
  EXPECT_FALSE(version(byMaster).isTrusted(none));
  EXPECT_TRUE(version(byDevice).isTrusted(deviceVerified));
  EXPECT_FALSE(version(byDevice).isTrusted(masterTrusted));
  // A signature over another public key does not carry over.
  auto swapped = byMaster;
  swapped["public_key"] = BackupKey::create().publicKey();
  EXPECT_FALSE(version(swapped).isTrusted(masterTrusted));
  EXPECT_FALSE(BackupVersion::fromJson({{"algorithm", "m.other"}, {"version", "1"}, {"auth_data", auth}}));
  EXPECT_FALSE(BackupVersion::fromJson({{"algorithm", kBackupAlgorithm}, {"version", 1}, {"auth_data", auth}}));
}

}  // namespace
}  // namespace brelo::matrix::crypto
