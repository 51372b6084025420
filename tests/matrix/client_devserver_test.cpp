// The client against the in-process homeserver: session, sync, rooms, timeline and media.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <random>

#include "devserver.h"
#include "kit/main_loop.h"
#include "kit/task_scope.h"
#include "kit/task.h"
#include "matrix/client.h"
#include "matrix/matrix_error.h"
#include "matrix/sql_store.h"
#include "platform/database.h"

using namespace brelo;
using namespace brelo::matrix;
using nlohmann::json;
using kit::runUntilDone;
namespace fs = std::filesystem;

namespace {

const char* kToken = "jeton-du-village";

std::string unique(const std::string& stem) {
  static std::mt19937 rng{std::random_device{}()};
  return stem + std::to_string(rng() % 1000000);
}

class MatrixClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Options options;
    options.registrationTokens = {kToken};
    server = devserver::Server::start(options);
  }
  void TearDown() override {
    clients.clear();
    // Waits that timed out end on the main context once their listeners are gone.
    kit::runPending();
    server->stop();
  }

  // A fresh account with a registered, logged-in client.
  Client& newUser(const std::string& stem, std::unique_ptr<Store> store = nullptr) {
    clients.push_back(std::make_unique<Client>(std::move(store)));
    Client& c = *clients.back();
    runUntilDone(c.checkHomeserver(server->baseUrl()));
    runUntilDone(c.registerAccount(unique(stem), "mot-de-passe-long", kToken));
    return c;
  }

  std::string createRoom(Client& c, json body) {
    std::string id = runUntilDone(c.createRoom(std::move(body)));
    runUntilDone(c.syncOnce(0));
    return id;
  }

  void join(Client& c, const std::string& roomId) {
    runUntilDone(c.joinRoom(roomId));
    runUntilDone(c.syncOnce(0));
  }

  std::unique_ptr<devserver::Server> server;
  std::vector<std::unique_ptr<Client>> clients;
};

std::vector<std::string> bodies(const Room& room) {
  std::vector<std::string> out;
  for (const Event* e : room.timeline().eventsNewestFirst())
    if (e->type() == "m.room.message" && e->relationType().empty()) out.push_back(e->body());
  return out;
}

}  // namespace

TEST_F(MatrixClientTest, RegistrationWithAToken) {
  Client wrong;
  runUntilDone(wrong.checkHomeserver(server->baseUrl()));
  try {
    runUntilDone(wrong.registerAccount(unique("zoe"), "mot-de-passe-long", "pas-le-bon"));
    FAIL() << "a wrong token registered";
  } catch (const MatrixError& e) {
    EXPECT_EQ(e.errcode(), Client::kStageRefused);
    EXPECT_EQ(e.message(), "m.login.registration_token");
  }
  EXPECT_FALSE(wrong.isLoggedIn());

  Client& ana = newUser("ana");
  EXPECT_TRUE(ana.isLoggedIn());
  EXPECT_EQ(runUntilDone(ana.whoami()), ana.userId());
  EXPECT_TRUE(ana.supportsAuthenticatedMedia());

  // A rate-limited answer is waited out and the request sent again.
  devserver::Fault slowDown;
  slowDown.endpoint = "account/whoami";
  slowDown.status = 429;
  slowDown.errcode = "M_LIMIT_EXCEEDED";
  slowDown.retryAfterMs = 150;
  slowDown.count = 2;
  server->injectFault(slowDown);
  int before = server->requestCount("account/whoami");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(runUntilDone(ana.whoami()), ana.userId());
  EXPECT_EQ(server->requestCount("account/whoami") - before, 3);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  // Past the allowed tries the error reaches the caller with its retry-after.
  slowDown.count = 10;
  server->injectFault(slowDown);
  try {
    runUntilDone(ana.whoami());
    FAIL() << "a rate limit was swallowed";
  } catch (const MatrixError& e) {
    EXPECT_EQ(e.errcode(), "M_LIMIT_EXCEEDED");
    EXPECT_EQ(e.retryAfterMs(), 150);
  }
  server->clearFaults();
}

