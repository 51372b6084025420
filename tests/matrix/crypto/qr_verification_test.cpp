// QR code verification: the code's bytes against the protocol's example, drawn and read back
// from an image, hostile codes refused, and the checks of a scanned code (another user's code,
// another flow) and of the reciprocated secret, each with its cancellation code.

#include <gtest/gtest.h>

#include "matrix/crypto/codec.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/qr_verification.h"
#include "matrix/crypto/sas.h"

namespace brelo::matrix::crypto {
namespace {

// Checks how a verification code is written to bytes, drawn, read back and judged. Keys are runs
// of consecutive byte values, so a swapped or shifted field shows at once. The first test compares
// the encoding byte by byte and then sends codes through an image; the second damages a valid code
// in one place at a time. The last plays both ends: the scanner's check of the code against what
// it expects, then the shower's check of the secret that comes back.
std::string bytesFrom(int first, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s.push_back(static_cast<char>(first + i));
  return s;
}

TEST(QrVerification, BytesDrawnAndReadBack) {
  // The layout of the protocol's example: mode 0, a 45-byte event id, keys 00.. and 10..
  const std::string flow = "$ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";
  QrVerificationData data{QrVerificationData::OtherUser, flow, base64Encode(bytesFrom(0, 32)),
                          base64Encode(bytesFrom(0x10, 32)), bytesFrom(0x20, 8)};
  auto bytes = data.encode();
  // The explicit length 9 keeps the two zero bytes, which would otherwise end the literal: six
  // letters, version 2, mode 0 and the high byte of the flow id's length. The low byte follows, so
  // the flow id starts at offset 10.
  EXPECT_EQ(bytes.substr(0, 10), std::string("MATRIX\x02\x00\x00", 9) + static_cast<char>(flow.size()));
  EXPECT_EQ(bytes.substr(10, flow.size()), flow);
  // Keys travel as 32 raw bytes each, though the struct holds them in base64; with the 8-byte
  // secret that leaves 72 bytes after the flow id.
  EXPECT_EQ(bytes.substr(10 + flow.size()), bytesFrom(0, 32) + bytesFrom(0x10, 32) + bytesFrom(0x20, 8));
  EXPECT_EQ(data.secondKey.substr(0, 10), "EBESExQVFh");

  auto fresh = QrVerificationData::create(QrVerificationData::SelfUntrusted, "txn-1", data.firstKey, data.secondKey);
  for (const auto& d : {data, fresh}) {
    // Filled in by renderQrImage; the image is square, so it serves as both width and height.
    int size = 0;
    auto image = renderQrImage(drawQrCode(d.encode()), 4, size);
    auto read = readQrCode(image, size, size);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, d.encode());  // binary bytes come back unchanged
    auto decoded = QrVerificationData::decode(*read);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->flowId, d.flowId);
    EXPECT_EQ(decoded->firstKey, d.firstKey);
    EXPECT_EQ(decoded->sharedSecret, d.sharedSecret);
    EXPECT_EQ(decoded->mode, d.mode);
  }
  std::vector<std::uint8_t> blank(100 * 100, 255);
  EXPECT_FALSE(readQrCode(blank, 100, 100));
  EXPECT_FALSE(readQrCode(blank, 99, 100));  // size does not match the buffer
}

TEST(QrVerification, HostileCodesRefused) {
  QrVerificationData data{QrVerificationData::OtherUser, "$e", base64Encode(bytesFrom(0, 32)),
                          base64Encode(bytesFrom(0x10, 32)), bytesFrom(0x20, 8)};
  const auto good = data.encode();
  // Works on a copy, so every case differs from the valid code in its own place only.
  auto with = [&](std::size_t at, char value) {
    auto b = good;
    b[at] = value;
    return b;
  };
  // With the two-byte flow id the valid code has 84 bytes: length at 8 and 9, keys at 12 and 44,
  // secret at 76. Writing 0x7f at 8 claims 0x7f02 = 32514 bytes. A zero length would still leave
  // 74 bytes, enough for two keys and a 10-byte secret, so the empty flow id itself must be
  // refused.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"another prefix", "MATRIY" + good.substr(6)},
      {"version 1", with(6, 0x01)},
      {"mode 3", with(7, 0x03)},
      {"length past the end", with(8, '\x7f')},
      {"zero length", with(9, 0)},
      {"truncated keys", good.substr(0, 40)},
      {"secret too short", good.substr(0, good.size() - 1)},
      {"secret too long", good + std::string(60, 's')},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(QrVerificationData::decode(bytes)) << name;
  EXPECT_TRUE(QrVerificationData::decode(good));
  QrVerificationData shortKey = data;
  shortKey.firstKey = base64Encode("court");
  EXPECT_THROW(shortKey.encode(), CryptoError);
}

