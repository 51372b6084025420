// Two peer connections of the engine on loopback, on generated media: offer and answer, trickled
// candidates, a tone each way, video frames, statistics, muting; and descriptions or candidates
// that are not what they claim, which are refused without harm.

#include <gtest/gtest.h>

#include <memory>

#include "kit/main_loop.h"
#include "kit/task.h"
#include "rtc/peer_connection.h"
#include "tone.h"

using namespace brelo;
using namespace brelo::rtc;

namespace {

MediaConfig generated(int frequency) {
  MediaConfig config;
  config.audioSource = "audiotestsrc is-live=true wave=sine volume=0.5 freq=" + std::to_string(frequency);
  config.videoSource = "videotestsrc is-live=true pattern=ball";
  config.audioSink = "fakesink sync=true";
  config.videoWidth = 320;
  config.videoHeight = 240;
  return config;
}

struct Side {
  std::unique_ptr<PeerConnection> pc;
  std::vector<IceCandidate> candidates;
  ConnectionState state = ConnectionState::New;
  int remoteFrames = 0;
  int localFrames = 0;
  VideoFrame lastRemote;
  test::AudioCollector audio;
  Side* other = nullptr;

  explicit Side(int frequency) {
    pc = makePeerConnectionFactory(generated(frequency))->create({});
    PeerConnectionEvents events;
    events.iceCandidate = [this](const IceCandidate& c) {
      if (other) other->pc->addIceCandidate(c);
      candidates.push_back(c);
    };
    events.connectionState = [this](ConnectionState s) { state = s; };
    events.remoteVideoFrame = [this](const VideoFrame& f) {
      ++remoteFrames;
      lastRemote = f;
    };
    events.localVideoFrame = [this](const VideoFrame&) { ++localFrames; };
    pc->setEvents(std::move(events));
    pc->setRemoteAudioTap([this](const std::int16_t* s, std::size_t n, int rate) { audio.add(s, n, rate); });
  }
  // The media stop before the members the tap writes into go.
  ~Side() { pc->close(); }
};

kit::Task<void> negotiate(Side& caller, Side& callee) {
  auto offer = co_await caller.pc->createOffer();
  EXPECT_EQ(offer.type, "offer");
  co_await caller.pc->setLocalDescription(offer);
  co_await callee.pc->setRemoteDescription(offer);
  auto answer = co_await callee.pc->createAnswer();
  EXPECT_EQ(answer.type, "answer");
  co_await callee.pc->setLocalDescription(answer);
  co_await caller.pc->setRemoteDescription(answer);
}

TEST(PeerConnection, TwoPeersExchangeToneAndVideoAndReportStatistics) {
  Side a(440), b(1000);
  a.other = &b;
  b.other = &a;
  a.pc->addLocalMedia(true, true);
  b.pc->addLocalMedia(true, true);
  kit::runUntilDone(negotiate(a, b));
  ASSERT_TRUE(kit::runUntil([&] { return a.state == ConnectionState::Connected && b.state == ConnectionState::Connected; }));
  EXPECT_FALSE(a.candidates.empty());
  EXPECT_FALSE(a.candidates.front().sdpMid.empty());
  EXPECT_EQ(a.pc->signalingState(), SignalingState::Stable);

  // Each side hears the other's tone, not its own.
  ASSERT_TRUE(kit::runUntil([&] { return a.audio.share(1000) > 0.5 && b.audio.share(440) > 0.5; }, 20000))
      << a.audio.share(1000) << " " << b.audio.share(440);
  EXPECT_LT(a.audio.share(440), 0.05);
  EXPECT_LT(b.audio.share(1000), 0.05);

  ASSERT_TRUE(kit::runUntil([&] { return a.remoteFrames > 5 && b.remoteFrames > 5 && a.localFrames > 0; }));
  EXPECT_EQ(a.lastRemote.width, 320);
  EXPECT_EQ(a.lastRemote.height, 240);

  auto report = kit::runUntilDone(a.pc->getStats());
  bool inbound = false, outbound = false, pair = false;
  for (const auto& [id, entry] : report.items()) {
    const std::string type = entry.value("type", "");
    if (type == "inbound-rtp" && entry.value("bytesReceived", 0.0) > 0) inbound = true;
    if (type == "outbound-rtp" && entry.value("bytesSent", 0.0) > 0) outbound = true;
    if (type == "candidate-pair") pair = true;
    EXPECT_EQ(entry.value("id", ""), id);
  }
  EXPECT_TRUE(inbound) << report.dump(1);
  EXPECT_TRUE(outbound) << report.dump(1);
  EXPECT_TRUE(pair) << report.dump(1);

  // A muted microphone sends silence: the tone fades from the other side.
  a.pc->setMicrophoneMuted(true);
  EXPECT_TRUE(a.pc->microphoneMuted());
  EXPECT_TRUE(kit::runUntil([&] { return b.audio.share(440) < 0.05; }, 20000)) << b.audio.share(440);
  a.pc->setMicrophoneMuted(false);
  EXPECT_TRUE(kit::runUntil([&] { return b.audio.share(440) > 0.5; }, 20000));

  // Muted video stops the frames.
  b.pc->setVideoMuted(true);
  kit::runUntil([] { return false; }, 500);
  const int before = a.remoteFrames;
  kit::runUntil([] { return false; }, 700);
  EXPECT_LE(a.remoteFrames - before, 1);

  a.pc->close();
  a.pc->close();
  EXPECT_EQ(a.pc->connectionState(), ConnectionState::Closed);
  b.pc->close();
}

TEST(PeerConnection, AudioOnlyCallHasNoVideo) {
  Side a(440), b(1000);
  a.other = &b;
  b.other = &a;
  a.pc->addLocalMedia(true, false);
  b.pc->addLocalMedia(true, false);
  kit::runUntilDone(negotiate(a, b));
  ASSERT_TRUE(kit::runUntil([&] { return b.audio.share(440) > 0.5; }, 20000));
  EXPECT_FALSE(a.pc->hasLocalVideo());
  EXPECT_EQ(a.remoteFrames, 0);
}

TEST(PeerConnection, HostileDescriptionsAreRefused) {
  Side a(440);
  a.pc->addLocalMedia(true, false);
  std::string big = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  while (big.size() < 200000) big += "a=x:" + std::string(200, 'y') + "\r\n";
  const std::vector<SessionDescription> hostile = {
      {"offer", ""},
      {"offer", "not sdp at all"},
      {"offer", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"},  // no media
      {"offer", "v=0\r\nm=aud\xff\xfeio\r\n"},
      {"offer", big},
      {"pranswer", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"},
      {"answer", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"},  // no offer made
  };
  for (const auto& d : hostile) {
    EXPECT_THROW(kit::runUntilDone(a.pc->setRemoteDescription(d)), RtcError) << d.sdp.substr(0, 60);
  }
  // Candidates: garbage, wrong lines, out of range, huge: ignored.
  const std::vector<IceCandidate> candidates = {
      {"", "0", 0},
      {"garbage", "0", 0},
      {"candidate:1 1 UDP 1 127.0.0.1 9 typ host\r\na=evil", "0", 0},
      {"candidate:1 1 UDP 1 127.0.0.1 9 typ host", "nope", 9999},
      {"candidate:1 1 UDP 1 127.0.0.1 9 typ host", "", -3},
      {"candidate:" + std::string(100000, '1'), "0", 0},
  };
  for (const auto& c : candidates) a.pc->addIceCandidate(c);
  // Still usable: an offer can be made.
  auto offer = kit::runUntilDone(a.pc->createOffer());
  EXPECT_NE(offer.sdp.find("m=audio"), std::string::npos);
  EXPECT_NE(offer.sdp.find("OPUS"), std::string::npos);
}

TEST(PeerConnection, MissingDeviceIsAnErrorNotACrash) {
  MediaConfig config = generated(440);
  config.audioSource = "no_such_element_anywhere";
  auto pc = makePeerConnectionFactory(config)->create({});
  EXPECT_THROW(pc->addLocalMedia(true, false), RtcError);
}

TEST(IceServers, UrlsTakeTheEngineForm) {
  struct Case {
    std::string url, user, pass, expected;
  };
  const std::vector<Case> cases = {
      {"stun:stun.example.org:3478", "", "", "stun://stun.example.org:3478"},
      {"stun:stun.example.org", "", "", "stun://stun.example.org"},
      {"turn:turn.example.org:3478?transport=udp", "u:1", "p@ss/w", "turn://u%3A1:p%40ss%2Fw@turn.example.org:3478?transport=udp"},
      {"turns:turn.example.org:5349?transport=tcp", "a", "b", "turns://a:b@turn.example.org:5349?transport=tcp"},
      {"http://example.org", "", "", ""},
      {"turn:", "a", "b", ""},
      {"turn:evil@host:1", "a", "b", ""},
      {"stun:host with space", "", "", ""},
      {"nonsense", "", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(engineIceUrl(c.url, c.user, c.pass), c.expected) << c.url;
}

}  // namespace
