#pragma once
// Secret storage: secrets kept encrypted in the account data, under keys the server never sees.
//
// - The recovery key is the storage key written for people: the bytes 0x8B 0x01, the 32-byte
//   key and a parity byte (the XOR of every byte before it), in base58, shown in groups of
//   four. Reading it ignores every white space; a wrong prefix, parity, length or character is
//   refused (CryptoError BadInput).
// - A key may come from a passphrase instead (m.pbkdf2: PBKDF2-HMAC-SHA-512 with the
//   description's salt and iterations).
// - Key descriptions (m.secret_storage.key.<id>) carry a check: 32 zero bytes encrypted with
//   the key under the empty name, whose MAC must match; a key that fails it is CryptoError
//   WrongKey. A description without the check accepts any key.
// - Secrets (m.secret_storage.v1.aes-hmac-sha2): HKDF-SHA-256 of the key with the secret's
//   name gives the AES-CTR-256 key and the HMAC-SHA-256 key; the IV is random with bit 63
//   cleared. A MAC that does not match is CryptoError BadMac, and nothing is decrypted.
// Base64 is written unpadded and read padded or not. Secret values are wiped after use by the
// callers that hold them; none is ever logged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brelo::matrix::crypto {

inline constexpr const char* kSecretStorageAlgorithm = "m.secret_storage.v1.aes-hmac-sha2";
inline constexpr const char* kDefaultKeyType = "m.secret_storage.default_key";
inline constexpr const char* kKeyTypePrefix = "m.secret_storage.key.";
inline constexpr const char* kPbkdf2 = "m.pbkdf2";
// The secrets this layer keeps.
inline constexpr const char* kSecretMaster = "m.cross_signing.master";
inline constexpr const char* kSecretSelfSigning = "m.cross_signing.self_signing";
inline constexpr const char* kSecretUserSigning = "m.cross_signing.user_signing";
inline constexpr const char* kSecretBackup = "m.megolm_backup.v1";

// Bounds on a passphrase description read from the account data: a hostile one cannot make a
// client spin for hours.
inline constexpr std::int64_t kMaxPbkdf2Iterations = 10'000'000;
inline constexpr std::int64_t kNewPbkdf2Iterations = 500'000;

// Bitcoin-alphabet base58, as the recovery key uses it. Decoding refuses any other character.
std::string base58Encode(std::string_view bytes);
std::optional<std::string> base58Decode(std::string_view text);

// The 32-byte key as a recovery key, in groups of four characters.
std::string encodeRecoveryKey(std::string_view key);
// The 32-byte key of a recovery key; white space anywhere is ignored. CryptoError BadInput.
std::string decodeRecoveryKey(std::string_view text);

// PBKDF2-HMAC-SHA-512. CryptoError BadInput for iterations or bits out of range.
std::string deriveKeyFromPassphrase(std::string_view passphrase, std::string_view salt, std::int64_t iterations,
                                    int bits = 256);

struct EncryptedSecret {
  std::string iv;          // base64
  std::string ciphertext;  // base64
  std::string mac;         // base64
  nlohmann::json toJson() const;
  // CryptoError BadInput for a missing or wrong-typed field.
  static EncryptedSecret fromJson(const nlohmann::json& value);
};

EncryptedSecret encryptSecret(std::string_view key, std::string_view name, std::string_view plaintext);
// CryptoError BadMac when the MAC does not match (another key, or tampered), BadInput for
// malformed fields.
std::string decryptSecret(std::string_view key, std::string_view name, const EncryptedSecret& secret);

struct PassphraseInfo {
  std::string salt;
  std::int64_t iterations = 0;
  int bits = 256;
};

// A key description of m.secret_storage.v1.aes-hmac-sha2.
struct SecretKeyDescription {
  std::string name;
  std::optional<std::string> iv;
  std::optional<std::string> mac;
  std::optional<PassphraseInfo> passphrase;

  // A description of `key` with its check (and the passphrase parameters when given).
  static SecretKeyDescription create(std::string_view key, std::string name = "",
                                     std::optional<PassphraseInfo> passphrase = std::nullopt);
  // CryptoError UnsupportedAlgorithm for another algorithm, BadInput for wrong-typed fields.
  static SecretKeyDescription fromJson(const nlohmann::json& value);
  nlohmann::json toJson() const;
  // True when `key` passes the check (or the description has none).
  bool checkKey(std::string_view key) const;
  // The key of a passphrase (CryptoError BadInput when the description has no passphrase).
  std::string keyFromPassphrase(std::string_view passphrase) const;
};

// A new random key id for m.secret_storage.key.<id> (32 base64 characters of randomness).
std::string newSecretKeyId();

// The secret `name` from its account data content, encrypted under `keyId`. CryptoError
// BadInput when it holds nothing for that key, BadMac for a mismatch.
std::string readSecret(const nlohmann::json& accountData, const std::string& keyId, std::string_view key,
                       const std::string& name);
// The account data content holding `plaintext` under `keyId`.
nlohmann::json storeSecret(const std::string& keyId, std::string_view key, const std::string& name,
                           std::string_view plaintext);

}  // namespace brelo::matrix::crypto
