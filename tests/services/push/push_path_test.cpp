// The push path end to end on this machine: the homeserver calls this installation's HTTP pusher,
// the relay stand-in republishes the push on the installation's topic, the relay listener hands it
// to the main port, and a desktop notification appears on the private bus; a click opens its room.
// Also the pusher registration: one pusher per installation, and only its own earlier ones removed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../platform/fake_secret_store.h"
#include "../../platform/temp_dir.h"
#include "devserver.h"
#include "push_gateway.h"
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

// The fixture gives this token to the homeserver as its only registration token, and newUser
// presents the same one, so both must change together.
const char* kCode = "bague";
const char* kPassword = "mot-de-passe-long";

// Gives each test a homeserver, a relay and settings of its own. Members are destroyed in reverse
// order of declaration: the services go first and the temporary directory, which holds the vault's
// files, goes last.
class PushPath : public ::testing::Test {
 protected:
  void SetUp() override {
    vault = std::make_unique<Vault>(dir.path() / "data", std::make_shared<brelo::testing::FakeSecretStore>());
    // The preferences installed next are built on this vault, so it has to be open before them. A
    // failed assertion in SetUp keeps the test body from running.
    ASSERT_TRUE(vault->openWithSystemNow());
    runUntilDone(EncryptedPrefs::install(*vault));
    // Each push loads the language from the settings: the texts below are the French ones.
    runUntilDone(Preferences::instance().setString("langue", "fr"));
    devserver::Options options;
    options.registrationTokens = {kCode};
    homeserver = devserver::Server::start(options);
    relay = standins::PushRelay::start();
  }
  void TearDown() override {
    // The order matters: the services end while their homeserver still answers, runPending lets
    // the work they left in the loop finish, and only then does the server stop. The preference
    // singletons are reset before the fixture's vault is destroyed.
    services.clear();
    kit::runPending();
    homeserver->stop();
    Preferences::resetInstance();
    EncryptedPrefs::setInstance(nullptr);
  }

