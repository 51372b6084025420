// Ed25519 signatures on JSON objects as the Matrix protocol makes them: over the canonical JSON of
// the object without its "signatures" and "unsigned" members.
#pragma once

#include <string>

#include "homeserver.h"

namespace brelo::devserver {

std::string canonicalJson(const Json& object);  // without "signatures" and "unsigned"
// Whether `object` carries a valid signature by `signer` with the key `keyId` ("ed25519:XYZ"),
// whose public key is `publicKeyBase64` (unpadded base64).
bool hasValidSignature(const Json& object, const std::string& signer, const std::string& keyId,
                       const std::string& publicKeyBase64);
bool decodeBase64(const std::string& text, std::string& out);  // padded or not

}  // namespace brelo::devserver
