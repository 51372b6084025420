#pragma once
// The history of one-to-one calls: the call events of the rooms ("m.call.*") folded into one record
// per call id, what each call came to, its label, icon and duration; the records of all rooms kept
// in the sealed preference "call_history" (the 400 newest) so that calls stay known across restarts.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/alive.h"
#include "kit/clock.h"
#include "kit/task.h"
#include "kit/task_scope.h"
#include "matrix/event.h"
#include "matrix/stream.h"

namespace brelo::matrix {
class Client;
}

namespace brelo {

enum class CallOutcome { ringing, answered, missed, cancelled, rejected, failed };
enum class CallIcon { made, received, ended, missed, missedOutgoing };

// The call id of a call event (a type beginning with "m.call." whose content's "call_id" is a text).
std::optional<std::string> callIdOf(const matrix::Event& event);
// "42 s", "3 min 7 s", "1 h 05".
std::string formatCallDuration(std::chrono::milliseconds duration);

struct CallRecord {
  using Time = std::optional<std::int64_t>;  // milliseconds since the epoch (server time stamps)

  std::string c;                // call id
  std::string r;                // room id
  std::optional<std::string> from;  // the caller
  Time s;                       // the invite
  bool v = false;               // video
  std::int64_t l = 60000;       // the invite's lifetime
  Time a;                       // the first answer
  Time e;                       // the end (first hang-up or reject)
  std::optional<std::string> by;   // who ended it
  std::optional<std::string> why;  // the hang-up's reason
  bool rej = false;             // a reject was seen
  std::optional<std::string> inv;  // the invite's event id

  CallRecord(std::string callId, std::string roomId) : c(std::move(callId)), r(std::move(roomId)) {}

  // Folds one event in; true when the record changed.
  bool apply(const matrix::Event& event);
  // What the call came to at `nowMs` (the clock's wall time by default).
  CallOutcome outcome(std::optional<std::int64_t> nowMs = std::nullopt) const;
  bool outgoing(const std::string& me) const { return from && *from == me; }
  std::optional<std::chrono::milliseconds> duration() const;
  bool isMissedFor(const std::string& me, std::optional<std::int64_t> nowMs = std::nullopt) const;
  std::string label(const std::string& me, std::optional<std::int64_t> nowMs = std::nullopt) const;
  CallIcon icon(const std::string& me, std::optional<std::int64_t> nowMs = std::nullopt) const;

  nlohmann::ordered_json toJson() const;
  // Throws std::runtime_error for a stored element of the wrong shape.
  static CallRecord fromJson(const nlohmann::json& json);
};

class CallHistory : public kit::Owner {
 public:
  static constexpr const char* kPreference = "call_history";
  static constexpr std::size_t kKept = 400;

  static CallHistory& instance();
  CallHistory();

  // Where the records are kept (the sealed preferences by default; tests give their own).
  struct Store {
    std::function<std::optional<std::string>()> read;
    std::function<kit::Task<void>(std::string)> write;
  };
  void setStore(Store store) { _store = std::move(store); }

  // Loads the kept records (once per process), then follows the client's live timeline events.
  kit::Task<void> init(matrix::Client& client);
  void load();
  void note(const matrix::Event& event);
  std::optional<CallRecord> recordOf(const matrix::Event& event) const;
  void merge(const std::map<std::string, CallRecord>& records);
  const std::vector<std::string>& order() const { return _order; }
  const CallRecord* record(const std::string& callId) const;
  std::vector<CallRecord> recordsOfRoom(const std::string& roomId) const;
  // Runs a pending save now (tests, quit).
  kit::Task<void> saveNow();

 private:
  void store(CallRecord record);
  void scheduleSave();

  std::map<std::string, CallRecord> _records;
  std::vector<std::string> _order;  // insertion order of the call ids
  bool _loaded = false;
  Store _store;
  kit::TimerHandle _saveTimer;
  matrix::Subscription _live;
  kit::TaskScope _tasks;
};

// The records of a timeline's call events (rebuilt from them, oldest first), merged into the history.
std::map<std::string, CallRecord> callRecordsOf(const std::vector<matrix::Event>& events);

}  // namespace brelo