TEST_F(MatrixClientTest, LoginLogoutAndProfile) {
  std::string name = unique("bob");
  {
    Client first;
    runUntilDone(first.checkHomeserver(server->baseUrl()));
    runUntilDone(first.registerAccount(name, "mot-de-passe-long", kToken));
    runUntilDone(first.setDisplayName("Bob Martin"));
    runUntilDone(first.setProfileField("fr.levarlette.version", "1.2.3"));
    runUntilDone(first.logout());
    EXPECT_FALSE(first.isLoggedIn());
    EXPECT_FALSE(first.store().loadSession());
  }
  Client c;
  runUntilDone(c.checkHomeserver(server->baseUrl()));
  try {
    runUntilDone(c.login(name, "mauvais"));
    FAIL() << "a wrong password logged in";
  } catch (const MatrixError& e) {
    EXPECT_EQ(e.errcode(), "M_FORBIDDEN");
    EXPECT_EQ(e.httpStatus(), 403);
  }
  runUntilDone(c.login(name, "mot-de-passe-long"));
  ASSERT_TRUE(c.isLoggedIn());
  auto profile = runUntilDone(c.getProfile(c.userId()));
  EXPECT_EQ(profile.displayName, "Bob Martin");
  EXPECT_EQ(runUntilDone(c.getProfileField(c.userId(), "fr.levarlette.version")), json("1.2.3"));
  runUntilDone(c.setPresence("online"));
}

TEST_F(MatrixClientTest, TwoUsersExchangeMessagesWithRepliesEditsReactionsAndRedactions) {
  Client& ana = newUser("ana");
  Client& bob = newUser("bob");
  std::string roomId = createRoom(ana, {{"preset", "private_chat"}, {"invite", {bob.userId()}}});
  runUntilDone(bob.syncOnce(0));
  ASSERT_EQ(bob.room(roomId)->membership(), Membership::Invite);
  join(bob, roomId);

  std::vector<std::string> seen;
  auto sub = bob.timelineEvents.listen([&](const Event& e) { seen.push_back(e.eventId()); });
  std::string hello = runUntilDone(ana.sendText(roomId, "Bonjour Bob"));
  runUntilDone(bob.syncOnce(0));
  EXPECT_NE(std::find(seen.begin(), seen.end(), hello), seen.end());
  const Event* got = bob.room(roomId)->timeline().find(hello);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->sender(), ana.userId());

  // Bob answers; the reply carries the relation and the fallback.
  std::string answer = runUntilDone(bob.sendText(roomId, "Salut Ana", std::nullopt, *got));
  runUntilDone(ana.syncOnce(0));
  const Event* reply = ana.room(roomId)->timeline().find(answer);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->inReplyTo(), hello);
  EXPECT_EQ(reply->bodyWithoutReplyFallback(), "Salut Ana");
  EXPECT_EQ(ana.room(roomId)->timeline().find(answer)->status(), SendStatus::Synced);

  // Ana edits her message, Bob reacts, Ana redacts her reaction.
  runUntilDone(ana.sendText(roomId, "Bonjour Bob !", hello));
  runUntilDone(bob.sendReaction(roomId, hello, "👍"));
  std::string heart = runUntilDone(ana.sendReaction(roomId, hello, "❤️"));
  runUntilDone(ana.syncOnce(0));
  runUntilDone(bob.syncOnce(0));
  const Timeline& bt = bob.room(roomId)->timeline();
  EXPECT_EQ(bt.displayEvent(*bt.find(hello)).body(), "Bonjour Bob !");
  EXPECT_EQ(bt.annotations(hello).size(), 2u);
  runUntilDone(ana.redact(roomId, heart));
  runUntilDone(bob.syncOnce(0));
  auto groups = bt.annotations(hello);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].first, "👍");

  // A redacted message keeps no content.
  runUntilDone(ana.redact(roomId, hello, std::string("oups")));
  runUntilDone(bob.syncOnce(0));
  EXPECT_TRUE(bt.find(hello)->isRedacted());
  EXPECT_EQ(bt.find(hello)->body(), "");

  // Event by id: from the timeline, from the server, and none for an unknown id.
  EXPECT_TRUE(runUntilDone(bob.eventById(roomId, answer)));
  Client& cid = newUser("cid");
  EXPECT_FALSE(runUntilDone(cid.eventById(roomId, answer)));  // not a member: none, no error
  EXPECT_FALSE(runUntilDone(bob.eventById(roomId, "$nope")));
}

