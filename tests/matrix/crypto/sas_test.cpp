// Short authentication string verification between two flows: to-device and in a room, each
// side starting; both show the same emoji and numbers and end with each other's keys proved.
// Every refusal ends the flow with the protocol's cancellation code.

#include <gtest/gtest.h>

#include <deque>

#include "matrix/crypto/codec.h"
#include "matrix/crypto/olm.h"
#include "matrix/crypto/sas.h"

namespace brelo::matrix::crypto {
namespace {

using nlohmann::json;

// Runs the emoji, number and QR verification flows without a server. Side holds one user's keys,
// and Pair joins two flows with a queue that hands each message to the other flow and queues its
// answers until nothing is left. The tamper hook sees every queued message before delivery, so a
// test can record or alter it. A flow is taken through ready and start to showing, then each side
// confirms; the tests read the outcome from the flow's state. Time is a plain number passed in, so
// timeouts need no waiting.
TEST(Sas, EmojiAndDecimalsFromBytes) {
  const std::string bytes("\x12\x34\x56\x78\x9a\xbc", 6);
  // Seven groups of six bits from the top: 000100 = 4, 100011 = 35, 010001 = 17 and so on. That
  // uses 42 of the 48 bits; the last six are ignored.
  EXPECT_EQ(sasEmojiIndexes(bytes), (std::array<int, 7>{4, 35, 17, 22, 30, 9, 42}));
  // Three groups of 13 bits, each plus 1000: 0001001000110 is 582, shown as 1582. The 39 bits fit
  // in five bytes, with one bit left over.
  EXPECT_EQ(sasDecimals(bytes), (std::array<int, 3>{1582, 5441, 8245}));
  EXPECT_EQ(sasEmojiIndexes(std::string(6, '\xff')), (std::array<int, 7>{63, 63, 63, 63, 63, 63, 63}));
  // The largest group is 8191, giving 9191, and the smallest is 0, giving 1000, so each number has
  // exactly four digits.
  EXPECT_EQ(sasDecimals(std::string(5, '\xff')), (std::array<int, 3>{9191, 9191, 9191}));
  EXPECT_EQ(sasDecimals(std::string(5, '\0')), (std::array<int, 3>{1000, 1000, 1000}));
  EXPECT_STREQ(sasEmojiTable()[0].emoji, "🐶");
  EXPECT_STREQ(sasEmojiTable()[0].nameFr, "Chien");
  EXPECT_STREQ(sasEmojiTable()[63].name, "Pin");
}

// One user's device with its keys. The account is a member initialiser, so it exists before the
// constructor body reads its Ed25519 key.
struct Side {
  OlmAccountBox account = OlmAccountBox::create();
  VerificationSelf self;
  std::string masterKey;
  Side(std::string user, std::string device) {
    // Only a well-formed Ed25519 public key is needed here, so it comes from an account that is
    // then dropped.
    masterKey = OlmAccountBox::create().ed25519();
    self = {std::move(user), std::move(device), account.ed25519(), masterKey};
  }
  // Answers for the two keys the other side can prove: the device key under its device id, the
  // master key under its own value. The lookup holds a reference, so `other` must outlive every
  // flow that uses it; Pair declares its sides before its flows for that reason.
  TheirKeyLookup keysOf(const Side& other) const {
    return [&other](const std::string& keyId) -> std::optional<std::string> {
      if (keyId == "ed25519:" + other.self.deviceId) return other.self.ed25519;
      if (keyId == "ed25519:" + other.masterKey) return other.masterKey;
      return std::nullopt;
    };
  }
};

// Two flows and the messages between them; a hook may change a message on its way.
struct Pair {
  Side alice{"@alice:s", "ALICE"};
  Side bob{"@bob:s", "BOB"};
  // Built in the constructor body, since the second flow needs the request made there. `b` stays
  // empty if fromRequest refuses that request, so it must be set before run or readyAndStart uses
  // it.
  std::optional<SasVerification> a, b;
  std::function<void(const std::string& from, VerificationOutgoing&)> tamper;
  // The clock in milliseconds for both flows; a test moves it forward by hand.
  std::int64_t now = 1'000'000;
  bool inRoom = false;

