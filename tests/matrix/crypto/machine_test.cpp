// The crypto machine between peers through an in-memory key server: uploads, device lists,
// Olm and Megolm, rotation, key requests, and the refusals the protocol asks for.
#include <gtest/gtest.h>

#include <thread>

#include "harness.h"
#include "matrix/crypto/codec.h"
#include "matrix/crypto/olm.h"
#include "matrix/signing.h"

using namespace brelo::matrix::crypto;
using namespace brelo::matrix::crypto::testing;

namespace {

const std::string kRoom = "!room:s";
const std::pair<std::string, std::string> kAna{"@ana:s", "ANA"};

std::string decryptedBody(const DecryptedRoomEvent& e) { return e.event["content"]["body"].get<std::string>(); }

CryptoErrorCode failure(Peer& p, const std::string& room, const json& event) {
  try {
    p.machine->decryptRoomEvent(room, event);
  } catch (const CryptoError& e) {
    return e.code();
  }
  ADD_FAILURE() << "decrypted";
  return CryptoErrorCode::Olm;
}

// A device driven by hand, to send what an honest machine never would.
struct RawDevice {
  RawDevice(FakeKeyServer& server, std::string user, std::string device)
      : server(server), user(std::move(user)), device(std::move(device)), account(OlmAccountBox::create()) {
    json keys = {{"user_id", this->user},
                 {"device_id", this->device},
                 {"algorithms", {kOlmAlgorithm, kMegolmAlgorithm}},
                 {"keys",
                  {{"curve25519:" + this->device, account.curve25519()},
                   {"ed25519:" + this->device, account.ed25519()}}}};
    keys["signatures"][this->user]["ed25519:" + this->device] = account.sign(canonicalJson(keys));
    server.deviceKeys[this->user][this->device] = keys;
    ++server.keyVersion[this->user];
  }
  // An Olm message to `to` carrying `payload` as it is.
  json olmTo(Peer& to, const json& payload) {
    if (!session) {
      auto& otks = server.oneTimeKeys[{to.user, to.device}];
      const auto key = otks.begin()->second["key"].get<std::string>();
      otks.erase(otks.begin());
      session = std::make_unique<OlmSessionBox>(OlmSessionBox::outbound(account, to.machine->curve25519(), key));
    }
    auto [type, body] = session->encrypt(payload.dump());
    return {{"algorithm", kOlmAlgorithm},
            {"sender_key", account.curve25519()},
            {"ciphertext", {{to.machine->curve25519(), {{"type", type}, {"body", body}}}}}};
  }
  json honestPayload(Peer& to, const std::string& type, const json& content) {
    return {{"type", type},       {"content", content},
            {"sender", user},     {"sender_device", device},
            {"keys", {{"ed25519", account.ed25519()}}},
            {"recipient", to.user}, {"recipient_keys", {{"ed25519", to.machine->ed25519()}}}};
  }
  FakeKeyServer& server;
  std::string user, device;
  OlmAccountBox account;
  std::unique_ptr<OlmSessionBox> session;
};

}  // namespace

TEST(CryptoMachine, UploadsSignedDeviceKeysOneTimeAndFallbackKeysAndTopsThemUp) {
  FakeKeyServer server;
  Peer ana(server, "@ana:s", "ANA");
  ana.pump();
  const auto& keys = server.deviceKeys["@ana:s"]["ANA"];
  ASSERT_TRUE(keys.is_object());
  EXPECT_TRUE(brelo::matrix::hasValidSignature(keys, "@ana:s", "ed25519:ANA", ana.machine->ed25519()));
  EXPECT_EQ(server.otkCount("@ana:s", "ANA"), 50);
  ASSERT_EQ(server.fallbackKeys[kAna].size(), 1u);
  EXPECT_TRUE(server.fallbackKeys[kAna].begin()->second["fallback"].get<bool>());

  // Nothing more to upload while the count holds; a top-up once it falls under half.
  ana.pump();
  EXPECT_EQ(std::count(server.endpoints.begin(), server.endpoints.end(), "keys/upload"), 1);
  for (int i = 0; i < 30; ++i) server.oneTimeKeys[kAna].erase(server.oneTimeKeys[kAna].begin());
  ana.sync();
  EXPECT_EQ(server.otkCount("@ana:s", "ANA"), 50);

  // A used fallback key (absent from the unused types) is replaced.
  const auto oldFallback = server.fallbackKeys[kAna].begin()->first;
  SyncCryptoInput input;
  input.unusedFallbackKeyTypes = std::vector<std::string>{};
  ana.machine->receiveSyncChanges(input);
  ana.pump();
  ASSERT_EQ(server.fallbackKeys[kAna].size(), 1u);
  EXPECT_NE(server.fallbackKeys[kAna].begin()->first, oldFallback);
}

// A device with no key on the server (not uploaded yet, or used up without a fallback key) is
// left out of the share, asked again at a later share once its back-off has passed (5 s, then
// 10 s), and then holds the room key from where the session stands.
// Ana, on a clock of the test's, and Bob, whose keys on the server are all gone.
struct KeylessBob {
  FakeKeyServer server;
  std::int64_t nowMs = 1'000'000;
  Peer ana{server, "@ana:s", "ANA", nullptr, [this] { return nowMs; }};
  Peer bob{server, "@bob:s", "BOB"};
  const std::pair<std::string, std::string> kBob{"@bob:s", "BOB"};
  KeylessBob() {
    ana.pump();
    bob.pump();
    server.oneTimeKeys[kBob].clear();
    server.fallbackKeys[kBob].clear();
  }
  long claims() const { return std::count(server.endpoints.begin(), server.endpoints.end(), "keys/claim"); }
};

