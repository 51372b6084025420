// The devserver in-process: registration, authorisation, sending, redaction, history, sync,
// to-device delivery, keys, faults, media and persistence, seen through HTTP as a client sees them.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "devserver.h"
#include "push_rules.h"
#include "test_client.h"
#include "../support/picture_bytes.h"

namespace brelo::devserver::test {
namespace {

// startServer puts this token in registrationTokens of the options it is given, and user() passes
// it to registerUser, so accounts can still be registered after a test restarts the server with
// its own Options. The registration test also sends it by hand at the token stage.
const std::string kToken = "sesame";
// The client-server prefix of the calls made here. Endpoints outside it, such as
// /_matrix/client/versions, the v1 relations and media calls and /_matrix/media/v3, are written
// out in full where they are used.
const std::string V3 = "/_matrix/client/v3";

// Only the room id is encoded here. What a caller appends goes out as written, so an event id,
// user id or state key with reserved characters needs its own encode() call.
std::string roomPath(const std::string& roomId) { return V3 + "/rooms/" + encode(roomId); }

// A fresh directory for one test, removed with its contents at the end of the scope, so files
// written by the test or by a server pointed at it need no separate cleanup.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "devserver-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs the writable buffer of `pattern`, which
    // holds the real name only after the call. When it fails, the constructor throws before `path`
    // is set; the destructor then does not run and nothing is removed.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path = pattern;
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::string path;
};

// googletest builds a new fixture object for each test, so accounts, rooms and sync tokens do not
// carry over from one test to the next. SetUp starts a server with default options; a test that
// needs others stops it and calls startServer again, which replaces both the server and the
// client.
class DevserverTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer(Options{}); }

  // Takes the options by value, so overwriting registrationTokens leaves the caller's copy alone
  // and the same Options can be used for a second start. The new server starts before the
  // assignment lets go of the old one, which is why tests call server->stop() first, above all
  // when both use the same data folder. The client is rebuilt because it is tied to the base URL
  // of one server.
  void startServer(Options options) {
    options.registrationTokens = {kToken};
    server = Server::start(options);
    client = std::make_unique<TestClient>(server->baseUrl());
  }

  // The password follows from the name: "ana" gets "ana-pw". Tests that log in a second time or
  // confirm a request with the password write that value out, so a change to the scheme breaks
  // them. Use a name once per server, since a taken name is refused.
  Account user(const std::string& name) { return client->registerUser(name, name + "-pw", kToken); }

  // A room of `owner` that `members` joined.
  std::string sharedRoom(const Account& owner, const std::vector<Account>& members, Json request = Json::object()) {
    // The default lets `members` join without an invitation. A caller that passes "private_chat"
    // must also list the members under "invite", as the user directory test does, or their joins
    // below are refused.
    if (!request.contains("preset")) request["preset"] = "public_chat";
    auto roomId = client->createRoom(owner, request);
    for (const auto& member : members) {
      auto joined = client->call("POST", V3 + "/join/" + encode(roomId), Json::object(), member.token);
      // EXPECT and not ASSERT: googletest's ASSERT macros return without a value, so they do not
      // compile in a function that returns a string. A failed join is reported and the room id is
      // still returned.
      EXPECT_EQ(joined.status, 200) << joined.raw;
    }
    return roomId;
  }

  // Declared before `client`, so it is destroyed after it: members go in reverse order, and the
  // client is gone before the server it talks to.
  std::unique_ptr<Server> server;
  std::unique_ptr<TestClient> client;
};

// ---------------------------------------------------------------------------------------------------------------

// A client that runs on the test's main context, as the application's does, gets its answer while
// the server works on its own thread.
TEST_F(DevserverTest, AnswersAClientRunningOnTheMainContext) {
  // libsoup is used directly here, without TestClient, because the asynchronous call delivers its
  // result through the main context that the test itself runs further down.
  SoupSession* session = soup_session_new();
  SoupMessage* msg = soup_message_new("GET", (server->baseUrl() + "/_matrix/client/versions").c_str());
  // Passed to the callback as user data and kept on the stack. That holds because g_main_loop_run
  // returns only after the callback has called quit, so `result` is alive for as long as the
  // callback can use it.
  struct Result {
    GMainLoop* loop;
    std::string body;
  } result{g_main_loop_new(nullptr, FALSE), ""};
  soup_session_send_and_read_async(
      session, msg, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        // The error is not asked for. On failure the result is null, `body` stays empty and the
        // expectation after the loop reports it.
        GBytes* bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), res, nullptr);
        if (bytes) {
          gsize size = 0;
          const char* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
          // g_bytes_get_data may return null for an empty answer, and building a string from a
          // null pointer is not allowed, hence the fallback to "".
          r->body.assign(text ? text : "", size);
          g_bytes_unref(bytes);
        }
        // Outside the `if`, so the loop also ends when the request failed; otherwise
        // g_main_loop_run would block the test for good.
        g_main_loop_quit(r->loop);
      },
      &result);
  // Nothing is dispatched on this context until here, and this call blocks the test's thread. The
  // answer can arrive only if the server does not depend on that thread to do its work.
  g_main_loop_run(result.loop);
  g_main_loop_unref(result.loop);
  g_object_unref(msg);
  g_object_unref(session);
  EXPECT_NE(result.body.find("v1.11"), std::string::npos) << result.body;
}

TEST_F(DevserverTest, RegistrationWalksTheTokenStageThenTheDummyStage) {
  Json body = {{"username", "ana"}, {"password", "pw"}, {"initial_device_display_name", "Brelo (Linux)"}};
  // The first request carries no "auth", so the 401 is a challenge and not a failure: it lists the
  // stages to pass and opens the session that the following requests must name. `body` is kept and
  // only its "auth" is replaced from step to step.
  auto first = client->call("POST", V3 + "/register", body);
  ASSERT_EQ(first.status, 401);
  EXPECT_EQ(first.json["flows"], Json::parse(R"([{"stages":["m.login.registration_token","m.login.dummy"]}])"));
  EXPECT_FALSE(first.json.contains("completed"));
  const std::string session = first.json["session"];

  // A wrong token: 401 with the error and without the stage in "completed".
  body["auth"] = {{"type", "m.login.registration_token"}, {"token", "wrong"}, {"session", session}};
  auto wrong = client->call("POST", V3 + "/register", body);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.errcode(), "M_FORBIDDEN");
  EXPECT_FALSE(wrong.json.contains("completed"));

  // The dummy stage cannot skip the token.
  body["auth"] = {{"type", "m.login.dummy"}, {"session", session}};
  // The session has passed no stage yet, as the wrong token before it was not counted. The dummy
  // stage alone therefore still gets 401.
  EXPECT_EQ(client->call("POST", V3 + "/register", body).status, 401);

  body["auth"] = {{"type", "m.login.registration_token"}, {"token", kToken}, {"session", session}};
  auto second = client->call("POST", V3 + "/register", body);
  EXPECT_EQ(second.status, 401);
  // The right token completes one of the two stages: the status is still 401, but the stage is now
  // recorded under the same session. That record is what lets the dummy request that follows
  // succeed.
  EXPECT_EQ(second.json["completed"], Json::array({"m.login.registration_token"}));
  EXPECT_EQ(second.json["session"], session);

  body["auth"] = {{"type", "m.login.dummy"}, {"session", session}};
  auto done = client->call("POST", V3 + "/register", body);
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(done.json["user_id"], "@ana:localhost");
  const std::string token = done.json["access_token"];
  // Asks the server whom the new token belongs to, which shows that it is bound both to the
  // account and to the device created by the registration.
  auto whoami = client->call("GET", V3 + "/account/whoami", nullptr, token);
  EXPECT_EQ(whoami.json["user_id"], "@ana:localhost");
  EXPECT_EQ(whoami.json["device_id"], done.json["device_id"]);

  // The name is now taken; login works with the password and refuses a wrong one.
  auto taken = client->call("POST", V3 + "/register", {{"username", "ana"}, {"password", "x"}});
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.errcode(), "M_USER_IN_USE");
  Json login = {{"type", "m.login.password"}, {"identifier", {{"type", "m.id.user"}, {"user", "ana"}}}, {"password", "pw"}};
  EXPECT_EQ(client->call("POST", V3 + "/login", login).status, 200);
  // The identifier may be the bare name or the full user id, and capitals do not matter:
  // "@Ana:localhost" signs in the account "@ana:localhost".
  login["identifier"]["user"] = "@Ana:localhost";
  EXPECT_EQ(client->call("POST", V3 + "/login", login).json["user_id"], "@ana:localhost");
  login["password"] = "nope";
  auto refused = client->call("POST", V3 + "/login", login);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.errcode(), "M_FORBIDDEN");

  // Logging out ends the token.
  EXPECT_EQ(client->call("POST", V3 + "/logout", Json::object(), token).status, 200);
  auto gone = client->call("GET", V3 + "/account/whoami", nullptr, token);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.errcode(), "M_UNKNOWN_TOKEN");
}

