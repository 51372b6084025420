/*
 * Derives keys with HKDF, runs AES-256-CTR and computes HMACs as independent functions over
 * OpenSSL, with no state kept between calls. Results are strings of raw bytes that may contain
 * zeros, so callers must go by their size. When OpenSSL reports a failure a CryptoError is thrown,
 * so no partial output is returned.
 */
#include "matrix/crypto/primitives.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include "matrix/crypto/crypto_error.h"

namespace brelo::matrix::crypto {

namespace {

[[noreturn]] void failed(const char* what) { throw CryptoError(CryptoErrorCode::Olm, std::string(what) + " failed"); }

const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string hkdfSha256(std::string_view key, std::string_view salt, std::string_view info, std::size_t length) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  EVP_PKEY_CTX_free);
  std::string out(length, '\0');
  // Goes in as the room in the buffer and comes back as the bytes written, hence the comparison
  // below. HKDF-SHA256 yields at most 255 * 32 = 8160 bytes; a longer request throws.
  std::size_t outLength = length;
  // The init must precede the setters, which act on a started derivation. The short circuit keeps
  // a null context from being used.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), u(salt), static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), u(key), static_cast<int>(key.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), u(info), static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLength) <= 0 ||
      outLength != length)
    failed("HKDF");
  return out;
}

std::string aesCtr256(std::string_view key, std::string_view iv, std::string_view data) {
  if (key.size() != 32 || iv.size() != 16) throw CryptoError(CryptoErrorCode::BadInput, "AES-CTR key or IV size");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // One spare block for the cipher's output. CTR adds no padding, so 5 bytes of data use a 21-byte
  // buffer that is cut back to 5.
  std::string out(data.size() + 16, '\0');
  int written = 0;
  int last = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, u(key), u(iv)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written, u(data),
                        static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &last) != 1)
    failed("AES-CTR");
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), u(data), data.size(), digest, &length))
    failed("HMAC");
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace brelo::matrix::crypto
