// Calls between our call layer (GStreamer media on generated sound) and an independent peer
// (python3-matrix-nio for signalling, python3-aiortc for media) through the local homeserver.
// Each side plays its own tone and checks that it hears the other's.

#include <gtest/gtest.h>

#include <cstdlib>

#include "../peer_process.h"
#include "../../rtc/tone.h"
#include "devserver.h"
#include "kit/main_loop.h"
#include "matrix/client.h"
#include "matrix/voip/call_layer.h"
#include "matrix/voip/client_call_signalling.h"

using namespace brelo;
using namespace brelo::matrix;
using namespace brelo::matrix::voip;
using kit::runUntilDone;

namespace {

// The two tones differ so that a side which merely hears itself cannot pass for one that hears the
// other.
constexpr double kWeHear = 1000;  // the peer's tone
constexpr double kWePlay = 440;   // ours, which the peer checks

// Holds shared pointers, so a test can still question a session after the layer has dropped it.
// Ended and missed calls are kept apart because the tests check which of the two was reported.
struct Recorder final : CallLayerDelegate {
  std::vector<std::shared_ptr<CallSession>> fresh, ended, missed;
  void handleNewCall(std::shared_ptr<CallSession> s) override { fresh.push_back(s); }
  void handleCallEnded(std::shared_ptr<CallSession> s) override { ended.push_back(s); }
  void handleMissedCall(std::shared_ptr<CallSession> s) override { missed.push_back(s); }
  void stopRingtone() override {}
};

// Replaces microphone and speaker with GStreamer test elements, so no sound device is needed. The
// live source and the synchronised sink keep the audio at real-time pace. The cast to int makes
// the frequency read 440 instead of 440.000000.
rtc::MediaConfig generatedMedia() {
  rtc::MediaConfig config;
  config.audioSource = "audiotestsrc is-live=true wave=sine volume=0.4 freq=" + std::to_string(int(kWePlay));
  config.audioSink = "fakesink sync=true";
  return config;
}

// Members are destroyed in reverse order, so the factory and the signalling that the layer refers
// to are declared before it.
class CallInterop : public ::testing::Test {
 protected:
  std::unique_ptr<devserver::Server> server;
  Client ana;
  std::string nilsId, roomId;
  std::unique_ptr<rtc::PeerConnectionFactory> factory = rtc::makePeerConnectionFactory(generatedMedia());
  std::unique_ptr<ClientCallSignalling> signalling;
  std::unique_ptr<CallLayer> layer;
  Recorder recorder;
  Subscription events;
  test::PeerProcess peer;
  test::AudioCollector heard;

  // Brings up the server, both accounts, the room and the call layer, and only then the peer
  // process, since its command line needs the address, ids and room made before. It returns void
  // because the ASSERT macros require that.
  void startPeer(const std::string& scenario) {
    const char* source = std::getenv("BRELO_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    devserver::Options options;
    options.registrationTokens = {"jeton"};
    server = devserver::Server::start(options);
    runUntilDone(ana.checkHomeserver(server->baseUrl()));
    runUntilDone(ana.registerAccount("ana", "mot-de-passe-long", "jeton"));
    {
      // This client exists only to register the second account and learn its id. The peer process
      // then acts for that account with the same password.
      Client nils;
      runUntilDone(nils.checkHomeserver(server->baseUrl()));
      runUntilDone(nils.registerAccount("nils", "mot-de-passe-nils", "jeton"));
      nilsId = nils.userId();
    }
    roomId = runUntilDone(ana.createRoom({{"preset", "private_chat"}, {"invite", {nilsId}}, {"is_direct", true}}));
    signalling = std::make_unique<ClientCallSignalling>(ana);
    layer = std::make_unique<CallLayer>(*signalling, *factory);
    layer->setDelegate(&recorder);
    // Connected before the sync starts, so that no call event can arrive without the layer seeing
    // it.
    events = ana.timelineEvents.listen([this](const Event& e) { layer->handleEvent(e); });
    peer.start("/usr/bin/python3 " + test::shellQuoted(std::string(source) + "/tests/matrix/voip/call_peer.py") + " " +
               test::shellQuoted(server->baseUrl()) + " " + test::shellQuoted(nilsId) + " mot-de-passe-nils " +
               test::shellQuoted(roomId) + " " + test::shellQuoted(ana.userId()) + " " + scenario);
    ana.startSync();
    // The room must show the peer as joined in our own synced view, and the peer must report
    // READY, before a scenario begins. Either one alone would leave one side unprepared.
    ASSERT_TRUE(until([&] { return ana.room(roomId) && ana.room(roomId)->memberMembership(nilsId) == Membership::Join; },
                      "the peer to join"));
    ASSERT_TRUE(until([&] { return peer.soFar().find("READY") != std::string::npos; }, "the peer to be ready"));
  }

  void TearDown() override {
    // The order matters: the subscription goes first because its handler uses the layer, and the
    // layer goes while the signalling and client it works through are still there.
    events.reset();
    layer.reset();
    ana.stopSync();
    // The peer ends by itself (each scenario has its own limit); wait for it here.
    kit::runUntil([&] { return peer.done.load(); }, 30000);
  }

  // Waits by running the main loop in slices of 50 ms, so that sync, timers and call handling go
  // on meanwhile. It gives up at the deadline or as soon as the peer has exited, and puts the
  // peer's output in the failure.
  bool until(const std::function<bool()>& ready, const char* what, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!ready()) {
      // The condition is asked again once the peer is done, because its last act may have
      // fulfilled it just after the loop's own check.
      if (std::chrono::steady_clock::now() > deadline || (peer.done && !ready())) {
        ADD_FAILURE() << "waiting for " << what << "; peer said:\n" << peer.soFar();
        return false;
      }
      // The condition is never true, so each pass runs the loop for the full slice.
      kit::runUntil([] { return false; }, 50);
    }
    return true;
  }

