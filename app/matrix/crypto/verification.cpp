/*
 * Drives key verifications between this device and another one, over to-device messages or in a
 * room. Each flow in `_flows` pairs a SasVerification, which decides what to say, with an outbox
 * and some bookkeeping. Incoming events and user actions take the same path: the state machine
 * returns messages, send() queues and delivers them in order, and afterStep() announces the change
 * and, once the flow is done, marks and signs the proven keys. A flow may change during any wait,
 * so coroutines find it again by id and check a token from `_life` before they touch the object.
 */
#include "matrix/crypto/verification.h"

#include <chrono>

#include "kit/clock.h"
#include "kit/main_loop.h"
#include "matrix/crypto/codec.h"
#include "matrix/crypto/cross_signing.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/json_read.h"
#include "matrix/log.h"
#include "matrix/percent_encoding.h"

namespace brelo::matrix::crypto {

using nlohmann::json;

namespace {

// Wall-clock milliseconds since 1970, handed to the state machine both for requests and for
// timeouts.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// With a start position of 0, rfind can match only at the beginning, which makes this a prefix
// test.
bool isVerificationType(const std::string& type) { return type.rfind("m.key.verification.", 0) == 0; }

void warn(const std::string& what, const std::exception& e) {
  log(LogLevel::Warning, "[verification] " + what + ": " + e.what());
}

}  // namespace

Verifications::Verifications(Client& client, CryptoSession& session, CryptoIdentity& identity)
    : _client(client), _session(session), _identity(identity) {
  _toDevice = _session.decryptedToDevice.listen([this](const ToDeviceEvent& received) {
    const auto& event = received.event;
    auto type = stringAt(event, "type");
    if (!isVerificationType(type)) return;
    auto content = objectAt(event, "content");
    if (!content) return;
    // The empty room and event ids tell onEvent() that this came as a to-device message.
    onEvent(type, *content, stringAt(event, "sender"), "", "");
  });
  _timeline = _client.timelineEvents.listen([this](const Event& event) {
    // The timeline also brings back what this account sent itself; without this test our own
    // messages would be fed to the flow as if the other side had answered.
    if (event.sender() == _client.userId() || event.eventId().empty()) return;
    const auto& content = event.content();
    // In a room the request is an ordinary message with a special msgtype. It is passed on under
    // the to-device name, so onEvent() has one request type to handle.
    bool request = event.type() == "m.room.message" && stringAt(content, "msgtype") == "m.key.verification.request";
    if (!request && !isVerificationType(event.type())) return;
    onEvent(request ? "m.key.verification.request" : event.type(), content, event.sender(), event.roomId(),
            event.eventId());
  });
  // Timeouts are looked at when a sync ends, not by a timer, so a flow expires at the first sync
  // after its deadline.
  _syncDone = _client.syncDone.listen([this](const SyncChanges&) {
    const auto now = nowMs();
    for (auto& [id, flow] : _flows) {
      auto messages = flow->sas.checkTimeout(now);
      if (messages.empty()) continue;
      kit::spawn(send(id, std::move(messages)), "verification timeout");
      changed.emit(id);
    }
  });
}

// Ends the tokens held by running coroutines, so one that resumes later stops at its check instead
// of using members that are gone.
Verifications::~Verifications() { _life.end(); }

VerificationSelf Verifications::self() {
  return {_client.userId(), _client.deviceId(), _session.machine().ed25519(), _identity.masterPublicKey()};
}

// The pointer stays valid while other flows are added, because the map holds each Flow through a
// unique_ptr. It is null for an unknown id.
SasVerification* Verifications::flow(const std::string& flowId) {
  auto it = _flows.find(flowId);
  return it == _flows.end() ? nullptr : &it->second->sas;
}

// Asks the server for the user's current keys and returns a lookup from key id to Ed25519 key. A
// device ABC is found under "ed25519:ABC", the master key under "ed25519:" followed by the key
// itself. The master key is also written to `master`, which stays empty when the user has no
// cross-signing identity.
kit::Task<TheirKeyLookup> Verifications::keysOf(std::string userId, std::shared_ptr<std::optional<std::string>> master) {
  auto alive = _life.token();
  std::vector<std::string> users{userId};
  // A fresh device list: the device to verify may be newer than what we know.
  _session.machine().updateTrackedUsers(users);
  _session.machine().markUsersOutdated(users);
  // Another send may hold the query in flight: wait a little for its answer.
  for (int i = 0; i < 50; ++i) {
    co_await _session.sendOutgoingRequests();
    alive.check();
    // At most 50 rounds with 100 ms between them, about five seconds besides the requests
    // themselves. If the list is still outdated after that, the lookup is built from the devices
    // already known.
    if (!_session.machine().isOutdated(userId)) break;
    co_await kit::sleepFor(std::chrono::milliseconds(100));
    alive.check();
  }
  auto identity = co_await _identity.identityOf(userId);
  alive.check();
  std::map<std::string, std::string> keys;
  for (const auto& d : _session.machine().devicesOf(userId))
    if (!d.deleted) keys["ed25519:" + d.deviceId] = d.ed25519;
  if (identity) {
    keys["ed25519:" + identity->master.publicKey] = identity->master.publicKey;
    *master = identity->master.publicKey;
  }
  // The map is captured by value: the flow compares against the keys as they were when it began,
  // even if the device list changes meanwhile.
  co_return [keys](const std::string& keyId) -> std::optional<std::string> {
    auto it = keys.find(keyId);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  };
}

kit::Task<std::string> Verifications::requestToDevice(std::string userId, std::string deviceId) {
  std::vector<std::string> devices{std::move(deviceId)};
  co_return co_await requestDevices(std::move(userId), std::move(devices));
}

kit::Task<std::string> Verifications::requestToAllDevices(std::string userId) {
  co_return co_await requestDevices(std::move(userId), std::vector<std::string>{});
}

kit::Task<void> Verifications::sendToDevices(std::string type, std::string userId, std::vector<std::string> devices,
                                             json content) {
  auto alive = _life.token();
  // The cancellation handed over ties the send to the life of this object.
  co_await _session.sendToDevices(std::move(type), std::move(userId), std::move(devices), std::move(content),
                                  alive.cancellation());
  alive.check();
}

// `devices` empty: every device of the user we know after asking its list again, ours excepted.
kit::Task<std::string> Verifications::requestDevices(std::string userId, std::vector<std::string> devices) {
  auto alive = _life.token();
  auto master = std::make_shared<std::optional<std::string>>();
  auto lookup = co_await keysOf(userId, master);
  alive.check();
  // Noted before the list is filled below, since afterwards a request to all devices would look
  // like one to chosen devices.
  const bool all = devices.empty();
  if (all) {
    for (const auto& d : _session.machine().devicesOf(userId))
      if (!d.deleted && !(userId == _client.userId() && d.deviceId == _client.deviceId()))
        devices.push_back(d.deviceId);
    if (devices.empty()) throw CryptoError(CryptoErrorCode::BadInput, "the user has no other device to ask");
  }
  // A to-device flow has no event id to borrow, so it gets a random one: 12 bytes make 16 base64
  // characters, 21 with the prefix.
  const auto flowId = "brelo" + base64Encode(randomBytes(12), true);
  const auto now = nowMs();
  auto request = SasVerification::requestContent(self(), userId, flowId, false, now);
  auto flow = std::make_unique<Flow>(Flow{SasVerification::requested(self(), userId, flowId, false, lookup, now), "",
                                          *master, false, {}, false, {}});
  // Left empty for a request to a chosen device, which makes settleAskedDevices() pass everything
  // through.
  if (all) flow->askedDevices = devices;
  // Registered before sending, so that a quick answer already finds its flow.
  _flows.emplace(flowId, std::move(flow));
  co_await sendToDevices(request.type, userId, devices, request.content);
  alive.check();
  co_return flowId;
}

// Decides whether a message goes on to the state machine, and tells the other devices once one has
// answered. It must run before receive(), because it knows the first answer by the state still
// being Requested. Say A, B and C were asked: a ready from B sends A and C a cancel with
// kAccepted. A ready from C that crosses it finds the state moved on, gets its own cancel and
// returns false.
bool Verifications::settleAskedDevices(Flow& flow, const std::string& type, const json& content) {
  if (flow.askedDevices.empty()) return true;
  const auto& sas = flow.sas;
  const auto from = stringAt(content, "from_device");
  if (std::holds_alternative<VerificationRequested>(sas.state())) {
    // The first answer settles the request; the flow reads it first.
    auto asked = std::move(flow.askedDevices);
    flow.askedDevices.clear();
    std::string code;
    std::vector<std::string> others;
    if (type == "m.key.verification.ready") {
      code = cancel::kAccepted;
      for (const auto& d : asked)
        if (d != from) others.push_back(d);
    } else if (type == "m.key.verification.cancel") {
      code = stringAt(content, "code", cancel::kUser);  // one device declined: it ends on the others too
      others = asked;
    }
    // A cancel may carry no from_device; the list then holds one empty string. It is still not
    // empty, so later answers keep reaching the check below.
    flow.askedDevices = {from};  // later answers of the others are told it went elsewhere
    if (!code.empty())
      kit::spawn(sendToDevices("m.key.verification.cancel", sas.otherUser(), std::move(others),
                               {{"transaction_id", sas.flowId()},
                                {"code", code},
                                {"reason", code == cancel::kAccepted ? "another device answered" : "declined"}}),
                 "verification settled");
    return true;
  }
  // Held back is only a ready from a device other than the one the flow settled on; other messages
  // pass on to the state machine.
  if (type != "m.key.verification.ready" || from.empty() || from == sas.otherDevice()) return true;
  // A later answer of another device: it is told the request went elsewhere.
  kit::spawn(sendToDevices("m.key.verification.cancel", sas.otherUser(), {from},
                           {{"transaction_id", sas.flowId()},
                            {"code", cancel::kAccepted},
                            {"reason", "another device answered"}}),
             "verification accepted elsewhere");
  return false;
}

// The flow is named after the event that carries the request, so unlike the to-device case it can
// be registered only once the send has returned an id.
kit::Task<std::string> Verifications::requestInRoom(std::string roomId, std::string userId) {
  auto alive = _life.token();
  auto master = std::make_shared<std::optional<std::string>>();
  auto lookup = co_await keysOf(userId, master);
  alive.check();
  const auto now = nowMs();
  auto request = SasVerification::requestContent(self(), userId, "", true, now);
  auto eventId = co_await _client.sendEvent(roomId, request.type, request.content);
  alive.check();
  auto flow = std::make_unique<Flow>(Flow{SasVerification::requested(self(), userId, eventId, true, lookup, now), roomId,
                                          *master, false, {}, false, {}});
  _flows.emplace(eventId, std::move(flow));
  co_return eventId;
}

// Finds the flow a message belongs to. A request opens a new one; anything else must name an
// existing flow, by transaction id in a to-device message or by its relation to the request event
// in a room.
void Verifications::onEvent(const std::string& type, const json& content, const std::string& sender,
                            const std::string& roomId, const std::string& eventId) {
  if (type == "m.key.verification.request") {
    const auto flowId = roomId.empty() ? stringAt(content, "transaction_id") : eventId;
    // A request delivered twice is ignored, whether its flow exists or is still being opened.
    if (flowId.empty() || _flows.count(flowId) || _opening.count(flowId)) return;
    // Creates an empty entry at once. It marks the id as taken while onRequest() waits for the
    // sender's keys, and gives an early cancel a place to wait.
    _opening[flowId];
    kit::spawn(onRequest(sender, content, flowId, roomId), "verification request");
    return;
  }
  std::string flowId;
  if (roomId.empty()) {
    flowId = stringAt(content, "transaction_id");
  } else if (auto relation = objectAt(content, "m.relates_to")) {
    flowId = stringAt(*relation, "event_id");
  }
  auto it = _flows.find(flowId);
  if (it == _flows.end()) {
    // A request cancelled before we finished reading it: the flow ends as soon as it exists.
    if (auto opening = _opening.find(flowId); opening != _opening.end() && type == "m.key.verification.cancel")
      opening->second = std::make_pair(content, sender);
    return;
  }
  // A flow listens only where it began: a to-device message naming a room flow is dropped, and so
  // is one from another room.
  if (it->second->roomId != roomId) return;
  if (roomId.empty() && sender == it->second->sas.otherUser() && !settleAskedDevices(*it->second, type, content))
    return;
  // The state changes here, in order of arrival; only sending the replies is left to a coroutine.
  auto messages = it->second->sas.receive(type, content, sender, nowMs());
  // The lambda takes parameters instead of captures because the lambda object is destroyed at the
  // end of this statement, while parameters live on in the coroutine's frame.
  kit::spawn(
      [](Verifications* self, kit::AliveToken alive, std::string flowId,
         std::vector<VerificationOutgoing> messages) -> kit::Task<void> {
        try {
          co_await self->send(flowId, std::move(messages));
          alive.check();
          co_await self->afterStep(flowId);
        } catch (const kit::Cancelled&) {
          co_return;
        } catch (const std::exception& e) {
          warn("a verification step failed", e);
        }
      }(this, _life.token(), flowId, std::move(messages)),
      "verification step");
}

kit::Task<void> Verifications::onRequest(std::string sender, json content, std::string flowId, std::string roomId) {
  auto alive = _life.token();
  try {
    auto master = std::make_shared<std::optional<std::string>>();
    auto lookup = co_await keysOf(sender, master);
    alive.check();
    // From here to the insertion into `_flows` nothing waits, so no message can arrive between the
    // removal of one entry and the creation of the other.
    auto early = std::move(_opening[flowId]);
    _opening.erase(flowId);
    auto sas = SasVerification::fromRequest(self(), sender, content, flowId, !roomId.empty(), lookup, nowMs());
    if (!sas || _flows.count(flowId)) co_return;
    // The early cancel is replayed into the new flow, so listeners see a cancelled request and not
    // one that still awaits an answer.
    if (early) sas->receive("m.key.verification.cancel", early->first, early->second, nowMs());
    _flows.emplace(flowId, std::make_unique<Flow>(Flow{std::move(*sas), roomId, *master, false, {}, false, {}}));
    changed.emit(flowId);
  } catch (const kit::Cancelled&) {
    // Passed on without touching `_opening`, which may no longer exist when the wait was
    // cancelled.
    throw;
  } catch (const std::exception& e) {
    // Frees the id, so the same request can be opened if it arrives again.
    _opening.erase(flowId);
    warn("a verification request was dropped", e);
  }
}

// Queues the messages, then drains the outbox unless another call is doing so. If one call is
// waiting on a key message when a second brings the MAC, the second returns at once and the first
// sends the MAC next. A return therefore does not prove that the messages have left.
kit::Task<void> Verifications::send(std::string flowId, std::vector<VerificationOutgoing> messages) {
  auto alive = _life.token();
  auto it = _flows.find(flowId);
  if (it == _flows.end()) co_return;
  for (auto& m : messages) it->second->outbox.push_back(std::move(m));
  // Another call is draining this flow's outbox: it sends these too, after the earlier ones
  // (a MAC must never overtake the key it follows).
  if (it->second->sending) co_return;
  it->second->sending = true;
  // Clears `sending` on every way out, exceptions included; otherwise later messages would pile up
  // with nobody to send them. After a failed send, what is still queued goes out with the next
  // call.
  struct Release {
    Verifications* self;
    std::string flowId;
    kit::AliveToken alive;
    ~Release() {
      if (!alive.alive()) return;
      if (auto f = self->_flows.find(flowId); f != self->_flows.end()) f->second->sending = false;
    }
  } release{this, flowId, alive};
  while (true) {
    // Looked up again each round, since the flow may have changed during the wait.
    auto f = _flows.find(flowId);
    if (f == _flows.end() || f->second->outbox.empty()) break;
    auto m = std::move(f->second->outbox.front());
    f->second->outbox.pop_front();
    if (!f->second->roomId.empty()) {
      std::string roomId = f->second->roomId;
      co_await _client.sendEvent(roomId, m.type, m.content);
    } else {
      const auto& sas = f->second->sas;
      // Until a device has answered there is no single address; "*" reaches all devices of the
      // user.
      std::vector<std::string> devices{sas.otherDevice().empty() ? "*" : sas.otherDevice()};
      auto send = sendToDevices(m.type, sas.otherUser(), std::move(devices), std::move(m.content));
      co_await std::move(send);
    }
    alive.check();
  }
}

// Runs after each step. Until the flow is done it only announces the change; then it records the
// result once.
kit::Task<void> Verifications::afterStep(std::string flowId) {
  auto alive = _life.token();
  auto it = _flows.find(flowId);
  if (it == _flows.end()) co_return;
  Flow& flow = *it->second;
  changed.emit(flowId);
  auto* done = std::get_if<VerificationDone>(&flow.sas.state());
  if (!done || flow.finished) co_return;
  // Set before the first wait, so a second call arriving during the signing does not sign again.
  flow.finished = true;
  const auto user = flow.sas.otherUser();
  const auto device = flow.sas.otherDevice();
  const auto ids = done->verifiedKeyIds;
  // Copied before the waits below, so nothing after them reads the flow.
  const auto theirMaster = flow.theirMaster;
  auto proved = [&](const std::string& keyId) { return std::find(ids.begin(), ids.end(), keyId) != ids.end(); };
  if (proved("ed25519:" + device)) _session.machine().setDeviceVerified(user, device, true);
  try {
    // For our own account the other device is signed; for another user it is the master key, and
    // the one noted when the flow began, so what gets signed is the key that was compared.
    if (user == _client.userId()) {
      if (proved("ed25519:" + device)) co_await _identity.signOwnDevice(device);
    } else if (theirMaster && proved("ed25519:" + *theirMaster)) {
      co_await _identity.signUser(user, *theirMaster);
    }
  } catch (const CryptoError& e) {
    // Without the cross-signing keys on this device the verification stays local.
    warn("the verified keys were not signed", e);
  }
  alive.check();
  // Announced a second time because the signatures came after the first signal.
  changed.emit(flowId);
}

// The pattern of the four user actions: an unknown id does nothing, the state machine moves before
// the first wait, and afterStep() runs only if the send did not throw.
kit::Task<void> Verifications::accept(std::string flowId) {
  auto* sas = flow(flowId);
  if (!sas) co_return;
  co_await send(flowId, sas->accept());
  co_await afterStep(flowId);
}

kit::Task<void> Verifications::startSas(std::string flowId) {
  auto* sas = flow(flowId);
  if (!sas) co_return;
  co_await send(flowId, sas->startSas());
  co_await afterStep(flowId);
}

kit::Task<void> Verifications::confirm(std::string flowId) {
  auto* sas = flow(flowId);
  if (!sas) co_return;
  co_await send(flowId, sas->confirm());
  co_await afterStep(flowId);
}

kit::Task<void> Verifications::cancel(std::string flowId, std::string code) {
  auto* sas = flow(flowId);
  if (!sas) co_return;
  co_await send(flowId, sas->cancel(code));
  co_await afterStep(flowId);
}

}  // namespace brelo::matrix::crypto