TEST_F(MatrixClientTest, ReferencesAggregateAndPageThroughTheRelationsEndpoint) {
  Client& ana = newUser("ana");
  std::string roomId = createRoom(ana, {{"preset", "private_chat"}});
  std::string poll = runUntilDone(ana.sendMessage(roomId, {{"msgtype", "fr.levarlette.poll"}, {"body", "Sondage"}}));
  for (int i = 0; i < 5; ++i)
    runUntilDone(ana.sendMessage(roomId, {{"msgtype", "fr.levarlette.vote"},
                                          {"body", "vote " + std::to_string(i)},
                                          {"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", poll}}}}));
  // Before the sync the echoes (sent) already count; after it the synced events do.
  EXPECT_EQ(ana.room(roomId)->timeline().related(poll, "m.reference").size(), 5u);
  runUntilDone(ana.syncOnce(0));
  EXPECT_EQ(ana.room(roomId)->timeline().related(poll, "m.reference").size(), 5u);

  std::vector<std::string> pagedIds;
  std::string from;
  int pages = 0;
  do {
    auto page = runUntilDone(ana.relations(roomId, poll, "m.reference", from, 2));
    for (const auto& e : page.events) pagedIds.push_back(e.eventId());
    from = page.nextBatch;
    ++pages;
  } while (!from.empty() && pages < 10);
  EXPECT_EQ(pagedIds.size(), 5u);
  EXPECT_EQ(pages, 3);
}

TEST_F(MatrixClientTest, HistoryPagesBackToTheCreationAndSearchFindsOldMessages) {
  Client& ana = newUser("ana");
  std::string roomId = createRoom(ana, {{"preset", "private_chat"}, {"name", "Archives"}});
  for (int i = 0; i < 120; ++i) runUntilDone(ana.sendText(roomId, "message " + std::to_string(i)));

  // A second device of the same account starts with a fresh, limited sync.
  Client other;
  runUntilDone(other.checkHomeserver(server->baseUrl()));
  std::string localpart = ana.userId().substr(1, ana.userId().find(':') - 1);
  runUntilDone(other.login(localpart, "mot-de-passe-long"));
  runUntilDone(other.syncOnce(0));
  Room* room = other.room(roomId);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->displayName(), "Archives");
  EXPECT_TRUE(room->timeline().canPaginateBack());
  auto found = runUntilDone(other.searchHistory(
      roomId, [](const Event& e) { return e.body() == "message 3"; }, 1, 10));
  ASSERT_EQ(found.size(), 1u);
  int pages = 0;
  while (room->timeline().canPaginateBack() && pages < 20) {
    runUntilDone(other.paginateBack(roomId, 30));
    ++pages;
  }
  EXPECT_TRUE(room->timeline().reachedStart());
  auto all = room->timeline().eventsNewestFirst();
  EXPECT_EQ(all.back()->type(), "m.room.create");
  EXPECT_EQ(bodies(*room).size(), 120u);
  EXPECT_EQ(bodies(*room).front(), "message 119");

  // A page from the newest end, apart from the timeline.
  auto page = runUntilDone(other.fetchMessages(roomId, "", 50));
  ASSERT_EQ(page.events.size(), 50u);
  EXPECT_EQ(page.events.front().body(), "message 119");
  EXPECT_FALSE(page.nextBatch.empty());
  std::string small = createRoom(ana, {{"preset", "private_chat"}});
  auto whole = runUntilDone(ana.fetchMessages(small, "", 50));
  EXPECT_LT(whole.events.size(), 50u);
  EXPECT_EQ(whole.events.back().type(), "m.room.create");
}

