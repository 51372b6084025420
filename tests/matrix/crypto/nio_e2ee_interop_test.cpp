// Our client with end-to-end encryption and an independent one (nio with python3-olm, run as a
// separate process) in an encrypted room through the local homeserver: Megolm both ways (room
// keys over Olm both ways), an encrypted attachment each way, the hostile table (a tampered
// attachment, a forged room id, a replayed index, an Olm message for another recipient), and a
// rotation after a member leaves (the leaver cannot read what follows).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "../peer_process.h"
#include "devserver.h"
#include "kit/main_loop.h"
#include "matrix/client.h"
#include "matrix/crypto/crypto_session.h"

using namespace brelo;
using namespace brelo::matrix;
using namespace brelo::matrix::crypto;
using kit::runUntilDone;
using nlohmann::json;

namespace {

using test::shellQuoted;

// Each wait has its own deadline, as long as the peer's own for one step: on a loaded machine the
// steps take far longer than usual, and a wait that gives up fails the test with what it waited for.
constexpr auto kWaitDeadline = std::chrono::seconds(90);

// Loops until an iteration returns false, so callbacks queued by earlier callbacks also run before
// the caller looks at its condition again.
void drainMain() {
  while (kit::iterateMainContext(false)) {
  }
}

// The session is built on references to the client and the store, so it is declared after both and
// destroyed before them; the subscription comes last and goes first. The listener captures this,
// so an Account must stay where it is once startCrypto has run.
struct Account {
  std::unique_ptr<Client> client = std::make_unique<Client>();
  MemoryCryptoStore store;
  std::unique_ptr<CryptoSession> crypto;
  std::vector<json> toDevice;
  Subscription toDeviceSub;
  // Both tests call this after the client has registered or logged in, so the session is made for
  // a client that already has a user and a device.
  void startCrypto() {
    crypto = std::make_unique<CryptoSession>(*client, store, std::string(32, 'p'));
    toDeviceSub = crypto->decryptedToDevice.listen([this](const ToDeviceEvent& e) { toDevice.push_back(e.event); });
  }
};

// Gives the newest match, or null when the room is not known yet or nothing matches, so it can be
// polled before the first sync brings the room. Look the event up again after a sync rather than
// keep the pointer.
const Event* findEvent(Client& c, const std::string& roomId, const std::function<bool(const Event&)>& match) {
  Room* room = c.room(roomId);
  if (!room) return nullptr;
  for (const Event* e : room->timeline().eventsNewestFirst())
    if (match(*e)) return e;
  return nullptr;
}

// An unknown room counts as Leave. A wait for Join then simply goes on, but a wait for Leave says
// something only if the room is already known, as it is once the first wait of the test has
// passed.
Membership membershipOf(Client& c, const std::string& roomId, const std::string& userId) {
  Room* room = c.room(roomId);
  return room ? room->memberMembership(userId) : Membership::Leave;
}

// An empty result means the event has no record or its record has no error. The contains checks
// must come first: on a const json, operator[] with a missing key is undefined behaviour.
std::string recordError(const Event& e) {
  const auto& u = e.unsignedData();
  if (!u.contains(kE2eeRecord) || !u[kE2eeRecord].contains("error")) return "";
  return u[kE2eeRecord]["error"].get<std::string>();
}

}  // namespace

