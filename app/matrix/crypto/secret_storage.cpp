/*
 * Encrypts small named secrets with AES-CTR and HMAC-SHA256 under keys derived from one storage
 * key, and converts that key to and from forms a person can keep. The storage key comes from a
 * recovery key text or a passphrase; a key description can then test it before `readSecret` or
 * `storeSecret` uses it. Encryption, decryption and the key test go through the same derivation,
 * so a change there makes existing secrets and descriptions unreadable. Malformed input throws
 * instead of giving a partial result.
 */
#include "matrix/crypto/secret_storage.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "matrix/crypto/codec.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/primitives.h"
#include "matrix/json_read.h"

namespace brelo::matrix::crypto {

namespace {

constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::uint8_t kRecoveryPrefix[2] = {0x8B, 0x01};

[[noreturn]] void bad(const std::string& what) { throw CryptoError(CryptoErrorCode::BadInput, what); }

// The destructor wipes both halves, so every exit from a user of these keys, including a throw,
// clears them.
struct AesHmacKeys {
  std::string aes;
  std::string mac;
  ~AesHmacKeys() {
    wipe(aes);
    wipe(mac);
  }
};

// HKDF gives 64 bytes: the first 32 encrypt, the last 32 authenticate. The salt is fixed, so the
// key and the name alone decide both halves. Using the name as HKDF info ties a secret to it: data
// stored under one name fails the MAC check under another.
AesHmacKeys deriveKeys(std::string_view key, std::string_view name) {
  auto out = hkdfSha256(key, std::string(32, '\0'), name, 64);
  AesHmacKeys keys{out.substr(0, 32), out.substr(32, 32)};
  wipe(out);
  return keys;
}

// Turns any codec error into BadInput naming the field, so callers see one kind of error for
// malformed text.
std::string decodeField(const std::string& text, const char* what) {
  try {
    return base64Decode(text);
  } catch (const CryptoError&) {
    bad(std::string(what) + " is not base64");
  }
}

}  // namespace

// --- base58 -------------------------------------------------------------------------------------

std::string base58Encode(std::string_view bytes) {
  // Leading zero bytes do not change the number's value and would be lost in the division, so they
  // are counted here and written as '1' each: 00 01 becomes "12".
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == '\0') ++zeros;
  // Big-number division by 58, digits least significant first.
  std::vector<std::uint8_t> digits;
  // Each byte multiplies the number so far by 256 and adds itself. For 01 00 the digits go from
  // [1] to [24, 4], since 256 = 4 * 58 + 24, and reversed they read "5R".
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = static_cast<std::uint8_t>(bytes[i]);
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58Alphabet[*it]);
  return out;
}

std::optional<std::string> base58Decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // The inverse: multiply by 58, add the digit, keep base-256 bytes. "5R" gives [4], then 4 * 58 +
  // 24 = 256, stored as [0, 1] and reversed to 01 00.
  std::vector<std::uint8_t> bytes;  // least significant first
  for (std::size_t i = ones; i < text.size(); ++i) {
    auto pos = kBase58Alphabet.find(text[i]);
    if (pos == std::string_view::npos) return std::nullopt;
    unsigned carry = static_cast<unsigned>(pos);
    for (auto& b : bytes) {
      carry += static_cast<unsigned>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  std::string out(ones, '\0');
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out.push_back(static_cast<char>(*it));
  return out;
}

// --- Recovery key ------------------------------------------------------------------------------

std::string encodeRecoveryKey(std::string_view key) {
  if (key.size() != 32) bad("a secret storage key has 32 bytes");
  std::string raw(reinterpret_cast<const char*>(kRecoveryPrefix), 2);
  raw.append(key);
  // XOR of the prefix and the key. Once it is appended, the XOR over all 35 bytes is zero, which
  // is what decoding tests.
  std::uint8_t parity = 0;
  for (char c : raw) parity ^= static_cast<std::uint8_t>(c);
  raw.push_back(static_cast<char>(parity));
  auto encoded = base58Encode(raw);
  wipe(raw);
  std::string grouped;
  // The 35 bytes take 48 base58 characters, shown as twelve groups of four. The spaces are for
  // reading only; decoding drops all whitespace.
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (i > 0 && i % 4 == 0) grouped.push_back(' ');
    grouped.push_back(encoded[i]);
  }
  wipe(encoded);
  return grouped;
}