// A client away while more than a sync's timeline limit arrived gets a limited sync: paging back
// then gives every event once, in order, before the older ones it held; so it does after a restart
// from the store, whether its room was held open or left to the room list.
TEST_F(MatrixClientTest, AClientAwayPastTheSyncLimitSeesEveryEventInOrder) {
  auto dir = fs::temp_directory_path() / unique("brelo-matrix-gap-");
  fs::create_directories(dir);
  Bytes key(32, 5);
  Client& ana = newUser("ana");
  auto db = Database::open(dir / "varlette.sqlite", key);
  Client& bob = newUser("bob", std::make_unique<SqlStore>(*db));
  std::string roomId = createRoom(ana, {{"preset", "public_chat"}});
  join(bob, roomId);
  std::vector<std::string> expected;
  auto say = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      expected.push_back("m" + std::to_string(i));
      runUntilDone(ana.sendText(roomId, expected.back()));
    }
  };
  say(0, 30);
  runUntilDone(bob.syncOnce(0));
  ASSERT_EQ(bodies(*bob.room(roomId)).size(), 30u);
  say(30, 100);  // more than the 50 events a sync brings
  auto changes = runUntilDone(bob.syncOnce(0));
  ASSERT_TRUE(changes.rooms.count(roomId));
  EXPECT_TRUE(changes.rooms[roomId].timeline.reset) << "the sync was limited";
  auto pageAll = [&](Client& c) {
    Room* room = c.room(roomId);
    for (int pages = 0; room->timeline().canPaginateBack() && pages < 40; ++pages)
      runUntilDone(c.paginateBack(roomId, 20));
    auto got = bodies(*room);
    std::reverse(got.begin(), got.end());
    return got;
  };
  {
    TimelineHold hold = bob.holdTimeline(roomId);
    EXPECT_EQ(pageAll(bob), expected);
  }

  // Away again, then a restart: what the store kept and what the server has join in order.
  say(100, 170);
  runUntilDone(bob.syncOnce(0));
  clients.pop_back();
  auto db2 = Database::open(dir / "varlette.sqlite", key);
  Client again(std::make_unique<SqlStore>(*db2));
  ASSERT_TRUE(again.restoreSession());
  say(170, 240);
  runUntilDone(again.syncOnce(0));
  EXPECT_EQ(pageAll(again), expected);
  db.reset();
  fs::remove_all(dir);
}

TEST_F(MatrixClientTest, ASendThatFailsLeavesItsEchoInErrorUntilResent) {
  Client& ana = newUser("ana");
  std::string roomId = createRoom(ana, {{"preset", "private_chat"}});
  std::vector<SendStatus> states;
  auto sub = ana.timelineChanged.listen([&](const std::string&) {
    for (const Event* e : ana.room(roomId)->timeline().echoes()) states.push_back(e->status());
  });

  // Refused: no retry, the task fails, the echo stays in error.
  devserver::Fault forbid;
  forbid.endpoint = "rooms/{roomId}/send/{eventType}/{txnId}";
  forbid.status = 403;
  forbid.errcode = "M_FORBIDDEN";
  forbid.count = 1;
  server->injectFault(forbid);
  std::string txn = ana.newTransactionId();
  EXPECT_THROW(runUntilDone(ana.sendMessage(roomId, {{"msgtype", "m.text"}, {"body", "perdu ?"}}, txn)), MatrixError);
  const Event* echo = ana.room(roomId)->timeline().echo(txn);
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->status(), SendStatus::Error);

  // Resent with the same transaction id: sending, sent, then synced.
  std::string id = runUntilDone(ana.resend(roomId, txn));
  EXPECT_EQ(ana.room(roomId)->timeline().find(id)->status(), SendStatus::Sent);
  runUntilDone(ana.syncOnce(0));
  EXPECT_EQ(ana.room(roomId)->timeline().find(id)->status(), SendStatus::Synced);
  EXPECT_EQ(ana.room(roomId)->timeline().echo(txn), nullptr);
  std::vector<SendStatus> expected = {SendStatus::Sending, SendStatus::Error, SendStatus::Sending, SendStatus::Sent};
  EXPECT_EQ(states, expected);

  // Transient failures are retried within the window.
  devserver::Fault flaky = forbid;
  flaky.status = 500;
  flaky.errcode = "M_UNKNOWN";
  flaky.count = 2;
  server->injectFault(flaky);
  EXPECT_FALSE(runUntilDone(ana.sendText(roomId, "finalement")).empty());

  // A cancelled echo leaves for good.
  server->injectFault(forbid);
  std::string lost = ana.newTransactionId();
  EXPECT_THROW(runUntilDone(ana.sendMessage(roomId, {{"msgtype", "m.text"}, {"body", "x"}}, lost)), MatrixError);
  EXPECT_TRUE(ana.cancelSend(roomId, lost));
  EXPECT_EQ(ana.room(roomId)->timeline().echo(lost), nullptr);
}

