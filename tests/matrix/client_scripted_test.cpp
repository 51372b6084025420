// The client against a scripted homeserver: hostile answers, lifetimes, sync order, session
// endings and media paths, each answer written by the test.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "kit/clock.h"
#include "kit/errors.h"
#include "kit/main_loop.h"
#include "kit/task.h"
#include "matrix/client.h"
#include "matrix/matrix_error.h"
#include "matrix/store_sync.h"
#include "scripted_server.h"

using namespace brelo;
using namespace brelo::matrix;
using brelo::matrix::testing::ScriptedAnswer;
using brelo::matrix::testing::ScriptedRequest;
using brelo::matrix::testing::ScriptedServer;
using nlohmann::json;
using kit::runUntilDone;

namespace {

const char* kMe = "@me:s";
const char* kRoom = "!room:s";

std::string nested(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

json message(const std::string& id, const std::string& body, std::int64_t ts = 1000) {
  return {{"event_id", id}, {"type", "m.room.message"}, {"sender", "@ana:s"}, {"origin_server_ts", ts},
          {"content", {{"msgtype", "m.text"}, {"body", body}}}};
}

json stateEvent(const std::string& id, const std::string& type, const std::string& key, json content) {
  return {{"event_id", id}, {"type", type}, {"sender", "@ana:s"}, {"state_key", key}, {"origin_server_ts", 500},
          {"content", std::move(content)}};
}

json joinedRoomSync(const std::string& next, json timeline, json state = json::array()) {
  return {{"next_batch", next},
          {"rooms", {{"join", {{kRoom, {{"state", {{"events", std::move(state)}}},
                                        {"timeline", {{"events", std::move(timeline)}, {"prev_batch", "p0"}}}}}}}}}};
}

// A store that can be told to refuse commits, and that counts them.
class WatchedStore : public MemoryStore {
 public:
  void commit(const StoreBatch& batch) override {
    if (failCommits) throw std::runtime_error("disk full");
    batches.push_back(batch);
    MemoryStore::commit(batch);
  }
  bool failCommits = false;
  std::vector<StoreBatch> batches;
};

// Runs `task` to its end in the background, whatever it throws.
template <class T>
void startIgnoring(kit::Task<T> task, std::shared_ptr<bool> done = nullptr) {
  kit::spawn([](kit::Task<T> t, std::shared_ptr<bool> d) -> kit::Task<void> {
    try {
      co_await std::move(t);
    } catch (...) {
    }
    if (d) *d = true;
  }(std::move(task), std::move(done)));
}

class ScriptedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.on("/versions", [](const ScriptedRequest&) { return ScriptedAnswer::json({{"versions", {"v1.11"}}}); });
    server.on("/filter", [](const ScriptedRequest&) { return ScriptedAnswer::json({{"filter_id", "f1"}}); });
  }
  void TearDown() override {
    client.reset();
    server.failHeld();
    kit::runPending();
  }

  // A client restored from a stored session (no login round trip), on the fake clock.
  Client& start(std::unique_ptr<Store> store = nullptr, bool restore = true) {
    if (!store) store = std::make_unique<WatchedStore>();
    this->store = dynamic_cast<WatchedStore*>(store.get());
    store->saveSession(StoredSession{server.baseUrl(), kMe, "DEVICE", "token"});
    ClientOptions options = clientOptions;
    options.clock = &clock;
    client = std::make_unique<Client>(std::move(store), options);
    if (restore) {
      EXPECT_TRUE(client->restoreSession());
    }
    return *client;
  }

  // Iterates the main context until `done` or about two seconds of real time.
  bool spin(const std::function<bool()>& done) { return kit::runUntil(done, 2000); }
  // Lets the main context run a little, for what would happen next if anything were to.
  void settle() { kit::runUntil([] { return false; }, 150); }

  void serveSync(json answer) {
    server.on("/sync", [text = answer.dump()](const ScriptedRequest&) { return ScriptedAnswer{200, text, {}, false}; });
  }

  ScriptedServer server;
  ClientOptions clientOptions;
  kit::FakeClock clock;
  WatchedStore* store = nullptr;
  std::unique_ptr<Client> client;
};

