/*
 * Checks Ed25519 signatures on JSON objects through OpenSSL. hasValidSignature picks one signature
 * out of the object by signer and key id, turns it and the given public key into raw bytes with
 * decodeBase64, and verifies it over the text canonicalJson makes of the same object. No state is
 * kept between calls.
 */
#include "signing.h"

#include <openssl/evp.h>

namespace brelo::devserver {

bool decodeBase64(const std::string& text, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string input = text;
  while (!input.empty() && input.back() == '=') input.pop_back();
  // One leftover character holds only 6 bits, less than a byte, so no encoding ends that way; two
  // leftover characters give one byte and three give two.
  if (input.size() % 4 == 1) return false;
  out.clear();
  unsigned buffer = 0;
  int bits = 0;
  for (char c : input) {
    int v = value(c);
    if (v < 0) return false;
    // Old bits are left to fall off the top, as at most 12 are pending: "TW" gives 12 bits, of
    // which 8 go out as 'M' and 4 wait.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return true;
}

std::string canonicalJson(const Json& object) {
  // nlohmann::json keeps object members sorted by key; compact output with UTF-8 left as it is
  // gives the canonical form for the integer-only objects signed here.
  nlohmann::json sorted = nlohmann::json::parse(object.dump());
  if (sorted.is_object()) {
    sorted.erase("signatures");
    sorted.erase("unsigned");
  }
  return sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool hasValidSignature(const Json& object, const std::string& signer, const std::string& keyId,
                       const std::string& publicKeyBase64) {
  if (!object.is_object() || !object.contains("signatures") || !object["signatures"].is_object()) return false;
  // An unknown signer yields null, which the next check turns down.
  const Json& bySigner = object["signatures"].value(signer, Json());
  if (!bySigner.is_object() || !bySigner.contains(keyId) || !bySigner[keyId].is_string()) return false;
  std::string signature, publicKey;
  if (!decodeBase64(bySigner[keyId], signature) || signature.size() != 64) return false;
  if (!decodeBase64(publicKeyBase64, publicKey) || publicKey.size() != 32) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(publicKey.data()), 32);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const std::string message = canonicalJson(object);
  // The digest stays null because Ed25519 does its own hashing. Only a result of 1 means valid;
  // errors may be negative.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace brelo::devserver