TEST(MatrixNioE2eeInterop, MegolmOlmAttachmentsHostileTableAndRotation) {
  // getenv gives null when the variable is not set, and building a std::string from null is
  // undefined, so the test stops here before the path is used.
  const char* source = std::getenv("BRELO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  devserver::Options options;
  options.registrationTokens = {"jeton"};
  auto server = devserver::Server::start(options);

  Account ana, cy;
  runUntilDone(ana.client->checkHomeserver(server->baseUrl()));
  runUntilDone(ana.client->registerAccount("ana", "mot-de-passe-long", "jeton"));
  runUntilDone(cy.client->checkHomeserver(server->baseUrl()));
  runUntilDone(cy.client->registerAccount("cy", "mot-de-passe-cy", "jeton"));
  // The account is made by a short-lived client just to learn the user id for the invitation. It
  // gets no CryptoSession, and the peer is later given the same id and password.
  std::string nilsId;
  {
    Client nils;
    runUntilDone(nils.checkHomeserver(server->baseUrl()));
    runUntilDone(nils.registerAccount("nils", "mot-de-passe-nils", "jeton"));
    nilsId = nils.userId();
  }
  ana.startCrypto();
  cy.startCrypto();
  // Encryption is part of the initial state, so the room is encrypted before anyone joins or
  // writes. The braces matter: initial_state must be an array holding one object, and one level
  // less would make it a plain object.
  json body = {{"preset", "private_chat"},
               {"invite", {nilsId, cy.client->userId()}},
               {"name", "Chiffré"},
               {"initial_state",
                {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", kMegolmAlgorithm}}}}}}};
  const std::string roomId = runUntilDone(ana.client->createRoom(body));
  runUntilDone(cy.client->joinRoom(roomId));

  std::random_device rd;
  auto storeDir = std::filesystem::temp_directory_path() / ("brelo-nio-e2ee-" + std::to_string(rd()));
  std::filesystem::create_directories(storeDir);
  test::PeerProcess peer;
  // The arguments are positional, so their order must match what the script reads. Paths, URLs and
  // ids go through shellQuoted because the whole line is handed over as one command string.
  peer.start("/usr/bin/python3 " + shellQuoted(std::string(source) + "/tests/matrix/crypto/nio_e2ee_peer.py") + " " +
             shellQuoted(server->baseUrl()) + " " + shellQuoted(nilsId) + " mot-de-passe-nils " + shellQuoted(roomId) +
             " " + shellQuoted(ana.client->userId()) + " " + shellQuoted(ana.client->deviceId()) + " " +
             shellQuoted(cy.client->userId()) + " " + shellQuoted(storeDir.string()));

  // Tests the condition before syncing, so one that already holds costs nothing. A peer that ended
  // with an error stops the wait at once, while one that ended with 0 does not, since its last
  // events may still have to arrive. On giving up it records the failure and returns false, which
  // the ASSERT around it turns into an early exit.
  auto until = [&](const std::function<bool()>& ready, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline || (peer.done && peer.status != 0)) {
        ADD_FAILURE() << "waiting for " << what << "; peer said: " << peer.soFar();
        return false;
      }
      runUntilDone(ana.client->syncOnce(200));
      runUntilDone(cy.client->syncOnce(50));
      drainMain();
    }
    return true;
  };
  // The type check makes this a test of decryption too: an event whose key is missing stays
  // m.room.encrypted and is not found, even when it has arrived.
  auto fromNils = [&](Account& a, const std::string& body) {
    return findEvent(*a.client, roomId, [&](const Event& e) {
      return e.sender() == nilsId && e.type() == "m.room.message" && e.body() == body;
    });
  };

  // Cy's device has to be known before ana sends anything, because a room key can go over Olm only
  // to a device whose identity keys are known.
  ASSERT_TRUE(until(
      [&] {
        return membershipOf(*ana.client, roomId, nilsId) == Membership::Join &&
               !ana.crypto->machine().devicesOf(cy.client->userId()).empty();
      },
      "nils to join and cy's device to be known"));
  // Megolm from nio: the key came over Olm from nio's device, which we know.
  ASSERT_TRUE(until([&] { return fromNils(ana, "Bonjour de nio") && fromNils(cy, "Bonjour de nio"); },
                    "nio's message"));
  // The record is read before the next sync, while the event is still in place. Nothing in this
  // test marks nio's device as verified, so it is known but not verified.
  const auto& record = fromNils(ana, "Bonjour de nio")->unsignedData()[kE2eeRecord];
  EXPECT_TRUE(record["device_known"].get<bool>());
  EXPECT_FALSE(record["verified"].get<bool>());

  // Megolm to nio, and an attachment each way.
  runUntilDone(ana.client->sendText(roomId, "Bonjour de Brelo"));
  auto upload = runUntilDone(ana.crypto->uploadEncrypted("contenu de Brelo", "brelo.txt"));
  // The message carries the whole file object and not just an address: the recipient needs the
  // key, the counter block and the hash to open what the server holds.
  runUntilDone(ana.client->sendMessage(roomId, {{"msgtype", "m.file"}, {"body", "brelo.txt"}, {"file", upload.file}}));
  ASSERT_TRUE(until([&] { return fromNils(ana, "nio.txt") != nullptr; }, "nio's attachment"));
  EXPECT_EQ(runUntilDone(ana.crypto->downloadEncrypted(fromNils(ana, "nio.txt")->content()["file"])), "contenu de nio");

  // The hostile table.
  ASSERT_TRUE(until([&] { return fromNils(ana, "hostiles envoyés") != nullptr; }, "nio's hostile messages"));
  ASSERT_TRUE(fromNils(ana, "piégé.txt"));
  // The message itself was decrypted, as its body was found; it is the downloaded bytes that must
  // be refused. Another CryptoError code fails the comparison, and another exception type escapes
  // and fails the test.
  try {
    runUntilDone(ana.crypto->downloadEncrypted(fromNils(ana, "piégé.txt")->content()["file"]));
    ADD_FAILURE() << "a tampered attachment was decrypted";
  } catch (const CryptoError& e) {
    EXPECT_EQ(e.code(), CryptoErrorCode::HashMismatch);
  }
  EXPECT_EQ(fromNils(ana, "salon forgé"), nullptr);
  // An accepted replay would give two readable copies. The expected outcome is one readable copy
  // and one event with a REPLAY record, so both counts are 1, and the forged room id leaves a
  // WRONG_ROOM record in place of its text.
  int replayed = 0, forgedRoom = 0, replays = 0;
  for (const Event* e : ana.client->room(roomId)->timeline().eventsNewestFirst()) {
    if (e->sender() != nilsId) continue;
    if (e->type() == "m.room.message" && e->body() == "rejoué") ++replayed;
    if (recordError(*e) == "WRONG_ROOM") ++forgedRoom;
    if (recordError(*e) == "REPLAY") ++replays;
  }
  EXPECT_EQ(replayed, 1);
  EXPECT_EQ(forgedRoom, 1);
  EXPECT_EQ(replays, 1);
  // To-device events do not pass through the room's timeline, so the marker above says nothing
  // about them and they need a wait of their own.
  ASSERT_TRUE(until(
      [&] {
        for (const auto& e : ana.toDevice)
          if (e.value("type", "") == "fr.levarlette.essai") return true;
        return false;
      },
      "nio's Olm message"));
  // The message for another recipient must not reach the decryptedToDevice listeners at all, so it
  // is looked for in everything ana collected.
  int honest = 0, forged = 0;
  for (const auto& e : ana.toDevice) {
    if (e.value("type", "") != "fr.levarlette.essai") continue;
    EXPECT_EQ(e["sender"], nilsId);
    if (e["content"]["n"] == "honnête") ++honest;
    if (e["content"]["n"] == "forgé") ++forged;
  }
  EXPECT_EQ(honest, 1);
  EXPECT_EQ(forged, 0);

  // Cy leaves: our next message is in a new session that cy never gets, and nio reads it.
  auto sessionOf = [&](const std::string& eventId) -> std::string {
    auto page = runUntilDone(ana.client->fetchMessages(roomId, "", 30));
    for (const auto& e : page.events)
      if (e.eventId() == eventId && e.content().contains("session_id")) return e.content()["session_id"];
    return "";
  };
  const std::string before = runUntilDone(ana.client->sendText(roomId, "avant le départ"));
  // Cy reading this message shows that cy held the old session, which gives its lack of the new
  // one below a meaning.
  ASSERT_TRUE(until([&] { return findEvent(*cy.client, roomId, [&](const Event& e) { return e.eventId() == before && e.type() == "m.room.message"; }); },
                    "cy to read the message before leaving"));
  runUntilDone(cy.client->leaveRoom(roomId));
  // Ana must have seen the departure before sending: the sender decides on a new session from the
  // membership it knows, and would otherwise go on with the old one.
  ASSERT_TRUE(until([&] { return membershipOf(*ana.client, roomId, cy.client->userId()) == Membership::Leave; },
                    "cy to leave"));
  const std::string after = runUntilDone(ana.client->sendText(roomId, "après le départ"));
  EXPECT_NE(sessionOf(after), sessionOf(before));
  // Asks cy's machine for the key itself, because cy is out of the room and a message missing from
  // its timeline would prove nothing about keys.
  EXPECT_FALSE(cy.crypto->machine().hasInboundSession(roomId, sessionOf(after)));

  // EXPECT and not ASSERT, so that the join and the cleanup below also run when the peer does not
  // finish in time.
  EXPECT_TRUE(until([&] { return bool(peer.done); }, "the peer to finish"));
  if (peer.thread.joinable()) peer.thread.join();
  EXPECT_EQ(peer.status, 0) << peer.soFar();
  EXPECT_NE(peer.soFar().find("NIO OK"), std::string::npos) << peer.soFar();
  // The sessions go while their clients and the server are still there.
  ana.crypto.reset();
  cy.crypto.reset();
  server->stop();
  std::error_code ec;
  // With the error_code form, a folder that cannot be removed does not throw and fail the test.
  std::filesystem::remove_all(storeDir, ec);
}

TEST(MatrixNioE2eeInterop, KeyRequestsBetweenOwnDevicesBothWays) {
  const char* source = std::getenv("BRELO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  devserver::Options options;
  options.registrationTokens = {"jeton"};
  auto server = devserver::Server::start(options);

  // nilsA and nilsB are two devices of one user; nilsB stays without a login until nio has sent
  // the message whose key it will lack.
  Account ana, nilsA, nilsB;
  runUntilDone(ana.client->checkHomeserver(server->baseUrl()));
  runUntilDone(ana.client->registerAccount("ana", "mot-de-passe-long", "jeton"));
  runUntilDone(nilsA.client->checkHomeserver(server->baseUrl()));
  runUntilDone(nilsA.client->registerAccount("nils", "mot-de-passe-nils", "jeton"));
  const std::string nilsId = nilsA.client->userId();
  ana.startCrypto();
  nilsA.startCrypto();
  json body = {{"preset", "private_chat"},
               {"invite", {nilsId}},
               {"initial_state",
                {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", kMegolmAlgorithm}}}}}}};
  const std::string roomId = runUntilDone(ana.client->createRoom(body));
  runUntilDone(nilsA.client->joinRoom(roomId));

  // The accounts that each wait syncs. nilsB is added after its login, since every client in the
  // list is synced on each turn.
  std::vector<Account*> running = {&ana, &nilsA};
  test::PeerProcess peer;
  auto until = [&](const std::function<bool()>& ready, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline || (peer.done && peer.status != 0)) {
        ADD_FAILURE() << "waiting for " << what << "; peer said: " << peer.soFar();
        return false;
      }
      for (auto* a : running) runUntilDone(a->client->syncOnce(100));
      drainMain();
    }
    return true;
  };
  // Does not filter by sender: nio and our two nils devices share one user id, so the text is what
  // tells their messages apart.
  auto message = [&](Account& a, const std::string& text) {
    return findEvent(*a.client, roomId, [&](const Event& e) { return e.type() == "m.room.message" && e.body() == text; });
  };
  ASSERT_TRUE(until(
      [&] {
        return membershipOf(*ana.client, roomId, nilsId) == Membership::Join &&
               !ana.crypto->machine().devicesOf(nilsId).empty();
      },
      "nils to join with a device known"));
  // Sent before nio is started, so nio's new device is not among those given the key and has to
  // ask for it. The wait that follows makes sure nilsA has the key to pass on.
  runUntilDone(ana.client->sendText(roomId, "avant nio"));
  ASSERT_TRUE(until([&] { return message(nilsA, "avant nio") != nullptr; }, "our first device to read it"));

  std::random_device rd;
  auto storeDir = std::filesystem::temp_directory_path() / ("brelo-nio-keys-" + std::to_string(rd()));
  std::filesystem::create_directories(storeDir);
  peer.start("/usr/bin/python3 " + shellQuoted(std::string(source) + "/tests/matrix/crypto/nio_key_request_peer.py") +
             " " + shellQuoted(server->baseUrl()) + " " + shellQuoted(nilsId) + " mot-de-passe-nils " +
             shellQuoted(roomId) + " " + shellQuoted(storeDir.string()));

  // nio asks our first device once that device trusts it.
  ASSERT_TRUE(until([&] { return message(nilsA, "nio prêt") != nullptr; }, "nio to be ready"));
  // Marks each device of nils except nilsA's own. nilsB has not logged in yet, so this leaves
  // nio's.
  for (const auto& d : nilsA.crypto->machine().devicesOf(nilsId))
    if (d.deviceId != nilsA.client->deviceId()) nilsA.crypto->machine().setDeviceVerified(nilsId, d.deviceId, true);
  // Sent after the marking, so a request made in answer to it finds nio's device already trusted.
  runUntilDone(nilsA.client->sendText(roomId, "vérifié"));
  ASSERT_TRUE(until([&] { return message(nilsA, "M2 de nio") != nullptr; }, "nio to read the forwarded key"));

  // A later device of ours lacks the key of nio's message, asks, and it is decrypted in place.
  runUntilDone(nilsB.client->checkHomeserver(server->baseUrl()));
  // The login comes after nio's message was sent, so this device did not exist when the key was
  // shared.
  runUntilDone(nilsB.client->login(nilsId, "mot-de-passe-nils"));
  nilsB.startCrypto();
  running.push_back(&nilsB);
  ASSERT_TRUE(until([&] { return message(nilsB, "B vérifié") != nullptr; }, "nio to trust our second device"));
  // Picks the newest event from nils that could not be decrypted. The sender alone does not show
  // that it is nio's; the id comparison below does.
  const Event* locked = findEvent(*nilsB.client, roomId, [&](const Event& e) {
    return e.type() == "m.room.encrypted" && e.sender() == nilsId && !recordError(e).empty();
  });
  ASSERT_NE(locked, nullptr);
  // The id is copied because the syncs that follow decrypt this event in place.
  const std::string lockedId = locked->eventId();
  EXPECT_TRUE(nilsB.crypto->requestKey(*locked));
  ASSERT_TRUE(until([&] { return message(nilsB, "M2 de nio") != nullptr; }, "the key from nio"));
  // The same id shows that the locked event itself became readable, rather than a second copy
  // arriving.
  EXPECT_EQ(message(nilsB, "M2 de nio")->eventId(), lockedId);
  // The record must tell a key passed on by another device from one received directly from the
  // sender's device.
  EXPECT_TRUE(message(nilsB, "M2 de nio")->unsignedData()[kE2eeRecord]["forwarded"].get<bool>());
  runUntilDone(nilsB.client->sendText(roomId, "B a lu"));

  EXPECT_TRUE(until([&] { return bool(peer.done); }, "the peer to finish"));
  if (peer.thread.joinable()) peer.thread.join();
  EXPECT_EQ(peer.status, 0) << peer.soFar();
  EXPECT_NE(peer.soFar().find("NIO OK"), std::string::npos) << peer.soFar();
  for (auto* a : {&ana, &nilsA, &nilsB}) a->crypto.reset();
  server->stop();
  std::error_code ec;
  std::filesystem::remove_all(storeDir, ec);
}
