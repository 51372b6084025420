#include "matrix/crypto/crypto_session.h"

#include <algorithm>
#include <chrono>
#include <shared_mutex>

#include "kit/clock.h"
#include "kit/errors.h"
#include "kit/main_loop.h"
#include "kit/worker.h"
#include "matrix/crypto/attachment.h"
#include "matrix/crypto/codec.h"
#include "matrix/json_read.h"
#include "matrix/log.h"
#include "matrix/matrix_error.h"
#include "matrix/percent_encoding.h"
#include "matrix/store_sync.h"

namespace brelo::matrix::crypto {

using nlohmann::json;

namespace {

// How long a send waits for a query of devices that another step sent.
constexpr auto kQueryWait = std::chrono::seconds(15);
// At most this many rounds of device query, claim and key share before a send.
constexpr int kShareRounds = 3;

std::vector<std::string> membersToShareWith(const Room& room) {
  return room.members({Membership::Join, Membership::Invite});
}

// The raw event with our record in its unsigned data.
json withRecord(const Event& event, json record) {
  json raw = event.raw();
  if (!raw.contains("unsigned") || !raw["unsigned"].is_object()) raw["unsigned"] = json::object();
  raw["unsigned"][kE2eeRecord] = std::move(record);
  return raw;
}

json recordOf(const DecryptedRoomEvent& d, const std::string& sessionId) {
  return {{"session_id", sessionId},     {"sender_key", d.senderKey},       {"sender_device", d.senderDeviceId},
          {"device_known", d.deviceKnown}, {"verified", d.verified},        {"forwarded", d.forwarded}};
}

bool hasRecord(const Event& event) {
  const auto& u = event.unsignedData();
  return u.is_object() && u.contains(kE2eeRecord);
}

}  // namespace

// The machine's jobs on the workers hold the gate shared while they run; the end of the session
// takes it whole, so it waits for a job under way and the jobs still queued do nothing: the
// store, which may go right after the session (logout empties it), is no longer touched.
struct CryptoWorkerGate {
  std::shared_mutex mutex;
  bool open = true;
};

namespace {

template <class F>
auto gated(std::shared_ptr<CryptoWorkerGate> gate, F job) {
  return [gate = std::move(gate), job = std::move(job)]() mutable {
    std::shared_lock lock(gate->mutex);
    if (!gate->open) throw kit::Cancelled();
    return job();
  };
}

}  // namespace

CryptoSession::CryptoSession(Client& client, CryptoStore& store, std::string pickleKey)
    : _client(client),
      _machine(std::make_shared<OlmMachine>(client.userId(), client.deviceId(), store, std::move(pickleKey),
                                            OlmMachine::Clock{},
                                            [](const std::string& m) { log(LogLevel::Warning, "[e2ee] " + m); })),
      _gate(std::make_shared<CryptoWorkerGate>()) {
  _client.setSyncStage(this);
  _client.setRoomEncryptor([this, alive = _life.token()](std::string roomId, std::string type,
                                                          json content) -> kit::Task<json> {
    alive.check();
    co_return co_await encrypt(std::move(roomId), std::move(type), std::move(content));
  });
  for (Room* room : _client.state().rooms())
    if (room->isEncrypted()) _machine->updateTrackedUsers(membersToShareWith(*room));
  _syncDone = _client.syncDone.listen([this](const SyncChanges& changes) { afterSync(changes); });
  // History pages do not go through the sync stage: their encrypted events (no record yet) are
  // decrypted in place once they are in the timeline.
  _timelineChanged = _client.timelineChanged.listen([this](const std::string& roomId) {
    if (_scanning.count(roomId) || !hasFreshEvents(roomId)) return;
    _scanning.insert(roomId);
    kit::spawn(
        [](CryptoSession* self, kit::AliveToken alive, std::string roomId) -> kit::Task<void> {
          alive.check();
          auto fresh = [](const Event& e, const std::string&) { return !hasRecord(e); };
          try {
            // Events that arrive while a pass runs are taken by the next one.
            for (int pass = 0; pass < 8; ++pass) {
              co_await self->decryptInPlace(roomId, fresh);
              alive.check();
              if (!self->hasFreshEvents(roomId)) break;
            }
          } catch (...) {
            if (alive) self->_scanning.erase(roomId);
            throw;
          }
          if (alive) self->_scanning.erase(roomId);
        }(this, _life.token(), roomId),
        "e2ee history");
  });
  kit::spawn(
      [](CryptoSession* self, kit::AliveToken alive) -> kit::Task<void> {
        alive.check();
        co_await self->catchUpDeviceLists();
        alive.check();
        co_await self->sendOutgoingRequests();
      }(this, _life.token()),
      "e2ee start");
}

kit::Task<void> CryptoSession::catchUpDeviceLists() {
  auto alive = _life.token();
  const auto from = _machine->syncToken();
  const std::string to = _client.state().nextBatch();
  if (!from || from->empty() || to.empty() || *from == to) co_return;
  Request request;
  request.method = "GET";
  request.path = "/_matrix/client/v3/keys/changes";
  request.endpoint = "keys/changes";
  request.query = {{"from", *from}, {"to", to}};
  json answer;
  try {
    answer = co_await _client.transport().call(request, alive.cancellation());
  } catch (const kit::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    log(LogLevel::Warning, std::string("[e2ee] device list changes not read: ") + e.what());
    co_return;
  }
  alive.check();
  for (const char* field : {"changed", "left"}) {
    std::vector<std::string> users;
    if (answer.is_object() && answer.contains(field) && answer[field].is_array())
      for (const auto& u : answer[field])
        if (u.is_string()) users.push_back(u.get<std::string>());
    _machine->markUsersOutdated(users);
  }
  _machine->setSyncToken(to);
}

CryptoSession::~CryptoSession() {
  _life.end();
  _stageBatch.reset();  // first: a job under way may wait for the machine's lock it holds
  {
    std::unique_lock lock(_gate->mutex);
    _gate->open = false;
  }
  _client.setSyncStage(nullptr);
  _client.setRoomEncryptor(nullptr);
}

void CryptoSession::receivePreamble(const SyncPreamble& preamble, StoreBatch&) {
  // What the whole sync changes in the crypto store goes in one transaction, written once the
  // client has processed the answer (applied or refused): right after the turn of the loop that
  // ends `prepareRoomEvents`.
  _stageBatch.reset();
  _prepared.clear();
  _stageBatch = std::make_unique<OlmMachine::Batch>(*_machine);
  SyncCryptoInput input;
  for (const auto& e : preamble.toDevice) input.toDevice.push_back(e.raw());
  input.changedUsers = preamble.deviceListsChanged;
  input.leftUsers = preamble.deviceListsLeft;
  if (auto it = preamble.oneTimeKeyCounts.find("signed_curve25519"); it != preamble.oneTimeKeyCounts.end())
    input.signedCurve25519Count = it->second;
  else if (!preamble.oneTimeKeyCounts.empty())
    input.signedCurve25519Count = 0;  // an algorithm left out of the counts has none
  input.unusedFallbackKeyTypes = preamble.unusedFallbackKeyTypes;
  auto out = _machine->receiveSyncChanges(input);
  for (auto& k : out.roomKeys) _arrivedKeys.push_back(std::move(k));
  for (auto& e : out.toDevice) _decryptedToDevice.push_back(std::move(e));
}

namespace {

std::string preparedKey(std::string_view roomId, std::string_view eventId) {
  std::string key(roomId);
  key += '\n';
  key += eventId;
  return key;
}

// One encrypted event of a sync, decrypted on a worker: the event with our record, or as it came
// with the reason. Never throws: one event never refuses the whole sync.
json decryptedOrReason(OlmMachine& machine, const std::string& roomId, json raw) {
  std::string sessionId;
  if (const auto* content = objectAt(raw, "content")) sessionId = stringAt(*content, "session_id");
  auto withReason = [&](const char* reason) {
    if (!raw.contains("unsigned") || !raw["unsigned"].is_object()) raw["unsigned"] = json::object();
    raw["unsigned"][kE2eeRecord] = {{"error", reason}, {"session_id", sessionId}};
    return std::move(raw);
  };
  try {
    auto d = machine.decryptRoomEvent(roomId, raw);
    json out = std::move(d.event);
    if (!out.contains("unsigned") || !out["unsigned"].is_object()) out["unsigned"] = json::object();
    out["unsigned"][kE2eeRecord] = recordOf(d, sessionId);
    return out;
  } catch (const CryptoError& e) {
    return withReason(toString(e.code()));
  } catch (const std::exception&) {
    return withReason("BAD_INPUT");
  }
}

}  // namespace

kit::Task<void> CryptoSession::prepareRoomEvents(const json& answer) {
  auto alive = _life.token();
  // The sync's crypto batch is written right after the answer is processed, which the client
  // does in the turn this task ends in, whatever happens here.
  struct WriteBatchAfter {
    kit::AliveToken alive;
    CryptoSession* self;
    ~WriteBatchAfter() {
      kit::postToMain([alive = alive, self = self] {
        if (alive) self->_stageBatch.reset();
      });
    }
  } writeAfter{alive, this};
  struct Item {
    std::string roomId;
    std::string eventId;
    json raw;
  };
  std::vector<Item> items;
  int budget = _syncDecryptBudget;
  if (const auto* rooms = objectAt(answer, "rooms"))
    for (const char* section : {"join", "leave"}) {
      const auto* byRoom = objectAt(*rooms, section);
      if (!byRoom) continue;
      for (const auto& [roomId, data] : byRoom->items()) {
        const auto* timeline = data.is_object() ? objectAt(data, "timeline") : nullptr;
        const auto* events = timeline ? arrayAt(*timeline, "events") : nullptr;
        if (!events) continue;
        for (const auto& raw : *events) {
          if (budget <= 0) break;
          if (!raw.is_object() || stringAt(raw, "type") != "m.room.encrypted") continue;
          const std::string eventId = stringAt(raw, "event_id");
          if (eventId.empty()) continue;
          --budget;
          json copy = raw;
          copy["room_id"] = roomId;
          if (copy.contains("unsigned") && copy["unsigned"].is_object()) copy["unsigned"].erase(kE2eeRecord);
          items.push_back({roomId, eventId, std::move(copy)});
        }
      }
    }
  if (items.empty()) co_return;
  auto machine = _machine;
  auto job = gated(_gate, [machine, items = std::move(items)]() mutable {
    std::vector<std::pair<std::string, json>> out;
    out.reserve(items.size());
    for (auto& item : items)
      out.emplace_back(preparedKey(item.roomId, item.eventId),
                       decryptedOrReason(*machine, item.roomId, std::move(item.raw)));
    return out;
  });
  std::vector<std::pair<std::string, json>> outcomes;
  try {
    outcomes = co_await kit::onWorker(std::move(job));
  } catch (const kit::Cancelled&) {
    co_return;  // the session ended: the client sees its stage change and asks again
  }
  if (!alive) co_return;
  for (auto& [key, raw] : outcomes) _prepared.insert_or_assign(std::move(key), std::move(raw));
}

std::optional<Event> CryptoSession::roomEvent(const Event& event) {
  auto stripped = [&] {
    // Only this session writes the record: a server's copy of it is dropped.
    json raw = event.raw();
    raw["unsigned"].erase(kE2eeRecord);
    return Event::parse(raw, event.roomId());
  };
  if (event.type() != "m.room.encrypted") return hasRecord(event) ? stripped() : event;
  auto prepared = _prepared.find(preparedKey(event.roomId(), event.eventId()));
  if (prepared == _prepared.end()) {
    // Past the budget (a first sync, a long absence): decrypted in place on a worker once the
    // sync is applied, so the main thread never stalls on it.
    return hasRecord(event) ? stripped() : event;
  }
  json raw = std::move(prepared->second);
  _prepared.erase(prepared);
  if (auto parsed = Event::parse(raw, event.roomId())) return parsed;
  // A payload that does not make an event stays as it came.
  return Event::parse(withRecord(event, {{"error", "BAD_INPUT"}}), event.roomId());
}

void CryptoSession::afterSync(const SyncChanges& changes) {
  _stageBatch.reset();
  _prepared.clear();
  if (!changes.nextBatch.empty()) _machine->setSyncToken(changes.nextBatch);
  for (const auto& [roomId, rc] : changes.rooms) {
    bool members = false;
    for (const auto& e : rc.state) members = members || e.type() == "m.room.member" || e.type() == "m.room.encryption";
    if (members) trackRoom(roomId);
  }
  auto keys = std::move(_arrivedKeys);
  _arrivedKeys.clear();
  auto toDevice = std::move(_decryptedToDevice);
  _decryptedToDevice.clear();
  for (const auto& e : toDevice) decryptedToDevice.emit(e);
  kit::spawn(
      [](CryptoSession* self, kit::AliveToken alive, std::vector<RoomKeyInfo> keys) -> kit::Task<void> {
        alive.check();
        co_await self->sendOutgoingRequests();
        alive.check();
        if (!keys.empty()) co_await self->retryUndecryptable(std::move(keys));
      }(this, _life.token(), std::move(keys)),
      "e2ee after sync");
}

bool CryptoSession::hasFreshEvents(const std::string& roomId) {
  const Room* room = _client.room(roomId);
  if (!room || !room->isEncrypted()) return false;
  for (const Event* e : room->timeline().eventsNewestFirst())
    if (e->type() == "m.room.encrypted" && !hasRecord(*e)) return true;
  return false;
}

void CryptoSession::trackRoom(const std::string& roomId) {
  const Room* room = _client.room(roomId);
  if (room && room->isEncrypted()) _machine->updateTrackedUsers(membersToShareWith(*room));
}

kit::Task<json> CryptoSession::send(const OutgoingRequest& request) {
  auto alive = _life.token();
  auto machine = _machine;
  json answer;
  try {
    answer = co_await _client.transport().call(request.request, alive.cancellation());
  } catch (...) {
    // Once the session has ended, its machine no longer writes to the store.
    if (alive) machine->markRequestFailed(request.id);
    throw;
  }
  alive.check();
  if (request.kind == RequestKind::KeysClaim || request.kind == RequestKind::KeysQuery) {
    // New Olm sessions and signature checks: on a worker.
    // (The job is a named local: a lambda built inside a co_await expression is miscompiled
    // by GCC 12 when it captures the coroutine's locals.)
    auto job = gated(_gate, [machine, id = request.id, copy = json(answer)] { machine->markRequestAsSent(id, copy); });
    co_await kit::onWorker(std::move(job));
  } else {
    machine->markRequestAsSent(request.id, answer);
  }
  co_return answer;
}

kit::Task<void> CryptoSession::sendOutgoingRequests() {
  auto alive = _life.token();
  for (int round = 0; round < 8; ++round) {
    auto requests = _machine->outgoingRequests();
    if (requests.empty()) co_return;
    bool failed = false;
    for (const auto& r : requests) {
      if (failed) {
        _machine->markRequestFailed(r.id);
        continue;
      }
      try {
        co_await send(r);
      } catch (const kit::Cancelled&) {
        throw;
      } catch (const std::exception& e) {
        log(LogLevel::Warning, std::string("[e2ee] request ") + r.request.endpoint + " failed: " + e.what());
        failed = true;
      }
      alive.check();
    }
    if (failed) co_return;  // tried again after the next sync
  }
}

kit::Task<json> CryptoSession::encrypt(std::string roomId, std::string type, json content) {
  auto alive = _life.token();
  auto machine = _machine;
  if (!_membersLoaded.count(roomId)) {
    co_await _client.loadMembers(roomId);
    alive.check();
    _membersLoaded.insert(roomId);
  }
  const Room* room = _client.room(roomId);
  if (!room || !room->isEncrypted())
    throw MatrixError(0, MatrixError::kEncryptionUnavailable, "not an encrypted room: nothing was sent");
  const auto members = membersToShareWith(*room);
  const auto* encryption = room->state("m.room.encryption");
  const auto settings = EncryptionSettings::fromContent(encryption ? encryption->content() : json::object());
  machine->updateTrackedUsers(members);
  auto outdated = [&] {
    return std::any_of(members.begin(), members.end(), [&](const std::string& u) { return machine->isOutdated(u); });
  };
  // Devices come in while a round runs: the answer of a query another step sent (after the sync
  // that showed a member joining or a device list change) lands on a worker between the claim
  // and the share, and the new devices have no Olm session. Another round claims for them and
  // shares with them before the event leaves; a device whose claim found no key waits for its
  // back-off, so the rounds end.
  for (int round = 0; round < kShareRounds; ++round) {
    if (round > 0 && !outdated() && !machine->sessionsMissing(members)) break;
    co_await sendOutgoingRequests();  // the members' devices
    alive.check();
    // The query of a member's devices may be on its way already, sent by another step: the
    // claim and the share below need its answer, or that member's devices would not get the
    // key. Wait for it, then ask again for whoever it left outdated.
    if (outdated() && machine->keysQueryInFlight()) {
      // On the real clock: the answer comes over the network, whatever clock a test installed.
      static kit::RealClock real;
      const auto until = real.now() + kQueryWait;
      while (machine->keysQueryInFlight() && real.now() < until) {
        co_await kit::sleepFor(std::chrono::milliseconds(20), real);
        alive.check();
      }
      co_await sendOutgoingRequests();
      alive.check();
    }
    if (auto claim = machine->missingSessions(members)) {
      co_await send(*claim);
      alive.check();
    }
    auto shareJob =
        gated(_gate, [machine, roomId, members, settings] { return machine->shareRoomKey(roomId, members, settings); });
    auto shares = co_await kit::onWorker(std::move(shareJob));
    alive.check();
    for (const auto& r : shares) co_await send(r);
    alive.check();
  }
  co_return machine->encryptRoomEvent(roomId, type, content);
}

kit::Task<int> CryptoSession::retryUndecryptable(std::vector<RoomKeyInfo> keys) {
  std::map<std::string, std::set<std::string>> byRoom;
  for (const auto& k : keys) byRoom[k.roomId].insert(k.sessionId);
  int readable = 0;
  for (const auto& [roomId, sessions] : byRoom) {
    auto wanted = [sessions](const Event&, const std::string& sessionId) { return sessions.count(sessionId) > 0; };
    readable += co_await decryptInPlace(roomId, wanted);
    _life.token().check();
  }
  co_return readable;
}

kit::Task<int> CryptoSession::decryptInPlace(std::string roomId,
                                             std::function<bool(const Event&, const std::string&)> wanted) {
  auto alive = _life.token();
  auto machine = _machine;
  Room* room = _client.room(roomId);
  if (!room) co_return 0;
  std::vector<json> raws;
  std::vector<std::string> sessionIds;
  for (const Event* e : room->timeline().eventsNewestFirst()) {
    if (e->type() != "m.room.encrypted" || !e->content().is_object()) continue;
    auto sid = e->content().find("session_id");
    if (sid == e->content().end() || !sid->is_string() || !wanted(*e, sid->get<std::string>())) continue;
    json raw = e->raw();
    if (raw.contains("unsigned") && raw["unsigned"].is_object()) raw["unsigned"].erase(kE2eeRecord);
    raws.push_back(std::move(raw));
    sessionIds.push_back(sid->get<std::string>());
  }
  if (raws.empty()) co_return 0;
  auto job = gated(_gate, [machine, roomId, raws] { return machine->decryptRoomEvents(roomId, raws); });
  auto outcomes = co_await kit::onWorker(std::move(job));
  alive.check();
  room = _client.room(roomId);
  if (!room) co_return 0;
  RoomChanges changes;
  int readable = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto& o = outcomes[i];
    json raw = o.event ? o.event->event : raws[i];
    if (!raw.contains("unsigned") || !raw["unsigned"].is_object()) raw["unsigned"] = json::object();
    raw["unsigned"][kE2eeRecord] = o.event ? recordOf(*o.event, sessionIds[i])
                                           : json{{"error", toString(o.error->code())}, {"session_id", sessionIds[i]}};
    auto event = Event::parse(raw, roomId);
    if (!event) continue;
    auto delta = room->timeline().replaceEvent(*event);
    if (delta.empty()) continue;
    if (o.event) ++readable;
    changes.timeline.merge(std::move(delta));
  }
  if (changes.timeline.empty()) co_return readable;
  _client.store().commit(batchForRoom(_client.state(), roomId, changes));
  _client.timelineChanged.emit(roomId);
  co_return readable;
}

