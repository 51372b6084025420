// The devserver against hostile requests from signed-in users and room members: deep nesting,
// values of the wrong type (sent, and stored for later), invalid aliases, partial key uploads,
// floods of to-device messages and images that declare huge sizes. A shared development server
// must keep answering everyone else.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <future>
#include <thread>

#include "devserver.h"
#include "test_client.h"
#include "../support/picture_bytes.h"

namespace brelo::devserver::test {
namespace {

const std::string kToken = "sesame";
const std::string V3 = "/_matrix/client/v3";

std::string roomPath(const std::string& roomId) { return V3 + "/rooms/" + encode(roomId); }

// `depth` nested arrays around a number: small in bytes, deep enough to overflow any recursion.
std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + "1" + std::string(static_cast<std::size_t>(depth), ']'); }

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override { start(Options{}); }

  void start(Options options) {
    options.registrationTokens = {kToken};
    server = Server::start(options);
    client = std::make_unique<TestClient>(server->baseUrl());
  }

  Account user(const std::string& name) { return client->registerUser(name, name + "-pw", kToken); }

  std::string publicRoom(const Account& owner, const std::vector<Account>& members) {
    auto roomId = client->createRoom(owner, {{"preset", "public_chat"}});
    for (const auto& member : members) {
      EXPECT_EQ(client->call("POST", V3 + "/join/" + encode(roomId), Json::object(), member.token).status, 200);
    }
    return roomId;
  }

  // The server still answers a plain request.
  void expectAlive() { EXPECT_EQ(client->call("GET", "/_matrix/client/versions").status, 200); }

  std::unique_ptr<Server> server;
  std::unique_ptr<TestClient> client;
};

// A body nested far deeper than any real one is refused at parse on every route that reads a body,
// wherever in the body the nesting stands; the server goes on answering.
TEST_F(HostileTest, DeepNestingIsRefusedOnEveryRoute) {
  auto ana = user("ana");
  auto roomId = publicRoom(ana, {});
  const std::string deep = nested(30000);
  struct Case {
    std::string method, path, body;
  };
  const std::string room = roomPath(roomId);
  const std::string me = V3 + "/user/" + encode(ana.userId);
  const Case cases[] = {
      {"PUT", room + "/send/m.room.message/t1", R"({"body":"x","extra":)" + deep + "}"},
      {"PUT", room + "/state/m.room.topic/", R"({"topic":)" + deep + "}"},
      {"PUT", room + "/redact/$x/t2", R"({"reason":)" + deep + "}"},
      {"PUT", me + "/account_data/m.x", R"({"a":)" + deep + "}"},
      {"PUT", me + "/rooms/" + encode(roomId) + "/account_data/m.x", R"({"a":)" + deep + "}"},
      {"POST", me + "/filter", R"({"room":{"timeline":{"types":)" + deep + "}}}"},
      {"POST", V3 + "/keys/upload", R"({"one_time_keys":{"signed_curve25519:AAAA":)" + deep + "}}"},
      {"POST", V3 + "/createRoom", R"({"creation_content":{"x":)" + deep + "}}"},
      {"PUT", V3 + "/profile/" + encode(ana.userId) + "/displayname", R"({"displayname":)" + deep + "}"},
      {"PUT", V3 + "/sendToDevice/m.x/t3", R"({"messages":{")" + ana.userId + R"(":{"*":)" + deep + "}}}"},
      {"POST", V3 + "/login", R"({"type":"m.login.password","identifier":)" + deep + "}"},
      {"POST", V3 + "/register", R"({"username":"x","auth":)" + deep + "}"},
      {"POST", V3 + "/keys/query", R"({"device_keys":)" + deep + "}"},
      {"POST", V3 + "/keys/signatures/upload", "{\"" + ana.userId + "\":" + deep + "}"},
      {"PUT", V3 + "/pushrules/global/override/deep", R"({"actions":["notify"],"conditions":)" + deep + "}"},
      {"POST", V3 + "/whole-body", deep},  // an unknown route still never parses into a crash
  };
  for (const auto& c : cases) {
    auto answer = client->raw(c.method, c.path, c.body, "application/json", ana.token);
    const bool unknownRoute = c.path.find("whole-body") != std::string::npos;
    EXPECT_EQ(answer.status, unknownRoute ? 404 : 400) << c.method << " " << c.path << ": " << answer.raw;
    if (!unknownRoute) EXPECT_EQ(answer.errcode(), "M_NOT_JSON") << c.path;
  }
  // A filter given inline on the query string is held to the same depth.
  auto sync = client->call("GET", V3 + "/sync?filter=" + encode(R"({"room":)" + nested(200) + "}"), nullptr, ana.token);
  EXPECT_EQ(sync.status, 400) << sync.raw;
  auto messages = client->call("GET", room + "/messages?dir=b&filter=" + encode(nested(200)), nullptr, ana.token);
  EXPECT_EQ(messages.status, 400) << messages.raw;
  // Nesting of a real depth is kept.
  EXPECT_EQ(client->call("PUT", room + "/send/m.room.message/ok", {{"body", "x"}, {"extra", Json::parse(nested(50))}},
                         ana.token).status,
            200);
  expectAlive();
}

