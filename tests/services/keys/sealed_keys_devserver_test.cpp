// A missing room key asked again from the user's other device, through the in-process
// homeserver: the message becomes readable in place, without a restart. The other device
// answers only a device it has verified, so the first request goes unanswered and the user's
// insistence (`force`) is what brings the key.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../matrix/crypto/own_keys.h"
#include "devserver.h"
#include "kit/main_loop.h"
#include "matrix/crypto/crypto_session.h"
#include "matrix/crypto/crypto_store.h"
#include "matrix/store.h"
#include "services/keys/recovery_key_helper.h"
#include "services/keys/sealed_keys.h"
#include "services/session/matrix_service.h"

using namespace brelo;
using namespace std::chrono_literals;
using kit::runUntilDone;

namespace {

const char* kCode = "bague";
const char* kPassword = "mot-de-passe-long";

class SealedKeysDevserver : public ::testing::Test {
 protected:
  void SetUp() override {
    SealedKeys::forgetRequests();
    devserver::Options options;
    options.registrationTokens = {kCode};
    server = devserver::Server::start(options);
  }
  void TearDown() override {
    services.clear();
    kit::runPending();
    server->stop();
    SealedKeys::forgetRequests();
  }

  MatrixService& device(const std::string& name, bool registering) {
    MatrixService::Options options;
    options.config = SessionConfig{server->baseUrl(), "localhost", "https://dl.example", "1.2.3"};
    options.cryptoStore = std::make_shared<matrix::crypto::MemoryCryptoStore>();
    options.pickleKey = std::string(32, 'k');
    services.push_back(MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), std::move(options)));
    MatrixService& s = *services.back();
    if (registering)
      runUntilDone(s.registerAccount(name, kPassword, kCode));
    else
      runUntilDone(s.login(name, kPassword));
    runUntilDone(s.client().waitForNextSync(10s));
    EXPECT_TRUE(brelo::testing::ownKeysOnServer(*s.crypto()));
    return s;
  }

  // Both devices sync (one main loop drives both) until `done`, for up to 30 s.
  static bool syncUntil(MatrixService&, const std::function<bool()>& done) { return kit::runUntil(done, 30000); }

  static std::vector<matrix::Event> events(MatrixService& s, const std::string& roomId) {
    std::vector<matrix::Event> all;
    for (const auto* e : s.client().room(roomId)->timeline().eventsNewestFirst()) all.insert(all.begin(), *e);
    return all;
  }

  std::unique_ptr<devserver::Server> server;
  std::vector<std::unique_ptr<MatrixService>> services;
};

TEST_F(SealedKeysDevserver, AKeyAskedAgainFromTheOtherDeviceOpensTheMessageInPlace) {
  MatrixService& first = device("ana", true);
  auto nest = runUntilDone(first.ensureNest());
  ASSERT_TRUE(nest);
  ASSERT_TRUE(syncUntil(first, [&] { return first.client().room(*nest) && first.client().room(*nest)->isEncrypted(); }));
  const std::string id = runUntilDone(first.client().sendText(*nest, "écrit avant le second appareil"));

  // The second device never had that key.
  MatrixService& second = device("ana", false);
  ASSERT_TRUE(syncUntil(second, [&] {
    return second.client().room(*nest) && second.client().room(*nest)->timeline().find(id) &&
           SealedKeys::missingKey(*second.client().room(*nest)->timeline().find(id));
  }));
  const matrix::Room& room = *second.client().room(*nest);
  EXPECT_EQ(SealedKeys::count(events(second, *nest)), 1);

  // The first device does not know the second one yet, or has not verified it: no answer.
  const char* toDevice = "sendToDevice/{eventType}/{txnId}";
  const int sentBefore = server->requestCount(toDevice);
  EXPECT_EQ(SealedKeys::request(second, room, events(second, *nest)), 1);
  ASSERT_TRUE(kit::runUntil([&] { return server->requestCount(toDevice) > sentBefore; }, 30000));
  ASSERT_TRUE(syncUntil(first, [&] {
    for (const auto& d : first.crypto()->machine().devicesOf(first.client().userId()))
      if (d.deviceId == second.client().deviceId()) return true;
    return false;
  }));
  // A probe sent after the request reaches the first device after it; the first device sends
  // whatever it has to, then a probe back, which reaches the second device after any answer.
  bool probed = false, probedBack = false;
  auto atFirst = first.client().toDeviceEvents.listen([&](const matrix::Event& e) { probed |= e.type() == "fr.test.sonde"; });
  auto atSecond =
      second.client().toDeviceEvents.listen([&](const matrix::Event& e) { probedBack |= e.type() == "fr.test.sonde"; });
  const std::string ana = first.client().userId();
  runUntilDone(second.crypto()->sendToDevices("fr.test.sonde", ana, {first.client().deviceId()}, nlohmann::json::object(),
                                              kit::Cancellation()));
  ASSERT_TRUE(kit::runUntil([&] { return probed; }, 30000));
  runUntilDone(first.crypto()->sendOutgoingRequests());
  runUntilDone(first.crypto()->sendToDevices("fr.test.sonde", ana, {second.client().deviceId()}, nlohmann::json::object(),
                                             kit::Cancellation()));
  ASSERT_TRUE(kit::runUntil([&] { return probedBack; }, 30000));
  EXPECT_EQ(SealedKeys::count(events(second, *nest)), 1);

  // Verified there, it answers a request sent again; within the hour only when insisted on.
  first.crypto()->machine().setDeviceVerified(first.client().userId(), second.client().deviceId(), true);
  EXPECT_EQ(SealedKeys::request(second, room, events(second, *nest)), 0);
  EXPECT_EQ(SealedKeys::request(second, room, events(second, *nest), true), 1);
  ASSERT_TRUE(syncUntil(second, [&] {
    const matrix::Event* e = second.client().room(*nest)->timeline().find(id);
    return e && e->type() == "m.room.message";
  }));
  EXPECT_EQ(second.client().room(*nest)->timeline().find(id)->body(), "écrit avant le second appareil");
  EXPECT_EQ(SealedKeys::count(events(second, *nest)), 0);
}

