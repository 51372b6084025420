#pragma once
// A WebRTC peer connection: offer and answer, ICE, local media (microphone, camera), remote media
// (played, or rendered as frames), statistics. The Matrix call layer drives one per call.

#include <memory>
#include <string>
#include <vector>

#include "kit/task.h"
#include "rtc/rtc_types.h"

namespace brelo::rtc {

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // Set once, before any other call.
  virtual void setEvents(PeerConnectionEvents events) = 0;

  // Adds the local tracks: the microphone when `audio`, the camera when `video`. Throws
  // `RtcError` when a source cannot start (no device, no permission). The side that answers adds
  // them after the remote offer is set, so that they take the offer's media lines and codecs.
  virtual void addLocalMedia(bool audio, bool video) = 0;

  virtual kit::Task<SessionDescription> createOffer() = 0;
  virtual kit::Task<SessionDescription> createAnswer() = 0;
  virtual kit::Task<void> setLocalDescription(SessionDescription description) = 0;
  // Throws `RtcError` for a description the engine refuses (malformed SDP, wrong type for the state).
  virtual kit::Task<void> setRemoteDescription(SessionDescription description) = 0;
  // A malformed candidate is ignored.
  virtual void addIceCandidate(const IceCandidate& candidate) = 0;

  virtual void setMicrophoneMuted(bool muted) = 0;
  virtual bool microphoneMuted() const = 0;
  virtual void setVideoMuted(bool muted) = 0;
  virtual bool videoMuted() const = 0;
  virtual bool hasLocalVideo() const = 0;

  // Remote audio samples for a level meter or a check (see `AudioTap`); none to stop.
  virtual void setRemoteAudioTap(AudioTap tap) = 0;

  virtual kit::Task<StatsReport> getStats() = 0;

  virtual IceConnectionState iceConnectionState() const = 0;
  virtual ConnectionState connectionState() const = 0;
  virtual SignalingState signalingState() const = 0;

  // Stops media and ICE for good; no event is told afterwards. Harmless when repeated.
  virtual void close() = 0;
};

// Failures of the media engine, in English technical text.
struct RtcError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Makes peer connections with a media configuration and the ICE servers of the homeserver.
class PeerConnectionFactory {
 public:
  virtual ~PeerConnectionFactory() = default;
  virtual std::unique_ptr<PeerConnection> create(const std::vector<IceServer>& iceServers) = 0;
};

// The factory of the real engine.
std::unique_ptr<PeerConnectionFactory> makePeerConnectionFactory(MediaConfig config);

// ICE server URLs ("stun:host:port", "turn:host:port?transport=udp", "turns:…") in the engine's
// form ("stun://host:port", "turn://user:password@host:port?transport=udp"); empty for a URL of
// another scheme or without a host. User and password are percent-encoded.
std::string engineIceUrl(const std::string& url, const std::string& username, const std::string& credential);

}  // namespace brelo::rtc