// Messages still unsent when the program quits (refused, or sent without an answer) are back in
// error at the next start and resent with their transaction ids: one that had reached the server
// arrives once. One the server already had comes with the next sync and leaves the unsent ones.
TEST_F(MatrixClientTest, UnsentMessagesComeBackAfterARestartAndArriveOnce) {
  auto dir = fs::temp_directory_path() / unique("brelo-matrix-unsent-");
  fs::create_directories(dir);
  Bytes key(32, 9);
  const std::string sendEndpoint = "rooms/{roomId}/send/{eventType}/{txnId}";
  std::string roomId, refused, unanswered, synced;
  {
    auto db = Database::open(dir / "varlette.sqlite", key);
    Client& ana = newUser("ana", std::make_unique<SqlStore>(*db));
    roomId = createRoom(ana, {{"preset", "private_chat"}});
    devserver::Fault forbid;
    forbid.endpoint = sendEndpoint;
    forbid.status = 403;
    forbid.errcode = "M_FORBIDDEN";
    forbid.count = 1;
    server->injectFault(forbid);
    refused = ana.newTransactionId();
    EXPECT_THROW(runUntilDone(ana.sendMessage(roomId, {{"msgtype", "m.text"}, {"body", "refusé"}}, refused)),
                 MatrixError);

    // The server takes these two but its answers are lost; the program quits while they are
    // being tried again.
    devserver::Fault drop;
    drop.endpoint = sendEndpoint;
    drop.kind = devserver::Fault::Kind::Drop;
    server->injectFault(drop);
    kit::TaskScope sends;
    unanswered = ana.newTransactionId();
    synced = ana.newTransactionId();
    const int before = server->requestCount(sendEndpoint);
    sends.spawn(ana.sendMessage(roomId, {{"msgtype", "m.text"}, {"body", "sans réponse"}}, unanswered));
    sends.spawn(ana.sendMessage(roomId, {{"msgtype", "m.text"}, {"body", "vu par la synchro"}}, synced));
    ASSERT_TRUE(kit::runUntil([&] { return server->requestCount(sendEndpoint) >= before + 2; }));
    EXPECT_EQ(ana.room(roomId)->timeline().echo(unanswered)->status(), SendStatus::Sending);
    sends.end();
    clients.clear();
    server->clearFaults();
  }

  auto restart = [&](std::unique_ptr<Database>& db) {
    db = Database::open(dir / "varlette.sqlite", key);
    auto client = std::make_unique<Client>(std::make_unique<SqlStore>(*db));
    EXPECT_TRUE(client->restoreSession());
    return client;
  };
  std::unique_ptr<Database> db;
  auto again = restart(db);
  std::vector<std::pair<std::string, SendStatus>> echoes;
  for (const Event* e : again->room(roomId)->timeline().echoes()) echoes.emplace_back(e->body(), e->status());
  EXPECT_EQ(echoes, (std::vector<std::pair<std::string, SendStatus>>{{"refusé", SendStatus::Error},
                                                                     {"sans réponse", SendStatus::Error},
                                                                     {"vu par la synchro", SendStatus::Error}}));
  auto onServer = [&] {
    std::map<std::string, std::vector<std::string>> ids;
    for (const Event& e : runUntilDone(again->fetchMessages(roomId, "", 50)).events)
      if (e.type() == "m.room.message") ids[e.body()].push_back(e.eventId());
    return ids;
  };
  auto first = onServer();
  ASSERT_EQ(first["sans réponse"].size(), 1u);
  EXPECT_EQ(first.count("refusé"), 0u);

  // Resent with the same transaction id: the server answers the event it already had.
  EXPECT_EQ(runUntilDone(again->resend(roomId, unanswered)), first["sans réponse"][0]);
  EXPECT_FALSE(runUntilDone(again->resend(roomId, refused)).empty());
  runUntilDone(again->syncOnce(0));
  EXPECT_TRUE(again->room(roomId)->timeline().echoes().empty()) << "the sync brought the third one back as ours";
  auto after = onServer();
  for (const char* body : {"refusé", "sans réponse", "vu par la synchro"}) EXPECT_EQ(after[body].size(), 1u) << body;

  // Nothing is left to resend at the next start.
  again.reset();
  again = restart(db);
  EXPECT_TRUE(again->room(roomId)->timeline().echoes().empty());
  again.reset();
  db.reset();
  fs::remove_all(dir);
}

