#pragma once
// The call layer: the one-to-one call sessions of this device, made from the call events of the
// rooms (incoming) or by `inviteToCall` (outgoing), kept in a table by room and call id, with the
// delegate the application implements.
//
// Outside input: each call event is read once (a replay by event id is dropped); an event that does
// not parse, a call event of a room we are not joined to or from a sender who is not a joined
// member, an invite for someone else or past its lifetime, and every event of a call from anyone
// but the call's other party are ignored. Nothing from outside ends another's call.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kit/alive.h"
#include "kit/clock.h"
#include "kit/task.h"
#include "matrix/event.h"
#include "matrix/voip/call_session.h"
#include "rtc/peer_connection.h"

namespace brelo::matrix::voip {

// What the layer needs of the homeserver and the room state.
class CallSignalling {
 public:
  virtual ~CallSignalling() = default;
  virtual std::string userId() const = 0;
  virtual std::string deviceId() const = 0;
  // Sends a call event into the room: encrypted when the room is.
  virtual kit::Task<void> sendCallEvent(std::string roomId, std::string type, nlohmann::json content) = 0;
  // The homeserver's STUN and TURN servers (none on failure).
  virtual kit::Task<std::vector<rtc::IceServer>> iceServers() = 0;
  // Whether the user's membership of the room is "join" (also asked for our own user).
  virtual bool isJoined(const std::string& roomId, const std::string& userId) const = 0;
};

// What the application does with the layer's sessions.
class CallLayerDelegate {
 public:
  virtual ~CallLayerDelegate() = default;
  virtual void handleNewCall(std::shared_ptr<CallSession> session) = 0;
  virtual void handleCallEnded(std::shared_ptr<CallSession> session) = 0;
  virtual void handleMissedCall(std::shared_ptr<CallSession> session) = 0;
  virtual void stopRingtone() = 0;
};

class CallLayer : public kit::Owner {
 public:
  using Key = std::pair<std::string, std::string>;  // room id, call id

  CallLayer(CallSignalling& signalling, rtc::PeerConnectionFactory& factory);
  ~CallLayer();

  void setDelegate(CallLayerDelegate* delegate) { _delegate = delegate; }
  CallLayerDelegate* delegate() const { return _delegate; }
  CallSignalling& signalling() { return _signalling; }
  rtc::PeerConnectionFactory& factory() { return _factory; }

  // Our party id on this device (the device id when it fits the id grammar).
  const std::string& partyId() const { return _partyId; }

  // Feeds room events (the new events of a sync, or one replayed invite): the call events among
  // them are handled in order. `age` of each event is read from its unsigned data.
  void handleEvents(const std::vector<Event>& events);
  void handleEvent(const Event& event);

  // Places a call; the new session reaches the delegate's `handleNewCall` before this returns.
  std::shared_ptr<CallSession> inviteToCall(const std::string& roomId, CallKind kind, const std::string& userId);

  std::map<Key, std::shared_ptr<CallSession>>& sessions() { return _sessions; }
  std::shared_ptr<CallSession> session(const std::string& roomId, const std::string& callId) const;
  void removeSession(const std::string& roomId, const std::string& callId);

  // The current-call marker and the incoming call of each room (room id → call id).
  std::optional<Key> currentCall;
  std::map<std::string, std::string> incomingByRoom;

 private:
  friend class CallSession;
  void handleInvite(const Event& event, const CallInvite& invite);
  bool seen(const std::string& eventId);
  void spawn(kit::Task<void> task, const char* origin);

  CallSignalling& _signalling;
  rtc::PeerConnectionFactory& _factory;
  CallLayerDelegate* _delegate = nullptr;
  std::string _partyId;
  std::map<Key, std::shared_ptr<CallSession>> _sessions;
  std::set<std::string> _seenIds;
  std::deque<std::string> _seenOrder;
  kit::TaskScope _tasks;
};

}  // namespace brelo::matrix::voip