// Values of the wrong type in what users store for the server to interpret later (push rules,
// relations, room state, filters) change nothing for anyone: long polls wake, syncs, joins and the
// room directory answer, and the server stays up.
TEST_F(HostileTest, StoredValuesOfWrongTypesNeverBreakAnswers) {
  auto ana = user("ana");
  auto bob = user("bob");
  auto roomId = publicRoom(ana, {bob});
  const std::string room = roomPath(roomId);
  ASSERT_EQ(client->call("PUT", room + "/state/m.room.name/", {{"name", "Salon"}}, ana.token).status, 200);
  ASSERT_EQ(client->call("PUT", V3 + "/directory/list/room/" + encode(roomId), {{"visibility", "public"}}, ana.token).status,
            200);
  auto since = client->sync(bob)["next_batch"].get<std::string>();

  struct Stored {
    std::string what, method, path;
    Json body;
    std::string token;
  };
  const std::string bobData = V3 + "/user/" + encode(bob.userId);
  const Stored stored[] = {
      {"push rule condition kind", "PUT", V3 + "/pushrules/global/override/odd",
       {{"actions", {"notify"}}, {"conditions", {{{"kind", 5}}}}}, bob.token},
      {"push rule condition key", "PUT", V3 + "/pushrules/global/underride/odd2",
       {{"actions", {"notify", {{"set_tweak", 5}}}}, {"conditions", {{{"kind", "event_match"}, {"key", 5}, {"pattern", 5}}}}},
       bob.token},
      {"relation rel_type", "PUT", room + "/send/m.room.message/r1",
       {{"body", "x"}, {"m.relates_to", {{"rel_type", 5}, {"event_id", 5}}}}, ana.token},
      {"relation object", "PUT", room + "/send/m.room.message/r2", {{"body", "x"}, {"m.relates_to", "odd"}}, ana.token},
      {"history visibility", "PUT", room + "/state/m.room.history_visibility/", {{"history_visibility", 5}}, ana.token},
      {"join rule", "PUT", room + "/state/m.room.join_rules/", {{"join_rule", 5}}, ana.token},
      {"room name", "PUT", room + "/state/m.room.name/", {{"name", 5}}, ana.token},
      {"room topic", "PUT", room + "/state/m.room.topic/", {{"topic", Json::array()}}, ana.token},
      {"canonical alias", "PUT", room + "/state/m.room.canonical_alias/", {{"alias", 5}}, ana.token},
      {"avatar", "PUT", room + "/state/m.room.avatar/", {{"url", 5}}, ana.token},
      {"tags", "PUT", bobData + "/rooms/" + encode(roomId) + "/account_data/m.tag", {{"tags", 5}}, bob.token},
      {"pusher", "POST", V3 + "/pushers/set",
       {{"kind", "http"}, {"app_id", "a"}, {"pushkey", "k"}, {"app_display_name", "A"}, {"device_display_name", "D"},
        {"lang", "fr"}, {"data", {{"url", "http://127.0.0.1:9/_matrix/push/v1/notify"}, {"format", 5}}}},
       bob.token},
  };
  for (const auto& s : stored) {
    auto answer = client->call(s.method, s.path, s.body, s.token);
    EXPECT_TRUE(answer.status == 200 || answer.status == 400) << s.what << ": " << answer.raw;
  }
  // A filter of odd shapes is refused when stored.
  auto filter = client->call("POST", bobData + "/filter",
                             {{"room", {{"timeline", 5}, {"state", "x"}, {"include_leave", "yes"}}}, {"presence", 5}},
                             bob.token);
  EXPECT_EQ(filter.status, 400) << filter.raw;

  // A long poll wakes on a new message and evaluates bob's rules over every odd event.
  auto waiting = std::async(std::launch::async, [&] {
    TestClient other(server->baseUrl());
    return other.call("GET", V3 + "/sync?timeout=20000&since=" + since, nullptr, bob.token);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Sending still works whatever bob's pusher holds.
  client->send(ana, roomId, "réveil");
  auto woken = waiting.get();
  EXPECT_EQ(woken.status, 200) << woken.raw;

  auto carol = user("carol");
  auto dave = user("dave");
  auto invited = client->call("POST", room + "/invite", {{"user_id", dave.userId}}, ana.token);
  ASSERT_EQ(invited.status, 200) << invited.raw;
  const struct {
    std::string what, method, path;
    std::string token;
    int status;
  } reads[] = {
      {"sync", "GET", V3 + "/sync", bob.token, 200},
      {"incremental sync", "GET", V3 + "/sync?since=" + since, bob.token, 200},
      {"public rooms", "GET", V3 + "/publicRooms", carol.token, 200},
      {"public rooms without a token", "GET", V3 + "/publicRooms", "", 200},
      // A join rule that is not text opens the room to nobody; an invited user still joins.
      {"join uninvited", "POST", V3 + "/join/" + encode(roomId), carol.token, 403},
      {"join invited", "POST", V3 + "/join/" + encode(roomId), dave.token, 200},
      {"messages", "GET", room + "/messages?dir=b", dave.token, 200},
      {"joined members", "GET", room + "/joined_members", dave.token, 200},
      {"tags", "GET", bobData + "/rooms/" + encode(roomId) + "/tags", bob.token, 200},
      {"relations", "GET", "/_matrix/client/v1/rooms/" + encode(roomId) + "/relations/5", bob.token, 404},
  };
  for (const auto& r : reads) {
    auto answer = client->call(r.method, r.path, r.method == "POST" ? Json::object() : Json(nullptr), r.token);
    EXPECT_EQ(answer.status, r.status) << r.what << ": " << answer.raw;
  }
  // The directory lists the room with only the values that have the right type.
  auto listed = client->call("GET", V3 + "/publicRooms");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  int found = 0;
  for (const auto& entry : listed.json["chunk"]) {
    if (entry["room_id"] != roomId) continue;
    ++found;
    for (const char* key : {"name", "topic", "canonical_alias", "join_rule"}) {
      EXPECT_TRUE(!entry.contains(key) || entry[key].is_string()) << key << ": " << entry.dump();
    }
  }
  EXPECT_EQ(found, 1) << listed.raw;
  expectAlive();
}

// A value of the wrong type in a request is the client's error: 400, never 500.
TEST_F(HostileTest, TypeErrorsInRequestsAnswer400) {
  auto ana = user("ana");
  const std::string me = V3 + "/user/" + encode(ana.userId);
  struct Case {
    std::string method, path;
    Json body;
    bool signedIn = true;
  };
  const Case cases[] = {
      {"POST", V3 + "/login", {{"type", 5}}, false},
      {"POST", V3 + "/login", {{"type", "m.login.password"}, {"identifier", 5}, {"password", "x"}}, false},
      {"POST", V3 + "/login", {{"type", "m.login.password"}, {"identifier", {{"type", "m.id.user"}, {"user", 5}}}}, false},
      {"POST", V3 + "/login", {{"type", "m.login.password"}, {"user", "ana"}, {"password", 5}}, false},
      {"POST", V3 + "/register", {{"username", 5}}, false},
      {"POST", V3 + "/register", {{"username", "zed"}, {"auth", 5}}, false},
      {"POST", V3 + "/register", {{"username", "zed"}, {"password", Json::array()}}, false},
      {"POST", V3 + "/createRoom", {{"preset", 5}}},
      {"POST", V3 + "/createRoom", {{"visibility", 5}}},
      {"POST", V3 + "/createRoom", {{"is_direct", "yes"}}},
      {"POST", V3 + "/createRoom", {{"room_version", 11}}},
      {"POST", V3 + "/createRoom", {{"invite", {5}}}},
      {"POST", V3 + "/createRoom", {{"initial_state", {{{"type", "m.x"}, {"state_key", 5}}}}}},
      {"POST", V3 + "/createRoom", {{"power_level_content_override", {{"users", 5}}}}},
      {"POST", me + "/filter", {{"room", 5}}},
      {"POST", me + "/filter", {{"room", {{"timeline", {{"limit", "ten"}}}}}}},
      {"POST", me + "/filter", {{"event_fields", 5}}},
      {"POST", V3 + "/keys/upload", {{"device_keys", {{"user_id", 5}}}}},
      {"POST", V3 + "/keys/upload", {{"one_time_keys", 5}}},
      {"POST", V3 + "/keys/upload", {{"one_time_keys", {{"signed_curve25519:A", 5}}}}},
      {"POST", V3 + "/keys/upload", {{"fallback_keys", Json::array()}}},
      {"POST", V3 + "/keys/query", {{"device_keys", {{"@ana:localhost", 5}}}}},
      {"POST", V3 + "/keys/claim", {{"one_time_keys", 5}}},
      {"PUT", V3 + "/profile/" + encode(ana.userId) + "/displayname", {{"displayname", 5}}},
      {"PUT", V3 + "/presence/" + encode(ana.userId) + "/status", {{"presence", 5}}},
      {"PUT", V3 + "/pushrules/global/override/x", {{"actions", 5}}},
      {"PUT", V3 + "/pushrules/global/content/x", {{"actions", {"notify"}}, {"pattern", 5}}},
      {"POST", V3 + "/pushers/set", {{"pushkey", 5}}},
      {"POST", V3 + "/room_keys/version", {{"algorithm", 5}, {"auth_data", Json::object()}}},
  };
  for (const auto& c : cases) {
    auto answer = client->call(c.method, c.path, c.body, c.signedIn ? ana.token : "");
    EXPECT_EQ(answer.status / 100, 4) << c.method << " " << c.path << " " << c.body.dump() << ": " << answer.raw;
    EXPECT_NE(answer.status, 401) << c.path << " " << c.body.dump() << ": " << answer.raw;
  }
  expectAlive();
}

// A refused key upload keeps nothing of what came before the bad key.
TEST_F(HostileTest, KeysUploadIsAllOrNothing) {
  auto ana = user("ana");
  const Json good = {{"key", "AAAA"}, {"signatures", Json::object()}};
  const Json bad[] = {
      {{"one_time_keys", {{"signed_curve25519:A1", good}, {"no-colon", good}}}},
      {{"one_time_keys", {{"signed_curve25519:A1", good}}}, {"fallback_keys", {{"signed_curve25519:F1", 5}}}},
      {{"one_time_keys", {{"signed_curve25519:A1", good}}}, {"device_keys", {{"user_id", "@someone:else"}}}},
  };
  for (const auto& body : bad) {
    auto refused = client->call("POST", V3 + "/keys/upload", body, ana.token);
    EXPECT_EQ(refused.status, 400) << body.dump() << ": " << refused.raw;
  }
  auto counts = client->call("POST", V3 + "/keys/upload", Json::object(), ana.token);
  EXPECT_EQ(counts.json["one_time_key_counts"], Json({{"signed_curve25519", 0}})) << counts.raw;
  auto sync = client->sync(ana);
  EXPECT_TRUE(sync["device_unused_fallback_key_types"].empty()) << sync.dump();
  // A good upload still works, and a clash with a kept key refuses the whole of the next one.
  ASSERT_EQ(client->call("POST", V3 + "/keys/upload", {{"one_time_keys", {{"signed_curve25519:A1", good}}}}, ana.token).status,
            200);
  Json other = good;
  other["key"] = "BBBB";
  auto clash = client->call("POST", V3 + "/keys/upload",
                            {{"one_time_keys", {{"signed_curve25519:A2", good}, {"signed_curve25519:A1", other}}}}, ana.token);
  EXPECT_EQ(clash.status, 400);
  counts = client->call("POST", V3 + "/keys/upload", Json::object(), ana.token);
  EXPECT_EQ(counts.json["one_time_key_counts"]["signed_curve25519"], 1);
}

// Published aliases follow the same rules as those given at room creation.
TEST_F(HostileTest, DirectoryAliasesAreValidated) {
  auto ana = user("ana");
  auto roomId = publicRoom(ana, {});
  // Local parts refused both when published and at room creation.
  const std::string refusedNames[] = {
      "a b", "\xE2\x80\x8F" "ab",  // a right-to-left mark
      "../x", "..", "a/b", "a\tb", "", "a#b", "a:b", "\xE2\x80\xAE" "evil", "a\xC2\xA0" "b", "\xEE\x80\x80",
  };
  for (const std::string name : refusedNames) {
    const std::string alias = "#" + name + ":localhost";
    auto answer = client->call("PUT", V3 + "/directory/room/" + encode(alias), {{"room_id", roomId}}, ana.token);
    // A "/" may already split the path, which leaves no route to match.
    EXPECT_TRUE(answer.status == 400 || (name.find('/') != std::string::npos && answer.status == 404))
        << alias << ": " << answer.raw;
    EXPECT_EQ(client->call("GET", V3 + "/directory/room/" + encode(alias)).status / 100, 4) << alias;
    auto created = client->call("POST", V3 + "/createRoom", {{"room_alias_name", name}}, ana.token);
    EXPECT_EQ(created.status, 400) << alias << ": " << created.raw;
  }
  for (const std::string alias : {"#x:elsewhere", "x:localhost", "#x"}) {
    EXPECT_EQ(client->call("PUT", V3 + "/directory/room/" + encode(alias), {{"room_id", roomId}}, ana.token).status, 400)
        << alias;
  }
  // A NUL never reaches the handler: the path is refused as it is decoded.
  EXPECT_EQ(client->call("PUT", V3 + "/directory/room/%23a%00b%3Alocalhost", {{"room_id", roomId}}, ana.token).status, 400);
  EXPECT_EQ(client->call("PUT", V3 + "/directory/room/" + encode("#café-2:localhost"), {{"room_id", roomId}}, ana.token).status,
            200);
  EXPECT_EQ(client->call("GET", V3 + "/directory/room/" + encode("#café-2:localhost")).json["room_id"], roomId);
}

// One sync carries at most 100 to-device messages; the rest come with the next ones, and none is
// lost when a client repeats a token.
TEST_F(HostileTest, ToDeviceMessagesComeAHundredAtATime) {
  auto ana = user("ana");
  auto bob = user("bob");
  std::string since = client->sync(bob)["next_batch"];
  for (int i = 0; i < 250; ++i) {
    Json body = {{"messages", {{bob.userId, {{bob.deviceId, {{"n", i}}}}}}}};
    auto sent = client->call("PUT", V3 + "/sendToDevice/m.test/t" + std::to_string(i), body, ana.token);
    ASSERT_EQ(sent.status, 200) << sent.raw;
  }
  std::vector<int> received;
  std::vector<std::size_t> batches;
  for (int round = 0; round < 5; ++round) {
    auto sync = client->sync(bob, "since=" + since);
    const auto& events = sync["to_device"]["events"];
    if (round == 1) {
      // The same token again: the same batch, nothing skipped.
      auto repeat = client->sync(bob, "since=" + since);
      EXPECT_EQ(repeat["to_device"]["events"], events);
    }
    batches.push_back(events.size());
    for (const auto& event : events) received.push_back(event["content"]["n"]);
    since = sync["next_batch"];
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{100, 100, 50, 0, 0}));
  ASSERT_EQ(received.size(), 250u);
  for (int i = 0; i < 250; ++i) EXPECT_EQ(received[static_cast<std::size_t>(i)], i);
}

std::uint32_t bigEndian(const std::string& bytes, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(bytes[at])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(bytes[at + 2])) << 8) | std::uint32_t(static_cast<unsigned char>(bytes[at + 3]));
}

