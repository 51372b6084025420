/*
 * Wraps the shared encoders, the JSON parser and OpenSSL so that callers get a plain value or a
 * CryptoError and need not test for an empty result. Unusable input is reported as BadInput, a
 * failing digest or random generator as Olm.
 */
#include "matrix/crypto/codec.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>


#include "matrix/base64.h"
#include "matrix/canonical_json.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/json_parse.h"
#include "matrix/signing.h"

namespace brelo::matrix::crypto {

// The switch has no default, so a compiler can warn when a new code is not handled; the last
// return serves values outside the enum.
const char* toString(CryptoErrorCode code) {
  switch (code) {
    case CryptoErrorCode::Olm: return "OLM";
    case CryptoErrorCode::BadInput: return "BAD_INPUT";
    case CryptoErrorCode::MissingSession: return "MISSING_SESSION";
    case CryptoErrorCode::UnknownIndex: return "UNKNOWN_INDEX";
    case CryptoErrorCode::Replay: return "REPLAY";
    case CryptoErrorCode::WrongRoom: return "WRONG_ROOM";
    case CryptoErrorCode::WrongRecipient: return "WRONG_RECIPIENT";
    case CryptoErrorCode::NotForUs: return "NOT_FOR_US";
    case CryptoErrorCode::NoOlmSession: return "NO_OLM_SESSION";
    case CryptoErrorCode::UnsupportedAlgorithm: return "UNSUPPORTED_ALGORITHM";
    case CryptoErrorCode::DeviceKeyChanged: return "DEVICE_KEY_CHANGED";
    case CryptoErrorCode::BadSignature: return "BAD_SIGNATURE";
    case CryptoErrorCode::NoOutboundSession: return "NO_OUTBOUND_SESSION";
    case CryptoErrorCode::HashMismatch: return "HASH_MISMATCH";
    case CryptoErrorCode::WrongKey: return "WRONG_KEY";
    case CryptoErrorCode::BadMac: return "BAD_MAC";
  }
  return "UNKNOWN";
}

std::string canonicalJson(const nlohmann::json& value) {
  // The qualifier is needed: without it the call would find this very function and recurse without
  // end.
  auto text = matrix::canonicalJson(value);
  if (!text) throw CryptoError(CryptoErrorCode::BadInput, "JSON without a canonical form (float, huge integer, bad UTF-8)");
  return std::move(*text);
}

std::string base64Encode(std::string_view bytes, bool urlSafe) {
  return urlSafe ? encodeBase64Url(bytes) : encodeBase64(bytes);
}

std::string base64Decode(std::string_view text) {
  auto bytes = decodeBase64(text);
  if (!bytes) throw CryptoError(CryptoErrorCode::BadInput, "not base64");
  return std::move(*bytes);
}

std::string sha256(std::string_view bytes) {
  auto digest = matrix::sha256(bytes);
  // A digest of another length means the hash failed, and it must not go on to be compared or
  // published.
  if (digest.size() != 32) throw CryptoError(CryptoErrorCode::Olm, "SHA-256 failed");
  return digest;
}

std::string randomBytes(std::size_t count) {
  std::string out(count, '\0');
  // RAND_bytes takes an int, so `count` must fit in one. A failure throws, because the buffer may
  // still hold the zeros it was made with.
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw CryptoError(CryptoErrorCode::Olm, "the random generator failed");
  return out;
}

nlohmann::json parseBounded(std::string_view text, int maxDepth) {
  // The text is also bounded in bytes, and the parser's tolerant mode is off; each kind of failure
  // gives the same error.
  auto parsed = parseJson(text, {.maxBytes = kMaxJsonBytes, .maxDepth = maxDepth, .tolerant = false});
  if (!parsed.ok()) throw CryptoError(CryptoErrorCode::BadInput, "not JSON, or nested too deep");
  return std::move(parsed.value);
}

void wipe(std::string& secret) {
  // OPENSSL_cleanse is not optimised away as a plain memset may be. It comes before clear(), which
  // only resets the length and would leave the bytes in memory.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace brelo::matrix::crypto