TEST(CryptoMachine, ADeviceWithoutKeysAtTheFirstShareGetsTheRoomKeyAtALaterOne) {
  KeylessBob k;
  auto& [server, nowMs, ana, bob, kBob] = k;
  auto claims = [&] { return k.claims(); };

  ana.share(kRoom, {"@ana:s", "@bob:s"});
  EXPECT_EQ(claims(), 1);
  auto before = ana.send(kRoom, "$1", "sans clé");
  EXPECT_TRUE(server.inbox[kBob].empty());

  // Within the back-off a share asks nothing; after it, one claim, still without a key.
  nowMs += 4'000;
  ana.share(kRoom, {"@ana:s", "@bob:s"});
  EXPECT_EQ(claims(), 1);
  nowMs += 1'000;
  ana.share(kRoom, {"@ana:s", "@bob:s"});
  EXPECT_EQ(claims(), 2);
  nowMs += 9'000;
  ana.share(kRoom, {"@ana:s", "@bob:s"});
  EXPECT_EQ(claims(), 2) << "the second wait is twice as long";

  // Bob's sync tells him his keys are gone: he uploads new ones, and the next share after the
  // wait reaches him.
  bob.machine->updateTrackedUsers({"@ana:s"});
  bob.sync();
  ASSERT_GT(server.otkCount("@bob:s", "BOB"), 0);
  nowMs += 1'000;
  ana.share(kRoom, {"@ana:s", "@bob:s"});
  EXPECT_EQ(claims(), 3);
  auto after = ana.send(kRoom, "$2", "avec clé");
  auto got = bob.sync();
  ASSERT_EQ(got.roomKeys.size(), 1u);
  EXPECT_EQ(decryptedBody(bob.machine->decryptRoomEvent(kRoom, after)), "avec clé");
  EXPECT_EQ(failure(bob, kRoom, before), CryptoErrorCode::UnknownIndex) << "the key holds from the share on";

  // A session made ends the back-off: a later failure starts again at 5 s.
  server.oneTimeKeys[kBob].clear();
  ana.machine->queueEncryptedToDevice("@bob:s", "BOB", "m.test", {{"n", 1}});
  ana.pump();
  EXPECT_EQ(claims(), 3) << "bob has a session: nothing to claim";
}

// Encrypted to-device messages queued for a device without a session wait for a claim; a claim
// that finds no key is not asked again at every round of requests, only after the back-off.
TEST(CryptoMachine, QueuedMessagesForADeviceWithoutKeysWaitForTheBackOff) {
  KeylessBob k;
  auto& [server, nowMs, ana, bob, kBob] = k;
  auto claims = [&] { return k.claims(); };
  ana.machine->updateTrackedUsers({"@bob:s"});
  ana.pump();
  ASSERT_TRUE(ana.machine->queueEncryptedToDevice("@bob:s", "BOB", "m.test", {{"n", 1}}));
  ana.pump();  // up to ten rounds of requests
  ana.pump();
  EXPECT_EQ(claims(), 1);
  EXPECT_TRUE(server.inbox[kBob].empty());

  bob.sync();  // told his keys are gone, bob uploads new ones
  nowMs += 5'000;
  ana.pump();
  EXPECT_EQ(claims(), 2);
  auto got = bob.sync();
  ASSERT_EQ(got.toDevice.size(), 1u);
  EXPECT_EQ(got.toDevice[0].event["type"], "m.test");
}

// With its one-time keys used up, a device is reached through its fallback key, by several
// senders; once told the key was used it uploads a new one, and a message made from the old
// key that arrives after the change still opens.
TEST(CryptoMachine, TheFallbackKeyOpensSessionsWhenNoOneTimeKeyIsLeft) {
  FakeKeyServer server;
  Peer ana(server, "@ana:s", "ANA"), bob(server, "@bob:s", "BOB"), cleo(server, "@cleo:s", "CLEO");
  const std::pair<std::string, std::string> kBob{"@bob:s", "BOB"};
  ana.pump();
  bob.pump();
  cleo.pump();
  server.oneTimeKeys[kBob].clear();
  ASSERT_EQ(server.fallbackKeys[kBob].size(), 1u);
  const auto fallbackId = server.fallbackKeys[kBob].begin()->first;
  bob.machine->updateTrackedUsers({"@ana:s", "@cleo:s"});
  bob.pump();

  ana.share(kRoom, {"@ana:s", "@bob:s"});
  auto fromAna = ana.send(kRoom, "$1", "par la clé de secours");
  auto got = bob.sync();
  ASSERT_EQ(got.roomKeys.size(), 1u);
  EXPECT_EQ(decryptedBody(bob.machine->decryptRoomEvent(kRoom, fromAna)), "par la clé de secours");

  // Cleo claims the same fallback key; her key arrives after bob replaced it.
  cleo.share("!autre:s", {"@cleo:s", "@bob:s"});
  auto fromCleo = cleo.send("!autre:s", "$2", "moi aussi");
  SyncCryptoInput told;
  told.unusedFallbackKeyTypes = std::vector<std::string>{};
  bob.machine->receiveSyncChanges(told);
  bob.pump();
  ASSERT_EQ(server.fallbackKeys[kBob].size(), 1u);
  EXPECT_NE(server.fallbackKeys[kBob].begin()->first, fallbackId);
  got = bob.sync();
  ASSERT_EQ(got.roomKeys.size(), 1u);
  EXPECT_EQ(decryptedBody(bob.machine->decryptRoomEvent("!autre:s", fromCleo)), "moi aussi");
}

