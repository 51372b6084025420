// The client operations of games and tools against the in-process homeserver.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <random>

#include "devserver.h"
#include "kit/main_loop.h"
#include "matrix/crypto/attachment.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/matrix_error.h"
#include "services/matrix_ops/matrix_ops.h"
#include "../../support/picture_bytes.h"

using namespace brelo;
using namespace brelo::matrix;
using nlohmann::json;
using kit::runUntilDone;

namespace {

// Given to the server as its accepted registration token and used by newUser, so the two must
// agree.
const char* kToken = "jeton-des-jeux";

// Appends a random number below 1000000, as in ana48213. The generator is seeded once per process
// and shared by all calls.
std::string unique(const std::string& stem) {
  static std::mt19937 rng{std::random_device{}()};
  return stem + std::to_string(rng() % 1000000);
}

// A picture of the given size in the given format ("png" or "jpeg").
std::string picture(int w, int h, const char* format) { return test::pictureBytes(w, h, format); }

// Stores a send's answer for a test that does not wait for it. The outer optional stays empty
// while the send runs; the inner one is the answer, empty when no event id came back. The target
// has to outlive the spawned task.
kit::Task<void> keep(kit::Task<std::optional<std::string>> send, std::optional<std::optional<std::string>>* out) {
  *out = co_await std::move(send);
}

// Gives each test its own server and its own clients. The server is declared before the clients,
// so members are also destroyed clients first.
class MatrixOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Options options;
    options.registrationTokens = {kToken};
    server = devserver::Server::start(options);
  }
  void TearDown() override {
    // Clients go while the server still runs, then the loop gets a turn for work their destruction
    // left queued. Stopping the server first would pull it from under live clients.
    clients.clear();
    kit::runPending();
    server->stop();
  }

  // The returned reference stays valid when more users are added: the vector may move its
  // pointers, but not the clients they own.
  Client& newUser(const std::string& stem) {
    ClientOptions options;
    // A short retry window, so that the test with lasting failures reaches its error echo soon.
    options.sendRetryWindow = std::chrono::milliseconds(1500);
    clients.push_back(std::make_unique<Client>(nullptr, options));
    Client& c = *clients.back();
    // This is where the client is given the server's address, so it comes before registration.
    runUntilDone(c.checkHomeserver(server->baseUrl()));
    runUntilDone(c.registerAccount(unique(stem), "mot-de-passe-long", kToken));
    return c;
  }

  // A room of `a` that `b` joined, both synced.
  std::string sharedRoom(Client& a, Client& b) {
    // The order matters: b syncs to learn of the invitation before joining, and both sync
    // afterwards so that each one's room state contains the join.
    std::string id = runUntilDone(a.createRoom({{"preset", "private_chat"}, {"invite", {b.userId()}}}));
    runUntilDone(b.syncOnce(0));
    runUntilDone(b.joinRoom(id));
    runUntilDone(a.syncOnce(0));
    runUntilDone(b.syncOnce(0));
    return id;
  }

  std::unique_ptr<devserver::Server> server;
  std::vector<std::unique_ptr<Client>> clients;
};

}  // namespace

