// Secret storage: the recovery key's form, passphrase keys, key descriptions with their check,
// and secrets encrypted with AES-CTR and HMAC. Known answers were computed apart from this code
// (Python's hashlib and the `cryptography` package), so both sides of a mistake cannot agree.

#include <gtest/gtest.h>

#include "matrix/crypto/codec.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/secret_storage.h"

namespace brelo::matrix::crypto {
namespace {

// Checks the recovery key text, keys made from a passphrase, sealed secrets and key descriptions.
// The key of bytes 0 to 31 is shared by the known answers, while round trips use random keys.
// Refusals go through codeOf, which turns the thrown error into a code to compare. The tests keep
// two kinds of failure apart: input that cannot be used, and well-formed input whose MAC does not
// match.
std::string keyOfBytes0To31() {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
  return key;
}

// Runs `f` and returns the code of the CryptoError it throws; another exception type passes
// through and fails the test. If nothing is thrown the failure is recorded here, and the Olm code
// is returned only because a value is needed; no case in these tests expects it.
CryptoErrorCode codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CryptoError& e) {
    return e.code();
  }
  ADD_FAILURE() << "no CryptoError";
  return CryptoErrorCode::Olm;
}

TEST(RecoveryKey, KnownAnswerAndSpacesIgnored) {
  const std::string expected = "EsSz ykH7 LCZx 7Cae cmKD wcmY JRXi Ybtu 8iQ3 t8Ez nRwK pUY1";
  EXPECT_EQ(encodeRecoveryKey(keyOfBytes0To31()), expected);
  // The same key without spaces, and with doubled spaces, tabs, line breaks and blanks at both
  // ends, as pasted text may have.
  for (std::string text : {expected, std::string("EsSzykH7LCZx7CaecmKDwcmYJRXiYbtu8iQ3t8EznRwKpUY1"),
                           std::string("  EsSz  ykH7\nLCZx\t7Cae cmKD wcmY JRXi Ybtu 8iQ3 t8Ez nRwK pUY1 \n")})
    EXPECT_EQ(decodeRecoveryKey(text), keyOfBytes0To31()) << text;
}

TEST(RecoveryKey, RandomKeysRoundTrip) {
  for (int i = 0; i < 50; ++i) {
    auto key = randomBytes(32);
    if (i == 0) key.assign(32, '\0');  // leading zero bytes
    EXPECT_EQ(decodeRecoveryKey(encodeRecoveryKey(key)), key);
  }
}

TEST(RecoveryKey, HostileFormsRefused) {
  const std::string good = "EsSzykH7LCZx7CaecmKDwcmYJRXiYbtu8iQ3t8EznRwKpUY1";
  // Builds a text that is right in all but its first two bytes: 2 prefix bytes, 32 key bytes and a
  // parity byte, 35 in all. The parity is the XOR of the 34 bytes before it, so a refusal can only
  // come from the prefix.
  auto withPrefix = [](std::uint8_t a, std::uint8_t b) {
    std::string raw{static_cast<char>(a), static_cast<char>(b)};
    raw += keyOfBytes0To31();
    std::uint8_t parity = 0;
    for (char c : raw) parity ^= static_cast<std::uint8_t>(c);
    raw.push_back(static_cast<char>(parity));
    return base58Encode(raw);
  };
  std::string flipped = good;
  // Swaps in another base58 letter, so the text still decodes and the fault is found only in the
  // bytes.
  flipped[10] = flipped[10] == 'a' ? 'b' : 'a';  // breaks the parity
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"only spaces", "   \n "},
      {"truncated", good.substr(0, good.size() - 3)},
      {"one character more", good + "1"},
      {"character outside base58 (0)", "0" + good.substr(1)},
      {"character outside base58 (l)", good.substr(0, 5) + "l" + good.substr(6)},
      {"non-ASCII", good.substr(0, 5) + "\xc3\xa9" + good.substr(6)},
      {"parity", flipped},
      {"another prefix", withPrefix(0x8B, 0x02)},
      {"huge", std::string(100000, 'z')},
  };
  for (const auto& [name, text] : cases)
    EXPECT_EQ(codeOf([&] { decodeRecoveryKey(text); }), CryptoErrorCode::BadInput) << name;
}

