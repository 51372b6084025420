/*
 * Drives one call from its first signal to its end, over a peer connection it creates and owns. An
 * outgoing call runs through placeCall and then acceptAnswer; an incoming one starts in
 * receiveInvite and goes on when answer is called. Signals from the other side enter through
 * receive, which checks sender, party and state before acting. Local candidates are gathered into
 * batches, and remote ones wait until the remote description is set. Endings meet in terminate,
 * after which the state no longer changes. Coroutines test ended() again after a suspension, since
 * the call can end while they wait.
 */
#include "matrix/voip/call_session.h"

#include "kit/clock.h"
#include "matrix/log.h"
#include "matrix/voip/call_layer.h"

namespace brelo::matrix::voip {

namespace {

// These delays let candidates pile up so that one event carries several: the first batch waits
// 2000 ms after an invite or 500 ms after an answer, later ones 1000 ms.
constexpr std::chrono::milliseconds kInviteCandidateDelay{2000};
constexpr std::chrono::milliseconds kAnswerCandidateDelay{500};
constexpr std::chrono::milliseconds kLaterCandidateDelay{1000};
// The limit counts the candidates of all parties together, so inventing party ids does not raise
// it.
constexpr std::size_t kMaxQueuedRemoteCandidates = 500;

void logCall(LogLevel level, const std::string& text) { log(level, "[Appel] " + text); }

}  // namespace

const char* toString(CallState state) {
  switch (state) {
    case CallState::Fledgling: return "fledgling";
    case CallState::WaitLocalMedia: return "wait_local_media";
    case CallState::CreateOffer: return "create_offer";
    case CallState::InviteSent: return "invite_sent";
    case CallState::Ringing: return "ringing";
    case CallState::CreateAnswer: return "create_answer";
    case CallState::Connecting: return "connecting";
    case CallState::Connected: return "connected";
    case CallState::Ending: return "ending";
    case CallState::Ended: return "ended";
  }
  return "?";
}

const char* toString(CallDirection direction) { return direction == CallDirection::Incoming ? "inbound" : "outbound"; }
const char* toString(CallKind kind) { return kind == CallKind::Video ? "video" : "voice"; }

CallSession::CallSession(CallLayer& layer, std::string roomId, std::string callId, CallDirection direction,
                         CallKind kind, std::string remoteUserId)
    : _layer(&layer),
      _roomId(std::move(roomId)),
      _callId(std::move(callId)),
      _direction(direction),
      _kind(kind),
      _remoteUserId(std::move(remoteUserId)),
      _ourPartyId(layer.partyId()) {}

CallSession::~CallSession() {
  // Tasks are stopped before the connection is closed, because they use both the session and
  // `_pc`.
  _tasks.end();
  if (_pc) _pc->close();
}

void CallSession::setState(CallState state) {
  // Ended is final: a coroutine that resumes late cannot bring the call back to life. Setting the
  // current state again emits nothing.
  if (_state == state || _state == CallState::Ended) return;
  _state = state;
  // The time is stored before the emit, so a listener can already read it, and a later return to
  // Connected keeps the first value.
  if (state == CallState::Connected && !_connectedAt) _connectedAt = std::chrono::steady_clock::now();
  stateChanges.emit(state);
}

// --- outgoing ----------------------------------------------------------------------------------

kit::Task<void> CallSession::placeCall() {
  setState(CallState::WaitLocalMedia);
  try {
    co_await makePeerConnection();
    // makePeerConnection returns without creating `_pc` when the call ended during its wait, so
    // this test also guards against a null connection.
    if (!ended()) addLocalMedia(_kind == CallKind::Video);
  } catch (const rtc::RtcError& e) {
    fail(reasons::kUserMediaFailed, std::string("micro ou caméra indisponible : ") + e.what());
    co_return;
  }
  if (ended()) co_return;
  setState(CallState::CreateOffer);
  rtc::SessionDescription offer;
  try {
    offer = co_await _pc->createOffer();
    co_await _pc->setLocalDescription(offer);
  } catch (const rtc::RtcError& e) {
    fail(reasons::kUnknownError, std::string("offre impossible : ") + e.what());
    co_return;
  }
  if (ended()) co_return;
  auto sent = co_await kit::attempt(
      send("m.call.invite", inviteContent(_callId, _ourPartyId, offer, kInviteLifetimeMs, _remoteUserId)));
  if (!sent) {
    // `_inviteSent` is still false here, so fail ends the call without sending a hang-up.
    fail(reasons::kUnknownError, "invitation pas envoyée");
    co_return;
  }
  if (ended()) co_return;
  // This flag must be set before scheduleCandidates, which does nothing for an outgoing call
  // without it. Candidates found while the offer was being made have been waiting in
  // `_localCandidates`.
  _inviteSent = true;
  setState(CallState::InviteSent);
  scheduleCandidates(kInviteCandidateDelay);
  // Nobody answered within the invite's lifetime: the call ends for both sides.
  co_await kit::sleepFor(std::chrono::milliseconds(kInviteLifetimeMs));
  // An answer, a rejection or a hang-up has moved the state on by now, and the timer then has no
  // effect.
  if (_state == CallState::InviteSent) {
    logCall(LogLevel::Info, _callId + " : pas de réponse, invitation expirée");
    co_await hangup(reasons::kInviteTimeout);
  }
}

kit::Task<void> CallSession::acceptAnswer(CallAnswer answer) {
  // The party is fixed before the first suspension: from here on receive refuses another answer,
  // and candidates from the callee's other devices are dropped.
  _remotePartyId = answer.partyId;
  setState(CallState::Connecting);
  try {
    co_await _pc->setRemoteDescription(answer.answer);
  } catch (const rtc::RtcError& e) {
    fail(reasons::kUnknownError, std::string("réponse illisible : ") + e.what());
    co_return;
  }
  // applyQueuedCandidates returns early while this flag is false, so it is set first.
  _remoteDescriptionSet = true;
  applyQueuedCandidates();
  // Tells the callee's devices which answer was taken; a device whose party id differs ends its
  // own call in receive. A failed send is ignored and the call goes on.
  co_await kit::attempt(send("m.call.select_answer", selectAnswerContent(_callId, _ourPartyId, _remotePartyId)));
}

// --- incoming ----------------------------------------------------------------------------------

void CallSession::receiveInvite(const CallInvite& invite) {
  _remotePartyId = invite.partyId;
  // The offer is only stored here. No peer connection exists until the user answers, so ringing
  // uses no camera or microphone.
  _remoteOffer = invite.offer;
  setState(CallState::Ringing);
}

void CallSession::expireAfter(std::chrono::milliseconds remaining) {
  _tasks.spawn(
      [this, remaining]() -> kit::Task<void> {
        co_await kit::sleepFor(remaining);
        if (_state != CallState::Ringing) co_return;
        logCall(LogLevel::Info, _callId + " : invitation expirée sans réponse");
        auto self = shared_from_this();
        // With `emit` false the delegate gets handleMissedCall in place of handleCallEnded, so it
        // is told of one outcome, not two.
        terminate(true, reasons::kInviteTimeout, false);
        if (_layer && _layer->delegate()) _layer->delegate()->handleMissedCall(self);
      },
      "call invite lifetime");
}

kit::Task<void> CallSession::answer() {
  // A second call to answer finds the state at CreateAnswer and returns without doing anything.
  if (_state != CallState::Ringing || !_remoteOffer) co_return;
  setState(CallState::CreateAnswer);
  // Set before the first step that can fail, so that fail sends a hang-up and the caller does not
  // keep ringing.
  _answeredHere = true;
  if (_layer && _layer->delegate()) _layer->delegate()->stopRingtone();
  try {
    co_await makePeerConnection();
  } catch (const rtc::RtcError& e) {
    fail(reasons::kUserMediaFailed, std::string("connexion impossible : ") + e.what());
    // The call has already been ended by fail; the exception goes on so that whoever awaits answer
    // learns of it too.
    throw;
  }
  if (ended()) co_return;
  rtc::SessionDescription answer;
  try {
    // The offer has to be in place before createAnswer, since an answer is made against a remote
    // offer.
    co_await _pc->setRemoteDescription(*_remoteOffer);
    _remoteDescriptionSet = true;
  } catch (const rtc::RtcError& e) {
    fail(reasons::kUnknownError, std::string("offre illisible : ") + e.what());
    throw;
  }
  try {
    addLocalMedia(_kind == CallKind::Video);
  } catch (const rtc::RtcError& e) {
    fail(reasons::kUserMediaFailed, std::string("micro ou caméra indisponible : ") + e.what());
    throw;
  }
  try {
    answer = co_await _pc->createAnswer();
    co_await _pc->setLocalDescription(answer);
  } catch (const rtc::RtcError& e) {
    fail(reasons::kUnknownError, std::string("réponse impossible : ") + e.what());
    throw;
  }
  if (ended()) co_return;
  // These are the caller's candidates that arrived while the call was ringing or being set up.
  applyQueuedCandidates();
  if (auto sent = co_await kit::attempt(send("m.call.answer", answerContent(_callId, _ourPartyId, answer))); !sent) {
    fail(reasons::kUnknownError, "réponse pas envoyée");
    std::rethrow_exception(sent.failure());
  }
  if (ended()) co_return;
  // The state changes before the flush is scheduled, because scheduleCandidates refuses an
  // incoming call that is not yet Connecting or Connected.
  setState(CallState::Connecting);
  scheduleCandidates(kAnswerCandidateDelay);
}

kit::Task<void> CallSession::reject(bool emit) {
  if (ended()) co_return;
  // Keeps the session alive across the wait, during which the table and the application may both
  // let go of it.
  auto self = shared_from_this();
  // A rejection is sent at most once, and not after a hang-up has gone out; the local end below
  // happens either way.
  if (!_hangupSent) {
    _hangupSent = true;
    co_await kit::attempt(send("m.call.reject", rejectContent(_callId, _ourPartyId)));
  }
  terminate(false, reasons::kRejected, emit);
}

// --- both --------------------------------------------------------------------------------------

kit::Task<void> CallSession::hangup(std::string reason) {
  if (ended()) co_return;
  auto self = shared_from_this();
  setState(CallState::Ending);
  // The other side knows of the call once our invite went out or we answered it.
  if (_inviteSent || _answeredHere || _direction == CallDirection::Incoming)
    co_await kit::attempt(sendHangup(reason));
  terminate(false, reason, true);
}

kit::Task<void> CallSession::sendHangup(std::string reason) {
  _hangupSent = true;
  co_await send("m.call.hangup", hangupContent(_callId, _ourPartyId, reason));
}

void CallSession::terminate(bool byRemote, std::string reason, bool emit) {
  if (ended()) return;
  // Listeners and the delegate may drop the last other reference to this session, and the lines
  // after them still use its members.
  auto self = shared_from_this();
  // Reason and side are stored before the state is emitted, so that listeners reacting to Ended
  // can read them.
  _endReason = std::move(reason);
  _endedByRemote = byRemote;
  if (_pc) _pc->close();  // media stop at once; the object goes with `cleanUp`
  if (_layer) {
    auto it = _layer->incomingByRoom.find(_roomId);
    // The marker is erased only if it still names this call; a newer incoming call in the same
    // room keeps its own.
    if (it != _layer->incomingByRoom.end() && it->second == _callId) _layer->incomingByRoom.erase(it);
  }
  logCall(LogLevel::Info, _callId + " : fin (" + *_endReason + (byRemote ? ", par l’autre côté)" : ")"));
  _state = CallState::Ended;
  stateChanges.emit(CallState::Ended);
  if (emit && _layer && _layer->delegate()) _layer->delegate()->handleCallEnded(self);
  // This comes last because terminate can itself run inside one of these tasks, as when placeCall
  // hangs up after its timeout.
  _tasks.end();
}

void CallSession::cleanUp() {
  _tasks.end();
  // Calling this twice does no harm: the second time `_pc` is already null.
  if (_pc) {
    _pc->close();
    _pc.reset();
  }
}

void CallSession::fail(const std::string& reason, const std::string& what) {
  logCall(LogLevel::Warning, _callId + " : " + what);
  if (ended()) return;
  auto self = shared_from_this();
  // The hang-up goes in the layer's scope: the session's own work ends with the call.
  if ((_inviteSent || _answeredHere) && _layer) {
    _hangupSent = true;
    // The event goes straight to the signalling port with its own copies of the room id and
    // content, so this task does not depend on the session staying alive.
    _layer->spawn(_layer->signalling().sendCallEvent(_roomId, "m.call.hangup", hangupContent(_callId, _ourPartyId, reason)),
                  "call hang-up after failure");
  }
  terminate(false, reason, true);
}

void CallSession::setMicrophoneMuted(bool muted) {
  // The wish is remembered even without a connection; addLocalMedia applies it once there is one.
  _micMuted = muted;
  if (_pc) _pc->setMicrophoneMuted(muted);
}
bool CallSession::microphoneMuted() const { return _micMuted; }

void CallSession::setLocalVideoMuted(bool muted) {
  _videoMuted = muted;
  if (_pc) _pc->setVideoMuted(muted);
}
bool CallSession::localVideoMuted() const { return _videoMuted; }
bool CallSession::hasLocalVideo() const { return _pc && _pc->hasLocalVideo(); }

void CallSession::addLocalMedia(bool video) {
  _pc->addLocalMedia(true, video);
  // The user may have muted before the connection existed, so both settings are applied again as
  // soon as the media are added.
  _pc->setMicrophoneMuted(_micMuted);
  _pc->setVideoMuted(_videoMuted);
  fireFeedsChanged();
}

kit::Task<void> CallSession::makePeerConnection() {
  if (!_layer) throw rtc::RtcError("the call layer is gone");
  std::vector<rtc::IceServer> servers;
  // Failing to get servers is not fatal: the list stays empty and the connection is created
  // without them.
  if (auto got = co_await kit::attempt(_layer->signalling().iceServers())) servers = got.value();
  if (ended()) co_return;
  _pc = _layer->factory().create(servers);
  rtc::PeerConnectionEvents events;
  // The callbacks hold a bare `this`, which relies on the session owning `_pc` and closing it in
  // its destructor.
  events.iceCandidate = [this](const rtc::IceCandidate& c) { onLocalCandidate(c); };
  events.iceGatheringComplete = [this] {
    _gatheringComplete = true;
    // If the invite or answer is not out yet, or a flush is already pending, this call does
    // nothing; the flag stays set and the next flush reports the end of candidates.
    scheduleCandidates(std::chrono::milliseconds(0));
  };
  events.connectionState = [this](rtc::ConnectionState s) { onConnectionState(s); };
  events.remoteTrack = [this](rtc::MediaKind kind) {
    if (kind == rtc::MediaKind::Video) _remoteVideo = true;
    fireFeedsChanged();
  };
  events.localVideoFrame = [this](const rtc::VideoFrame& f) { localVideo.emit(f); };
  events.remoteVideoFrame = [this](const rtc::VideoFrame& f) { remoteVideo.emit(f); };
  events.mediaError = [this](const std::string& text) { logCall(LogLevel::Warning, _callId + " : média : " + text); };
  _pc->setEvents(std::move(events));
}

void CallSession::onLocalCandidate(const rtc::IceCandidate& candidate) {
  if (ended()) return;
  _localCandidates.push_back(candidate);
  // Before the invite or the answer went out, candidates wait; they go with the first batch.
  if (_inviteSent || _state == CallState::Connecting || _state == CallState::Connected)
    scheduleCandidates(kLaterCandidateDelay);
}

void CallSession::scheduleCandidates(std::chrono::milliseconds delay) {
  // At most one flush is pending. In a connected call, candidates found at 0, 300 and 900 ms leave
  // together at 1000 ms, since the first one started the timer and the others just join the list.
  if (_flushScheduled || ended()) return;
  const bool canSend = _inviteSent || (_answeredHere && (_state == CallState::Connecting || _state == CallState::Connected));
  if (!canSend) return;
  _flushScheduled = true;
  _tasks.spawn(flushCandidates(delay), "call candidates");
}

kit::Task<void> CallSession::flushCandidates(std::chrono::milliseconds delay) {
  if (delay.count() > 0) co_await kit::sleepFor(delay);
  // Cleared before the send, so that candidates arriving during it can schedule the next flush.
  _flushScheduled = false;
  if (ended()) co_return;
  // The end marker goes out once, even with an empty batch: the first flush after gathering
  // completes sends it, and a later one with nothing queued returns below.
  const bool end = _gatheringComplete && !_endOfCandidatesSent;
  if (_localCandidates.empty() && !end) co_return;
  // The list is emptied before the wait, so candidates found during the send collect for the next
  // batch.
  auto batch = std::exchange(_localCandidates, {});
  if (end) _endOfCandidatesSent = true;
  co_await kit::attempt(send("m.call.candidates", candidatesContent(_callId, _ourPartyId, batch, end)));
  // Catches what came in during the send; if that already scheduled a flush, this call returns at
  // once.
  if (!_localCandidates.empty() || (_gatheringComplete && !_endOfCandidatesSent)) scheduleCandidates(kLaterCandidateDelay);
}

void CallSession::applyQueuedCandidates() {
  if (!_pc || !_remoteDescriptionSet) return;
  auto it = _remoteCandidates.find(_remotePartyId);
  if (it != _remoteCandidates.end()) {
    for (const auto& c : it->second) _pc->addIceCandidate(c);
  }
  // Candidates of parties that were not chosen are dropped too. With 3 queued for "A" and 5 for
  // "B", and "B" as the remote party, 5 are applied and all 8 leave the queue.
  _remoteCandidates.clear();
  _queuedRemote = 0;
}

void CallSession::onConnectionState(rtc::ConnectionState state) {
  if (ended()) return;
  if (state == rtc::ConnectionState::Connected) {
    setState(CallState::Connected);
  } else if (state == rtc::ConnectionState::Failed) {
    logCall(LogLevel::Warning, _callId + " : la connexion a échoué");
    // The callback cannot wait for the hang-up to be sent, so it runs as a task.
    _tasks.spawn(hangup(reasons::kIceFailed), "call hang-up after ICE failure");
  }
}

kit::Task<void> CallSession::send(std::string type, nlohmann::json content) {
  if (!_layer) throw rtc::RtcError("the call layer is gone");
  co_await _layer->signalling().sendCallEvent(_roomId, std::move(type), std::move(content));
}

kit::Task<void> CallSession::renegotiate(CallNegotiate negotiate) {
  if (!_pc) co_return;
  try {
    co_await _pc->setRemoteDescription(negotiate.description);
    // An offer needs an answer sent back; a description of another type completes an exchange and
    // is only applied.
    if (negotiate.description.type == "offer") {
      auto answer = co_await _pc->createAnswer();
      co_await _pc->setLocalDescription(answer);
      co_await send("m.call.negotiate", negotiateContent(_callId, _ourPartyId, answer, kInviteLifetimeMs));
    }
    fireFeedsChanged();
  } catch (const rtc::RtcError& e) {
    // A refused description leaves the call running; it is logged and nothing is hung up.
    logCall(LogLevel::Warning, _callId + " : renégociation refusée : " + e.what());
  }
}

void CallSession::receive(const std::string& sender, const CallSignal& signal) {
  if (ended()) return;
  const std::string& me = _layer ? _layer->signalling().userId() : std::string();
  const std::string& party = partyIdOf(signal);
  const bool fromRemote = sender == _remoteUserId;
  // Our own user on another device (a different party): answers, rejects or hang-ups there.
  const bool fromOurOtherDevice = sender == me && party != _ourPartyId;

  if (const auto* a = std::get_if<CallAnswer>(&signal)) {
    if (_direction == CallDirection::Outgoing) {
      // Only the first answer counts: once a party is recorded or the state has moved on, others
      // are ignored.
      if (fromRemote && _state == CallState::InviteSent && _remotePartyId.empty())
        _tasks.spawn(acceptAnswer(*a), "call answer");
    } else if (fromOurOtherDevice && _state == CallState::Ringing) {
      logCall(LogLevel::Info, _callId + " : décroché sur un autre appareil");
      if (_layer && _layer->delegate()) _layer->delegate()->stopRingtone();
      terminate(true, reasons::kAnsweredElsewhere, true);
    }
    return;
  }
  if (const auto* c = std::get_if<CallCandidates>(&signal)) {
    if (!fromRemote) return;
    // A candidate event without a party id passes here; one naming a party other than the chosen
    // one is dropped.
    if (!_remotePartyId.empty() && !party.empty() && party != _remotePartyId) return;
    if (_pc && _remoteDescriptionSet && !_remotePartyId.empty()) {
      for (const auto& candidate : c->candidates) _pc->addIceCandidate(candidate);
      return;
    }
    // Several of the callee's devices may send candidates before one is chosen, so they are kept
    // apart by party until applyQueuedCandidates picks.
    auto& queue = _remoteCandidates[party];
    for (const auto& candidate : c->candidates) {
      // With 490 already queued, a batch of 20 adds 10 and the rest are dropped.
      if (_queuedRemote >= kMaxQueuedRemoteCandidates) break;
      queue.push_back(candidate);
      ++_queuedRemote;
    }
    return;
  }
  if (const auto* s = std::get_if<CallSelectAnswer>(&signal)) {
    if (_direction != CallDirection::Incoming || !fromRemote || party != _remotePartyId) return;
    // If our own party was selected nothing changes; otherwise another device has the call and
    // this one stops.
    if (s->selectedPartyId != _ourPartyId) {
      logCall(LogLevel::Info, _callId + " : une autre réponse a été choisie");
      if (_layer && _layer->delegate()) _layer->delegate()->stopRingtone();
      terminate(true, reasons::kAnsweredElsewhere, true);
    }
    return;
  }
  if (const auto* n = std::get_if<CallNegotiate>(&signal)) {
    if (!fromRemote || party != _remotePartyId) return;
    // Before Connecting, the first offer and answer are still being exchanged, so a new
    // description is not taken.
    if (_state != CallState::Connecting && _state != CallState::Connected) return;
    _tasks.spawn(renegotiate(*n), "call renegotiation");
    return;
  }
  if (std::holds_alternative<CallReject>(signal)) {
    if (_direction == CallDirection::Outgoing && fromRemote && _state == CallState::InviteSent) {
      // A rejection counts only before an answer is taken; once the state is Connecting, one from
      // another of the callee's devices has no effect.
      terminate(true, reasons::kRejected, true);
    } else if (_direction == CallDirection::Incoming && fromOurOtherDevice && _state == CallState::Ringing) {
      if (_layer && _layer->delegate()) _layer->delegate()->stopRingtone();
      terminate(true, reasons::kRejected, true);
    }
    return;
  }
  if (const auto* h = std::get_if<CallHangup>(&signal)) {
    // Only the other party of this call ends it: the caller of an incoming call, the party that
    // answered an outgoing one (anyone of the callee's devices before an answer).
    if (!fromRemote) return;
    if (!_remotePartyId.empty() && !party.empty() && party != _remotePartyId) return;
    auto self = shared_from_this();
    if (_direction == CallDirection::Incoming && _state == CallState::Ringing) {
      // A caller who gives up while we are ringing leaves a missed call, so the ordinary end
      // notice is held back and handleMissedCall is used.
      terminate(true, h->reason, false);
      if (_layer && _layer->delegate()) _layer->delegate()->handleMissedCall(self);
    } else {
      terminate(true, h->reason, true);
    }
    return;
  }
}

}  // namespace brelo::matrix::voip
