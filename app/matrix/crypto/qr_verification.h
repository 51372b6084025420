#pragma once
// Verification by QR code: the code's binary form, its drawing (libqrencode) and its reading
// from an image (zbar), and the checks of a scanned code and of the reciprocation.
//
// The code is one byte-mode segment: "MATRIX", version 0x02, the mode, the flow id (two bytes
// of length, big-endian, then its UTF-8), two 32-byte Ed25519 keys and the shared secret (the
// rest). Mode 0x00: another user (our master key, then what we think is theirs); 0x01: our own
// device that trusts our master key (master key, then the other device's key); 0x02: our own
// device that does not yet (this device's key, then the master key it thinks is ours).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brelo::matrix::crypto {

inline constexpr const char* kReciprocateMethod = "m.reciprocate.v1";
inline constexpr const char* kQrShowMethod = "m.qr_code.show.v1";
inline constexpr const char* kQrScanMethod = "m.qr_code.scan.v1";

struct QrVerificationData {
  enum Mode : std::uint8_t { OtherUser = 0, SelfTrusted = 1, SelfUntrusted = 2 };
  Mode mode = OtherUser;
  std::string flowId;
  std::string firstKey;      // unpadded base64 Ed25519
  std::string secondKey;     // unpadded base64 Ed25519
  std::string sharedSecret;  // raw bytes

  // A new code with a random 16-byte secret.
  static QrVerificationData create(Mode mode, std::string flowId, std::string firstKey, std::string secondKey);
  std::string encode() const;  // the segment's bytes; CryptoError BadInput for keys that are not 32 bytes
  // Nothing for anything else than a well-formed code (prefix, version, mode, lengths, a secret
  // of 8 to 64 bytes).
  static std::optional<QrVerificationData> decode(std::string_view bytes);
};

// The QR code of `bytes` as rows of dark (true) and light modules, without the quiet zone.
std::vector<std::vector<bool>> drawQrCode(std::string_view bytes);
// An 8-bit grey image (0 dark, 255 light) of the modules, `scale` pixels each, with a
// four-module quiet zone; `size` receives the width (= height).
std::vector<std::uint8_t> renderQrImage(const std::vector<std::vector<bool>>& modules, int scale, int& size);
// The bytes of the first QR code found in a grey image, raw (not converted to text).
std::optional<std::string> readQrCode(const std::vector<std::uint8_t>& grey, int width, int height);

// What we expect of a code the other side shows us.
struct QrExpectation {
  std::string flowId;
  std::string ourMasterKey;        // "" when we have none
  std::string ourDeviceKey;
  std::string theirMasterKey;      // "" when unknown
  std::string theirDeviceKey;      // "" when unknown
  bool sameUser = false;
};

// "" when the scanned code is the one we expect; otherwise the cancellation code to send
// (m.unknown_transaction for another flow, m.key_mismatch for another key).
std::string checkScannedCode(const QrVerificationData& scanned, const QrExpectation& expected);
// The m.key.verification.start content that tells the shower we scanned its code.
nlohmann::json reciprocateStart(const std::string& ourDeviceId, const QrVerificationData& scanned);
// "" when a reciprocation carries the secret of the code we show; else m.key_mismatch.
std::string checkReciprocation(const nlohmann::json& startContent, const QrVerificationData& shown);

}  // namespace brelo::matrix::crypto