// A small PNG whose header declares `width` × `height` (its pixel data stays that of a 4×4 image).
std::string pngDeclaring(std::uint32_t width, std::uint32_t height) {
  std::string png = ::brelo::test::pictureBytes(4, 4, "png");
  // IHDR: length at 8, "IHDR" at 12, width at 16, height at 20, its CRC after the 13 data bytes.
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  for (int i = 0; i < 4; ++i) {
    png[16 + static_cast<std::size_t>(i)] = static_cast<char>((width >> (24 - 8 * i)) & 0xff);
    png[20 + static_cast<std::size_t>(i)] = static_cast<char>((height >> (24 - 8 * i)) & 0xff);
  }
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  for (int i = 0; i < 4; ++i) png[29 + static_cast<std::size_t>(i)] = static_cast<char>((crc >> (24 - 8 * i)) & 0xff);
  EXPECT_EQ(bigEndian(png, 16), width);
  return png;
}

// An image declaring more pixels than the limit is refused before decoding, on every path; a normal
// one is still thumbnailed (and the repeat comes from the cache, identical).
TEST_F(HostileTest, ThumbnailsRefuseImagesPastThePixelLimit) {
  auto ana = user("ana");
  auto upload = [&](const std::string& bytes) {
    auto answer = client->raw("POST", "/_matrix/media/v3/upload", bytes, "image/png", ana.token);
    return answer.json["content_uri"].get<std::string>().substr(16);
  };
  const std::string huge = upload(pngDeclaring(20000, 20000));
  const std::string wide = upload(pngDeclaring(1'000'000, 40));
  const std::string fine = upload(pngDeclaring(4, 4));
  for (const auto& id : {huge, wide}) {
    auto authed = client->call("GET", "/_matrix/client/v1/media/thumbnail/localhost/" + id + "?width=64&height=64",
                               nullptr, ana.token);
    EXPECT_EQ(authed.status, 413) << authed.raw;
    EXPECT_EQ(authed.errcode(), "M_TOO_LARGE");
    // Without a token, on the legacy path.
    EXPECT_EQ(client->call("GET", "/_matrix/media/v3/thumbnail/localhost/" + id + "?width=64&height=64").status, 413);
  }
  auto first = client->call("GET", "/_matrix/media/v3/thumbnail/localhost/" + fine + "?width=2&height=2&method=crop");
  auto again = client->call("GET", "/_matrix/media/v3/thumbnail/localhost/" + fine + "?width=2&height=2&method=crop");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.raw, again.raw);
  EXPECT_EQ(bigEndian(first.raw, 16), 2u);
}

