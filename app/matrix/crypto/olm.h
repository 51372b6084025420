#pragma once
// Owning wrappers of libolm's objects. Each holds its own memory, wipes it when destroyed, and
// turns every libolm failure into CryptoError Olm with libolm's error name. Pickles are
// encrypted by libolm with the pickle key; neither ever goes to a log.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

struct OlmAccount;
struct OlmSession;
struct OlmOutboundGroupSession;
struct OlmInboundGroupSession;

namespace brelo::matrix::crypto {

class OlmAccountBox {
 public:
  // A new account with fresh identity keys.
  static OlmAccountBox create();
  static OlmAccountBox unpickle(std::string_view pickle, std::string_view key);
  OlmAccountBox(OlmAccountBox&&) noexcept;
  OlmAccountBox& operator=(OlmAccountBox&&) noexcept;
  ~OlmAccountBox();

  std::string pickle(std::string_view key) const;
  std::string curve25519() const;
  std::string ed25519() const;
  std::string sign(std::string_view message) const;

  std::size_t maxOneTimeKeys() const;
  void generateOneTimeKeys(std::size_t count);
  // {"curve25519": {keyId: key}} of the keys not yet published.
  nlohmann::json oneTimeKeys() const;
  void generateFallbackKey();
  nlohmann::json unpublishedFallbackKey() const;
  void forgetOldFallbackKey();
  void markKeysAsPublished();

  OlmAccount* raw() const { return _account; }

 private:
  OlmAccountBox();
  std::unique_ptr<std::uint8_t[]> _memory;
  OlmAccount* _account = nullptr;
};

class OlmSessionBox {
 public:
  static OlmSessionBox outbound(const OlmAccountBox& account, std::string_view theirIdentityKey,
                                std::string_view theirOneTimeKey);
  // From a pre-key message; the one-time key it used is removed from the account.
  static OlmSessionBox inbound(OlmAccountBox& account, std::string_view theirIdentityKey, std::string_view message);
  static OlmSessionBox unpickle(std::string_view pickle, std::string_view key);
  OlmSessionBox(OlmSessionBox&&) noexcept;
  OlmSessionBox& operator=(OlmSessionBox&&) noexcept;
  ~OlmSessionBox();

  std::string pickle(std::string_view key) const;
  std::string id() const;
  bool matchesInbound(std::string_view theirIdentityKey, std::string_view message) const;
  // (message type 0 = pre-key or 1 = normal, body)
  std::pair<int, std::string> encrypt(std::string_view plaintext);
  std::string decrypt(int type, std::string_view message);

 private:
  OlmSessionBox();
  std::unique_ptr<std::uint8_t[]> _memory;
  OlmSession* _session = nullptr;
};

class OutboundGroupSessionBox {
 public:
  static OutboundGroupSessionBox create();
  static OutboundGroupSessionBox unpickle(std::string_view pickle, std::string_view key);
  OutboundGroupSessionBox(OutboundGroupSessionBox&&) noexcept;
  OutboundGroupSessionBox& operator=(OutboundGroupSessionBox&&) noexcept;
  ~OutboundGroupSessionBox();

  std::string pickle(std::string_view key) const;
  std::string id() const;
  std::uint32_t messageIndex() const;
  std::string sessionKey() const;  // the current ratchet, signed, for m.room_key
  std::string encrypt(std::string_view plaintext);

 private:
  OutboundGroupSessionBox();
  std::unique_ptr<std::uint8_t[]> _memory;
  OlmOutboundGroupSession* _session = nullptr;
};

class InboundGroupSessionBox {
 public:
  static InboundGroupSessionBox fromSessionKey(std::string_view sessionKey);  // signed form (m.room_key)
  static InboundGroupSessionBox fromExport(std::string_view exported);        // forwarded keys, backups
  static InboundGroupSessionBox unpickle(std::string_view pickle, std::string_view key);
  InboundGroupSessionBox(InboundGroupSessionBox&&) noexcept;
  InboundGroupSessionBox& operator=(InboundGroupSessionBox&&) noexcept;
  ~InboundGroupSessionBox();

  std::string pickle(std::string_view key) const;
  std::string id() const;
  std::uint32_t firstKnownIndex() const;
  std::string exportAt(std::uint32_t index) const;
  struct Decrypted {
    std::string plaintext;
    std::uint32_t index = 0;
  };
  Decrypted decrypt(std::string_view message);

 private:
  InboundGroupSessionBox();
  std::unique_ptr<std::uint8_t[]> _memory;
  OlmInboundGroupSession* _session = nullptr;
};

}  // namespace brelo::matrix::crypto
