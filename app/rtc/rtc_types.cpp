#include "rtc/rtc_types.h"

#include <cstdlib>

namespace brelo::rtc {

const char* toString(IceConnectionState s) {
  switch (s) {
    case IceConnectionState::New: return "new";
    case IceConnectionState::Checking: return "checking";
    case IceConnectionState::Connected: return "connected";
    case IceConnectionState::Completed: return "completed";
    case IceConnectionState::Failed: return "failed";
    case IceConnectionState::Disconnected: return "disconnected";
    case IceConnectionState::Closed: return "closed";
  }
  return "?";
}

const char* toString(ConnectionState s) {
  switch (s) {
    case ConnectionState::New: return "new";
    case ConnectionState::Connecting: return "connecting";
    case ConnectionState::Connected: return "connected";
    case ConnectionState::Disconnected: return "disconnected";
    case ConnectionState::Failed: return "failed";
    case ConnectionState::Closed: return "closed";
  }
  return "?";
}

const char* toString(SignalingState s) {
  switch (s) {
    case SignalingState::Stable: return "stable";
    case SignalingState::HaveLocalOffer: return "have-local-offer";
    case SignalingState::HaveRemoteOffer: return "have-remote-offer";
    case SignalingState::HaveLocalPranswer: return "have-local-pranswer";
    case SignalingState::HaveRemotePranswer: return "have-remote-pranswer";
    case SignalingState::Closed: return "closed";
  }
  return "?";
}

MediaConfig MediaConfig::fromEnvironment() {
  MediaConfig config;
  if (const char* v = std::getenv("BRELO_AUDIO_SOURCE"); v && *v) config.audioSource = v;
  if (const char* v = std::getenv("BRELO_VIDEO_SOURCE"); v && *v) config.videoSource = v;
  if (const char* v = std::getenv("BRELO_AUDIO_SINK"); v && *v) config.audioSink = v;
  return config;
}

}  // namespace brelo::rtc
