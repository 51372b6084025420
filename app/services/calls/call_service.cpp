/*
 * Drives one-to-one calls from the first report to the release of the session. Timeline events of
 * the client go into the call layer, which reports back through the delegate methods;
 * `handleNewCall` then decides whether a session is refused as busy, takes the place of the
 * running one or simply becomes `current`. Ends pass through `handleCallEnded` or
 * `handleMissedCall`, which stop the ringing and clear `current` after a delay, while a watch on
 * the session's state starts `release`. `init` has to come first, since the layer exists only
 * after it. Desktop hooks may be empty and are tested before use.
 */
#include "services/calls/call_service.h"

#include "kit/services.h"
#include "l10n/tr.h"
#include "matrix/client.h"
#include "matrix/log.h"
#include "matrix/voip/client_call_signalling.h"

namespace brelo {

using matrix::LogLevel;
using matrix::voip::CallDirection;
using matrix::voip::CallKind;
using matrix::voip::CallState;

namespace {

void logCall(LogLevel level, const std::string& text) { matrix::log(level, "[Appel] " + text); }

// Longer than the release delay: the layer lets go of an ended session after 500 ms, while
// `current` keeps showing it until 1500 ms have passed.
constexpr auto kCloseAfterEnd = std::chrono::milliseconds(1500);
constexpr auto kReleaseAfterEnd = std::chrono::milliseconds(500);
constexpr auto kMessageShown = std::chrono::seconds(6);

}  // namespace

CallService& CallService::instance() {
  return kit::serviceOr<CallService>([]() -> CallService& {
    static CallService service;
    return service;
  });
}

CallService::CallService() = default;

// Tasks are ended first, then the subscriptions whose callbacks use `_layer`, then the layer
// itself, while the signalling and the factory it was built on still exist.
CallService::~CallService() {
  _tasks.end();
  _events.reset();
  _sessionWatches.clear();
  _layer.reset();
}

void CallService::init(matrix::Client& client) {
  // Tested here as well as in the other overload, so that a repeated call does not build a second
  // signalling and factory just to drop them.
  if (_layer) return;
  init(std::make_unique<matrix::voip::ClientCallSignalling>(client),
       rtc::makePeerConnectionFactory(rtc::MediaConfig::fromEnvironment()), &client);
}

void CallService::init(std::unique_ptr<matrix::voip::CallSignalling> signalling,
                       std::unique_ptr<rtc::PeerConnectionFactory> factory, matrix::Client* client) {
  if (_layer) return;
  _client = client;
  _signalling = std::move(signalling);
  _factory = std::move(factory);
  _layer = std::make_unique<matrix::voip::CallLayer>(*_signalling, *_factory);
  _layer->setDelegate(this);
  // With a null client nothing is subscribed; events must then be given to the layer directly,
  // through `callLayer()`.
  if (_client) _events = _client->timelineEvents.listen([this](const matrix::Event& e) { _layer->handleEvent(e); });
}

std::string CallService::roomName(const std::string& roomId) const {
  if (_client)
    if (matrix::Room* room = _client->room(roomId)) return room->displayName();
  return roomId;
}

std::string CallService::memberName(const std::string& roomId, const std::string& userId) const {
  if (_client)
    if (matrix::Room* room = _client->room(roomId)) return room->userDisplayName(userId);
  return userId;
}

// --- the new-call decision ---------------------------------------------------------------------

void CallService::handleNewCall(Session session) {
  // Released once it ends (at once when it already has).
  if (session->ended()) {
    _tasks.spawn(release(session), "call release");
  } else {
    // Held weakly: a shared pointer inside a listener on the session's own stream would keep the
    // session alive as long as the watch exists.
    std::weak_ptr<matrix::voip::CallSession> weak = session;
    _sessionWatches[session->callId()] = (session->stateChanges.listen([this, weak](const CallState& state) {
      auto s = weak.lock();
      if (!s) return;
      if (state == CallState::Ended) _tasks.spawn(release(s), "call release");
      // `insert` succeeds once per call id, so a call that reaches Connected again does not touch
      // the marker a second time. The room's marker goes only if it still names this call; a newer
      // call in the room keeps its own.
      if (state == CallState::Connected && _connectedCalls.insert(s->callId()).second) {
        auto it = _layer->incomingByRoom.find(s->roomId());
        if (it != _layer->incomingByRoom.end() && it->second == s->callId()) _layer->incomingByRoom.erase(it);
      }
      // Ended is left out because `handleCallEnded` and `handleMissedCall` stop the ringing
      // themselves.
      if (state != CallState::Ringing && state != CallState::Ended) stopRingFor(s);
    }));
  }
  // Done before the busy decision, so a refused call is known too.
  rememberKnown(session->callId());
  const Session running = current.value();
  // An outgoing call skips this test and becomes `current` directly; `running != session` covers
  // the same session being reported twice.
  if (session->direction() == CallDirection::Incoming && running && running != session && !running->ended()) {
    if (running->roomId() != session->roomId()) {
      replyBusy(session);
      return;
    }
    // The same friend calls again in the same room: the old call gives way.
    logCall(LogLevel::Info, "Rappel du même ami : l’ancien appel est abandonné");
    // `current` moves on to the new session below; the `close(old)` at the end of `replace` clears
    // it only if it still holds the old one.
    _tasks.spawn(replace(running), "call replaced");
  }
  current.set(session);
  maximize();
  if (session->direction() == CallDirection::Incoming && session->state() == CallState::Ringing) startRinging(session);
}

kit::Task<void> CallService::replace(Session old) {
  // The layer's marker names the old call while it hangs up, then comes back as it was.
  const auto marker = _layer->currentCall;
  _layer->currentCall = matrix::voip::CallLayer::Key{old->roomId(), old->callId()};
  // The result is ignored, so that the marker is put back and the old call closed even when the
  // hang-up could not be sent.
  co_await kit::attempt(old->hangup(matrix::voip::reasons::kUserHangup));
  _layer->currentCall = marker;
  close(old);
}

void CallService::replyBusy(const Session& session) {
  logCall(LogLevel::Info, session->callId() + " : déjà en ligne, « occupé » envoyé");
  // The refused session never became `current`, so the delayed `close` started by
  // `handleMissedCall` leaves the running call on screen; the user just gets the missed-call
  // notification.
  _tasks.spawn(
      [this, session]() -> kit::Task<void> {
        auto sent = co_await kit::attempt(session->sendHangup(matrix::voip::reasons::kUserBusy));
        if (!sent) logCall(LogLevel::Warning, "« Occupé » pas envoyé");
        co_await kit::attempt(session->reject(false));
        handleMissedCall(session);
      },
      "call busy reply");
}

void CallService::rememberKnown(const std::string& callId) {
  // The set turns duplicates away, so the queue holds each id once and both contain the same ids.
  // The trimming is done in `startRinging`.
  if (!_knownCalls.insert(callId).second) return;
  _knownOrder.push_back(callId);
}

// --- ringing -----------------------------------------------------------------------------------

void CallService::startRinging(const Session& session) {
  _ringingRoomId = session->roomId();
  _ringingCallId = session->callId();
  // Only the last calls are remembered.
  while (_knownOrder.size() > kKnownCallsKept) {
    _knownCalls.erase(_knownOrder.front());
    _knownOrder.pop_front();
  }
  if (desktop.raiseWindow) _tasks.spawn(desktop.raiseWindow(), "call window raised");
  if (desktop.showIncomingCall)
    _tasks.spawn(desktop.showIncomingCall(memberName(session->roomId(), session->remoteUserId()), session->roomId(),
                                          session->kind() == CallKind::Video, session->callId()),
                 "call notification");
}

void CallService::stopRingtone() {
  // The room is taken out before the hook runs, so a second call finds nothing and does not cancel
  // again.
  auto room = std::exchange(_ringingRoomId, std::nullopt);
  _ringingCallId.reset();
  if (room && desktop.cancelIncomingCall) _tasks.spawn(desktop.cancelIncomingCall(*room), "call notification removed");
}

void CallService::stopRingFor(const Session& session) {
  // An empty optional equals no call id: nothing happens when nothing rings or when another call
  // does.
  if (_ringingCallId == session->callId()) stopRingtone();
}

void CallService::cancelCallNotification(const Session& session) {
  if (_ringingRoomId == session->roomId()) return;  // another call of that room rings now
  if (desktop.cancelIncomingCall)
    _tasks.spawn(desktop.cancelIncomingCall(session->roomId()), "call notification removed");
}

// --- ends --------------------------------------------------------------------------------------

void CallService::closeLater(const Session& session) {
  _tasks.spawn(
      [this, session]() -> kit::Task<void> {
        co_await kit::sleepFor(kCloseAfterEnd);
        close(session);
      },
      "call closed");
}

void CallService::handleCallEnded(Session session) {
  // Once this call's own ringing is stopped, a room left in `_ringingRoomId` belongs to another
  // call, which is what `cancelCallNotification` relies on.
  stopRingFor(session);
  cancelCallNotification(session);
  closeLater(session);
  if (wasBusy(session)) {
    logCall(LogLevel::Info, session->callId() + " : l’ami est déjà en ligne");
    say(tr("{name} est déjà en communication : rappelle plus tard", {{"name", roomName(session->roomId())}}));
  }
}

void CallService::handleMissedCall(Session session) {
  stopRingFor(session);
  cancelCallNotification(session);
  closeLater(session);
  if (desktop.showMissedCall)
    _tasks.spawn(desktop.showMissedCall(memberName(session->roomId(), session->remoteUserId()), session->roomId(),
                                        session->kind() == CallKind::Video),
                 "missed call notification");
}

bool CallService::wasBusy(const Session& session) {
  // The direction matters because `replyBusy` sends the same reason for incoming calls.
  return session->direction() == CallDirection::Outgoing && session->endReason() == matrix::voip::reasons::kUserBusy;
}

void CallService::close(const Session& session) {
  // A session that is not shown, or no longer, changes nothing, so late and repeated calls cannot
  // take a newer call off the screen.
  if (!session || current.value() != session) return;
  current.set(nullptr);
  minimized.set(false);
}

kit::Task<void> CallService::release(Session session) {
  // The session is passed by value and so outlives its removal from the layer. The wait also keeps
  // the watch, whose callback starts this task, from being erased while that callback still runs.
  co_await kit::sleepFor(kReleaseAfterEnd);
  _layer->removeSession(session->roomId(), session->callId());
  logCall(LogLevel::Info, session->callId() + " terminé : micro et connexion libérés");
  session->cleanUp();
  _sessionWatches.erase(session->callId());
}

// --- for screens -------------------------------------------------------------------------------

kit::Task<void> CallService::startCall(std::string roomId, CallKind kind) {
  if (!_layer || !_client) co_return;
  matrix::Room* room = _client->room(roomId);
  if (!room || !room->directPartner()) co_return;
  if (inCall()) {
    say(tr("Un appel est déjà en cours"));
    co_return;
  }
  // `current` is not set here; `handleNewCall` does that when the session is reported.
  _layer->inviteToCall(roomId, kind, *room->directPartner());
}

kit::Task<void> CallService::answer(Session session) { co_await session->answer(); }

kit::Task<void> CallService::hangupAll() {
  if (!_layer) co_return;
  // A copy: during the awaits below, `release` may remove sessions from the layer's own map.
  auto sessions = _layer->sessions();
  for (auto& [key, session] : sessions) {
    if (session->ended()) continue;
    if (session->state() == CallState::Ringing)
      co_await kit::attempt(session->reject());
    else
      co_await kit::attempt(session->hangup(matrix::voip::reasons::kUserHangup));
  }
}

void CallService::maximize() { minimized.set(false); }
void CallService::minimize() { minimized.set(true); }

void CallService::say(std::string text) {
  // Logged first, since the next line moves the text away.
  logCall(LogLevel::Info, "Message : " + text);
  message.set(std::move(text));
  _messageTimer = kit::Clock::current().after(kMessageShown, [this] { message.set(std::nullopt); });
}

bool CallService::inCall() const {
  const Session& s = current.value();
  // An ended call stays in `current` for a moment but does not count, so a new one can be placed
  // at once.
  return s && !s->ended();
}

bool CallService::showsCallIn(const std::string& roomId) const {
  const Session& s = current.value();
  return s && !s->ended() && s->roomId() == roomId;
}

}  // namespace brelo