// Three accounts cover the cases: `owner` created both rooms, `member` joined the public one and
// `outsider` is in neither. The table holds only refused requests, so its rows leave the rooms as
// they were and do not depend on their order. The requests that succeed come afterwards, because
// they change who is in the room.
TEST_F(DevserverTest, RefusesWhatTheRoomRulesForbid) {
  auto owner = user("owner");
  auto member = user("member");
  auto outsider = user("outsider");
  auto privateRoom = client->createRoom(owner, {{"preset", "private_chat"}});
  auto room = sharedRoom(owner, {member});
  auto ownerMessage = client->send(owner, room, "hello");
  auto memberMessage = client->send(member, room, "hi");

  // `what` names the row in failure messages. The JSON type of `body` also decides how the row is
  // sent: a string goes out as raw bytes, anything else through call(), where null is used for
  // requests without a body.
  struct Case {
    const char* what;
    std::string method, path;
    Json body;
    std::string token;
    int status;
    const char* errcode;
  };
  // Some rows fail for a reason that is easy to misread. In "raise own power level" the owner
  // stays at 100, so the member's own raise is what is refused. In "another user's state key" the
  // sender is the owner, which shows that a high level does not help there. %FF%FE decodes to two
  // bytes that cannot occur in UTF-8.
  const std::vector<Case> cases = {
      {"no token", "GET", V3 + "/joined_rooms", nullptr, "", 401, "M_MISSING_TOKEN"},
      {"unknown token", "GET", V3 + "/joined_rooms", nullptr, "bogus", 401, "M_UNKNOWN_TOKEN"},
      {"send without membership", "PUT", roomPath(room) + "/send/m.room.message/a", {{"body", "x"}}, outsider.token,
       403, "M_FORBIDDEN"},
      {"state below state_default", "PUT", roomPath(room) + "/state/m.room.topic/", {{"topic", "x"}}, member.token,
       403, "M_FORBIDDEN"},
      {"raise own power level", "PUT", roomPath(room) + "/state/m.room.power_levels/",
       {{"users", {{member.userId, 100}, {owner.userId, 100}}}}, member.token, 403, "M_FORBIDDEN"},
      {"another user's state key", "PUT", roomPath(room) + "/state/m.custom/" + encode(member.userId), Json::object(),
       owner.token, 403, "M_FORBIDDEN"},
      {"join an invite-only room uninvited", "POST", V3 + "/join/" + encode(privateRoom), Json::object(),
       outsider.token, 403, "M_FORBIDDEN"},
      {"invite into a room one is not in", "POST", roomPath(privateRoom) + "/invite", {{"user_id", member.userId}},
       outsider.token, 403, "M_FORBIDDEN"},
      {"kick below the kick level", "POST", roomPath(room) + "/kick", {{"user_id", owner.userId}}, member.token, 403,
       "M_FORBIDDEN"},
      {"ban below the ban level", "POST", roomPath(room) + "/ban", {{"user_id", owner.userId}}, member.token, 403,
       "M_FORBIDDEN"},
      {"redact another's event below the redact level", "PUT",
       roomPath(room) + "/redact/" + encode(ownerMessage) + "/r1", Json::object(), member.token, 403, "M_FORBIDDEN"},
      {"read a room one never joined", "GET", roomPath(privateRoom) + "/messages?dir=b", nullptr, outsider.token, 403,
       "M_FORBIDDEN"},
      {"unknown room", "PUT", roomPath("!nowhere:localhost") + "/send/m.room.message/a", {{"body", "x"}},
       owner.token, 404, "M_NOT_FOUND"},
      {"unknown alias", "POST", V3 + "/join/" + encode("#nowhere:localhost"), Json::object(), owner.token, 404,
       "M_NOT_FOUND"},
      {"body not JSON", "PUT", roomPath(room) + "/send/m.room.message/b", "not an object", owner.token, 400,
       "M_NOT_JSON"},
      {"another user's account data", "PUT", V3 + "/user/" + encode(owner.userId) + "/account_data/x",
       Json::object(), member.token, 403, "M_FORBIDDEN"},
      {"unknown endpoint", "GET", V3 + "/no/such/thing", nullptr, owner.token, 404, "M_UNRECOGNIZED"},
      {"wrong method", "DELETE", V3 + "/createRoom", nullptr, owner.token, 405, "M_UNRECOGNIZED"},
      {"path not UTF-8", "PUT", roomPath(room) + "/send/m.room.message/%FF%FE", {{"body", "x"}}, owner.token, 400,
       "M_INVALID_PARAM"},
  };
  for (const auto& c : cases) {
    // get<std::string>() yields the text without the quotes that dump() would put around it, so
    // the server receives `not an object`, which is not JSON at all.
    Answer answer = c.body.is_string()
                        ? client->raw(c.method, c.path, c.body.get<std::string>(), "application/json", c.token)
                        : client->call(c.method, c.path, c.body, c.token);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.raw;
    EXPECT_EQ(answer.errcode(), c.errcode) << c.what;
  }

  // What the rules allow still works: the member redacts their own event, the owner kicks.
  EXPECT_EQ(client->call("PUT", roomPath(room) + "/redact/" + encode(memberMessage) + "/r2", Json::object(),
                         member.token).status, 200);
  // The member's redaction has to come before this kick, since after it the member may no longer
  // send to the room, as the next request shows.
  EXPECT_EQ(client->call("POST", roomPath(room) + "/kick", {{"user_id", member.userId}}, owner.token).status, 200);
  EXPECT_EQ(client->call("PUT", roomPath(room) + "/send/m.room.message/c", {{"body", "x"}}, member.token).status, 403);
  // A banned user cannot come back.
  EXPECT_EQ(client->call("POST", roomPath(room) + "/ban", {{"user_id", member.userId}}, owner.token).status, 200);
  EXPECT_EQ(client->call("POST", V3 + "/join/" + encode(room), Json::object(), member.token).status, 403);
}

// A transaction is told apart by the device that sends it, the path and the id. The test repeats
// one request unchanged, then varies the event type, the room and the device in turn, and expects
// a new event id for each variation.
TEST_F(DevserverTest, ARetriedSendAnswersTheFirstEvent) {
  auto ana = user("ana");
  auto room = sharedRoom(ana, {});
  auto first = client->send(ana, room, "once", "txn-1");
  EXPECT_EQ(client->send(ana, room, "once", "txn-1"), first);
  // The same id on another path (another event type, another room) is another transaction.
  auto reaction = client->call("PUT", roomPath(room) + "/send/m.reaction/txn-1",
                               {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", first}, {"key", "x"}}}},
                               ana.token);
  EXPECT_NE(reaction.json["event_id"], first);
  auto otherRoom = sharedRoom(ana, {});
  EXPECT_NE(client->send(ana, otherRoom, "once", "txn-1"), first);
  // Another device of the same user has its own transaction ids.
  Json login = {{"type", "m.login.password"}, {"identifier", {{"type", "m.id.user"}, {"user", "ana"}}}, {"password", "ana-pw"}};
  auto second = client->call("POST", V3 + "/login", login);
  // The second login gives the same user another access token and device id. The fields are filled
  // in the order user id, token, device id.
  Account otherDevice{ana.userId, second.json["access_token"], second.json["device_id"]};
  EXPECT_NE(client->send(otherDevice, room, "once", "txn-1"), first);

  auto history = client->call("GET", roomPath(room) + "/messages?dir=b&limit=50", nullptr, ana.token);
  int bodies = 0;
  for (const auto& event : history.json["chunk"]) {
    if (event["type"] == "m.room.message") ++bodies;
  }
  // Two remain: the first "once", whose retry added nothing, and the "once" of the second device.
  // The reaction has another type and the message with the same id in `otherRoom` is not part of
  // this history.
  EXPECT_EQ(bodies, 2);
  // The sending device sees its transaction id, the other does not.
  auto event = client->call("GET", roomPath(room) + "/event/" + encode(first), nullptr, ana.token);
  EXPECT_EQ(event.json["unsigned"]["transaction_id"], "txn-1");
  // Both tokens belong to Ana, so the transaction id is tied to the sending device and not merely
  // to the sending user.
  auto seenElsewhere = client->call("GET", roomPath(room) + "/event/" + encode(first), nullptr, otherDevice.token);
  EXPECT_FALSE(seenElsewhere.json["unsigned"].contains("transaction_id"));
}

// Runs the same steps in a room of each version: find the create and power level events in the
// state, redact them and a message, then read all three back. Versions 11 and 12 share one set of
// expectations and version 10 has its own.
TEST_F(DevserverTest, RedactionKeepsOnlyWhatTheRoomVersionProtects) {
  auto ana = user("ana");
  for (const std::string version : {"10", "11", "12"}) {
    auto room = client->createRoom(ana, {{"preset", "public_chat"}, {"room_version", version}});
    auto message = client->send(ana, room, "secret words");
    auto state = client->call("GET", roomPath(room) + "/state", nullptr, ana.token);
    std::string createId, powerId;
    // The ids are looked up in the room's state because createRoom returns only the room id, while
    // the redact path needs event ids.
    for (const auto& event : state.json) {
      if (event["type"] == "m.room.create") createId = event["event_id"];
      if (event["type"] == "m.room.power_levels") powerId = event["event_id"];
    }
    // The power levels come last, so the other two redactions are judged under the levels the room
    // was created with.
    for (const auto& id : {message, createId, powerId}) {
      auto answer = client->call("PUT", roomPath(room) + "/redact/" + encode(id) + "/x" + id, {{"reason", "test"}},
                                 ana.token);
      ASSERT_EQ(answer.status, 200) << answer.raw;
    }
    auto redacted = client->call("GET", roomPath(room) + "/event/" + encode(message), nullptr, ana.token).json;
    // A message has no protected content, so an empty object is left. The event itself can still
    // be fetched, and the redaction that emptied it is attached under "unsigned", with its reason.
    EXPECT_EQ(redacted["content"], Json::object()) << version;
    EXPECT_EQ(redacted["unsigned"]["redacted_because"]["type"], "m.room.redaction");
    EXPECT_EQ(redacted["unsigned"]["redacted_because"]["content"]["reason"], "test");
    auto create = client->call("GET", roomPath(room) + "/event/" + encode(createId), nullptr, ana.token).json;
    auto power = client->call("GET", roomPath(room) + "/event/" + encode(powerId), nullptr, ana.token).json;
    if (version == "10") {
      // Up to version 10, the create event keeps only its creator and the power levels lose "invite".
      EXPECT_EQ(create["content"], Json({{"creator", ana.userId}}));
      EXPECT_FALSE(power["content"].contains("invite"));
    } else {
      // From version 11 the create event keeps its content, seen here by "room_version", and the
      // power levels keep "invite". The redaction also names its target inside its own content,
      // under "redacts".
      EXPECT_EQ(create["content"]["room_version"], version);
      EXPECT_TRUE(power["content"].contains("invite"));
      EXPECT_EQ(redacted["unsigned"]["redacted_because"]["content"]["redacts"], message);
    }
    EXPECT_TRUE(power["content"].contains("users"));
    // "notifications" is dropped in all three versions while "users" is kept. Without "users" Ana
    // would lose her listed level in the version 10 and 11 rooms.
    EXPECT_FALSE(power["content"].contains("notifications"));
    // The room still works after its power levels were redacted: the creator's level stays.
    EXPECT_NO_THROW(client->send(ana, room, "still here"));
  }
}

// In version 12 a creator's power comes from the create event and not from a number in the power
// levels. The test checks that the creator is not listed, cannot be listed, and still stands above
// a user raised to 100.
TEST_F(DevserverTest, RoomVersion12PutsCreatorsAboveEveryLevel) {
  auto ana = user("ana");
  auto bob = user("bob");
  auto carol = user("carol");
  auto room = client->createRoom(ana, {{"preset", "public_chat"}, {"room_version", "12"}});
  EXPECT_EQ(room.find(':'), std::string::npos) << "no server name in a version 12 room id";
  client->call("POST", V3 + "/join/" + encode(room), Json::object(), bob.token);
  auto levels = client->call("GET", roomPath(room) + "/state/m.room.power_levels/", nullptr, ana.token).json;
  // Empty because the creator's rank is implied. `levels` is then reused as the base for the two
  // updates that follow, so what the server filled in, such as the level for tombstones, is sent
  // back unchanged.
  EXPECT_EQ(levels["users"], Json::object());
  EXPECT_EQ(levels["events"]["m.room.tombstone"], 150);
  auto create = client->call("GET", roomPath(room) + "/state/m.room.create/", nullptr, ana.token).json;
  EXPECT_FALSE(create.contains("creator"));

  // The creator cannot be listed; others can be raised, but never above the creator.
  levels["users"][ana.userId] = 100;
  auto listed = client->call("PUT", roomPath(room) + "/state/m.room.power_levels/", levels, ana.token);
  EXPECT_EQ(listed.status, 403);
  // Replaces the whole map, which also drops the entry for Ana that made the previous request
  // fail. Leaving it in would make this request fail too.
  levels["users"] = {{bob.userId, 100}};
  EXPECT_EQ(client->call("PUT", roomPath(room) + "/state/m.room.power_levels/", levels, ana.token).status, 200);
  // Bob has level 100 and still cannot remove the creator, while in the next request the creator
  // removes him at that same level. Two equal numeric levels would have blocked both kicks.
  EXPECT_EQ(client->call("POST", roomPath(room) + "/kick", {{"user_id", ana.userId}}, bob.token).status, 403);
  EXPECT_EQ(client->call("POST", roomPath(room) + "/kick", {{"user_id", bob.userId}}, ana.token).status, 200);

  // In a trusted private chat, the invited become creators too.
  auto trusted = client->createRoom(ana, {{"preset", "trusted_private_chat"}, {"room_version", "12"},
                                          {"invite", {carol.userId}}});
  auto trustedCreate = client->call("GET", roomPath(trusted) + "/state/m.room.create/", nullptr, ana.token).json;
  EXPECT_EQ(trustedCreate["additional_creators"], Json::array({carol.userId}));
  client->call("POST", V3 + "/join/" + encode(trusted), Json::object(), carol.token);
  EXPECT_EQ(client->call("PUT", roomPath(trusted) + "/state/m.room.name/", {{"name", "Nous"}}, carol.token).status, 200);
}

TEST_F(DevserverTest, PaginatesBothWaysAndFromTheSyncToken) {
  auto ana = user("ana");
  auto room = sharedRoom(ana, {});
  std::vector<std::string> ids;
  // Sent in order, so ids[0] is the oldest message and ids[24] the newest. The expectations
  // further down are slices of this list.
  for (int i = 0; i < 25; ++i) ids.push_back(client->send(ana, room, "m" + std::to_string(i)));
  auto synced = client->sync(ana, "filter=" + encode(R"({"room":{"timeline":{"limit":5}}})"));
  const auto& timeline = synced["rooms"]["join"][room]["timeline"];
  ASSERT_EQ(timeline["events"].size(), 5u);
  EXPECT_TRUE(timeline["limited"].get<bool>());
  // With a limit of 5 out of 25 messages, the timeline holds ids[20] to ids[24], oldest first. Its
  // prev_batch therefore points just before ids[20].
  EXPECT_EQ(timeline["events"][0]["event_id"], ids[20]);

  // Backwards from the sync's prev_batch: the 20 earlier messages, then the room's creation events.
  std::vector<std::string> seen;
  std::string from = timeline["prev_batch"];
  // Capped at ten pages so that a server that keeps returning a token makes the test fail and not
  // hang. The loop normally ends when an answer has no "end", which value() turns into an empty
  // string.
  for (int page = 0; page < 10 && !from.empty(); ++page) {
    auto answer = client->call("GET", roomPath(room) + "/messages?dir=b&limit=10&from=" + from, nullptr, ana.token);
    ASSERT_EQ(answer.status, 200);
    EXPECT_LE(answer.json["chunk"].size(), 10u);
    for (const auto& event : answer.json["chunk"]) {
      if (event["type"] == "m.room.message") seen.push_back(event["event_id"]);
    }
    from = answer.json.value("end", "");
  }
  EXPECT_TRUE(from.empty()) << "the start of the room has no further token";
  // Reading the ids backwards and skipping five leaves out ids[24] to ids[20], already seen in the
  // sync. What remains runs from ids[19] down to ids[0], the order in which backward pages return
  // them.
  std::vector<std::string> expected(ids.rbegin() + 5, ids.rend());
  EXPECT_EQ(seen, expected);

  // Forwards from a backward page's end: the same events in order, with no duplicates.
  auto back = client->call("GET", roomPath(room) + "/messages?dir=b&limit=10", nullptr, ana.token);
  // Without "from", a backward page starts at the newest event, so this one holds m24 down to m15
  // and its end lies just before m15. Reading forwards from there must begin with m15 again.
  std::string cursor = back.json["end"];
  std::vector<std::string> forward;
  // The ten events come as pages of 4, 4 and 2. Five rounds leave room for one more answer without
  // events, and the missing "end" stops the loop earlier.
  for (int page = 0; page < 5; ++page) {
    auto answer = client->call("GET", roomPath(room) + "/messages?dir=f&limit=4&from=" + cursor, nullptr, ana.token);
    for (const auto& event : answer.json["chunk"]) forward.push_back(event["event_id"]);
    if (!answer.json.contains("end")) break;
    cursor = answer.json["end"];
  }
  std::vector<std::string> lastTen(ids.end() - 10, ids.end());
  EXPECT_EQ(forward, lastTen);

  // A filter by type and "to" both bound the page.
  auto filtered = client->call("GET", roomPath(room) + "/messages?dir=b&limit=100&filter=" +
                                          encode(R"({"types":["m.room.member"]})"), nullptr, ana.token);
  // Ana is alone in the room, so there is one membership event. The type filter applies to the
  // events themselves: the 25 messages do not take up places in the page.
  ASSERT_EQ(filtered.json["chunk"].size(), 1u);
  EXPECT_EQ(filtered.json["chunk"][0]["type"], "m.room.member");
}

// A to-device message is kept until the receiving device syncs from a token newer than the one it
// had before the message. `since` is taken before the message is sent and is reused later to play
// a client that lost its answer.
TEST_F(DevserverTest, ToDeviceMessagesStayUntilALaterSyncConfirmsThem) {
  auto ana = user("ana");
  auto bob = user("bob");
  auto start = client->sync(bob);
  const std::string since = start["next_batch"];
  Json messages = {{"messages", {{bob.userId, {{bob.deviceId, {{"n", 1}}}}}}}};
  EXPECT_EQ(client->call("PUT", V3 + "/sendToDevice/m.test/1", messages, ana.token).status, 200);
  // The same transaction again delivers nothing more.
  EXPECT_EQ(client->call("PUT", V3 + "/sendToDevice/m.test/1", messages, ana.token).status, 200);

  auto first = client->sync(bob, "since=" + since);
  ASSERT_EQ(first["to_device"]["events"].size(), 1u);
  EXPECT_EQ(first["to_device"]["events"][0]["sender"], ana.userId);
  EXPECT_EQ(first["to_device"]["events"][0]["type"], "m.test");
  EXPECT_EQ(first["to_device"]["events"][0]["content"]["n"], 1);
  // Syncing again from the same token (the answer was lost) delivers it again.
  auto retry = client->sync(bob, "since=" + since);
  EXPECT_EQ(retry["to_device"]["events"].size(), 1u);
  // A sync from the later token confirms it: it is gone.
  auto after = client->sync(bob, "since=" + retry["next_batch"].get<std::string>());
  EXPECT_TRUE(after["to_device"]["events"].empty());
  // Going back to the oldest token does not bring the message back: the confirmation removed it
  // for good and did not merely hide it from later tokens.
  auto again = client->sync(bob, "since=" + since);
  EXPECT_TRUE(again["to_device"]["events"].empty());

  // "*" reaches every device of the user, and only that user's.
  Json login = {{"type", "m.login.password"}, {"identifier", {{"type", "m.id.user"}, {"user", "bob"}}}, {"password", "bob-pw"}};
  auto second = client->call("POST", V3 + "/login", login);
  // This device is created after the message with n = 1, which was addressed to Bob's first device
  // by its id. The single event expected for it below is therefore the one sent to "*".
  Account bob2{bob.userId, second.json["access_token"], second.json["device_id"]};
  Json all = {{"messages", {{bob.userId, {{"*", {{"n", 2}}}}}}}};
  client->call("PUT", V3 + "/sendToDevice/m.test/2", all, ana.token);
  EXPECT_EQ(client->sync(bob2)["to_device"]["events"].size(), 1u);
  // Continues from the first device's own last token, so the event counted here is the "*" message
  // too: both devices get their own copy.
  EXPECT_EQ(client->sync(bob, "since=" + after["next_batch"].get<std::string>())["to_device"]["events"].size(), 1u);
  EXPECT_TRUE(client->sync(ana)["to_device"]["events"].empty());
}

TEST_F(DevserverTest, ALongPollReturnsWhenAMessageArrives) {
  auto ana = user("ana");
  auto bob = user("bob");
  auto room = sharedRoom(ana, {bob});
  const std::string since = client->sync(bob)["next_batch"];

  // Nothing new: the poll ends at its timeout with nothing in it.
  auto idle = client->sync(bob, "since=" + since + "&timeout=200");
  EXPECT_TRUE(idle["rooms"]["join"].empty());

  // The sync blocks until it is answered, so it runs on another thread with its own TestClient,
  // leaving `client` free to send the message that wakes it. The 30-second timeout is far longer
  // than the test needs.
  auto poll = std::async(std::launch::async, [&] {
    TestClient other(server->baseUrl());
    return other.sync(bob, "since=" + since + "&timeout=30000");
  });
  // Gives the poll time to reach the server and be held. The result does not depend on it: if the
  // message came first, the sync from `since` would find it at once and return the same event.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto id = client->send(ana, room, "wake up");
  auto woke = poll.get();
  const auto& events = woke["rooms"]["join"][room]["timeline"]["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event_id"], id);
  EXPECT_FALSE(events[0].contains("room_id"));
  EXPECT_FALSE(woke["rooms"]["join"][room]["timeline"]["limited"].get<bool>());
}