// Takes one room through the outcomes of a send in turn: success, failures that outlast the
// retries, a refusal, an encrypted room and a location. Each injected fault is cleared or used up
// before the next stage, so the stages cannot be reordered freely.
TEST_F(MatrixOpsTest, SendsGiveEchoesThenEventsAndTransientFailuresEndInAnErrorEcho) {
  Client& ana = newUser("ana");
  Client& bob = newUser("bob");
  std::string roomId = sharedRoom(ana, bob);
  EXPECT_EQ(ops::ownUserId(ana), ana.userId());

  // The echo reaches the live events at once, with its transaction id as id.
  std::vector<Event> live;
  // Subscribed before the send, because the echo is expected as the very first event.
  auto sub = ops::liveEvents(ana, [&](const Event& e) { live.push_back(e); });
  int updates = 0;
  ops::TimelineWatch watch(ana, roomId, [&] { ++updates; });
  // Choosing the transaction id here lets the test recognise the echo, which carries it until the
  // server has given a real event id.
  std::string txn = ana.newTransactionId();
  json challenge = {{"msgtype", "fr.levarlette.chess"}, {"body", "défi"}};
  auto id = runUntilDone(ops::sendMessage(ana, roomId, challenge, txn));
  ASSERT_TRUE(id.has_value());
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live.front().eventId(), txn);
  EXPECT_EQ(live.front().transactionId(), txn);
  // The list holds copies made when the callback ran, so the first one still says Sending although
  // the send has completed by now.
  EXPECT_EQ(live.front().status(), SendStatus::Sending);
  EXPECT_GT(updates, 0);

  // A related custom event: its echo counts among the related events before the send completes.
  runUntilDone(ana.syncOnce(0));
  // Looked up by the server's event id after a sync; the transaction id belongs to the echo.
  const Event* sent = ana.room(roomId)->timeline().find(*id);
  ASSERT_NE(sent, nullptr);
  std::optional<std::optional<std::string>> moveId;
  // Spawned instead of awaited, so that the timeline can be inspected while the send is still
  // pending. Running it to completion here would leave no Sending state to see.
  kit::spawn(keep(ops::sendEvent(ana, roomId,
                                 {{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", *id}}}, {"ply", 0}},
                                 "fr.levarlette.chess.move"),
                  &moveId));
  auto related = ops::relatedEvents(*sent, *watch.timeline());
  ASSERT_EQ(related.size(), 1u);
  EXPECT_EQ(related[0].status(), SendStatus::Sending);
  // First the send has to finish, which fills the outer optional; the next line checks that it
  // brought an event id.
  ASSERT_TRUE(kit::runUntil([&] { return moveId.has_value(); }));
  ASSERT_TRUE(moveId->has_value());
  runUntilDone(bob.syncOnce(0));
  // The parent comes from Ana's client and the timeline from Bob's; what they have in common is
  // the event id.
  auto onBob = ops::relatedEvents(*sent, bob.room(roomId)->timeline());
  ASSERT_EQ(onBob.size(), 1u);
  EXPECT_EQ(onBob[0].eventId(), **moveId);
  EXPECT_EQ(onBob[0].type(), "fr.levarlette.chess.move");

  // The relations endpoint pages the same children.
  auto page = runUntilDone(ops::relationsPage(bob, roomId, *id));
  ASSERT_EQ(page.events.size(), 1u);
  EXPECT_EQ(page.events[0].raw().at("content").at("ply"), 0);

  // Transient failures past the window: the echo stays in error and the send answers none.
  devserver::Fault down;
  // The endpoint is the route's template, not a concrete path, so it covers sends to any room. No
  // count is set, and the fault is lifted by clearFaults below.
  down.endpoint = "rooms/{roomId}/send/{eventType}/{txnId}";
  down.status = 502;
  down.errcode = "M_UNKNOWN";
  server->injectFault(down);
  std::string lostTxn = ana.newTransactionId();
  // A failure that outlasts the retries gives an empty answer, where the refusal further down
  // throws.
  EXPECT_EQ(runUntilDone(ops::sendMessage(ana, roomId, {{"msgtype", "m.text"}, {"body", "perdu"}}, lostTxn)),
            std::nullopt);
  // echo() searches by transaction id, whereas find() takes an event id, which this message never
  // got.
  const Event* echo = ana.room(roomId)->timeline().echo(lostTxn);
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->status(), SendStatus::Error);
  server->clearFaults();
  // Copied, since resending may change the timeline that the pointer leads into.
  Event failed = *echo;
  auto resent = runUntilDone(ops::resend(ana, failed));
  ASSERT_TRUE(resent.has_value());
  EXPECT_EQ(ana.room(roomId)->timeline().find(*resent)->body(), "perdu");

  // A refusal raises and is never reported as sent.
  devserver::Fault forbid = down;
  forbid.status = 403;
  forbid.errcode = "M_FORBIDDEN";
  // One single refusal. If the client retried a 403, its second attempt would succeed and nothing
  // would be thrown, so this also checks that refusals are not retried.
  forbid.count = 1;
  server->injectFault(forbid);
  std::string refusedTxn = ana.newTransactionId();
  EXPECT_THROW(runUntilDone(ops::sendEvent(ana, roomId, json::object(), "fr.levarlette.x", refusedTxn)), MatrixError);
  // The refused echo stays in the timeline until it is cancelled. The copy keeps it usable for the
  // second cancel, which finds nothing left to remove and answers false.
  Event refused = *ana.room(roomId)->timeline().echo(refusedTxn);
  EXPECT_TRUE(ops::cancel(ana, refused));
  EXPECT_EQ(ana.room(roomId)->timeline().echo(refusedTxn), nullptr);
  EXPECT_FALSE(ops::cancel(ana, refused));

  // Into an encrypted room the client refuses to send in the clear: the refusal is raised, never
  // reported as an echo in error.
  std::string secret = runUntilDone(ana.createRoom(
      {{"preset", "private_chat"},
       {"initial_state",
        {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}}));
  // Brings the encryption state to the client before the sends that it has to refuse.
  runUntilDone(ana.syncOnce(0));
  EXPECT_THROW(runUntilDone(ops::sendMessage(ana, secret, {{"msgtype", "m.text"}, {"body", "chut"}})), MatrixError);
  EXPECT_THROW(runUntilDone(ops::sendImage(ana, secret, picture(10, 10, "png"), "x.png")), MatrixError);

  // Location messages.
  auto where = runUntilDone(ops::sendLocation(ana, roomId, "Ici", "geo:45.76,4.84"));
  runUntilDone(bob.syncOnce(0));
  const Event* loc = bob.room(roomId)->timeline().find(*where);
  ASSERT_NE(loc, nullptr);
  EXPECT_EQ(loc->msgtype(), "m.location");
  EXPECT_EQ(loc->content().at("geo_uri"), "geo:45.76,4.84");
}

// Looks at the room mostly through Bob, who did not create it: what he may redact, which names he
// sees, and what a limited watch shows as messages arrive.
TEST_F(MatrixOpsTest, RedactionRightsNamesAndTheWatchedTimeline) {
  Client& ana = newUser("ana");
  Client& bob = newUser("bob");
  std::string roomId = sharedRoom(ana, bob);
  runUntilDone(ana.setDisplayName("Ana Lyon"));
  auto anaMsg = runUntilDone(ops::sendMessage(ana, roomId, {{"msgtype", "m.text"}, {"body", "un"}}));
  runUntilDone(ana.syncOnce(0));
  runUntilDone(bob.syncOnce(0));
  const Event* onBob = bob.room(roomId)->timeline().find(*anaMsg);
  ASSERT_NE(onBob, nullptr);
  // Bob has the default power 0 against a redact level of 50; Ana created the room.
  EXPECT_FALSE(ops::mayRedact(bob, *onBob));
  EXPECT_TRUE(ops::mayRedact(ana, *ana.room(roomId)->timeline().find(*anaMsg)));
  EXPECT_THROW(runUntilDone(ops::redact(bob, *onBob)), MatrixError);

  auto members = ops::joinedMembers(bob, roomId);
  ASSERT_EQ(members.size(), 2u);
  // Members are searched by id, so the test does not depend on their order.
  for (const auto& m : members)
    if (m.userId == ana.userId()) {
      EXPECT_EQ(m.name, "Ana Lyon");
    }
  EXPECT_EQ(ops::userName(bob, roomId, ana.userId()), "Ana Lyon");
  // In an unknown room the name is made from the user id: the part between @ and the colon,
  // zoe_martin, becomes Zoe Martin.
  EXPECT_EQ(ops::userName(bob, "!inconnue:x", "@zoe_martin:x"), "Zoe Martin");

  // A watch with a limit shows the newest events, and history raises the cap.
  for (int i = 0; i < 5; ++i) runUntilDone(ops::sendMessage(ana, roomId, {{"msgtype", "m.text"}, {"body", std::to_string(i)}}));
  runUntilDone(bob.syncOnce(0));
  int updates = 0;
  // The newest event comes first, so with a limit of 3 the watch holds the bodies 4, 3 and 2.
  ops::TimelineWatch watch(bob, roomId, [&] { ++updates; }, 3);
  auto events = watch.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].body(), "4");
  // Asking for 2 more raises the limit from 3 to 5. The room has older events too, such as the
  // first message, so exactly 5 shows that the cap still holds.
  runUntilDone(watch.requestHistory(2));
  EXPECT_EQ(watch.events().size(), 5u);
  runUntilDone(ops::redact(ana, *ana.room(roomId)->timeline().find(*anaMsg), "faute"));
  runUntilDone(bob.syncOnce(0));
  EXPECT_GT(updates, 0);
  watch.cancel();
  // Counted after the cancel. The new message still reaches Bob's client through the sync, but
  // must no longer reach the callback.
  int before = updates;
  runUntilDone(ops::sendMessage(ana, roomId, {{"msgtype", "m.text"}, {"body", "après"}}));
  runUntilDone(bob.syncOnce(0));
  EXPECT_EQ(updates, before);

  // An event the server does not know gives an empty answer, not an exception. The redacted
  // message still counts as existing.
  EXPECT_EQ(runUntilDone(ops::eventById(bob, roomId, "$absent:nulle-part")), std::nullopt);
  EXPECT_TRUE(runUntilDone(ops::eventById(bob, roomId, *anaMsg)).has_value());
}