TEST(CryptoMachine, MegolmRoundTripWithTheSendingDeviceRecorded) {
  FakeKeyServer server;
  Peer ana(server, "@ana:s", "ANA"), bob(server, "@bob:s", "BOB");
  ana.pump();
  bob.pump();
  ana.share(kRoom, {"@ana:s", "@bob:s"});
  auto event = ana.send(kRoom, "$1", "bonjour");
  EXPECT_EQ(failure(bob, kRoom, event), CryptoErrorCode::MissingSession);

  bob.machine->updateTrackedUsers({"@ana:s"});
  bob.pump();
  auto got = bob.sync();
  ASSERT_EQ(got.roomKeys.size(), 1u);
  EXPECT_EQ(got.roomKeys[0].roomId, kRoom);
  auto decrypted = bob.machine->decryptRoomEvent(kRoom, event);
  EXPECT_EQ(decryptedBody(decrypted), "bonjour");
  EXPECT_EQ(decrypted.event["type"], "m.room.message");
  EXPECT_EQ(decrypted.event["event_id"], "$1");
  EXPECT_EQ(decrypted.senderDeviceId, "ANA");
  EXPECT_TRUE(decrypted.deviceKnown);
  EXPECT_FALSE(decrypted.verified);
  bob.machine->setDeviceVerified("@ana:s", "ANA", true);
  EXPECT_TRUE(bob.machine->decryptRoomEvent(kRoom, event).verified);

  // The sender reads its own message; a relation stays in the clear.
  EXPECT_EQ(decryptedBody(ana.machine->decryptRoomEvent(kRoom, event)), "bonjour");
  auto reply = ana.machine->encryptRoomEvent(
      kRoom, "m.reaction", {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$1"}, {"key", "👍"}}}});
  EXPECT_EQ(reply["m.relates_to"]["event_id"], "$1");
}

TEST(CryptoMachine, EncryptedToDeviceMessagesQueuedForOneDeviceAllArrive) {
  FakeKeyServer server;
  Peer ana(server, "@ana:s", "ANA"), bob(server, "@bob:s", "BOB");
  ana.pump();
  bob.pump();
  ana.machine->updateTrackedUsers({"@bob:s"});
  ana.pump();
  EXPECT_FALSE(ana.machine->queueEncryptedToDevice("@bob:s", "NOBODY", "m.secret.send", json::object()));
  // The first waits for a claimed session; both go out with it, neither overwriting the other.
  for (const char* id : {"un", "deux"})
    EXPECT_TRUE(ana.machine->queueEncryptedToDevice("@bob:s", "BOB", "m.secret.send", {{"request_id", id}}));
  ana.pump();
  EXPECT_TRUE(ana.machine->queueEncryptedToDevice("@bob:s", "BOB", "m.secret.send", {{"request_id", "trois"}}));
  ana.pump();
  std::vector<std::string> got;
  for (const auto& e : bob.sync().toDevice)
    if (e.event.value("type", "") == "m.secret.send") got.push_back(e.event["content"]["request_id"]);
  EXPECT_EQ(got, (std::vector<std::string>{"un", "deux", "trois"}));
}

// One Curve25519 key belongs to one device: a device published later with the key of a known
// one (another user's, another device of the same user, ours) is refused, and the first owner's
// Olm messages still come through as its own.
TEST(CryptoMachine, ACurveKeyClaimedByASecondDeviceIsRefused) {
  FakeKeyServer server;
  Peer ana(server, "@ana:s", "ANA"), bob(server, "@bob:s", "BOB");
  ana.pump();
  bob.pump();
  ana.machine->updateTrackedUsers({"@bob:s"});
  ana.pump();
  ASSERT_EQ(ana.machine->devicesOf("@bob:s").size(), 1u);

  struct Claim {
    std::string user, device, curve;
  };
  const std::vector<Claim> claims = {
      {"@mallory:s", "MAL", bob.machine->curve25519()},
      {"@bob:s", "BOB2", bob.machine->curve25519()},
      {"@mallory:s", "MAL2", ana.machine->curve25519()},
  };
  for (const auto& c : claims) {
    auto signer = OlmAccountBox::create();
    json keys = {{"user_id", c.user},
                 {"device_id", c.device},
                 {"algorithms", {kOlmAlgorithm, kMegolmAlgorithm}},
                 {"keys", {{"curve25519:" + c.device, c.curve}, {"ed25519:" + c.device, signer.ed25519()}}}};
    keys["signatures"][c.user]["ed25519:" + c.device] = signer.sign(canonicalJson(keys));
    server.deviceKeys[c.user][c.device] = keys;
    ++server.keyVersion[c.user];
  }
  ana.machine->updateTrackedUsers({"@mallory:s"});
  ana.sync();
  for (const auto& c : claims)
    for (const auto& d : ana.machine->devicesOf(c.user)) EXPECT_NE(d.deviceId, c.device) << c.device << " was taken";
  ASSERT_EQ(ana.machine->devicesOf("@bob:s").size(), 1u);

  bob.machine->updateTrackedUsers({"@ana:s"});
  bob.pump();
  ASSERT_TRUE(bob.machine->queueEncryptedToDevice("@ana:s", "ANA", "m.test", {{"n", 1}}));
  bob.pump();
  auto out = ana.sync();
  ASSERT_EQ(out.toDevice.size(), 1u);
  ASSERT_TRUE(out.toDevice[0].olm);
  EXPECT_EQ(out.toDevice[0].olm->senderDevice, "BOB");
  EXPECT_EQ(out.toDevice[0].event["sender"], "@bob:s");
}

TEST(CryptoMachine, MegolmRefusals) {
  FakeKeyServer server;
  Peer ana(server, "@ana:s", "ANA"), bob(server, "@bob:s", "BOB");
  ana.pump();
  bob.pump();
  bob.machine->updateTrackedUsers({"@ana:s", "@bob:s"});
  bob.pump();
  ana.share(kRoom, {"@ana:s", "@bob:s"});
  auto event = ana.send(kRoom, "$1", "un");
  bob.sync();
  ASSERT_EQ(decryptedBody(bob.machine->decryptRoomEvent(kRoom, event)), "un");

  // The same event again is fine (a re-read); the same index under another id is a replay.
  EXPECT_NO_THROW(bob.machine->decryptRoomEvent(kRoom, event));
  auto replay = event;
  replay["event_id"] = "$forged";
  EXPECT_EQ(failure(bob, kRoom, replay), CryptoErrorCode::Replay);

  // Another sender using ana's session; a mismatched sender key; another algorithm; junk.
  auto impostor = event;
  impostor["sender"] = "@eve:s";
  impostor["event_id"] = "$imp";
  EXPECT_EQ(failure(bob, kRoom, impostor), CryptoErrorCode::WrongRecipient);
  auto wrongKey = event;
  wrongKey["content"]["sender_key"] = bob.machine->curve25519();
  EXPECT_EQ(failure(bob, kRoom, wrongKey), CryptoErrorCode::WrongRecipient);
  auto other = event;
  other["content"]["algorithm"] = "m.megolm.v2";
  EXPECT_EQ(failure(bob, kRoom, other), CryptoErrorCode::UnsupportedAlgorithm);
  auto junk = event;
  junk["content"]["ciphertext"] = "AAAA";
  EXPECT_EQ(failure(bob, kRoom, junk), CryptoErrorCode::Olm);
  auto noSession = event;
  noSession["content"]["session_id"] = 5;
  EXPECT_EQ(failure(bob, kRoom, noSession), CryptoErrorCode::BadInput);

  // A session registered for one room whose payload names another.
  auto out = OutboundGroupSessionBox::create();
  auto exported = InboundGroupSessionBox::fromSessionKey(out.sessionKey()).exportAt(0);
  bob.machine->importRoomKeys(json::array({{{"algorithm", kMegolmAlgorithm},
                                            {"room_id", "!other:s"},
                                            {"sender_key", "mallorykey"},
                                            {"session_id", out.id()},
                                            {"session_key", exported},
                                            {"sender_claimed_keys", {{"ed25519", "x"}}}}}));
  json forged = {{"event_id", "$f"}, {"sender", "@mallory:s"}, {"type", "m.room.encrypted"},
                 {"content", {{"algorithm", kMegolmAlgorithm}, {"session_id", out.id()},
                              {"ciphertext", out.encrypt(json{{"type", "m.room.message"},
                                                              {"content", {{"body", "x"}}},
                                                              {"room_id", kRoom}}.dump())}}}};
  EXPECT_EQ(failure(bob, "!other:s", forged), CryptoErrorCode::WrongRoom);

  // A key known only from a later index cannot read earlier messages.
  auto late = OutboundGroupSessionBox::create();
  json first = {{"event_id", "$a"}, {"sender", "@mallory:s"},
                {"content", {{"algorithm", kMegolmAlgorithm}, {"session_id", late.id()},
                             {"ciphertext", late.encrypt(json{{"type", "t"}, {"content", json::object()},
                                                              {"room_id", kRoom}}.dump())}}}};
  bob.machine->importRoomKeys(json::array({{{"algorithm", kMegolmAlgorithm}, {"room_id", kRoom},
                                            {"sender_key", "k2"}, {"session_id", late.id()},
                                            {"session_key", InboundGroupSessionBox::fromSessionKey(late.sessionKey()).exportAt(1)}}}));
  EXPECT_EQ(failure(bob, kRoom, first), CryptoErrorCode::UnknownIndex);
}

TEST(CryptoMachine, RotatesAfterTheMessageCountThePeriodAndAMemberLeaving) {
  FakeKeyServer server;
  std::int64_t now = 1'000'000;
  Peer ana(server, "@ana:s", "ANA", nullptr, [&] { return now; });
  Peer bob(server, "@bob:s", "BOB"), cy(server, "@cy:s", "CY");
  for (auto* p : {&ana, &bob, &cy}) p->pump();
  const std::vector<std::string> all = {"@ana:s", "@bob:s", "@cy:s"};
  EncryptionSettings settings;
  settings.rotationPeriodMsgs = 2;
  settings.rotationPeriodMs = 60'000;
  auto sessionOf = [](const json& e) { return e["content"]["session_id"].get<std::string>(); };

  ana.share(kRoom, all, settings);
  auto e1 = ana.send(kRoom, "$1", "1");
  ana.share(kRoom, all, settings);
  auto e2 = ana.send(kRoom, "$2", "2");
  EXPECT_EQ(sessionOf(e1), sessionOf(e2));
  ana.share(kRoom, all, settings);  // two messages: a new session
  auto e3 = ana.send(kRoom, "$3", "3");
  EXPECT_NE(sessionOf(e3), sessionOf(e2));

  now += 60'000;  // the period ran out
  ana.share(kRoom, all, settings);
  auto e4 = ana.send(kRoom, "$4", "4");
  EXPECT_NE(sessionOf(e4), sessionOf(e3));

  // Cy leaves: the next message is in a session cy never gets.
  ana.share(kRoom, {"@ana:s", "@bob:s"}, settings);
  auto e5 = ana.send(kRoom, "$5", "5");
  EXPECT_NE(sessionOf(e5), sessionOf(e4));
  bob.sync();
  cy.sync();
  EXPECT_EQ(decryptedBody(bob.machine->decryptRoomEvent(kRoom, e5)), "5");
  EXPECT_EQ(decryptedBody(cy.machine->decryptRoomEvent(kRoom, e4)), "4");
  EXPECT_EQ(failure(cy, kRoom, e5), CryptoErrorCode::MissingSession);

  // Sharing again with no change sends nothing.
  const auto before = server.sentToDevice.size();
  ana.share(kRoom, {"@ana:s", "@bob:s"}, settings);
  EXPECT_EQ(server.sentToDevice.size(), before);
}

TEST(CryptoMachine, DeviceListsKeepOnlySelfSignedKeysAndRefuseAKeyChange) {
  FakeKeyServer server;
  Peer ana(server, "@ana:s", "ANA");
  RawDevice good(server, "@bob:s", "GOOD");
  ana.machine->updateTrackedUsers({"@bob:s"});
  ana.pump();
  ASSERT_EQ(ana.machine->devicesOf("@bob:s").size(), 1u);
  const auto goodEd = good.account.ed25519();

  // Forged entries: a bad signature, keys listed under another id, another user's keys.
  auto forged = server.deviceKeys["@bob:s"]["GOOD"];
  forged["keys"]["curve25519:GOOD"] = "AAAA";
  server.deviceKeys["@bob:s"]["FORGED"] = forged;
  server.deviceKeys["@bob:s"]["FORGED"]["device_id"] = "FORGED";
  server.deviceKeys["@bob:s"]["ALIAS"] = server.deviceKeys["@bob:s"]["GOOD"];
  RawDevice eve(server, "@eve:s", "EVE");
  server.deviceKeys["@bob:s"]["EVE"] = server.deviceKeys["@eve:s"]["EVE"];
  // GOOD comes back with other (validly self-signed) keys.
  RawDevice impostor(server, "@bob:s", "GOOD");
  ana.machine->markUsersOutdated({"@bob:s"});
  ana.pump();
  auto devices = ana.machine->devicesOf("@bob:s");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].deviceId, "GOOD");
  EXPECT_EQ(devices[0].ed25519, goodEd);
  EXPECT_TRUE(std::any_of(ana.log.begin(), ana.log.end(),
                          [](const std::string& l) { return l.find("other keys, refused") != std::string::npos; }));

  // A device gone from the list is gone from the machine.
  server.deviceKeys["@bob:s"].clear();
  ana.machine->markUsersOutdated({"@bob:s"});
  ana.pump();
  EXPECT_TRUE(ana.machine->devicesOf("@bob:s").empty());
}

