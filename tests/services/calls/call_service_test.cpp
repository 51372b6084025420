// The call service's decisions over the call layer, with the layer's ports recorded (no server,
// no media): the current call, busy replies, replacement, ringing and its notifications, closing
// and release, the message line.

#include <gtest/gtest.h>

#include "../../matrix/voip/call_fakes.h"
#include "kit/clock.h"
#include "kit/main_loop.h"
#include "services/calls/call_service.h"

using namespace brelo;
using namespace brelo::test::calls;
using namespace std::chrono_literals;

namespace {

// Runs the real service and call layer over recorded ports and a hand-moved clock. The service
// owns the two fakes; the raw pointers let a test inspect them and are valid as long as the
// service lives.
struct ServiceTest : ::testing::Test {
  kit::FakeClock clock;
  kit::ClockOverride useClock{clock};
  FakeSignalling* signalling = nullptr;
  FakeFactory* factory = nullptr;
  std::unique_ptr<CallService> service;
  std::vector<std::string> shown, missed, cancelled;

  void SetUp() override {
    auto s = std::make_unique<FakeSignalling>();
    auto f = std::make_unique<FakeFactory>();
    // Taken before the moves below, which leave `s` and `f` empty.
    signalling = s.get();
    factory = f.get();
    service = std::make_unique<CallService>();
    service->init(std::move(s), std::move(f), nullptr);
    // The desktop hooks record their arguments instead of notifying. Each call becomes one joined
    // string, so a test can check the arguments and the number of calls together.
    service->desktop.showIncomingCall = [this](std::string caller, std::string room, bool video,
                                               std::string callId) -> kit::Task<void> {
      shown.push_back(caller + "|" + room + "|" + (video ? "video" : "voice") + "|" + callId);
      co_return;
    };
    service->desktop.showMissedCall = [this](std::string caller, std::string room, bool) -> kit::Task<void> {
      missed.push_back(caller + "|" + room);
      co_return;
    };
    service->desktop.cancelIncomingCall = [this](std::string room) -> kit::Task<void> {
      cancelled.push_back(room);
      co_return;
    };
  }
  // Runs the work waiting on the main loop. Needed after an event or a clock step, before reading
  // what the service did with it.
  void settle() { kit::runPending(); }
  // Passes an invite to the call layer as if the server had sent it and returns the layer's
  // session for it. "THEIRS" also marks the caller's later hang-ups, so that they match this
  // invite.
  CallService::Session incoming(const std::string& callId, const std::string& room = kRoom,
                                const std::string& sender = kFriend, const std::string& sdp = kOffer) {
    service->callLayer()->handleEvent(
        callEvent(room, sender, "m.call.invite", inviteContent(callId, "THEIRS", {"offer", sdp}, 90000, kMe)));
    settle();
    return service->callLayer()->session(room, callId);
  }
};

TEST_F(ServiceTest, IncomingCallBecomesCurrentRingsAndStopsRingingWhenAnswered) {
  auto s = incoming("c1", kRoom, kFriend, kVideoOffer);
  ASSERT_TRUE(s);
  EXPECT_EQ(service->current.value(), s);
  EXPECT_FALSE(service->minimized.value());
  EXPECT_TRUE(service->inCall());
  EXPECT_TRUE(service->showsCallIn(kRoom));
  EXPECT_TRUE(service->knowsCall("c1"));
  ASSERT_EQ(shown.size(), 1u);
  // The "video" part follows from the SDP, as the helper is given the video offer here and nothing
  // else says so.
  EXPECT_EQ(shown[0], kFriend + "|" + kRoom + "|video|c1");
  EXPECT_EQ(service->ringingCallId(), "c1");
  kit::runUntilDone(service->answer(s));
  settle();
  EXPECT_FALSE(service->ringingCallId());
  // The notification is withdrawn by room, not by call id.
  EXPECT_EQ(cancelled, std::vector<std::string>{kRoom});
  EXPECT_EQ(signalling->ofType("m.call.answer").size(), 1u);
}

TEST_F(ServiceTest, ACallFromAnotherRoomWhileInACallIsRefusedAsBusy) {
  // The fake's member list must have the friend in the second room before the invite from there
  // arrives.
  signalling->joined[kOtherRoom].insert(kFriend);
  auto first = incoming("c1");
  kit::runUntilDone(service->answer(first));
  auto second = incoming("c2", kOtherRoom);
  settle();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->ended());
  EXPECT_EQ(service->current.value(), first);
  EXPECT_FALSE(first->ended());
  auto hangups = signalling->ofType("m.call.hangup");
  // Exactly one hang-up is sent, and its call id and room are those of the new call: the running
  // one is left alone.
  ASSERT_EQ(hangups.size(), 1u);
  EXPECT_EQ(hangups[0].content["reason"], "user_busy");
  EXPECT_EQ(hangups[0].content["call_id"], "c2");
  EXPECT_EQ(hangups[0].room, kOtherRoom);
  EXPECT_EQ(missed, std::vector<std::string>{kFriend + "|" + kOtherRoom});
  EXPECT_EQ(shown.size(), 1u);  // only the first call rang
}

