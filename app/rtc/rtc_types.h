#pragma once
// The plain types of the WebRTC layer: what the Matrix call layer and the services see of a peer
// connection. Nothing here names the media framework underneath.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brelo::rtc {

enum class MediaKind { Audio, Video };

// A session description as offers and answers carry it: type "offer" or "answer" and the SDP text.
struct SessionDescription {
  std::string type;
  std::string sdp;
};

// One ICE candidate line ("candidate:…") with the media line it belongs to.
struct IceCandidate {
  std::string candidate;
  std::string sdpMid;
  int sdpMLineIndex = 0;
};

// A STUN or TURN server as the homeserver's TURN endpoint hands it out.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

enum class IceConnectionState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };
enum class IceGatheringState { New, Gathering, Complete };
enum class ConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class SignalingState { Stable, HaveLocalOffer, HaveRemoteOffer, HaveLocalPranswer, HaveRemotePranswer, Closed };

const char* toString(IceConnectionState s);
const char* toString(ConnectionState s);
const char* toString(SignalingState s);

// One decoded video frame, packed RGB (3 bytes a pixel, `stride` bytes a row). Frames are shared,
// never changed once made.
struct VideoFrame {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;
};

// Where a peer connection takes its media from and plays it to. Each field is a pipeline
// description of the media framework's element syntax ("pulsesrc", "v4l2src device=/dev/video2",
// "audiotestsrc is-live=true freq=440"); a device chosen among `MediaDevices` overrides its field.
// The defaults take the desktop's sound server and the first camera; the environment may replace
// them (BRELO_AUDIO_SOURCE, BRELO_VIDEO_SOURCE, BRELO_AUDIO_SINK), which is how tests and machines
// without devices run calls on generated media.
struct MediaConfig {
  std::string audioSource = "autoaudiosrc";
  std::string videoSource = "v4l2src";
  std::string audioSink = "autoaudiosink";
  // Chosen devices (ids of `MediaDevices`); empty for the description above.
  std::string audioInputId;
  std::string audioOutputId;
  std::string videoInputId;
  int videoWidth = 640;
  int videoHeight = 480;
  int videoFrameRate = 30;

  static MediaConfig fromEnvironment();
};

// Statistics in the standard report's shape: an object per statistics id, each with "id", "type"
// ("inbound-rtp", "outbound-rtp", "remote-inbound-rtp", "candidate-pair", "transport", …) and its
// members in the standard camel-case names ("bytesReceived", "packetsLost", "jitter",
// "roundTripTime", …).
using StatsReport = nlohmann::json;

// Everything a peer connection tells its owner. Called on the main context only.
struct PeerConnectionEvents {
  std::function<void(const IceCandidate&)> iceCandidate;
  std::function<void()> iceGatheringComplete;
  std::function<void(IceConnectionState)> iceConnectionState;
  std::function<void(ConnectionState)> connectionState;
  std::function<void(SignalingState)> signalingState;
  std::function<void(MediaKind)> remoteTrack;
  std::function<void(const VideoFrame&)> localVideoFrame;
  std::function<void(const VideoFrame&)> remoteVideoFrame;
  // A media element failed (a device went away, a codec is missing); the call goes on without it.
  std::function<void(const std::string&)> mediaError;
};

// Receives the remote audio as decoded 16-bit mono samples. Called on a media thread, not the main
// context: it must be quick and thread-safe.
using AudioTap = std::function<void(const std::int16_t* samples, std::size_t count, int rate)>;

}  // namespace brelo::rtc
