/*
 * Encrypts and decrypts self-contained AES-256-GCM blobs, derives 32-byte keys and converts bytes
 * to and from text. sealWith fills one buffer front to back with a nonce from randomBytes;
 * openWith reads the same offsets back and returns the plaintext only once the tag has verified.
 * Both check the key's length before the cipher sees it. The functions share no mutable state, so
 * the only order that matters lies inside each cipher sequence.
 */
#include "platform/sealed_blob.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

namespace brelo::sealed {

namespace {

const char kOutside[] = "Données hors du coffre";

// Owning the context through unique_ptr frees it when a step midway through sealing or opening
// throws.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP takes a bare pointer and reads 32 bytes from it, so a shorter key must be stopped here.
void requireKey(const Bytes& key) {
  if (key.size() != kKeySize) throw ArgumentError("Clé de scellement de taille invalide");
}

const unsigned char* magicBytes() { return reinterpret_cast<const unsigned char*>(kMagic.data()); }

}  // namespace

Bytes randomBytes(std::size_t count) {
  Bytes out(count);
  // RAND_bytes reports failure as 0 or -1, hence the test against 1.
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1)
    throw CryptoError("Source aléatoire indisponible");
  return out;
}

Bytes sealWith(const Bytes& key, const Bytes& plain) {
  requireKey(key);
  // For 5 plaintext bytes: magic at 0-3, nonce at 4-15, ciphertext at 16-20, tag at 21-36, 37
  // bytes in all.
  Bytes out(kOverhead + plain.size());
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  // GCM breaks down when a nonce repeats under one key, so a new one is drawn per call.
  Bytes nonce = randomBytes(kNonceSize);
  std::copy(nonce.begin(), nonce.end(), out.begin() + 4);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The cipher is selected first without a key, because the nonce length must be set before the
  // nonce is loaded. The update with a null output feeds the magic as authenticated but
  // unencrypted data, and has to precede the plaintext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, magicBytes(), 4) != 1)
    throw CryptoError("Scellement impossible");
  unsigned char* cipher = out.data() + 4 + kNonceSize;
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), cipher, &len, plain.data(), static_cast<int>(plain.size())) != 1)
    throw CryptoError("Scellement impossible");
  int finalLen = 0;
  // The tag exists only after the final step. GCM adds no padding, so the ciphertext ends at
  // plain.size() and the tag follows directly.
  if (EVP_EncryptFinal_ex(ctx.get(), cipher + plain.size(), &finalLen) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cipher + plain.size()) != 1)
    throw CryptoError("Scellement impossible");
  return out;
}

// Tests the prefix only: "VLT1x" passes here and is refused by the length check in openWith.
bool isSealed(const Bytes& bytes) {
  return bytes.size() > kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), bytes.begin());
}

Bytes openWith(const Bytes& key, const Bytes& blob) {
  // The length check also keeps the subtraction for cipherLen from wrapping below zero. A 32-byte
  // blob is valid and opens to empty bytes.
  if (!isSealed(blob) || blob.size() < kOverhead) throw ArgumentError(kOutside);
  requireKey(key);
  const unsigned char* nonce = blob.data() + 4;
  const unsigned char* cipher = nonce + kNonceSize;
  const std::size_t cipherLen = blob.size() - kOverhead;
  std::array<unsigned char, kTagSize> tag;
  std::copy(blob.end() - kTagSize, blob.end(), tag.begin());

  Bytes plain(cipherLen);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, magicBytes(), 4) != 1)
    throw CryptoError("Ouverture impossible");
  // What is written to plain here is not yet authenticated and must not leave the function before
  // the final step succeeds.
  if (cipherLen > 0 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher, static_cast<int>(cipherLen)) != 1)
    throw CryptoError("Ouverture impossible");
  // The expected tag must be set before the final step, which compares it with the computed one.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
    throw CryptoError("Ouverture impossible");
  int finalLen = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + cipherLen, &finalLen) != 1) {
    wipe(plain);
    throw AuthenticationError();
  }
  return plain;
}

// One master key yields a separate key per purpose. The prefix and the purpose strings are part of
// the result: changing either gives a different key, and blobs sealed under the old one no longer
// open.
Bytes subKey(const Bytes& masterKey, std::string_view purpose) {
  requireKey(masterKey);
  std::string message = "varlette:";
  message.append(purpose);
  Bytes out(32);
  unsigned int outLen = 0;
  if (!HMAC(EVP_sha256(), masterKey.data(), static_cast<int>(masterKey.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
            &outLen) ||
      outLen != 32)
    throw CryptoError("Dérivation de sous-clé impossible");
  return out;
}

// The same key comes back only with the same passphrase, salt and iteration count, so a caller
// must keep the last two. The 32-byte result fits requireKey.
Bytes passphraseKey(std::string_view passphrase, const Bytes& salt, int iterations) {
  if (iterations <= 0) throw ArgumentError("Nombre d’itérations invalide");
  Bytes out(32);
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1)
    throw CryptoError("Dérivation de la clé de phrase impossible");
  return out;
}

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet: 'b' gives 27. '=' gives -1 too, since fromBase64 handles padding itself.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string toBase64(const Bytes& bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte fills two characters, the low four bits being zero: "M" (0x4D) becomes
  // "TQ==".
  if (bytes.size() - i == 1) {
    std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Bytes fromBase64(std::string_view text) {
  const char kBad[] = "Base64 invalide";
  if (text.size() % 4 != 0) throw ArgumentError(kBad);
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding counts only in the last two places of the last group; elsewhere '=' falls through
      // to base64Value and is refused.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) throw ArgumentError(kBad);  // data after padding
      v[j] = base64Value(c);
      if (v[j] < 0) throw ArgumentError(kBad);
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // "TQ==" gives values 19 and 16, so n is 0x4D0000 and only the top byte is kept.
    out.push_back((n >> 16) & 0xff);
    if (pad < 2) out.push_back((n >> 8) & 0xff);
    if (pad < 1) out.push_back(n & 0xff);
    // Non-canonical encodings (stray low bits before the padding) are refused too.
    if ((pad == 1 && (v[2] & 3)) || (pad == 2 && (v[1] & 15))) throw ArgumentError(kBad);
  }
  return out;
}

std::string toHex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

void wipe(Bytes& bytes) {
  // OPENSSL_cleanse is not optimised away as a plain memset before a free can be. The length stays
  // unchanged.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace brelo::sealed