std::string decodeRecoveryKey(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(c);
  // Decoding time grows with the square of the length, so overlong text is refused first.
  if (compact.size() > 100) bad("the recovery key is too long");
  auto raw = base58Decode(compact);
  wipe(compact);
  if (!raw) bad("the recovery key holds a character outside base58");
  // 2 prefix bytes, 32 key bytes and 1 parity byte. This must precede the indexing and `substr`
  // below.
  if (raw->size() != 35) {
    wipe(*raw);
    bad("the recovery key has the wrong length");
  }
  std::uint8_t parity = 0;
  for (char c : *raw) parity ^= static_cast<std::uint8_t>(c);
  bool prefixOk = static_cast<std::uint8_t>((*raw)[0]) == kRecoveryPrefix[0] &&
                  static_cast<std::uint8_t>((*raw)[1]) == kRecoveryPrefix[1];
  // The buffer is wiped before `bad`, which throws and would skip a later wipe. When both checks
  // fail, the prefix is the one reported.
  if (!prefixOk || parity != 0) {
    wipe(*raw);
    bad(prefixOk ? "the recovery key's parity is wrong" : "the recovery key's prefix is wrong");
  }
  auto key = raw->substr(2, 32);
  wipe(*raw);
  return key;
}

std::string deriveKeyFromPassphrase(std::string_view passphrase, std::string_view salt, std::int64_t iterations,
                                    int bits) {
  // The count can come from a stored description, so the upper bound limits how long a derivation
  // may run.
  if (iterations < 1 || iterations > kMaxPbkdf2Iterations) bad("PBKDF2 iterations out of range");
  if (bits < 128 || bits > 512 || bits % 8 != 0) bad("PBKDF2 key size out of range");
  std::string out(static_cast<std::size_t>(bits / 8), '\0');
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha512(), static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw CryptoError(CryptoErrorCode::Olm, "PBKDF2 failed");
  return out;
}

// --- AES-HMAC-SHA2 -----------------------------------------------------------------------------

nlohmann::json EncryptedSecret::toJson() const { return {{"iv", iv}, {"ciphertext", ciphertext}, {"mac", mac}}; }

EncryptedSecret EncryptedSecret::fromJson(const nlohmann::json& value) {
  auto iv = stringPtrAt(value, "iv");
  auto ciphertext = stringPtrAt(value, "ciphertext");
  auto mac = stringPtrAt(value, "mac");
  if (!iv || !ciphertext || !mac) bad("encrypted secret without iv, ciphertext or mac");
  return {*iv, *ciphertext, *mac};
}

EncryptedSecret encryptSecret(std::string_view key, std::string_view name, std::string_view plaintext) {
  auto keys = deriveKeys(key, name);
  auto iv = randomBytes(16);
  // Clears the top bit of the counter's low 64 bits (0xFF becomes 0x7F). That half then cannot
  // overflow for any realistic length, so AES-CTR implementations with 64-bit and 128-bit counters
  // produce the same keystream.
  iv[8] = static_cast<char>(static_cast<std::uint8_t>(iv[8]) & 0x7f);
  auto ciphertext = aesCtr256(keys.aes, iv, plaintext);
  auto mac = hmacSha256(keys.mac, ciphertext);
  return {base64Encode(iv), base64Encode(ciphertext), base64Encode(mac)};
}

std::string decryptSecret(std::string_view key, std::string_view name, const EncryptedSecret& secret) {
  auto iv = decodeField(secret.iv, "iv");
  auto ciphertext = decodeField(secret.ciphertext, "ciphertext");
  auto mac = decodeField(secret.mac, "mac");
  if (iv.size() != 16) bad("the iv has the wrong length");
  auto keys = deriveKeys(key, name);
  auto expected = hmacSha256(keys.mac, ciphertext);
  // Checked before decrypting, so unauthenticated plaintext is never returned. The size test must
  // come first because the constant-time compare reads `mac.size()` bytes from both. A wrong key,
  // a wrong name and altered ciphertext all end here as BadMac.
  if (mac.size() != expected.size() || CRYPTO_memcmp(mac.data(), expected.data(), mac.size()) != 0)
    throw CryptoError(CryptoErrorCode::BadMac, "the secret's MAC does not match");
  return aesCtr256(keys.aes, iv, ciphertext);
}

// --- Key descriptions --------------------------------------------------------------------------

SecretKeyDescription SecretKeyDescription::create(std::string_view key, std::string name,
                                                  std::optional<PassphraseInfo> passphrase) {
  // Only the iv and MAC are kept: `checkKey` encrypts the same plaintext under the same name again
  // and compares MACs, so the ciphertext is not needed.
  auto check = encryptSecret(key, "", std::string(32, '\0'));
  SecretKeyDescription d;
  d.name = std::move(name);
  d.iv = check.iv;
  d.mac = check.mac;
  d.passphrase = std::move(passphrase);
  return d;
}

