// Sealed blobs against an independent AES-GCM implementation (Python's cryptography package),
// hostile inputs, and the key arithmetic.

#include "platform/sealed_blob.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "temp_dir.h"

namespace brelo {
namespace {

using namespace sealed;

// Gives a repeatable 32-byte key, each byte 7 more than the one before, modulo 256: seed 3 gives
// 3, 10, 17 and so on up to 220. The first byte is the seed, so different seeds give different
// keys.
Bytes fixedKey(std::uint8_t seed) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
  return key;
}

// The stream closes on return, so the Python process started later reads complete files.
void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs /usr/bin/python3 with a script; answers its exit status.
int runPython(const std::string& script, const std::filesystem::path& dir) {
  const auto scriptPath = dir / "check.py";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python opens it.
  std::ofstream(scriptPath) << script;
  // The quotes keep a path with spaces as a single argument.
  std::string command = "/usr/bin/python3 '" + scriptPath.string() + "' '" + dir.string() + "'";
  return std::system(command.c_str());
}

// Spells out the format independently: 4 bytes of magic, a 12-byte nonce, then the ciphertext with
// its 16-byte tag. The magic is also the associated data, so it is authenticated too. A failed
// assertion gives a non-zero exit status, which the test checks.
const char kPythonCheck[] = R"PY(
import sys, os
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
d = sys.argv[1]
key = open(os.path.join(d, 'key'), 'rb').read()
blob = open(os.path.join(d, 'ours.blob'), 'rb').read()
assert blob[:4] == b'VLT1'
plain = AESGCM(key).decrypt(blob[4:16], blob[16:], b'VLT1')
assert plain == open(os.path.join(d, 'plain'), 'rb').read(), 'plaintext differs'
# And a blob made here for the C++ side to open.
nonce = os.urandom(12)
theirs = b'VLT1' + nonce + AESGCM(key).encrypt(nonce, b'made by python \xc3\xa9', b'VLT1')
open(os.path.join(d, 'theirs.blob'), 'wb').write(theirs)
)PY";

TEST(SealedBlob, OpensWithAnIndependentImplementationBothWays) {
  testing::TempDir dir;
  const Bytes key = fixedKey(3);
  const Bytes plain = toBytes("réglages {\"langue\":\"fr\"}");
  writeFile(dir.path() / "key", key);
  writeFile(dir.path() / "plain", plain);
  writeFile(dir.path() / "ours.blob", sealWith(key, plain));
  // This must stop the test on failure: the blob read next exists only if the script reached its
  // end.
  ASSERT_EQ(runPython(kPythonCheck, dir.path()), 0);
  EXPECT_EQ(openWith(key, readFile(dir.path() / "theirs.blob")), toBytes("made by python é"));
}

TEST(SealedBlob, LayoutAndFreshNonces) {
  const Bytes key = fixedKey(1);
  // An empty text still costs 4 + 12 + 16 = 32 bytes; the 7 bytes of "bonjour" give 39.
  EXPECT_EQ(sealWith(key, {}).size(), 32u);
  const Bytes plain = toBytes("bonjour");
  const Bytes a = sealWith(key, plain);
  const Bytes b = sealWith(key, plain);
  EXPECT_EQ(a.size(), plain.size() + 32);
  EXPECT_TRUE(isSealed(a));
  // The same key and text must give different blobs, because a nonce repeated under one key breaks
  // AES-GCM.
  EXPECT_NE(a, b);
  EXPECT_EQ(openWith(key, a), plain);
  EXPECT_EQ(openWith(key, b), plain);
  EXPECT_TRUE(openWith(key, sealWith(key, {})).empty());
}

TEST(SealedBlob, EveryChangedByteFailsAuthentication) {
  const Bytes key = fixedKey(9);
  const Bytes blob = sealWith(key, toBytes("secret"));
  // Starts after the magic, whose change is refused earlier with ArgumentError. For "secret" the
  // loop covers bytes 4 to 37: nonce, ciphertext and tag.
  for (std::size_t i = 4; i < blob.size(); ++i) {
    Bytes changed = blob;
    changed[i] ^= 0x01;
    EXPECT_THROW(openWith(key, changed), AuthenticationError) << "byte " << i;
  }
  EXPECT_THROW(openWith(fixedKey(10), blob), AuthenticationError);
}