TEST(CryptoMachine, OlmPayloadChecks) {
  FakeKeyServer server;
  Peer bob(server, "@bob:s", "BOB");
  bob.pump();
  RawDevice mallory(server, "@mallory:s", "MAL");
  bob.machine->updateTrackedUsers({"@mallory:s"});
  bob.pump();

  struct Case {
    const char* name;
    std::function<void(json&)> spoil;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"honest", [](json&) {}, true},
      {"another recipient", [](json& p) { p["recipient"] = "@cy:s"; }, false},
      {"another recipient key", [](json& p) { p["recipient_keys"]["ed25519"] = "x"; }, false},
      {"another sender", [](json& p) { p["sender"] = "@ana:s"; }, false},
      {"not the device's key", [](json& p) { p["keys"]["ed25519"] = "x"; }, false},
      {"no sender key", [](json& p) { p.erase("keys"); }, false},
      {"no content", [](json& p) { p.erase("content"); }, false},
  };
  for (const auto& c : cases) {
    auto payload = mallory.honestPayload(bob, "m.test", {{"n", c.name}});
    c.spoil(payload);
    server.inbox[{"@bob:s", "BOB"}].push_back(
        {{"type", "m.room.encrypted"}, {"sender", "@mallory:s"}, {"content", mallory.olmTo(bob, payload)}});
    auto out = bob.sync();
    EXPECT_EQ(out.toDevice.size(), c.accepted ? 1u : 0u) << c.name;
    if (c.accepted && !out.toDevice.empty()) {
      ASSERT_TRUE(out.toDevice[0].olm) << c.name;
      EXPECT_EQ(out.toDevice[0].olm->senderDevice, "MAL");
      EXPECT_EQ(out.toDevice[0].olm->senderKey, mallory.account.curve25519());
      EXPECT_FALSE(out.toDevice[0].event.contains("sender_device"));
      EXPECT_FALSE(out.toDevice[0].event.contains("sender_key"));
    }
  }

  // A message without a ciphertext for this device, and a room key sent in the clear.
  auto notForUs = mallory.olmTo(bob, mallory.honestPayload(bob, "m.test", json::object()));
  notForUs["ciphertext"] = {{"someoneelse", notForUs["ciphertext"].begin().value()}};
  server.inbox[{"@bob:s", "BOB"}].push_back({{"type", "m.room.encrypted"}, {"sender", "@mallory:s"}, {"content", notForUs}});
  server.inbox[{"@bob:s", "BOB"}].push_back(
      {{"type", "m.room_key"}, {"sender", "@mallory:s"},
       {"content", {{"algorithm", kMegolmAlgorithm}, {"room_id", kRoom}, {"session_id", "s"}, {"session_key", "k"}}}});
  auto out = bob.sync();
  EXPECT_TRUE(out.toDevice.empty());
  EXPECT_TRUE(out.roomKeys.empty());

  // Plain events dressed as decrypted ones (the fields the machine sets, put there by the server)
  // pass on as plain: nothing of them says they came over Olm.
  const json dressings[] = {
      {{"sender_key", mallory.account.curve25519()}, {"sender_device", "MAL"}},
      {{"sender_key", mallory.account.curve25519()}, {"keys", {{"ed25519", "x"}}}, {"olm", true}},
      {{"sender_device", "MAL"}},
  };
  for (const auto& dressing : dressings) {
    json event = {{"type", "m.secret.send"},
                  {"sender", "@bob:s"},
                  {"content", {{"request_id", "r"}, {"secret", "c2VjcmV0"}, {"sender_key", "k"}}}};
    event.update(dressing);
    server.inbox[{"@bob:s", "BOB"}].push_back(event);
    auto plain = bob.sync();
    ASSERT_EQ(plain.toDevice.size(), 1u) << dressing.dump();
    EXPECT_FALSE(plain.toDevice[0].olm) << dressing.dump();
  }
}

