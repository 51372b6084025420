#pragma once
// The Matrix client's store: everything needed to start again without a full sync. One
// interface, an in-memory implementation (tests, background instances without a database)
// and the SQLCipher one. Events are kept as JSON text; what they mean is the base layer's.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brelo::matrix {

struct StoredSession {
  std::string homeserver;
  std::string userId;
  std::string deviceId;
  std::string accessToken;
  bool operator==(const StoredSession&) const = default;
};

struct StoredStateEvent {
  std::string type;
  std::string stateKey;
  std::string json;
  bool operator==(const StoredStateEvent&) const = default;
};

struct StoredTimelineEvent {
  std::int64_t pos = 0;
  std::string eventId;
  std::string json;
  bool operator==(const StoredTimelineEvent&) const = default;
};

// An event of ours the server has not taken yet (a local echo sending or in error), kept so that a
// restart does not lose it: the echo's event text, with its transaction id. A file whose upload
// has not finished also keeps how to upload it again (`upload`, JSON text; "" for the others).
struct StoredPendingSend {
  std::string roomId;
  std::string transactionId;
  std::string json;
  std::string upload;
  bool operator==(const StoredPendingSend&) const = default;
};

// What one room changes in one commit.
struct RoomUpdate {
  std::string roomId;
  bool forget = false;              // drop the room and everything of it
  std::optional<std::string> meta;  // JSON text of the room's meta data
  std::vector<StoredStateEvent> state;
  bool resetTimeline = false;       // drop the kept timeline first (a gap)
  std::vector<StoredTimelineEvent> timeline;  // inserted or replaced by position
};

// One sync answer or history page, written in one transaction.
struct StoreBatch {
  std::optional<std::string> syncToken;
  std::map<std::string, std::string> accountData;  // type → content JSON text
  std::map<std::string, std::string> values;       // other small values (filter id…)
  std::vector<RoomUpdate> rooms;
  // Unsent messages kept (by room and transaction id, replacing the one kept before), then those
  // the server took or the user dropped, which leave. A forgotten room's go with it.
  std::vector<StoredPendingSend> pendingSends;
  std::vector<std::pair<std::string, std::string>> sentTransactions;  // (room id, transaction id)
};

struct StoredRoom {
  std::string roomId;
  std::string meta;
  std::vector<StoredStateEvent> state;
  std::vector<StoredTimelineEvent> timeline;  // the newest kept events asked for, by position
  bool olderKept = false;                     // the store keeps older events than these
};

// Older events of one room's kept timeline, by position.
struct StoredPage {
  std::vector<StoredTimelineEvent> events;
  bool more = false;  // the store keeps older ones still
};

inline constexpr std::size_t kAllEvents = static_cast<std::size_t>(-1);

struct StoredAccount {
  std::optional<std::string> syncToken;
  std::map<std::string, std::string> accountData;
  std::vector<StoredRoom> rooms;  // by id
};

class Store {
 public:
  virtual ~Store() = default;

  virtual std::optional<StoredSession> loadSession() = 0;
  virtual void saveSession(const StoredSession& session) = 0;
  // Logout: the session and everything learnt with it go.
  virtual void clear() = 0;

  virtual void commit(const StoreBatch& batch) = 0;
  // Everything kept, with per room at most its `newestEvents` newest timeline events.
  virtual StoredAccount load(std::size_t newestEvents) = 0;
  StoredAccount load() { return load(kAllEvents); }
  // At most `limit` kept events of the room just before position `beforePos`.
  virtual StoredPage loadTimeline(const std::string& roomId, std::int64_t beforePos, std::size_t limit) = 0;
  // The kept event of the room with that id.
  virtual std::optional<StoredTimelineEvent> findEvent(const std::string& roomId, const std::string& eventId) = 0;
  virtual std::optional<std::string> value(const std::string& key) = 0;
  // The unsent messages kept, in the order they were first kept.
  virtual std::vector<StoredPendingSend> pendingSends() = 0;
};

class MemoryStore : public Store {
 public:
  std::optional<StoredSession> loadSession() override { return _session; }
  void saveSession(const StoredSession& session) override { _session = session; }
  void clear() override;
  void commit(const StoreBatch& batch) override;
  using Store::load;
  StoredAccount load(std::size_t newestEvents) override;
  StoredPage loadTimeline(const std::string& roomId, std::int64_t beforePos, std::size_t limit) override;
  std::optional<StoredTimelineEvent> findEvent(const std::string& roomId, const std::string& eventId) override;
  std::optional<std::string> value(const std::string& key) override;
  std::vector<StoredPendingSend> pendingSends() override { return _pending; }

 private:
  struct Room {
    std::string meta;
    std::map<std::pair<std::string, std::string>, std::string> state;
    std::map<std::int64_t, std::pair<std::string, std::string>> timeline;
  };
  std::optional<StoredSession> _session;
  std::optional<std::string> _syncToken;
  std::map<std::string, std::string> _accountData;
  std::map<std::string, std::string> _values;
  std::map<std::string, Room> _rooms;
  std::vector<StoredPendingSend> _pending;
};

}  // namespace brelo::matrix