  explicit Pair(bool inRoom) : inRoom(inRoom) {
    const std::string flow = inRoom ? "$request" : "txn1";
    // The request goes straight into fromRequest, not through run, so the tamper hook never sees
    // it and it is missing from recorded message lists.
    auto request = SasVerification::requestContent(alice.self, bob.self.userId, flow, inRoom, now);
    a = SasVerification::requested(alice.self, bob.self.userId, flow, inRoom, alice.keysOf(bob), now);
    b = SasVerification::fromRequest(bob.self, alice.self.userId, request.content, flow, inRoom, bob.keysOf(alice), now);
  }
  // Delivers messages back and forth until none are left.
  void run(std::vector<VerificationOutgoing> fromA, std::vector<VerificationOutgoing> fromB) {
    // The flag says whether Alice sent the message. One first-in, first-out queue keeps each
    // side's messages in the order they were sent.
    std::deque<std::pair<bool, VerificationOutgoing>> queue;
    for (auto& m : fromA) queue.emplace_back(true, std::move(m));
    for (auto& m : fromB) queue.emplace_back(false, std::move(m));
    // The cap of 50 deliveries ends the test even if two flows kept answering each other for ever.
    for (int i = 0; i < 50 && !queue.empty(); ++i) {
      auto [fromAlice, message] = std::move(queue.front());
      queue.pop_front();
      // Runs before delivery, so the receiver gets the altered message while the sender still
      // holds what it really sent. That gap is what the tampering tests rely on.
      if (tamper) tamper(fromAlice ? "alice" : "bob", message);
      auto& to = fromAlice ? *b : *a;
      for (auto& m : to.receive(message.type, message.content, fromAlice ? alice.self.userId : bob.self.userId, now))
        queue.emplace_back(!fromAlice, std::move(m));
    }
  }
  // Takes both flows from the request to the point where, if nothing was tampered with, each shows
  // its emoji. Only the chosen side's startSas is called, and it must come after the ready has
  // been delivered.
  void readyAndStart(bool aliceStarts) {
    run({}, b->accept());
    run(aliceStarts ? a->startSas() : std::vector<VerificationOutgoing>{},
        aliceStarts ? std::vector<VerificationOutgoing>{} : b->startSas());
  }
};

// Null when the flow is in another state. The pointer looks into the flow's own state, so fetch it
// again after any step that may change that state.
template <class T>
const T* as(const SasVerification& v) {
  return std::get_if<T>(&v.state());
}

TEST(Sas, BothWaysToDeviceAndInRoom) {
  for (bool inRoom : {false, true})
    for (bool aliceStarts : {true, false}) {
      SCOPED_TRACE(std::string(inRoom ? "in room" : "to-device") + (aliceStarts ? ", requester starts" : ", other starts"));
      Pair p(inRoom);
      ASSERT_TRUE(p.b);
      std::vector<std::string> types;
      // Changes nothing here: it records the types and checks that each message names its flow, by
      // relation in a room and by transaction id to-device.
      p.tamper = [&](const std::string&, VerificationOutgoing& m) {
        types.push_back(m.type);
        if (inRoom) {
          EXPECT_EQ(m.content["m.relates_to"]["event_id"], "$request");
        } else {
          EXPECT_EQ(m.content["transaction_id"], "txn1");
        }
      };
      p.readyAndStart(aliceStarts);
      auto* sa = as<SasShowing>(*p.a);
      auto* sb = as<SasShowing>(*p.b);
      ASSERT_TRUE(sa && sb);
      EXPECT_EQ(sa->emoji, sb->emoji);
      EXPECT_EQ(sa->decimals, sb->decimals);
      // Alice's confirmation alone must not finish her flow, as she has not yet received Bob's
      // MACs.
      p.run(p.a->confirm(), {});
      EXPECT_TRUE(as<SasShowing>(*p.a));  // waits for Bob's confirmation
      p.run({}, p.b->confirm());
      auto* da = as<VerificationDone>(*p.a);
      auto* db = as<VerificationDone>(*p.b);
      ASSERT_TRUE(da && db);
      EXPECT_EQ(da->verifiedKeyIds.size(), 2u);  // Bob's device and master keys
      EXPECT_NE(std::find(db->verifiedKeyIds.begin(), db->verifiedKeyIds.end(), "ed25519:ALICE"),
                db->verifiedKeyIds.end());
      // One from each side; a count of types alone also catches a done sent twice.
      EXPECT_EQ(std::count(types.begin(), types.end(), "m.key.verification.done"), 2);
    }
}

// The MAC method the accepter takes: .v2 whenever the start offers it, the older
// hkdf-hmac-sha256 (libolm's first base64) when that is all it offers, as older clients do.
// (A whole flow on the older method runs against such a client in the interop tests: a start
// changed on its way here no longer matches the starter's commitment.)
TEST(Sas, TheOlderMacIsTakenOnlyWhenItIsAllTheStartOffers) {
  struct Case {
    std::vector<std::string> offered;  // nothing: as our start writes it
    const char* chosen;
  };
  const Case cases[] = {
      {{}, "hkdf-hmac-sha256.v2"},
      {{"hkdf-hmac-sha256"}, "hkdf-hmac-sha256"},
      {{"hkdf-hmac-sha256", "hkdf-hmac-sha256.v2"}, "hkdf-hmac-sha256.v2"},
      {{"hmac-sha256", "hkdf-hmac-sha256"}, "hkdf-hmac-sha256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    Pair p(false);
    std::optional<std::string> accepted;
    // Alice's start is checked before it is altered, so the first assertion covers what our own
    // code offers in every case.
    p.tamper = [&](const std::string& who, VerificationOutgoing& m) {
      if (who == "alice" && m.type == "m.key.verification.start") {
        EXPECT_EQ(m.content["message_authentication_codes"], json({"hkdf-hmac-sha256.v2", "hkdf-hmac-sha256"}));
        if (!c.offered.empty()) m.content["message_authentication_codes"] = c.offered;
      }
      if (who == "bob" && m.type == "m.key.verification.accept")
        accepted = m.content.value("message_authentication_code", "");
    };
    p.readyAndStart(true);
    // Stays empty if Bob never sends an accept, and then the comparison fails. With an altered
    // start this is the last useful point, since the flow cannot pass the commitment check
    // afterwards.
    EXPECT_EQ(accepted, c.chosen);
    if (c.offered.empty()) {  // untouched: the flow goes on to the end
      p.run(p.a->confirm(), {});
      p.run({}, p.b->confirm());
      EXPECT_TRUE(as<VerificationDone>(*p.a));
      EXPECT_TRUE(as<VerificationDone>(*p.b));
    }
  }
}

TEST(Sas, QrCodeShownScannedAndReciprocated) {
  for (bool inRoom : {false, true}) {
    SCOPED_TRACE(inRoom ? "in room" : "to-device");
    Pair p(inRoom);
    p.run({}, p.b->accept());
    ASSERT_TRUE(as<VerificationReady>(*p.a));
    // Bob shows; Alice scans.
    QrExpectation bobSees{p.a->flowId(), p.bob.masterKey, p.bob.self.ed25519, p.alice.masterKey, "", false};
    QrExpectation aliceSees{p.a->flowId(), p.alice.masterKey, p.alice.self.ed25519, p.bob.masterKey, "", false};
    auto shown = p.b->showQr(bobSees);
    ASSERT_TRUE(shown);
    int size = 0;
    auto image = renderQrImage(drawQrCode(shown->encode()), 3, size);
    auto read = readQrCode(image, size, size);
    ASSERT_TRUE(read);
    std::vector<std::string> sent;
    p.tamper = [&](const std::string& from, VerificationOutgoing& m) { sent.push_back(from + " " + m.type); };
    // Scanning checks the code and sends the start that carries its secret. Bob then knows he was
    // scanned, but neither side is done until he confirms.
    p.run(p.a->scanQr(*read, aliceSees), {});
    EXPECT_TRUE(as<QrReciprocated>(*p.b));
    EXPECT_TRUE(as<QrScanned>(*p.a));  // not done before Bob confirms
    p.run({}, p.b->confirm());
    // Alice's done follows Bob's: a done before his confirmation would be out of place for him.
    EXPECT_EQ(sent, (std::vector<std::string>{"alice m.key.verification.start", "bob m.key.verification.done",
                                              "alice m.key.verification.done"}));
    auto* da = as<VerificationDone>(*p.a);
    auto* db = as<VerificationDone>(*p.b);
    ASSERT_TRUE(da && db);
    // Between two users a code proves the master key alone, whereas the emoji flow above also
    // proves the device key.
    EXPECT_EQ(da->verifiedKeyIds, std::vector<std::string>{"ed25519:" + p.bob.masterKey});
    EXPECT_EQ(db->verifiedKeyIds, std::vector<std::string>{"ed25519:" + p.alice.masterKey});
  }
  // A code of another user, and a reciprocation with another secret, end with m.key_mismatch.
  {
    Pair p(false);
    p.run({}, p.b->accept());
    QrExpectation aliceSees{"txn1", p.alice.masterKey, p.alice.self.ed25519, p.bob.masterKey, "", false};
    // The flow id and Alice's key are right, so only the stranger's key in first place can cause
    // the refusal.
    auto mallory = QrVerificationData::create(QrVerificationData::OtherUser, "txn1",
                                              OlmAccountBox::create().ed25519(), p.alice.masterKey);
    p.b->showQr({"txn1", p.bob.masterKey, p.bob.self.ed25519, p.alice.masterKey, "", false});
    // Alice refuses the code herself, and run carries her cancel to Bob, which is why his flow
    // ends with the same code.
    p.run(p.a->scanQr(mallory.encode(), aliceSees), {});
    ASSERT_TRUE(as<VerificationCancelled>(*p.a) && as<VerificationCancelled>(*p.b));
    EXPECT_EQ(as<VerificationCancelled>(*p.b)->code, cancel::kKeyMismatch);
  }
  {
    Pair p(false);
    p.run({}, p.b->accept());
    auto shown = p.b->showQr({"txn1", p.bob.masterKey, p.bob.self.ed25519, p.alice.masterKey, "", false});
    ASSERT_TRUE(shown);
    auto forged = *shown;
    forged.sharedSecret = std::string(16, 'f');
    // The start is written by hand and queued as if Alice had sent it; her own flow scanned
    // nothing. Bob compares the secret, refuses, and his cancel ends her flow as well.
    p.run({{"m.key.verification.start", [&] {
              auto c = reciprocateStart("ALICE", forged);
              c["transaction_id"] = "txn1";
              return c;
            }()}},
          {});
    ASSERT_TRUE(as<VerificationCancelled>(*p.b));
    EXPECT_EQ(as<VerificationCancelled>(*p.b)->code, cancel::kKeyMismatch);
    EXPECT_EQ(as<VerificationCancelled>(*p.a)->code, cancel::kKeyMismatch);
  }
}

TEST(Sas, RefusalsEndWithTheirCode) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> run;
    const char* code;
  };
  // Installs a hook that alters every message of that type from that side. It captures by copy
  // because it stays in the Pair after this call has returned.
  auto tamperOnce = [](Pair& p, const char* from, const char* type, std::function<void(json&)> change) {
    p.tamper = [=](const std::string& who, VerificationOutgoing& m) {
      if (who == from && m.type == type) change(m.content);
    };
  };
  const std::vector<Case> cases = {
      {"MAC of a key changed",
       [&](Pair& p) {
         tamperOnce(p, "bob", "m.key.verification.mac", [](json& c) {
           // The replacement is valid base64 of 32 bytes, so it fails when the MACs are compared
           // and not for its form.
           for (auto& [id, mac] : c["mac"].items()) mac = base64Encode(std::string(32, 'x'));
         });
         p.readyAndStart(true);
         // Alice has not confirmed, yet she checks Bob's MACs as they arrive and cancels at once.
         p.run({}, p.b->confirm());
       },
       cancel::kKeyMismatch},
      {"key list MAC changed",
       [&](Pair& p) {
         // The MACs that remain are still right. What fails is the separate MAC over the list of
         // key ids, which shows that an entry is missing.
         tamperOnce(p, "bob", "m.key.verification.mac", [](json& c) { c["mac"].erase(c["mac"].begin()); });
         p.readyAndStart(true);
         p.run({}, p.b->confirm());
       },
       cancel::kKeyMismatch},
      {"commitment changed",
       [&](Pair& p) {
         // The accept commits Bob to his key before he sees Alice's. She can test the commitment
         // only when his key arrives, so the cancel comes one step later than the change.
         tamperOnce(p, "bob", "m.key.verification.accept",
                    [](json& c) { c["commitment"] = base64Encode(std::string(32, 'c')); });
         p.readyAndStart(true);
       },
       cancel::kMismatchedCommitment},
      {"another method",
       [&](Pair& p) {
         tamperOnce(p, "alice", "m.key.verification.start", [](json& c) { c["method"] = "m.other.v1"; });
         p.readyAndStart(true);
       },
       cancel::kUnknownMethod},
      {"no common MAC",
       [&](Pair& p) {
         tamperOnce(p, "alice", "m.key.verification.start",
                    [](json& c) { c["message_authentication_codes"] = {"hmac-sha256"}; });
         p.readyAndStart(true);
       },
       cancel::kUnknownMethod},
      {"a key before the accept",
       [&](Pair& p) {
         p.run({}, p.b->accept());
         // Bob's key reaches Alice when she is merely ready: no start has been sent, so the key
         // has no place in the flow.
         p.run({}, {{"m.key.verification.key", {{"transaction_id", "txn1"}, {"key", base64Encode(std::string(32, 'k'))}}}});
       },
       cancel::kUnexpectedMessage},
      {"a key that is not a key",
       [&](Pair& p) {
         tamperOnce(p, "alice", "m.key.verification.key", [](json& c) { c["key"] = "court"; });
         p.readyAndStart(true);
       },
       cancel::kInvalidMessage},
      {"ten minutes without a step",
       [&](Pair& p) {
         p.readyAndStart(true);
         // Exactly the limit, so a flow expires on reaching it and not only after passing it. Only
         // Alice's clock is checked; Bob learns of it from her cancel.
         p.now += kVerificationTimeoutMs;
         p.run(p.a->checkTimeout(p.now), {});
       },
       cancel::kTimeout},
      {"emoji that differ",
       [&](Pair& p) {
         p.readyAndStart(true);
         p.run(p.a->cancel(cancel::kMismatchedSas, "différents"), {});
       },
       cancel::kMismatchedSas},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(false);
    c.run(p);
    auto* ca = as<VerificationCancelled>(*p.a);
    auto* cb = as<VerificationCancelled>(*p.b);
    ASSERT_TRUE(ca && cb);  // both sides end, the other told by the cancel
    EXPECT_EQ(ca->code, c.code);
    EXPECT_EQ(cb->code, c.code);
    // Exactly one side must have cancelled by itself; the other holds the code it was told.
    EXPECT_NE(ca->byUs, cb->byUs);
  }
}

// What the other side offered is kept from its request (the receiver) or its ready (the
// requester), so that a screen offers only the methods both sides speak.
TEST(Sas, TheOtherSidesMethodsAreKept) {
  Pair p(false);
  ASSERT_TRUE(p.b);
  EXPECT_TRUE(p.a->theirMethods().empty());  // nothing heard yet
  const std::vector<std::string> all = {kSasMethod, kQrShowMethod, kQrScanMethod, kReciprocateMethod};
  EXPECT_EQ(p.b->theirMethods(), all);
  // A ready that offers SAS alone (and junk of the wrong type, skipped).
  json ready = {{"from_device", "BOB"}, {"methods", {kSasMethod, 42, nullptr}}, {"transaction_id", "txn1"}};
  // Given to Alice's flow directly, with Bob's own flow left out. The empty answer means that the
  // odd entries do not count as a broken message.
  EXPECT_TRUE(p.a->receive("m.key.verification.ready", ready, p.bob.self.userId, p.now).empty());
  ASSERT_TRUE(as<VerificationReady>(*p.a));
  EXPECT_EQ(p.a->theirMethods(), std::vector<std::string>{kSasMethod});
}

TEST(Sas, RequestsAndSendersRefused) {
  Side alice("@alice:s", "ALICE"), bob("@bob:s", "BOB");
  // Far enough from zero that a timestamp more than ten minutes back is still positive.
  const std::int64_t now = 50'000'000;
  auto request = SasVerification::requestContent(alice.self, bob.self.userId, "t", false, now).content;
  auto with = [&](auto change) {
    auto r = request;
    change(r);
    return r;
  };
  // Each entry spoils one field of a good request. The first is a single millisecond past the
  // limit; the second is six minutes ahead, so a sender's clock running that fast is refused too.
  const std::vector<std::pair<const char*, json>> refused = {
      {"older than ten minutes", with([&](json& r) { r["timestamp"] = now - kVerificationTimeoutMs - 1; })},
      {"from the future", with([&](json& r) { r["timestamp"] = now + 6 * 60 * 1000; })},
      {"no timestamp", with([](json& r) { r.erase("timestamp"); })},
      {"no SAS", with([](json& r) { r["methods"] = {"m.qr_code.show.v1"}; })},
      {"methods not a list", with([](json& r) { r["methods"] = "m.sas.v1"; })},
      {"no device", with([](json& r) { r.erase("from_device"); })},
  };
  for (const auto& [name, content] : refused)
    EXPECT_FALSE(SasVerification::fromRequest(bob.self, alice.self.userId, content, "t", false, {}, now)) << name;
  auto roomRequest = SasVerification::requestContent(alice.self, bob.self.userId, "$r", true, now).content;
  EXPECT_EQ(roomRequest["msgtype"], "m.key.verification.request");
  EXPECT_FALSE(SasVerification::fromRequest(alice.self, alice.self.userId, roomRequest, "$r", true, {}, now))
      << "a room request to someone else";

  // In a room, a step from a third user cancels the flow; to-device, it is ignored.
  for (bool inRoom : {true, false}) {
    auto flowRequest = SasVerification::requestContent(alice.self, bob.self.userId, "$r", inRoom, now).content;
    auto flow = SasVerification::fromRequest(bob.self, alice.self.userId, flowRequest, "$r", inRoom, {}, now);
    ASSERT_TRUE(flow);
    // The ready it returns is not needed; the call only moves the flow to the state in which a
    // start would be in place.
    flow->accept();
    // The start is in turn and names a known method, so what the flow does with it depends on the
    // sender.
    auto answer = flow->receive("m.key.verification.start", {{"method", kSasMethod}}, "@mallory:s", now);
    if (inRoom) {
      ASSERT_EQ(answer.size(), 1u);
      EXPECT_EQ(answer[0].content["code"], cancel::kUserMismatch);
    } else {
      EXPECT_TRUE(answer.empty());
      EXPECT_TRUE(std::holds_alternative<VerificationReady>(flow->state()));
    }
  }
}

}  // namespace
}  // namespace brelo::matrix::crypto