TEST(Passphrase, Pbkdf2KnownAnswerAndBounds) {
  // The bit count is left to its default, which gives 32 bytes.
  auto key = deriveKeyFromPassphrase("correct horse", "MmMsAlty", 1000);
  EXPECT_EQ(base64Encode(key), base64Encode(std::string(
                                   "\x27\x9f\x2e\xd8\x9e\x4b\x65\xc8\x42\x8f\xb2\xed\x9a\x48\xfa\x41"
                                   "\xae\xdd\x1e\xba\xbb\x98\x42\x8f\x5c\x69\x3e\x5a\xbf\xa2\x0f\xc0",
                                   32)));
  // Counts of zero, below zero and one above the limit, then lengths of no bits, of 255 bits,
  // which is not a whole number of bytes, and of 1048576 bits.
  for (auto [iterations, bits] : std::vector<std::pair<std::int64_t, int>>{
           {0, 256}, {-5, 256}, {kMaxPbkdf2Iterations + 1, 256}, {1000, 0}, {1000, 255}, {1000, 1 << 20}})
    EXPECT_EQ(codeOf([&] { deriveKeyFromPassphrase("x", "salt", iterations, bits); }), CryptoErrorCode::BadInput)
        << iterations << " " << bits;
}

TEST(SecretEncryption, KnownAnswerReadsPaddedBase64) {
  EncryptedSecret vector{"ERERERERERF/IiIiIiIiIg==", "PiUJTTtXF/87k2CVFgC3aSvH",
                         "V2HIkq2dLdqoh83QMm/xcUK6p+n+vMVKV7C5B0xiNX8="};
  // Counter mode adds no padding: the 24 base64 characters of ciphertext are 18 bytes, as long as
  // the text. The secret's name takes part in deriving the keys, so it must match as well.
  EXPECT_EQ(decryptSecret(keyOfBytes0To31(), kSecretMaster, vector), "le secret de Brelo");
}

TEST(SecretEncryption, RoundTripAndRefusals) {
  auto key = randomBytes(32);
  auto sealed = encryptSecret(key, kSecretBackup, "secret value");
  EXPECT_EQ(base64Decode(sealed.iv).size(), 16u);
  // Read as one big-endian number, the 16 bytes run from bit 127 down, so the top bit of byte 8 is
  // bit 127 - 64 = 63.
  EXPECT_EQ(static_cast<std::uint8_t>(base64Decode(sealed.iv)[8]) & 0x80, 0);  // bit 63 cleared
  EXPECT_EQ(sealed.iv.find('='), std::string::npos);                            // unpadded
  EXPECT_EQ(decryptSecret(key, kSecretBackup, sealed), "secret value");

  auto tampered = sealed;
  auto bytes = base64Decode(tampered.ciphertext);
  // Flipping a bit in the decoded bytes and encoding them again keeps the base64 valid, so only
  // the MAC can notice the change.
  bytes[0] ^= 1;
  tampered.ciphertext = base64Encode(bytes);
  struct Case {
    const char* name;
    std::function<void()> run;
    CryptoErrorCode code;
  };
  // A wrong key or name derives other keys and so ends as BadMac, like altered ciphertext. Fields
  // that are missing, mistyped or of the wrong size are BadInput; "AAAA", for example, is an IV of
  // only 3 bytes.
  const std::vector<Case> cases = {
      {"another key", [&] { decryptSecret(randomBytes(32), kSecretBackup, sealed); }, CryptoErrorCode::BadMac},
      {"another name", [&] { decryptSecret(key, kSecretMaster, sealed); }, CryptoErrorCode::BadMac},
      {"tampered ciphertext", [&] { decryptSecret(key, kSecretBackup, tampered); }, CryptoErrorCode::BadMac},
      {"mac not base64", [&] { decryptSecret(key, kSecretBackup, {sealed.iv, sealed.ciphertext, "!!"}); },
       CryptoErrorCode::BadInput},
      {"short iv", [&] { decryptSecret(key, kSecretBackup, {"AAAA", sealed.ciphertext, sealed.mac}); },
       CryptoErrorCode::BadInput},
      {"missing field", [&] { EncryptedSecret::fromJson({{"iv", sealed.iv}, {"mac", sealed.mac}}); },
       CryptoErrorCode::BadInput},
      {"wrong type", [&] { EncryptedSecret::fromJson({{"iv", 1}, {"ciphertext", "x"}, {"mac", "y"}}); },
       CryptoErrorCode::BadInput},
      {"nothing under the key id",
       [&] { readSecret(storeSecret("a", key, kSecretBackup, "v"), "b", key, kSecretBackup); },
       CryptoErrorCode::BadInput},
  };
  for (const auto& c : cases) EXPECT_EQ(codeOf(c.run), c.code) << c.name;
  EXPECT_EQ(readSecret(storeSecret("a", key, kSecretBackup, "v"), "a", key, kSecretBackup), "v");
}