  // Registers an account and waits for one sync, so that the client has a first state when it is
  // returned. The fixture owns the service. The reference stays valid when more users are added,
  // because the vector moves the pointers and not the services.
  MatrixService& newUser(const std::string& name) {
    MatrixService::Options options;
    options.config = SessionConfig{homeserver->baseUrl(), "localhost", "https://dl.example", "1.2.3"};
    services.push_back(MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), std::move(options)));
    MatrixService& s = *services.back();
    runUntilDone(s.registerAccount(name, kPassword, kCode));
    runUntilDone(s.client().waitForNextSync(10s));
    return s;
  }

  // Asks the homeserver itself for the user's pushers, so the tests check what was really
  // registered and not what PushService believes.
  json pushers(MatrixService& s) {
    matrix::Request list{"GET", "/_matrix/client/v3/pushers", "pushers", {}, {}, {}};
    return runUntilDone(s.client().transport().call(std::move(list)))["pushers"];
  }
  // Posts a pusher directly, past PushService, which lets a test put pushers in place that the
  // service under test has not made.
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
  // This pusher has the same application id and the same device name as the one registered below;
  // only the topic in its pushkey differs. The clean-up therefore cannot go by application or
  // device name without removing it.
  json otherPusher = other.pusherBody(other.pushkeyFor("upAutreInstallation000000"), "Brelo (Linux)");
  setPusher(alice, otherPusher);
  json foreign = {{"app_id", "org.example.autre"}, {"pushkey", "clé"}, {"app_display_name", "Autre"},
                  {"device_display_name", "x"}, {"kind", "http"}, {"lang", "fr"},
                  {"data", {{"url", "https://gateway.example/_matrix/push/v1/notify"}}}};
  setPusher(alice, foreign);

  PushService push;
  push.relayBase = relay->baseUrl();
  // init binds the service to the account, and ensureRegistered then draws the topic, posts the
  // pusher and starts the listener.
  runUntilDone(push.init(alice));
  runUntilDone(push.ensureRegistered());
  auto topic = push.savedTopic();
  ASSERT_TRUE(topic);
  EXPECT_EQ(topic->size(), 26u);
  EXPECT_EQ(topic->rfind("up", 0), 0u);
  json list = pushers(alice);
  // Three are the two pushers put in place above and the new one, which comes last.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2], push.pusherBody(push.pushkeyFor(*topic), "Brelo (Linux)"));
  ASSERT_TRUE(push.listener());
  EXPECT_EQ(push.listener()->topic(), *topic);
  // The listener exists as soon as registration ends, but its stream opens only while the loop
  // runs, hence the wait.
  ASSERT_TRUE(kit::runUntil([&] { return relay->openStreams() == 1; }, 10000));

  // Again: nothing posted, the same listener goes on.
  RelayListener* listening = push.listener();
  runUntilDone(push.ensureRegistered());
  EXPECT_EQ(pushers(alice).size(), 3u);
  // Comparing the pointers shows that the listener was kept, not stopped and replaced by one with
  // the same topic.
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
  // Still three and not four: the pusher of the first topic is gone and the one of the second has
  // taken its place at the end.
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
  // The join is known to the client only through a sync, and one sync may bring something else
  // first. The loop gives up after ten, so a room that does not come cannot hang the test.
  for (int i = 0; i < 10 && !alice.client().room(roomId); ++i) runUntilDone(alice.client().waitForNextSync(10s));

  PushService push;  // the main port follows the latest init
  push.relayBase = relay->baseUrl();
  std::vector<std::string> opened;
  push.openRoomCallback = [&](std::string id) { opened.push_back(id); };
  runUntilDone(push.init(alice));
  runUntilDone(push.ensureRegistered());
  // The listener must be on the topic before Bob writes, so that the pushes below take the live
  // stream.
  ASSERT_TRUE(kit::runUntil([&] { return relay->openStreams() == 1; }, 10000));

  // The room is open in the window in front: nothing shows.
  auto onScreen = push.markRoomOnScreen(roomId);
  push.foreground = true;
  runUntilDone(bob.client().sendText(roomId, "coucou"));
  // A last id proves that the push reached the listener. Without this wait, the empty list of
  // Notify calls could simply mean that nothing had arrived yet.
  ASSERT_TRUE(kit::runUntil([&] { return push.listener()->lastId().has_value(); }, 10000)) << relay->notifyCount();
  // A condition that is never true makes the loop run for the whole time given, which leaves a
  // late notification the chance to appear.
  kit::runUntil([] { return false; }, 300);
  EXPECT_TRUE(brelo::testing::callsNamed(notifications, "Notify").empty());

  // The window hidden: the next message notifies, with the sender's name and its text.
  push.foreground = false;
  runUntilDone(bob.client().sendText(roomId, "on se retrouve au nid ?"));
  ASSERT_TRUE(kit::runUntil([&] { return !brelo::testing::callsNamed(notifications, "Notify").empty(); }, 10000));
  std::string shown = brelo::testing::callsNamed(notifications, "Notify")[0];
  // substr(1, 3) skips the @ of the user id and takes the next three characters, "bob" here. The
  // title and the start of the body are matched together, which also checks that they are
  // neighbouring arguments.
  EXPECT_NE(shown.find("<'🕊️ Les Pelsots'>, <'" + bob.client().userId().substr(1, 3)), std::string::npos) << shown;
  EXPECT_NE(shown.find(" : on se retrouve au nid ?'>"), std::string::npos) << shown;

  std::optional<std::uint32_t> id;
  // The notification server picks its own id, and the service can map its stable id to it only
  // once the reply to Notify is in. The call may be seen before that, so the test waits for the
  // mapping.
  ASSERT_TRUE(kit::runUntil([&] { return (id = push.notifications().serverId(PushService::notificationId(roomId))).has_value(); }, 5000));
  notifications.click(*id);
  ASSERT_TRUE(kit::runUntil([&] { return opened.size() == 1; }, 5000));
  EXPECT_EQ(opened[0], roomId);
}

