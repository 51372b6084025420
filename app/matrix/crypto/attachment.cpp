/*
 * Encrypts a file for upload and decrypts a downloaded one with the help of a JSON description.
 * encryptAttachment makes a fresh key and IV, encrypts, and hashes the ciphertext into the
 * description. decryptAttachment goes the other way, but first checks the description's form, then
 * the sizes, then the hash, and only then decrypts. Both share aes256ctr, since counter mode is
 * the same operation in both directions.
 */
#include "matrix/crypto/attachment.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "matrix/crypto/codec.h"
#include "matrix/crypto/crypto_error.h"

namespace brelo::matrix::crypto {

namespace {

// The key must have 32 bytes and the IV 16: EVP gets bare pointers and reads those lengths without
// checking them. Both callers make sure of this.
std::string aes256ctr(std::string_view input, const std::string& key, const std::string& iv) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(iv.data())) != 1)
    throw CryptoError(CryptoErrorCode::Olm, "AES-CTR set-up failed");
  std::string out(input.size(), '\0');
  std::size_t done = 0;
  // EVP takes an int length: large files go in slices.
  constexpr std::size_t kSlice = 1 << 30;
  while (done < input.size()) {
    const int n = static_cast<int>(std::min(kSlice, input.size() - done));
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + done), &written,
                          reinterpret_cast<const unsigned char*>(input.data() + done), n) != 1)
      throw CryptoError(CryptoErrorCode::Olm, "AES-CTR failed");
    // Counter mode is a stream, so nothing is held back for a final call and the output is as long
    // as the input.
    done += static_cast<std::size_t>(written);
  }
  return out;
}

// The reference points into `object` and is valid only as long as that JSON lives unchanged.
const std::string& field(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) throw CryptoError(CryptoErrorCode::BadInput, "file description is not an object");
  auto it = object.find(key);
  if (it == object.end() || !it->is_string())
    throw CryptoError(CryptoErrorCode::BadInput, std::string("file description without ") + key);
  return it->get_ref<const std::string&>();
}

}  // namespace

EncryptedAttachment encryptAttachment(std::string_view plaintext) {
  auto key = randomBytes(32);
  // The second half is the block counter; starting it at zero leaves room to count without running
  // into the random half.
  auto iv = randomBytes(8) + std::string(8, '\0');
  EncryptedAttachment out;
  out.ciphertext = aes256ctr(plaintext, key, iv);
  // The key is written in URL-safe base64, as a JWK needs, while the IV and the hash use the
  // standard alphabet.
  out.file = {
      {"v", "v2"},
      {"key",
       {{"kty", "oct"}, {"key_ops", {"encrypt", "decrypt"}}, {"alg", "A256CTR"}, {"k", base64Encode(key, true)},
        {"ext", true}}},
      {"iv", base64Encode(iv)},
      {"hashes", {{"sha256", base64Encode(sha256(out.ciphertext))}}},
  };
  // Wipes the raw key only; its encoded form stays in `file`, which the receiver needs.
  wipe(key);
  return out;
}

std::string decryptAttachment(std::string_view ciphertext, const nlohmann::json& file) {
  if (field(file, "v") != "v2") throw CryptoError(CryptoErrorCode::UnsupportedAlgorithm, "attachment version");
  // Indexing a const JSON object by a missing key is undefined in nlohmann::json, hence the check
  // first; the same goes for "hashes" below.
  if (!file.contains("key")) throw CryptoError(CryptoErrorCode::BadInput, "file description without key");
  const auto& jwk = file["key"];
  if (field(jwk, "kty") != "oct" || field(jwk, "alg") != "A256CTR")
    throw CryptoError(CryptoErrorCode::UnsupportedAlgorithm, "attachment key of another kind");
  auto ops = jwk.find("key_ops");
  bool canDecrypt = false;
  if (ops != jwk.end() && ops->is_array())
    for (const auto& op : *ops) canDecrypt = canDecrypt || op == "decrypt";
  if (!canDecrypt) throw CryptoError(CryptoErrorCode::BadInput, "attachment key not for decryption");
  auto key = base64Decode(field(jwk, "k"));
  const auto iv = base64Decode(field(file, "iv"));
  if (key.size() != 32 || iv.size() != 16) throw CryptoError(CryptoErrorCode::BadInput, "attachment key or IV size");
  if (!file.contains("hashes")) throw CryptoError(CryptoErrorCode::BadInput, "file description without hashes");
  const auto expected = base64Decode(field(file["hashes"], "sha256"));
  const auto actual = sha256(ciphertext);
  // The sizes are compared first because CRYPTO_memcmp reads the full length from both buffers.
  if (expected.size() != actual.size() || CRYPTO_memcmp(expected.data(), actual.data(), actual.size()) != 0)
    throw CryptoError(CryptoErrorCode::HashMismatch, "the attachment does not match its hash");
  auto plain = aes256ctr(ciphertext, key, iv);
  wipe(key);
  return plain;
}

}  // namespace brelo::matrix::crypto
