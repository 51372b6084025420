/*
 * Encrypts exported Megolm sessions to a backup's public key and opens them again with the private
 * key, through libolm's PK calls. On the way up, backupEntry wraps what encryptForBackup yields;
 * on the way down, decryptBackup walks rooms and sessions, decryptBackupSession handles one entry
 * and BackupKey::decrypt does the cryptography. Uploading needs the public key alone, so
 * BackupVersion carries that key, and isTrusted decides from the signatures in its auth_data.
 * Errors leave as CryptoError, which decryptBackup counts per session instead of passing on.
 */
#include "matrix/crypto/key_backup.h"

#include <olm/olm.h>
#include <olm/pk.h>

#include "matrix/crypto/codec.h"
#include "matrix/crypto/cross_signing.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/machine.h"
#include "matrix/json_read.h"

namespace brelo::matrix::crypto {

namespace {

[[noreturn]] void bad(const std::string& what) { throw CryptoError(CryptoErrorCode::BadInput, what); }

}  // namespace

// The libolm object lives inside _memory, so the buffer has to be initialised first. No key is
// loaded yet; fromPrivate does that.
BackupKey::BackupKey()
    : _memory(new std::uint8_t[olm_pk_decryption_size()]), _decryption(olm_pk_decryption(_memory.get())) {}

// The buffer is on the heap, so _decryption still points into it after the move. The source's
// pointer becomes null, which makes its destructor skip the libolm clear.
BackupKey::BackupKey(BackupKey&& o) noexcept
    : _memory(std::move(o._memory)),
      _decryption(std::exchange(o._decryption, nullptr)),
      _public(std::move(o._public)),
      _private(std::move(o._private)) {}

BackupKey& BackupKey::operator=(BackupKey&& o) noexcept {
  if (this != &o) {
    // The old key must be cleared before _memory is replaced, since that assignment frees the
    // buffer _decryption points into.
    if (_decryption) olm_clear_pk_decryption(_decryption);
    wipe(_private);
    _memory = std::move(o._memory);
    _decryption = std::exchange(o._decryption, nullptr);
    _public = std::move(o._public);
    _private = std::move(o._private);
  }
  return *this;
}

BackupKey::~BackupKey() {
  if (_decryption) olm_clear_pk_decryption(_decryption);
  wipe(_private);
}

BackupKey BackupKey::create() {
  auto secret = randomBytes(olm_pk_private_key_length());
  auto key = fromPrivate(secret);
  wipe(secret);
  return key;
}

// Takes raw key bytes, not the recovery key text. A wrong length is BadInput; a libolm refusal is
// Olm. On success the key object holds both the private bytes and the derived base64 public key.
BackupKey BackupKey::fromPrivate(std::string_view privateKey) {
  if (privateKey.size() != olm_pk_private_key_length()) bad("a backup key has 32 bytes");
  BackupKey key;
  key._private = std::string(privateKey);
  auto copy = key._private;
  std::string pub(olm_pk_key_length(), '\0');
  if (olm_pk_key_from_private(key._decryption, pub.data(), pub.size(), copy.data(), copy.size()) == olm_error()) {
    wipe(copy);
    throw CryptoError(CryptoErrorCode::Olm, std::string("backup key (") +
                                                olm_pk_decryption_last_error(key._decryption) + ")");
  }
  wipe(copy);
  key._public = std::move(pub);
  return key;
}

nlohmann::json BackupKey::decrypt(const nlohmann::json& sessionData) const {
  auto ephemeral = stringPtrAt(sessionData, "ephemeral");
  auto mac = stringPtrAt(sessionData, "mac");
  auto ciphertext = stringPtrAt(sessionData, "ciphertext");
  if (!ephemeral || !mac || !ciphertext) bad("backed-up session without ephemeral, mac or ciphertext");
  if (ciphertext->size() > 1'000'000) bad("backed-up session too large");
  for (const auto* field : {ephemeral, mac, ciphertext}) base64Decode(*field);  // BadInput when not base64
  // libolm decodes the ciphertext in place, so it must work on copies and leave the caller's JSON
  // intact.
  std::string eph = *ephemeral, m = *mac, c = *ciphertext;
  std::string plain(olm_pk_max_plaintext_length(_decryption, c.size()), '\0');
  auto n = olm_pk_decrypt(_decryption, eph.data(), eph.size(), m.data(), m.size(), c.data(), c.size(), plain.data(),
                          plain.size());
  if (n == olm_error()) {
    auto code = olm_pk_decryption_last_error_code(_decryption);
    if (code == OLM_BAD_MESSAGE_MAC) throw CryptoError(CryptoErrorCode::BadMac, "the backed-up session's MAC fails");
    bad(std::string("backed-up session refused (") + olm_pk_decryption_last_error(_decryption) + ")");
  }
  // The buffer was sized for the upper bound and n is the real length. For example, 64 base64
  // characters give 48 bytes, but cipher padding takes at least one, and the leftover zeros would
  // break the JSON parse.
  plain.resize(n);
  auto json = parseBounded(plain);
  wipe(plain);
  if (!json.is_object()) bad("backed-up session is not an object");
  return json;
}

nlohmann::json encryptForBackup(const std::string& publicKey, const nlohmann::json& session) {
  std::unique_ptr<std::uint8_t[]> memory(new std::uint8_t[olm_pk_encryption_size()]);
  auto* enc = olm_pk_encryption(memory.get());
  // Declared after memory, so it runs before the buffer is freed, also when fail throws.
  struct Clear {
    OlmPkEncryption* e;
    ~Clear() { olm_clear_pk_encryption(e); }
  } clear{enc};
  auto fail = [&](const char* what) {
    throw CryptoError(CryptoErrorCode::Olm, std::string(what) + " (" + olm_pk_encryption_last_error(enc) + ")");
  };
  if (olm_pk_encryption_set_recipient_key(enc, publicKey.data(), publicKey.size()) == olm_error())
    fail("backup public key");
  auto plain = session.dump();
  std::string ciphertext(olm_pk_ciphertext_length(enc, plain.size()), '\0');
  std::string mac(olm_pk_mac_length(enc), '\0');
  std::string ephemeral(olm_pk_key_length(), '\0');
  auto random = randomBytes(olm_pk_encrypt_random_length(enc));
  auto n = olm_pk_encrypt(enc, plain.data(), plain.size(), ciphertext.data(), ciphertext.size(), mac.data(),
                          mac.size(), ephemeral.data(), ephemeral.size(), random.data(), random.size());
  wipe(random);
  wipe(plain);
  // Checked only after the wipes, so the plaintext and the random bytes are erased on failure too.
  if (n == olm_error()) fail("backup encryption");
  return {{"ephemeral", ephemeral}, {"ciphertext", ciphertext}, {"mac", mac}};
}

// The room and session ids are left out of the encrypted part; decryptBackupSession puts them back
// from the ids its caller passes. A forwarding chain of two keys gives forwarded_count 2, a
// missing one 0.
nlohmann::json backupEntry(const std::string& publicKey, const nlohmann::json& exportedSession,
                           std::int64_t firstMessageIndex, bool verified) {
  nlohmann::json session = exportedSession;
  session.erase("room_id");
  session.erase("session_id");
  auto chain = arrayAt(exportedSession, "forwarding_curve25519_key_chain");
  return {{"first_message_index", firstMessageIndex},
          {"forwarded_count", chain ? static_cast<std::int64_t>(chain->size()) : 0},
          {"is_verified", verified},
          {"session_data", encryptForBackup(publicKey, session)}};
}

// Gives nullopt for another algorithm or a missing version, auth_data or public_key. The whole
// auth_data is kept because isTrusted needs its signatures.
std::optional<BackupVersion> BackupVersion::fromJson(const nlohmann::json& value) {
  if (stringAt(value, "algorithm") != kBackupAlgorithm) return std::nullopt;
  auto version = stringPtrAt(value, "version");
  auto auth = objectAt(value, "auth_data");
  auto pub = auth ? stringPtrAt(*auth, "public_key") : nullptr;
  if (!version || !pub) return std::nullopt;
  return BackupVersion{*version, *pub, *auth};
}

// One valid signature is enough, from the trusted master key or any verified device. The master
// key is passed twice because a cross-signing key's id is the public key itself, while a device
// signs under its device id. With neither available the answer is false.
bool BackupVersion::isTrusted(const BackupTrustInput& trust) const {
  if (trust.trustedMasterKey && hasSignatureBy(authData, trust.userId, *trust.trustedMasterKey, *trust.trustedMasterKey))
    return true;
  for (const auto& [deviceId, ed25519] : trust.verifiedDevices)
    if (hasSignatureBy(authData, trust.userId, deviceId, ed25519)) return true;
  return false;
}

nlohmann::json decryptBackupSession(const BackupKey& key, const std::string& roomId, const std::string& sessionId,
                                    const nlohmann::json& entry) {
  auto data = objectAt(entry, "session_data");
  if (!data) bad("backup entry without session_data");
  auto session = key.decrypt(*data);
  // The algorithm is inside the encrypted part, so it can be checked only after decryption.
  if (stringAt(session, "algorithm") != kMegolmAlgorithm)
    throw CryptoError(CryptoErrorCode::UnsupportedAlgorithm, "backed-up session of another algorithm");
  session["room_id"] = roomId;
  session["session_id"] = sessionId;
  return session;
}

// A CryptoError in one session doesn't stop the rest: three entries with one damaged give two
// sessions and failed = 1. A wrong key therefore shows up in the failed count, not as an
// exception. Missing rooms give an empty result.
RestoredKeys decryptBackup(const BackupKey& key, const nlohmann::json& rooms) {
  RestoredKeys out;
  auto all = objectAt(rooms, "rooms");
  if (!all) return out;
  for (const auto& [roomId, room] : all->items()) {
    auto sessions = objectAt(room, "sessions");
    if (!sessions) continue;
    for (const auto& [sessionId, entry] : sessions->items()) {
      try {
        out.sessions.push_back(decryptBackupSession(key, roomId, sessionId, entry));
      } catch (const CryptoError&) {
        ++out.failed;
      }
    }
  }
  return out;
}

}  // namespace brelo::matrix::crypto