namespace {

// A push as the relay hands it over: the whole gateway request.
std::string pushFor(const std::string& roomId, const std::optional<std::string>& eventId, std::int64_t unread = 1) {
  // json::array() is needed for an empty list, since bare braces would give null.
  json notification{{"room_id", roomId}, {"counts", {{"unread", unread}}}, {"devices", json::array()}};
  if (eventId) notification["event_id"] = *eventId;
  return json{{"notification", notification}}.dump();
}

}  // namespace

TEST_F(PushPath, PushesHandledOneByOne) {
  brelo::testing::NotificationServer notifications;
  MatrixService& alice = newUser("alice");
  // Only push.init is called below, not ensureRegistered, so no pusher exists and the homeserver
  // sends nothing by itself. Each Notify call counted here comes from a handleRaw call, which
  // makes the exact counts possible.
  MatrixService& bob = newUser("bob");
  MatrixService& carol = newUser("carol");
  std::string group = runUntilDone(bob.client().createRoom(
      {{"name", "Les Pelsots"}, {"invite", {alice.client().userId(), carol.client().userId()}}}));
  runUntilDone(alice.client().joinRoom(group));
  runUntilDone(carol.client().joinRoom(group));
  for (int i = 0; i < 10 && !alice.client().room(group); ++i) runUntilDone(alice.client().waitForNextSync(10s));

  PushService push;
  push.relayBase = relay->baseUrl();
  runUntilDone(push.init(alice));
  // Reads the calls afresh each time. The list grows over the whole test, so the indexes below
  // count from its start: 0 is the reaction, 1 and 2 the mentions, 3 the plain message.
  auto notifies = [&] { return brelo::testing::callsNamed(notifications, "Notify"); };

  // Alice's own message, and a reaction to Carol's message: nothing.
  std::string mine = runUntilDone(alice.client().sendText(group, "le nid est prêt"));
  runUntilDone(push.handleRaw(pushFor(group, mine)));
  std::string carols = runUntilDone(carol.client().sendText(group, "super"));
  std::string onCarol = runUntilDone(bob.client().sendReaction(group, carols, "👍"));
  runUntilDone(push.handleRaw(pushFor(group, onCarol)));
  EXPECT_TRUE(notifies().empty());

  // A reaction to Alice's message notifies.
  std::string onMine = runUntilDone(bob.client().sendReaction(group, mine, "🕊️"));
  runUntilDone(push.handleRaw(pushFor(group, onMine)));
  ASSERT_EQ(notifies().size(), 1u);
  EXPECT_NE(notifies()[0].find("<'🕊️ Les Pelsots'>"), std::string::npos) << notifies()[0];

  // Two mentions stay apart; a plain message replaces the room's notification.
  json mention{{"msgtype", "m.text"}, {"body", "alice ?"}, {"m.mentions", {{"user_ids", {alice.client().userId()}}}}};
  std::string m1 = runUntilDone(bob.client().sendMessage(group, mention));
  std::string m2 = runUntilDone(carol.client().sendMessage(group, mention));
  runUntilDone(push.handleRaw(pushFor(group, m1)));
  runUntilDone(push.handleRaw(pushFor(group, m2)));
  ASSERT_EQ(notifies().size(), 3u);
  EXPECT_NE(notifies()[1].find("t’a cité dans Les Pelsots"), std::string::npos) << notifies()[1];
  // The first number of a Notify call names the notification to replace, and 0 asks for a new one.
  // Both mentions pass 0 because their ids come from their events, not from the room.
  EXPECT_NE(notifies()[1].find("<uint32 0>"), std::string::npos);
  EXPECT_NE(notifies()[2].find("<uint32 0>"), std::string::npos);
  std::string plain = runUntilDone(bob.client().sendText(group, "à plus"));
  runUntilDone(push.handleRaw(pushFor(group, plain)));
  auto roomId = push.notifications().serverId(PushService::notificationId(group));
  ASSERT_TRUE(roomId);
  // The reaction to Alice's message was shown under the room's id. The plain message has the same
  // one, so it passes the server's number for it and takes its place; the mentions stay.
  EXPECT_NE(notifies()[3].find("<uint32 " + std::to_string(*roomId) + ">"), std::string::npos) << notifies()[3];

  // Read elsewhere (no event, unread 0): the room's notification closes; unread 1 leaves it.
  runUntilDone(push.handleRaw(pushFor(group, std::nullopt, 1)));
  // Checked before the unread 0 push, so that the single close counted afterwards can only come
  // from that one.
  EXPECT_TRUE(brelo::testing::callsNamed(notifications, "CloseNotification").empty());
  runUntilDone(push.handleRaw(pushFor(group, std::nullopt, 0)));
  auto closes = brelo::testing::callsNamed(notifications, "CloseNotification");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0], "[<" + std::to_string(*roomId) + ">]");

  // Undecodable pushes and unknown events are dropped.
  for (const char* junk : {"", "pas du json", "[1]", R"({"notification":{"room_id":7}})"})
    runUntilDone(push.handleRaw(junk));
  // Well-formed, but the homeserver has no such event to give, so there is nothing to show.
  runUntilDone(push.handleRaw(pushFor(group, "$inconnu")));
  // Four are the reaction, two mentions and the plain message; the five dropped pushes added none.
  EXPECT_EQ(notifies().size(), 4u);
}

