// Cross-signing: the published keys and their signatures, trust read from a /keys/query answer
// (forged, foreign and unsigned keys dropped), and a changed master key noticed once.

#include <gtest/gtest.h>

#include "matrix/crypto/codec.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/crypto_store.h"
#include "matrix/crypto/cross_signing.h"
#include "matrix/crypto/olm.h"

namespace brelo::matrix::crypto {
namespace {

// Builds identities with fresh random keys, has them sign things, puts the result into the JSON
// shape of a /keys/query answer and reads it back, so that signer and reader are checked against
// each other without a server. Most tests start from a good answer and alter one part of it before
// reading. An identity that shares Alice's user id but has other keys plays the impostor, which
// leaves the keys and signatures as the only way to tell the two apart.
const std::string kAlice = "@alice:brelo.test";
const std::string kBob = "@bob:brelo.test";

nlohmann::json deviceKeys(const std::string& userId, const std::string& deviceId, const OlmAccountBox& account) {
  nlohmann::json keys{{"user_id", userId},
                      {"device_id", deviceId},
                      {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
                      {"keys",
                       {{"curve25519:" + deviceId, account.curve25519()},
                        {"ed25519:" + deviceId, account.ed25519()}}}};
  // The right side of an assignment is evaluated first, so the signature covers the object before
  // "signatures" is added to it. Signing in a later step, once that member exists, would hand
  // other JSON to canonicalJson.
  keys["signatures"][userId]["ed25519:" + deviceId] = account.sign(canonicalJson(keys));
  return keys;
}

// A /keys/query answer holding what `identity` uploads.
nlohmann::json queryAnswer(const CrossSigningIdentity& identity, bool withUserSigning = true) {
  auto body = identity.uploadBody();
  nlohmann::json answer{{"master_keys", {{identity.userId(), body["master_key"]}}},
                        {"self_signing_keys", {{identity.userId(), body["self_signing_key"]}}}};
  // Bob's answers are built without this key: a homeserver shows a user-signing key only to its
  // owner.
  if (withUserSigning) answer["user_signing_keys"][identity.userId()] = body["user_signing_key"];
  return answer;
}

TEST(CrossSigning, PublishedIdentityReadBackWithTrust) {
  auto alice = CrossSigningIdentity::create(kAlice);
  auto device = OlmAccountBox::create();
  auto answer = queryAnswer(alice);
  // Replaces the uploaded form of the master key with one that also carries the phone's signature,
  // which isMasterSignedByDevice looks for below.
  answer["master_keys"][kAlice] = alice.masterKey("PHONE", &device);
  auto published = UserIdentity::fromQuery(answer, kAlice);
  ASSERT_TRUE(published);
  EXPECT_TRUE(alice.matches(*published));
  EXPECT_TRUE(published->isMasterSignedByDevice("PHONE", device.ed25519()));
  // Same device id, another ed25519 key: finding a signature under the right id is not enough, it
  // must verify with the key passed in.
  EXPECT_FALSE(published->isMasterSignedByDevice("PHONE", OlmAccountBox::create().ed25519()));

  auto keys = deviceKeys(kAlice, "PHONE", device);
  // The keys already carry the device's own signature, which must not count as cross-signing.
  EXPECT_FALSE(published->isDeviceCrossSigned(keys));
  auto signedKeys = alice.signDevice(keys);
  EXPECT_TRUE(published->isDeviceCrossSigned(signedKeys));
  // The device's own signature survives next to the self-signing one.
  EXPECT_TRUE(hasSignatureBy(signedKeys, kAlice, "PHONE", device.ed25519()));
  auto tampered = signedKeys;
  // The signatures stay as they were while the signed content changes, so the self-signing one no
  // longer verifies.
  tampered["keys"]["curve25519:PHONE"] = OlmAccountBox::create().curve25519();
  EXPECT_FALSE(published->isDeviceCrossSigned(tampered));

  // The seeds bring back the same identity; other seeds do not match it.
  auto again = CrossSigningIdentity::fromSeeds(kAlice, alice.master().seed(), alice.selfSigning().seed(),
                                               alice.userSigning().seed());
  EXPECT_TRUE(again.matches(*published));
  // A second create for the same user id makes new keys, so matching must compare keys and not
  // user ids.
  EXPECT_FALSE(CrossSigningIdentity::create(kAlice).matches(*published));
  EXPECT_THROW(CrossSigningIdentity::fromSeeds(kAlice, "short", alice.selfSigning().seed(), alice.userSigning().seed()),
               CryptoError);
}

TEST(CrossSigning, UserVerifiedThroughUserSigningKey) {
  auto alice = CrossSigningIdentity::create(kAlice);
  auto bob = CrossSigningIdentity::create(kBob);
  auto aliceIdentity = *UserIdentity::fromQuery(queryAnswer(alice), kAlice);
  auto bobAnswer = queryAnswer(bob, false);
  auto bobIdentity = *UserIdentity::fromQuery(bobAnswer, kBob);
  EXPECT_FALSE(bobIdentity.isSignedBy(aliceIdentity));
  // signUser returns Bob's master key with Alice's signature added. It goes back into the answer
  // and is read again, because bobIdentity was parsed earlier and does not see the change.
  bobAnswer["master_keys"][kBob] = alice.signUser(bobAnswer["master_keys"][kBob]);
  auto signedBob = *UserIdentity::fromQuery(bobAnswer, kBob);
  EXPECT_TRUE(signedBob.isSignedBy(aliceIdentity));
  // A signature made by another user-signing key is not Alice's.
  auto mallory = CrossSigningIdentity::create(kAlice);
  auto forged = queryAnswer(bob, false);
  // This signature is made in Alice's name, since mallory was created with her user id, but by a
  // key that aliceIdentity does not hold.
  forged["master_keys"][kBob] = mallory.signUser(forged["master_keys"][kBob]);
  EXPECT_FALSE(UserIdentity::fromQuery(forged, kBob)->isSignedBy(aliceIdentity));

  // Cross-signing counts only once the device's owner is verified: crossSigned alone gives false,
  // with ownerVerified it gives true. A local verification is enough by itself.
  DeviceTrust trust{.locallyVerified = false, .crossSigned = true, .ownerVerified = false};
  EXPECT_FALSE(trust.trusted());
  trust.ownerVerified = true;
  EXPECT_TRUE(trust.trusted());
  EXPECT_TRUE((DeviceTrust{.locallyVerified = true}).trusted());
}

TEST(CrossSigning, HostileQueryAnswers) {
  auto alice = CrossSigningIdentity::create(kAlice);
  auto other = CrossSigningIdentity::create(kAlice);
  auto good = queryAnswer(alice);
  // Works on a copy, so each case differs from a valid answer in the master key alone, and `good`
  // stays intact for the checks after the table.
  auto withMaster = [&](auto change) {
    auto a = good;
    change(a["master_keys"][kAlice]);
    return a;
  };
  // Answers where no identity may be read at all.
  const std::vector<std::pair<const char*, nlohmann::json>> noIdentity = {
      {"no master key", nlohmann::json::object()},
      {"master_keys not an object", {{"master_keys", "x"}}},
      {"master key of another user", withMaster([](auto& k) { k["user_id"] = kBob; })},
      {"master key with another usage", withMaster([](auto& k) { k["usage"] = {"self_signing"}; })},
      {"usage not an array", withMaster([](auto& k) { k["usage"] = "master"; })},
      {"two keys", withMaster([](auto& k) { k["keys"]["ed25519:AAAA"] = "AAAA"; })},
      {"key id not its value", withMaster([&](auto& k) {
         // Both values are real public keys; the only thing wrong is that the id names one and the
         // value holds the other.
         k["keys"] = {{"ed25519:" + other.master().publicKey(), alice.master().publicKey()}};
       })},
      {"key not a string", withMaster([&](auto& k) { k["keys"] = {{"ed25519:x", 7}}; })},
  };
  for (const auto& [name, answer] : noIdentity) EXPECT_FALSE(UserIdentity::fromQuery(answer, kAlice)) << name;

  // Sub-keys not signed by the master key are dropped, the master key stays.
  auto forgedSub = good;
  // These sub-keys name the right user, as `other` was created for Alice too; what gives them away
  // is that Alice's master key did not sign them.
  forgedSub["self_signing_keys"][kAlice] = other.selfSigningKey();
  forgedSub["user_signing_keys"][kAlice] = other.userSigningKey();
  auto identity = UserIdentity::fromQuery(forgedSub, kAlice);
  ASSERT_TRUE(identity);
  EXPECT_FALSE(identity->selfSigning);
  EXPECT_FALSE(identity->userSigning);
  // The master key is Alice's, yet the match fails: an identity without its sub-keys is not the
  // full one she holds.
  EXPECT_FALSE(alice.matches(*identity));
  auto device = OlmAccountBox::create();
  EXPECT_FALSE(identity->isDeviceCrossSigned(other.signDevice(deviceKeys(kAlice, "D", device))));
  // A self-signing key that signs a device of another user does not make it Alice's.
  auto real = *UserIdentity::fromQuery(good, kAlice);
  // Here the self-signing key is the real one and did sign, so the refusal has to come from the
  // device keys naming Bob as their owner.
  EXPECT_FALSE(real.isDeviceCrossSigned(alice.signDevice(deviceKeys(kBob, "D", device))));
}

TEST(CrossSigning, MasterKeyChangeReportedOnce) {
  MemoryCryptoStore store;
  IdentityPins pins(store);
  // observe both compares and pins: the first call stores key1, so the second says Same. With key2
  // it answers Changed and moves the pin at once, so the next call says Same again. A caller that
  // ignores Changed is not told a second time.
  EXPECT_EQ(pins.observe(kBob, "key1"), IdentityPins::Change::New);
  EXPECT_EQ(pins.observe(kBob, "key1"), IdentityPins::Change::Same);
  EXPECT_EQ(pins.observe(kBob, "key2"), IdentityPins::Change::Changed);
  EXPECT_EQ(pins.observe(kBob, "key2"), IdentityPins::Change::Same);
  EXPECT_EQ(pins.pinned(kBob), "key2");
  EXPECT_FALSE(pins.pinned(kAlice));
}

}  // namespace
}  // namespace brelo::matrix::crypto