// Hostile values anywhere in a /sync answer drop the one event that holds them: the good events
// around it arrive and the sync goes on.
TEST_F(ScriptedClientTest, HostileValuesInASyncDropOnlyTheirEvent) {
  struct Hostile {
    const char* name;
    std::string value;
  };
  const Hostile hostiles[] = {
      {"arrays nested 100,000 deep", nested(100000)},
      {"objects nested 100,000 deep", [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "{\"a\":";
         s += "1";
         s += std::string(100000, '}');
         return s;
       }()},
      {"a number past a double", "1e400"},
      {"invalid UTF-8", "\"\xff\xfe\""},
      {"a lone surrogate", "\"\\ud800\""},
  };
  const std::string good = message("$good", "bonjour").dump();
  auto event = [](const std::string& id, const std::string& type, const std::string& content, const std::string& extra = "") {
    return R"({"event_id":")" + id + R"(","type":")" + type + R"(","sender":"@ana:s","origin_server_ts":5,"content":)" +
           content + extra + "}";
  };
  struct Placement {
    const char* name;
    std::function<std::string(const std::string&)> answer;  // the whole answer around the hostile value
  };
  auto room = [&](const std::string& inside) {
    return R"({"next_batch":"s2","rooms":{"join":{")" + std::string(kRoom) + R"(":{)" + inside + "}}}}";
  };
  auto timeline = [&](const std::string& bad) { return R"("timeline":{"events":[)" + good + "," + bad + "]}"; };
  // An answer with one top-level section besides the room.
  auto withTop = [&](const std::string& section) {
    return R"({"next_batch":"s2",)" + section + R"(,"rooms":{"join":{")" + std::string(kRoom) + R"(":{)" +
           timeline(event("$ok", "m.room.message", "{}")) + "}}}}";
  };
  const Placement placements[] = {
      {"timeline content", [&](const std::string& v) { return room(timeline(event("$bad", "m.room.message", R"({"body":)" + v + "}"))); }},
      {"timeline unsigned", [&](const std::string& v) {
         return room(timeline(event("$bad", "m.room.message", "{}", R"(,"unsigned":{"x":)" + v + "}")));
       }},
      {"state content", [&](const std::string& v) {
         return room(R"("state":{"events":[)" + event("$bad", "m.room.topic", R"({"topic":)" + v + "}", R"(,"state_key":"")") +
                     "]}," + timeline(event("$ok", "m.room.message", "{}")));
       }},
      {"room account data", [&](const std::string& v) {
         return room(R"("account_data":{"events":[{"type":"m.tag","content":{"tags":)" + v + "}}]}," +
                     timeline(event("$ok", "m.room.message", "{}")));
       }},
      {"receipts", [&](const std::string& v) {
         return room(R"("ephemeral":{"events":[{"type":"m.receipt","content":{"$good":{"m.read":{"@ana:s":{"ts":)" + v +
                     "}}}}}]}," + timeline(event("$ok", "m.room.message", "{}")));
       }},
      {"typing", [&](const std::string& v) {
         return room(R"("ephemeral":{"events":[{"type":"m.typing","content":{"user_ids":)" + v + "}}]}," +
                     timeline(event("$ok", "m.room.message", "{}")));
       }},
      {"account data", [&](const std::string& v) {
         return withTop(R"("account_data":{"events":[{"type":"m.direct","content":{"@a:s":)" + v + "}}]}");
       }},
      {"to-device", [&](const std::string& v) {
         return withTop(R"("to_device":{"events":[{"type":"m.room_key","sender":"@ana:s","content":{"k":)" + v + "}}]}");
       }},
      {"presence", [&](const std::string& v) {
         return withTop(R"("presence":{"events":[{"type":"m.presence","sender":"@ana:s","content":{"status_msg":)" + v +
                        "}}]}");
       }},
      {"an invitation's state", [&](const std::string& v) {
         return R"({"next_batch":"s2","rooms":{"invite":{"!inv:s":{"invite_state":{"events":[{"type":"m.room.name","state_key":"","sender":"@ana:s","content":{"name":)" +
                v + R"(}}]}}},"join":{")" + kRoom + R"(":{)" + timeline(event("$ok", "m.room.message", "{}")) + "}}}}";
       }},
      {"a key of the event", [&](const std::string& v) {
         // A string goes where a key stands; any other value under a plain key.
         std::string member = v.front() == '"' ? v + ":1" : "\"k\":" + v;
         return room(timeline(R"({"event_id":"$bad","type":"m.room.message","sender":"@ana:s","origin_server_ts":5,"content":{)" +
                              member + "}}"));
       }},
  };
  for (const auto& placement : placements) {
    for (const auto& hostile : hostiles) {
      SCOPED_TRACE(std::string(placement.name) + " / " + hostile.name);
      client.reset();
      Client& c = start();
      server.on("/sync", [text = placement.answer(hostile.value)](const ScriptedRequest&) {
        return ScriptedAnswer{200, text, {}, false};
      });
      SyncChanges changes;
      ASSERT_NO_THROW(changes = runUntilDone(c.syncOnce(0)));
      EXPECT_EQ(c.state().nextBatch(), "s2");
      EXPECT_EQ(store->load().syncToken, std::optional<std::string>("s2"));
      Room* r = c.room(kRoom);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->timeline().find("$bad"), nullptr);
      EXPECT_TRUE(r->timeline().find("$good") || r->timeline().find("$ok"));
    }
  }
}

