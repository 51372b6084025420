#pragma once
// The base layer's protocol forms (canonical JSON, unpadded base64, SHA-256, the bounded JSON
// reader) as the crypto layer uses them: failures throw CryptoError BadInput. Also random
// bytes and the wiping of secrets.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brelo::matrix::crypto {

using Bytes = std::vector<std::uint8_t>;

// Throws CryptoError BadInput for a value without a canonical form.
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
