/*
 * Finds the events that lack their key, groups them by session and sends one request per session.
 * The MatrixService overload of `request` only wraps the session in a SessionAsker; the Asker
 * overload does the work: `missingKey` filters, a local map groups, `asked()` throttles, `ask`
 * sends. The request times are one map for the whole process, shared by every caller and without a
 * lock, so calls must stay on one thread.
 */
#include "services/keys/sealed_keys.h"

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "kit/clock.h"
#include "kit/errors.h"
#include "kit/task.h"
#include "matrix/crypto/crypto_session.h"
#include "matrix/crypto/identity.h"
#include "matrix/log.h"
#include "services/session/matrix_service.h"

namespace brelo {

namespace {

using nlohmann::json;

constexpr auto kRequestPeriod = std::chrono::hours(1);

// Room id "|" session id → when that key was last asked (the kit clock's monotonic time).
std::map<std::string, kit::TimePoint>& asked() {
  static std::map<std::string, kit::TimePoint> times;
  return times;
}

std::string textAt(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void warnNotSent(const std::string& error) {
  matrix::log(matrix::LogLevel::Warning, "[Clés] Demande de clé pas envoyée : " + error);
}

// Asks the backup for one session; a failure is only logged.
kit::Task<void> fetchFromBackup(matrix::crypto::CryptoIdentity* identity, std::string roomId, std::string sessionId) {
  std::string failure;
  try {
    co_await identity->fetchBackedUpKey(std::move(roomId), std::move(sessionId));
  } catch (const kit::Cancelled&) {
    // Cancellation passes on to whoever runs the task instead of being logged as a failed request.
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) warnNotSent(failure);
}

// The session's own asker: its crypto session asks our other devices, its identity the backup.
class SessionAsker : public SealedKeys::Asker {
 public:
  explicit SessionAsker(MatrixService& session) : _session(session) {}
  bool ready() override { return _session.crypto() != nullptr; }
  void ask(const std::string& roomId, const MissingKey& key, const matrix::Event& event) override {
    _session.crypto()->requestKey(event, true);
    // Without an identity only the other devices are asked. The backup fetch runs on its own after
    // `ask` returns, so its failure never reaches the catch in `request`, and it takes its own
    // copies of both ids.
    if (auto* identity = _session.identity())
      kit::spawn(fetchFromBackup(identity, roomId, key.sessionId), "clé depuis la sauvegarde");
  }

 private:
  MatrixService& _session;
};

}  // namespace

std::optional<MissingKey> SealedKeys::missingKey(const matrix::Event& event) {
  if (event.type() != "m.room.encrypted") return std::nullopt;
  // One branch is a temporary, so the conditional yields a copy, which the reference keeps alive
  // to the end of the function. Without a record it is null and fails the object test below.
  const json& record = event.unsignedData().contains(matrix::crypto::kE2eeRecord)
                           ? event.unsignedData()[matrix::crypto::kE2eeRecord]
                           : json();
  if (!record.is_object()) return std::nullopt;
  // Only a missing key is worth asking for: a key would open neither a replayed index, nor a
  // payload for another room, nor a malformed event.
  const std::string error = textAt(record, "error");
  if (error != "MISSING_SESSION" && error != "UNKNOWN_INDEX") return std::nullopt;
  const json& content = event.content();
  auto session = content.find("session_id");
  auto sender = content.find("sender_key");
  if (session == content.end() || !session->is_string() || sender == content.end() || !sender->is_string())
    return std::nullopt;
  if (session->get_ref<const std::string&>().empty()) return std::nullopt;
  return MissingKey{sender->get<std::string>(), session->get<std::string>()};
}

// Counts events, not keys: three events of one session give 3 here, while `request` asks once.
int SealedKeys::count(const std::vector<matrix::Event>& events) {
  int n = 0;
  for (const auto& e : events)
    if (missingKey(e)) ++n;
  return n;
}

int SealedKeys::request(MatrixService& session, const matrix::Room& room, const std::vector<matrix::Event>& events,
                        bool force) {
  SessionAsker asker(session);
  return request(asker, room.id(), events, force);
}

int SealedKeys::request(Asker& asker, const std::string& roomId, const std::vector<matrix::Event>& events,
                        bool force) {
  // Leaves before any time is stored, so a call made once encryption is ready is not throttled by
  // this one.
  if (!asker.ready()) return 0;
  const auto now = kit::Clock::current().now();
  // Session id → its key and the last event of it, in the order first seen.
  std::vector<std::string> order;
  // The pointers lead into `events`, which must stay unchanged until the last `ask`.
  std::map<std::string, std::pair<MissingKey, const matrix::Event*>> wanted;
  for (const auto& e : events) {
    auto key = missingKey(e);
    if (!key) continue;
    auto [it, fresh] = wanted.try_emplace(key->sessionId, *key, &e);
    if (fresh) {
      order.push_back(key->sessionId);
    } else {
      // Events A1, B1, A2 give the order A, B; A is asked with A2, B with B1.
      it->second = {*key, &e};
    }
  }
  int requested = 0;
  for (const auto& sessionId : order) {
    const auto& [key, event] = wanted.at(sessionId);
    const std::string throttle = roomId + "|" + sessionId;
    auto last = asked().find(throttle);
    // Asked at 10:00, a key is skipped at 10:59 and asked again from 11:00.
    if (!force && last != asked().end() && now - last->second < kRequestPeriod) continue;
    // Stored before asking, so a request that throws also waits out the hour and is still counted
    // below. A forced request restarts the hour too.
    asked()[throttle] = now;
    try {
      asker.ask(roomId, key, *event);
    } catch (const std::exception& e) {
      warnNotSent(e.what());
    }
    ++requested;
  }
  if (requested > 0)
    matrix::log(matrix::LogLevel::Info,
                "[Clés] " + std::to_string(requested) + " clé(s) de missives scellées redemandée(s)");
  return requested;
}

void SealedKeys::forgetRequests() { asked().clear(); }

}  // namespace brelo
