// Two of our clients call each other in an encrypted room through the in-process homeserver, with
// real media on generated sound: every call event reaches the server as m.room.encrypted (no SDP
// in clear), the other side's call layer gets it decrypted, rings, answers, and each side hears the
// other's tone until the hang-up.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "../../rtc/tone.h"
#include "devserver.h"
#include "kit/main_loop.h"
#include "matrix/client.h"
#include "matrix/crypto/crypto_session.h"
#include "matrix/voip/call_layer.h"
#include "matrix/voip/client_call_signalling.h"

using namespace brelo;
using namespace brelo::matrix;
using namespace brelo::matrix::voip;
using kit::runUntilDone;
using nlohmann::json;

namespace {

// Just the ring is recorded, as the way to get hold of the callee's session; everything after it
// is read from the session itself.
struct Recorder final : CallLayerDelegate {
  std::vector<std::shared_ptr<CallSession>> fresh;
  void handleNewCall(std::shared_ptr<CallSession> s) override { fresh.push_back(s); }
  void handleCallEnded(std::shared_ptr<CallSession>) override {}
  void handleMissedCall(std::shared_ptr<CallSession>) override {}
  void stopRingtone() override {}
};

// The source is live, so it makes sound at the pace of real time, and the sink keeps to the clock
// while throwing the sound away. No sound device is needed, and the frequency tells whose sound
// has arrived.
rtc::MediaConfig tone(int frequency) {
  rtc::MediaConfig c;
  c.audioSource = "audiotestsrc is-live=true wave=sine volume=0.4 freq=" + std::to_string(frequency);
  c.audioSink = "fakesink sync=true";
  return c;
}

// One whole client with its own keys, media and call layer. The event listener captures this, so a
// Side must stay where it was built; its unique_ptr members and its own destructor rule out
// copying and moving.
struct Side {
  Client client;
  crypto::MemoryCryptoStore keys;
  std::unique_ptr<crypto::CryptoSession> crypto;
  std::unique_ptr<rtc::PeerConnectionFactory> factory;
  std::unique_ptr<ClientCallSignalling> signalling;
  std::unique_ptr<CallLayer> layer;
  Recorder recorder;
  Subscription events;
  test::AudioCollector heard;

  // The order is needed: the homeserver is checked before registering, and the account exists
  // before encryption is set up for it. Listening comes last, because the callback uses layer
  // without a check.
  Side(const std::string& base, const std::string& name, int frequency) {
    runUntilDone(client.checkHomeserver(base));
    runUntilDone(client.registerAccount(name, "mot-de-passe-" + name, "jeton"));
    crypto = std::make_unique<crypto::CryptoSession>(client, keys, std::string(32, 'k'));
    factory = rtc::makePeerConnectionFactory(tone(frequency));
    signalling = std::make_unique<ClientCallSignalling>(client);
    layer = std::make_unique<CallLayer>(*signalling, *factory);
    layer->setDelegate(&recorder);
    events = client.timelineEvents.listen([this](const Event& e) { layer->handleEvent(e); });
  }
  // Left to themselves, members would go in reverse order, and recorder and heard are declared
  // after layer: they would be gone while the layer still pointed to the recorder. So events stop
  // first, then the layer goes, then the rest.
  ~Side() {
    events.reset();
    layer.reset();
  }
  // The session must already have its peer connection, as the result is used unchecked. For an
  // incoming call the test therefore calls this after answer().
  void listen(const std::shared_ptr<CallSession>& s) {
    s->peerConnection()->setRemoteAudioTap([this](const std::int16_t* p, std::size_t n, int r) { heard.add(p, n, r); });
  }
};

// The condition is tried before the first sync, so one that already holds costs nothing. The limit
// is 120 s of real time, since server and media are real here, and it is looked at between rounds:
// it cannot cut short a sync that hangs. A failure is recorded but does not stop the test, which
// is why callers assert the result.
bool syncUntil(std::vector<Client*> clients, const std::function<bool()>& ready, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "gave up waiting for " << what;
      return false;
    }
    for (auto* c : clients) runUntilDone(c->syncOnce(50));
    // Runs what is ready without blocking, until nothing is left, so that the work started by the
    // synced events is done before the condition is tried again.
    while (kit::iterateMainContext(false)) {
    }
  }
  return true;
}

