#pragma once
// Server-side key backup, m.megolm_backup.v1.curve25519-aes-sha2: each room key is encrypted to
// the backup's Curve25519 public key (libolm's PkEncryption: an ephemeral key, AES and a MAC);
// only a holder of the private key (kept as the secret m.megolm_backup.v1) reads it back.
//
// - A backup version's auth_data carries the public key and signatures. It is trusted only when
//   signed by our master key (our identity trusted) or by one of our verified devices (this one
//   included); an untrusted version is never uploaded to.
// - A decrypted session must be m.megolm.v1.aes-sha2 with the room and session it was filed
//   under; the machine's import checks the rest (its session id, its keys).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

struct OlmPkDecryption;

namespace brelo::matrix::crypto {

inline constexpr const char* kBackupAlgorithm = "m.megolm_backup.v1.curve25519-aes-sha2";

// The backup's private key.
class BackupKey {
 public:
  static BackupKey create();
  // From the 32 raw bytes (the secret, base64-decoded). CryptoError BadInput otherwise.
  static BackupKey fromPrivate(std::string_view privateKey);
  BackupKey(BackupKey&&) noexcept;
  BackupKey& operator=(BackupKey&&) noexcept;
  ~BackupKey();

  const std::string& publicKey() const { return _public; }
  const std::string& privateKey() const { return _private; }  // raw bytes; a secret
  // The session's JSON from its session_data; CryptoError BadMac when the MAC fails (another
  // key, tampered), BadInput for a malformed envelope.
  nlohmann::json decrypt(const nlohmann::json& sessionData) const;

 private:
  BackupKey();
  std::unique_ptr<std::uint8_t[]> _memory;
  OlmPkDecryption* _decryption = nullptr;
  std::string _public;
  std::string _private;
};

// session_data for `session` (the exported session JSON) under the public key.
nlohmann::json encryptForBackup(const std::string& publicKey, const nlohmann::json& session);

// One entry of PUT /room_keys/keys.
nlohmann::json backupEntry(const std::string& publicKey, const nlohmann::json& exportedSession,
                           std::int64_t firstMessageIndex, bool verified);

struct BackupTrustInput {
  std::string userId;
  std::optional<std::string> trustedMasterKey;  // our master key, when our identity is trusted
  // Our verified devices (this one included): device id → Ed25519 key.
  std::vector<std::pair<std::string, std::string>> verifiedDevices;
};

struct BackupVersion {
  std::string version;
  std::string publicKey;
  nlohmann::json authData;
  // From GET /room_keys/version; nothing for another algorithm or a malformed answer.
  static std::optional<BackupVersion> fromJson(const nlohmann::json& value);
  bool isTrusted(const BackupTrustInput& trust) const;
};

// The room keys of a GET /room_keys/keys answer, decrypted into the machine's export form
// (room_id and session_id added). Entries that fail are skipped and counted.
struct RestoredKeys {
  nlohmann::json sessions = nlohmann::json::array();
  int failed = 0;
};
RestoredKeys decryptBackup(const BackupKey& key, const nlohmann::json& rooms);
// One session of GET /room_keys/keys/{room}/{session}; CryptoError on failure.
nlohmann::json decryptBackupSession(const BackupKey& key, const std::string& roomId, const std::string& sessionId,
                                    const nlohmann::json& entry);

}  // namespace brelo::matrix::crypto