TEST(CryptoMachine, AWedgedSessionIsReplacedAndADummySent) {
  FakeKeyServer server;
  auto bobStore = std::make_shared<MemoryCryptoStore>();
  Peer ana(server, "@ana:s", "ANA"), bob(server, "@bob:s", "BOB", bobStore);
  ana.pump();
  bob.pump();
  const MemoryCryptoStore snapshot = *bobStore;  // bob before any session
  ana.machine->updateTrackedUsers({"@bob:s"});
  bob.machine->updateTrackedUsers({"@ana:s"});
  ana.pump();
  bob.pump();
  ana.share(kRoom, {"@bob:s"});
  bob.sync();
  bob.share(kRoom, {"@ana:s"});  // bob answers through the same session: ana's turns to normal messages
  ana.sync();

  // Bob comes back from the old state: ana's next Olm message is undecryptable for him.
  *bobStore = snapshot;
  Peer bob2(server, "@bob:s", "BOB", bobStore);
  bob2.seenVersions = bob.seenVersions;
  bob2.machine->updateTrackedUsers({"@ana:s"});
  bob2.pump();
  ana.machine->discardRoomKey(kRoom);
  ana.share(kRoom, {"@bob:s"});
  auto event = ana.send(kRoom, "$1", "après");
  auto out = bob2.sync();  // refused, then a new session and an m.dummy go out
  EXPECT_TRUE(out.roomKeys.empty());
  EXPECT_EQ(failure(bob2, kRoom, event), CryptoErrorCode::MissingSession);
  auto dummy = ana.sync();
  ASSERT_EQ(dummy.toDevice.size(), 1u);
  EXPECT_EQ(dummy.toDevice[0].event["type"], "m.dummy");

  // Ana's next key reaches bob through the new session.
  ana.machine->discardRoomKey(kRoom);
  ana.share(kRoom, {"@bob:s"});
  auto again = ana.send(kRoom, "$2", "encore");
  bob2.sync();
  EXPECT_EQ(decryptedBody(bob2.machine->decryptRoomEvent(kRoom, again)), "encore");
}