// Outside /sync too: pages drop the hostile event alone, a hostile value is never handed on.
TEST_F(ScriptedClientTest, HostileValuesInOtherAnswers) {
  Client& c = start();
  const std::string deep = nested(100000);
  const std::string page = R"({"chunk":[)" + message("$good", "x").dump() +
                           R"(,{"event_id":"$bad","type":"m.room.message","sender":"@ana:s","origin_server_ts":1,"content":{"x":)" +
                           deep + R"(}}],"end":"e","next_batch":"n"})";
  server.on("/messages", [page](const ScriptedRequest&) { return ScriptedAnswer{200, page, {}, false}; });
  server.on("/relations/", [page](const ScriptedRequest&) { return ScriptedAnswer{200, page, {}, false}; });
  server.on("/profile/", [deep](const ScriptedRequest&) { return ScriptedAnswer{200, R"({"displayname":)" + deep + "}", {}, false}; });
  server.on("/event/", [deep](const ScriptedRequest&) {
    return ScriptedAnswer{200, R"({"event_id":"$e","type":"m.room.message","sender":"@a:s","origin_server_ts":1,"content":)" + deep + "}", {}, false};
  });
  auto ids = [](const RelationsPage& p) {
    std::vector<std::string> out;
    for (const auto& e : p.events) out.push_back(e.eventId());
    return out;
  };
  EXPECT_EQ(ids(runUntilDone(c.fetchMessages(kRoom, "", 10))), std::vector<std::string>{"$good"});
  EXPECT_EQ(ids(runUntilDone(c.relations(kRoom, "$t", "m.reference"))), std::vector<std::string>{"$good"});
  EXPECT_THROW(runUntilDone(c.getProfileField("@a:s", "displayname")), MatrixError);
  EXPECT_FALSE(runUntilDone(c.eventById(kRoom, "$e")));
  // An error answer nested too deep is read as an error without a body.
  server.on("/join/", [deep](const ScriptedRequest&) { return ScriptedAnswer{403, deep, {}, false}; });
  try {
    runUntilDone(c.joinRoom("!x:s"));
    ADD_FAILURE();
  } catch (const MatrixError& e) {
    EXPECT_EQ(e.httpStatus(), 403);
    EXPECT_TRUE(e.body().is_object());
  }
}

// A /sync answer past the bound is refused unread, and the loop says why it backs off.
TEST_F(ScriptedClientTest, AnOversizedSyncIsRefusedAndReported) {
  auto store = std::make_unique<WatchedStore>();
  this->store = store.get();
  store->saveSession(StoredSession{server.baseUrl(), kMe, "DEVICE", "token"});
  ClientOptions options;
  options.clock = &clock;
  options.maxSyncAnswerBytes = 4096;
  client = std::make_unique<Client>(std::move(store), options);
  ASSERT_TRUE(client->restoreSession());
  json big = joinedRoomSync("s1", json::array({message("$a", std::string(8000, 'x'))}));
  serveSync(big);
  try {
    runUntilDone(client->syncOnce(0));
    ADD_FAILURE();
  } catch (const MatrixError& e) {
    EXPECT_EQ(e.errcode(), MatrixError::kAnswerTooLarge);
  }
  EXPECT_EQ(client->state().nextBatch(), "");
  client->startSync();
  ASSERT_TRUE(spin([&] { return std::holds_alternative<SyncBackingOff>(client->syncLoopState()); }));
  EXPECT_EQ(std::get<SyncBackingOff>(client->syncLoopState()).lastError, MatrixError::kAnswerTooLarge);
  // A smaller answer goes through (the next long poll then waits on the server).
  server.on("/sync", [](const ScriptedRequest& r) {
    bool next = r.query.find("since=s1") != std::string::npos;
    return ScriptedAnswer{200, joinedRoomSync("s1", json::array({message("$a", "x")})).dump(), {}, next};
  });
  clock.advance(std::chrono::seconds(2));
  EXPECT_TRUE(spin([&] { return client->state().nextBatch() == "s1"; }));
  client->stopSync();
}

TEST_F(ScriptedClientTest, AnAnswerThatIsNotJsonFailsTheSyncAndChangesNothing) {
  Client& c = start();
  serveSync(joinedRoomSync("s1", json::array({message("$a", "x")})));
  runUntilDone(c.syncOnce(0));
  for (std::string body : {std::string("{\"next_batch\":"), std::string("[1]"), nested(100000), std::string("")}) {
    server.on("/sync", [body](const ScriptedRequest&) { return ScriptedAnswer{200, body, {}, false}; });
    EXPECT_THROW(runUntilDone(c.syncOnce(0)), MatrixError) << body.substr(0, 20);
    EXPECT_EQ(c.state().nextBatch(), "s1");
  }
}