// A PNG of `w` × `h` blank RGB pixels, every row there (compressed row by row).
std::string blankPng(std::uint32_t w, std::uint32_t h) {
  std::string out = "\x89PNG\r\n\x1A\n";
  auto chunk = [&out](const std::string& type, const std::string& data) {
    for (int i = 0; i < 4; ++i) out.push_back(char((data.size() >> (24 - 8 * i)) & 0xff));
    const std::string body = type + data;
    out += body;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    for (int i = 0; i < 4; ++i) out.push_back(char((crc >> (24 - 8 * i)) & 0xff));
  };
  std::string ihdr;
  for (std::uint32_t v : {w, h})
    for (int i = 0; i < 4; ++i) ihdr.push_back(char((v >> (24 - 8 * i)) & 0xff));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
  chunk("IHDR", ihdr);
  std::string row(1 + std::size_t(w) * 3, '\0');
  z_stream z{};
  deflateInit(&z, 9);
  std::string packed;
  std::vector<unsigned char> buffer(1 << 16);
  for (std::uint32_t r = 0; r <= h; ++r) {
    const bool last = r == h;
    z.next_in = reinterpret_cast<Bytef*>(row.data());
    z.avail_in = last ? 0 : uInt(row.size());
    do {
      z.next_out = buffer.data();
      z.avail_out = uInt(buffer.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      packed.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  chunk("IDAT", packed);
  chunk("IEND", "");
  return out;
}

// Thumbnails are made away from the main loop: while a large picture is thumbnailed, the server
// answers others. An animation gives its first frame, whatever follows it.
TEST_F(HostileTest, ThumbnailsAreMadeAwayFromTheMainLoop) {
  auto ana = user("ana");
  auto upload = [&](const std::string& bytes, const std::string& type) {
    auto answer = client->raw("POST", "/_matrix/media/v3/upload", bytes, type, ana.token);
    return answer.json["content_uri"].get<std::string>().substr(16);
  };
  // A 2 × 2 GIF, then a thousand frames and a cut one: only the first is read.
  const std::string start("GIF89a\x02\x00\x02\x00\x80\x00\x00\xff\x00\x00\x00\x00\xff", 19);
  const std::string frame("\x2c\x00\x00\x00\x00\x02\x00\x02\x00\x00\x02\x02\x44\x0a\x00", 15);
  std::string animation = start;
  for (int i = 0; i < 1000; ++i) animation += frame;
  animation += frame.substr(0, 12);
  const std::string gif = upload(animation, "image/gif");
  auto still = client->call("GET", "/_matrix/client/v1/media/thumbnail/localhost/" + gif + "?width=32&height=32",
                            nullptr, ana.token);
  EXPECT_EQ(still.status, 200) << still.raw;
  EXPECT_EQ(bigEndian(still.raw, 16), 2u);

  const std::string large = upload(blankPng(5600, 5600), "image/png");
  const std::string path = "/_matrix/client/v1/media/thumbnail/localhost/" + large + "?width=64&height=64";
  auto made = std::async(std::launch::async, [&] {
    TestClient other(server->baseUrl());
    return other.call("GET", path, nullptr, ana.token).status;
  });
  const std::string endpoint = "media/thumbnail/{serverName}/{mediaId}";
  while (server->requestCount(endpoint) < 2 && made.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  EXPECT_EQ(client->call("GET", "/_matrix/client/versions").status, 200);
  EXPECT_NE(made.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the thumbnail was made before another request was answered";
  EXPECT_EQ(made.get(), 200);
}

// With the legacy media paths frozen, media is served only through the authenticated ones.
TEST_F(HostileTest, FrozenLegacyMediaPathsServeNothing) {
  server.reset();
  Options options;
  options.freezeLegacyMedia = true;
  start(options);
  auto ana = user("ana");
  auto uploaded = client->raw("POST", "/_matrix/media/v3/upload", pngDeclaring(4, 4), "image/png", ana.token);
  ASSERT_EQ(uploaded.status, 200);
  const std::string id = uploaded.json["content_uri"].get<std::string>().substr(16);
  for (const std::string path : {"/_matrix/media/v3/download/localhost/" + id,
                                 "/_matrix/media/v3/thumbnail/localhost/" + id + "?width=2&height=2"}) {
    auto answer = client->call("GET", path, nullptr, ana.token);
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(answer.errcode(), "M_NOT_FOUND");
  }
  EXPECT_EQ(client->call("GET", "/_matrix/client/v1/media/download/localhost/" + id, nullptr, ana.token).status, 200);
  EXPECT_EQ(client->call("GET", "/_matrix/client/v1/media/thumbnail/localhost/" + id + "?width=2&height=2", nullptr,
                         ana.token).status,
            200);
}

}  // namespace
}  // namespace brelo::devserver::test