TEST(QrVerification, ScannedCodesAndReciprocation) {
  const auto aliceMaster = base64Encode(bytesFrom(1, 32)), bobMaster = base64Encode(bytesFrom(2, 32));
  const auto malloryMaster = base64Encode(bytesFrom(3, 32)), aliceDevice = base64Encode(bytesFrom(4, 32));
  const auto aliceOther = base64Encode(bytesFrom(5, 32));
  // Bob shows; Alice scans and expects Bob's master key and her own.
  QrExpectation alice{"$flow", aliceMaster, aliceDevice, bobMaster, "", false};
  // The first key is the shower's own, the second is the one the shower believes the scanner has.
  // An empty result means the code is accepted.
  auto bobCode = QrVerificationData::create(QrVerificationData::OtherUser, "$flow", bobMaster, aliceMaster);
  EXPECT_EQ(checkScannedCode(bobCode, alice), "");
  const std::vector<std::pair<const char*, QrVerificationData>> refused = {
      {"another user's code", QrVerificationData::create(QrVerificationData::OtherUser, "$flow", malloryMaster, aliceMaster)},
      {"a wrong idea of our key", QrVerificationData::create(QrVerificationData::OtherUser, "$flow", bobMaster, malloryMaster)},
      {"a self-verification mode", QrVerificationData::create(QrVerificationData::SelfTrusted, "$flow", bobMaster, aliceMaster)},
  };
  for (const auto& [name, code] : refused) EXPECT_EQ(checkScannedCode(code, alice), cancel::kKeyMismatch) << name;
  EXPECT_EQ(checkScannedCode(QrVerificationData::create(QrVerificationData::OtherUser, "$other", bobMaster, aliceMaster), alice),
            "m.unknown_transaction");
  // Our own devices.
  QrExpectation self{"t", aliceMaster, aliceDevice, aliceMaster, aliceOther, true};
  // A trusted device shows the master key and the scanner's device key; an untrusted one shows its
  // own device key and then the master key.
  EXPECT_EQ(checkScannedCode(QrVerificationData::create(QrVerificationData::SelfTrusted, "t", aliceMaster, aliceDevice), self), "");
  EXPECT_EQ(checkScannedCode(QrVerificationData::create(QrVerificationData::SelfUntrusted, "t", aliceOther, aliceMaster), self), "");
  EXPECT_EQ(checkScannedCode(QrVerificationData::create(QrVerificationData::SelfUntrusted, "t", aliceOther, malloryMaster), self),
            cancel::kKeyMismatch);

  // Alice tells Bob she scanned it; Bob checks the secret.
  auto start = reciprocateStart("ALICE", bobCode);
  EXPECT_EQ(start["method"], kReciprocateMethod);
  EXPECT_EQ(checkReciprocation(start, bobCode), "");
  auto forged = start;
  forged["secret"] = base64Encode(std::string(16, 'x'));
  EXPECT_EQ(checkReciprocation(forged, bobCode), cancel::kKeyMismatch);
  // A secret of the wrong JSON type must give a cancellation code too, not an exception.
  forged["secret"] = 12;
  EXPECT_EQ(checkReciprocation(forged, bobCode), cancel::kKeyMismatch);
  forged = start;
  forged["method"] = kSasMethod;
  EXPECT_EQ(checkReciprocation(forged, bobCode), cancel::kUnknownMethod);
}

}  // namespace
}  // namespace brelo::matrix::crypto