TEST(SealedBlob, BytesOutsideTheVaultAreRefused) {
  const Bytes key = fixedKey(2);
  const Bytes blob = sealWith(key, toBytes("x"));
  Bytes badMagic = blob;
  badMagic[0] = 'W';
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Each case fails on its length or its magic, before any decryption. The fourth is 31 bytes
  // long, one less than an empty sealed text.
  const Case cases[] = {
      {"empty", {}},
      {"magic alone", toBytes("VLT1")},
      {"magic and a few bytes", toBytes("VLT1abc")},
      {"one byte short of the minimum", Bytes(blob.begin(), blob.begin() + 31)},
      {"changed magic", badMagic},
      {"plain text", toBytes("{\"langue\":\"fr\"} with some padding bytes")},
  };
  for (const auto& c : cases) {
    try {
      openWith(key, c.bytes);
      ADD_FAILURE() << c.name << " opened";
    } catch (const ArgumentError& e) {
      EXPECT_STREQ(e.what(), "Données hors du coffre") << c.name;
    }
  }
  // isSealed asks for the magic and at least one more byte, not for a complete blob: it accepts
  // "VLT1x", although openWith refuses a blob that short.
  EXPECT_FALSE(isSealed(toBytes("VLT1")));
  EXPECT_TRUE(isSealed(toBytes("VLT1x")));
}

// A sub key is the HMAC-SHA256, under the master key, of "varlette:" followed by the purpose.
// Changing that prefix would change the derived keys and make existing data unreadable.
TEST(SealedBlob, SubKeysAreHmacOfTheirPurpose) {
  const Bytes master = fixedKey(5);
  const Bytes base = subKey(master, "base");
  const Bytes reglages = subKey(master, "reglages");
  const Bytes fichiers = subKey(master, "fichiers");
  EXPECT_NE(base, reglages);
  EXPECT_NE(base, fichiers);
  EXPECT_NE(reglages, fichiers);
  EXPECT_NE(base, master);
  // Recomputed directly with the message spelled out.
  unsigned char expected[32];
  unsigned int len = 0;
  const std::string message = "varlette:base";
  HMAC(EVP_sha256(), master.data(), 32, reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), expected, &len);
  EXPECT_EQ(base, Bytes(expected, expected + 32));
}

TEST(SealedBlob, Pbkdf2MatchesAKnownVector) {
  // PBKDF2-HMAC-SHA256("password", "salt", 1) from RFC 7914's companion vectors.
  EXPECT_EQ(toHex(passphraseKey("password", toBytes("salt"), 1)),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
}

TEST(SealedBlob, Base64IsStandardAndStrict) {
  EXPECT_EQ(toBase64(toBytes("")), "");
  EXPECT_EQ(toBase64(toBytes("f")), "Zg==");
  EXPECT_EQ(toBase64(toBytes("fo")), "Zm8=");
  EXPECT_EQ(toBase64(toBytes("foo")), "Zm9v");
  // The bits 11111011 11111111 split into 62, 63 and 60, so "+", "/" and "8". This pins the
  // standard alphabet; the URL one would give "-" and "_".
  EXPECT_EQ(toBase64(Bytes{0xfb, 0xff}), "+/8=");
  for (const char* ok : {"", "Zg==", "Zm8=", "Zm9v", "+/8="})
    EXPECT_EQ(toBase64(fromBase64(ok)), ok);
  // Besides missing, extra or misplaced padding and the URL alphabet, two cases carry leftover
  // bits: the "h" of "Zh==" is 100001 and the "9" of "Zm9=" is 111101, whose unused low bits are
  // not zero. Refusing them leaves one spelling for each value.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v=", "Zm-v", "Zh==", "Zm9=", "=Zm9", "Zg==Zg=="})
    EXPECT_THROW(fromBase64(bad), ArgumentError) << bad;
}

}  // namespace
}  // namespace brelo
