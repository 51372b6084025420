#pragma once
// What the crypto machine keeps: the Olm account, the devices of tracked users, Olm sessions,
// inbound and outbound group sessions, the message indexes already decrypted (replay check)
// and our own room key requests. Every secret is a libolm pickle encrypted with the pickle key,
// inside the encrypted database. One interface, an in-memory store and the SQLCipher one,
// held to one conformance suite.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brelo {
class Database;
}

namespace brelo::matrix::crypto {

struct StoredDevice {
  std::string userId;
  std::string deviceId;
  std::string ed25519;
  std::string curve25519;
  std::string keysJson;  // the signed device keys as the server gave them
  bool verified = false;
  bool deleted = false;  // gone from the server's list (kept so a returning id is checked)
  bool operator==(const StoredDevice&) const = default;
};

struct StoredOlmSession {
  std::string senderKey;  // the peer's Curve25519 key
  std::string sessionId;
  std::string pickle;
  std::int64_t createdMs = 0;
  std::int64_t lastUsedMs = 0;
  bool operator==(const StoredOlmSession&) const = default;
};

struct StoredInboundGroupSession {
  std::string roomId;
  std::string sessionId;
  std::string senderKey;       // Curve25519 key of the device that created it
  std::string claimedEd25519;  // its Ed25519 key, as the key's Olm envelope claimed
  std::string pickle;
  bool forwarded = false;                  // came through a forwarded key or a backup
  std::string forwardingChain = "[]";      // JSON array of Curve25519 keys
  bool operator==(const StoredInboundGroupSession&) const = default;
};

struct StoredOutboundGroupSession {
  std::string roomId;
  std::string sessionId;
  std::string pickle;
  std::int64_t createdMs = 0;
  std::int64_t messageCount = 0;
  // {"@user": {"DEVICE": message index when shared}}: who holds it, from which index.
  std::string sharedWith = "{}";
  bool operator==(const StoredOutboundGroupSession&) const = default;
};

struct StoredKeyRequest {
  std::string requestId;
  std::string roomId;
  std::string sessionId;
  std::string senderKey;
  bool sent = false;
  bool cancel = false;  // the key arrived: a cancellation is to be sent
  bool operator==(const StoredKeyRequest&) const = default;
};

struct StoredMessageIndex {
  std::string roomId;
  std::string sessionId;
  std::int64_t index = 0;
  std::string eventId;
  bool operator==(const StoredMessageIndex&) const = default;
};

// One step of the machine, written in one transaction.
struct CryptoBatch {
  std::optional<std::string> account;         // the account pickle
  std::map<std::string, std::string> values;  // small values
  std::vector<StoredDevice> devices;          // inserted or replaced
  std::map<std::string, bool> trackedUsers;   // user → outdated
  std::vector<StoredOlmSession> olmSessions;  // inserted or replaced
  std::vector<StoredInboundGroupSession> inboundGroupSessions;
  std::vector<StoredOutboundGroupSession> outboundGroupSessions;
  std::vector<std::string> droppedOutboundRooms;
  std::vector<StoredMessageIndex> messageIndexes;
  std::vector<StoredKeyRequest> keyRequests;
  std::vector<std::string> droppedKeyRequests;
  bool empty() const;
};

class CryptoStore {
 public:
  virtual ~CryptoStore() = default;
  virtual void commit(const CryptoBatch& batch) = 0;
  // Logout: every key and session goes.
  virtual void clear() = 0;

  virtual std::optional<std::string> account() = 0;
  virtual std::optional<std::string> value(const std::string& key) = 0;
  virtual std::vector<StoredDevice> devices() = 0;
  virtual std::map<std::string, bool> trackedUsers() = 0;
  virtual std::vector<StoredOlmSession> olmSessions(const std::string& senderKey) = 0;
  virtual std::optional<StoredInboundGroupSession> inboundGroupSession(const std::string& roomId,
                                                                        const std::string& sessionId) = 0;
  // (room, session) of every inbound group session kept.
  virtual std::vector<std::pair<std::string, std::string>> inboundGroupSessionIds() = 0;
  virtual std::vector<StoredOutboundGroupSession> outboundGroupSessions() = 0;
  // The events that used each message index of the session so far.
  virtual std::map<std::int64_t, std::string> messageIndexes(const std::string& roomId,
                                                             const std::string& sessionId) = 0;
  virtual std::vector<StoredKeyRequest> keyRequests() = 0;
};

class MemoryCryptoStore : public CryptoStore {
 public:
  void commit(const CryptoBatch& batch) override;
  void clear() override;
  std::optional<std::string> account() override { return _account; }
  std::optional<std::string> value(const std::string& key) override;
  std::vector<StoredDevice> devices() override;
  std::map<std::string, bool> trackedUsers() override { return _tracked; }
  std::vector<StoredOlmSession> olmSessions(const std::string& senderKey) override;
  std::optional<StoredInboundGroupSession> inboundGroupSession(const std::string& roomId,
                                                                const std::string& sessionId) override;
  std::vector<std::pair<std::string, std::string>> inboundGroupSessionIds() override;
  std::vector<StoredOutboundGroupSession> outboundGroupSessions() override;
  std::map<std::int64_t, std::string> messageIndexes(const std::string& roomId,
                                                     const std::string& sessionId) override;
  std::vector<StoredKeyRequest> keyRequests() override;

 private:
  using Key2 = std::pair<std::string, std::string>;
  std::optional<std::string> _account;
  std::map<std::string, std::string> _values;
  std::map<Key2, StoredDevice> _devices;
  std::map<std::string, bool> _tracked;
  std::map<Key2, StoredOlmSession> _olm;
  std::map<Key2, StoredInboundGroupSession> _inbound;
  std::map<std::string, StoredOutboundGroupSession> _outbound;
  std::map<Key2, std::map<std::int64_t, std::string>> _indexes;
  std::map<std::string, StoredKeyRequest> _requests;
};

// The crypto tables in the application's SQLCipher database, created and upgraded by the
// numbered migrations of matrix/crypto/migrations (version in crypto_schema). It takes a
// connection of its own (the machine writes from workers) and sets its busy timeout; the
// client's connection needs one too.
class SqlCryptoStore : public CryptoStore {
 public:
  explicit SqlCryptoStore(Database& db);
  void commit(const CryptoBatch& batch) override;
  void clear() override;
  std::optional<std::string> account() override;
  std::optional<std::string> value(const std::string& key) override;
  std::vector<StoredDevice> devices() override;
  std::map<std::string, bool> trackedUsers() override;
  std::vector<StoredOlmSession> olmSessions(const std::string& senderKey) override;
  std::optional<StoredInboundGroupSession> inboundGroupSession(const std::string& roomId,
                                                                const std::string& sessionId) override;
  std::vector<std::pair<std::string, std::string>> inboundGroupSessionIds() override;
  std::vector<StoredOutboundGroupSession> outboundGroupSessions() override;
  std::map<std::int64_t, std::string> messageIndexes(const std::string& roomId,
                                                     const std::string& sessionId) override;
  std::vector<StoredKeyRequest> keyRequests() override;
  int schemaVersion();

 private:
  void migrate();
  Database& _db;
};

struct CryptoMigration {
  int version;
  const char* sql;
};
const std::vector<CryptoMigration>& cryptoMigrations();

}  // namespace brelo::matrix::crypto
