/*
 * Creates and checks the three cross-signing keys of a user: the master key signs the self-signing
 * and user-signing keys, which in turn sign devices and other users' master keys. PkSigningBox
 * holds one private key, and CrossSigningIdentity combines three of them to write signed JSON.
 * UserIdentity is the public counterpart, read from a key query, and checks the signatures that
 * the identity makes. IdentityPins remembers the last master key seen for each user, so that a
 * change can be noticed.
 */
#include "matrix/crypto/cross_signing.h"

#include <olm/olm.h>
#include <olm/pk.h>

#include "matrix/crypto/codec.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/crypto_store.h"
#include "matrix/crypto/olm.h"
#include "matrix/json_read.h"
#include "matrix/signing.h"

namespace brelo::matrix::crypto {

namespace {

// libolm keeps the last error in the signing object, so this must be given the object whose call
// just failed.
[[noreturn]] void olmFailed(const char* what, const OlmPkSigning* signing) {
  throw CryptoError(CryptoErrorCode::Olm, std::string(what) + " (" + olm_pk_signing_last_error(signing) + ")");
}

// Signatures cover the canonical JSON without these two members. That is why a further signature
// can be added without breaking the earlier ones.
std::string signingJson(const nlohmann::json& object) {
  auto copy = object;
  if (copy.is_object()) {
    copy.erase("signatures");
    copy.erase("unsigned");
  }
  return canonicalJson(copy);
}

}  // namespace

// --- PkSigning ---------------------------------------------------------------------------------

PkSigningBox::PkSigningBox()
    : _memory(new std::uint8_t[olm_pk_signing_size()]), _signing(olm_pk_signing(_memory.get())) {}

// `_signing` points into the heap block of `_memory`; moving the unique_ptr keeps that address, so
// the pointer stays valid. The source's pointer becomes null so that its destructor does not clear
// the key now owned here.
PkSigningBox::PkSigningBox(PkSigningBox&& o) noexcept
    : _memory(std::move(o._memory)),
      _signing(std::exchange(o._signing, nullptr)),
      _public(std::move(o._public)),
      _seed(std::move(o._seed)) {}

PkSigningBox& PkSigningBox::operator=(PkSigningBox&& o) noexcept {
  if (this != &o) {
    // The old key is cleared while its memory still exists; the assignment to `_memory` below
    // frees that block.
    if (_signing) olm_clear_pk_signing(_signing);
    wipe(_seed);
    _memory = std::move(o._memory);
    _signing = std::exchange(o._signing, nullptr);
    _public = std::move(o._public);
    _seed = std::move(o._seed);
  }
  return *this;
}

PkSigningBox::~PkSigningBox() {
  if (_signing) olm_clear_pk_signing(_signing);
  wipe(_seed);
}

// The box keeps its own copy of the seed, so the local one can be wiped at once.
PkSigningBox PkSigningBox::create() {
  auto seed = randomBytes(olm_pk_signing_seed_length());
  auto box = fromSeed(seed);
  wipe(seed);
  return box;
}

PkSigningBox PkSigningBox::fromSeed(std::string_view seed) {
  if (seed.size() != olm_pk_signing_seed_length())
    throw CryptoError(CryptoErrorCode::BadInput, "a signing seed has 32 bytes");
  PkSigningBox box;
  box._seed = std::string(seed);
  // libolm gets a working copy, which is wiped on the failure path as well as on success. When
  // olmFailed throws, the box's destructor wipes the stored seed.
  auto copy = box._seed;
  std::string pub(olm_pk_signing_public_key_length(), '\0');
  if (olm_pk_signing_key_from_seed(box._signing, pub.data(), pub.size(), copy.data(), copy.size()) == olm_error()) {
    wipe(copy);
    olmFailed("signing key", box._signing);
  }
  wipe(copy);
  box._public = std::move(pub);
  return box;
}

std::string PkSigningBox::sign(std::string_view message) const {
  std::string copy(message);
  // libolm writes the signature as base64 text, so it can go into JSON without further encoding.
  std::string signature(olm_pk_signature_length(), '\0');
  if (olm_pk_sign(_signing, reinterpret_cast<const std::uint8_t*>(copy.data()), copy.size(),
                  reinterpret_cast<std::uint8_t*>(signature.data()), signature.size()) == olm_error())
    olmFailed("signing", _signing);
  return signature;
}

void signObject(nlohmann::json& object, const std::string& userId, const std::string& keyName,
                const PkSigningBox& key) {
  // Signs before touching the object, so a value without a canonical form throws and leaves it
  // unchanged. The lookup below creates missing levels and keeps signatures by other keys.
  auto signature = key.sign(signingJson(object));
  object["signatures"][userId]["ed25519:" + keyName] = signature;
}

// A cross-signing key is named by its own public key, so callers pass the same value twice for
// one; a device key is named by the device id.
bool hasSignatureBy(const nlohmann::json& object, const std::string& userId, const std::string& keyName,
                    const std::string& publicKey) {
  return matrix::hasValidSignature(object, userId, "ed25519:" + keyName, publicKey);
}

// --- Published keys ----------------------------------------------------------------------------

std::optional<CrossSigningPublicKey> parseCrossSigningKey(const nlohmann::json& value, const std::string& userId,
                                                          const std::string& usage) {
  // The user id inside the key must be the one it was looked up under, so a key of another user is
  // not taken for this one.
  if (!value.is_object() || stringAt(value, "user_id") != userId) return std::nullopt;
  auto usages = arrayAt(value, "usage");
  if (!usages) return std::nullopt;
  bool hasUsage = false;
  for (const auto& u : *usages)
    if (u.is_string() && u.get<std::string>() == usage) hasUsage = true;
  auto keys = objectAt(value, "keys");
  // Exactly one key is accepted, which leaves no doubt about which one the signatures refer to.
  if (!hasUsage || !keys || keys->size() != 1) return std::nullopt;
  auto entry = keys->begin();
  const std::string keyId = entry.key();
  const auto& key = entry.value();
  // The key id has to repeat the key itself: {"ed25519:abc": "abc"} passes this test,
  // {"ed25519:abc": "xyz"} does not.
  if (!key.is_string() || keyId != "ed25519:" + key.get<std::string>()) return std::nullopt;
  if (!decodeBase64(key.get<std::string>())) return std::nullopt;
  // The full JSON is kept beside the key because later signature checks need the exact object that
  // was signed.
  return CrossSigningPublicKey{userId, usage, key.get<std::string>(), value};
}

// --- Our identity ------------------------------------------------------------------------------

CrossSigningIdentity::CrossSigningIdentity(std::string userId, PkSigningBox master, PkSigningBox selfSigning,
                                           PkSigningBox userSigning)
    : _userId(std::move(userId)),
      _master(std::move(master)),
      _selfSigning(std::move(selfSigning)),
      _userSigning(std::move(userSigning)) {}

CrossSigningIdentity CrossSigningIdentity::create(const std::string& userId) {
  return {userId, PkSigningBox::create(), PkSigningBox::create(), PkSigningBox::create()};
}

// All three seeds have the same type, so the compiler cannot notice a swap; the order is master,
// self-signing, user-signing. A seed of the wrong length throws BadInput.
CrossSigningIdentity CrossSigningIdentity::fromSeeds(const std::string& userId, std::string_view master,
                                                     std::string_view selfSigning, std::string_view userSigning) {
  return {userId, PkSigningBox::fromSeed(master), PkSigningBox::fromSeed(selfSigning),
          PkSigningBox::fromSeed(userSigning)};
}

namespace {
nlohmann::json publicKeyJson(const std::string& userId, const char* usage, const PkSigningBox& key) {
  return {{"user_id", userId},
          {"usage", nlohmann::json::array({usage})},
          {"keys", {{"ed25519:" + key.publicKey(), key.publicKey()}}}};
}
}  // namespace

nlohmann::json CrossSigningIdentity::masterKey(const std::string& deviceId, const OlmAccountBox* device) const {
  auto key = publicKeyJson(_userId, "master", _master);
  signObject(key, _userId, _master.publicKey(), _master);
  // The device signs the same bytes as the master key did, since signingJson leaves out the
  // signature just added. Without a device or a device id the key carries only its own signature.
  if (device && !deviceId.empty())
    key["signatures"][_userId]["ed25519:" + deviceId] = device->sign(signingJson(key));
  return key;
}

nlohmann::json CrossSigningIdentity::selfSigningKey() const {
  auto key = publicKeyJson(_userId, "self_signing", _selfSigning);
  // Signed by the master key and not by itself: fromQuery accepts this key only with that
  // signature.
  signObject(key, _userId, _master.publicKey(), _master);
  return key;
}

nlohmann::json CrossSigningIdentity::userSigningKey() const {
  auto key = publicKeyJson(_userId, "user_signing", _userSigning);
  signObject(key, _userId, _master.publicKey(), _master);
  return key;
}

nlohmann::json CrossSigningIdentity::uploadBody(const std::string& deviceId, const OlmAccountBox* device) const {
  return {{"master_key", masterKey(deviceId, device)},
          {"self_signing_key", selfSigningKey()},
          {"user_signing_key", userSigningKey()}};
}

nlohmann::json CrossSigningIdentity::signDevice(nlohmann::json deviceKeys) const {
  // Adds to the signatures already there, such as the device's own. isDeviceCrossSigned is the
  // matching check.
  signObject(deviceKeys, _userId, _selfSigning.publicKey(), _selfSigning);
  return deviceKeys;
}

nlohmann::json CrossSigningIdentity::signUser(nlohmann::json masterKey) const {
  // The signature is filed under our user id, not under that of the key's owner; isSignedBy looks
  // for it there.
  signObject(masterKey, _userId, _userSigning.publicKey(), _userSigning);
  return masterKey;
}

// All three keys must be published and equal. A sub-key that fromQuery left empty, being absent or
// not signed by the master key, makes this false.
bool CrossSigningIdentity::matches(const UserIdentity& published) const {
  return published.userId == _userId && published.master.publicKey == _master.publicKey() &&
         published.selfSigning && published.selfSigning->publicKey == _selfSigning.publicKey() &&
         published.userSigning && published.userSigning->publicKey == _userSigning.publicKey();
}

// --- Published identities -----------------------------------------------------------------------

std::optional<UserIdentity> UserIdentity::fromQuery(const nlohmann::json& response, const std::string& userId) {
  // The answer groups keys by kind and then by user; a missing kind or user gives null. The
  // pointer leads into `response`.
  auto section = [&](const char* name) -> const nlohmann::json* {
    auto all = objectAt(response, name);
    return all ? memberAt(*all, userId) : nullptr;
  };
  auto masterJson = section("master_keys");
  if (!masterJson) return std::nullopt;
  auto master = parseCrossSigningKey(*masterJson, userId, "master");
  if (!master) return std::nullopt;
  UserIdentity identity{userId, std::move(*master), std::nullopt, std::nullopt};
  auto signedByMaster = [&](const char* name, const char* usage) -> std::optional<CrossSigningPublicKey> {
    auto json = section(name);
    if (!json) return std::nullopt;
    auto key = parseCrossSigningKey(*json, userId, usage);
    // A sub-key without a valid master signature is treated as absent, and the identity still
    // stands with its master key alone.
    if (!key || !hasSignatureBy(key->json, userId, identity.master.publicKey, identity.master.publicKey))
      return std::nullopt;
    return key;
  };
  identity.selfSigning = signedByMaster("self_signing_keys", "self_signing");
  identity.userSigning = signedByMaster("user_signing_keys", "user_signing");
  return identity;
}

bool UserIdentity::isDeviceCrossSigned(const nlohmann::json& deviceKeys) const {
  // Without a self-signing key no device counts as cross-signed, and a device that names another
  // user is refused before its signature is looked at.
  return selfSigning && stringAt(deviceKeys, "user_id") == userId &&
         hasSignatureBy(deviceKeys, userId, selfSigning->publicKey, selfSigning->publicKey);
}

bool UserIdentity::isSignedBy(const UserIdentity& ours) const {
  // Looks on this user's master key for a signature made by our user-signing key, so `ours` must
  // be our own identity.
  return ours.userSigning && hasSignatureBy(master.json, ours.userId, ours.userSigning->publicKey,
                                            ours.userSigning->publicKey);
}

bool UserIdentity::isMasterSignedByDevice(const std::string& deviceId, const std::string& ed25519) const {
  // Here the signature is named by the device id and checked with that device's ed25519 key, as
  // masterKey writes it.
  return hasSignatureBy(master.json, userId, deviceId, ed25519);
}

// --- Pins --------------------------------------------------------------------------------------

namespace {
// The pins share the store's general values, and the prefix sets them apart there.
std::string pinKey(const std::string& userId) { return "identity.master." + userId; }
}  // namespace

std::optional<std::string> IdentityPins::pinned(const std::string& userId) { return _store.value(pinKey(userId)); }

// The new key is stored before the answer is given, so a change is reported once: for keys A, B, B
// the answers are New, Changed, Same. A caller has to act on Changed when it gets it.
IdentityPins::Change IdentityPins::observe(const std::string& userId, const std::string& masterKey) {
  auto old = pinned(userId);
  if (old && *old == masterKey) return Change::Same;
  CryptoBatch batch;
  batch.values[pinKey(userId)] = masterKey;
  _store.commit(batch);
  return old ? Change::Changed : Change::New;
}

}  // namespace brelo::matrix::crypto