TEST_F(MatrixClientTest, RestartsFromTheStoreWithoutAFullSync) {
  auto dir = fs::temp_directory_path() / unique("brelo-matrix-restart-");
  fs::create_directories(dir);
  Bytes key(32, 7);
  std::string roomId, userId, lastId;
  {
    auto db = Database::open(dir / "varlette.sqlite", key);
    Client& ana = newUser("ana", std::make_unique<SqlStore>(*db));
    userId = ana.userId();
    roomId = createRoom(ana, {{"preset", "private_chat"}, {"name", "Carnet"}});
    lastId = runUntilDone(ana.sendText(roomId, "noté"));
    runUntilDone(ana.syncOnce(0));
    clients.clear();
  }
  auto db = Database::open(dir / "varlette.sqlite", key);
  Client again(std::make_unique<SqlStore>(*db));
  ASSERT_TRUE(again.restoreSession());
  EXPECT_EQ(again.userId(), userId);
  EXPECT_FALSE(again.state().nextBatch().empty());
  Room* room = again.room(roomId);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->displayName(), "Carnet");
  EXPECT_EQ(room->latestEvent()->eventId(), lastId);
  // The next sync is incremental: no event and no room state comes again (lazily loaded
  // members may be repeated).
  auto changes = runUntilDone(again.syncOnce(0));
  for (const auto& [id, rc] : changes.rooms) {
    for (const auto& s : rc.state)
      if (s.type() != "m.room.member") ADD_FAILURE() << "state again: " << s.type();
    EXPECT_TRUE(rc.timeline.added.empty()) << id;
  }
  EXPECT_EQ(server->requestCount("user/{userId}/filter"), 1);  // the filter id was kept too
  fs::remove_all(dir);
}