SecretKeyDescription SecretKeyDescription::fromJson(const nlohmann::json& value) {
  if (!value.is_object()) bad("key description is not an object");
  if (stringAt(value, "algorithm") != kSecretStorageAlgorithm)
    throw CryptoError(CryptoErrorCode::UnsupportedAlgorithm, "secret storage key of another algorithm");
  SecretKeyDescription d;
  d.name = stringAt(value, "name");
  auto iv = memberAt(value, "iv");
  auto mac = memberAt(value, "mac");
  if (iv && !iv->is_string()) bad("key description iv is not a string");
  if (mac && !mac->is_string()) bad("key description mac is not a string");
  // Kept only as a pair, since neither can test a key alone.
  if (iv && mac) {
    d.iv = iv->get<std::string>();
    d.mac = mac->get<std::string>();
  }
  if (auto pass = memberAt(value, "passphrase")) {
    if (!pass->is_object() || stringAt(*pass, "algorithm") != kPbkdf2)
      throw CryptoError(CryptoErrorCode::UnsupportedAlgorithm, "passphrase of another algorithm");
    auto salt = stringPtrAt(*pass, "salt");
    auto iterations = optionalIntAt(*pass, "iterations");
    if (!salt || !iterations) bad("passphrase without salt or iterations");
    PassphraseInfo info{*salt, *iterations, 256};
    // An absent size means 256 bits, which gives a 32-byte key. The bound here only makes the
    // narrowing to int fit; a size such as 100 parses, and is refused when a key is derived from
    // the passphrase.
    if (memberAt(*pass, "bits")) {
      auto bits = optionalIntAt(*pass, "bits");
      if (!bits || *bits < 0 || *bits > 4096) bad("passphrase bits is not a small integer");
      info.bits = static_cast<int>(*bits);
    }
    d.passphrase = std::move(info);
  }
  return d;
}

nlohmann::json SecretKeyDescription::toJson() const {
  nlohmann::json j{{"algorithm", kSecretStorageAlgorithm}};
  if (!name.empty()) j["name"] = name;
  if (iv) j["iv"] = *iv;
  if (mac) j["mac"] = *mac;
  if (passphrase)
    j["passphrase"] = {{"algorithm", kPbkdf2},
                       {"salt", passphrase->salt},
                       {"iterations", passphrase->iterations},
                       {"bits", passphrase->bits}};
  return j;
}

// True without an iv and MAC means only that nothing contradicts the key. Malformed check data
// throws instead of returning false, so it is not mistaken for a wrong key.
bool SecretKeyDescription::checkKey(std::string_view key) const {
  if (!iv || !mac) return true;
  auto ivBytes = decodeField(*iv, "iv");
  auto macBytes = decodeField(*mac, "mac");
  if (ivBytes.size() != 16) bad("the iv has the wrong length");
  auto keys = deriveKeys(key, "");
  auto expected = hmacSha256(keys.mac, aesCtr256(keys.aes, ivBytes, std::string(32, '\0')));
  return macBytes.size() == expected.size() && CRYPTO_memcmp(macBytes.data(), expected.data(), expected.size()) == 0;
}

// The result is not tested here; a mistyped passphrase yields a different key, which `checkKey`
// can detect.
std::string SecretKeyDescription::keyFromPassphrase(std::string_view passphrase) const {
  if (!this->passphrase) bad("the key has no passphrase");
  return deriveKeyFromPassphrase(passphrase, this->passphrase->salt, this->passphrase->iterations,
                                 this->passphrase->bits);
}

std::string newSecretKeyId() {
  // 24 bytes fill exactly 32 base64 characters, so no padding is needed. Replacing '-' and '_'
  // makes A and B slightly more frequent, which hardly affects uniqueness.
  auto raw = randomBytes(24);
  auto id = base64Encode(raw, true);
  std::replace(id.begin(), id.end(), '-', 'A');
  std::replace(id.begin(), id.end(), '_', 'B');
  return id;
}

// `name` must equal the one given to `storeSecret`, because it takes part in the key derivation.
std::string readSecret(const nlohmann::json& accountData, const std::string& keyId, std::string_view key,
                       const std::string& name) {
  auto encrypted = objectAt(accountData, "encrypted");
  auto entry = encrypted ? objectAt(*encrypted, keyId) : nullptr;
  if (!entry) bad("the secret is not stored under this key");
  return decryptSecret(key, name, EncryptedSecret::fromJson(*entry));
}

nlohmann::json storeSecret(const std::string& keyId, std::string_view key, const std::string& name,
                           std::string_view plaintext) {
  // Holds an entry for this key id alone; a caller keeping the secret under several keys must
  // merge the entries. The doubled inner braces make an object, where a single pair would become a
  // JSON array.
  return {{"encrypted", {{keyId, encryptSecret(key, name, plaintext).toJson()}}}};
}

}  // namespace brelo::matrix::crypto
