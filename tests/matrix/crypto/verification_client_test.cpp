// Verification between our clients through the in-process homeserver: two devices of one user
// to-device (the new device ends cross-signed by the self-signing key) and two users in a room
// (the other's master key ends signed by our user-signing key); both sides show the same emoji.
// The verified device then receives the secrets over Olm; an unverified one does not.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "devserver.h"
#include "own_keys.h"
#include "kit/main_loop.h"
#include "matrix/client.h"
#include "matrix/crypto/cross_signing.h"
#include "matrix/crypto/identity.h"
#include "matrix/crypto/qr_verification.h"
#include "matrix/crypto/verification.h"

using namespace brelo;
using namespace brelo::matrix;
using namespace brelo::matrix::crypto;
using kit::runUntilDone;
using nlohmann::json;

namespace {

struct Device {
  Client client;
  MemoryCryptoStore keys;
  std::unique_ptr<CryptoSession> session;
  std::unique_ptr<CryptoIdentity> identity;
  std::unique_ptr<Verifications> verifications;
  std::vector<std::string> flows;
  Subscription changed;
  void start() {
    session = std::make_unique<CryptoSession>(client, keys, std::string(32, 'p'));
    identity = std::make_unique<CryptoIdentity>(client, *session, keys, std::string(32, 'p'));
    verifications = std::make_unique<Verifications>(client, *session, *identity);
    changed = verifications->changed.listen([this](const std::string& id) {
      if (std::find(flows.begin(), flows.end(), id) == flows.end()) flows.push_back(id);
    });
  }
};

void pumpUntil(std::vector<Device*> devices, const std::function<bool()>& ready, const char* what) {
  for (int i = 0; i < 100 && !ready(); ++i) {
    for (auto* d : devices) runUntilDone(d->client.syncOnce(10));
    for (int j = 0; j < 20; ++j) {
      while (kit::iterateMainContext(false)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_TRUE(ready()) << what;
}

template <class T>
const T* stateOf(Device& d, const std::string& flowId) {
  auto* sas = d.verifications->flow(flowId);
  return sas ? std::get_if<T>(&sas->state()) : nullptr;
}

json query(Client& c, const std::string& userId) {
  Request r;
  r.method = "POST";
  r.path = "/_matrix/client/v3/keys/query";
  r.endpoint = "keys/query";
  r.body = json{{"device_keys", {{userId, json::array()}}}}.dump();
  r.contentType = "application/json";
  return runUntilDone(c.transport().call(r));
}

// Waits until the device's keys are on the server: its session uploads them in the background
// from its start, and cross-signing this device needs them there.
void waitForOwnKeys(Device& d) {
  pumpUntil({&d}, [&] {
    json answer = query(d.client, d.client.userId());
    return answer["device_keys"][d.client.userId()].contains(d.client.deviceId());
  }, "the device's keys uploaded");
}

// Runs a flow from request to done: `a` asked, `b` accepts, `a` starts; both confirm.
void verify(Device& a, Device& b, const std::string& flowId) {
  pumpUntil({&a, &b}, [&] { return b.verifications->flow(flowId) != nullptr; }, "the request to arrive");
  runUntilDone(b.verifications->accept(flowId));
  pumpUntil({&a, &b}, [&] { return stateOf<VerificationReady>(a, flowId) != nullptr; }, "ready");
  runUntilDone(a.verifications->startSas(flowId));
  pumpUntil({&a, &b}, [&] { return stateOf<SasShowing>(a, flowId) && stateOf<SasShowing>(b, flowId); }, "the emoji");
  EXPECT_EQ(stateOf<SasShowing>(a, flowId)->emoji, stateOf<SasShowing>(b, flowId)->emoji);
  runUntilDone(a.verifications->confirm(flowId));
  runUntilDone(b.verifications->confirm(flowId));
  pumpUntil({&a, &b},
            [&] { return stateOf<VerificationDone>(a, flowId) && stateOf<VerificationDone>(b, flowId); }, "done");
}

}  // namespace

TEST(MatrixVerification, OwnDevicesToDeviceSecretsAndAnotherUserInARoom) {
  devserver::Options options;
  options.registrationTokens = {"jeton"};
  auto server = devserver::Server::start(options);

  Device ana1, ana2, bob;
  runUntilDone(ana1.client.checkHomeserver(server->baseUrl()));
  runUntilDone(ana1.client.registerAccount("ana", "mot-de-passe-ana", "jeton"));
  ana1.start();
  waitForOwnKeys(ana1);
  runUntilDone(ana1.identity->createRecoveryKey());
  runUntilDone(ana2.client.checkHomeserver(server->baseUrl()));
  runUntilDone(ana2.client.login("ana", "mot-de-passe-ana"));
  ana2.start();
  runUntilDone(bob.client.checkHomeserver(server->baseUrl()));
  runUntilDone(bob.client.registerAccount("bob", "mot-de-passe-bob", "jeton"));
  bob.start();
  waitForOwnKeys(bob);
  runUntilDone(bob.identity->createRecoveryKey());
  for (auto* d : {&ana1, &ana2, &bob}) ASSERT_TRUE(brelo::testing::ownKeysOnServer(*d->session));

  // Ana's first device (which holds the identity) asks her second one.
  const auto ownFlow = runUntilDone(ana1.verifications->requestToDevice(ana1.client.userId(), ana2.client.deviceId()));
  verify(ana1, ana2, ownFlow);
  pumpUntil({&ana1, &ana2}, [&] {
    auto identity = UserIdentity::fromQuery(query(ana2.client, ana1.client.userId()), ana1.client.userId());
    auto answer = query(ana2.client, ana1.client.userId());
    return identity && identity->isDeviceCrossSigned(answer["device_keys"][ana1.client.userId()][ana2.client.deviceId()]);
  }, "the second device cross-signed");
  auto devices = ana1.session->machine().devicesOf(ana1.client.userId());
  EXPECT_TRUE(std::any_of(devices.begin(), devices.end(),
                          [&](const StoredDevice& d) { return d.deviceId == ana2.client.deviceId() && d.verified; }));

  // The verified device asks for the secrets and gets them; an unverified one gets nothing.
  EXPECT_FALSE(runUntilDone(ana2.identity->cryptoState()).connected);
  Device ana3;
  runUntilDone(ana3.client.checkHomeserver(server->baseUrl()));
  runUntilDone(ana3.client.login("ana", "mot-de-passe-ana"));
  ana3.start();
  ASSERT_TRUE(brelo::testing::ownKeysOnServer(*ana3.session));
  std::vector<std::string> received;
  auto receivedSub = ana2.identity->secretReceived.listen([&](const std::string& name) { received.push_back(name); });
  // The server sees the requests' ids (ana3 reads them too) and answers first with plain
  // m.secret.send dressed as Olm ones from the verified device: they are refused, and the
  // requests stay open for the real answers.
  std::vector<std::string> requestIds;
  auto requestsSub = ana3.session->decryptedToDevice.listen([&](const ToDeviceEvent& e) {
    if (e.event.value("type", "") == "m.secret.request" &&
        e.event["content"].value("requesting_device_id", "") == ana2.client.deviceId())
      requestIds.push_back(e.event["content"].value("request_id", ""));
  });
  runUntilDone(ana1.session->sendOutgoingRequests());
  runUntilDone(ana2.identity->requestSecrets());
  runUntilDone(ana3.identity->requestSecrets());
  pumpUntil({&ana3}, [&] { return requestIds.size() == 4; }, "ana2's four requests");
  for (const auto& id : requestIds)
    ana2.session->decryptedToDevice.emit(
        {{{"type", "m.secret.send"},
          {"sender", ana1.client.userId()},
          {"sender_key", ana1.session->machine().curve25519()},
          {"sender_device", ana1.client.deviceId()},
          {"content", {{"request_id", id}, {"secret", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"}}}},
         std::nullopt});
  EXPECT_TRUE(received.empty());
  pumpUntil({&ana1, &ana2, &ana3}, [&] { return received.size() == 4; }, "the four secrets");
  EXPECT_TRUE(runUntilDone(ana2.identity->cryptoState()).connected);
  EXPECT_FALSE(runUntilDone(ana3.identity->cryptoState()).connected);

  // Ana verifies Bob in a room they share.
  json body = {{"preset", "private_chat"}, {"invite", {bob.client.userId()}}};
  const auto roomId = runUntilDone(ana1.client.createRoom(body));
  runUntilDone(bob.client.joinRoom(roomId));
  pumpUntil({&ana1, &bob}, [&] { return ana1.client.room(roomId) && bob.client.room(roomId); }, "the room");
  const auto roomFlow = runUntilDone(ana1.verifications->requestInRoom(roomId, bob.client.userId()));
  verify(ana1, bob, roomFlow);
  pumpUntil({&ana1, &bob}, [&] {
    auto anaIdentity = UserIdentity::fromQuery(query(ana1.client, ana1.client.userId()), ana1.client.userId());
    auto bobIdentity = UserIdentity::fromQuery(query(ana1.client, bob.client.userId()), bob.client.userId());
    return anaIdentity && bobIdentity && bobIdentity->isSignedBy(*anaIdentity);
  }, "bob's master key signed by ana");

  // QR in the room: Ana shows, Bob scans an image of it; Bob then signs Ana's master key.
  const auto qrFlow = runUntilDone(ana1.verifications->requestInRoom(roomId, bob.client.userId()));
  pumpUntil({&ana1, &bob}, [&] { return bob.verifications->flow(qrFlow) != nullptr; }, "the QR request");
  runUntilDone(bob.verifications->accept(qrFlow));
  pumpUntil({&ana1, &bob}, [&] { return stateOf<VerificationReady>(ana1, qrFlow) != nullptr; }, "QR ready");
  auto modules = ana1.verifications->showQr(qrFlow);
  ASSERT_TRUE(modules);
  int size = 0;
  auto image = renderQrImage(*modules, 3, size);
  runUntilDone(bob.verifications->scanQr(qrFlow, image, size, size));
  pumpUntil({&ana1, &bob}, [&] { return stateOf<QrReciprocated>(ana1, qrFlow) != nullptr; }, "the reciprocation");
  runUntilDone(ana1.verifications->confirm(qrFlow));
  pumpUntil({&ana1, &bob}, [&] {
    return stateOf<VerificationDone>(ana1, qrFlow) && stateOf<VerificationDone>(bob, qrFlow);
  }, "QR done");
  pumpUntil({&ana1, &bob}, [&] {
    auto anaIdentity = UserIdentity::fromQuery(query(bob.client, ana1.client.userId()), ana1.client.userId());
    auto bobIdentity = UserIdentity::fromQuery(query(bob.client, bob.client.userId()), bob.client.userId());
    return anaIdentity && bobIdentity && anaIdentity->isSignedBy(*bobIdentity);
  }, "ana's master key signed by bob");

  // A refusal reaches the other side with its code.
  const auto refused = runUntilDone(ana1.verifications->requestInRoom(roomId, bob.client.userId()));
  pumpUntil({&ana1, &bob}, [&] { return bob.verifications->flow(refused) != nullptr; }, "the second request");
  runUntilDone(bob.verifications->cancel(refused, cancel::kUser));
  pumpUntil({&ana1, &bob}, [&] { return stateOf<VerificationCancelled>(ana1, refused) != nullptr; }, "the cancel");
  EXPECT_EQ(stateOf<VerificationCancelled>(ana1, refused)->code, cancel::kUser);
  EXPECT_FALSE(stateOf<VerificationCancelled>(ana1, refused)->byUs);
}

// A request to every device of a user: the first ready wins, a later ready of another device
// does not disturb the flow, and the others are told m.accepted; a decline on one device ends
// the request on the others (with its code); a request withdrawn at once ends cancelled.
TEST(MatrixVerification, RequestToAllDevicesOfAUser) {
  devserver::Options options;
  options.registrationTokens = {"jeton"};
  auto server = devserver::Server::start(options);
  Device ana1, ana2, ana3;
  runUntilDone(ana1.client.checkHomeserver(server->baseUrl()));
  runUntilDone(ana1.client.registerAccount("ana", "mot-de-passe-ana", "jeton"));
  ana1.start();
  for (auto* d : {&ana2, &ana3}) {
    runUntilDone(d->client.checkHomeserver(server->baseUrl()));
    runUntilDone(d->client.login("ana", "mot-de-passe-ana"));
    d->start();
  }
  for (auto* d : {&ana1, &ana2, &ana3}) ASSERT_TRUE(brelo::testing::ownKeysOnServer(*d->session));
  waitForOwnKeys(ana3);

  const auto flowId = runUntilDone(ana1.verifications->requestToAllDevices(ana1.client.userId()));
  pumpUntil({&ana2, &ana3}, [&] {
    return ana2.verifications->flow(flowId) && ana3.verifications->flow(flowId);
  }, "the request on both devices");
  // Both answer before the asking device hears either: the first one wins.
  runUntilDone(ana2.verifications->accept(flowId));
  runUntilDone(ana3.verifications->accept(flowId));
  pumpUntil({&ana1, &ana2, &ana3}, [&] {
    return stateOf<VerificationReady>(ana1, flowId) && stateOf<VerificationCancelled>(ana3, flowId);
  }, "ready with the first, the other told");
  EXPECT_EQ(ana1.verifications->flow(flowId)->otherDevice(), ana2.client.deviceId());
  EXPECT_EQ(stateOf<VerificationCancelled>(ana3, flowId)->code, cancel::kAccepted);
  runUntilDone(ana1.verifications->startSas(flowId));
  pumpUntil({&ana1, &ana2}, [&] { return stateOf<SasShowing>(ana1, flowId) && stateOf<SasShowing>(ana2, flowId); },
            "the emoji");
  EXPECT_EQ(stateOf<SasShowing>(ana1, flowId)->emoji, stateOf<SasShowing>(ana2, flowId)->emoji);

  const auto declined = runUntilDone(ana1.verifications->requestToAllDevices(ana1.client.userId()));
  pumpUntil({&ana2, &ana3}, [&] {
    return ana2.verifications->flow(declined) && ana3.verifications->flow(declined);
  }, "the second request on both devices");
  runUntilDone(ana2.verifications->cancel(declined, cancel::kUser));
  pumpUntil({&ana1, &ana2, &ana3}, [&] {
    return stateOf<VerificationCancelled>(ana1, declined) && stateOf<VerificationCancelled>(ana3, declined);
  }, "the decline on every device");
  EXPECT_EQ(stateOf<VerificationCancelled>(ana1, declined)->code, cancel::kUser);
  EXPECT_EQ(stateOf<VerificationCancelled>(ana3, declined)->code, cancel::kUser);

  // A request withdrawn before the other device heard of it: both come in one sync, the cancel
  // while the request is still being read, and the flow shows cancelled, not waiting.
  const auto withdrawn = runUntilDone(ana1.verifications->requestToDevice(ana1.client.userId(), ana2.client.deviceId()));
  runUntilDone(ana1.verifications->cancel(withdrawn, cancel::kUser));
  pumpUntil({&ana2}, [&] { return ana2.verifications->flow(withdrawn) != nullptr; }, "the withdrawn request");
  ASSERT_NE(stateOf<VerificationCancelled>(ana2, withdrawn), nullptr);
  EXPECT_EQ(stateOf<VerificationCancelled>(ana2, withdrawn)->code, cancel::kUser);
}
