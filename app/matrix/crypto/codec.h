#pragma once
// Byte and JSON forms the encryption protocol fixes: canonical JSON (what signatures cover),
// unpadded base64 in its standard and URL-safe alphabets, SHA-256, random bytes, and a JSON
// parse bounded in depth for bytes that come from peers (decrypted payloads).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brelo::matrix::crypto {

using Bytes = std::vector<std::uint8_t>;

// Sorted keys, no white space, UTF-8 unescaped. Throws CryptoError BadInput for a float or
// invalid UTF-8 (neither has a canonical form).
std::string canonicalJson(const nlohmann::json& value);

std::string base64Encode(std::string_view bytes, bool urlSafe = false);  // unpadded
// Accepts both alphabets, padded or not; CryptoError BadInput otherwise.
std::string base64Decode(std::string_view text);

std::string sha256(std::string_view bytes);  // the raw 32 bytes
std::string randomBytes(std::size_t count);  // from the system's generator

// Parses text from a peer: CryptoError BadInput when it is not JSON or nests deeper than
// `maxDepth`, before anything recursive touches it.
nlohmann::json parseBounded(std::string_view text, int maxDepth = 32);

// Wipes a buffer that held a secret.
void wipe(std::string& secret);

}  // namespace brelo::matrix::crypto