TEST(EncryptedCall, CallEventsTravelEncryptedAndTheCallConnects) {
  devserver::Options options;
  // Must match the token that Side registers with.
  options.registrationTokens = {"jeton"};
  // Declared before the two sides, so it is destroyed after them and is still there while they
  // shut down.
  auto server = devserver::Server::start(options);
  Side ana(server->baseUrl(), "ana", 440), bob(server->baseUrl(), "bob", 1000);
  // Encryption is part of the room's initial state, so there is no moment at which a call event
  // could be sent in clear.
  json body = {{"preset", "private_chat"},
               {"invite", {bob.client.userId()}},
               {"initial_state",
                {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", crypto::kMegolmAlgorithm}}}}}}};
  const std::string roomId = runUntilDone(ana.client.createRoom(body));
  runUntilDone(bob.client.joinRoom(roomId));
  // Seeing the room is not enough. The key of an encrypted message is shared with the devices the
  // sender knows, so an invite sent before ana knew bob's device could not be read by him. The
  // room pointers are tested first, since the later conditions use them.
  ASSERT_TRUE(syncUntil({&ana.client, &bob.client},
                        [&] {
                          return ana.client.room(roomId) && bob.client.room(roomId) &&
                                 ana.client.room(roomId)->memberMembership(bob.client.userId()) == Membership::Join &&
                                 !ana.crypto->machine().devicesOf(bob.client.userId()).empty() &&
                                 !bob.crypto->machine().devicesOf(ana.client.userId()).empty();
                        },
                        "the room and the devices on both sides"));

  auto call = ana.layer->inviteToCall(roomId, CallKind::Voice, bob.client.userId());
  ASSERT_TRUE(syncUntil({&ana.client, &bob.client}, [&] { return !bob.recorder.fresh.empty(); }, "bob's ring"));
  auto ringing = bob.recorder.fresh[0];
  // The id was made on ana's side and travelled inside the encrypted invite, so finding it here
  // shows that bob's layer was given the decrypted event.
  EXPECT_EQ(ringing->callId(), call->callId());
  EXPECT_EQ(ringing->state(), CallState::Ringing);
  runUntilDone(ringing->answer());
  ana.listen(call);
  bob.listen(ringing);
  ASSERT_TRUE(syncUntil({&ana.client, &bob.client},
                        [&] { return call->state() == CallState::Connected && ringing->state() == CallState::Connected; },
                        "both sides connected"));
  // Each side must hear the other's frequency, 1000 for ana and 440 for bob, as more than half of
  // its sound. A side that got its own tone back would fail.
  ASSERT_TRUE(syncUntil({&ana.client, &bob.client},
                        [&] { return ana.heard.share(1000) > 0.5 && bob.heard.share(440) > 0.5; }, "both tones"));
  runUntilDone(call->hangup(reasons::kUserHangup));
  ASSERT_TRUE(syncUntil({&ana.client, &bob.client}, [&] { return ringing->ended(); }, "bob to see the hang-up"));
  EXPECT_TRUE(ringing->endedByRemote());

  // On the server, every call event is encrypted: no call type and no SDP in clear.
  auto page = runUntilDone(bob.client.fetchMessages(roomId, "", 100));
  int encrypted = 0;
  for (const auto& e : page.events) {
    // rfind from position 0 tests for a prefix: it gives 0 for m.call.invite and npos for
    // m.room.encrypted.
    EXPECT_NE(e.type().rfind("m.call.", 0), 0u) << e.type();
    if (e.type() == "m.room.encrypted") ++encrypted;
    // An SDP description of a voice call has a line starting with m=audio, so finding it anywhere
    // in the event would mean that an offer or answer had been readable on the server.
    EXPECT_EQ(e.raw().dump().find("m=audio"), std::string::npos);
  }
  EXPECT_GE(encrypted, 4);  // invite, answer, select_answer, hang-up (and candidates)
}

}  // namespace