TEST_F(DevserverTest, AWaitingLongPollIsAnsweredWhenTheServerStops) {
  auto ana = user("ana");
  const std::string since = client->sync(ana)["next_batch"];
  // The earlier sync is already counted, so the arrival of the poll shows as a rise above this
  // value. It must be read before the thread starts, or the poll itself could be part of it.
  const int syncs = server->requestCount("sync");
  auto poll = std::async(std::launch::async, [&] {
    TestClient other(server->baseUrl());
    return other.call("GET", V3 + "/sync?timeout=30000&since=" + since, nullptr, ana.token);
  });
  // Stopped once the poll is held (the server counts a request as it takes it up, and holds it
  // in the same turn of its loop), never before it arrived.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The deadline bounds the wait when the request never arrives. The assertion after the loop then
  // fails, which keeps the test from stopping a server that holds no poll.
  while (server->requestCount("sync") == syncs && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(server->requestCount("sync"), syncs);
  server->stop();
  auto answer = poll.get();
  EXPECT_EQ(answer.status, 200);
  // The poll ends with the token it came with: nothing happened, so the client can continue from
  // the same place later.
  EXPECT_EQ(answer.json["next_batch"], since);
}

// With lazy-loaded members, an incremental sync carries a member event only where the device
// lacks it: a sender it was never sent, or a membership that changed. With nothing new, it waits.
TEST_F(DevserverTest, LazyLoadingSyncsSendEachMemberOnceAndWaitWhenIdle) {
  auto ana = user("ana");
  auto bob = user("bob");
  auto carol = user("carol");
  auto room = sharedRoom(ana, {bob, carol});
  // A timeline limit of 1 keeps the batches predictable: the newest event is in the timeline, and
  // what came before it can reach the client only through the state section.
  const std::string lazy = "filter=" + encode(R"({"room":{"state":{"lazy_load_members":true},"timeline":{"limit":1}}})");
  // Returns the state keys in the order the answer lists them, so the comparisons further down
  // check the order as well as the set: Ana comes before Bob where both are expected.
  auto members = [&](const Json& answer) {
    std::vector<std::string> keys;
    for (const auto& event : answer["rooms"]["join"][room]["state"]["events"]) {
      if (event["type"] == "m.room.member") keys.push_back(event["state_key"]);
    }
    return keys;
  };
  using Keys = std::vector<std::string>;

  // The initial sync: the one event of the timeline is Carol's join; Bob's own member is in the state.
  auto initial = client->sync(bob, lazy);
  EXPECT_EQ(members(initial), Keys{bob.userId});
  std::string since = initial["next_batch"];

  // Nothing new: the poll is held until its timeout, and carries no room.
  const auto asked = std::chrono::steady_clock::now();
  auto idle = client->sync(bob, lazy + "&since=" + since + "&timeout=400");
  // The lower bound is the point: if a member event left out by lazy loading counted as news, the
  // poll would return at once. The unchanged next_batch checked below says the same about the
  // token.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(400));
  EXPECT_TRUE(idle["rooms"]["join"].empty()) << idle.dump();
  EXPECT_EQ(idle["next_batch"], since);

  // Ana was never sent: her first message brings her member event, her second does not.
  client->send(ana, room, "un");
  auto first = client->sync(bob, lazy + "&since=" + since);
  EXPECT_EQ(members(first), Keys{ana.userId});
  client->send(ana, room, "deux");
  auto second = client->sync(bob, lazy + "&since=" + first["next_batch"].get<std::string>());
  EXPECT_EQ(second["rooms"]["join"][room]["timeline"]["events"].size(), 1u);
  // Ana's member event went out with `first`, and this sync starts from that answer's token, so
  // the server may take it as received. The message still arrives, now without its sender's member
  // event.
  EXPECT_EQ(members(second), Keys{});
  // From the token before the answer that carried it (that answer was lost), it comes again.
  auto retried = client->sync(bob, lazy + "&since=" + since);
  EXPECT_EQ(members(retried), Keys{ana.userId});
  // Another filter is another record: Ana's member and Bob's own are sent there.
  EXPECT_EQ(members(client->sync(bob, "filter=" + encode(R"({"room":{"state":{"lazy_load_members":true}}})") +
                                          "&since=" + since)),
            (Keys{ana.userId, bob.userId}));

  // A membership change is sent even for a member who sent nothing in the batch: here Carol's
  // new name falls in the gap before the one event the timeline holds.
  since = second["next_batch"];
  // The new name produces a membership event for Carol in the room. The message sent after it
  // takes the single place in the timeline, so the change falls in the gap, which is why the
  // answer must be limited.
  ASSERT_EQ(client->call("PUT", V3 + "/profile/" + encode(carol.userId) + "/displayname",
                         Json{{"displayname", "Caro"}}, carol.token).status, 200);
  client->send(ana, room, "trois");
  auto renamed = client->sync(bob, lazy + "&since=" + since);
  EXPECT_TRUE(renamed["rooms"]["join"][room]["timeline"]["limited"].get<bool>());
  EXPECT_EQ(members(renamed), Keys{carol.userId});
  EXPECT_EQ(renamed["rooms"]["join"][room]["state"]["events"][0]["content"]["displayname"], "Caro");
  // Carol's new member event is now held: her message does not bring it again.
  client->send(carol, room, "me voilà");
  EXPECT_EQ(members(client->sync(bob, lazy + "&since=" + renamed["next_batch"].get<std::string>())), Keys{});

  // With include_redundant_members, every batch carries its senders' members and the user's own.
  const std::string redundant =
      "filter=" + encode(R"({"room":{"state":{"lazy_load_members":true,"include_redundant_members":true}}})");
  since = client->sync(bob, redundant)["next_batch"];
  // Two rounds with the token carried forward. Without the redundant option the second would send
  // no members, as seen earlier with "deux"; with it, both answers list the same two.
  for (const char* text : {"quatre", "cinq"}) {
    client->send(ana, room, text);
    auto answer = client->sync(bob, redundant + "&since=" + since);
    EXPECT_EQ(members(answer), (Keys{ana.userId, bob.userId})) << text;
    since = answer["next_batch"];
  }
}

// Follows one room through Bob's syncs: invited, joined with unread messages, read, then left.
// Every sync for Bob starts from the token of the one before, apart from the first, so each
// section shows what changed since that step.
TEST_F(DevserverTest, SyncShowsInvitesLeavesEphemeralAndAccountData) {
  auto ana = user("ana");
  auto bob = user("bob");
  auto room = client->createRoom(ana, {{"preset", "private_chat"}, {"name", "Salon"}, {"invite", {bob.userId}},
                                       {"is_direct", true}});
  auto initial = client->sync(bob);
  ASSERT_TRUE(initial["rooms"]["invite"].contains(room));
  bool sawName = false, sawInvite = false;
  for (const auto& event : initial["rooms"]["invite"][room]["invite_state"]["events"]) {
    if (event["type"] == "m.room.name") sawName = event["content"]["name"] == "Salon";
    if (event["type"] == "m.room.member" && event["state_key"] == bob.userId) {
      // "is_direct" was given to createRoom and must reappear in Bob's own membership event,
      // because the stripped invite state is all he can see of the room before joining.
      sawInvite = event["content"]["is_direct"] == true;
    }
  }
  EXPECT_TRUE(sawName);
  EXPECT_TRUE(sawInvite);

  client->call("POST", V3 + "/join/" + encode(room), Json::object(), bob.token);
  auto message = client->send(ana, room, "salut bob");
  client->call("PUT", roomPath(room) + "/typing/" + encode(ana.userId), {{"typing", true}, {"timeout", 30000}},
               ana.token);
  client->call("PUT", V3 + "/user/" + encode(bob.userId) + "/rooms/" + encode(room) + "/account_data/fr.test",
               {{"v", 1}}, bob.token);
  client->call("PUT", V3 + "/user/" + encode(bob.userId) + "/account_data/fr.levarlette.nest", {{"hidden", true}},
               bob.token);
  // Starts from the token that showed the invitation, so the join, Ana's message, her typing
  // notice and both kinds of account data are all expected in this one answer.
  auto joined = client->sync(bob, "since=" + initial["next_batch"].get<std::string>() + "&filter=" +
                                      encode(R"({"room":{"state":{"lazy_load_members":true}}})"));
  const auto& section = joined["rooms"]["join"][room];
  EXPECT_EQ(section["summary"]["m.joined_member_count"], 2);
  // Ana's message is the one that counts. The room's earlier events do not add to the number for
  // Bob.
  EXPECT_EQ(section["unread_notifications"]["notification_count"], 1);
  bool typing = false;
  for (const auto& event : section["ephemeral"]["events"]) {
    // The notice was sent with a timeout of 30000 milliseconds, long enough for it to be still
    // active when this sync is made.
    if (event["type"] == "m.typing") typing = event["content"]["user_ids"] == Json::array({ana.userId});
  }
  EXPECT_TRUE(typing);
  EXPECT_EQ(section["account_data"]["events"][0]["type"], "fr.test");
  bool nest = false;
  for (const auto& event : joined["account_data"]["events"]) nest = nest || event["type"] == "fr.levarlette.nest";
  EXPECT_TRUE(nest);

  // A read receipt reaches the other member and clears the count.
  client->call("POST", roomPath(room) + "/receipt/m.read/" + encode(message), Json::object(), bob.token);
  // Ana has not synced before, so she borrows the token from Bob's answer. Tokens mark a point in
  // the server's stream and are not bound to the user who received them.
  auto read = client->sync(ana, "since=" + joined["next_batch"].get<std::string>());
  bool receipt = false;
  for (const auto& event : read["rooms"]["join"][room]["ephemeral"]["events"]) {
    if (event["type"] == "m.receipt") receipt = event["content"][message]["m.read"].contains(bob.userId);
  }
  EXPECT_TRUE(receipt);
  // Uses the same token as Ana's sync, from before the receipt. The room has no new message for
  // Bob, yet it must be listed, because his unread count changed.
  auto cleared = client->sync(bob, "since=" + joined["next_batch"].get<std::string>());
  EXPECT_EQ(cleared["rooms"]["join"][room]["unread_notifications"]["notification_count"], 0);

  // Leaving moves the room to "leave" with the departure in its timeline.
  client->call("POST", roomPath(room) + "/leave", Json::object(), bob.token);
  auto left = client->sync(bob, "since=" + cleared["next_batch"].get<std::string>());
  ASSERT_TRUE(left["rooms"]["leave"].contains(room));
  const auto& events = left["rooms"]["leave"][room]["timeline"]["events"];
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["content"]["membership"], "leave");
  EXPECT_FALSE(left["rooms"]["join"].contains(room));
}

