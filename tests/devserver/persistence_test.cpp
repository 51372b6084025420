// The data folder: every acknowledged change survives the server being killed, and a data folder
// of the older single-document form (a committed fixture) opens with everything in it.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "devserver.h"
#include "test_client.h"

namespace brelo::devserver::test {
namespace {

const std::string V3 = "/_matrix/client/v3";

// The constructor makes the folder and the destructor removes it, so an ASSERT that returns early
// still cleans up. Both tests declare it before the server that uses it: destruction runs in
// reverse, so the server is gone before its files are.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the chosen name over the six X characters, so it needs a mutable buffer and
    // the path is read back from the same string.
    std::string pattern = (std::filesystem::temp_directory_path() / "devserver-data-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path = pattern;
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::string path;
};

// brelo-devserver as a separate process, so that it can be killed outright.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& dataDir) {
    // Port 0 lets the system pick a free port, so a run can't collide with another server; the
    // real port is read from the printed line below.
    std::vector<std::string> args = {BRELO_DEVSERVER_PROGRAM, "--listen", "127.0.0.1:0", "--data-dir", dataDir,
                                     "--registration-token", "sesame"};
    // These pointers refer into the strings of args, which must therefore stay unchanged until the
    // spawn returns. The closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out = -1;
    GError* error = nullptr;
    // DO_NOT_REAP_CHILD leaves the child to us: without it, waitpid in kill() could not wait for
    // this pid. Only standard output is piped, since the address arrives there.
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &_pid,
                                  nullptr, &out, nullptr, &error)) {
      std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error("cannot start the server: " + message);
    }
    // "brelo-devserver listening on http://127.0.0.1:PORT as NAME"
    std::string line;
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out);
    const auto at = line.find("http://");
    if (at == std::string::npos) throw std::runtime_error("the server did not start: " + line);
    url = line.substr(at, line.find(' ', at) - at);
  }
  ~ServerProcess() { kill(SIGKILL); }
  // Returns only after the child has been reaped, so its open files and locks are released before
  // another server opens the same folder. Clearing _pid makes a second call do nothing, which lets
  // the destructor run after an explicit kill.
  void kill(int signal) {
    if (_pid <= 0) return;
    ::kill(_pid, signal);
    int status = 0;
    waitpid(_pid, &status, 0);
    g_spawn_close_pid(_pid);
    _pid = 0;
  }
  std::string url;

 private:
  GPid _pid = 0;
};

