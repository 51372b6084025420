#pragma once
// Hashes and Ed25519 signature checks as the Matrix protocol uses them. A signed JSON object
// carries "signatures": {signer: {"ed25519:KEYID": unpadded base64}} over the canonical JSON of
// the object without its "signatures" and "unsigned".

#include <optional>
#include <string>
#include <string_view>

#include "matrix/base64.h"
#include "matrix/canonical_json.h"
#include "matrix/json_read.h"

namespace brelo::matrix {

// The SHA-256 digest of `bytes` (32 raw bytes).
std::string sha256(std::string_view bytes);

// Whether `signature` (64 raw bytes) is a valid Ed25519 signature of `message` by `publicKey`
// (32 raw bytes). Wrong sizes answer false.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

// Whether `object` carries a valid signature by `signer` with the key `keyId` ("ed25519:XYZ"),
// whose public key is `publicKeyBase64` (unpadded base64).
template <class Json>
bool hasValidSignature(const Json& object, const std::string& signer, const std::string& keyId,
                       std::string_view publicKeyBase64) {
  const Json* signatures = objectAt(object, "signatures");
  const Json* bySigner = signatures ? objectAt(*signatures, signer) : nullptr;
  const std::string* encoded = bySigner ? stringPtrAt(*bySigner, keyId) : nullptr;
  if (!encoded) return false;
  auto signature = decodeBase64(*encoded);
  auto publicKey = decodeBase64(publicKeyBase64);
  auto message = canonicalSigningJson(object);
  return signature && publicKey && message && verifyEd25519(*publicKey, *message, *signature);
}

}  // namespace brelo::matrix
