// Canonical JSON, base64, the bounded parse, and encrypted attachments with hostile inputs.
#include <gtest/gtest.h>

#include "matrix/crypto/attachment.h"
#include "matrix/crypto/codec.h"
#include "matrix/crypto/crypto_error.h"

using namespace brelo::matrix::crypto;
using nlohmann::json;

namespace {

// Catches CryptoError alone. Any other exception, such as one from the JSON library, passes
// through and fails the test, so the codec has to translate those errors itself.
CryptoErrorCode codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CryptoError& e) {
    return e.code();
  }
  return CryptoErrorCode::Olm;  // "no error" is never the answer these tests expect
}

}  // namespace

TEST(CryptoCodec, CanonicalJsonAsSignaturesNeedIt) {
  // Keys are sorted at both levels, array order is kept and whitespace dropped. The escaped é
  // comes out as raw UTF-8, while the control character stays escaped.
  EXPECT_EQ(canonicalJson(json::parse(R"({"b": 2, "a": {"d": [1, "é"], "c": null}, "\u00e9": "\u001f"})")),
            "{\"a\":{\"c\":null,\"d\":[1,\"é\"]},\"b\":2,\"é\":\"\\u001f\"}");
  EXPECT_EQ(codeOf([] { canonicalJson(json{{"x", 1.5}}); }), CryptoErrorCode::BadInput);
  EXPECT_EQ(codeOf([] { canonicalJson(json{{"x", std::string("\xff\xfe")}}); }), CryptoErrorCode::BadInput);
}

TEST(CryptoCodec, Base64BothAlphabetsPaddedOrNot) {
  // The explicit length keeps the NUL byte inside the string. The leading fb ff yields the 6-bit
  // values 62 and 63, the two characters on which the alphabets differ.
  const std::string bytes = std::string("\xfb\xff\x00\x01 ok", 7);
  EXPECT_EQ(base64Encode(bytes), "+/8AASBvaw");
  EXPECT_EQ(base64Encode(bytes, true), "-_8AASBvaw");
  for (const char* text : {"+/8AASBvaw", "-_8AASBvaw", "+/8AASBvaw=="}) EXPECT_EQ(base64Decode(text), bytes) << text;
  // A lone character carries 6 bits, too few for a byte. Spaces and non-ASCII bytes are refused,
  // not skipped.
  for (const char* bad : {"a", "ab!c", "a b", "\xc3\xa9"}) EXPECT_THROW(base64Decode(bad), CryptoError) << bad;
  EXPECT_EQ(base64Decode(""), "");
}

TEST(CryptoCodec, BoundedParseRefusesHostileText) {
  const std::string deep(100'000, '[');
  // Beyond deep nesting and truncated text, this covers invalid UTF-8 inside a string and a
  // complete value followed by a stray bracket.
  const std::vector<std::string> hostile = {deep, "{\"a\":", "nope", "", std::string("\"\xff\""), "[1]]"};
  for (const auto& text : hostile)
    EXPECT_EQ(codeOf([&] { parseBounded(text); }), CryptoErrorCode::BadInput) << text.substr(0, 20);
  EXPECT_EQ(parseBounded(R"({"a":[[1]]})")["a"][0][0], 1);
}

TEST(EncryptedAttachment, RoundTripAndTheJwkForm) {
  std::string plain(100'000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values, NUL included, before repeating.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7);
  auto enc = encryptAttachment(plain);
  EXPECT_NE(enc.ciphertext, plain);
  EXPECT_EQ(enc.ciphertext.size(), plain.size());
  EXPECT_EQ(enc.file["v"], "v2");
  EXPECT_EQ(enc.file["key"]["alg"], "A256CTR");
  EXPECT_EQ(enc.file["key"]["kty"], "oct");
  EXPECT_TRUE(enc.file["key"]["ext"].get<bool>());
  const auto k = enc.file["key"]["k"].get<std::string>();
  EXPECT_EQ(k.find_first_of("+/="), std::string::npos);  // URL-safe, unpadded
  // The last eight bytes hold the block counter, which starts at zero. The 100'000 bytes above
  // take it through 6'250 blocks of 16.
  const auto iv = base64Decode(enc.file["iv"].get<std::string>());
  ASSERT_EQ(iv.size(), 16u);
  EXPECT_EQ(iv.substr(8), std::string(8, '\0'));
  EXPECT_EQ(decryptAttachment(enc.ciphertext, enc.file), plain);
  EXPECT_EQ(decryptAttachment("", encryptAttachment("").file), "");
}

TEST(EncryptedAttachment, RefusesTamperingAndOtherForms) {
  auto enc = encryptAttachment("une photo");
  auto tampered = enc.ciphertext;
  // CTR mode alone would decrypt a flipped bit to wrong bytes without noticing; the hash over the
  // ciphertext is what catches it.
  tampered[0] ^= 1;
  EXPECT_EQ(codeOf([&] { decryptAttachment(tampered, enc.file); }), CryptoErrorCode::HashMismatch);
  EXPECT_EQ(codeOf([&] { decryptAttachment(enc.ciphertext + "x", enc.file); }), CryptoErrorCode::HashMismatch);

  struct Case {
    const char* name;
    std::function<void(json&)> spoil;
    CryptoErrorCode code;
  };
  // A readable but unknown version or algorithm is UnsupportedAlgorithm, while a missing, mistyped
  // or short field is BadInput. "AAAA" decodes to just 3 bytes. The 32-byte wrong hash has a valid
  // SHA-256 length, so it fails on comparison instead.
  const std::vector<Case> cases = {
      {"version 1", [](json& f) { f["v"] = "v1"; }, CryptoErrorCode::UnsupportedAlgorithm},
      {"no version", [](json& f) { f.erase("v"); }, CryptoErrorCode::BadInput},
      {"other algorithm", [](json& f) { f["key"]["alg"] = "A128CTR"; }, CryptoErrorCode::UnsupportedAlgorithm},
      {"no decrypt op", [](json& f) { f["key"]["key_ops"] = {"encrypt"}; }, CryptoErrorCode::BadInput},
      {"short key", [](json& f) { f["key"]["k"] = "AAAA"; }, CryptoErrorCode::BadInput},
      {"short iv", [](json& f) { f["iv"] = "AAAA"; }, CryptoErrorCode::BadInput},
      {"iv not text", [](json& f) { f["iv"] = 5; }, CryptoErrorCode::BadInput},
      {"no hashes", [](json& f) { f.erase("hashes"); }, CryptoErrorCode::BadInput},
      {"other hash", [](json& f) { f["hashes"]["sha256"] = base64Encode(std::string(32, 'x')); },
       CryptoErrorCode::HashMismatch},
      {"not an object", [](json& f) { f = json::array(); }, CryptoErrorCode::BadInput},
  };
  for (const auto& c : cases) {
    // A fresh copy per row, so each failure comes from one spoiled field.
    auto file = enc.file;
    c.spoil(file);
    EXPECT_EQ(codeOf([&] { decryptAttachment(enc.ciphertext, file); }), c.code) << c.name;
  }
}