// The sync processor refuses an answer without a token it can send back before it changes anything.
TEST_F(ScriptedClientTest, AnAnswerWithoutNextBatchChangesNothing) {
  Client& c = start();
  serveSync(joinedRoomSync("s1", json::array({message("$a", "x")})));
  runUntilDone(c.syncOnce(0));
  for (json token : {json(), json(""), json(5), json(std::string(kMaxSyncTokenBytes + 1, 't'))}) {
    json answer = joinedRoomSync("ignored", json::array({message("$b", "y")}));
    answer["to_device"] = {{"events", {{{"type", "m.room_key"}, {"sender", "@ana:s"}, {"content", json::object()}}}}};
    if (token.is_null()) answer.erase("next_batch");
    else answer["next_batch"] = token;
    serveSync(answer);
    int heard = 0;
    auto sub = c.toDeviceEvents.listen([&](const Event&) { ++heard; });
    EXPECT_THROW(runUntilDone(c.syncOnce(0)), MatrixError);
    EXPECT_EQ(c.room(kRoom)->timeline().find("$b"), nullptr);
    EXPECT_EQ(c.state().nextBatch(), "s1");
    EXPECT_EQ(store->load().syncToken, std::optional<std::string>("s1"));
    EXPECT_EQ(heard, 0);
  }
}

// A token too long to send back, stored before it was refused, is dropped at start: the next sync
// starts over instead of failing for good; the longest token accepted goes on being used.
TEST_F(ScriptedClientTest, AStoredTokenTooLongToSendBackIsDropped) {
  auto stored = std::make_unique<WatchedStore>();
  StoreBatch batch;
  batch.syncToken = std::string(10 << 20, 't');
  stored->commit(batch);
  Client& c = start(std::move(stored));
  EXPECT_EQ(c.state().nextBatch(), "");
  std::vector<std::string> queries;
  const std::string longest(kMaxSyncTokenBytes, 'n');
  server.on("/sync", [&](const ScriptedRequest& request) {
    queries.push_back(request.query);
    return ScriptedAnswer::json(joinedRoomSync(longest, json::array({message("$a", "x")})));
  });
  runUntilDone(c.syncOnce(0));
  runUntilDone(c.syncOnce(0));
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].find("since="), std::string::npos) << queries[0].substr(0, 100);
  EXPECT_NE(queries[1].find("since=" + longest), std::string::npos) << queries[1].substr(0, 100);
  EXPECT_EQ(store->load().syncToken, std::optional<std::string>(longest));
}

// A listener that throws neither stops the others nor undoes what was saved.
TEST_F(ScriptedClientTest, AThrowingListenerDoesNotStopTheOthers) {
  Client& c = start();
  json answer = joinedRoomSync("s1", json::array({message("$a", "x"), message("$b", "y")}));
  answer["to_device"] = {{"events", {{{"type", "m.room_key"}, {"sender", "@ana:s"}, {"content", json::object()}}}}};
  serveSync(answer);
  std::vector<std::string> heard;
  auto bad = c.timelineEvents.listen([](const Event&) { throw std::runtime_error("listener bug"); });
  auto good = c.timelineEvents.listen([&](const Event& e) { heard.push_back(e.eventId()); });
  auto badToDevice = c.toDeviceEvents.listen([](const Event&) { throw std::runtime_error("listener bug"); });
  int syncs = 0;
  auto done = c.syncDone.listen([&](const SyncChanges&) { ++syncs; });
  EXPECT_NO_THROW(runUntilDone(c.syncOnce(0)));
  EXPECT_EQ(heard, (std::vector<std::string>{"$a", "$b"}));
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(store->load().syncToken, std::optional<std::string>("s1"));
}

// An answer the store cannot keep is asked for again: the token does not move past it.
TEST_F(ScriptedClientTest, AnAnswerNotSavedIsAskedForAgain) {
  Client& c = start();
  serveSync(joinedRoomSync("s1", json::array({message("$a", "x")})));
  runUntilDone(c.syncOnce(0));
  serveSync(joinedRoomSync("s2", json::array({message("$b", "y")})));
  store->failCommits = true;
  int heard = 0;
  auto sub = c.timelineEvents.listen([&](const Event&) { ++heard; });
  EXPECT_THROW(runUntilDone(c.syncOnce(0)), std::runtime_error);
  EXPECT_EQ(heard, 0);  // nobody was told of what was not saved
  EXPECT_EQ(c.state().nextBatch(), "s1");
  store->failCommits = false;
  runUntilDone(c.syncOnce(0));
  EXPECT_NE(server.requests().back().query.find("since=s1"), std::string::npos);
  EXPECT_EQ(store->load().syncToken, std::optional<std::string>("s2"));
  // The model took $b from the failed answer already; it reaches the store all the same.
  EXPECT_TRUE(store->findEvent(kRoom, "$b"));
}

