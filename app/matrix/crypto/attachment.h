#pragma once
// Encrypted attachments (version 2): AES-256-CTR with a random key and IV (its counter half
// zero), the SHA-256 of the ciphertext, and the key in its JWK form. The file JSON is what the
// event carries under "file" (the caller adds "url" after the upload).

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brelo::matrix::crypto {

struct EncryptedAttachment {
  std::string ciphertext;
  nlohmann::json file;  // v, key, iv, hashes
};

EncryptedAttachment encryptAttachment(std::string_view plaintext);

// Checks the hash of the downloaded bytes before decrypting. Throws CryptoError HashMismatch
// when they are not the bytes the sender hashed, BadInput or UnsupportedAlgorithm for a file
// description of another form; never answers unchecked content.
std::string decryptAttachment(std::string_view ciphertext, const nlohmann::json& file);

}  // namespace brelo::matrix::crypto
