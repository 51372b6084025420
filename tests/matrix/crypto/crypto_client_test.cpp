// The crypto session in our client, between two of our clients through the in-process
// homeserver: sends go out encrypted (nothing in clear on the server), echoes meet their
// decrypted server copy, and a restart from the SQLCipher stores keeps every key.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "devserver.h"
#include "kit/main_loop.h"
#include "kit/task.h"
#include "matrix/client.h"
#include "matrix/crypto/crypto_session.h"
#include "matrix/sql_store.h"
#include "own_keys.h"
#include "platform/database.h"
#include "room_message.h"

using namespace brelo;
using namespace brelo::matrix;
using namespace brelo::matrix::crypto;
using kit::runUntilDone;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using test::roomMessage;

// Waits for the condition itself, not for a count of turns: on a loaded machine a sync or a
// worker's decryption can take far longer than usual. The deadline only stops a wait that would
// never end; a wait that gives up fails the test with what it waited for.
constexpr auto kWaitDeadline = std::chrono::seconds(120);

void drainMain() {
  while (kit::iterateMainContext(false)) {
  }
}

bool syncUntil(std::vector<Client*> clients, const std::function<bool()>& ready, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "gave up waiting for " << what;
      return false;
    }
    for (auto* c : clients) runUntilDone(c->syncOnce(50));
    drainMain();
  }
  return true;
}

// For work that lands without a sync (decryption on a worker, answered on the main loop).
bool loopUntil(const std::function<bool()>& ready, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "gave up waiting for " << what;
      return false;
    }
    drainMain();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