namespace brelo::matrix::crypto {

// Collects the keys a QR code has to agree with. An empty string stands for a master key we do not
// know. Their master key is the one noted when the flow began, while the device key is looked up
// now and skipped for a deleted device.
QrExpectation Verifications::expectationFor(const Flow& flow) {
  QrExpectation e;
  e.flowId = flow.sas.flowId();
  e.ourMasterKey = _identity.masterPublicKey().value_or("");
  e.ourDeviceKey = _session.machine().ed25519();
  e.theirMasterKey = flow.theirMaster.value_or("");
  for (const auto& d : _session.machine().devicesOf(flow.sas.otherUser()))
    if (d.deviceId == flow.sas.otherDevice() && !d.deleted) e.theirDeviceKey = d.ed25519;
  e.sameUser = flow.sas.otherUser() == _client.userId();
  return e;
}

// Gives the code as a grid of modules, or nullopt for an unknown flow or when the state machine
// offers no code.
std::optional<std::vector<std::vector<bool>>> Verifications::showQr(const std::string& flowId) {
  auto it = _flows.find(flowId);
  if (it == _flows.end()) return std::nullopt;
  auto code = it->second->sas.showQr(expectationFor(*it->second));
  if (!code) return std::nullopt;
  return drawQrCode(code->encode());
}

// An image without a readable code cancels the flow, so the other side is told as well and does
// not go on waiting.
kit::Task<void> Verifications::scanQr(std::string flowId, std::vector<std::uint8_t> grey, int width, int height) {
  auto it = _flows.find(flowId);
  if (it == _flows.end()) co_return;
  auto bytes = readQrCode(grey, width, height);
  std::vector<VerificationOutgoing> messages;
  if (!bytes)
    messages = it->second->sas.cancel(cancel::kInvalidMessage, "no code could be read");
  else
    messages = it->second->sas.scanQr(*bytes, expectationFor(*it->second));
  co_await send(flowId, std::move(messages));
  co_await afterStep(flowId);
}

// Takes a code that is already decoded and joins scanQr() after its reading step.
kit::Task<void> Verifications::scanQrBytes(std::string flowId, std::string bytes) {
  auto it = _flows.find(flowId);
  if (it == _flows.end()) co_return;
  auto messages = it->second->sas.scanQr(bytes, expectationFor(*it->second));
  co_await send(flowId, std::move(messages));
  co_await afterStep(flowId);
}

}  // namespace brelo::matrix::crypto