TEST_F(PushPath, InvitationsAndCalls) {
  brelo::testing::NotificationServer notifications;
  MatrixService& alice = newUser("alice");
  MatrixService& bob = newUser("bob");
  PushService push;
  push.relayBase = relay->baseUrl();
  runUntilDone(push.init(alice));
  auto notifies = [&] { return brelo::testing::callsNamed(notifications, "Notify"); };

  // An invitation Alice's client has not synced yet: found by one short sync.
  std::string invited = runUntilDone(bob.client().createRoom({{"name", "Le perchoir"}, {"invite", {alice.client().userId()}}}));
  // The event id matches nothing, so the notification can only be built from the invitation that
  // the sync brings in.
  runUntilDone(push.handleRaw(pushFor(invited, "$pas-visible")));
  ASSERT_EQ(notifies().size(), 1u);
  EXPECT_NE(notifies()[0].find("t’invite dans un groupe'>, <'« Le perchoir » : touche pour te percher.'>"),
            std::string::npos)
      << notifies()[0];

  // Call invitations: ringing within their lifetime, missed after it.
  runUntilDone(alice.client().joinRoom(invited));
  // Alice's client already knows this room as an invitation, so testing for its presence would end
  // the loop at once. The membership has to become Join.
  for (int i = 0; i < 10 && alice.client().room(invited)->membership() != matrix::Membership::Join; ++i)
    runUntilDone(alice.client().waitForNextSync(10s));
  // The lifetime is in milliseconds: 60000 leaves a minute, plenty for the push to be handled
  // while the call rings. The SDP has an audio line only, hence "Appel audio" in the title.
  json invite{{"call_id", "appel-1"}, {"lifetime", 60000}, {"version", "1"},
              {"offer", {{"type", "offer"}, {"sdp", "v=0\r\nm=audio 9 UDP 0\r\n"}}}};
  std::string ringing = runUntilDone(bob.client().sendEvent(invited, "m.call.invite", invite));
  runUntilDone(push.handleRaw(pushFor(invited, ringing)));
  ASSERT_EQ(notifies().size(), 2u);
  EXPECT_NE(notifies()[1].find("📞 Appel audio de "), std::string::npos) << notifies()[1];
  // The call's id is remembered under its room.
  EXPECT_EQ(push.callKeys().at(invited), "appel-1");

  invite["call_id"] = "appel-2";
  invite["lifetime"] = 1;  // already over when handled
  std::string old = runUntilDone(bob.client().sendEvent(invited, "m.call.invite", invite));
  // Lets 20 ms pass, well over the lifetime of 1 ms, so the call is over by the time its push is
  // handled.
  kit::runUntil([] { return false; }, 20);
  runUntilDone(push.handleRaw(pushFor(invited, old)));
  ASSERT_EQ(notifies().size(), 3u);
  EXPECT_NE(notifies()[2].find("📵 Appel audio manqué"), std::string::npos) << notifies()[2];
}

