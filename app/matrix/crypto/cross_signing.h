#pragma once
// Cross-signing: a user's master key signs their self-signing key (which signs their devices)
// and their user-signing key (which signs other users' master keys).
//
// - `CrossSigningIdentity` holds our three private keys (Ed25519 seeds, libolm's PkSigning),
//   builds the signed public keys uploaded with /keys/device_signing/upload, signs our devices
//   and other users' master keys for /keys/signatures/upload, and comes back from the three
//   secrets only when their public halves are the ones published.
// - `UserIdentity` reads a user's public keys from a /keys/query answer. A key is kept only when
//   it names that user and its usage, holds exactly one Ed25519 key, and (self-signing and
//   user-signing) carries a valid signature of the master key; a key that fails is dropped.
// - Trust: a device is cross-signed when its keys carry a valid signature of its user's
//   self-signing key; another user is verified when our user-signing key signed their master
//   key; our own identity is trusted when we hold its private master key or one of our
//   verified devices signed it.
// - `IdentityPins` remembers the first master key seen for each user; a later different one is
//   reported as a change (the user's trust is lost until verified again).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

struct OlmPkSigning;

namespace brelo::matrix::crypto {

class CryptoStore;

// An Ed25519 key pair from a 32-byte seed.
class PkSigningBox {
 public:
  static PkSigningBox create();
  // CryptoError BadInput for a seed that is not 32 bytes.
  static PkSigningBox fromSeed(std::string_view seed);
  PkSigningBox(PkSigningBox&&) noexcept;
  PkSigningBox& operator=(PkSigningBox&&) noexcept;
  ~PkSigningBox();

  const std::string& publicKey() const { return _public; }  // unpadded base64
  const std::string& seed() const { return _seed; }         // raw bytes; a secret
  std::string sign(std::string_view message) const;          // unpadded base64

 private:
  PkSigningBox();
  std::unique_ptr<std::uint8_t[]> _memory;
  OlmPkSigning* _signing = nullptr;
  std::string _public;
  std::string _seed;
};

// Adds `signer`'s signature under "ed25519:<keyName>" to a JSON object (its canonical form
// without `signatures` and `unsigned`).
void signObject(nlohmann::json& object, const std::string& userId, const std::string& keyName,
                const PkSigningBox& key);
// True when `object` carries a valid signature of `userId` with the Ed25519 key `publicKey`
// under the key id "ed25519:<keyName>".
bool hasSignatureBy(const nlohmann::json& object, const std::string& userId, const std::string& keyName,
                    const std::string& publicKey);

// A public cross-signing key as published.
struct CrossSigningPublicKey {
  std::string userId;
  std::string usage;      // master, self_signing or user_signing
  std::string publicKey;  // unpadded base64 Ed25519
  nlohmann::json json;    // as published, with its signatures
};

// Reads a published key; nothing when it does not name `userId` and `usage`, or does not hold
// exactly one Ed25519 key whose id matches its value.
std::optional<CrossSigningPublicKey> parseCrossSigningKey(const nlohmann::json& value, const std::string& userId,
                                                          const std::string& usage);

class CrossSigningIdentity {
 public:
  static CrossSigningIdentity create(const std::string& userId);
  // From the three seeds (raw bytes). CryptoError BadInput for a wrong seed.
  static CrossSigningIdentity fromSeeds(const std::string& userId, std::string_view master,
                                        std::string_view selfSigning, std::string_view userSigning);

  const std::string& userId() const { return _userId; }
  const PkSigningBox& master() const { return _master; }
  const PkSigningBox& selfSigning() const { return _selfSigning; }
  const PkSigningBox& userSigning() const { return _userSigning; }

  // The signed public keys. `deviceId`/`deviceKey`: our device also signs the master key.
  nlohmann::json masterKey(const std::string& deviceId = "", const class OlmAccountBox* device = nullptr) const;
  nlohmann::json selfSigningKey() const;
  nlohmann::json userSigningKey() const;
  // The body of /keys/device_signing/upload (auth added by the caller).
  nlohmann::json uploadBody(const std::string& deviceId = "", const class OlmAccountBox* device = nullptr) const;
  // Our device keys signed with the self-signing key (for /keys/signatures/upload).
  nlohmann::json signDevice(nlohmann::json deviceKeys) const;
  // Another user's master key signed with our user-signing key.
  nlohmann::json signUser(nlohmann::json masterKey) const;
  // True when these private keys are the ones of the published identity.
  bool matches(const struct UserIdentity& published) const;

 private:
  CrossSigningIdentity(std::string userId, PkSigningBox master, PkSigningBox selfSigning, PkSigningBox userSigning);
  std::string _userId;
  PkSigningBox _master;
  PkSigningBox _selfSigning;
  PkSigningBox _userSigning;
};

// A user's published identity.
struct UserIdentity {
  std::string userId;
  CrossSigningPublicKey master;
  std::optional<CrossSigningPublicKey> selfSigning;
  std::optional<CrossSigningPublicKey> userSigning;  // only ever published for ourselves

  // From a /keys/query answer; nothing when it has no valid master key for the user.
  static std::optional<UserIdentity> fromQuery(const nlohmann::json& response, const std::string& userId);
  // The device keys carry a valid signature of the self-signing key.
  bool isDeviceCrossSigned(const nlohmann::json& deviceKeys) const;
  // Our user-signing key signed this identity's master key (`ours` is our own identity).
  bool isSignedBy(const UserIdentity& ours) const;
  // The master key carries a valid signature of our device `deviceId` with `ed25519`.
  bool isMasterSignedByDevice(const std::string& deviceId, const std::string& ed25519) const;
};

// The trust of a device, from local verification and signatures.
struct DeviceTrust {
  bool locallyVerified = false;
  bool crossSigned = false;      // signed by its user's self-signing key
  bool ownerVerified = false;    // its user is verified (ours: our identity is trusted)
  bool trusted() const { return locallyVerified || (crossSigned && ownerVerified); }
};

// The first master key seen for each user, kept in the crypto store's small values.
class IdentityPins {
 public:
  explicit IdentityPins(CryptoStore& store) : _store(store) {}
  enum class Change { New, Same, Changed };
  // Records the master key when none is pinned; reports a different one as Changed (the pin
  // then follows it, so one change is reported once).
  Change observe(const std::string& userId, const std::string& masterKey);
  std::optional<std::string> pinned(const std::string& userId);

 private:
  CryptoStore& _store;
};

}  // namespace brelo::matrix::crypto
