// The call layer's signalling without a server or media: a peer connection that records what it is
// asked, a signalling port that records what is sent, events made as sync delivers them.

#include <gtest/gtest.h>

#include <map>

#include "kit/clock.h"
#include "kit/main_loop.h"
#include "matrix/event.h"
#include "matrix/voip/call_events.h"
#include "matrix/voip/call_layer.h"
#include "matrix/voip/client_call_signalling.h"
#include "call_fakes.h"

using namespace brelo;
using namespace brelo::matrix;
using namespace brelo::matrix::voip;
using namespace std::chrono_literals;

namespace {

using namespace brelo::test::calls;

// Keeps every session it is told of, in one list per kind of notice, so a test can tell an ended
// call from a missed one and see a notice given twice as a size of 2.
struct Recorder final : CallLayerDelegate {
  std::vector<std::shared_ptr<CallSession>> fresh, ended, missed;
  int stops = 0;
  void handleNewCall(std::shared_ptr<CallSession> s) override { fresh.push_back(s); }
  void handleCallEnded(std::shared_ptr<CallSession> s) override { ended.push_back(s); }
  void handleMissedCall(std::shared_ptr<CallSession> s) override { missed.push_back(s); }
  void stopRingtone() override { ++stops; }
};

// Member order matters: the layer is built on the signalling, the factory and the recorder, and
// being declared last it is destroyed first, while they still exist. In the same way useClock goes
// before the clock it overrides with.
struct LayerTest : ::testing::Test {
  kit::FakeClock clock;
  kit::ClockOverride useClock{clock};
  FakeSignalling signalling;
  FakeFactory factory;
  Recorder recorder;
  std::unique_ptr<CallLayer> layer;

  // Two tests call this again by hand to get a layer that knows no calls. The fakes are not
  // renewed with it: what was sent, the connections made and the recorder's lists carry over
  // unless the test clears them.
  void SetUp() override {
    layer = std::make_unique<CallLayer>(signalling, factory);
    layer->setDelegate(&recorder);
  }
  // Runs what the layer has queued on the main loop, without moving the fake clock. Tests call it
  // after handing over an event and before looking at the effect; timers need clock.advance first.
  void settle() { kit::runPending(); }