// The same friend in the same room is not refused as busy: the running call ends as a normal
// hang-up and the new one takes its place. It still has to be answered, as its state is Ringing.
TEST_F(ServiceTest, TheSameFriendCallingAgainReplacesTheRunningCall) {
  auto first = incoming("c1");
  kit::runUntilDone(service->answer(first));
  auto second = incoming("c2");
  settle();
  EXPECT_TRUE(first->ended());
  EXPECT_EQ(first->endReason(), "user_hangup");
  EXPECT_EQ(service->current.value(), second);
  EXPECT_EQ(second->state(), matrix::voip::CallState::Ringing);
  EXPECT_EQ(service->ringingCallId(), "c2");
  EXPECT_FALSE(service->callLayer()->currentCall);  // the marker is back as it was
}

// Ending has two stages on the clock: by 600 ms the call layer has let go of the session, and by
// 1600 ms the service has stopped showing it. Until then `current` holds a session that has ended.
TEST_F(ServiceTest, AnEndedCallIsClosedAfterItsDelayAndReleased) {
  auto s = incoming("c1");
  kit::runUntilDone(service->answer(s));
  kit::runUntilDone(s->hangup("user_hangup"));
  EXPECT_EQ(service->current.value(), s);  // still shown while it says "Appel terminé"
  clock.advance(600ms);
  settle();
  EXPECT_FALSE(service->callLayer()->session(kRoom, "c1"));  // released after 500 ms
  EXPECT_EQ(factory->made.size(), 1u);
  clock.advance(1000ms);
  settle();
  EXPECT_EQ(service->current.value(), nullptr);
  EXPECT_FALSE(service->inCall());
  // A late close of an older session changes nothing.
  auto next = incoming("c2");
  // `close` acts on the session it is given, so a close of the old one must not clear the newer
  // call that is now current.
  service->close(s);
  EXPECT_EQ(service->current.value(), next);
}

TEST_F(ServiceTest, TheCallerHangingUpBeforeAnAnswerIsAMissedCall) {
  auto s = incoming("c1");
  service->callLayer()->handleEvent(callEvent(kRoom, kFriend, "m.call.hangup", hangupContent("c1", "THEIRS", "user_hangup")));
  settle();
  EXPECT_TRUE(s->ended());
  EXPECT_EQ(missed, std::vector<std::string>{kFriend + "|" + kRoom});
  ASSERT_FALSE(cancelled.empty());  // the incoming notification goes (removing it twice is harmless)
  EXPECT_EQ(cancelled.back(), kRoom);
  EXPECT_FALSE(service->ringingCallId());
  // Long enough for the closing delay, which applies to a call that was never answered too.
  clock.advance(1600ms);
  settle();
  EXPECT_EQ(service->current.value(), nullptr);
}

TEST_F(ServiceTest, AnOutgoingCallRefusedAsBusySaysSoForSixSeconds) {
  auto s = service->callLayer()->inviteToCall(kRoom, matrix::voip::CallKind::Voice, kFriend);
  settle();
  EXPECT_EQ(service->current.value(), s);
  EXPECT_TRUE(shown.empty());  // nothing rings for our own call
  // The call layer chose the id of this outgoing call, so the reply has to read it from the
  // session to match.
  service->callLayer()->handleEvent(callEvent(kRoom, kFriend, "m.call.hangup", hangupContent(s->callId(), "THEIRS", "user_busy")));
  settle();
  EXPECT_TRUE(CallService::wasBusy(s));
  ASSERT_TRUE(service->message.value());
  EXPECT_EQ(*service->message.value(), kRoom + " est déjà en communication : rappelle plus tard");
  // The busy message starts at 0 s and its replacement at 4 s. At 8 s the first one's six seconds
  // are over but the new text is still shown; at 11 s, seven seconds after it was set, it is gone.
  clock.advance(4s);
  service->say("autre chose");
  clock.advance(4s);
  EXPECT_EQ(service->message.value(), std::optional<std::string>("autre chose"));  // the 6 s started again
  clock.advance(3s);
  EXPECT_FALSE(service->message.value());
}

// The outgoing call already occupies the service, so the incoming one gets its busy reply before
// `hangupAll` runs. `hangupAll` then adds a single hang-up, for the outgoing call.
TEST_F(ServiceTest, HangupAllRejectsWhatRingsAndHangsUpTheRest) {
  signalling->joined[kOtherRoom].insert(kFriend);
  auto out = service->callLayer()->inviteToCall(kOtherRoom, matrix::voip::CallKind::Voice, kFriend);
  settle();
  auto ring = incoming("c1");  // refused as busy: already ended
  kit::runUntilDone(service->hangupAll());
  EXPECT_TRUE(out->ended());
  EXPECT_TRUE(ring->ended());
  EXPECT_EQ(signalling->ofType("m.call.hangup").size(), 2u);  // the busy reply and ours
}

TEST_F(ServiceTest, KnownCallsKeepTheLastFiftyWhenACallRings) {
  for (int i = 0; i < 51; ++i) {
    auto s = incoming("k" + std::to_string(i));
    // Each call is rejected before the next arrives, so none replaces a running one. A rejected
    // call stays known: of k0 to k50, 51 ids, just the oldest is dropped.
    kit::runUntilDone(s->reject());
    settle();
  }
  EXPECT_FALSE(service->knowsCall("k0"));
  EXPECT_TRUE(service->knowsCall("k1"));
  EXPECT_TRUE(service->knowsCall("k50"));
}

}  // namespace