TEST(KeyDescription, CheckMacKnownAnswerAndRoundTrip) {
  // The check computed apart for key 0..31 and the IV of the vector above.
  auto known = SecretKeyDescription::fromJson({{"algorithm", kSecretStorageAlgorithm},
                                               {"iv", "ERERERERERF/IiIiIiIiIg"},
                                               {"mac", "pMj1Jy+6cUcOsSeyvd0Akrp7eunovKoYzWIAQH/o48o"}});
  EXPECT_TRUE(known.checkKey(keyOfBytes0To31()));
  EXPECT_FALSE(known.checkKey(randomBytes(32)));

  auto key = randomBytes(32);
  // Passing through JSON shows that the written form keeps all that the later check needs.
  auto made = SecretKeyDescription::fromJson(SecretKeyDescription::create(key, "m.default").toJson());
  EXPECT_EQ(made.name, "m.default");
  EXPECT_TRUE(made.checkKey(key));
  EXPECT_FALSE(made.checkKey(randomBytes(32)));
  auto tampered = made;
  auto mac = base64Decode(*tampered.mac);
  // One flipped bit in the stored MAC makes the right key fail: checkKey returns false here and
  // does not throw.
  mac[3] ^= 0x40;
  tampered.mac = base64Encode(mac);
  EXPECT_FALSE(tampered.checkKey(key));
  // Without a check, any key is taken.
  EXPECT_TRUE(SecretKeyDescription::fromJson({{"algorithm", kSecretStorageAlgorithm}}).checkKey(key));
}

TEST(KeyDescription, PassphraseKeys) {
  PassphraseInfo info{"MmMsAlty", 1000, 256};
  auto key = deriveKeyFromPassphrase("correct horse", info.salt, info.iterations);
  auto description = SecretKeyDescription::fromJson(SecretKeyDescription::create(key, "", info).toJson());
  ASSERT_TRUE(description.passphrase);
  // The salt and iteration count come from the description, so the passphrase alone is enough to
  // make the key again.
  EXPECT_TRUE(description.checkKey(description.keyFromPassphrase("correct horse")));
  EXPECT_FALSE(description.checkKey(description.keyFromPassphrase("wrong horse")));
}

TEST(KeyDescription, HostileDescriptions) {
  const std::string alg = kSecretStorageAlgorithm;
  // An algorithm that is absent or unknown counts as unsupported, for the key and for its
  // passphrase alike; a field of the wrong JSON type is bad input.
  const std::vector<std::tuple<const char*, nlohmann::json, CryptoErrorCode>> cases = {
      {"not an object", nlohmann::json::array(), CryptoErrorCode::BadInput},
      {"another algorithm", {{"algorithm", "m.other"}}, CryptoErrorCode::UnsupportedAlgorithm},
      {"no algorithm", {{"iv", "x"}}, CryptoErrorCode::UnsupportedAlgorithm},
      {"iv a number", {{"algorithm", alg}, {"iv", 5}, {"mac", "x"}}, CryptoErrorCode::BadInput},
      {"passphrase of another kind",
       {{"algorithm", alg}, {"passphrase", {{"algorithm", "m.scrypt"}, {"salt", "s"}, {"iterations", 1}}}},
       CryptoErrorCode::UnsupportedAlgorithm},
      {"iterations a string",
       {{"algorithm", alg}, {"passphrase", {{"algorithm", kPbkdf2}, {"salt", "s"}, {"iterations", "10"}}}},
       CryptoErrorCode::BadInput},
      {"bits a float",
       {{"algorithm", alg},
        {"passphrase", {{"algorithm", kPbkdf2}, {"salt", "s"}, {"iterations", 10}, {"bits", 256.5}}}},
       CryptoErrorCode::BadInput},
  };
  for (const auto& [name, json, code] : cases)
    EXPECT_EQ(codeOf([&] { SecretKeyDescription::fromJson(json); }), code) << name;
  // Parsed but refused when used: a hostile iteration count never runs.
  auto huge = SecretKeyDescription::fromJson(
      {{"algorithm", alg},
       {"passphrase", {{"algorithm", kPbkdf2}, {"salt", "s"}, {"iterations", 1'000'000'000'000LL}}}});
  // The count is a valid integer, so parsing accepts it. The refusal has to come before the
  // derivation starts, as 10^12 rounds would keep the test running for a very long time.
  EXPECT_EQ(codeOf([&] { huge.keyFromPassphrase("x"); }), CryptoErrorCode::BadInput);
  // The IV is checked only for being text when parsed. Its 3 decoded bytes come to light in
  // checkKey, which throws: false would wrongly mean that the key is not the right one.
  auto badIv = SecretKeyDescription::fromJson({{"algorithm", alg}, {"iv", "AAAA"}, {"mac", "AAAA"}});
  EXPECT_EQ(codeOf([&] { badIv.checkKey(randomBytes(32)); }), CryptoErrorCode::BadInput);
}

}  // namespace
}  // namespace brelo::matrix::crypto