  void listenTo(const std::shared_ptr<CallSession>& s) {
    // The peer connection is not there right after an invite or an answer, so wait for it before
    // attaching the tap.
    ASSERT_TRUE(until([&] { return s->peerConnection() != nullptr; }, "the peer connection"));
    s->peerConnection()->setRemoteAudioTap(
        [this](const std::int16_t* samples, std::size_t n, int rate) { heard.add(samples, n, rate); });
  }

  // Success needs both a zero exit status and DONE in the output. The peer gets 40 seconds to
  // finish, and running out of them is reported as a failure by until itself.
  bool peerSucceeded() {
    until([&] { return peer.done.load(); }, "the peer to finish", 40);
    return peer.done && peer.status == 0 && peer.soFar().find("DONE") != std::string::npos;
  }
};

TEST_F(CallInterop, BreloCallsThePeerAudioFlowsBothWaysAndOurHangupEndsIt) {
  startPeer("answer");
  auto s = layer->inviteToCall(roomId, CallKind::Voice, nilsId);
  listenTo(s);
  ASSERT_TRUE(until([&] { return s->state() == CallState::Connected; }, "the call to connect"));
  EXPECT_EQ(s->remotePartyId(), "AIORTCPEER");
  ASSERT_TRUE(until([&] { return heard.share(kWeHear) > 0.5; }, "the peer's tone"));
  // Hanging up before this would cut off our tone while the peer is still measuring it.
  ASSERT_TRUE(until([&] { return peer.soFar().find("HEARD_OK") != std::string::npos; }, "the peer to hear our tone"));
  runUntilDone(s->hangup(reasons::kUserHangup));
  EXPECT_TRUE(s->ended());
  EXPECT_TRUE(peerSucceeded()) << peer.soFar();
}

TEST_F(CallInterop, ThePeerCallsBreloWeAnswerAndTheirHangupEndsIt) {
  startPeer("call");
  ASSERT_TRUE(until([&] { return !recorder.fresh.empty(); }, "the incoming call"));
  auto s = recorder.fresh[0];
  EXPECT_EQ(s->direction(), CallDirection::Incoming);
  EXPECT_EQ(s->state(), CallState::Ringing);
  EXPECT_EQ(s->remoteUserId(), nilsId);
  runUntilDone(s->answer());
  listenTo(s);
  ASSERT_TRUE(until([&] { return s->state() == CallState::Connected; }, "the call to connect"));
  ASSERT_TRUE(until([&] { return heard.share(kWeHear) > 0.5; }, "the peer's tone"));
  // The test does not hang up here; the peer does, so the end must be marked as remote and carry
  // the peer's reason.
  ASSERT_TRUE(until([&] { return s->ended(); }, "the peer's hang-up"));
  EXPECT_TRUE(s->endedByRemote());
  EXPECT_EQ(s->endReason(), "user_hangup");
  EXPECT_EQ(recorder.ended.size(), 1u);
  EXPECT_TRUE(peerSucceeded()) << peer.soFar();
}

TEST_F(CallInterop, RejectReachesThePeer) {
  startPeer("reject");
  ASSERT_TRUE(until([&] { return !recorder.fresh.empty(); }, "the incoming call"));
  // Rejected while still ringing, so no peer connection or tone is involved. The peer's own result
  // shows that the rejection arrived.
  runUntilDone(recorder.fresh[0]->reject());
  EXPECT_TRUE(recorder.fresh[0]->ended());
  EXPECT_TRUE(peerSucceeded()) << peer.soFar();
}

TEST_F(CallInterop, AnInviteNobodyAnswersIsMissedWhenItsLifetimeEnds) {
  startPeer("timeout");
  ASSERT_TRUE(until([&] { return !recorder.fresh.empty(); }, "the incoming call"));
  auto s = recorder.fresh[0];
  // Nobody answers, so the session must expire by itself. It has to be reported as missed and not
  // also as ended.
  ASSERT_TRUE(until([&] { return !recorder.missed.empty(); }, "the invite to expire", 20));
  EXPECT_EQ(s->endReason(), "invite_timeout");
  EXPECT_TRUE(recorder.ended.empty());
}

TEST_F(CallInterop, CrossingCallsSettleOnTheLesserCallId) {
  startPeer("glare");
  // Both sides invite at about the same time. The peer's call id begins with zeros so that it
  // sorts low, and ours is the call that yields, with "replaced" as its reason.
  auto ours = layer->inviteToCall(roomId, CallKind::Voice, nilsId);
  ASSERT_TRUE(until([&] { return ours->ended(); }, "our call to give way"));
  EXPECT_EQ(ours->endReason(), "replaced");
  auto theirs = layer->session(roomId, "0000glare");
  ASSERT_TRUE(theirs);
  listenTo(theirs);
  ASSERT_TRUE(until([&] { return theirs->state() == CallState::Connected; }, "their call to connect"));
  // The test never calls answer() on this session: having wanted to call the same user, the layer
  // takes the peer's call by itself.
  EXPECT_TRUE(theirs->answeredHere());
  ASSERT_TRUE(until([&] { return heard.share(kWeHear) > 0.5; }, "the peer's tone"));
  EXPECT_TRUE(peerSucceeded()) << peer.soFar();
}

}  // namespace