// After each sync the rooms no one holds keep only what the room list reads; a held room keeps
// what it loaded and paged back until its hold goes.
TEST_F(ScriptedClientTest, RoomsNoScreenHoldsAreTrimmedAfterEachSync) {
  Client& c = start();
  json first = json::array();
  for (int i = 0; i < 30; ++i) first.push_back(message("$" + std::to_string(i), "m", 1000 + i));
  serveSync(joinedRoomSync("s1", first));
  std::size_t heardHeld = 0;
  auto sub = c.timelineEvents.listen([&](const Event&) { heardHeld = c.room(kRoom)->timeline().remoteCount(); });
  runUntilDone(c.syncOnce(0));
  EXPECT_EQ(heardHeld, 30u) << "the listeners saw the whole answer";
  EXPECT_EQ(c.room(kRoom)->timeline().remoteCount(), 30u) << "what a sync brought stays until the next";
  serveSync(json{{"next_batch", "s1b"}});
  runUntilDone(c.syncOnce(0));
  EXPECT_EQ(c.room(kRoom)->timeline().remoteCount(), 20u);
  EXPECT_TRUE(c.room(kRoom)->timeline().canPaginateBack());

  {
    TimelineHold hold = c.holdTimeline(kRoom);
    TimelineHold second = c.holdTimeline(kRoom);
    EXPECT_EQ(runUntilDone(c.paginateBack(kRoom, 50)), 10) << "read back from the store";
    second.release();
    serveSync(joinedRoomSync("s2", json::array({message("$30", "m", 2000)})));
    runUntilDone(c.syncOnce(0));
    EXPECT_EQ(c.room(kRoom)->timeline().remoteCount(), 31u);
    EXPECT_TRUE(c.isTimelineHeld(kRoom));
  }
  EXPECT_FALSE(c.isTimelineHeld(kRoom));
  serveSync(joinedRoomSync("s3", json::array({message("$31", "m", 2001)})));
  runUntilDone(c.syncOnce(0));
  EXPECT_EQ(c.room(kRoom)->timeline().remoteCount(), 20u);
  EXPECT_EQ(c.room(kRoom)->latestEvent()->eventId(), "$31");

  // A hold may outlive its client.
  TimelineHold late = c.holdTimeline(kRoom);
  client.reset();
}

// The encryption stage sees to-device events and device lists first, every room event before the
// room does, and what it keeps is saved in the same transaction as the token.
TEST_F(ScriptedClientTest, TheSyncStageRunsFirstAndSavesWithTheToken) {
  struct Stage : SyncStage {
    std::vector<std::string> calls;
    bool refuse = false;
    void receivePreamble(const SyncPreamble& p, StoreBatch& batch) override {
      if (refuse) throw std::runtime_error("keys not readable");
      calls.push_back("preamble:" + std::to_string(p.toDevice.size()) + ":" + std::to_string(p.deviceListsChanged.size()));
      batch.values["crypto.keys"] = "k" + std::to_string(p.toDevice.size());
    }
    std::optional<Event> roomEvent(const Event& e) override {
      calls.push_back("room:" + e.eventId());
      if (e.eventId() == "$secret") return std::nullopt;
      return e;
    }
  } stage;
  Client& c = start();
  c.setSyncStage(&stage);
  json answer = joinedRoomSync("s1", json::array({message("$a", "x"), message("$secret", "y")}));
  answer["to_device"] = {{"events", {{{"type", "m.room_key"}, {"sender", "@ana:s"}, {"content", json::object()}}}}};
  answer["device_lists"] = {{"changed", {"@ana:s"}}, {"left", json::array()}};
  serveSync(answer);
  runUntilDone(c.syncOnce(0));
  EXPECT_EQ(stage.calls, (std::vector<std::string>{"preamble:1:1", "room:$a", "room:$secret"}));
  EXPECT_EQ(c.room(kRoom)->timeline().find("$secret"), nullptr);
  ASSERT_FALSE(store->batches.empty());
  const StoreBatch& last = store->batches.back();
  EXPECT_EQ(last.syncToken, std::optional<std::string>("s1"));
  EXPECT_EQ(last.values.at("crypto.keys"), "k1");

  // A stage that cannot take the answer refuses it whole.
  stage.refuse = true;
  serveSync(joinedRoomSync("s2", json::array({message("$b", "z")})));
  EXPECT_THROW(runUntilDone(c.syncOnce(0)), std::runtime_error);
  EXPECT_EQ(c.room(kRoom)->timeline().find("$b"), nullptr);
  EXPECT_EQ(c.state().nextBatch(), "s1");
  c.setSyncStage(nullptr);
}

// Two syncs never run at once: the second waits for the first, then asks from its token.
TEST_F(ScriptedClientTest, SyncsNeverOverlap) {
  Client& c = start();
  int inFlight = 0;
  int most = 0;
  server.on("/sync", [&](const ScriptedRequest& r) {
    ++inFlight;
    most = std::max(most, inFlight);
    bool first = r.query.find("since=") == std::string::npos;
    return ScriptedAnswer{200, joinedRoomSync(first ? "s1" : "s2", json::array()).dump(), {}, first};
  });
  auto firstDone = std::make_shared<bool>(false);
  auto secondDone = std::make_shared<bool>(false);
  startIgnoring(c.syncOnce(0), firstDone);
  startIgnoring(c.syncOnce(0), secondDone);
  spin([&] { return server.heldCount() == 1; });
  settle();  // time for a second request, if one were to leave
  EXPECT_EQ(server.count("/sync"), 1);
  inFlight = 0;
  server.releaseHeld();
  EXPECT_TRUE(spin([&] { return *firstDone && *secondDone; }));
  EXPECT_EQ(most, 1);
  EXPECT_EQ(server.count("/sync"), 2);
  EXPECT_NE(server.requests().back().query.find("since=s1"), std::string::npos);
  EXPECT_EQ(c.state().nextBatch(), "s2");
}