TEST_F(PushPath, RegistrationFailuresReachTheCaller) {
  brelo::testing::NotificationServer notifications;
  MatrixService& alice = newUser("alice");
  PushService push;
  push.relayBase = relay->baseUrl();
  runUntilDone(push.init(alice));
  // The fault hits only the request that posts the pusher; init has already succeeded and the rest
  // of the server goes on working.
  devserver::Fault fault;
  fault.endpoint = "pushers/set";
  fault.status = 500;
  homeserver->injectFault(fault);
  EXPECT_THROW(runUntilDone(push.ensureRegistered()), std::exception);
  EXPECT_FALSE(push.listener());  // not started by a failed registration
  homeserver->clearFaults();
  // The same service object is used again: a failed registration must leave it able to register.
  // The single pusher at the end shows that the two attempts did not leave two.
  runUntilDone(push.ensureRegistered());
  EXPECT_TRUE(push.listener());
  EXPECT_EQ(pushers(alice).size(), 1u);
}

TEST(DevserverPushGateway, WhereItPostsAndWhat) {
  // The url is taken as JSON and not as text, so that a row can pass a value of the wrong type,
  // such as 7.
  auto pusher = [](json url, std::string kind = "http") {
    return json{{"kind", kind}, {"app_id", "fr.levarlette.app"}, {"pushkey", "k"},
                {"data", {{"url", url}, {"format", "event_id_only"}}}};
  };
  struct Case {
    json pusher;
    bool posts;
  };
  // A pusher is posted to only if its kind is http, its address is http or https and its path is
  // exactly /_matrix/push/v1/notify. A query or anything after the path refuses it, while a port
  // is allowed. The last two rows lack the fields altogether and must give false without throwing.
  const Case cases[] = {
      {pusher("https://relais.example:8443/_matrix/push/v1/notify"), true},
      {pusher("http://127.0.0.1:9/_matrix/push/v1/notify"), true},
      {pusher("http://127.0.0.1:9/_matrix/push/v1/notify?x=1"), false},
      {pusher("http://127.0.0.1:9/autre/chemin"), false},
      {pusher("http://127.0.0.1:9/_matrix/push/v1/notify/../../admin"), false},
      {pusher("file:///_matrix/push/v1/notify"), false},
      {pusher("gopher://h/_matrix/push/v1/notify"), false},
      {pusher(7), false},
      {pusher("https://relais.example/_matrix/push/v1/notify", "email"), false},
      {json{{"kind", "http"}}, false},
      {json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(devserver::PushGateway::validGatewayUrl(c.pusher), c.posts) << c.pusher.dump();

  // event_id_only: ids, counts and the device, never the content.
  devserver::Event event;
  event.json = {{"event_id", "$e"}, {"room_id", "!r:l"}, {"type", "m.room.message"}, {"sender", "@b:l"},
                {"origin_server_ts", 1700000000000}, {"content", {{"body", "secret"}}}};
  // 3 becomes the unread count, and false gives prio low and empty tweaks. The expected body
  // leaves out type, sender and content, and keeps only format from the pusher's data. Its
  // pushkey_ts is in seconds: 1700000000000 ms becomes 1700000000.
  json body = devserver::PushGateway::notifyBody(event, pusher("https://r/_matrix/push/v1/notify"), 3, false);
  EXPECT_EQ(body, json::parse(R"j({"notification":{"event_id":"$e","room_id":"!r:l","counts":{"unread":3},"prio":"low",
      "devices":[{"app_id":"fr.levarlette.app","pushkey":"k","pushkey_ts":1700000000,"data":{"format":"event_id_only"},
      "tweaks":{}}]}})j"));
}