TEST_F(MatrixClientTest, MediaRoundTrip) {
  Client& ana = newUser("ana");
  static const unsigned char png[] = {
      137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 0, 8, 0, 0, 0, 8, 8, 2, 0, 0, 0, 75, 109,
      41, 220, 0, 0, 0, 108, 73, 68, 65, 84, 120, 156, 13, 201, 65, 1, 0, 48, 8, 3, 49, 148, 160, 4, 37, 125, 159, 8,
      148, 84, 73, 149, 160, 104, 203, 55, 85, 69, 23, 83, 168, 216, 194, 69, 138, 43, 170, 154, 110, 166, 81, 179,
      141, 155, 52, 215, 63, 134, 30, 102, 208, 176, 131, 135, 12, 55, 63, 68, 139, 17, 18, 43, 44, 34, 78, 63, 150,
      94, 102, 209, 178, 139, 151, 44, 183, 63, 76, 155, 49, 50, 107, 108, 98, 206, 63, 66, 135, 9, 10, 27, 28, 18,
      46, 63, 142, 62, 230, 208, 177, 135, 143, 28, 119, 60, 250, 255, 77, 129, 148, 137, 178, 224, 0, 0, 0, 0, 73,
      69, 78, 68, 174, 66, 96, 130};
  std::string bytes(reinterpret_cast<const char*>(png), sizeof png);
  auto media = runUntilDone(ana.upload(bytes, "image/png", "carré.png"));
  ASSERT_EQ(media.contentUri.rfind("mxc://", 0), 0u);
  auto back = runUntilDone(ana.download(media.contentUri));
  EXPECT_EQ(back.bytes, bytes);
  EXPECT_EQ(back.contentType.rfind("image/png", 0), 0u);
  auto thumb = runUntilDone(ana.thumbnail(media.contentUri, 4, 4, "scale"));
  EXPECT_FALSE(thumb.bytes.empty());
  EXPECT_GE(server->requestCount("media/download/{serverName}/{mediaId}"), 1);

  // A server that answers the authenticated path as unknown gets the legacy path.
  devserver::Fault unknown;
  unknown.endpoint = "media/download/{serverName}/{mediaId}";
  unknown.status = 404;
  unknown.errcode = "M_UNRECOGNIZED";
  server->injectFault(unknown);
  EXPECT_EQ(runUntilDone(ana.download(media.contentUri)).bytes, bytes);
  EXPECT_GE(server->requestCount("download/{serverName}/{mediaId}"), 1);
  EXPECT_THROW(runUntilDone(ana.download("mxc://localhost/../../etc")), std::invalid_argument);
}

TEST_F(MatrixClientTest, RoomNamesAndPowerLevels) {
  Client& ana = newUser("ana_lys");
  Client& bob = newUser("bob");
  Client& cid = newUser("cid");
  runUntilDone(bob.setDisplayName("Bob B."));

  // A direct chat shows the partner; starting it again finds the same room; the invited side
  // joins the pending invitation. A group without a name shows its heroes.
  std::string direct = runUntilDone(ana.startDirectChat(bob.userId()));
  runUntilDone(ana.syncOnce(0));
  EXPECT_EQ(runUntilDone(ana.startDirectChat(bob.userId())), direct);
  EXPECT_TRUE(ana.room(direct)->isDirect());
  runUntilDone(bob.syncOnce(0));
  runUntilDone(bob.setDirect(direct, ana.userId()));
  EXPECT_EQ(runUntilDone(bob.startDirectChat(ana.userId())), direct);
  runUntilDone(bob.syncOnce(0));
  runUntilDone(ana.syncOnce(0));
  EXPECT_EQ(bob.room(direct)->membership(), Membership::Join);
  EXPECT_EQ(ana.room(direct)->displayName(), "Bob B.");

  std::string group = createRoom(ana, {{"preset", "private_chat"}, {"invite", {bob.userId(), cid.userId()}}});
  join(bob, group);
  join(cid, group);
  runUntilDone(ana.syncOnce(0));
  std::string cidName = ana.room(group)->userDisplayName(cid.userId());
  EXPECT_EQ(bob.room(group)->displayName().rfind("Group with ", 0), 0u);
  std::string anaSees = ana.room(group)->displayName();
  EXPECT_NE(anaSees.find("Bob B."), std::string::npos) << anaSees;
  EXPECT_NE(anaSees.find(cidName), std::string::npos) << anaSees;

  // An invitation names its inviter.
  std::string party = runUntilDone(ana.createRoom({{"preset", "private_chat"}, {"invite", {cid.userId()}}}));
  runUntilDone(cid.syncOnce(0));
  EXPECT_EQ(cid.room(party)->displayName(), "Invited by " + cid.room(party)->userDisplayName(ana.userId()));

  // Power: the creator holds 100 and may kick; members may not.
  Room* g = ana.room(group);
  EXPECT_EQ(g->powerLevel(ana.userId()), 100);
  EXPECT_TRUE(g->canKick(ana.userId(), bob.userId()));
  EXPECT_FALSE(bob.room(group)->canKick(bob.userId(), cid.userId()));
  EXPECT_FALSE(bob.room(group)->canSend(bob.userId(), "m.room.power_levels", true));
  runUntilDone(ana.kick(group, cid.userId()));
  runUntilDone(bob.syncOnce(0));
  EXPECT_EQ(bob.room(group)->memberMembership(cid.userId()), Membership::Leave);
  try {
    runUntilDone(bob.kick(group, ana.userId()));
    FAIL() << "a member kicked the creator";
  } catch (const MatrixError& e) {
    EXPECT_EQ(e.errcode(), "M_FORBIDDEN");
  }
}

