#pragma once
// Sealed blobs and the key arithmetic of the vault. Pure functions over keys and bytes: they
// touch no vault state and may run on any thread.
//
// A sealed blob is "VLT1", a 12-byte fresh nonce, the AES-256-GCM ciphertext and its 16-byte
// tag, with the 4 magic bytes as additional authenticated data; it is exactly 32 bytes longer
// than its plaintext.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brelo {

using Bytes = std::vector<std::uint8_t>;

// A call made while the object is not in the state it needs (the vault closed, no key in
// the secret store while a description exists). The message is the user-facing French text.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bytes that are not what the call expects ("Données hors du coffre").
class ArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The GCM tag did not match: wrong key or a changed byte.
class AuthenticationError : public std::runtime_error {
 public:
  AuthenticationError() : std::runtime_error("Échec d’authentification du bloc scellé") {}
};

// Any other failure of the crypto library (should not happen with valid arguments).
class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace sealed {

inline constexpr std::string_view kMagic = "VLT1";
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kOverhead = 4 + kNonceSize + kTagSize;

// Seals `plain` under the 32-byte `key` with a fresh random nonce.
Bytes sealWith(const Bytes& key, const Bytes& plain);
// Opens a blob sealed under `key`. Throws ArgumentError ("Données hors du coffre") when the
// bytes are not a sealed blob, AuthenticationError when the key is wrong or a byte changed.
Bytes openWith(const Bytes& key, const Bytes& blob);
// Longer than the magic and beginning with it.
bool isSealed(const Bytes& bytes);

// HMAC-SHA256 of `masterKey` over "varlette:" + purpose.
Bytes subKey(const Bytes& masterKey, std::string_view purpose);
// PBKDF2-HMAC-SHA256 of the UTF-8 passphrase, 32 bytes of output. Slow by design.
Bytes passphraseKey(std::string_view passphrase, const Bytes& salt, int iterations);
// Bytes from the system's secure random source.
Bytes randomBytes(std::size_t count);

// Base64 with the standard alphabet and padding. `fromBase64` is strict: it throws
// ArgumentError on any character outside the alphabet or on wrong padding.
std::string toBase64(const Bytes& bytes);
Bytes fromBase64(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string toHex(const Bytes& bytes);

// Overwrites the bytes with zeros before they are freed.
void wipe(Bytes& bytes);
void wipe(std::string& text);

Bytes toBytes(std::string_view text);

}  // namespace sealed
}  // namespace brelo