TEST(MatrixCryptoClient, EncryptedSendsEchoesAndARestartFromTheStores) {
  devserver::Options options;
  options.registrationTokens = {"jeton"};
  auto server = devserver::Server::start(options);
  std::random_device rd;
  auto dir = fs::temp_directory_path() / ("brelo-crypto-client-" + std::to_string(rd()));
  fs::create_directories(dir);
  // Removed however the test ends, a failed wait included (declared before the stores: it goes last).
  struct RemoveDir {
    fs::path path;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removeDir{dir};
  Bytes key(32, 9);
  const std::string pickleKey(32, 'q');

  // Ana keeps everything in the encrypted database; the crypto store has its own connection.
  auto db = Database::open(dir / "varlette.sqlite", key);
  db->execScript("PRAGMA busy_timeout = 10000");
  auto cryptoDb = Database::open(dir / "varlette.sqlite", key);
  auto ana = std::make_unique<Client>(std::make_unique<SqlStore>(*db));
  auto anaKeys = std::make_unique<SqlCryptoStore>(*cryptoDb);
  runUntilDone(ana->checkHomeserver(server->baseUrl()));
  runUntilDone(ana->registerAccount("ana", "mot-de-passe-long", "jeton"));
  auto anaCrypto = std::make_unique<CryptoSession>(*ana, *anaKeys, pickleKey);
  Client bob;
  MemoryCryptoStore bobKeys;
  runUntilDone(bob.checkHomeserver(server->baseUrl()));
  runUntilDone(bob.registerAccount("bob", "mot-de-passe-bob", "jeton"));
  CryptoSession bobCrypto(bob, bobKeys, pickleKey);

  json body = {{"preset", "private_chat"},
               {"invite", {bob.userId()}},
               {"initial_state",
                {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", kMegolmAlgorithm}}}}}}};
  const std::string roomId = runUntilDone(ana->createRoom(body));
  runUntilDone(bob.joinRoom(roomId));
  // Bob's device must be known before the first message: a device that uploads its keys later
  // cannot read what was sent before (it would ask for the key).
  ASSERT_TRUE(syncUntil({ana.get(), &bob},
                        [&] {
                          return ana->room(roomId) && bob.room(roomId) && bob.room(roomId)->isEncrypted() &&
                                 !anaCrypto->machine().devicesOf(bob.userId()).empty();
                        },
                        "the room and bob's device on both sides"));

  const std::string sent = runUntilDone(ana->sendText(roomId, "secret de Ana"));
  ASSERT_TRUE(syncUntil({ana.get(), &bob}, [&] { return roomMessage(bob, roomId, "secret de Ana") != nullptr; },
                        "bob to read it"));
  // The echo met its decrypted server copy: one event, synced, under the server's id.
  int copies = 0;
  for (const Event* e : ana->room(roomId)->timeline().eventsNewestFirst())
    if (e->eventId() == sent) ++copies;
  EXPECT_EQ(copies, 1);
  EXPECT_TRUE(ana->room(roomId)->timeline().echoes().empty());
  ASSERT_NE(roomMessage(*ana, roomId, "secret de Ana"), nullptr);
  EXPECT_EQ(roomMessage(*ana, roomId, "secret de Ana")->status(), SendStatus::Synced);
  // Nothing went out in clear.
  auto page = runUntilDone(bob.fetchMessages(roomId, "", 20));
  for (const auto& e : page.events) {
    if (e.eventId() != sent) continue;
    EXPECT_EQ(e.type(), "m.room.encrypted");
    EXPECT_EQ(e.raw().dump().find("secret"), std::string::npos);
  }
  json record = roomMessage(bob, roomId, "secret de Ana")->unsignedData().value(kE2eeRecord, json::object());
  EXPECT_EQ(record["sender_device"], ana->deviceId());
  EXPECT_EQ(record.value("device_known", false), true);

  runUntilDone(bob.sendText(roomId, "reçu"));
  ASSERT_TRUE(syncUntil({ana.get(), &bob}, [&] { return roomMessage(*ana, roomId, "reçu") != nullptr; },
                        "ana to read bob"));

  // Restart: the same identity, the stored timeline still readable, bob's session and ana's
  // own outbound session kept.
  const auto identity = anaCrypto->machine().ed25519();
  anaCrypto.reset();
  ana.reset();
  anaKeys.reset();
  cryptoDb.reset();
  db.reset();
  db = Database::open(dir / "varlette.sqlite", key);
  db->execScript("PRAGMA busy_timeout = 10000");
  cryptoDb = Database::open(dir / "varlette.sqlite", key);
  ana = std::make_unique<Client>(std::make_unique<SqlStore>(*db));
  anaKeys = std::make_unique<SqlCryptoStore>(*cryptoDb);
  ana->setHomeserver(server->baseUrl());
  ASSERT_TRUE(ana->restoreSession());
  anaCrypto = std::make_unique<CryptoSession>(*ana, *anaKeys, pickleKey);
  EXPECT_EQ(anaCrypto->machine().ed25519(), identity);
  EXPECT_NE(roomMessage(*ana, roomId, "reçu"), nullptr);
  // While ana was away bob wrote more than one sync's timeline holds: the older ones come as a
  // history page, which is decrypted in place too.
  for (int i = 0; i < 55; ++i) runUntilDone(bob.sendText(roomId, "absent " + std::to_string(i)));
  // Past ten events of one sync, the rest is decrypted on a worker after the sync.
  anaCrypto->setSyncDecryptBudget(10);
  runUntilDone(ana->syncOnce(0));
  loopUntil([&] { return roomMessage(*ana, roomId, "absent 20") != nullptr; }, "the rest of the sync decrypted");
  EXPECT_NE(roomMessage(*ana, roomId, "absent 20"), nullptr);
  EXPECT_NE(roomMessage(*ana, roomId, "absent 54"), nullptr);
  EXPECT_EQ(roomMessage(*ana, roomId, "absent 0"), nullptr);
  auto undecrypted = [&] {
    int n = 0;
    Room* room = ana->room(roomId);
    if (!room) return -1;
    for (const Event* e : room->timeline().eventsNewestFirst())
      if (e->type() == "m.room.encrypted" && !e->unsignedData().contains(kE2eeRecord)) ++n;
    return n;
  };
  for (int page = 0; page < 4 && !roomMessage(*ana, roomId, "absent 0"); ++page) {
    runUntilDone(ana->paginateBack(roomId, 20));
    // The page is decrypted on a worker: let it finish.
    loopUntil([&] { return undecrypted() == 0; }, "a history page decrypted");
  }
  EXPECT_NE(roomMessage(*ana, roomId, "absent 0"), nullptr);
  runUntilDone(bob.sendText(roomId, "après le redémarrage"));
  runUntilDone(ana->sendText(roomId, "de retour"));
  syncUntil({ana.get(), &bob},
            [&] {
              return roomMessage(*ana, roomId, "après le redémarrage") && roomMessage(bob, roomId, "de retour");
            },
            "both to read after the restart");

  anaCrypto.reset();
  ana.reset();
  server->stop();
}

// A member who has just joined gets the key of the next message even when the query of their
// devices, sent after the sync that showed them joining, is still on its way as it is sent.
// The tests' wait for a device's own keys outlasts the upload its session sent at its start, held
// up, failed or dropped by the server: once it ends, another user finds the device and claims a
// one-time key of it (not the fallback key).
TEST(MatrixCryptoClient, TheWaitForOurKeysEndsOnlyOnceTheyAreOnTheServer) {
  devserver::Options options;
  options.registrationTokens = {"jeton"};
  auto server = devserver::Server::start(options);
  Client bob;
  runUntilDone(bob.checkHomeserver(server->baseUrl()));
  runUntilDone(bob.registerAccount("bob", "mot-de-passe-bob", "jeton"));
  const struct {
    const char* what;
    devserver::Fault fault;
  } cases[] = {
      {"held", {.endpoint = "keys/upload", .method = "POST", .kind = devserver::Fault::Kind::Delay,
                .delay = std::chrono::milliseconds(1500), .count = 1}},
      {"failed", {.endpoint = "keys/upload", .method = "POST", .kind = devserver::Fault::Kind::Error, .status = 500,
                  .errcode = "M_UNKNOWN", .count = 1}},
      {"dropped", {.endpoint = "keys/upload", .method = "POST", .kind = devserver::Fault::Kind::Drop, .count = 1}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client ana;
    MemoryCryptoStore anaKeys;
    runUntilDone(ana.checkHomeserver(server->baseUrl()));
    runUntilDone(ana.registerAccount("ana" + std::to_string(n++), "mot-de-passe-long", "jeton"));
    server->injectFault(c.fault);
    CryptoSession anaCrypto(ana, anaKeys, std::string(32, 'q'));
    drainMain();  // the session's start sends its upload
    ASSERT_TRUE(brelo::testing::ownKeysOnServer(anaCrypto));
    server->clearFaults();

    Request query;
    query.method = "POST";
    query.path = "/_matrix/client/v3/keys/query";
    query.endpoint = "keys/query";
    query.contentType = "application/json";
    query.body = json{{"device_keys", {{ana.userId(), json::array()}}}}.dump();
    const json devices = runUntilDone(bob.transport().call(query));
    EXPECT_TRUE(devices["device_keys"][ana.userId()].contains(ana.deviceId())) << devices.dump();
    Request claim = query;
    claim.path = "/_matrix/client/v3/keys/claim";
    claim.endpoint = "keys/claim";
    claim.body = json{{"one_time_keys", {{ana.userId(), {{ana.deviceId(), "signed_curve25519"}}}}}}.dump();
    const json claimed = runUntilDone(bob.transport().call(claim));
    const json& keys = claimed["one_time_keys"][ana.userId()][ana.deviceId()];
    ASSERT_TRUE(keys.is_object() && keys.size() == 1) << claimed.dump();
    EXPECT_FALSE(keys.begin().value().value("fallback", false)) << claimed.dump();
  }
  server->stop();
}

TEST(MatrixCryptoClient, AMemberJustJoinedGetsTheKeyWhileTheirDevicesAreBeingQueried) {
  devserver::Options options;
  options.registrationTokens = {"jeton"};
  auto server = devserver::Server::start(options);
  const std::string pickleKey(32, 'q');
  Client ana;
  MemoryCryptoStore anaKeys;
  runUntilDone(ana.checkHomeserver(server->baseUrl()));
  runUntilDone(ana.registerAccount("ana", "mot-de-passe-long", "jeton"));
  CryptoSession anaCrypto(ana, anaKeys, pickleKey);
  Client bob;
  MemoryCryptoStore bobKeys;
  runUntilDone(bob.checkHomeserver(server->baseUrl()));
  runUntilDone(bob.registerAccount("bob", "mot-de-passe-bob", "jeton"));
  CryptoSession bobCrypto(bob, bobKeys, pickleKey);
  ASSERT_TRUE(loopUntil([&] { return anaCrypto.machine().deviceKeysUploaded() && bobCrypto.machine().deviceKeysUploaded(); },
                        "both devices' keys on the server"));

  json body = {{"preset", "private_chat"},
               {"initial_state",
                {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", kMegolmAlgorithm}}}}}}};
  const std::string roomId = runUntilDone(ana.createRoom(body));
  ASSERT_TRUE(syncUntil({&ana}, [&] { return ana.room(roomId) && ana.room(roomId)->isEncrypted(); }, "the room"));
  runUntilDone(ana.invite(roomId, bob.userId()));
  runUntilDone(bob.joinRoom(roomId));
  // The sync that shows Bob in the room sends the query of his devices: slowed down here, so it
  // is still on its way when Ana writes.
  server->injectFault({.endpoint = "keys/query", .method = "POST", .kind = devserver::Fault::Kind::Delay,
                       .delay = std::chrono::milliseconds(1500), .count = 1});
  ASSERT_TRUE(syncUntil({&ana}, [&] { return ana.room(roomId)->memberMembership(bob.userId()) == Membership::Join; },
                        "bob in the room at ana's"));
  drainMain();
  ASSERT_TRUE(anaCrypto.machine().keysQueryInFlight());
  runUntilDone(ana.sendText(roomId, "bienvenue Bob"));

  // Bob reads it: his device got the key with the message.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!roomMessage(bob, roomId, "bienvenue Bob") && std::chrono::steady_clock::now() < deadline) {
    runUntilDone(bob.syncOnce(50));
    drainMain();
  }
  EXPECT_NE(roomMessage(bob, roomId, "bienvenue Bob"), nullptr);
  server->stop();
}

// A member's new device becomes known while a send waits for the claim of another member's key
// (the answer of a query that Ana's sync sent lands in between): the send claims for it too and
// shares the key with it before the message leaves.
TEST(MatrixCryptoClient, ADeviceKnownWhileASendClaimsGetsTheKeyOfThatMessage) {
  devserver::Options options;
  options.registrationTokens = {"jeton"};
  auto server = devserver::Server::start(options);
  const std::string pickleKey(32, 'q');
  Client ana, bob, carl;
  MemoryCryptoStore anaKeys, bobKeys, carlKeys;
  for (auto [client, name] : {std::pair{&ana, "ana"}, {&bob, "bob"}, {&carl, "carl"}}) {
    runUntilDone(client->checkHomeserver(server->baseUrl()));
    runUntilDone(client->registerAccount(name, "mot-de-passe-long", "jeton"));
  }
  CryptoSession anaCrypto(ana, anaKeys, pickleKey);
  CryptoSession carlCrypto(carl, carlKeys, pickleKey);
  ASSERT_TRUE(loopUntil([&] { return anaCrypto.machine().deviceKeysUploaded() && carlCrypto.machine().deviceKeysUploaded(); },
                        "ana's and carl's keys on the server"));
  json body = {{"preset", "private_chat"},
               {"invite", {bob.userId(), carl.userId()}},
               {"initial_state",
                {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", kMegolmAlgorithm}}}}}}};
  const std::string roomId = runUntilDone(ana.createRoom(body));
  runUntilDone(bob.joinRoom(roomId));
  runUntilDone(carl.joinRoom(roomId));
  // Ana knows both members' device lists: Carl's device, none yet for Bob.
  ASSERT_TRUE(syncUntil({&ana}, [&] {
    const Room* room = ana.room(roomId);
    return room && room->memberMembership(bob.userId()) == Membership::Join &&
           room->memberMembership(carl.userId()) == Membership::Join &&
           anaCrypto.machine().isTracked(bob.userId()) && !anaCrypto.machine().isOutdated(bob.userId()) &&
           !anaCrypto.machine().isOutdated(carl.userId()) && !anaCrypto.machine().keysQueryInFlight();
  }, "both members and their device lists at ana's"));
  ASSERT_TRUE(anaCrypto.machine().devicesOf(bob.userId()).empty());
  ASSERT_EQ(anaCrypto.machine().devicesOf(carl.userId()).size(), 1u);

  // Bob's device comes: its keys are on the server, Ana has not synced since.
  CryptoSession bobCrypto(bob, bobKeys, pickleKey);
  ASSERT_TRUE(loopUntil([&] { return bobCrypto.machine().deviceKeysUploaded(); }, "bob's keys on the server"));

  // Ana writes; the claim of Carl's key is held back, and meanwhile her sync brings Bob's device
  // (held long enough for a sync on a loaded machine: only its answer must come first).
  server->injectFault({.endpoint = "keys/claim", .method = "POST", .kind = devserver::Fault::Kind::Delay,
                       .delay = std::chrono::milliseconds(3000), .count = 1});
  const int claimsBefore = server->requestCount("keys/claim");
  bool sent = false;
  kit::spawn(
      [](Client& ana, std::string roomId, bool& sent) -> kit::Task<void> {
        co_await ana.sendText(roomId, "pour tout le monde");
        sent = true;
      }(ana, roomId, sent),
      "ana writes");
  ASSERT_TRUE(loopUntil([&] { return server->requestCount("keys/claim") > claimsBefore; }, "the claim of carl's key"));
  ASSERT_TRUE(syncUntil({&ana}, [&] { return !anaCrypto.machine().devicesOf(bob.userId()).empty(); },
                        "bob's device at ana's"));
  ASSERT_TRUE(loopUntil([&] { return sent; }, "the message sent"));

  ASSERT_TRUE(syncUntil({&bob, &carl},
                        [&] {
                          return roomMessage(bob, roomId, "pour tout le monde") &&
                                 roomMessage(carl, roomId, "pour tout le monde");
                        },
                        "bob and carl reading it"));
  server->stop();
}

// Bob's one-time keys are all taken and he has not synced since: Ana's claim gets his fallback
// key, her key reaches him through it, and once his sync tells him it was used he uploads a new
// one.
TEST(MatrixCryptoClient, TheFallbackKeyReachesADeviceWithoutOneTimeKeys) {
  devserver::Options options;
  options.registrationTokens = {"jeton"};
  auto server = devserver::Server::start(options);
  const std::string pickleKey(32, 'q');
  Client ana, bob;
  MemoryCryptoStore anaKeys, bobKeys;
  runUntilDone(ana.checkHomeserver(server->baseUrl()));
  runUntilDone(ana.registerAccount("ana", "mot-de-passe-long", "jeton"));
  runUntilDone(bob.checkHomeserver(server->baseUrl()));
  runUntilDone(bob.registerAccount("bob", "mot-de-passe-bob", "jeton"));
  CryptoSession anaCrypto(ana, anaKeys, pickleKey);
  CryptoSession bobCrypto(bob, bobKeys, pickleKey);
  ASSERT_TRUE(loopUntil([&] { return anaCrypto.machine().deviceKeysUploaded() && bobCrypto.machine().deviceKeysUploaded(); },
                        "both devices' keys on the server"));
  json body = {{"preset", "private_chat"},
               {"invite", {bob.userId()}},
               {"initial_state",
                {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", kMegolmAlgorithm}}}}}}};
  const std::string roomId = runUntilDone(ana.createRoom(body));
  runUntilDone(bob.joinRoom(roomId));

  // Someone takes every one-time key of Bob's device: the last claims get the fallback key.
  Request claim;
  claim.method = "POST";
  claim.path = "/_matrix/client/v3/keys/claim";
  claim.endpoint = "keys/claim";
  claim.contentType = "application/json";
  claim.body = json{{"one_time_keys", {{bob.userId(), {{bob.deviceId(), "signed_curve25519"}}}}}}.dump();
  auto claimUntilFallback = [&] {
    for (int i = 0; i < 200; ++i) {
      json answer = runUntilDone(ana.transport().call(claim));
      const json& keys = answer["one_time_keys"][bob.userId()][bob.deviceId()];
      if (!keys.is_object() || keys.size() != 1) return std::string();
      if (keys.begin().value().value("fallback", false)) return keys.begin().key();
    }
    return std::string();
  };
  const std::string fallbackId = claimUntilFallback();
  ASSERT_FALSE(fallbackId.empty()) << "the server answers the fallback key once no one-time key is left";

  ASSERT_TRUE(syncUntil({&ana}, [&] {
    const Room* room = ana.room(roomId);
    return room && room->memberMembership(bob.userId()) == Membership::Join;
  }, "bob in the room at ana's"));
  runUntilDone(ana.sendText(roomId, "par la clé de secours"));
  ASSERT_TRUE(syncUntil({&bob}, [&] { return roomMessage(bob, roomId, "par la clé de secours") != nullptr; },
                        "bob reading it"));

  // His syncs tell Bob his fallback key was used: he uploads another one.
  ASSERT_TRUE(syncUntil({&bob}, [&] {
    const std::string now = claimUntilFallback();
    return !now.empty() && now != fallbackId;
  }, "bob's new fallback key"));
  server->stop();
}

// A sync's encrypted events are decrypted before its listeners are told, and never on the main
// thread: every first decryption of a Megolm session reads the session's used message indexes
// from the store, on the thread that decrypts; with a new session for every message, each
// decryption shows where it ran.
TEST(MatrixCryptoClient, TheMainThreadDecryptsNoRoomEvent) {
  devserver::Options options;
  options.registrationTokens = {"jeton"};
  auto server = devserver::Server::start(options);
  const std::string pickleKey(32, 'q');
  struct WatchedKeys : MemoryCryptoStore {
    std::thread::id mainThread = std::this_thread::get_id();
    std::atomic<int> onMain{0}, elsewhere{0};
    std::map<std::int64_t, std::string> messageIndexes(const std::string& roomId,
                                                       const std::string& sessionId) override {
      ++(std::this_thread::get_id() == mainThread ? onMain : elsewhere);
      return MemoryCryptoStore::messageIndexes(roomId, sessionId);
    }
  };
  Client ana, bob;
  MemoryCryptoStore anaKeys;
  WatchedKeys bobKeys;
  for (auto [c, name] : {std::pair{&ana, "ana"}, std::pair{&bob, "bob"}}) {
    runUntilDone(c->checkHomeserver(server->baseUrl()));
    runUntilDone(c->registerAccount(name, std::string("mot-de-passe-") + name, "jeton"));
  }
  CryptoSession anaCrypto(ana, anaKeys, pickleKey);
  CryptoSession bobCrypto(bob, bobKeys, pickleKey);
  json encryption = {{"algorithm", kMegolmAlgorithm}, {"rotation_period_msgs", 1}};
  json body = {{"preset", "private_chat"},
               {"invite", {bob.userId()}},
               {"initial_state", {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", encryption}}}}};
  const std::string roomId = runUntilDone(ana.createRoom(body));
  runUntilDone(bob.joinRoom(roomId));
  ASSERT_TRUE(syncUntil({&ana, &bob},
                        [&] {
                          return bob.room(roomId) && bob.room(roomId)->isEncrypted() &&
                                 !anaCrypto.machine().devicesOf(bob.userId()).empty();
                        },
                        "the room and bob's device on both sides"));

  // What bob's listeners read when they are told of each event.
  std::vector<std::string> told;
  auto sub = bob.timelineEvents.listen([&](const Event& e) {
    if (e.roomId() == roomId && (e.type() == "m.room.message" || e.type() == "m.room.encrypted"))
      told.push_back(e.type() == "m.room.message" ? e.body() : "(encrypted)");
  });
  std::vector<std::string> sent;
  for (int i = 0; i < 6; ++i) {
    sent.push_back("secret " + std::to_string(i));
    runUntilDone(ana.sendText(roomId, sent.back()));
  }
  ASSERT_TRUE(syncUntil({&bob}, [&] { return told.size() >= sent.size(); }, "bob to be told of every message"));
  EXPECT_EQ(told, sent);
  EXPECT_EQ(bobKeys.onMain.load(), 0) << "Megolm decryption ran on the main thread";
  EXPECT_GE(bobKeys.elsewhere.load(), static_cast<int>(sent.size()));
  server->stop();
}
