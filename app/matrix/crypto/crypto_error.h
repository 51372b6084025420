#pragma once
// The one error type of the crypto layer: a code a caller can branch on and a readable
// message. Messages never hold keys, pickles or plaintext.

#include <stdexcept>
#include <string>

namespace brelo::matrix::crypto {

enum class CryptoErrorCode {
  Olm,               // libolm refused (its own error name is in the message)
  BadInput,          // malformed JSON, base64 or field from outside
  MissingSession,    // no inbound group session for an event (yet)
  UnknownIndex,      // the session we hold starts after the event's message index
  Replay,            // a message index already used by another event
  WrongRoom,         // the payload names another room than the event came in
  WrongRecipient,    // an Olm payload for another user, device key or sender
  NotForUs,          // an Olm message with no ciphertext for our device key
  NoOlmSession,      // no Olm session decrypts a normal message (the session is wedged)
  UnsupportedAlgorithm,
  DeviceKeyChanged,  // a known device id came back with another Ed25519 key
  BadSignature,
  NoOutboundSession, // encryption asked before the room key was shared
  HashMismatch,      // an encrypted attachment that does not match its hash
  WrongKey,          // a secret storage key (recovery key, passphrase) that fails the key's check
  BadMac,            // stored or backed-up data whose MAC does not match: tampered, or another key
};

const char* toString(CryptoErrorCode code);

class CryptoError : public std::runtime_error {
 public:
  CryptoError(CryptoErrorCode code, const std::string& message)
      : std::runtime_error(std::string(toString(code)) + ": " + message), _code(code) {}
  CryptoErrorCode code() const noexcept { return _code; }

 private:
  CryptoErrorCode _code;
};

}  // namespace brelo::matrix::crypto