  // The invite comes from party THEIRS, is addressed to us and lives 90000 ms. The age decides
  // whether it is still good: the default of 100 leaves almost the whole lifetime, while 95000
  // makes it 5 s too old.
  Event invite(const std::string& callId, const std::string& sdp = kOffer, std::int64_t age = 100,
               const std::string& sender = kFriend, const std::string& room = kRoom) {
    return callEvent(room, sender, "m.call.invite", inviteContent(callId, "THEIRS", {"offer", sdp}, 90000, kMe), age);
  }
  // Takes an incoming call up to its ring. The result is whatever the layer holds under that id,
  // so it is null when the invite was dropped; callers that go on to use the session should assert
  // it first.
  std::shared_ptr<CallSession> ringing(const std::string& callId = "call1", const std::string& sdp = kOffer) {
    layer->handleEvent(invite(callId, sdp));
    settle();
    return layer->session(kRoom, callId);
  }
};

TEST_F(LayerTest, OutgoingCallInvitesTricklesSelectsTheAnswerAndEndsOnTheirHangup) {
  // The session is returned at once, but the invite goes out while settle runs the loop; the
  // checks on state and sent events have to come after it.
  auto s = layer->inviteToCall(kRoom, CallKind::Video, kFriend);
  settle();
  ASSERT_EQ(recorder.fresh.size(), 1u);
  EXPECT_EQ(s->direction(), CallDirection::Outgoing);
  EXPECT_EQ(s->state(), CallState::InviteSent);
  EXPECT_EQ(s->ourPartyId(), "MYDEVICE");
  // The call id is random, so just its form can be checked here; later events have to take it from
  // s->callId().
  EXPECT_TRUE(isOpaqueId(s->callId()));
  auto invites = signalling.ofType("m.call.invite");
  ASSERT_EQ(invites.size(), 1u);
  const auto& c = invites[0].content;
  EXPECT_EQ(c["version"], "1");
  EXPECT_EQ(c["party_id"], "MYDEVICE");
  EXPECT_EQ(c["invitee"], kFriend);
  EXPECT_EQ(c["lifetime"], 90000);
  EXPECT_EQ(c["offer"]["type"], "offer");
  // at(0) throws if no connection was made, which fails the test instead of reading past the end.
  // The pointer is kept to play the engine's part: the test fires its events and reads what the
  // session asked of it.
  auto* pc = factory.made.at(0);
  EXPECT_TRUE(pc->audio);
  EXPECT_TRUE(pc->video);

  // Candidates are batched: none goes out before the delay, then one event with all of them and
  // the end of candidates once gathering is complete.
  pc->events.iceCandidate({"candidate:1 1 UDP 1 127.0.0.1 5000 typ host", "0", 0});
  pc->events.iceCandidate({"candidate:2 1 UDP 1 127.0.0.1 5001 typ host", "0", 0});
  pc->events.iceGatheringComplete();
  settle();
  EXPECT_TRUE(signalling.ofType("m.call.candidates").empty());
  // 2100 ms is enough to pass the batching delay. The settle before it showed that nothing leaves
  // while the clock stands still, even though gathering is already complete.
  clock.advance(2100ms);
  settle();
  auto batches = signalling.ofType("m.call.candidates");
  ASSERT_EQ(batches.size(), 1u);
  // Two candidates were given, and the end of gathering adds the third entry, at index 2.
  ASSERT_EQ(batches[0].content["candidates"].size(), 3u);
  EXPECT_EQ(batches[0].content["candidates"][2]["candidate"], "");

  // Candidates of the answering party that come before its answer wait for it; another party's
  // never reach the connection.
  layer->handleEvent(callEvent(kRoom, kFriend, "m.call.candidates",
                               candidatesContent(s->callId(), "DEV1", {{"candidate:9 1 UDP 1 10.0.0.1 9 typ host", "0", 0}}, false)));
  // Both parties belong to the same user, and no answer has come yet, so the layer cannot know
  // which of them matters. It has to keep candidates apart by party: once DEV1 answers, candidate
  // 9 is added and candidate 8 is not.
  layer->handleEvent(callEvent(kRoom, kFriend, "m.call.candidates",
                               candidatesContent(s->callId(), "DEV2", {{"candidate:8 1 UDP 1 10.0.0.2 9 typ host", "0", 0}}, false)));
  layer->handleEvent(callEvent(kRoom, kFriend, "m.call.answer", answerContent(s->callId(), "DEV1", {"answer", kOffer})));
  settle();
  EXPECT_EQ(s->state(), CallState::Connecting);
  EXPECT_EQ(s->remotePartyId(), "DEV1");
  ASSERT_TRUE(pc->remote);
  ASSERT_EQ(pc->added.size(), 1u);
  EXPECT_EQ(pc->added[0].candidate, "candidate:9 1 UDP 1 10.0.0.1 9 typ host");
  // With several devices ringing on their side, this event tells them which answer we took. It is
  // counted before the second answer arrives, so it belongs to DEV1's.
  auto selects = signalling.ofType("m.call.select_answer");
  ASSERT_EQ(selects.size(), 1u);
  EXPECT_EQ(selects[0].content["selected_party_id"], "DEV1");

  // A second answer (another device of theirs) changes nothing.
  layer->handleEvent(callEvent(kRoom, kFriend, "m.call.answer", answerContent(s->callId(), "DEV2", {"answer", kOffer})));
  settle();
  EXPECT_EQ(s->remotePartyId(), "DEV1");

  // No settle is needed here: the session takes over the connection's state within the callback
  // itself.
  pc->events.connectionState(rtc::ConnectionState::Connected);
  EXPECT_EQ(s->state(), CallState::Connected);
  EXPECT_TRUE(s->connectedAt());

  // A hang-up of the party that did not answer is not theirs to give.
  layer->handleEvent(callEvent(kRoom, kFriend, "m.call.hangup", hangupContent(s->callId(), "DEV2", "user_hangup")));
  settle();
  EXPECT_EQ(s->state(), CallState::Connected);
  layer->handleEvent(callEvent(kRoom, kFriend, "m.call.hangup", hangupContent(s->callId(), "DEV1", "user_hangup")));
  settle();
  EXPECT_TRUE(s->ended());
  EXPECT_TRUE(s->endedByRemote());
  EXPECT_EQ(s->endReason(), "user_hangup");
  EXPECT_TRUE(pc->closed);
  ASSERT_EQ(recorder.ended.size(), 1u);
}

TEST_F(LayerTest, OurHangupGoesOutAndEndsTheCall) {
  auto s = layer->inviteToCall(kRoom, CallKind::Voice, kFriend);
  settle();
  EXPECT_FALSE(factory.made.at(0)->video);
  // runUntilDone drives the loop until the hang-up task has finished, so the event is already sent
  // and the session ended when the next line looks.
  kit::runUntilDone(s->hangup("user_hangup"));
  auto hangups = signalling.ofType("m.call.hangup");
  ASSERT_EQ(hangups.size(), 1u);
  EXPECT_EQ(hangups[0].content["reason"], "user_hangup");
  EXPECT_EQ(hangups[0].content["call_id"], s->callId());
  EXPECT_TRUE(s->ended());
  EXPECT_FALSE(s->endedByRemote());
  EXPECT_EQ(recorder.ended.size(), 1u);
}

TEST_F(LayerTest, UnansweredInviteTimesOutWithAHangup) {
  auto s = layer->inviteToCall(kRoom, CallKind::Voice, kFriend);
  settle();
  // 89 s is just inside the invite's 90 s lifetime, so the call must still be waiting. The 2 s
  // added below make 91 s, just past it.
  clock.advance(89s);
  settle();
  EXPECT_EQ(s->state(), CallState::InviteSent);
  clock.advance(2s);
  settle();
  EXPECT_TRUE(s->ended());
  EXPECT_EQ(s->endReason(), "invite_timeout");
  // The other side is told as well, with the same reason that the session keeps, so a device still
  // ringing there can stop.
  auto hangups = signalling.ofType("m.call.hangup");
  ASSERT_EQ(hangups.size(), 1u);
  EXPECT_EQ(hangups[0].content["reason"], "invite_timeout");
}

TEST_F(LayerTest, RejectedOutgoingCallEnds) {
  auto s = layer->inviteToCall(kRoom, CallKind::Voice, kFriend);
  settle();
  // Nobody has answered, so there is no chosen party that the rejection would have to match:
  // DEV1's word is enough. After an answer, a hang-up is held to the party that gave it, as the
  // first test shows.
  layer->handleEvent(callEvent(kRoom, kFriend, "m.call.reject", rejectContent(s->callId(), "DEV1")));
  settle();
  EXPECT_TRUE(s->ended());
  EXPECT_TRUE(s->endedByRemote());
  EXPECT_EQ(s->endReason(), reasons::kRejected);
}

TEST_F(LayerTest, MissingMicrophoneEndsTheCallBeforeAnyInvite) {
  // Set before the call is placed, because the media is opened on the way to the invite.
  factory.failMedia = true;
  auto s = layer->inviteToCall(kRoom, CallKind::Voice, kFriend);
  settle();
  EXPECT_TRUE(s->ended());
  EXPECT_EQ(s->endReason(), "user_media_failed");
  // Neither an invite nor a hang-up may be sent: the other side has heard nothing of this call, so
  // there is nothing to take back.
  EXPECT_TRUE(signalling.sent.empty());
}

TEST_F(LayerTest, IncomingCallRingsAndIsAnswered) {
  // The invite has no field that names the kind of call. The layer reads it from the offer, so the
  // video offer is what makes kind() Video below.
  auto s = ringing("call1", kVideoOffer);
  ASSERT_TRUE(s);
  ASSERT_EQ(recorder.fresh.size(), 1u);
  EXPECT_EQ(s->direction(), CallDirection::Incoming);
  EXPECT_EQ(s->kind(), CallKind::Video);
  EXPECT_EQ(s->state(), CallState::Ringing);
  EXPECT_EQ(s->remoteUserId(), kFriend);
  EXPECT_EQ(layer->incomingByRoom[kRoom], "call1");

  // Candidates before the answer wait for the connection.
  layer->handleEvent(callEvent(kRoom, kFriend, "m.call.candidates",
                               candidatesContent("call1", "THEIRS", {{"candidate:1 1 UDP 1 10.0.0.1 9 typ host", "0", 0}}, true)));
  // The candidate above was handed over without a settle, so it can still be queued when answering
  // starts. It must reach the connection all the same, exactly once.
  kit::runUntilDone(s->answer());
  auto* pc = factory.made.at(0);
  EXPECT_TRUE(pc->video);
  EXPECT_EQ(pc->remote->sdp, kVideoOffer);
  ASSERT_EQ(pc->added.size(), 1u);
  EXPECT_TRUE(s->answeredHere());
  EXPECT_EQ(s->state(), CallState::Connecting);
  // At least one stop is asked for, not exactly one: stopping a ringtone again does no harm, while
  // one left running would be heard during the call.
  EXPECT_GE(recorder.stops, 1);
  auto answers = signalling.ofType("m.call.answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].content["answer"]["type"], "answer");
  EXPECT_EQ(answers[0].content["party_id"], "MYDEVICE");

  // Our answer chosen: the call goes on; then their hang-up ends it.
  layer->handleEvent(callEvent(kRoom, kFriend, "m.call.select_answer", selectAnswerContent("call1", "THEIRS", "MYDEVICE")));
  settle();
  EXPECT_FALSE(s->ended());
  // The connection has not reported Connected, so this hang-up finds the call still Connecting. It
  // counts as ended and not as missed because it was answered here; what decides is the answer,
  // not whether media flowed.
  layer->handleEvent(callEvent(kRoom, kFriend, "m.call.hangup", hangupContent("call1", "THEIRS", "user_hangup")));
  settle();
  EXPECT_TRUE(s->ended());
  EXPECT_EQ(recorder.ended.size(), 1u);
  EXPECT_TRUE(recorder.missed.empty());
  // The room's entry has to go with the call, or the room would still seem to be ringing. count is
  // used since operator[] would add the key it looks for.
  EXPECT_FALSE(layer->incomingByRoom.count(kRoom));
}

TEST_F(LayerTest, IncomingCallEndsThatNeverConnectedHere) {
  // act gets the fixture as an argument and captures nothing, so it works on the layer of its own
  // round and not on one that SetUp has since replaced.
  struct Case {
    const char* name;
    std::function<void(LayerTest&)> act;
    bool missed;
    const char* reason;
  };
  // The five ends fall into two groups. If nobody on our side reacted (the caller gave up, or the
  // lifetime passed) the call is missed. If one of our devices answered or declined it, or another
  // answer was chosen, the user has dealt with it and must not be told of a missed call.
  const std::vector<Case> cases = {
      {"caller hangs up before an answer",
       [](LayerTest& t) { t.layer->handleEvent(callEvent(kRoom, kFriend, "m.call.hangup", hangupContent("call1", "THEIRS", "user_hangup"))); },
       true, "user_hangup"},
      {"the invite's lifetime passes", [](LayerTest& t) { t.clock.advance(91s); }, true, "invite_timeout"},
      {"answered on another of our devices",
       [](LayerTest& t) { t.layer->handleEvent(callEvent(kRoom, kMe, "m.call.answer", answerContent("call1", "OTHERDEV", {"answer", kOffer}))); },
       false, "answered_elsewhere"},
      {"another answer selected",
       [](LayerTest& t) { t.layer->handleEvent(callEvent(kRoom, kFriend, "m.call.select_answer", selectAnswerContent("call1", "THEIRS", "OTHERDEV"))); },
       false, "answered_elsewhere"},
      {"declined on another of our devices",
       [](LayerTest& t) { t.layer->handleEvent(callEvent(kRoom, kMe, "m.call.reject", rejectContent("call1", "OTHERDEV"))); },
       false, reasons::kRejected},
  };
  for (const auto& c : cases) {
    // A new layer for each case lets them share the id call1, which an old layer would know as a
    // call already ended. The clock is not set back: it stays 91 s ahead after the timeout case.
    SetUp();
    // Emptied after SetUp, so that whatever the old layer reports while being replaced goes too.
    // The object stays the same, so the pointer given to setDelegate remains good.
    recorder = {};
    auto s = ringing();
    ASSERT_TRUE(s) << c.name;
    c.act(*this);
    settle();
    EXPECT_TRUE(s->ended()) << c.name;
    EXPECT_EQ(s->endReason(), c.reason) << c.name;
    EXPECT_EQ(recorder.missed.size(), c.missed ? 1u : 0u) << c.name;
    // When no missed call is reported, stopRingtone is the sign by which the delegate learns to
    // fall silent, so it is required in these cases.
    if (!c.missed) {
      EXPECT_GE(recorder.stops, 1) << c.name;
    }
  }
}

TEST_F(LayerTest, RejectSendsARejectEvent) {
  auto s = ringing();
  kit::runUntilDone(s->reject());
  auto rejects = signalling.ofType("m.call.reject");
  ASSERT_EQ(rejects.size(), 1u);
  EXPECT_EQ(rejects[0].content["version"], "1");
  EXPECT_EQ(rejects[0].content["party_id"], "MYDEVICE");
  EXPECT_TRUE(s->ended());
  EXPECT_EQ(recorder.ended.size(), 1u);

  // Without telling the delegate (a busy reply).
  auto t = ringing("call2");
  // False keeps the delegate out of it, yet the session still ends. The count below therefore
  // stays at the 1 left by the first call.
  kit::runUntilDone(t->reject(false));
  EXPECT_TRUE(t->ended());
  EXPECT_EQ(recorder.ended.size(), 1u);
}

TEST_F(LayerTest, AnswerWithAnOfferTheEngineRefusesHangsUp) {
  // The call still rings with this set, since the offer is not given to the engine before the user
  // answers.
  factory.refuseRemote = true;
  auto s = ringing();
  // The failure takes two ways: the error reaches whoever called answer(), and the session also
  // ends itself and sends a hang-up, so the caller is not left waiting for an answer that will not
  // come.
  EXPECT_THROW(kit::runUntilDone(s->answer()), rtc::RtcError);
  settle();
  EXPECT_TRUE(s->ended());
  EXPECT_EQ(s->endReason(), "unknown_error");
  EXPECT_EQ(signalling.ofType("m.call.hangup").size(), 1u);
}

TEST_F(LayerTest, GlareKeepsTheLesserCallId) {
  // Ours is greater: we drop ours and take theirs at once.
  {
    auto ours = layer->inviteToCall(kRoom, CallKind::Voice, kFriend);
    settle();
    const std::string lesser = "0000";  // ours is random letters and digits: "0000" sorts first
    // Checks the premise of this half. Even an id that itself began with 0000 would be greater if
    // it were longer, because a prefix sorts before the longer string.
    ASSERT_LT(lesser, ours->callId());
    layer->handleEvent(invite(lesser));
    settle();
    EXPECT_TRUE(ours->ended());
    EXPECT_EQ(ours->endReason(), "replaced");
    auto theirs = layer->session(kRoom, lesser);
    ASSERT_TRUE(theirs);
    // Nobody called answer() here. Having placed a call to this person, the user has already
    // agreed to talk, so the layer answers the surviving call itself; one answer event shows that
    // it did so once.
    EXPECT_TRUE(theirs->answeredHere());
    EXPECT_EQ(signalling.ofType("m.call.answer").size(), 1u);
  }
  // Ours is lesser: their invite is ignored, ours goes on.
  SetUp();
  // The fake outlives the replaced layer and would still hold the first half's invite and answer.
  signalling.sent.clear();
  auto ours = layer->inviteToCall(kRoom, CallKind::Voice, kFriend);
  settle();
  // z sorts after the digits and the other letters, so this id is the greater one and must lose to
  // ours.
  layer->handleEvent(invite("zzzzzzzzzzzzzzzzzzzzzzzzzzzz"));
  settle();
  EXPECT_FALSE(ours->ended());
  EXPECT_FALSE(layer->session(kRoom, "zzzzzzzzzzzzzzzzzzzzzzzzzzzz"));
}

TEST_F(LayerTest, HostileCallEventsNeverCrashNorEndAnotherCall) {
  // This call must still be ringing after each event below. It is incoming, so its remote party is
  // known from the invite: THEIRS, in kRoom, from kFriend.
  auto running = ringing("live");
  ASSERT_TRUE(running);
  // One byte over the bound, the smallest offer that is too large.
  const std::string huge(kMaxDescriptionBytes + 1, 'a');
  nlohmann::json manyCandidates = candidatesContent("live", "THEIRS", {}, false);
  for (int i = 0; i < 5000; ++i)
    manyCandidates["candidates"].push_back({{"candidate", "candidate:" + std::to_string(i) + " 1 UDP 1 10.0.0.1 9 typ host"}, {"sdpMLineIndex", 0}});
  nlohmann::json deep = nlohmann::json::object();
  nlohmann::json* at = &deep;
  // Each turn puts an empty object under x and moves into it, giving 200 nested levels. Just the
  // innermost object is changed, so the pointer into the tree stays valid. The result is used
  // below where a string or a list is expected.
  for (int i = 0; i < 200; ++i) at = &((*at)["x"] = nlohmann::json::object());

  struct Case {
    const char* name;
    Event event;
  };
  const std::vector<Case> cases = {
      {"hang-up from a third party", callEvent(kRoom, kStranger, "m.call.hangup", hangupContent("live", "THEIRS", "user_hangup"))},
      {"hang-up for a wrong call id", callEvent(kRoom, kFriend, "m.call.hangup", hangupContent("other", "THEIRS", "user_hangup"))},
      {"hang-up in another room", callEvent(kOtherRoom, kStranger, "m.call.hangup", hangupContent("live", "THEIRS", "user_hangup"))},
      {"hang-up from another party of theirs", callEvent(kRoom, kFriend, "m.call.hangup", hangupContent("live", "NOTTHEM", "user_hangup"))},
      {"call id outside the grammar", callEvent(kRoom, kFriend, "m.call.hangup", {{"call_id", "li ve/../"}, {"party_id", "THEIRS"}, {"version", "1"}})},
      {"call id of the wrong type", callEvent(kRoom, kFriend, "m.call.hangup", {{"call_id", 12}, {"version", "1"}})},
      {"unknown version", callEvent(kRoom, kFriend, "m.call.hangup", {{"call_id", "live"}, {"party_id", "THEIRS"}, {"version", "7"}})},
      {"reason of the wrong type", callEvent(kRoom, kFriend, "m.call.hangup", {{"call_id", "live"}, {"party_id", "THEIRS"}, {"reason", deep}})},
      {"invite with a huge offer", invite("big", huge)},
      {"invite whose offer is not an object", callEvent(kRoom, kFriend, "m.call.invite", {{"call_id", "x1"}, {"offer", "v=0"}, {"version", "1"}})},
      {"invite with a negative lifetime", callEvent(kRoom, kFriend, "m.call.invite", {{"call_id", "x2"}, {"party_id", "P"}, {"version", "1"}, {"lifetime", -5}, {"offer", {{"type", "offer"}, {"sdp", kOffer}}}})},
      {"invite from a non-member", invite("x3", kOffer, 100, kStranger)},
      {"invite in a room we are not in", invite("x4", kOffer, 100, kFriend, "!unknown:test")},
      {"invite for someone else", callEvent(kRoom, kFriend, "m.call.invite", inviteContent("x5", "P", {"offer", kOffer}, 90000, kStranger))},
      {"invite past its lifetime", invite("x6", kOffer, 95000)},
      {"invite replayed", invite("live")},
      {"answer to an incoming call", callEvent(kRoom, kFriend, "m.call.answer", answerContent("live", "THEIRS", {"answer", kOffer}))},
      {"answer of the wrong type", callEvent(kRoom, kFriend, "m.call.answer", {{"call_id", "live"}, {"party_id", "THEIRS"}, {"answer", {{"type", "offer"}, {"sdp", kOffer}}}})},
      {"candidates not a list", callEvent(kRoom, kFriend, "m.call.candidates", {{"call_id", "live"}, {"party_id", "THEIRS"}, {"candidates", deep}})},
      {"five thousand candidates", callEvent(kRoom, kFriend, "m.call.candidates", manyCandidates)},
      {"select answer from a stranger", callEvent(kRoom, kStranger, "m.call.select_answer", selectAnswerContent("live", "THEIRS", "NOTME"))},
      {"reject from a stranger", callEvent(kRoom, kStranger, "m.call.reject", rejectContent("live", "THEIRS"))},
      {"our own echo", callEvent(kRoom, kMe, "m.call.hangup", hangupContent("live", "MYDEVICE", "user_hangup"))},
  };
  // The state is checked after each event, so the first name reported is that of the event which
  // moved the call; later names may merely follow from it.
  for (const auto& c : cases) {
    layer->handleEvent(c.event);
    settle();
    EXPECT_EQ(running->state(), CallState::Ringing) << c.name;
  }
  // One session and one ring, both from the running call: not one of the invites above opened
  // another. Nothing was sent either, so a refused event gets no reply that its sender could see.
  EXPECT_EQ(layer->sessions().size(), 1u);
  EXPECT_EQ(recorder.fresh.size(), 1u);
  EXPECT_TRUE(signalling.sent.empty());

  // An event replayed by id is read once: the real hang-up, sent twice, ends the call once.
  auto hangup = callEvent(kRoom, kFriend, "m.call.hangup", hangupContent("live", "THEIRS", "user_hangup"));
  // The same Event object is given twice with no settle between, so the second copy arrives before
  // the work queued by the first has run.
  layer->handleEvent(hangup);
  layer->handleEvent(hangup);
  settle();
  EXPECT_TRUE(running->ended());
  // The call was never answered, so its end is a missed call; a second reading of the hang-up
  // would show as 2.
  EXPECT_EQ(recorder.missed.size(), 1u);
}

TEST(CallEvents, ReadingKeepsAtMostTheCandidateBoundAndLegacyEventsParse) {
  nlohmann::json content = {{"call_id", "c"}, {"party_id", "p"}, {"version", "1"}, {"candidates", nlohmann::json::array()}};
  for (int i = 0; i < 300; ++i) content["candidates"].push_back({{"candidate", "candidate:" + std::to_string(i)}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}});
  // With this one the list has 301 entries. Too long a list is cut at kMaxCandidates and the event
  // is still read, not refused as a whole.
  content["candidates"].push_back({{"candidate", ""}});
  auto parsed = parseCallEvent("m.call.candidates", content);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<CallCandidates>(*parsed).candidates.size(), kMaxCandidates);