TEST(CryptoMachine, KeyRequestsAreAnsweredOnlyForOwnVerifiedDevicesOrWhoHadTheSession) {
  FakeKeyServer server;
  auto bobStore = std::make_shared<MemoryCryptoStore>();
  Peer ana(server, "@ana:s", "ANA"), bob(server, "@bob:s", "BOB", bobStore), eve(server, "@eve:s", "EVE");
  for (auto* p : {&ana, &bob, &eve}) p->pump();
  bob.machine->updateTrackedUsers({"@ana:s"});
  bob.pump();
  const MemoryCryptoStore bobBefore = *bobStore;

  ana.share(kRoom, {"@ana:s", "@bob:s"});
  auto first = ana.send(kRoom, "$1", "un");
  auto second = ana.send(kRoom, "$2", "deux");
  bob.sync();
  const auto sessionId = first["content"]["session_id"].get<std::string>();

  // Bob loses the session (restored from before), asks, and ana answers from the index he had.
  *bobStore = bobBefore;
  Peer bobAgain(server, "@bob:s", "BOB", bobStore);
  bobAgain.seenVersions = bob.seenVersions;
  bobAgain.pump();
  EXPECT_TRUE(bobAgain.machine->requestRoomKey(kRoom, sessionId, ana.machine->curve25519(), "@ana:s", "ANA"));
  EXPECT_FALSE(bobAgain.machine->requestRoomKey(kRoom, sessionId, ana.machine->curve25519(), "@ana:s", "ANA"));
  bobAgain.pump();
  ana.sync();
  auto got = bobAgain.sync();
  ASSERT_EQ(got.roomKeys.size(), 1u);
  auto d = bobAgain.machine->decryptRoomEvent(kRoom, second);
  EXPECT_EQ(decryptedBody(d), "deux");
  EXPECT_TRUE(d.forwarded);
  // The answered request was cancelled with the other devices.
  EXPECT_EQ(server.sentToDevice.back()["messages"]["@bob:s"]["*"]["action"], "request_cancellation");

  // Eve never held the session: her request is not answered.
  const auto sent = server.sentToDevice.size();
  server.inbox[kAna].push_back(
      {{"type", "m.room_key_request"}, {"sender", "@eve:s"},
       {"content", {{"action", "request"}, {"requesting_device_id", "EVE"}, {"request_id", "r1"},
                    {"body", {{"algorithm", kMegolmAlgorithm}, {"room_id", kRoom}, {"session_id", sessionId},
                              {"sender_key", ana.machine->curve25519()}}}}}});
  ana.machine->updateTrackedUsers({"@eve:s"});
  ana.pump();
  ana.sync();
  EXPECT_EQ(server.sentToDevice.size(), sent);
}

