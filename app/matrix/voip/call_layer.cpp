/*
 * Turns room events into call signals and hands them to the session they belong to. An event
 * passes a type filter, a replay check, the parser and the membership checks; an invite may then
 * build a ringing session, while other signals go to the session found by room and call id.
 * Outgoing calls enter the same table and run their placement in their own task scope. Sessions
 * point back to the layer, so the destructor cuts that link for those still in the table.
 */
#include "matrix/voip/call_layer.h"

#include "matrix/log.h"

namespace brelo::matrix::voip {

namespace {
constexpr std::size_t kSeenEvents = 2000;
void logCall(LogLevel level, const std::string& text) { log(level, "[Appel] " + text); }
}  // namespace

CallLayer::CallLayer(CallSignalling& signalling, rtc::PeerConnectionFactory& factory)
    : _signalling(signalling), _factory(factory) {
  const std::string device = signalling.deviceId();
  _partyId = isOpaqueId(device) ? device : newOpaqueId(10);
}

CallLayer::~CallLayer() {
  _tasks.end();
  for (auto& [key, session] : _sessions) {
    session->cleanUp();
    // Sessions are shared, so the application may still hold one; the null layer is what its later
    // sends and delegate calls test for.
    session->_layer = nullptr;
  }
}

void CallLayer::spawn(kit::Task<void> task, const char* origin) { _tasks.spawn(std::move(task), origin); }

bool CallLayer::seen(const std::string& eventId) {
  if (eventId.empty()) return false;
  // The set answers the lookup and the queue remembers the order of arrival. The 2001st id pushes
  // out the first, which would then count as new again.
  if (!_seenIds.insert(eventId).second) return true;
  _seenOrder.push_back(eventId);
  if (_seenOrder.size() > kSeenEvents) {
    _seenIds.erase(_seenOrder.front());
    _seenOrder.pop_front();
  }
  return false;
}

void CallLayer::handleEvents(const std::vector<Event>& events) {
  for (const auto& e : events) handleEvent(e);
}

void CallLayer::handleEvent(const Event& event) {
  if (!isCallEventType(event.type()) || event.isLocalEcho() || event.isState()) return;
  // Ids are recorded only after the type filter, so ordinary messages do not use up the window of
  // remembered ids.
  if (seen(event.eventId())) return;
  auto signal = parseCallEvent(event.type(), event.content());
  if (!signal) {
    logCall(LogLevel::Warning, "événement " + event.type() + " illisible, ignoré");
    return;
  }
  const std::string me = _signalling.userId();
  // Our own echo (this device's party).
  if (event.sender() == me && partyIdOf(*signal) == _partyId) return;
  if (!_signalling.isJoined(event.roomId(), me) || !_signalling.isJoined(event.roomId(), event.sender())) return;
  if (const auto* invite = std::get_if<CallInvite>(&*signal)) {
    handleInvite(event, *invite);
    return;
  }
  if (auto s = session(event.roomId(), callIdOf(*signal))) s->receive(event.sender(), *signal);
}

void CallLayer::handleInvite(const Event& event, const CallInvite& invite) {
  const std::string me = _signalling.userId();
  if (event.sender() == me) return;  // a call placed by another of our devices
  if (invite.invitee && *invite.invitee != me) return;
  if (session(event.roomId(), invite.callId)) return;
  std::int64_t age = 0;
  const auto& unsignedData = event.unsignedData();
  if (unsignedData.is_object()) {
    auto it = unsignedData.find("age");
    if (it != unsignedData.end() && it->is_number_integer()) age = std::max<std::int64_t>(0, it->get<std::int64_t>());
  }
  // An invite with a lifetime of 60000 ms and an age of 45000 ms rings for 15000 ms more; at age
  // 60000 nothing is left and it is dropped.
  const std::int64_t remaining = invite.lifetimeMs - age;
  if (remaining <= 0) return;

  // Glare: our own call in that room meets theirs.
  bool acceptAtOnce = false;
  // The loop runs over a copy because ending a call reaches listeners and the delegate, who may
  // remove sessions from the table meanwhile.
  for (auto& [key, other] : std::map<Key, std::shared_ptr<CallSession>>(_sessions)) {
    if (key.first != event.roomId() || other->ended() || other->direction() != CallDirection::Outgoing) continue;
    if (other->state() == CallState::InviteSent) {
      // The smaller call id wins, so a peer applying the same rule picks the same call: with ours
      // "k2" and theirs "k1", ours is hung up and theirs answered; the other way round, ours
      // stays.
      if (invite.callId < other->callId()) {
        logCall(LogLevel::Info, "appels croisés : " + invite.callId + " remplace " + other->callId());
        spawn(other->hangup(reasons::kReplaced), "call replaced by glare");
        acceptAtOnce = true;
      } else {
        logCall(LogLevel::Info, "appels croisés : " + other->callId() + " garde la main");
        return;  // the other side drops its call for ours
      }
    } else if (other->state() == CallState::Fledgling || other->state() == CallState::WaitLocalMedia ||
               other->state() == CallState::CreateOffer) {
      logCall(LogLevel::Info, "appels croisés : " + other->callId() + " abandonné avant l’invitation");
      other->terminate(false, reasons::kReplaced, true);
      acceptAtOnce = true;
    }
  }

  auto created = std::make_shared<CallSession>(*this, event.roomId(), invite.callId, CallDirection::Incoming,
                                               invite.kind, event.sender());
  created->receiveInvite(invite);
  _sessions[{event.roomId(), invite.callId}] = created;
  incomingByRoom[event.roomId()] = invite.callId;
  created->expireAfter(std::chrono::milliseconds(remaining));
  logCall(LogLevel::Info, invite.callId + " : appel entrant (" + toString(invite.kind) + ")");
  if (_delegate) _delegate->handleNewCall(created);
  // The delegate has just been handed the session and may have answered or ended it, so the state
  // is checked again.
  if (acceptAtOnce && created->state() == CallState::Ringing) spawn(created->answer(), "call answered after glare");
}

std::shared_ptr<CallSession> CallLayer::inviteToCall(const std::string& roomId, CallKind kind, const std::string& userId) {
  auto created = std::make_shared<CallSession>(*this, roomId, newOpaqueId(24), CallDirection::Outgoing, kind, userId);
  _sessions[{roomId, created->callId()}] = created;
  logCall(LogLevel::Info, created->callId() + " : appel sortant (" + toString(kind) + ")");
  if (_delegate) _delegate->handleNewCall(created);
  created->_tasks.spawn(created->placeCall(), "call placement");
  return created;
}

std::shared_ptr<CallSession> CallLayer::session(const std::string& roomId, const std::string& callId) const {
  auto it = _sessions.find({roomId, callId});
  return it == _sessions.end() ? nullptr : it->second;
}

void CallLayer::removeSession(const std::string& roomId, const std::string& callId) { _sessions.erase({roomId, callId}); }

}  // namespace brelo::matrix::voip