TEST_F(MatrixClientTest, SyncLoopWaitsAndStreams) {
  Client& ana = newUser("ana");
  Client& bob = newUser("bob");
  runUntilDone(bob.syncOnce(0));
  bob.startSync();
  std::string roomId = runUntilDone(ana.createRoom({{"preset", "private_chat"}, {"invite", {bob.userId()}}}));
  // The loop may bring the invitation while the room is being made: wait for it, not for a sync
  // after it.
  ASSERT_TRUE(kit::runUntil([&] { return bob.room(roomId) != nullptr; }, 20000));
  join(bob, roomId);
  runUntilDone(bob.waitUntilJoined(roomId, std::chrono::seconds(20)));
  EXPECT_THROW(runUntilDone(bob.waitUntilJoined("!absent:localhost", std::chrono::milliseconds(200))),
               kit::TimeoutError);

  std::vector<std::string> typing;
  auto sub = bob.typingChanged.listen([&](const std::string& r) { typing.push_back(r); });
  runUntilDone(ana.syncOnce(0));
  runUntilDone(ana.setTyping(roomId, true, 30000));
  for (int i = 0; i < 20 && typing.empty(); ++i) runUntilDone(bob.waitForNextSync(std::chrono::seconds(20)));
  ASSERT_FALSE(typing.empty());
  EXPECT_EQ(bob.room(roomId)->typingUserIds(), std::vector<std::string>{ana.userId()});

  // A network failure of sync backs off and recovers.
  devserver::Fault down;
  down.endpoint = "sync";
  down.status = 502;
  down.count = 1;
  server->injectFault(down);
  std::string id = runUntilDone(ana.sendText(roomId, "tu es là ?"));
  for (int i = 0; i < 20 && !bob.room(roomId)->timeline().find(id); ++i)
    runUntilDone(bob.waitForNextSync(std::chrono::seconds(20)));
  EXPECT_NE(bob.room(roomId)->timeline().find(id), nullptr);
  bob.stopSync();
  EXPECT_TRUE(std::holds_alternative<SyncStopped>(bob.syncLoopState()));
}

TEST_F(MatrixClientTest, ASessionEndedByTheServerStopsTheLoopAndIsNotRestored) {
  Client& ana = newUser("ana");
  auto shared = std::make_unique<MemoryStore>();
  MemoryStore* store = shared.get();
  store->saveSession(*ana.store().loadSession());
  Client second(std::move(shared));
  ASSERT_TRUE(second.restoreSession());
  int changes = 0;
  auto handle = second.loginState().addListener([&] { ++changes; });
  const std::string anaId = ana.userId();
  runUntilDone(ana.logout());  // the same access token: it ends for both
  second.startSync();
  for (int i = 0; i < 200 && second.isLoggedIn(); ++i) kit::iterateMainContext(true);
  EXPECT_FALSE(second.isLoggedIn());
  EXPECT_EQ(changes, 1);
  ASSERT_TRUE(std::holds_alternative<SyncStopped>(second.syncLoopState()));
  EXPECT_EQ(std::get<SyncStopped>(second.syncLoopState()).reason, "M_UNKNOWN_TOKEN");
  // A logout is no soft logout: the device is gone, so its id and what was kept for it go too.
  auto kept = store->loadSession();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->accessToken.empty());
  EXPECT_TRUE(kept->deviceId.empty());
  EXPECT_EQ(kept->userId, anaId);
}