kit::Task<void> CryptoSession::sendToDevices(std::string type, std::string userId, std::vector<std::string> devices,
                                             json content, kit::Cancellation cancel) {
  if (devices.empty()) co_return;
  json messages = json::object();
  for (const auto& device : devices) messages[userId][device] = content;
  json body = {{"messages", messages}};
  Request r;
  r.method = "PUT";
  r.path = "/_matrix/client/v3/sendToDevice/" + percentEncode(type) + "/" +
           percentEncode("brelo" + base64Encode(randomBytes(12), true));
  r.endpoint = "sendToDevice/{eventType}/{txnId}";
  r.body = body.dump();
  r.contentType = "application/json";
  co_await _client.transport().call(std::move(r), std::move(cancel));
}

bool CryptoSession::requestKey(const Event& event, bool again) {
  if (event.type() != "m.room.encrypted" || !event.content().is_object()) return false;
  const auto& c = event.content();
  auto text = [&](const char* key) {
    auto it = c.find(key);
    return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("session_id").empty()) return false;
  if (!_machine->requestRoomKey(event.roomId(), text("session_id"), text("sender_key"), event.sender(),
                                text("device_id"), again))
    return false;
  kit::spawn(
      [](CryptoSession* self, kit::AliveToken alive) -> kit::Task<void> {
        alive.check();
        co_await self->sendOutgoingRequests();
      }(this, _life.token()),
      "e2ee key request");
  return true;
}