TEST(CryptoMachine, ForwardedKeysOnlyFromOwnVerifiedDevicesOrInAnswer) {
  FakeKeyServer server;
  Peer ana(server, "@ana:s", "ANA"), ana2(server, "@ana:s", "ANA2"), bob(server, "@bob:s", "BOB");
  for (auto* p : {&ana, &ana2, &bob}) p->pump();
  for (auto* p : {&ana, &ana2, &bob}) {
    p->machine->updateTrackedUsers({"@ana:s", "@bob:s"});
    p->pump();
  }
  // Bob's session, read by ana's first device only.
  bob.share(kRoom, {"@bob:s", "@ana:s"});
  auto event = bob.send(kRoom, "$1", "secret");
  ana.sync();
  ana2.sync();
  const auto sessionId = event["content"]["session_id"].get<std::string>();
  (void)sessionId;
  // ana2 missed it (as if it logged in later): drop its copy by using a fresh device.
  Peer ana3(server, "@ana:s", "ANA3");
  ana3.pump();
  for (auto* p : {&ana, &bob}) {
    p->machine->markUsersOutdated({"@ana:s"});
    p->pump();
  }
  ana3.machine->updateTrackedUsers({"@ana:s", "@bob:s"});
  ana3.pump();

  // Unverified own device: ana does not answer.
  ASSERT_TRUE(ana3.machine->requestRoomKey(kRoom, sessionId, bob.machine->curve25519(), "", ""));
  ana3.pump();
  ana.sync();
  ana3.sync();
  EXPECT_EQ(failure(ana3, kRoom, event), CryptoErrorCode::MissingSession);

  // Once verified, the next request is answered from the first known index.
  ana.machine->setDeviceVerified("@ana:s", "ANA3", true);
  server.inbox[kAna].push_back(
      {{"type", "m.room_key_request"}, {"sender", "@ana:s"},
       {"content", {{"action", "request"}, {"requesting_device_id", "ANA3"}, {"request_id", "again"},
                    {"body", {{"algorithm", kMegolmAlgorithm}, {"room_id", kRoom}, {"session_id", sessionId},
                              {"sender_key", bob.machine->curve25519()}}}}}});
  ana.sync();
  ana3.sync();
  EXPECT_EQ(decryptedBody(ana3.machine->decryptRoomEvent(kRoom, event)), "secret");

  // An unasked forward from another user's device is refused.
  auto out = OutboundGroupSessionBox::create();
  auto forwarded = json{{"algorithm", kMegolmAlgorithm}, {"room_id", kRoom}, {"sender_key", "k"},
                        {"session_id", out.id()},
                        {"session_key", InboundGroupSessionBox::fromSessionKey(out.sessionKey()).exportAt(0)},
                        {"sender_claimed_ed25519_key", "e"}, {"forwarding_curve25519_key_chain", json::array()}};
  bob.machine->discardRoomKey("!x:s");
  server.inbox[{"@ana:s", "ANA3"}].clear();
  // Bob sends it through a real Olm session (via the machine's key answer path is not possible:
  // encrypt by hand with a raw device of bob).
  RawDevice rawBob(server, "@bob:s", "RAW");
  ana3.machine->markUsersOutdated({"@bob:s"});
  ana3.pump();
  server.inbox[{"@ana:s", "ANA3"}].push_back(
      {{"type", "m.room.encrypted"}, {"sender", "@bob:s"},
       {"content", rawBob.olmTo(ana3, rawBob.honestPayload(ana3, "m.forwarded_room_key", forwarded))}});
  auto refused = ana3.sync();
  EXPECT_TRUE(refused.roomKeys.empty());
  EXPECT_FALSE(ana3.machine->hasInboundSession(kRoom, out.id()));
}

TEST(CryptoMachine, EncryptionSettingsFromTheRoomState) {
  struct Case {
    json content;
    std::int64_t ms, msgs;
  };
  const std::vector<Case> cases = {
      {json::object(), 604'800'000, 100},
      {{{"rotation_period_ms", 3600000}, {"rotation_period_msgs", 10}}, 3600000, 10},
      {{{"rotation_period_ms", "1"}, {"rotation_period_msgs", -5}}, 604'800'000, 100},
      {{{"rotation_period_ms", 1.5}, {"rotation_period_msgs", json::array()}}, 604'800'000, 100},
      {"not an object", 604'800'000, 100},
  };
  for (const auto& c : cases) {
    auto s = EncryptionSettings::fromContent(c.content);
    EXPECT_EQ(s.rotationPeriodMs, c.ms) << c.content;
    EXPECT_EQ(s.rotationPeriodMsgs, c.msgs) << c.content;
  }
}

TEST(CryptoMachine, NoSendBeforeTheKeyIsShared) {
  FakeKeyServer server;
  Peer ana(server, "@ana:s", "ANA");
  try {
    ana.machine->encryptRoomEvent(kRoom, "m.room.message", json::object());
    FAIL();
  } catch (const CryptoError& e) {
    EXPECT_EQ(e.code(), CryptoErrorCode::NoOutboundSession);
  }
}

