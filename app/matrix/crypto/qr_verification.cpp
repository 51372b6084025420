/*
 * Turns a verification code into bytes and back, draws those bytes as a QR image, reads them from
 * a grey image, and judges what the other side scanned or sent. The showing side goes through
 * create, encode, drawQrCode and renderQrImage; the scanning side through readQrCode, decode,
 * checkScannedCode and reciprocateStart. The shower then closes the loop with checkReciprocation,
 * which looks for its own secret in the answer. The functions share no state, so the caller must
 * keep the shown code until that answer arrives.
 */
#include "matrix/crypto/qr_verification.h"

#include <memory>

#include <openssl/crypto.h>
#include <qrencode.h>
#include <zbar.h>

#include "matrix/crypto/codec.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/sas.h"
#include "matrix/json_read.h"

namespace brelo::matrix::crypto {

namespace {
constexpr std::string_view kPrefix = "MATRIX";
constexpr std::uint8_t kVersion = 0x02;

// Text that is not base64 leaves `raw` empty and so ends in the same BadInput as a key of the
// wrong length.
std::string rawKey(const std::string& base64) {
  std::string raw;
  try {
    raw = base64Decode(base64);
  } catch (const CryptoError&) {
  }
  if (raw.size() != 32) throw CryptoError(CryptoErrorCode::BadInput, "a QR code key has 32 bytes");
  return raw;
}
}  // namespace

QrVerificationData QrVerificationData::create(Mode mode, std::string flowId, std::string firstKey,
                                              std::string secondKey) {
  return {mode, std::move(flowId), std::move(firstKey), std::move(secondKey), randomBytes(16)};
}

std::string QrVerificationData::encode() const {
  // The length field has two bytes, so 65535 is the longest id it can state; decode refuses an
  // empty one.
  if (flowId.empty() || flowId.size() > 0xffff) throw CryptoError(CryptoErrorCode::BadInput, "flow id length");
  std::string out(kPrefix);
  out.push_back(static_cast<char>(kVersion));
  out.push_back(static_cast<char>(mode));
  // High byte first: an id of 300 bytes (0x012c) gives 0x01, then 0x2c.
  out.push_back(static_cast<char>((flowId.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(flowId.size() & 0xff));
  out += flowId;
  out += rawKey(firstKey);
  out += rawKey(secondKey);
  // The secret has no length of its own and must stay last, since decode takes whatever follows
  // the keys.
  out += sharedSecret;
  return out;
}

std::optional<QrVerificationData> QrVerificationData::decode(std::string_view b) {
  // The 4 covers the version, the mode and the two length bytes, so the reads up to the flow id
  // stay in bounds.
  if (b.size() < kPrefix.size() + 4 || b.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::size_t at = kPrefix.size();
  if (static_cast<std::uint8_t>(b[at++]) != kVersion) return std::nullopt;
  auto mode = static_cast<std::uint8_t>(b[at++]);
  if (mode > SelfUntrusted) return std::nullopt;
  // Each byte goes through uint8_t first: where char is signed, 0xc8 would otherwise widen to a
  // negative value and spoil the length.
  std::size_t length = (static_cast<std::size_t>(static_cast<std::uint8_t>(b[at])) << 8) |
                       static_cast<std::uint8_t>(b[at + 1]);
  at += 2;
  // The 64 is the two raw keys; the size of what is left for the secret is checked at the end.
  if (length == 0 || b.size() < at + length + 64) return std::nullopt;
  QrVerificationData data;
  data.mode = static_cast<Mode>(mode);
  data.flowId = std::string(b.substr(at, length));
  at += length;
  // Back to base64, the form in which checkScannedCode compares keys as strings.
  data.firstKey = base64Encode(b.substr(at, 32));
  data.secondKey = base64Encode(b.substr(at + 32, 32));
  data.sharedSecret = std::string(b.substr(at + 64));
  if (data.sharedSecret.size() < 8 || data.sharedSecret.size() > 64) return std::nullopt;
  return data;
}

std::vector<std::vector<bool>> drawQrCode(std::string_view bytes) {
  // Version 0 lets the library pick the smallest symbol that fits. The explicit size matters
  // because the keys and the secret may contain zero bytes.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()), 0,
                        QR_ECLEVEL_M),
      QRcode_free);
  if (!code) throw CryptoError(CryptoErrorCode::BadInput, "the data does not fit in a QR code");
  std::vector<std::vector<bool>> rows(code->width, std::vector<bool>(code->width));
  // The lowest bit of each libqrencode byte is the colour; the other bits describe the module's
  // role and must be masked off.
  for (int y = 0; y < code->width; ++y)
    for (int x = 0; x < code->width; ++x) rows[y][x] = code->data[y * code->width + x] & 1;
  return rows;
}

std::vector<std::uint8_t> renderQrImage(const std::vector<std::vector<bool>>& modules, int scale, int& size) {
  const int quiet = 4;
  const int n = static_cast<int>(modules.size());
  // The quiet zone counts on both sides: 25 modules at scale 4 give (25 + 8) * 4 = 132 pixels.
  size = (n + 2 * quiet) * scale;
  std::vector<std::uint8_t> image(static_cast<std::size_t>(size) * size, 255);
  // The image starts all white, so only dark modules are painted, each as a square of scale *
  // scale pixels shifted by the quiet zone. The grid must be square, as n serves for rows and
  // columns.
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (modules[y][x])
        for (int dy = 0; dy < scale; ++dy)
          for (int dx = 0; dx < scale; ++dx)
            image[static_cast<std::size_t>((y + quiet) * scale + dy) * size + (x + quiet) * scale + dx] = 0;
  return image;
}

std::optional<std::string> readQrCode(const std::vector<std::uint8_t>& grey, int width, int height) {
  // zbar reads width * height bytes from the buffer, so a buffer of another size is refused before
  // it gets there.
  if (width <= 0 || height <= 0 || grey.size() != static_cast<std::size_t>(width) * height) return std::nullopt;
  std::unique_ptr<zbar::zbar_image_scanner_t, decltype(&zbar::zbar_image_scanner_destroy)> scanner(
      zbar::zbar_image_scanner_create(), zbar::zbar_image_scanner_destroy);
  // Everything off first, then QR on; in the other order this call would switch QR off as well.
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  // Without binary mode zbar may convert the payload to text, which would alter the raw keys and
  // secret.
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
  std::unique_ptr<zbar::zbar_image_t, decltype(&zbar::zbar_image_destroy)> image(zbar::zbar_image_create(),
                                                                                 zbar::zbar_image_destroy);
  zbar::zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(image.get(), static_cast<unsigned>(width), static_cast<unsigned>(height));
  // With no cleanup handler the pixels stay the caller's; `grey` must outlive `image`, which is
  // destroyed on return.
  zbar::zbar_image_set_data(image.get(), grey.data(), grey.size(), nullptr);
  if (zbar::zbar_scan_image(scanner.get(), image.get()) <= 0) return std::nullopt;
  for (auto* symbol = zbar::zbar_image_first_symbol(image.get()); symbol; symbol = zbar::zbar_symbol_next(symbol)) {
    if (zbar::zbar_symbol_get_type(symbol) != zbar::ZBAR_QRCODE) continue;
    // Copied by length, as the payload may contain zero bytes, and before the image that owns it
    // is destroyed.
    return std::string(zbar::zbar_symbol_get_data(symbol), zbar::zbar_symbol_get_data_length(symbol));
  }
  return std::nullopt;
}

std::string checkScannedCode(const QrVerificationData& scanned, const QrExpectation& e) {
  if (scanned.flowId != e.flowId) return "m.unknown_transaction";
  // An expectation of "" means the key is unknown, so it must not match, not even an empty scanned
  // key.
  auto is = [](const std::string& key, const std::string& expected) { return !expected.empty() && key == expected; };
  bool ok = false;
  // The first key is one the shower vouches for, the second one it believes to be on our side.
  // Both must match in that order, and the mode must agree with sameUser.
  switch (scanned.mode) {
    case QrVerificationData::OtherUser:  // their master key, and what they think ours is
      ok = !e.sameUser && is(scanned.firstKey, e.theirMasterKey) && is(scanned.secondKey, e.ourMasterKey);
      break;
    case QrVerificationData::SelfTrusted:  // our master key, and what the other device thinks ours is
      ok = e.sameUser && is(scanned.firstKey, e.ourMasterKey) && is(scanned.secondKey, e.ourDeviceKey);
      break;
    case QrVerificationData::SelfUntrusted:  // the other device's key, and what it thinks our master is
      ok = e.sameUser && is(scanned.firstKey, e.theirDeviceKey) && is(scanned.secondKey, e.ourMasterKey);
      break;
  }
  return ok ? "" : cancel::kKeyMismatch;
}

nlohmann::json reciprocateStart(const std::string& ourDeviceId, const QrVerificationData& scanned) {
  // Carries no flow id; scanQr adds it by passing this through out().
  return {{"from_device", ourDeviceId}, {"method", kReciprocateMethod}, {"secret", base64Encode(scanned.sharedSecret)}};
}

std::string checkReciprocation(const nlohmann::json& startContent, const QrVerificationData& shown) {
  if (stringAt(startContent, "method") != kReciprocateMethod) return cancel::kUnknownMethod;
  std::string secret;
  try {
    secret = base64Decode(stringAt(startContent, "secret"));
  } catch (const CryptoError&) {
    return cancel::kKeyMismatch;
  }
  // CRYPTO_memcmp takes one length for both buffers, so the sizes must be equal first; its time
  // does not depend on where the bytes differ.
  if (secret.size() != shown.sharedSecret.size() ||
      CRYPTO_memcmp(secret.data(), shown.sharedSecret.data(), secret.size()) != 0)
    return cancel::kKeyMismatch;
  return "";
}

}  // namespace brelo::matrix::crypto