// Destroying the client while any of its tasks waits is safe: each wait is cancelled and
// nothing touches the client afterwards (run under AddressSanitizer).
TEST_F(ScriptedClientTest, DestroyingTheClientMidTaskIsSafe) {
  struct Case {
    const char* name;
    std::function<void(ScriptedServer&)> script;
    std::function<void(Client&)> act;
    std::function<bool(ScriptedServer&, kit::FakeClock&)> waiting;
  };
  auto sendAnswer = [](unsigned status, json body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return [=](ScriptedServer& s) {
      s.on("/send/m.room.message/", [=](const ScriptedRequest&) { return ScriptedAnswer{status, body.dump(), headers, false}; });
    };
  };
  auto joined = [](Client& c) {
    c.state().ensureRoom(kRoom).setMembership(Membership::Join);
  };
  const Case cases[] = {
      {"mid-send, waiting to try again", sendAnswer(500, {{"errcode", "M_UNKNOWN"}}),
       [&](Client& c) { joined(c); startIgnoring(c.sendText(kRoom, "salut")); },
       [](ScriptedServer& s, kit::FakeClock& k) { return s.count("/send/m.room.message/") >= 1 && k.pendingTimers() > 0; }},
      {"mid-rate-limit", sendAnswer(429, {{"errcode", "M_LIMIT_EXCEEDED"}, {"retry_after_ms", 20000}}),
       [&](Client& c) { joined(c); startIgnoring(c.sendText(kRoom, "salut")); },
       [](ScriptedServer& s, kit::FakeClock& k) { return s.count("/send/m.room.message/") >= 1 && k.pendingTimers() > 0; }},
      {"mid-send, request in flight",
       [](ScriptedServer& s) { s.on("/send/m.room.message/", [](const ScriptedRequest&) { return ScriptedAnswer{200, R"({"event_id":"$e"})", {}, true}; }); },
       [&](Client& c) { joined(c); startIgnoring(c.sendText(kRoom, "salut")); },
       [](ScriptedServer& s, kit::FakeClock&) { return s.heldCount() == 1; }},
      {"mid-filter",
       [](ScriptedServer& s) { s.on("/filter", [](const ScriptedRequest&) { return ScriptedAnswer{200, R"({"filter_id":"f"})", {}, true}; }); },
       [](Client& c) { startIgnoring(c.syncOnce(0)); },
       [](ScriptedServer& s, kit::FakeClock&) { return s.heldCount() == 1; }},
      {"mid-history-page",
       [](ScriptedServer& s) {
         s.on("/sync", [](const ScriptedRequest&) { return ScriptedAnswer::json(joinedRoomSync("s1", json::array({message("$a", "x")}))); });
         s.on("/messages", [](const ScriptedRequest&) {
           return ScriptedAnswer{200, json{{"chunk", {message("$old", "o", 1)}}, {"end", "p1"}}.dump(), {}, true};
         });
       },
       [](Client& c) {
         runUntilDone(c.syncOnce(0));
         startIgnoring(c.paginateBack(kRoom, 10));
       },
       [](ScriptedServer& s, kit::FakeClock&) { return s.heldCount() == 1; }},
      {"mid-sync-back-off",
       [](ScriptedServer& s) { s.on("/sync", [](const ScriptedRequest&) { return ScriptedAnswer::json({{"errcode", "M_UNKNOWN"}}, 500); }); },
       [](Client& c) { c.startSync(); },
       [](ScriptedServer& s, kit::FakeClock& k) { return s.count("/sync") >= 1 && k.pendingTimers() > 0; }},
      {"mid-members",
       [](ScriptedServer& s) { s.on("/members", [](const ScriptedRequest&) { return ScriptedAnswer{200, R"({"chunk":[]})", {}, true}; }); },
       [](Client& c) { startIgnoring(c.loadMembers(kRoom)); },
       [](ScriptedServer& s, kit::FakeClock&) { return s.heldCount() == 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(server);
    Client& cl = start();
    c.act(cl);
    ASSERT_TRUE(spin([&] { return c.waiting(server, clock); }));
    client.reset();
    // What each task waited for now comes: the server answers, the clock moves on.
    server.releaseHeld();
    clock.advance(std::chrono::minutes(2));
    settle();
    kit::runPending();
    SetUp();
  }
}

// Waits of the transport run on the client's clock, and Retry-After may be an HTTP date.
TEST_F(ScriptedClientTest, RateLimitWaitsFollowTheClientsClockAndHttpDates) {
  Client& c = start();
  c.state().ensureRoom(kRoom).setMembership(Membership::Join);
  // FakeClock's wall time starts at 1,700,000,000 s: Tue, 14 Nov 2023 22:13:20 GMT.
  int sends = 0;
  server.on("/send/m.room.message/", [&](const ScriptedRequest&) {
    if (++sends == 1)
      return ScriptedAnswer{429, R"({"errcode":"M_LIMIT_EXCEEDED"})", {{"Retry-After", "Tue, 14 Nov 2023 22:13:23 GMT"}}, false};
    return ScriptedAnswer::json({{"event_id", "$sent"}});
  });
  auto done = std::make_shared<bool>(false);
  startIgnoring(c.sendText(kRoom, "salut"), done);
  ASSERT_TRUE(spin([&] { return sends == 1 && clock.pendingTimers() > 0; }));
  clock.advance(std::chrono::milliseconds(2900));
  settle();
  EXPECT_EQ(sends, 1);
  clock.advance(std::chrono::milliseconds(200));
  EXPECT_TRUE(spin([&] { return *done; }));
  EXPECT_EQ(sends, 2);
}

TEST_F(ScriptedClientTest, SendsIntoEncryptedRoomsAreRefused) {
  Client& c = start();
  serveSync(joinedRoomSync("s1", json::array({message("$a", "x")}),
                           json::array({stateEvent("$enc", "m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}})})));
  runUntilDone(c.syncOnce(0));
  server.on("/send/", [](const ScriptedRequest&) { return ScriptedAnswer::json({{"event_id", "$leak"}}); });
  try {
    runUntilDone(c.sendText(kRoom, "secret"));
    ADD_FAILURE() << "sent in clear";
  } catch (const MatrixError& e) {
    EXPECT_EQ(e.errcode(), MatrixError::kEncryptionUnavailable);
  }
  EXPECT_THROW(runUntilDone(c.sendReaction(kRoom, "$a", "👍")), MatrixError);
  EXPECT_EQ(server.count("/send/m.room.message/secret"), 0);
  for (const auto& r : server.requests()) EXPECT_EQ(r.path.find("/send/"), std::string::npos) << r.path;
  EXPECT_TRUE(c.room(kRoom)->timeline().echoes().empty());
}

// M_UNKNOWN_TOKEN: with soft_logout everything stays for a new login on the same device;
// without it the device is gone, and its id and stored account go with it.
TEST_F(ScriptedClientTest, UnknownTokenReadsSoftLogout) {
  for (bool soft : {true, false}) {
    SCOPED_TRACE(soft ? "soft" : "hard");
    client.reset();
    Client& c = start();
    serveSync(joinedRoomSync("s1", json::array({message("$a", "x")})));
    runUntilDone(c.syncOnce(0));
    json body = {{"errcode", "M_UNKNOWN_TOKEN"}, {"error", "gone"}};
    if (soft) body["soft_logout"] = true;
    server.on("/sync", [body](const ScriptedRequest&) { return ScriptedAnswer::json(body, 401); });
    c.startSync();
    ASSERT_TRUE(spin([&] { return !c.isLoggedIn(); }));
    auto session = store->loadSession();
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->accessToken.empty());
    EXPECT_EQ(session->userId, kMe);
    EXPECT_EQ(session->deviceId, soft ? "DEVICE" : "");
    EXPECT_EQ(c.deviceId(), soft ? "DEVICE" : "");
    EXPECT_EQ(store->load().rooms.size(), soft ? 1u : 0u);
    EXPECT_EQ(store->load().syncToken.has_value(), soft);
  }
}

// What /versions said of authenticated media is kept: a restored session asks the authenticated
// paths, which is all a server that froze the legacy ones serves.
TEST_F(ScriptedClientTest, RestoredSessionsUseAuthenticatedMedia) {
  server.on("/_matrix/client/v1/media/download/s/abc", [](const ScriptedRequest&) {
    return ScriptedAnswer{200, "image", {}, false};
  });
  server.on("/_matrix/media/v3/download/s/abc", [](const ScriptedRequest&) {
    return ScriptedAnswer::json({{"errcode", "M_NOT_FOUND"}, {"error", "frozen"}}, 404);
  });
  {
    // A store of an older version, without the answer: the authenticated path comes first.
    Client& c = start();
    EXPECT_EQ(runUntilDone(c.download("mxc://s/abc")).bytes, "image");
  }
  client.reset();
  Client& c = start();
  runUntilDone(c.checkHomeserver(server.baseUrl()));
  EXPECT_EQ(store->value("authenticated_media"), std::optional<std::string>("1"));
  // The next start reads it from the store.
  auto again = std::make_unique<WatchedStore>();
  again->commit(StoreBatch{std::nullopt, {}, {{"authenticated_media", "1"}}, {}, {}, {}});
  client.reset();
  Client& restored = start(std::move(again));
  EXPECT_TRUE(restored.supportsAuthenticatedMedia());
  EXPECT_EQ(runUntilDone(restored.download("mxc://s/abc")).bytes, "image");
  EXPECT_EQ(server.count("/_matrix/media/v3/download/s/abc"), 0);
}

// Media are read up to the client's bound, whatever the server announces or streams: a larger
// answer fails with kAnswerTooLarge, and reading stops there.
TEST_F(ScriptedClientTest, MediaLargerThanTheirBoundAreRefusedWithoutBeingReadWhole) {
  const std::size_t kMedia = 256 * 1024, kThumbnail = 64 * 1024;
  clientOptions.maxMediaBytes = kMedia;
  clientOptions.maxThumbnailBytes = kThumbnail;
  Client& c = start();
  auto serve = [&](const std::string& mediaId, std::size_t size) {
    server.on("/media/download/s/" + mediaId, [size](const ScriptedRequest&) {
      return ScriptedAnswer{200, std::string(size, 'a'), {}, false};
    });
    server.on("/media/thumbnail/s/" + mediaId, [size](const ScriptedRequest&) {
      return ScriptedAnswer{200, std::string(size, 'a'), {}, false};
    });
  };
  serve("fits", kMedia);
  serve("over", kMedia + 1);
  serve("between", kThumbnail + 1);
  server.stream("/media/download/s/endless", std::size_t(1) << 30);
  // The authenticated path is unknown to this server; the legacy one answers too much.
  server.on("/_matrix/client/v1/media/download/s/legacy", [](const ScriptedRequest&) {
    return ScriptedAnswer::json({{"errcode", "M_UNRECOGNIZED"}, {"error", "unknown"}}, 404);
  });
  server.on("/_matrix/media/v3/download/s/legacy", [&](const ScriptedRequest&) {
    return ScriptedAnswer{200, std::string(kMedia * 2, 'a'), {}, false};
  });

  struct Case {
    const char* name;
    bool thumbnail;
    const char* mxc;
    bool refused;
  };
  for (const Case& k : {Case{"exactly the bound", false, "mxc://s/fits", false},
                        Case{"announced past the bound", false, "mxc://s/over", true},
                        Case{"a thumbnail past its own bound", true, "mxc://s/between", true},
                        Case{"the same bytes as an attachment", false, "mxc://s/between", false},
                        Case{"an endless body", false, "mxc://s/endless", true},
                        Case{"past the bound on the legacy path", false, "mxc://s/legacy", true}}) {
    SCOPED_TRACE(k.name);
    auto fetch = [&]() -> MediaBytes {
      return k.thumbnail ? runUntilDone(c.thumbnail(k.mxc, 96, 96)) : runUntilDone(c.download(k.mxc));
    };
    if (!k.refused) {
      EXPECT_FALSE(fetch().bytes.empty());
      continue;
    }
    try {
      fetch();
      ADD_FAILURE() << "answered";
    } catch (const MatrixError& e) {
      EXPECT_EQ(e.errcode(), MatrixError::kAnswerTooLarge);
    }
  }
  EXPECT_LT(server.streamed(), std::size_t(64) << 20) << "the endless body was read far past the bound";
  // The client still works after a cut answer.
  EXPECT_EQ(runUntilDone(c.download("mxc://s/fits")).bytes.size(), kMedia);
}

// /members is asked as of our sync token, and a member whose state a sync changed meanwhile
// keeps the newer state.
TEST_F(ScriptedClientTest, MembersAreLoadedAtTheSyncTokenWithoutOverwritingNewerState) {
  Client& c = start();
  auto member = [](const std::string& id, const std::string& user, const std::string& name) {
    return json{{"event_id", id}, {"type", "m.room.member"}, {"sender", user}, {"state_key", user},
                {"origin_server_ts", 1}, {"content", {{"membership", "join"}, {"displayname", name}}}};
  };
  serveSync(joinedRoomSync("s1", json::array({message("$a", "x")}), json::array({member("$c1", "@cat:s", "Old")})));
  runUntilDone(c.syncOnce(0));
  server.on("/members", [&](const ScriptedRequest&) {
    return ScriptedAnswer{200, json{{"chunk", {member("$c1", "@cat:s", "Old"), member("$d1", "@dog:s", "Dog")}}}.dump(), {}, true};
  });
  auto done = std::make_shared<bool>(false);
  startIgnoring(c.loadMembers(kRoom), done);
  ASSERT_TRUE(spin([&] { return server.heldCount() == 1; }));
  EXPECT_NE(server.requests().back().query.find("at=s1"), std::string::npos);
  serveSync(joinedRoomSync("s2", json::array({member("$c2", "@cat:s", "New")})));
  runUntilDone(c.syncOnce(0));
  server.releaseHeld();
  ASSERT_TRUE(spin([&] { return *done; }));
  EXPECT_EQ(c.room(kRoom)->userDisplayName("@cat:s"), "New");
  EXPECT_EQ(c.room(kRoom)->userDisplayName("@dog:s"), "Dog");
  EXPECT_TRUE(c.room(kRoom)->membersLoaded());
}

}  // namespace