TEST(CryptoMachine, HostileAnswersAndToDeviceEventsNeverThrow) {
  FakeKeyServer server;
  Peer ana(server, "@ana:s", "ANA");
  ana.pump();
  ana.machine->updateTrackedUsers({"@bob:s"});
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  const std::vector<json> answers = {
      json(), json::array(), "text", 5,
      {{"device_keys", "x"}},
      {{"device_keys", {{"@bob:s", 5}}}},
      {{"device_keys", {{"@bob:s", {{"D", "x"}}}}}},
      {{"device_keys", {{"@bob:s", {{"D", {{"user_id", 1}, {"device_id", json::array()}, {"keys", "k"}}}}}}}},
      {{"device_keys", {{"@bob:s", {{"D", {{"user_id", "@bob:s"}, {"device_id", "D"}, {"keys", {{"ed25519:D", 1}}},
                                          {"signatures", "s"}}}}}}}},
      {{"one_time_keys", {{"@bob:s", {{"D", json::array()}}}}}},
      {{"one_time_keys", {{"@bob:s", {{"D", {{"signed_curve25519:A", "k"}}}}}}}},
      {{"one_time_key_counts", {{"signed_curve25519", "many"}}}},
      json::parse(deep),
  };
  for (const auto& answer : answers) {
    for (auto& r : ana.machine->outgoingRequests()) EXPECT_NO_THROW(ana.machine->markRequestAsSent(r.id, answer));
    if (auto claim = ana.machine->missingSessions({"@bob:s"})) {
      EXPECT_NO_THROW(ana.machine->markRequestAsSent(claim->id, answer));
    }
    ana.machine->markUsersOutdated({"@bob:s"});
  }
  EXPECT_TRUE(ana.machine->devicesOf("@bob:s").empty());

  const std::vector<json> events = {
      json(), json::array(), {{"type", 5}},
      {{"type", "m.room.encrypted"}, {"sender", "@bob:s"}, {"content", "x"}},
      {{"type", "m.room.encrypted"}, {"sender", "@bob:s"}, {"content", {{"algorithm", kOlmAlgorithm}}}},
      {{"type", "m.room.encrypted"}, {"sender", "@bob:s"},
       {"content", {{"algorithm", kOlmAlgorithm}, {"sender_key", "k"},
                    {"ciphertext", {{ana.machine->curve25519(), {{"type", "0"}, {"body", 5}}}}}}}},
      {{"type", "m.room.encrypted"}, {"sender", "@bob:s"},
       {"content", {{"algorithm", kOlmAlgorithm}, {"sender_key", "k"},
                    {"ciphertext", {{ana.machine->curve25519(), {{"type", 0}, {"body", "AAAA"}}}}}}}},
      {{"type", "m.room.encrypted"}, {"sender", "@bob:s"},
       {"content", {{"algorithm", kOlmAlgorithm}, {"sender_key", "k"},
                    {"ciphertext", {{ana.machine->curve25519(), {{"type", 1}, {"body", std::string(100000, 'A')}}}}}}}},
      {{"type", "m.room_key_request"}, {"sender", "@bob:s"}, {"content", {{"action", 1}}}},
      {{"type", "m.room_key_request"}, {"sender", "@bob:s"},
       {"content", {{"action", "request"}, {"requesting_device_id", "D"}, {"request_id", "r"}, {"body", "x"}}}},
      {{"type", "m.room_key_request"}, {"sender", "@bob:s"},
       {"content", {{"action", "request"}, {"requesting_device_id", "D"}, {"request_id", "r"},
                    {"body", {{"room_id", json::array()}, {"session_id", "s"}}}}}},
  };
  SyncCryptoInput input;
  input.toDevice = events;
  input.changedUsers = {"@nobody:s"};
  input.signedCurve25519Count = -5;
  SyncCryptoOutput out;
  EXPECT_NO_THROW(out = ana.machine->receiveSyncChanges(input));
  EXPECT_TRUE(out.roomKeys.empty());
  for (const auto& e : out.toDevice) EXPECT_NE(e.event.value("type", ""), "m.room.encrypted");
}

TEST(CryptoMachine, RoomsDecryptOnSeveralThreadsAndAReplayIsCaughtAcrossThem) {
  MemoryCryptoStore store;
  OlmMachine machine("@me:s", "ME", store, std::string(32, 'k'));
  constexpr int kRooms = 6, kEvents = 40;
  std::vector<std::vector<json>> rooms(kRooms);
  json keys = json::array();
  for (int r = 0; r < kRooms; ++r) {
    auto out = OutboundGroupSessionBox::create();
    const std::string room = "!r" + std::to_string(r) + ":s";
    keys.push_back({{"algorithm", kMegolmAlgorithm}, {"room_id", room}, {"sender_key", "k" + std::to_string(r)},
                    {"session_id", out.id()},
                    {"session_key", InboundGroupSessionBox::fromSessionKey(out.sessionKey()).exportAt(0)}});
    for (int e = 0; e < kEvents; ++e)
      rooms[r].push_back({{"event_id", "$" + std::to_string(r) + "_" + std::to_string(e)}, {"sender", "@u:s"},
                          {"content", {{"algorithm", kMegolmAlgorithm}, {"session_id", out.id()},
                                       {"ciphertext", out.encrypt(json{{"type", "m.room.message"},
                                                                       {"content", {{"body", std::to_string(e)}}},
                                                                       {"room_id", room}}.dump())}}}});
  }
  machine.importRoomKeys(keys);
  // The last room twice, under other event ids: each message index is read once only.
  auto replayed = rooms.back();
  for (auto& e : replayed) e["event_id"] = e["event_id"].get<std::string>() + "bis";
  std::vector<std::vector<DecryptOutcome>> results(kRooms + 1);
  std::vector<std::thread> threads;
  for (int r = 0; r <= kRooms; ++r)
    threads.emplace_back([&, r] {
      const std::string room = "!r" + std::to_string(std::min(r, kRooms - 1)) + ":s";
      results[r] = machine.decryptRoomEvents(room, r < kRooms ? rooms[r] : replayed);
    });
  for (auto& t : threads) t.join();
  for (int r = 0; r < kRooms - 1; ++r)
    for (int e = 0; e < kEvents; ++e) {
      ASSERT_TRUE(results[r][e].event) << r << " " << e;
      EXPECT_EQ(results[r][e].event->event["content"]["body"], std::to_string(e));
    }
  for (int e = 0; e < kEvents; ++e) {
    const bool first = results[kRooms - 1][e].event.has_value(), second = results[kRooms][e].event.has_value();
    EXPECT_NE(first, second) << e;
    const auto& failed = first ? results[kRooms][e] : results[kRooms - 1][e];
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code(), CryptoErrorCode::Replay);
  }
}
