#pragma once
// The symmetric primitives of the identity layer (secret storage, verification), on OpenSSL.
// Failures of OpenSSL itself throw CryptoError Olm; wrong sizes throw BadInput.

#include <cstddef>
#include <string>
#include <string_view>

namespace brelo::matrix::crypto {

// HKDF with SHA-256: `length` bytes from `key`, `salt` and `info`.
std::string hkdfSha256(std::string_view key, std::string_view salt, std::string_view info, std::size_t length);
// AES-256 in counter mode (the same call encrypts and decrypts); a 32-byte key, a 16-byte IV.
std::string aesCtr256(std::string_view key, std::string_view iv, std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);

}  // namespace brelo::matrix::crypto