// Follows a picture from scaling through upload to the other user's download, then checks the
// inputs that must fail. Scaling is also tested directly, without the server.
TEST_F(MatrixOpsTest, PicturesAreScaledUploadedAndReadBack) {
  Client& ana = newUser("ana");
  Client& bob = newUser("bob");
  std::string roomId = sharedRoom(ana, bob);

  // The width is over the limit of 1600, so both sides are halved: 3200 by 1000 becomes 1600 by
  // 500. The extra content is merged last, which is why its body replaces the file name.
  auto id = runUntilDone(ops::sendImage(ana, roomId, picture(3200, 1000, "jpeg"), "plage.jpg",
                                        {{"fr.levarlette.journal_photo", {{"day", "2026-07-14"}}}, {"body", "Plage"}}));
  ASSERT_TRUE(id.has_value());
  runUntilDone(bob.syncOnce(0));
  const Event* image = bob.room(roomId)->timeline().find(*id);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->msgtype(), "m.image");
  EXPECT_EQ(image->body(), "Plage");  // the extra content overwrites
  EXPECT_EQ(image->content().at("fr.levarlette.journal_photo").at("day"), "2026-07-14");
  const json& info = image->content().at("info");
  EXPECT_EQ(info.at("w"), 1600);
  EXPECT_EQ(info.at("h"), 500);
  EXPECT_EQ(info.at("mimetype"), "image/jpeg");

  std::string bytes = runUntilDone(ops::attachment(bob, *image));
  // The announced size has to be that of the scaled bytes that were uploaded, not of the original
  // picture.
  EXPECT_EQ(info.at("size"), bytes.size());
  // With a limit far above the picture, the result keeps its real width, which proves that the
  // downloaded bytes themselves were scaled.
  auto back = ops::scaleImage(bytes, 5000);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->width, 1600);

  // A small picture keeps its size; what is not a picture is refused before any upload.
  auto small = ops::scaleImage(picture(40, 90, "png"), 1600);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->width, 40);
  EXPECT_EQ(small->mimeType, "image/png");
  // The factor is 1600 / 4000 = 0.4, so a height of 100 becomes 40.
  auto wide = ops::scaleImage(picture(4000, 100, "png"), 1600);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->width, 1600);
  EXPECT_EQ(wide->height, 40);
  EXPECT_EQ(wide->mimeType, "image/png");
  // Nothing at all, text, and a PNG cut off within its first chunk: each gives an empty result
  // instead of an exception.
  for (std::string bad : {std::string(), std::string("pas une image"), picture(50, 50, "png").substr(0, 30)})
    EXPECT_FALSE(ops::scaleImage(bad, 1600).has_value());
  // Earlier steps have uploaded already, so the count is compared with its value just before the
  // attempt.
  int uploads = server->requestCount("upload");
  EXPECT_THROW(runUntilDone(ops::sendImage(ana, roomId, "pas une image", "x.png")), MatrixError);
  EXPECT_EQ(server->requestCount("upload"), uploads);

  // An encrypted file: read back only when the bytes are those the sender hashed.
  auto sealed = crypto::encryptAttachment("des octets secrets");
  // The server receives the ciphertext; what is needed to open it stays in the file description.
  // The url is added afterwards because the upload determines it.
  auto uploaded = runUntilDone(ana.upload(sealed.ciphertext, "application/octet-stream", "secret"));
  json file = sealed.file;
  file["url"] = uploaded.contentUri;
  // Builds the event locally without sending it, so each variant of the file description can be
  // tried against the same upload.
  auto fileEvent = [&](json f) {
    return *Event::parse({{"event_id", "$fichier"},
                          {"sender", ana.userId()},
                          {"origin_server_ts", 1},
                          {"type", "m.room.message"},
                          {"content", {{"msgtype", "m.file"}, {"body", "secret"}, {"file", f}}}},
                         roomId);
  };
  EXPECT_EQ(runUntilDone(ops::attachment(bob, fileEvent(file))), "des octets secrets");
  json tampered = file;
  // The uploaded bytes are unchanged and just the expected hash differs, so the error has to come
  // from comparing the two.
  tampered["hashes"]["sha256"] = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
  EXPECT_THROW(runUntilDone(ops::attachment(bob, fileEvent(tampered))), crypto::CryptoError);
  // The url was set on a copy, so this description still has none. That is reported as a
  // MatrixError, unlike the failed hash.
  json noUrl = sealed.file;
  EXPECT_THROW(runUntilDone(ops::attachment(bob, fileEvent(noUrl))), MatrixError);

  // Events without a plain attachment.
  const Event* text = bob.room(roomId)->timeline().newest([](const Event& e) { return e.type() == "m.room.member"; });
  ASSERT_NE(text, nullptr);
  EXPECT_THROW(runUntilDone(ops::attachment(bob, *text)), MatrixError);
}