// A plain TEST, as the two matching functions need no server. globMatches compares the pattern
// with the whole value; globMatchesWords looks for it anywhere in the value, as long as it starts
// and ends at a word boundary.
TEST(PushRuleGlob, MatchesWholeValuesAndBodyWords) {
  struct Case {
    const char* pattern;
    const char* value;
    bool whole;
    bool words;
  };
  // In "lunc?*" the ? needs one character and the * takes any number, so "Lunch plans" matches
  // whatever its capitals and "lunc" does not. The leading space in " lunch" defeats the whole
  // match but not the word match. "An exciting triple-whammy" matches from "exciting" to "triple",
  // since the hyphen ends a word, while "banana" has letters around its "ana".
  const Case cases[] = {
      {"lunc?*", "Lunch plans", true, true},  {"lunc?*", " lunch", false, true}, {"lunc?*", "lunc", false, false},
      {"ex*ple", "An example event.", false, true}, {"ex*ple", "exple", true, true},
      {"ex*ple", "An exciting triple-whammy", false, true}, {"ana", "banana split", false, false},
      {"ana", "Salut Ana !", false, true},    {"m.notice", "m.notice", true, true},  {"*", "", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(globMatches(c.pattern, c.value), c.whole) << c.pattern << " / " << c.value;
    EXPECT_EQ(globMatchesWords(c.pattern, c.value), c.words) << c.pattern << " / " << c.value;
  }
}

TEST_F(DevserverTest, UnreadCountsFollowThePushRules) {
  auto ana = user("ana");
  auto bob = user("bob");
  auto carol = user("carol");
  auto room = sharedRoom(ana, {bob, carol});
  const std::string rules = V3 + "/pushrules/global/";
  // A full sync without a token each time, so the unread events are judged again from the start
  // under the rules in force at that moment. Counts carried between incremental syncs have their
  // own test.
  auto counts = [&] {
    auto synced = client->sync(bob);
    return synced["rooms"]["join"][room]["unread_notifications"];
  };
  client->send(ana, room, "un");
  client->call("PUT", roomPath(room) + "/send/m.room.message/notice", {{"msgtype", "m.notice"}, {"body", "bot"}},
               ana.token);
  client->call("PUT", roomPath(room) + "/send/m.room.message/mention",
               {{"msgtype", "m.text"}, {"body", "bob?"}, {"m.mentions", {{"user_ids", {bob.userId}}}}}, carol.token);
  client->call("PUT", roomPath(room) + "/send/m.reaction/react",
               {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$x"}, {"key", "+"}}}}, ana.token);
  // Of the four events, "un" and the mention notify, which makes 2, and only the mention
  // highlights. The notice and the reaction count for nothing.
  EXPECT_EQ(counts(), Json({{"highlight_count", 1}, {"notification_count", 2}}));

  // Mentions only: a room rule that does not notify; the mention still does.
  EXPECT_EQ(client->call("PUT", rules + "room/" + encode(room), {{"actions", {"dont_notify"}}}, bob.token).status, 200);
  // The room rule takes "un" out of the count. The mention is decided by an override, and
  // overrides are tried before room rules, so one notification and its highlight remain.
  EXPECT_EQ(counts(), Json({{"highlight_count", 1}, {"notification_count", 1}}));

  // Muted: an override on the room id without actions silences everything.
  Json mute = {{"actions", Json::array()},
               {"conditions", {{{"kind", "event_match"}, {"key", "room_id"}, {"pattern", room}}}}};
  // Sent under the room's own id as the rule id. Being an override made by the user, it is tried
  // before the server's mention rule, so the mention is silenced along with the rest.
  EXPECT_EQ(client->call("PUT", rules + "override/" + encode(room), mute, bob.token).status, 200);
  EXPECT_EQ(counts(), Json({{"highlight_count", 0}, {"notification_count", 0}}));

  // A user's override comes before the server's, except the master rule which stays first; the
  // server's own rules cannot be removed.
  auto listed = client->call("GET", rules, nullptr, bob.token).json;
  EXPECT_EQ(listed["override"][0]["rule_id"], ".m.rule.master");
  EXPECT_EQ(listed["override"][1]["rule_id"], room);
  EXPECT_EQ(client->call("DELETE", rules + "override/.m.rule.master", nullptr, bob.token).status, 400);
  EXPECT_EQ(client->call("DELETE", rules + "override/" + encode(room), nullptr, bob.token).status, 200);
  // Removing the override brings back the state before the mute, not the default one: the room
  // rule set earlier is still there, so just the mention counts.
  EXPECT_EQ(counts()["notification_count"], 1);
}

TEST_F(DevserverTest, ClaimsOneTimeKeysThenTheFallbackKey) {
  auto ana = user("ana");
  auto bob = user("bob");
  // Two one-time keys and one fallback key of the same algorithm. The count in the answer is 2, so
  // the fallback key is not included in it.
  Json upload = {{"one_time_keys", {{"signed_curve25519:A", {{"key", "ka"}}}, {"signed_curve25519:B", {{"key", "kb"}}}}},
                 {"fallback_keys", {{"signed_curve25519:F", {{"key", "kf"}, {"fallback", true}}}}}};
  auto uploaded = client->call("POST", V3 + "/keys/upload", upload, ana.token);
  EXPECT_EQ(uploaded.json["one_time_key_counts"]["signed_curve25519"], 2);
  Json claim = {{"one_time_keys", {{ana.userId, {{ana.deviceId, "signed_curve25519"}}}}}};
  std::vector<std::string> claimed;
  // Two claims more than there are one-time keys. The first two use up A and B in that order; the
  // third and fourth both get F, because a fallback key is handed out again and again.
  for (int i = 0; i < 4; ++i) {
    auto answer = client->call("POST", V3 + "/keys/claim", claim, bob.token);
    for (const auto& [keyId, key] : answer.json["one_time_keys"][ana.userId][ana.deviceId].items()) {
      claimed.push_back(keyId);
    }
  }
  EXPECT_EQ(claimed, (std::vector<std::string>{"signed_curve25519:A", "signed_curve25519:B", "signed_curve25519:F",
                                               "signed_curve25519:F"}));
  auto synced = client->sync(ana);
  EXPECT_EQ(synced["device_one_time_keys_count"]["signed_curve25519"], 0);
  // The list names algorithms whose fallback key has not been used. F has been claimed, so it is
  // empty, which tells the client to upload a new one.
  EXPECT_EQ(synced["device_unused_fallback_key_types"], Json::array());

  // Device keys are published and their change reaches users who share a room.
  auto room = sharedRoom(ana, {bob});
  // Taken after Bob has joined and before the device keys are uploaded, so the next sync can
  // report the change as something new to him.
  const std::string since = client->sync(bob)["next_batch"];
  Json keys = {{"user_id", ana.userId}, {"device_id", ana.deviceId}, {"algorithms", {"m.megolm.v1.aes-sha2"}},
               {"keys", {{"ed25519:" + ana.deviceId, "pub"}}}, {"signatures", Json::object()}};
  client->call("POST", V3 + "/keys/upload", {{"device_keys", keys}}, ana.token);
  auto changed = client->sync(bob, "since=" + since);
  EXPECT_EQ(changed["device_lists"]["changed"], Json::array({ana.userId}));
  // The empty list after the user id asks for all of her devices, so Bob does not need to know the
  // device id beforehand.
  auto query = client->call("POST", V3 + "/keys/query", {{"device_keys", {{ana.userId, Json::array()}}}}, bob.token);
  EXPECT_EQ(query.json["device_keys"][ana.userId][ana.deviceId]["keys"], keys["keys"]);
  // Keys for another device are refused.
  keys["device_id"] = "OTHER";
  // The token belongs to one device, and the keys must name that same device. The rest of the
  // object is the one that was accepted before.
  EXPECT_EQ(client->call("POST", V3 + "/keys/upload", {{"device_keys", keys}}, ana.token).status, 400);
  (void)room;
}

// An Ed25519 key that signs JSON objects the way the protocol does (canonical JSON without
// "signatures" and "unsigned"), with its public key in unpadded base64.
class SigningKey {
 public:
  // The raw public key of Ed25519 is 32 bytes. In base64 that makes 44 characters with one '=' at
  // the end, so `publicKey` has 43. The cross-signing test uses this text both as the key and as
  // the last part of its key id.
  SigningKey() : _key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    unsigned char raw[32];
    size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(_key, raw, &size);
    publicKey = base64(std::string(reinterpret_cast<char*>(raw), size));
  }
  ~SigningKey() { EVP_PKEY_free(_key); }

  // Adds one signature under `user` and `keyId` and keeps those already present. Because
  // "signatures" is left out of the signed text, several keys can sign the same object in any
  // order. Anything else changed after signing makes the signature invalid.
  void sign(Json& object, const std::string& user, const std::string& keyId) const {
    // nlohmann::json keeps object keys sorted, whatever order `object` has them in, and dump()
    // without arguments adds no spaces. Together they give the fixed form that both sides must
    // sign and check.
    nlohmann::json sorted = nlohmann::json::parse(object.dump());
    sorted.erase("signatures");
    sorted.erase("unsigned");
    const std::string message = sorted.dump();
    unsigned char signature[64];
    size_t size = sizeof signature;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest is null because Ed25519 hashes internally. OpenSSL accepts it only through the
    // one-shot EVP_DigestSign used next, not through separate update calls.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, _key);
    EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    object["signatures"][user][keyId] = base64(std::string(reinterpret_cast<char*>(signature), size));
  }

  std::string publicKey;

 private:
  static std::string base64(const std::string& bytes) {
    // Four characters for every three bytes begun, plus one for the zero that EVP_EncodeBlock
    // writes at the end. For a 64-byte signature that is 4 * 22 + 1 = 89. The return value, 88,
    // leaves out the zero, so the resize cuts it off, and dropping two '=' gives 86.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
  }
  // Owned: made in the constructor and freed in the destructor. Hand a SigningKey on by reference,
  // as the `key` lambda in the next test does.
  EVP_PKEY* _key;
};

TEST_F(DevserverTest, CrossSigningChecksSignaturesAndNeedsAuthOnlyToReplaceKeys) {
  auto ana = user("ana");
  auto bob = user("bob");
  SigningKey master, selfSigning, userSigning, device, bobMaster;
  // Builds a cross-signing key object without a signature. "keys" has a single entry, whose id
  // repeats the public key itself, since such a key belongs to no device.
  auto key = [](const std::string& userId, const std::string& usage, const SigningKey& k) {
    return Json{{"user_id", userId}, {"usage", {usage}}, {"keys", {{"ed25519:" + k.publicKey, k.publicKey}}}};
  };
  Json ssk = key(ana.userId, "self_signing", selfSigning);
  Json usk = key(ana.userId, "user_signing", userSigning);
  Json upload = {{"master_key", key(ana.userId, "master", master)}, {"self_signing_key", ssk}, {"user_signing_key", usk}};
  // Subkeys without the master key's signature are refused.
  auto unsigned_ = client->call("POST", V3 + "/keys/device_signing/upload", upload, ana.token);
  EXPECT_EQ(unsigned_.status, 400);
  EXPECT_EQ(unsigned_.errcode(), "M_INVALID_SIGNATURE");
  // Signs the copies inside `upload`, because `ssk` and `usk` were copied when it was built. The
  // master key itself stays unsigned, and the upload is accepted that way.
  master.sign(upload["self_signing_key"], ana.userId, "ed25519:" + master.publicKey);
  master.sign(upload["user_signing_key"], ana.userId, "ed25519:" + master.publicKey);
  EXPECT_EQ(client->call("POST", V3 + "/keys/device_signing/upload", upload, ana.token).status, 200);
  // The first upload and an identical repeat need no authentication; new keys do.
  EXPECT_EQ(client->call("POST", V3 + "/keys/device_signing/upload", upload, ana.token).status, 200);

  // A device signed by the self-signing key; a signature by another key, or over another object, is refused.
  Json deviceKeys = {{"user_id", ana.userId}, {"device_id", ana.deviceId},
                     {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
                     {"keys", {{"ed25519:" + ana.deviceId, device.publicKey}, {"curve25519:" + ana.deviceId, "cv"}}}};
  device.sign(deviceKeys, ana.userId, "ed25519:" + ana.deviceId);
  // Uploaded with the device's own signature first, because the signature uploads that follow
  // refer to a device the server already knows.
  client->call("POST", V3 + "/keys/upload", {{"device_keys", deviceKeys}}, ana.token);
  // `wrong` has the right content but is signed by the user-signing key, which does not vouch for
  // devices. `tampered` is signed by the right key, but over a changed curve25519 key. Both drop
  // the device's signature, so the new one is what gets judged.
  Json wrong = deviceKeys;
  wrong.erase("signatures");
  userSigning.sign(wrong, ana.userId, "ed25519:" + userSigning.publicKey);
  Json tampered = deviceKeys;
  tampered.erase("signatures");
  tampered["keys"]["curve25519:" + ana.deviceId] = "other";
  selfSigning.sign(tampered, ana.userId, "ed25519:" + selfSigning.publicKey);
  for (const Json& bad : {wrong, tampered}) {
    auto answer = client->call("POST", V3 + "/keys/signatures/upload", {{ana.userId, {{ana.deviceId, bad}}}}, ana.token);
    // A refused signature is reported per user and device inside the answer's "failures", so the
    // tests look there and not at the status.
    EXPECT_EQ(answer.json["failures"][ana.userId][ana.deviceId]["errcode"], "M_INVALID_SIGNATURE") << answer.raw;
  }
  Json good = deviceKeys;
  good.erase("signatures");
  selfSigning.sign(good, ana.userId, "ed25519:" + selfSigning.publicKey);
  auto accepted = client->call("POST", V3 + "/keys/signatures/upload", {{ana.userId, {{ana.deviceId, good}}}}, ana.token);
  EXPECT_EQ(accepted.json["failures"], Json::object()) << accepted.raw;

  // Another user's master key, signed by ana's user-signing key.
  Json bobUpload = {{"master_key", key(bob.userId, "master", bobMaster)}};
  ASSERT_EQ(client->call("POST", V3 + "/keys/device_signing/upload", bobUpload, bob.token).status, 200);
  Json bobKey = bobUpload["master_key"];
  userSigning.sign(bobKey, ana.userId, "ed25519:" + userSigning.publicKey);
  // A master key is addressed by its public key in the place where a device would have its id.
  auto crossed = client->call("POST", V3 + "/keys/signatures/upload", {{bob.userId, {{bobMaster.publicKey, bobKey}}}},
                              ana.token);
  EXPECT_EQ(crossed.json["failures"], Json::object()) << crossed.raw;

  auto query = client->call("POST", V3 + "/keys/query",
                            {{"device_keys", {{ana.userId, Json::array()}, {bob.userId, Json::array()}}}}, ana.token).json;
  const auto& signatures = query["device_keys"][ana.userId][ana.deviceId]["signatures"][ana.userId];
  // `good` was uploaded without the device's own signature, yet both are present here: uploaded
  // signatures are merged into the stored ones and do not replace them.
  EXPECT_TRUE(signatures.contains("ed25519:" + selfSigning.publicKey));
  EXPECT_TRUE(signatures.contains("ed25519:" + ana.deviceId));
  EXPECT_TRUE(query["master_keys"][bob.userId]["signatures"][ana.userId].contains("ed25519:" + userSigning.publicKey));
  EXPECT_TRUE(query["user_signing_keys"].contains(ana.userId));
  // Bob uploaded a master key alone, so there is no user-signing key of his to return.
  EXPECT_FALSE(query["user_signing_keys"].contains(bob.userId));
  // Whom ana vouched for is hers to see: bob and carol get bob's master key without her signature.
  auto carol = user("carol");
  // Carol is a third party and Bob is the owner of the key. Even he gets it without Ana's
  // signature, which her own query above did return.
  for (const Account* other : {&bob, &carol}) {
    auto seen = client->call("POST", V3 + "/keys/query", {{"device_keys", {{bob.userId, Json::array()}}}}, other->token);
    ASSERT_TRUE(seen.json["master_keys"].contains(bob.userId)) << seen.raw;
    EXPECT_FALSE(seen.json["master_keys"][bob.userId]["signatures"].contains(ana.userId)) << seen.raw;
  }

  // Replacing the master key needs the password.
  SigningKey newMaster;
  Json replace = {{"master_key", key(ana.userId, "master", newMaster)}};
  auto challenge = client->call("POST", V3 + "/keys/device_signing/upload", replace, ana.token);
  ASSERT_EQ(challenge.status, 401);
  replace["auth"] = {{"type", "m.login.password"}, {"session", challenge.json["session"]},
                     {"identifier", {{"type", "m.id.user"}, {"user", "ana"}}}, {"password", "wrong"}};
  // A wrong password does not end the session: the next request changes nothing but the password
  // and succeeds with the same session id.
  EXPECT_EQ(client->call("POST", V3 + "/keys/device_signing/upload", replace, ana.token).errcode(), "M_FORBIDDEN");
  replace["auth"]["password"] = "ana-pw";
  EXPECT_EQ(client->call("POST", V3 + "/keys/device_signing/upload", replace, ana.token).status, 200);
  auto after = client->call("POST", V3 + "/keys/query", {{"device_keys", {{ana.userId, Json::array()}}}}, ana.token);
  // Compares the whole "keys" object, so the old master key must be gone and not just joined by
  // the new one.
  EXPECT_EQ(after.json["master_keys"][ana.userId]["keys"], Json({{"ed25519:" + newMaster.publicKey, newMaster.publicKey}}));
}

TEST_F(DevserverTest, DeletingADeviceNeedsThePasswordAndEndsItsToken) {
  auto ana = user("ana");
  Json login = {{"type", "m.login.password"}, {"identifier", {{"type", "m.id.user"}, {"user", "ana"}}}, {"password", "ana-pw"}};
  auto second = client->call("POST", V3 + "/login", login).json;
  // Taken after the second login and before the deletion, so the change reported at the end of the
  // test comes from the deletion and not from the new device.
  const std::string since = client->sync(ana)["next_batch"];
  const std::string path = V3 + "/devices/" + encode(second["device_id"]);
  // Without "auth" the request is answered with a challenge, and its session must be repeated
  // along with the password. The device to delete is the second one; the request is made with the
  // token of the first.
  auto challenge = client->call("DELETE", path, Json::object(), ana.token);
  ASSERT_EQ(challenge.status, 401);
  EXPECT_EQ(challenge.json["flows"][0]["stages"], Json::array({"m.login.password"}));
  Json body = {{"auth", {{"type", "m.login.password"}, {"session", challenge.json["session"]},
                         {"identifier", {{"type", "m.id.user"}, {"user", "ana"}}}, {"password", "ana-pw"}}}};
  EXPECT_EQ(client->call("DELETE", path, body, ana.token).status, 200);
  EXPECT_EQ(client->call("GET", V3 + "/account/whoami", nullptr, second["access_token"]).errcode(), "M_UNKNOWN_TOKEN");
  // The two logins made two devices. One is left, and it is the one whose token still works for
  // this call.
  EXPECT_EQ(client->call("GET", V3 + "/devices", nullptr, ana.token).json["devices"].size(), 1u);
  // The user's own device list changed, even with no room shared with anyone.
  EXPECT_EQ(client->sync(ana, "since=" + since)["device_lists"]["changed"], Json::array({ana.userId}));
}

// Backups are versioned and only the newest version takes keys. Within it, an upload for a session
// that is already stored replaces the stored key only when it is better, which the test tries in
// both directions.
TEST_F(DevserverTest, KeyBackupKeepsTheBetterKeyOfTheCurrentVersion) {
  auto ana = user("ana");
  Json version = {{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"}, {"auth_data", {{"public_key", "pk"}}}};
  const std::string v1 = client->call("POST", V3 + "/room_keys/version", version, ana.token).json["version"];
  const std::string v2 = client->call("POST", V3 + "/room_keys/version", version, ana.token).json["version"];
  EXPECT_EQ(client->call("GET", V3 + "/room_keys/version", nullptr, ana.token).json["version"], v2);
  // Repeats the index in "session_data". A lower first_message_index is better, as such a key can
  // decrypt more of the conversation, but "is_verified" weighs more than the index.
  auto key = [](int index, bool verified) {
    return Json{{"first_message_index", index}, {"forwarded_count", 0}, {"is_verified", verified},
                {"session_data", {{"index", index}}}};
  };
  const std::string session = V3 + "/room_keys/keys/" + encode("!r:localhost") + "/s1?version=";
  auto old = client->call("PUT", session + v1, key(0, false), ana.token);
  EXPECT_EQ(old.status, 403);
  EXPECT_EQ(old.errcode(), "M_WRONG_ROOM_KEYS_VERSION");
  // The refusal names the current version, so a client that still writes to an old backup learns
  // where to go without another request.
  EXPECT_EQ(old.json["current_version"], v2);
  client->call("PUT", session + v2, key(5, false), ana.token);
  client->call("PUT", session + v2, key(9, false), ana.token);  // worse: starts later
  EXPECT_EQ(client->call("GET", session + v2, nullptr, ana.token).json["first_message_index"], 5);
  client->call("PUT", session + v2, key(9, true), ana.token);  // better: verified
  // The verified key with index 9 replaces the unverified one with index 5, although it starts
  // later. Compare the line before the upload, where the same index without verification lost.
  EXPECT_EQ(client->call("GET", session + v2, nullptr, ana.token).json["first_message_index"], 9);
  auto info = client->call("GET", V3 + "/room_keys/version/" + v2, nullptr, ana.token).json;
  // Three uploads were made for one session, so the backup counts one key.
  EXPECT_EQ(info["count"], 1);
  EXPECT_EQ(client->call("DELETE", V3 + "/room_keys/version/" + v2, Json::object(), ana.token).status, 200);
  // Deleting the current version makes the one before it current again.
  EXPECT_EQ(client->call("GET", V3 + "/room_keys/version", nullptr, ana.token).json["version"], v1);
}

TEST_F(DevserverTest, RelationsFilterByTypeAndPage) {
  auto ana = user("ana");
  auto room = sharedRoom(ana, {});
  auto parent = client->send(ana, room, "parent");
  // The keys "0", "1" and "2" record the order of sending, which the paging checks below rely on
  // to tell the reactions apart.
  for (int i = 0; i < 3; ++i) {
    client->call("PUT", roomPath(room) + "/send/m.reaction/r" + std::to_string(i),
                 {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", parent}, {"key", std::to_string(i)}}}},
                 ana.token);
  }
  client->call("PUT", roomPath(room) + "/send/m.room.message/e1",
               {{"body", "* edited"}, {"m.new_content", {{"body", "edited"}}},
                {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", parent}}}},
               ana.token);
  const std::string base = "/_matrix/client/v1/rooms/" + encode(room) + "/relations/" + encode(parent);
  // Three reactions and one edit. The longer paths narrow this by relation type and then also by
  // event type; both must match, so an annotation that is an m.room.message gives none.
  EXPECT_EQ(client->call("GET", base, nullptr, ana.token).json["chunk"].size(), 4u);
  EXPECT_EQ(client->call("GET", base + "/m.replace", nullptr, ana.token).json["chunk"].size(), 1u);
  EXPECT_EQ(client->call("GET", base + "/m.annotation/m.room.message", nullptr, ana.token).json["chunk"].size(), 0u);
  auto page = client->call("GET", base + "/m.annotation/m.reaction?limit=2", nullptr, ana.token).json;
  ASSERT_EQ(page["chunk"].size(), 2u);
  // Relations are listed newest first: the page of two holds "2" and "1", and the next one holds
  // "0" and carries no further token.
  EXPECT_EQ(page["chunk"][0]["content"]["m.relates_to"]["key"], "2");
  auto rest = client->call("GET", base + "/m.annotation/m.reaction?limit=2&from=" + page["next_batch"].get<std::string>(),
                           nullptr, ana.token).json;
  ASSERT_EQ(rest["chunk"].size(), 1u);
  EXPECT_EQ(rest["chunk"][0]["content"]["m.relates_to"]["key"], "0");
  EXPECT_FALSE(rest.contains("next_batch"));

  // The parent carries the latest edit by its sender; an edit by someone else is not bundled.
  auto bob = user("bob");
  client->call("POST", V3 + "/join/" + encode(room), Json::object(), bob.token);
  client->call("PUT", roomPath(room) + "/send/m.room.message/e2",
               {{"body", "* hijack"}, {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", parent}}}}, bob.token);
  auto event = client->call("GET", roomPath(room) + "/event/" + encode(parent), nullptr, ana.token).json;
  // Bob's edit is the later of the two, so picking the newest without looking at the sender would
  // give "* hijack" here.
  EXPECT_EQ(event["unsigned"]["m.relations"]["m.replace"]["content"]["body"], "* edited");
}

TEST_F(DevserverTest, HistoryVisibilityDecidesWhatALateMemberSees) {
  auto ana = user("ana");
  auto bob = user("bob");
  // The same steps under two settings, with one message before Bob's join and one after it. The
  // setting goes into the room's initial state, so it is in force before the first message is
  // sent.
  for (const std::string visibility : {"shared", "joined"}) {
    auto room = client->createRoom(ana, {{"preset", "public_chat"},
                                         {"initial_state", {{{"type", "m.room.history_visibility"},
                                                             {"content", {{"history_visibility", visibility}}}}}}});
    auto early = client->send(ana, room, "before bob");
    client->call("POST", V3 + "/join/" + encode(room), Json::object(), bob.token);
    auto late = client->send(ana, room, "after bob");
    auto page = client->call("GET", roomPath(room) + "/messages?dir=b&limit=50", nullptr, bob.token).json;
    std::set<std::string> seen;
    for (const auto& e : page["chunk"]) seen.insert(e["event_id"]);
    EXPECT_TRUE(seen.count(late)) << visibility;
    EXPECT_EQ(seen.count(early), visibility == "shared" ? 1u : 0u) << visibility;
    auto direct = client->call("GET", roomPath(room) + "/event/" + encode(early), nullptr, bob.token);
    // Fetching the hidden event directly answers 404, the same as for an event that does not
    // exist, and so does not reveal that it is there.
    EXPECT_EQ(direct.status, visibility == "shared" ? 200 : 404) << visibility;
  }
}

// Sets the three fields that the faults here have in common; the others keep the defaults of Fault
// and are changed by the caller where needed. `count` is how many requests the fault hits. With -1
// it stays until clearFaults, as the sync part of the next test shows.
Fault makeFault(const std::string& endpoint, Fault::Kind kind, int count) {
  Fault fault;
  fault.endpoint = endpoint;
  fault.kind = kind;
  fault.count = count;
  return fault;
}

TEST_F(DevserverTest, InjectedFaultsAnswerErrorsDelaysAndDrops) {
  auto ana = user("ana");
  server->injectFault(makeFault("account/whoami", Fault::Kind::Error, 1));
  auto failed = client->call("GET", V3 + "/account/whoami", nullptr, ana.token);
  EXPECT_EQ(failed.status, 500);
  // The fault had a count of 1 and was used up by the request before, so the same call now
  // succeeds. The later faults on this endpoint rely on that too.
  EXPECT_EQ(client->call("GET", V3 + "/account/whoami", nullptr, ana.token).status, 200);

  auto limit = makeFault("account/whoami", Fault::Kind::Error, 1);
  limit.status = 429;
  limit.errcode = "M_LIMIT_EXCEEDED";
  limit.retryAfterMs = 1500;
  server->injectFault(limit);
  auto limited = client->call("GET", V3 + "/account/whoami", nullptr, ana.token);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.errcode(), "M_LIMIT_EXCEEDED");
  EXPECT_EQ(limited.json["retry_after_ms"], 1500);

  auto delay = makeFault("account/whoami", Fault::Kind::Delay, 1);
  delay.delay = std::chrono::milliseconds(300);
  server->injectFault(delay);
  EXPECT_EQ(client->call("GET", V3 + "/account/whoami", nullptr, ana.token).status, 200);

  // A dropped answer: the request was handled (the room exists) but the client got nothing.
  auto drop = makeFault("createRoom", Fault::Kind::Drop, 1);
  drop.method = "POST";
  server->injectFault(drop);
  auto dropped = client->call("POST", V3 + "/createRoom", {{"name", "lost"}}, ana.token);
  // Status 0 is how TestClient reports that no HTTP answer came.
  EXPECT_EQ(dropped.status, 0);
  auto rooms = client->call("GET", V3 + "/joined_rooms", nullptr, ana.token);
  EXPECT_EQ(rooms.json["joined_rooms"].size(), 1u);
  // One request was counted and one room exists, so the client did not quietly repeat the dropped
  // request, which would have made a second room.
  EXPECT_EQ(server->requestCount("createRoom"), 1);

  auto bad = makeFault("sync", Fault::Kind::Error, -1);
  bad.status = 502;
  server->injectFault(bad);
  EXPECT_EQ(client->call("GET", V3 + "/sync", nullptr, ana.token).status, 502);
  EXPECT_EQ(client->call("GET", V3 + "/sync", nullptr, ana.token).status, 502);
  server->clearFaults();
  EXPECT_EQ(client->call("GET", V3 + "/sync", nullptr, ana.token).status, 200);
}

TEST_F(DevserverTest, MediaUploadDownloadThumbnailAndPreviews) {
  auto ana = user("ana");
  auto uploaded = client->raw("POST", "/_matrix/media/v3/upload?filename=" + encode("notes été.txt"), "bonjour",
                              "text/plain", ana.token);
  ASSERT_EQ(uploaded.status, 200);
  const std::string uri = uploaded.json["content_uri"];
  ASSERT_EQ(uri.rfind("mxc://localhost/", 0), 0u);
  // What is left after the prefix is the id used in the download paths. The prefix has 16
  // characters, which is where the substr(16) calls in the other media checks come from.
  const std::string mediaId = uri.substr(std::string("mxc://localhost/").size());
  const std::string authed = "/_matrix/client/v1/media/download/localhost/" + mediaId;
  EXPECT_EQ(client->call("GET", authed).status, 401);
  auto download = client->call("GET", authed, nullptr, ana.token);
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.raw, "bonjour");
  EXPECT_EQ(download.contentType, "text/plain");
  // The name comes back percent-encoded as UTF-8: the space as %20 and each é as its two bytes,
  // %C3%A9.
  EXPECT_EQ(download.header("Content-Disposition"), "inline; filename*=utf-8''notes%20%C3%A9t%C3%A9.txt");
  // The older media path answers without a token, whereas the client/v1 path above gave 401
  // without one.
  EXPECT_EQ(client->call("GET", "/_matrix/media/v3/download/localhost/" + mediaId).raw, "bonjour");
  EXPECT_EQ(client->call("GET", "/_matrix/client/v1/media/download/elsewhere.org/" + mediaId, nullptr, ana.token).status,
            404);

  // A thumbnail of a PNG fits in the box asked for.
  static const unsigned char png1x1[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
      0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  auto image = client->raw("POST", "/_matrix/media/v3/upload", std::string(reinterpret_cast<const char*>(png1x1), sizeof png1x1),
                           "image/png", ana.token);
  const std::string imageId = image.json["content_uri"].get<std::string>().substr(16);
  auto thumb = client->call("GET", "/_matrix/client/v1/media/thumbnail/localhost/" + imageId + "?width=32&height=32",
                            nullptr, ana.token);
  EXPECT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.contentType, "image/png");
  // The first byte of a PNG file is not text; the three after it spell "PNG". This checks the data
  // itself and not just the declared content type.
  EXPECT_EQ(thumb.raw.substr(1, 3), "PNG");
  // The text file uploaded first cannot be scaled as a picture, so asking for its thumbnail is
  // answered as a bad request.
  EXPECT_EQ(client->call("GET", "/_matrix/client/v1/media/thumbnail/localhost/" + mediaId + "?width=32&height=32",
                         nullptr, ana.token).status, 400);
}

// Width and height from a PNG's header.
std::pair<int, int> pngSize(const std::string& png) {
  // Reads four bytes with the most significant first: 00 00 00 40 gives 64. The casts to unsigned
  // char keep a byte of 0x80 or more from turning negative and spoiling the bits above it.
  auto be = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  // The height ends at byte 23, so 24 bytes are needed before `be` may read. A shorter answer
  // gives {0, 0}, which matches none of the expected sizes.
  if (png.size() < 24) return {0, 0};
  // A PNG starts with an 8-byte signature, then the length and the name of the header chunk, 4
  // bytes each. The width therefore starts at byte 16 and the height at 20.
  return {be(16), be(20)};
}

TEST_F(DevserverTest, ThumbnailsScaleOrCropToTheBox) {
  auto ana = user("ana");
  const std::string png = ::brelo::test::pictureBytes(64, 32, "png");
  ASSERT_FALSE(png.empty());
  auto uploaded = client->raw("POST", "/_matrix/media/v3/upload", png, "image/png", ana.token);
  const std::string id = uploaded.json["content_uri"].get<std::string>().substr(16);
  struct Case {
    const char* query;
    std::pair<int, int> size;
  };
  // The picture is 64 by 32. To fit into 16 by 16 it is scaled by the smaller ratio, 16/64, which
  // gives 16 by 8. Cropping uses the larger one, 16/32, which gives 32 by 16, and then cuts the
  // width to 16. A box of 100 would need a ratio above 1, so the size stays.
  const Case cases[] = {
      {"width=16&height=16&method=scale", {16, 8}},
      {"width=16&height=16&method=crop", {16, 16}},
      {"width=100&height=100&method=scale", {64, 32}},  // never larger than the original
  };
  for (const auto& c : cases) {
    auto thumb = client->call("GET", "/_matrix/client/v1/media/thumbnail/localhost/" + id + "?" + c.query, nullptr,
                              ana.token);
    ASSERT_EQ(thumb.status, 200) << c.query;
    EXPECT_EQ(pngSize(thumb.raw), c.size) << c.query;
  }
  EXPECT_EQ(client->call("GET", "/_matrix/media/v3/thumbnail/localhost/" + id + "?width=0&height=8").status, 400);
}

TEST_F(DevserverTest, PreviewsComeOnlyFromTheFixtureFolder) {
  TempFolder fixtures;
  TempFolder outside;
  // The file has to exist: a preview without an image then shows that the name was refused and not
  // that there was nothing to read. Both folders are made side by side in the temporary directory,
  // so the "../" path in previews.json does lead to it.
  std::ofstream(outside.path + "/secret.png") << "not for previews";
  std::ofstream(fixtures.path + "/card.png") << "image bytes";
  std::ofstream(fixtures.path + "/previews.json") << Json{
      {"https://example.org/", {{"og:title", "Exemple"}, {"og:image", "card.png"}}},
      {"https://example.org/escape", {{"og:title", "Escape"}, {"og:image", "../" + std::filesystem::path(outside.path).filename().string() + "/secret.png"}}},
  }.dump();
  // The server from SetUp has no fixture folder, so it is replaced by one that has. The files are
  // complete by then, because each temporary stream is closed at the end of its statement.
  server->stop();
  Options options;
  options.previewFixtures = fixtures.path;
  startServer(options);
  auto ana = user("ana");
  const std::string path = "/_matrix/client/v1/media/preview_url?url=";
  auto preview = client->call("GET", path + encode("https://example.org/"), nullptr, ana.token);
  ASSERT_EQ(preview.status, 200);
  EXPECT_EQ(preview.json["og:title"], "Exemple");
  const std::string image = preview.json["og:image"];
  auto fetched = client->call("GET", "/_matrix/client/v1/media/download/localhost/" + image.substr(16), nullptr, ana.token);
  EXPECT_EQ(fetched.raw, "image bytes");
  // A name that leaves the folder is not read.
  auto escape = client->call("GET", path + encode("https://example.org/escape"), nullptr, ana.token);
  EXPECT_EQ(escape.status, 200);
  // The page is known, so the preview itself succeeds and just leaves the picture out. An address
  // missing from the fixtures gets 404 instead.
  EXPECT_FALSE(escape.json.contains("og:image"));
  EXPECT_EQ(client->call("GET", path + encode("https://unknown.example/"), nullptr, ana.token).status, 404);
}

TEST_F(DevserverTest, ServerRoomsExistAndKeepTheirRules) {
  server->stop();
  Options options;
  options.createServerRooms = true;
  startServer(options);
  auto ana = user("ana");
  // The alias of the admins room can be resolved by an ordinary user as well, although joining
  // that room is refused further down.
  for (const char* alias : {"#varlette:localhost", "#reclamations:localhost", "#admins:localhost"}) {
    auto answer = client->call("GET", V3 + "/directory/room/" + encode(alias), nullptr, ana.token);
    EXPECT_EQ(answer.status, 200) << alias;
  }
  auto village = client->call("POST", V3 + "/join/" + encode("#varlette:localhost"), Json::object(), ana.token);
  ASSERT_EQ(village.status, 200);
  const std::string villageId = village.json["room_id"];
  auto name = client->call("GET", roomPath(villageId) + "/state/m.room.name/", nullptr, ana.token);
  EXPECT_EQ(name.json["name"], "La place du village");
  // With format=event the answer is the whole event and not just its content, which is needed to
  // see who sent it.
  auto creator = client->call("GET", roomPath(villageId) + "/state/m.room.create/?format=event", nullptr, ana.token);
  EXPECT_EQ(creator.json["sender"], "@brelo:localhost");
  // Only level 100 writes in the village.
  auto write = client->call("PUT", roomPath(villageId) + "/send/m.room.message/1", {{"body", "x"}}, ana.token);
  EXPECT_EQ(write.status, 403);
  auto claims = client->call("POST", V3 + "/join/" + encode("#reclamations:localhost"), Json::object(), ana.token);
  EXPECT_EQ(claims.status, 200);
  EXPECT_EQ(client->call("POST", V3 + "/join/" + encode("#admins:localhost"), Json::object(), ana.token).status, 403);
  // The server account cannot be signed into.
  Json login = {{"type", "m.login.password"}, {"identifier", {{"type", "m.id.user"}, {"user", "brelo"}}}, {"password", ""}};
  EXPECT_EQ(client->call("POST", V3 + "/login", login).status, 403);
}

TEST_F(DevserverTest, StartFailsCleanlyWhenThePortIsTaken) {
  Options options;
  // Asks for the port that the fixture's server is already listening on. The failure must come out
  // of start() as an exception, since there is no server object to ask afterwards.
  EXPECT_THROW(Server::start(options, server->port()), std::runtime_error);
  // The first server is unaffected.
  EXPECT_EQ(client->call("GET", "/_matrix/client/versions").status, 200);
}

// Fills a server that has a data folder, stops it, and starts another on the same folder. What is
// read back comes from disk, as the second server shares nothing else with the first. `ana` keeps
// the token and device id from before the restart.
TEST_F(DevserverTest, PersistsToTheDataFolder) {
  TempFolder data;
  server->stop();
  Options options;
  options.dataDir = data.path;
  options.createServerRooms = true;
  startServer(options);
  auto ana = user("ana");
  auto room = sharedRoom(ana, {}, {{"room_alias_name", "salon"}});
  auto message = client->send(ana, room, "kept", "txn-kept");
  client->call("PUT", V3 + "/profile/" + encode(ana.userId) + "/fr.levarlette.version", {{"fr.levarlette.version", "2.1"}},
               ana.token);
  auto media = client->raw("POST", "/_matrix/media/v3/upload", "file", "text/plain", ana.token);
  server->stop();

  startServer(options);
  // The old token still works, the transaction is remembered, the history and media are there.
  EXPECT_EQ(client->call("GET", V3 + "/account/whoami", nullptr, ana.token).status, 200);
  // Repeating the send with the same transaction id must return the old event id, so a client that
  // retries across a server restart does not post its message twice.
  EXPECT_EQ(client->send(ana, room, "kept", "txn-kept"), message);
  EXPECT_EQ(client->call("GET", V3 + "/directory/room/" + encode("#salon:localhost"), nullptr, ana.token).json["room_id"],
            room);
  EXPECT_EQ(client->call("GET", roomPath(room) + "/event/" + encode(message), nullptr, ana.token).json["content"]["body"],
            "kept");
  EXPECT_EQ(client->call("GET", V3 + "/profile/" + encode(ana.userId) + "/fr.levarlette.version").json["fr.levarlette.version"],
            "2.1");
  const std::string mediaId = media.json["content_uri"].get<std::string>().substr(16);
  EXPECT_EQ(client->call("GET", "/_matrix/client/v1/media/download/localhost/" + mediaId, nullptr, ana.token).raw, "file");
  // The server rooms were not made twice.
  auto village = client->call("POST", V3 + "/join/" + encode("#varlette:localhost"), Json::object(), ana.token);
  EXPECT_EQ(village.status, 200);
  auto synced = client->sync(ana);
  // The two are Ana's own "salon" and the village she has just joined. The alias could be joined
  // after the restart, so it still leads to a room.
  EXPECT_EQ(synced["rooms"]["join"].size(), 2u);
  // Tokens are not stored in clear.
  std::ifstream file(data.path + "/devserver.db", std::ios::binary);
  // Reads the whole database file as bytes and looks for the access token as plain text. The token
  // was accepted after the restart, so the server recognises it without holding it in that form.
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find(ana.token), std::string::npos);
}

// The user directory: a user finds, by a part of the id or name, the members of the rooms they
// share and of public rooms, and no one else; the best matches come first and the limit holds.
TEST_F(DevserverTest, UserDirectoryFindsVisibleUsersByIdOrName) {
  // Ana is the one who searches. Bob shares a private room with her, Carol is in a public room,
  // Dora is in a private room that anyone may read, and Annabelle is in a private room of her own.
  // The first three should be found and the last should not.
  auto ana = user("ana");
  auto bob = user("bob");
  auto carol = user("carol");
  auto dora = user("dora");
  auto hidden = user("annabelle");
  EXPECT_EQ(client->call("PUT", V3 + "/profile/" + encode(bob.userId) + "/displayname",
                         Json{{"displayname", "Anatole Bob"}}, bob.token).status, 200);
  // A private room admits only those invited, so Bob is named in the request; sharedRoom then
  // makes him join.
  sharedRoom(ana, {bob}, Json{{"preset", "private_chat"}, {"invite", Json::array({bob.userId})}});
  sharedRoom(carol, {}, Json{{"preset", "public_chat"}});
  client->createRoom(hidden, Json{{"preset", "private_chat"}});
  client->createRoom(dora, Json{{"preset", "private_chat"}, {"initial_state", Json::array({{{"type", "m.room.history_visibility"}, {"state_key", ""}, {"content", {{"history_visibility", "world_readable"}}}}})}});

  auto search = [&](const Json& body) { return client->call("POST", V3 + "/user_directory/search", body, ana.token); };
  auto ids = [](const Answer& a) {
    std::vector<std::string> out;
    for (const auto& r : a.json["results"]) out.push_back(r["user_id"]);
    return out;
  };
  auto all = search(Json{{"search_term", ""}});
  ASSERT_EQ(all.status, 200) << all.raw;
  auto found = ids(all);
  // An empty term matches everyone visible but gives no ranking to rely on, so the ids are sorted
  // before comparing. Ana finds herself as well.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{ana.userId, bob.userId, carol.userId, dora.userId}));

  // "an": Ana's id starts with it, Bob's name has a word starting with it; Annabelle is not visible.
  auto an = search(Json{{"search_term", "AN"}});
  EXPECT_EQ(ids(an), (std::vector<std::string>{ana.userId, bob.userId}));
  EXPECT_EQ(an.json["results"][1]["display_name"], "Anatole Bob");
  // A word's start ranks before a match inside a word; the server's name is not searched.
  EXPECT_EQ(client->call("PUT", V3 + "/profile/" + encode(dora.userId) + "/displayname",
                         Json{{"displayname", "Zélie Aube"}}, dora.token).status, 200);
  // Ana's id, "Anatole" and "Aube" have the letter at the start of a word; in "carol" it is
  // inside, so Carol comes last.
  EXPECT_EQ(ids(search(Json{{"search_term", "a"}})),
            (std::vector<std::string>{ana.userId, bob.userId, dora.userId, carol.userId}));
  EXPECT_TRUE(ids(search(Json{{"search_term", "localhost"}})).empty());
  // Bob's id starts with the letter, while Dora is found through the b inside "Aube" and so ranks
  // after him.
  EXPECT_EQ(ids(search(Json{{"search_term", "B"}})), (std::vector<std::string>{bob.userId, dora.userId}));
  EXPECT_FALSE(an.json["limited"].get<bool>());
  auto limited = search(Json{{"search_term", "o"}, {"limit", 1}});
  // "o" occurs in bob, carol and dora, so a limit of 1 leaves matches out, and "limited" has to
  // say so.
  EXPECT_EQ(limited.json["results"].size(), 1u);
  EXPECT_TRUE(limited.json["limited"].get<bool>());

  // A missing or non-text search term and a limit that is not a whole number are errors; 1.5 is
  // refused and not rounded.
  for (const Json& bad : {Json::object(), Json{{"search_term", 3}}, Json{{"search_term", "a"}, {"limit", "x"}},
                          Json{{"search_term", "a"}, {"limit", 1.5}}})
    EXPECT_EQ(search(bad).status, 400) << bad.dump();
  EXPECT_EQ(client->call("POST", V3 + "/user_directory/search", Json{{"search_term", "a"}}).status, 401);
}

}  // namespace
}  // namespace brelo::devserver::test

namespace brelo::devserver::test {
namespace {

// Counts carried from one incremental sync to the next: new messages add, the user's own message
// and a receipt reset, changed rules count again.
TEST_F(DevserverTest, UnreadCountsStayRightAcrossIncrementalSyncs) {
  auto ana = user("ana");
  auto bob = user("bob");
  auto room = sharedRoom(ana, {bob});
  std::string since = client->sync(bob)["next_batch"];
  // Moves `since` forward at each call, so a sync sees only what happened after the previous one
  // and the server must carry the earlier count along. Call it only after something changed: a
  // room without news is left out and has no counts to return.
  auto counts = [&] {
    auto synced = client->sync(bob, "since=" + since);
    since = synced["next_batch"];
    return synced["rooms"]["join"][room]["unread_notifications"];
  };
  auto expect = [](const Json& counts, int notifications, int highlights) {
    EXPECT_EQ(counts, Json({{"highlight_count", highlights}, {"notification_count", notifications}}));
  };
  for (int i = 0; i < 3; ++i) client->send(ana, room, "un " + std::to_string(i));
  expect(counts(), 3, 0);
  client->send(ana, room, "deux");
  std::string last = client->send(ana, room, "trois");
  // The answer holds two new messages, yet the count is 3 + 2 = 5: it covers everything unread and
  // not just this batch.
  expect(counts(), 5, 0);
  client->send(bob, room, "je lis");  // the user's own message: everything before is read
  expect(counts(), 0, 0);
  last = client->send(ana, room, "encore");
  client->call("PUT", roomPath(room) + "/send/m.room.message/m1",
               {{"msgtype", "m.text"}, {"body", "bob !"}, {"m.mentions", {{"user_ids", {bob.userId}}}}}, ana.token);
  // "encore" and the mention both came after Bob's own message, so they are two notifications, one
  // of them a highlight.
  expect(counts(), 2, 1);
  ASSERT_EQ(client->call("POST", roomPath(room) + "/receipt/m.read/" + encode(last), Json::object(), bob.token).status, 200);
  // The receipt is on "encore", the older of the two, so the mention after it stays unread. A
  // receipt clears up to its event and not the whole room.
  expect(counts(), 1, 1);
  // New rules: the unread events are judged again.
  ASSERT_EQ(client->call("PUT", V3 + "/pushrules/global/room/" + encode(room), {{"actions", {"dont_notify"}}}, bob.token)
                .status,
            200);
  client->send(ana, room, "silence");
  expect(counts(), 1, 1);  // the mention still notifies, through its own rule
}

// An incremental sync whose timeline is limited carries the state that changed before the
// timeline's start, as it stood at that start.
TEST_F(DevserverTest, ALimitedIncrementalSyncCarriesTheStateBeforeItsTimeline) {
  auto ana = user("ana");
  auto bob = user("bob");
  auto room = sharedRoom(ana, {bob});
  const std::string filter = encode(R"({"room":{"timeline":{"limit":5}}})");
  std::string since = client->sync(bob, "filter=" + filter)["next_batch"];
  // Three state changes followed by eight messages. With a timeline of five, only m3 to m7 fit, so
  // the changes and the first three messages fall into the gap.
  ASSERT_EQ(client->call("PUT", roomPath(room) + "/state/m.room.name/", {{"name", "Premier"}}, ana.token).status, 200);
  ASSERT_EQ(client->call("PUT", roomPath(room) + "/state/m.room.topic/", {{"topic", "Sujet"}}, ana.token).status, 200);
  ASSERT_EQ(client->call("PUT", roomPath(room) + "/state/m.room.name/", {{"name", "Second"}}, ana.token).status, 200);
  for (int i = 0; i < 8; ++i) client->send(ana, room, "m" + std::to_string(i));
  auto synced = client->sync(bob, "filter=" + filter + "&since=" + since);
  const auto& section = synced["rooms"]["join"][room];
  EXPECT_TRUE(section["timeline"]["limited"].get<bool>());
  ASSERT_EQ(section["timeline"]["events"].size(), 5u);
  EXPECT_EQ(section["timeline"]["events"][4]["content"]["body"], "m7");
  // Keyed by type, which is enough because the state events expected here have an empty state key.
  std::map<std::string, Json> state;
  for (const auto& event : section["state"]["events"]) state[event["type"]] = event["content"];
  // The name and the topic, and nothing else: memberships and other state that did not change
  // since the last sync are not repeated. The name was set twice in the gap, and its last value is
  // the one that counts.
  EXPECT_EQ(state.size(), 2u) << section["state"].dump();
  EXPECT_EQ(state["m.room.name"]["name"], "Second");
  EXPECT_EQ(state["m.room.topic"]["topic"], "Sujet");
  // Nothing new: the room is left out.
  auto quiet = client->sync(bob, "filter=" + filter + "&since=" + synced["next_batch"].get<std::string>());
  EXPECT_FALSE(quiet["rooms"]["join"].contains(room));
}

}  // namespace
}  // namespace brelo::devserver::test