// A session without encryption answers 0 without asking anything.
TEST_F(SealedKeysDevserver, WithoutEncryptionNothingIsAsked) {
  MatrixService::Options options;
  options.config = SessionConfig{server->baseUrl(), "localhost", "https://dl.example", "1.2.3"};
  services.push_back(MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), std::move(options)));
  MatrixService& plain = *services.back();
  runUntilDone(plain.registerAccount("bob", kPassword, kCode));
  auto nest = runUntilDone(plain.ensureNest());
  ASSERT_TRUE(nest);
  ASSERT_TRUE(syncUntil(plain, [&] { return plain.client().room(*nest) != nullptr; }));
  auto raw = nlohmann::json{{"type", "m.room.encrypted"},
                            {"event_id", "$x"},
                            {"sender", "@bob:localhost"},
                            {"origin_server_ts", 1},
                            {"content", {{"session_id", "S"}, {"sender_key", "K"}}},
                            {"unsigned", {{matrix::crypto::kE2eeRecord, {{"error", "MISSING_SESSION"}}}}}};
  EXPECT_EQ(SealedKeys::request(plain, *plain.client().room(*nest), {*matrix::Event::parse(raw, *nest)}, true), 0);
}

// The key check opens the secret storage with the typed key and keeps nothing: the right key
// (as typed, with spaces around), and nothing else, passes; a device that is not connected stays so.
TEST_F(SealedKeysDevserver, TheKeyCheckKnowsTheRightKeyAndChangesNothing) {
  MatrixService& first = device("carla", true);
  EXPECT_FALSE(kit::runUntilDone(RecoveryKeyHelper::check(first, "EsTc 1234")));  // no identity yet
  const std::string key = runUntilDone(first.createRecoveryKey());
  MatrixService& second = device("carla", false);
  std::string other = key;
  other[other.size() - 2] = other[other.size() - 2] == 'a' ? 'b' : 'a';
  for (const std::string& wrong : {std::string(), std::string("   "), key.substr(0, 20), other,
                                   std::string("mot-de-passe-long"), std::string(500, 'E'),
                                   std::string("\xff\xfe\x80")})
    EXPECT_FALSE(runUntilDone(RecoveryKeyHelper::check(second, wrong))) << wrong;
  EXPECT_TRUE(runUntilDone(RecoveryKeyHelper::check(first, key)));
  EXPECT_TRUE(runUntilDone(RecoveryKeyHelper::check(second, "\n  " + key + "  ")));
  EXPECT_FALSE(runUntilDone(second.cryptoState()).connected);
}

}  // namespace