  // Version 0: no party id, integer version.
  auto legacy = parseCallEvent("m.call.hangup", {{"call_id", "c"}, {"version", 0}});
  ASSERT_TRUE(legacy);
  // The content has no reason, so the parser fills in user_hangup; readers need not treat an old
  // client's hang-up as a special case.
  EXPECT_EQ(std::get<CallHangup>(*legacy).reason, "user_hangup");
  // Content that is not an object is refused before its fields are looked at, and below a type
  // that is not a call's is refused although its call_id is good.
  EXPECT_FALSE(parseCallEvent("m.call.hangup", nlohmann::json::array()));
  EXPECT_FALSE(parseCallEvent("m.room.message", {{"call_id", "c"}}));

  // The ids are random, so a single try could pass by luck; fifty make a character outside the
  // grammar likely to show.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(isOpaqueId(newOpaqueId(24)));
  EXPECT_FALSE(isOpaqueId(""));
  // The characters are all allowed, so it is the length of 256 that gets this id refused.
  EXPECT_FALSE(isOpaqueId(std::string(256, 'a')));
}

TEST(CallEvents, TurnAnswerIsReadWithCare) {
  auto servers = iceServersOf({{"uris", {"turn:t.example:3478?transport=udp", 5, "stun:s.example"}},
                               {"username", "u"},
                               {"password", "p"},
                               {"ttl", 86400}});
  // The addresses share one name and password, so they become one server with several urls. The 5
  // in the list is skipped without losing its neighbours, which leaves 2.
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].urls.size(), 2u);
  EXPECT_EQ(servers[0].username, "u");
  EXPECT_TRUE(iceServersOf({{"uris", nlohmann::json::array()}}).empty());  // the devserver on loopback
  // A lone string is not taken as a list of one: without an array the answer gives no server.
  EXPECT_TRUE(iceServersOf({{"uris", "turn:x"}}).empty());
  EXPECT_TRUE(iceServersOf(nlohmann::json::array()).empty());
}

}  // namespace
