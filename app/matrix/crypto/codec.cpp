#include "matrix/crypto/codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "matrix/crypto/crypto_error.h"

namespace brelo::matrix::crypto {

namespace {

void checkCanonical(const nlohmann::json& value, int depth) {
  if (depth > 128) throw CryptoError(CryptoErrorCode::BadInput, "JSON too deep to sign");
  if (value.is_number_float()) throw CryptoError(CryptoErrorCode::BadInput, "a float has no canonical form");
  if (value.is_structured())
    for (const auto& child : value) checkCanonical(child, depth + 1);
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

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
  }
  return "UNKNOWN";
}

std::string canonicalJson(const nlohmann::json& value) {
  checkCanonical(value, 0);
  try {
    // nlohmann::json keeps object keys in a std::map: byte order, which is code point order
    // for UTF-8. Non-ASCII characters are written as they are, control characters escaped.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    throw CryptoError(CryptoErrorCode::BadInput, "invalid UTF-8 in signed JSON");
  }
}

std::string base64Encode(std::string_view bytes, bool urlSafe) {
  const char* alphabet = urlSafe ? kUrl : kStd;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const auto rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    if (rest == 2) n |= std::uint8_t(bytes[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (rest == 2) out += alphabet[(n >> 6) & 63];
  }
  return out;
}

std::string base64Decode(std::string_view text) {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) {
      t[static_cast<unsigned char>(kStd[i])] = i;
      t[static_cast<unsigned char>(kUrl[i])] = i;
    }
    return t;
  }();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) throw CryptoError(CryptoErrorCode::BadInput, "base64 of an impossible length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) throw CryptoError(CryptoErrorCode::BadInput, "not base64");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(),
                 nullptr) != 1)
    throw CryptoError(CryptoErrorCode::Olm, "SHA-256 failed");
  return out;
}

std::string randomBytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw CryptoError(CryptoErrorCode::Olm, "the random generator failed");
  return out;
}

nlohmann::json parseBounded(std::string_view text, int maxDepth) {
  struct TooDeep {};
  try {
    return nlohmann::json::parse(
        text.begin(), text.end(),
        [maxDepth](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
          if (depth > maxDepth) throw TooDeep{};
          return true;
        });
  } catch (const TooDeep&) {
    throw CryptoError(CryptoErrorCode::BadInput, "JSON nested too deep");
  } catch (const nlohmann::json::exception&) {
    throw CryptoError(CryptoErrorCode::BadInput, "not JSON");
  }
}

void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace brelo::matrix::crypto
