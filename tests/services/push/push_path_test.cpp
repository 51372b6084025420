// The push path end to end on this machine: the homeserver calls this installation's HTTP pusher,
// the relay stand-in republishes the push on the installation's topic, the relay listener hands it
// to the main port, and a desktop notification appears on the private bus; a click opens its room.
// Also the pusher registration: one pusher per installation, and only its own earlier ones removed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../platform/fake_secret_store.h"
#include "../../platform/temp_dir.h"
#include "devserver.h"
#include "kit/main_loop.h"
#include "matrix/api.h"
#include "matrix/client.h"
#include "matrix/store.h"
#include "notification_server.h"
#include "platform/encrypted_prefs.h"
#include "platform/vault.h"
#include "push_relay.h"
#include "services/push/push_service.h"
#include "services/session/matrix_service.h"

using namespace brelo;
using namespace std::chrono_literals;
using kit::runUntilDone;
using nlohmann::json;

namespace {

const char* kCode = "bague";
const char* kPassword = "mot-de-passe-long";

class PushPath : public ::testing::Test {
 protected:
  void SetUp() override {
    vault = std::make_unique<Vault>(dir.path() / "data", std::make_shared<brelo::testing::FakeSecretStore>());
    ASSERT_TRUE(vault->openWithSystemNow());
    runUntilDone(EncryptedPrefs::install(*vault));
    devserver::Options options;
    options.registrationTokens = {kCode};
    homeserver = devserver::Server::start(options);
    relay = standins::PushRelay::start();
  }
  void TearDown() override {
    services.clear();
    kit::runPending();
    homeserver->stop();
    Preferences::resetInstance();
    EncryptedPrefs::setInstance(nullptr);
  }

  MatrixService& newUser(const std::string& name) {
    MatrixService::Options options;
    options.config = SessionConfig{homeserver->baseUrl(), "localhost", "https://dl.example", "1.2.3"};
    services.push_back(MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), std::move(options)));
    MatrixService& s = *services.back();
    runUntilDone(s.registerAccount(name, kPassword, kCode));
    runUntilDone(s.client().waitForNextSync(10s));
    return s;
  }

  json pushers(MatrixService& s) {
    matrix::Request list{"GET", "/_matrix/client/v3/pushers", "pushers"};
    return runUntilDone(s.client().transport().call(std::move(list)))["pushers"];
  }
  void setPusher(MatrixService& s, const json& body) {
    matrix::Request set{"POST", "/_matrix/client/v3/pushers/set", "pushers/set", {}, body.dump(), "application/json"};
    runUntilDone(s.client().transport().call(std::move(set)));
  }

  brelo::testing::TempDir dir;
  std::unique_ptr<Vault> vault;
  std::unique_ptr<devserver::Server> homeserver;
  std::unique_ptr<standins::PushRelay> relay;
  std::vector<std::unique_ptr<MatrixService>> services;
};

}  // namespace

