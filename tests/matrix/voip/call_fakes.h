/*
 * Lets call tests run without media devices or a network: the coroutines here return fixed results
 * without awaiting anything. A test sets the failure flags on the factory, gives factory and
 * signalling port to the call layer, and feeds it events made by callEvent. It then reads the
 * outcome from the peers listed in the factory and from the signalling port's log of sent events.
 */
#pragma once
// Test doubles of the call layer's ports: a peer connection that records what it is asked, a
// factory of them, a signalling port that records what is sent; and call events made as sync
// delivers them.

#include <map>
#include <set>

#include "matrix/event.h"
#include "matrix/voip/call_events.h"
#include "matrix/voip/call_layer.h"

namespace brelo::test::calls {

using namespace brelo::matrix;
using namespace brelo::matrix::voip;

// In the default membership the friend is only in kRoom and the stranger only in kOtherRoom, so a
// test can have a sender who is not in the room.
inline const std::string kRoom = "!room:test";
inline const std::string kOtherRoom = "!other:test";
inline const std::string kMe = "@me:test";
inline const std::string kFriend = "@friend:test";
inline const std::string kStranger = "@stranger:test";
inline const std::string kOffer = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
// Built from kOffer when the program starts, so it has to stay below it. It is the same
// description with a video section added.
inline const std::string kVideoOffer = kOffer + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";

struct FakePeer final : rtc::PeerConnection {
  // Kept so that a test can fire the callbacks itself and play the part of the media stack.
  rtc::PeerConnectionEvents events;
  std::vector<rtc::IceCandidate> added;
  std::optional<rtc::SessionDescription> remote, local;
  bool audio = false, video = false, closed = false, failMedia = false, refuseRemote = false;
  // These hold the muted state, so true means muted and both start unmuted.
  bool mic = false, cam = false;

  void setEvents(rtc::PeerConnectionEvents e) override { events = std::move(e); }
  void addLocalMedia(bool a, bool v) override {
    // Throws before anything is recorded, so audio and video stay false after a failure.
    if (failMedia) throw rtc::RtcError("no microphone");
    audio = a;
    video = v;
  }
  // Offer and answer both carry the audio-only description, whatever media were added.
  kit::Task<rtc::SessionDescription> createOffer() override { co_return rtc::SessionDescription{"offer", kOffer}; }
  kit::Task<rtc::SessionDescription> createAnswer() override { co_return rtc::SessionDescription{"answer", kOffer}; }
  kit::Task<void> setLocalDescription(rtc::SessionDescription d) override {
    local = d;
    co_return;
  }
  kit::Task<void> setRemoteDescription(rtc::SessionDescription d) override {
    // A refused description is not recorded, so remote keeps the value it had before.
    if (refuseRemote) throw rtc::RtcError("bad sdp");
    remote = d;
    co_return;
  }
  // Candidates are recorded in order of arrival even when no remote description is set, so a test
  // can see when the layer passed them on.
  void addIceCandidate(const rtc::IceCandidate& c) override { added.push_back(c); }
  void setMicrophoneMuted(bool m) override { mic = m; }
  bool microphoneMuted() const override { return mic; }
  void setVideoMuted(bool m) override { cam = m; }
  bool videoMuted() const override { return cam; }
  bool hasLocalVideo() const override { return video; }
  void setRemoteAudioTap(rtc::AudioTap) override {}
  kit::Task<rtc::StatsReport> getStats() override { co_return rtc::StatsReport::object(); }
  // The three state getters never change. Progress has to be reported through the stored events.
  rtc::IceConnectionState iceConnectionState() const override { return rtc::IceConnectionState::New; }
  rtc::ConnectionState connectionState() const override { return rtc::ConnectionState::New; }
  rtc::SignalingState signalingState() const override { return rtc::SignalingState::Stable; }
  void close() override { closed = true; }
};

struct FakeFactory final : rtc::PeerConnectionFactory {
  // Plain pointers for inspection only. The caller of create owns each peer, and an entry dangles
  // once that owner lets it go.
  std::vector<FakePeer*> made;
  // Copied into each peer when it is created, so set them before the call starts; later changes do
  // not reach existing peers.
  bool failMedia = false, refuseRemote = false;
  std::unique_ptr<rtc::PeerConnection> create(const std::vector<rtc::IceServer>&) override {
    auto p = std::make_unique<FakePeer>();
    p->failMedia = failMedia;
    p->refuseRemote = refuseRemote;
    made.push_back(p.get());
    return p;
  }
};

struct Sent {
  std::string room, type;
  nlohmann::json content;
};

struct FakeSignalling final : CallSignalling {
  std::vector<Sent> sent;
  std::map<std::string, std::set<std::string>> joined{{kRoom, {kMe, kFriend}}, {kOtherRoom, {kMe, kStranger}}};
  std::string userId() const override { return kMe; }
  std::string deviceId() const override { return "MYDEVICE"; }
  kit::Task<void> sendCallEvent(std::string roomId, std::string type, nlohmann::json content) override {
    sent.push_back({roomId, type, content});
    co_return;
  }
  kit::Task<std::vector<rtc::IceServer>> iceServers() override { co_return std::vector<rtc::IceServer>{}; }
  bool isJoined(const std::string& roomId, const std::string& userId) const override {
    // Uses find because the method is const and an unknown room must simply answer false.
    auto it = joined.find(roomId);
    return it != joined.end() && it->second.count(userId);
  }
  std::vector<Sent> ofType(const std::string& type) const {
    std::vector<Sent> out;
    for (const auto& s : sent)
      if (s.type == type) out.push_back(s);
    return out;
  }
};

// Shared by all tests in the program, so each event gets a fresh id ($e1, $e2 and so on) and is
// not taken for a repeat.
inline int eventCounter = 0;

// The server timestamp is fixed, so age, in milliseconds, is what makes an event fresh or stale.
// Pass a large age to imitate an old invite.
inline Event callEvent(const std::string& room, const std::string& sender, const std::string& type, nlohmann::json content,
                std::int64_t age = 100) {
  nlohmann::json raw = {{"type", type},
                        {"sender", sender},
                        {"event_id", "$e" + std::to_string(++eventCounter)},
                        {"origin_server_ts", 1700000000000},
                        {"room_id", room},
                        {"content", std::move(content)},
                        {"unsigned", {{"age", age}}}};
  // The result is dereferenced unchecked, so the arguments must make an event that parse accepts.
  return *Event::parse(raw, room);
}


}  // namespace brelo::test::calls
