#pragma once
// One one-to-one call: its signalling state machine over a peer connection. The call layer makes
// sessions and feeds them the call events of their call; the session sends its own events through
// the layer's signalling port. Main context only.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/alive.h"
#include "kit/task.h"
#include "kit/task_scope.h"
#include "matrix/stream.h"
#include "matrix/voip/call_events.h"
#include "rtc/peer_connection.h"

namespace brelo::matrix::voip {

enum class CallState {
  Fledgling,
  WaitLocalMedia,
  CreateOffer,
  InviteSent,
  Ringing,
  CreateAnswer,
  Connecting,
  Connected,
  Ending,
  Ended,
};
enum class CallDirection { Incoming, Outgoing };

const char* toString(CallState state);
const char* toString(CallDirection direction);
const char* toString(CallKind kind);

// End reasons (the hang-up reasons of the protocol, and ours for ends that send nothing).
namespace reasons {
inline constexpr const char* kUserHangup = "user_hangup";
inline constexpr const char* kUserBusy = "user_busy";
inline constexpr const char* kIceFailed = "ice_failed";
inline constexpr const char* kInviteTimeout = "invite_timeout";
inline constexpr const char* kUserMediaFailed = "user_media_failed";
inline constexpr const char* kUnknownError = "unknown_error";
inline constexpr const char* kAnsweredElsewhere = "answered_elsewhere";
inline constexpr const char* kReplaced = "replaced";
inline constexpr const char* kRejected = "call_rejected";
}  // namespace reasons

class CallLayer;

class CallSession : public kit::Owner, public std::enable_shared_from_this<CallSession> {
 public:
  CallSession(CallLayer& layer, std::string roomId, std::string callId, CallDirection direction, CallKind kind,
              std::string remoteUserId);
  ~CallSession();

  const std::string& callId() const { return _callId; }
  const std::string& roomId() const { return _roomId; }
  CallDirection direction() const { return _direction; }
  CallKind kind() const { return _kind; }
  CallState state() const { return _state; }
  bool ended() const { return _state == CallState::Ended; }
  const std::string& remoteUserId() const { return _remoteUserId; }
  // The answering (or calling) party of the other side, once known.
  const std::string& remotePartyId() const { return _remotePartyId; }
  const std::string& ourPartyId() const { return _ourPartyId; }
  const std::optional<std::string>& endReason() const { return _endReason; }
  bool endedByRemote() const { return _endedByRemote; }
  bool answeredHere() const { return _answeredHere; }
  // When the media first flowed (steady clock), none before.
  std::optional<std::chrono::steady_clock::time_point> connectedAt() const { return _connectedAt; }

  // The peer connection (none before it is made and after clean-up).
  rtc::PeerConnection* peerConnection() { return _pc.get(); }
  Stream<CallState> stateChanges;
  Stream<int> feedsChanged;
  // Video frames of the camera here and of the other side, as they come (main context).
  Stream<rtc::VideoFrame> localVideo;
  Stream<rtc::VideoFrame> remoteVideo;
  // Whether the other side sends video (a video track reached us).
  bool hasRemoteVideo() const { return _remoteVideo; }
  void fireFeedsChanged() { feedsChanged.emit(0); }

  // Answers a ringing incoming call (camera on for a video call). Throws when the media or the
  // offer fail; the call is hung up then.
  kit::Task<void> answer();
  // Refuses a ringing call: an m.call.reject goes out and the call ends. `emit` false: the
  // delegate is not told of the end.
  kit::Task<void> reject(bool emit = true);
  // Ends the call: the hang-up goes out (when the other side knows of the call) and the call ends.
  kit::Task<void> hangup(std::string reason);
  // Only sends the hang-up event.
  kit::Task<void> sendHangup(std::string reason);
  // Ends the call here without sending anything.
  void terminate(bool byRemote, std::string reason, bool emit);
  // Releases the peer connection and its media.
  void cleanUp();

  void setMicrophoneMuted(bool muted);
  bool microphoneMuted() const;
  void setLocalVideoMuted(bool muted);
  bool localVideoMuted() const;
  bool hasLocalVideo() const;

 private:
  friend class CallLayer;

  // Called by the layer.
  void receiveInvite(const CallInvite& invite);
  void receive(const std::string& sender, const CallSignal& signal);
  kit::Task<void> placeCall();
  void expireAfter(std::chrono::milliseconds remaining);

  void setState(CallState state);
  kit::Task<void> makePeerConnection();
  void addLocalMedia(bool video);
  void onLocalCandidate(const rtc::IceCandidate& candidate);
  void scheduleCandidates(std::chrono::milliseconds delay);
  kit::Task<void> flushCandidates(std::chrono::milliseconds delay);
  void applyQueuedCandidates();
  void onConnectionState(rtc::ConnectionState state);
  kit::Task<void> send(std::string type, nlohmann::json content);
  kit::Task<void> acceptAnswer(CallAnswer answer);
  kit::Task<void> renegotiate(CallNegotiate negotiate);
  void fail(const std::string& reason, const std::string& what);

  CallLayer* _layer;
  std::string _roomId;
  std::string _callId;
  CallDirection _direction;
  CallKind _kind;
  std::string _remoteUserId;
  std::string _remotePartyId;
  std::string _ourPartyId;
  CallState _state = CallState::Fledgling;
  std::optional<std::string> _endReason;
  bool _endedByRemote = false;
  bool _answeredHere = false;
  bool _inviteSent = false;
  bool _hangupSent = false;
  bool _remoteDescriptionSet = false;
  bool _gatheringComplete = false;
  bool _endOfCandidatesSent = false;
  bool _flushScheduled = false;
  bool _remoteVideo = false;
  bool _micMuted = false;
  bool _videoMuted = false;
  std::optional<std::chrono::steady_clock::time_point> _connectedAt;
  std::optional<rtc::SessionDescription> _remoteOffer;
  std::unique_ptr<rtc::PeerConnection> _pc;
  std::vector<rtc::IceCandidate> _localCandidates;  // not sent yet
  std::map<std::string, std::vector<rtc::IceCandidate>> _remoteCandidates;  // by party, not applied yet
  std::size_t _queuedRemote = 0;
  kit::TaskScope _tasks;
};

}  // namespace brelo::matrix::voip