// Every answered request is on disk: a server killed right after its answers keeps them all, in
// every kind of record (events, transactions, account data, receipts, to-device, keys, backups).
TEST(DevserverPersistence, AcknowledgedWritesSurviveAKill) {
  TempFolder data;
  std::string roomId, bobDevice, backupVersion;
  std::vector<std::string> sent;
  // The accounts live outside the block because their tokens are used again on the second server:
  // with no new login, those calls also show that the access tokens were kept.
  Account ana, bob;
  {
    ServerProcess process(data.path);
    TestClient client(process.url);
    ana = client.registerUser("ana", "ana-pw", "sesame");
    bob = client.registerUser("bob", "bob-pw", "sesame");
    roomId = client.createRoom(ana, {{"preset", "public_chat"}, {"room_alias_name", "vif"}});
    ASSERT_EQ(client.call("POST", V3 + "/join/" + encode(roomId), Json::object(), bob.token).status, 200);
    // Odd numbers come from ana and even ones from bob, and sent[i] holds the event id of "message
    // i" with transaction "ti". The resend after the restart relies on this: 148 is even, so it
    // must go out as bob.
    for (int i = 0; i < 150; ++i) sent.push_back(client.send(i % 2 ? ana : bob, roomId, "message " + std::to_string(i), "t" + std::to_string(i)));
    const std::string me = V3 + "/user/" + encode(ana.userId);
    ASSERT_EQ(client.call("PUT", me + "/account_data/fr.levarlette.settings", {{"theme", "clair"}}, ana.token).status, 200);
    ASSERT_EQ(client.call("POST", V3 + "/rooms/" + encode(roomId) + "/receipt/m.read/" + encode(sent.back()),
                          Json::object(), bob.token).status,
              200);
    // Bob has not synced yet, so this message is still waiting for his device when the server
    // dies.
    ASSERT_EQ(client.call("PUT", V3 + "/sendToDevice/m.test/d1", {{"messages", {{bob.userId, {{bob.deviceId, {{"n", 7}}}}}}}},
                          ana.token).status,
              200);
    ASSERT_EQ(client.call("POST", V3 + "/keys/upload",
                          {{"one_time_keys", {{"signed_curve25519:K1", {{"key", "k1"}, {"signatures", Json::object()}}}}}},
                          bob.token).status,
              200);
    auto version = client.call("POST", V3 + "/room_keys/version",
                               {{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"}, {"auth_data", {{"public_key", "p"}}}},
                               ana.token);
    // The key upload must name an existing backup version, so the id from this answer goes into
    // its query, and again into the read after the restart.
    backupVersion = version.json["version"];
    ASSERT_EQ(client.call("PUT", V3 + "/room_keys/keys/" + encode(roomId) + "/s1?version=" + backupVersion,
                          {{"first_message_index", 0}, {"forwarded_count", 0}, {"is_verified", true}, {"session_data", {{"x", 1}}}},
                          ana.token).status,
              200);
    // SIGKILL can't be caught, so the server gets no chance to write anything out on the way down.
    process.kill(SIGKILL);
  }
  ServerProcess process(data.path);
  TestClient client(process.url);
  // The same transaction answers the same event: the transaction was kept with the event.
  EXPECT_EQ(client.send(bob, roomId, "message 148", "t148"), sent[148]);
  // The limit leaves room for the 150 messages plus the events of the room's creation and the join
  // in one page.
  auto history = client.call("GET", V3 + "/rooms/" + encode(roomId) + "/messages?dir=b&limit=1000", nullptr, ana.token);
  std::set<std::string> stored;
  for (const auto& event : history.json["chunk"]) stored.insert(event["event_id"].get<std::string>());
  for (const auto& id : sent) EXPECT_TRUE(stored.count(id)) << id;
  EXPECT_EQ(client.call("GET", V3 + "/user/" + encode(ana.userId) + "/account_data/fr.levarlette.settings", nullptr, ana.token)
                .json["theme"],
            "clair");
  // Without a since token this is an initial sync, so one answer brings the waiting message, the
  // key count and the room's receipts.
  auto synced = client.sync(bob);
  // This must stop the test on failure, because the next line indexes the first event.
  ASSERT_EQ(synced["to_device"]["events"].size(), 1u) << synced.dump();
  EXPECT_EQ(synced["to_device"]["events"][0]["content"]["n"], 7);
  EXPECT_EQ(synced["device_one_time_keys_count"]["signed_curve25519"], 1);
  bool receipt = false;
  for (const auto& event : synced["rooms"]["join"][roomId]["ephemeral"]["events"]) {
    // A receipt event is keyed by the id of the event that was read, so finding the last sent id
    // as a key is enough.
    receipt = receipt || (event["type"] == "m.receipt" && event["content"].contains(sent.back()));
  }
  EXPECT_TRUE(receipt) << synced["rooms"]["join"][roomId]["ephemeral"].dump();
  EXPECT_EQ(client.call("GET", V3 + "/room_keys/keys/" + encode(roomId) + "/s1?version=" + backupVersion, nullptr, ana.token)
                .json["session_data"]["x"],
            1);
  EXPECT_EQ(client.call("GET", V3 + "/directory/room/" + encode("#vif:localhost")).json["room_id"], roomId);
}

// A data folder written before the tables (the state as one JSON document) opens with all it held,
// and is moved into the tables: a second start reads the tables alone.
TEST(DevserverPersistence, OpensADataFolderOfTheOlderForm) {
  TempFolder data;
  // The server works on a copy, so the committed fixture keeps its older form for later runs.
  std::filesystem::copy_file(std::string(BRELO_DEVSERVER_FIXTURES) + "/legacy-data/devserver.db", data.path + "/devserver.db");
  // Both passes make the same checks on the same folder: the first opens the older form, the
  // second what the first left behind.
  for (int start = 0; start < 2; ++start) {
    Options options;
    options.dataDir = data.path;
    auto server = Server::start(options);
    TestClient client(server->baseUrl());
    // Logging in with the old device id takes that device up again, which the waiting message, the
    // one-time key and the old transaction depend on. ASSERT can't be used in a lambda that
    // returns a value, so a failed login yields empty strings through value().
    auto login = [&](const std::string& name) {
      auto answer = client.call("POST", V3 + "/login",
                                {{"type", "m.login.password"}, {"identifier", {{"type", "m.id.user"}, {"user", name}}},
                                 {"password", name + "-pw"}, {"device_id", "OLDDEVICE"}});
      EXPECT_EQ(answer.status, 200) << answer.raw;
      return Account{answer.json.value("user_id", ""), answer.json.value("access_token", ""), "OLDDEVICE"};
    };
    auto ana = login("ana");
    auto bob = login("bob");
    auto room = client.call("GET", V3 + "/directory/room/" + encode("#ancien:localhost"));
    ASSERT_EQ(room.status, 200) << room.raw;
    const std::string roomId = room.json["room_id"];
    auto history = client.call("GET", V3 + "/rooms/" + encode(roomId) + "/messages?dir=b&limit=100", nullptr, ana.token);
    std::vector<std::string> bodies;
    for (const auto& event : history.json["chunk"]) {
      if (event["type"] == "m.room.message") bodies.push_back(event["content"]["body"]);
    }
    // dir=b walks backwards from the newest event, hence 2, 1, 0. State events in the same page
    // were filtered out by type.
    EXPECT_EQ(bodies, (std::vector<std::string>{"ancien message 2", "ancien message 1", "ancien message 0"}));
    EXPECT_EQ(client.call("GET", V3 + "/rooms/" + encode(roomId) + "/state/m.room.name/", nullptr, ana.token).json["name"],
              "Ancien salon");
    EXPECT_EQ(client.call("GET", V3 + "/user/" + encode(ana.userId) + "/account_data/fr.levarlette.settings", nullptr,
                          ana.token).json["theme"],
              "sombre");
    auto synced = client.sync(bob);
    // The sync passes no since token and so acknowledges nothing, which is why the message is
    // still expected on the second pass.
    EXPECT_EQ(synced["to_device"]["events"].size(), 1u) << synced.dump();
    EXPECT_EQ(synced["device_one_time_keys_count"]["signed_curve25519"], 1);
    auto backup = client.call("GET", V3 + "/room_keys/version", nullptr, ana.token);
    EXPECT_EQ(backup.json["count"], 1) << backup.raw;
    EXPECT_EQ(client.call("GET", "/_matrix/client/v1/media/download/localhost/llP4n6nmGwvDMsXwG7XXpEj2", nullptr, ana.token).raw,
              "ancien fichier");
    // The same transaction of the old device still answers its event.
    std::string firstId;
    for (const auto& event : history.json["chunk"]) {
      // State events have no body, so value() supplies an empty default instead of throwing.
      if (event["content"].value("body", "") == "ancien message 0") firstId = event["event_id"];
    }
    EXPECT_EQ(client.call("PUT", V3 + "/rooms/" + encode(roomId) + "/send/m.room.message/old0",
                          {{"msgtype", "m.text"}, {"body", "ancien message 0"}}, ana.token).json["event_id"],
              firstId);
    // The first server must let go of the folder before the next pass opens it.
    server->stop();
  }
}

}  // namespace
}  // namespace brelo::devserver::test