TEST_F(PushPath, RegistrationKeepsOtherInstallations) {
  brelo::testing::NotificationServer notifications;
  MatrixService& alice = newUser("alice");
  // Another installation of the user, and another application.
  PushService other;
  other.relayBase = relay->baseUrl();
  json otherPusher = other.pusherBody(other.pushkeyFor("upAutreInstallation000000"), "Brelo (Linux)");
  setPusher(alice, otherPusher);
  json foreign = {{"app_id", "org.example.autre"}, {"pushkey", "clé"}, {"app_display_name", "Autre"},
                  {"device_display_name", "x"}, {"kind", "http"}, {"lang", "fr"},
                  {"data", {{"url", "https://gateway.example/_matrix/push/v1/notify"}}}};
  setPusher(alice, foreign);

  PushService push;
  push.relayBase = relay->baseUrl();
  runUntilDone(push.init(alice));
  runUntilDone(push.ensureRegistered());
  auto topic = push.savedTopic();
  ASSERT_TRUE(topic);
  EXPECT_EQ(topic->size(), 26u);
  EXPECT_EQ(topic->rfind("up", 0), 0u);
  json list = pushers(alice);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2], push.pusherBody(push.pushkeyFor(*topic), "Brelo (Linux)"));
  ASSERT_TRUE(push.listener());
  EXPECT_EQ(push.listener()->topic(), *topic);
  ASSERT_TRUE(kit::runUntil([&] { return relay->openStreams() == 1; }, 10000));

  // Again: nothing posted, the same listener goes on.
  RelayListener* listening = push.listener();
  runUntilDone(push.ensureRegistered());
  EXPECT_EQ(pushers(alice).size(), 3u);
  EXPECT_EQ(push.listener(), listening);

  // After a logout the listener stops and the topic goes; the next registration draws a new topic
  // and removes this installation's earlier pusher only.
  runUntilDone(push.unregister());
  EXPECT_FALSE(push.listener());
  EXPECT_FALSE(push.savedTopic());
  runUntilDone(push.ensureRegistered());
  auto second = push.savedTopic();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *topic);
  list = pushers(alice);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], otherPusher);
  EXPECT_EQ(list[1]["app_id"], "org.example.autre");
  EXPECT_EQ(list[2]["pushkey"], push.pushkeyFor(*second));
}

TEST_F(PushPath, AMessageWhileHiddenNotifiesAndTheClickOpensTheRoom) {
  brelo::testing::NotificationServer notifications;
  MatrixService& alice = newUser("alice");
  MatrixService& bob = newUser("bob");
  std::string roomId = runUntilDone(bob.client().createRoom({{"name", "Les Pelsots"}, {"invite", {alice.client().userId()}}}));
  runUntilDone(alice.client().joinRoom(roomId));
  for (int i = 0; i < 10 && !alice.client().room(roomId); ++i) runUntilDone(alice.client().waitForNextSync(10s));

  PushService push;  // the main port follows the latest init
  push.relayBase = relay->baseUrl();
  std::vector<std::string> opened;
  push.openRoomCallback = [&](std::string id) { opened.push_back(id); };
  runUntilDone(push.init(alice));
  runUntilDone(push.ensureRegistered());
  ASSERT_TRUE(kit::runUntil([&] { return relay->openStreams() == 1; }, 10000));

  // The room is open in the window in front: nothing shows.
  push.openRoomId = roomId;
  push.foreground = true;
  runUntilDone(bob.client().sendText(roomId, "coucou"));
  ASSERT_TRUE(kit::runUntil([&] { return push.listener()->lastId().has_value(); }, 10000)) << relay->notifyCount();
  kit::runUntil([] { return false; }, 300);
  EXPECT_TRUE(brelo::testing::callsNamed(notifications, "Notify").empty());

  // The window hidden: the next message notifies, with the sender's name and its text.
  push.foreground = false;
  runUntilDone(bob.client().sendText(roomId, "on se retrouve au nid ?"));
  ASSERT_TRUE(kit::runUntil([&] { return !brelo::testing::callsNamed(notifications, "Notify").empty(); }, 10000));
  std::string shown = brelo::testing::callsNamed(notifications, "Notify")[0];
  EXPECT_NE(shown.find("<'🕊️ Les Pelsots'>, <'" + bob.client().userId().substr(1, 3)), std::string::npos) << shown;
  EXPECT_NE(shown.find(" : on se retrouve au nid ?'>"), std::string::npos) << shown;

  std::optional<std::uint32_t> id;
  ASSERT_TRUE(kit::runUntil([&] { return (id = push.notifications().serverId(PushService::notificationId(roomId))).has_value(); }, 5000));
  notifications.click(*id);
  ASSERT_TRUE(kit::runUntil([&] { return opened.size() == 1; }, 5000));
  EXPECT_EQ(opened[0], roomId);
}