kit::Task<int> CryptoSession::importRoomKeys(json exported) {
  // Taken before the wait: the session may be gone when the worker's answer comes back.
  auto alive = _life.token();
  auto machine = _machine;
  auto job = gated(_gate, [machine, exported] { return machine->importRoomKeys(exported); });
  auto keys = co_await kit::onWorker(std::move(job));
  alive.check();
  co_return co_await retryUndecryptable(std::move(keys));
}

kit::Task<EncryptedUpload> CryptoSession::uploadEncrypted(std::string bytes, std::string fileName) {
  auto alive = _life.token();
  auto job = [plain = std::move(bytes)] { return encryptAttachment(plain); };
  auto encrypted = co_await kit::onWorker(std::move(job));
  alive.check();
  auto uploaded = co_await _client.upload(std::move(encrypted.ciphertext), "application/octet-stream", fileName);
  alive.check();
  EncryptedUpload out{encrypted.file};
  out.file["url"] = uploaded.contentUri;
  co_return out;
}

kit::Task<std::string> CryptoSession::downloadEncrypted(json file) {
  auto alive = _life.token();
  if (!file.is_object() || !file.contains("url") || !file["url"].is_string())
    throw CryptoError(CryptoErrorCode::BadInput, "file description without url");
  auto media = co_await _client.download(file["url"].get<std::string>());
  alive.check();
  auto job = [bytes = std::move(media.bytes), file] { return decryptAttachment(bytes, file); };
  co_return co_await kit::onWorker(std::move(job));
}

}  // namespace brelo::matrix::crypto
