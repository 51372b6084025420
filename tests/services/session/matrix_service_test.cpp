// The session object against the in-process homeserver: login and registration with the
// user's texts, the kept password and interactive authentication, presence, the version in the
// profile, logout, and the special rooms with two and three users.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "../../matrix/crypto/own_keys.h"
#include "devserver.h"
#include "kit/clock.h"
#include "kit/errors.h"
#include "kit/main_loop.h"
#include "kit/task.h"
#include "l10n/english_table.h"
#include "matrix/api.h"
#include "matrix/store.h"
#include "matrix/percent_encoding.h"
#include "matrix/sql_store.h"
#include "platform/database.h"
#include "matrix/crypto/crypto_session.h"
#include "services/session/matrix_service.h"

using namespace brelo;
using namespace std::chrono_literals;
using kit::runUntilDone;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The only registration token the test server is started with in SetUp(), so any other code is
// refused.
const char* kCode = "bague-du-village";
const char* kPassword = "mot-de-passe-long";

// The generator is static and so seeded once per process, and successive calls continue one
// sequence. The suffix is between 0 and 999999 without padding, so "bob" may become "bob48213".
std::string unique(const std::string& stem) {
  static std::mt19937 rng{std::random_device{}()};
  return stem + std::to_string(rng() % 1000000);
}

// Runs the task to its end and turns an AuthError into its text. A task that succeeds gives "(no
// AuthError)", which fails the caller's comparison with a readable value; any other exception
// passes through and fails the test.
template <class T>
std::string authErrorOf(kit::Task<T> task) {
  try {
    runUntilDone(std::move(task));
  } catch (const AuthError& e) {
    return e.message();
  }
  return "(no AuthError)";
}

// A homeserver that answers /versions properly and every other request with one fixed raw
// HTTP answer: the hostile server of the tests below.
class GarbageServer {
 public:
  // Sets up the socket completely before the thread starts, since serve() uses _listener at once.
  // When the constructor returns, the server already listens and url() is final.
  explicit GarbageServer(std::string answer) : _answer(std::move(answer)) {
    _listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port stays 0 and the system picks a free one at bind. The number is read back
    // with getsockname() to build the URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(_listener, 8);
    socklen_t length = sizeof address;
    ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length);
    _url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    _thread = std::thread([this] { serve(); });
  }
  ~GarbageServer() {
    // Set before the socket is shut down. Shutting it down wakes a blocked accept(), which then
    // fails and ends serve(); a thread busy with an answer sees the flag at the next turn of its
    // loop. Without either, join() would wait forever.
    _stop = true;
    ::shutdown(_listener, SHUT_RDWR);
    ::close(_listener);
    _thread.join();
  }
  const std::string& url() const { return _url; }

 private:
  // Handles one connection at a time and gives one answer for each, then closes it. A client that
  // wants to send another request has to connect again.
  void serve() {
    while (!_stop) {
      int fd = ::accept(_listener, nullptr, nullptr);
      if (fd < 0) return;
      std::string request;
      char buffer[4096];
      // The request head may arrive in pieces, so it is gathered until the blank line that ends
      // it. A body is not waited for. When the client closes early the loop ends and the answer is
      // sent all the same.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      std::string answer = _answer;
      // The spaces on both sides match the whole target of the request line, so a longer path or
      // one with a query gets the fixed answer. Answering this request properly lets the client
      // accept the server and meet the garbage in the requests that follow.
      if (request.find(" /_matrix/client/versions ") != std::string::npos) {
        std::string body = R"({"versions":["v1.11"]})";
        answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      }
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  std::string _answer;
  std::string _url;
  int _listener = -1;
  // Written by the test's thread and read by the server's thread, hence atomic.
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

// The length is counted from the body in bytes, so the HTTP framing is right whatever the body
// holds. Tests that need broken framing write the raw answer themselves.
std::string httpAnswer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Each test has its own homeserver with no accounts on it, so names and request counts never carry
// over from one test to another. Services made through the helpers belong to the fixture and live
// until TearDown(), which is why tests can hold them by reference.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Options options;
    options.registrationTokens = {kCode};
    server = devserver::Server::start(options);
  }
  void TearDown() override {
    // The sessions go first, then the loop runs what they left queued, and only then does the
    // server stop. In another order, leftover work would meet a server that is already gone.
    services.clear();
    kit::runPending();
    server->stop();
  }

  // The server name and the address differ on purpose: user ids end in ":localhost" while requests
  // go to the test server's own URL. The version "1.2.3" is the text that the profile test looks
  // for.
  SessionConfig config() const { return SessionConfig{server->baseUrl(), "localhost", "https://dl.example", "1.2.3"}; }

  // Without a store the session starts from an empty one in memory, thus logged out. The vector
  // holds pointers, so the returned reference stays valid when later calls make the vector grow.
  MatrixService& newService(std::unique_ptr<matrix::Store> store = nullptr, kit::Clock* clock = nullptr) {
    MatrixService::Options options;
    options.config = config();
    options.clock = clock;
    if (!store) store = std::make_unique<matrix::MemoryStore>();
    services.push_back(MatrixService::createWith(std::move(store), std::move(options)));
    return *services.back();
  }

  // A registered, logged-in user whose sync has run once.
  MatrixService& newUser(const std::string& stem, std::string* name = nullptr) {
    MatrixService& s = newService();
    std::string n = unique(stem);
    runUntilDone(s.registerAccount(n, kPassword, kCode));
    // Registration alone does not mean a sync has come back. Waiting here lets callers start from
    // a client that knows its account, with 10 s as the limit.
    runUntilDone(s.client().waitForNextSync(10s));
    if (name) *name = n;
    return s;
  }

  // Runs the main loop (the syncs and the session's own requests) until `done`, for up to 30 s:
  // a sync comes back only when the server has news, and some changes (a room forgotten) come
  // from no sync at all.
  void syncUntil(MatrixService&, const std::function<bool()>& done) { ASSERT_TRUE(kit::runUntil(done, 30000)); }

  // Declared before the services, so that even member destruction would take the sessions down
  // before the server.
  std::unique_ptr<devserver::Server> server;
  std::vector<std::unique_ptr<MatrixService>> services;
};

}  // namespace

// One leading '@' is removed, the text is cut at the first ':', and the result is trimmed and
// lowered, accents included. So "  @Aline.Martin:autre.serveur " gives "aline.martin", "@@x" keeps
// its second '@', and ":rien" gives an empty name.
TEST(SessionNames, LocalpartAsTyped) {
  const std::pair<const char*, const char*> cases[] = {
      {"  @Aline.Martin:autre.serveur ", "aline.martin"}, {"bob", "bob"}, {"@@x", "@x"},
      {"Émile", "émile"}, {":rien", ""}, {"", ""}};
  for (auto [typed, want] : cases) EXPECT_EQ(MatrixService::localpart(typed), want) << typed;
}

// A code with a text of its own hides what the server wrote. An unlisted code such as M_SOMETHING
// shows the server's text, and an empty text falls back to a general refusal. For kBadResponse the
// message is a technical detail, so it is replaced even though it is not empty.
TEST(SessionNames, ErrorTextsByCode) {
  const std::pair<const char*, const char*> cases[] = {
      {"M_FORBIDDEN", "Identifiant ou mot de passe incorrect."},
      {"M_USER_IN_USE", "Ce nom est déjà pris."},
      {"M_WEAK_PASSWORD", "Mot de passe trop faible."},
      {"M_LIMIT_EXCEEDED", "Trop de tentatives. Patiente un peu avant de réessayer."},
      {"M_USER_DEACTIVATED", "Ce compte a été désactivé."},
      {"M_SOMETHING", "le texte du serveur"}};
  for (auto [code, want] : cases)
    EXPECT_EQ(MatrixService::describe(matrix::MatrixError(400, code, "le texte du serveur")), want) << code;
  EXPECT_EQ(MatrixService::describe(matrix::MatrixError(400, "M_UNKNOWN", "")), "Le serveur de Brelo a refusé la demande.");
  EXPECT_EQ(MatrixService::describe(matrix::MatrixError(200, matrix::MatrixError::kBadResponse, "login answer without user_id")),
            "Le serveur de Brelo a donné une réponse illisible. Réessaie plus tard.");
}

TEST(SessionNames, EveryOwnErrorTextHasAnEnglishRow) {
  // The server's own text is shown as it comes; every text the session writes itself has an English version.
  for (const char* code : {"M_FORBIDDEN", "M_USER_IN_USE", "M_INVALID_USERNAME", "M_WEAK_PASSWORD",
                           "M_LIMIT_EXCEEDED", "M_USER_DEACTIVATED", "M_UNKNOWN", matrix::MatrixError::kBadResponse}) {
    // The empty server text forces describe() to use its own wording, also for M_UNKNOWN, which
    // would otherwise pass the server's text through.
    const std::string text = MatrixService::describe(matrix::MatrixError(400, code, ""));
    EXPECT_NE(l10n::englishFor(text), nullptr) << code << ": " << text;
  }
}

TEST_F(SessionTest, RegisterKeepsCapitalsAndLogsInWithAnyTypedForm) {
  MatrixService& s = newService();
  int told = 0;
  auto listening = s.addListener([&] { ++told; });
  std::string name = unique("Aline");
  // The name comes with spaces, an '@' and a foreign server, and the code with spaces around it.
  // For "Aline42" the account becomes "@aline42:localhost", while the display name keeps the
  // capital.
  runUntilDone(s.registerAccount("  @" + name + ":ailleurs ", kPassword, std::string("  ") + kCode + " "));
  EXPECT_TRUE(s.isLoggedIn());
  // At least one notification is required; the exact number is not part of the rule.
  EXPECT_GE(told, 1);
  std::string lowerName = MatrixService::localpart(name);
  EXPECT_EQ(s.client().userId(), "@" + lowerName + ":localhost");
  auto profile = runUntilDone(s.client().getProfile(s.client().userId()));
  EXPECT_EQ(profile.displayName, name);

  // This service has an empty store of its own, so it goes through a real login instead of
  // restoring the first one's session.
  MatrixService& again = newService();
  runUntilDone(again.login(" @" + name + ":autre.serveur", kPassword));
  EXPECT_EQ(again.client().userId(), "@" + lowerName + ":localhost");
  EXPECT_TRUE(again.hasKeptPassword());
}

TEST_F(SessionTest, RefusalsReachTheUserAsTexts) {
  std::string taken;
  newUser("pris", &taken);
  struct Case {
    // Gives the task for one refused action; authErrorOf() then runs it and returns the text the
    // user would read.
    std::function<kit::Task<void>(MatrixService&)> act;
    std::string text;
  };
  const Case cases[] = {
      {[](MatrixService& s) { return s.registerAccount(unique("bad"), kPassword, "pas-la-bonne"); },
       "Ce code d’invitation n’est pas le bon."},
      {[&](MatrixService& s) { return s.registerAccount(taken, kPassword, kCode); }, "Ce nom est déjà pris."},
      {[](MatrixService& s) { return s.registerAccount("a b", kPassword, kCode); },
       "Identifiant invalide : utilise des minuscules, chiffres, points, tirets ou underscores."},
      {[&](MatrixService& s) { return s.login(taken, "mauvais-mot-de-passe"); },
       "Identifiant ou mot de passe incorrect."},
  };
  for (const auto& c : cases) {
    // A new service for each case, so that nothing an earlier refusal left behind, such as a kept
    // password, affects the next one.
    MatrixService& s = newService();
    EXPECT_EQ(authErrorOf(c.act(s)), c.text);
    EXPECT_FALSE(s.isLoggedIn());
  }
  // A failed login forgets the password; a failed registration keeps it.
  MatrixService& login = newService();
  authErrorOf(login.login(taken, "mauvais-mot-de-passe"));
  EXPECT_FALSE(login.hasKeptPassword());
  MatrixService& reg = newService();
  authErrorOf(reg.registerAccount(unique("x"), kPassword, "faux"));
  EXPECT_TRUE(reg.hasKeptPassword());
}

TEST_F(SessionTest, UnreachableServerThenReachable) {
  MatrixService::Options options;
  options.config = config();
  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused
  // at once instead of waiting for a timeout.
  options.config.homeserverAddress = "http://127.0.0.1:1";
  auto s = MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), options);
  const std::string text = "Le serveur de Brelo est injoignable. Vérifie ta connexion Internet et réessaie.";
  EXPECT_EQ(authErrorOf(s->login("x", kPassword)), text);
  EXPECT_EQ(authErrorOf(s->registerAccount("x", kPassword, kCode)), text);
  // The failed check was not taken as the homeserver.
  EXPECT_TRUE(s->client().homeserver().empty());
}

TEST_F(SessionTest, InteractiveAuthenticationUsesTheKeptPasswordOncePerSession) {
  MatrixService& s = newUser("uia");
  int asked = 0;
  std::optional<std::string> typed;
  // Reads the variable typed at the time of the call, so the test changes the answer between
  // requests. A nullopt means that the user cancelled the question; a string is the password
  // entered.
  s.onAskPassword = [&]() -> kit::Task<std::optional<std::string>> {
    ++asked;
    co_return typed;
  };
  // Builds a request by hand, without a server, so that the test chooses the session id and the
  // stages. The two together decide whether the handler cancels, answers silently or asks.
  auto request = [](std::string session, std::vector<std::string> stages) {
    return std::make_shared<matrix::UiaRequest>(std::move(session), std::move(stages));
  };
  using State = matrix::UiaRequest::State;

  // Not a password stage: cancelled without asking.
  auto other = request("s0", {"m.login.sso"});
  runUntilDone(s.handleUiaRequest(other));
  EXPECT_EQ(other->state(), State::cancelled);
  EXPECT_EQ(asked, 0);

  // The kept password answers the first request of a session silently.
  auto first = request("s1", {"m.login.sso", "m.login.password"});
  runUntilDone(s.handleUiaRequest(first));
  EXPECT_EQ(first->state(), State::answered);
  // The answer is the JSON text of the auth object. It has to repeat the server's session id and
  // name the user by full id, and it must choose the password stage although another stage is
  // listed first.
  json auth = json::parse(runUntilDone(first->answer()));
  EXPECT_EQ(auth["type"], "m.login.password");
  EXPECT_EQ(auth["session"], "s1");
  EXPECT_EQ(auth["password"], kPassword);
  EXPECT_EQ(auth["identifier"]["user"], s.client().userId());
  EXPECT_EQ(asked, 0);

  // The second of the same session asks; cancelling the question cancels the request.
  auto second = request("s1", {"m.login.password"});
  runUntilDone(s.handleUiaRequest(second));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(second->state(), State::cancelled);

  // A typed password becomes the kept one without marking a new session as tried.
  typed = "nouveau";
  // Session s1 has already used the kept password, so this request asks again: the count goes from
  // 1 to 2, and the typed text is used in the answer.
  auto third = request("s1", {"m.login.password"});
  runUntilDone(s.handleUiaRequest(third));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(json::parse(runUntilDone(third->answer()))["password"], "nouveau");
  // The kept password is tried once for each session id. As s2 is new, it is answered silently and
  // the count stays at 2.
  auto fourth = request("s2", {"m.login.password"});
  runUntilDone(s.handleUiaRequest(fourth));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(fourth->state(), State::answered);
}

TEST_F(SessionTest, InteractiveAuthenticationEndToEndDeletesAnotherDevice) {
  std::string name;
  MatrixService& s = newUser("device", &name);
  MatrixService& other = newService();
  // A second login on the same account gives a second device, which is the one to be deleted.
  runUntilDone(other.login(name, kPassword));
  std::string otherDevice = other.client().deviceId();
  int asked = 0;
  // If this were called, it would cancel the request and the deletion would fail. Together with
  // the count of 0, that shows the kept password did the work.
  s.onAskPassword = [&]() -> kit::Task<std::optional<std::string>> {
    ++asked;
    co_return std::nullopt;
  };
  // Builds the whole request anew for each attempt. With a null auth the body is an empty object;
  // otherwise it carries the answer under "auth". The device id is encoded so that it stays one
  // segment of the path.
  auto remove = [&](const json* auth) {
    matrix::Request r;
    r.method = "DELETE";
    r.endpoint = "devices/{deviceId}";
    r.path = "/_matrix/client/v3/devices/" + matrix::percentEncode(otherDevice);
    json body = json::object();
    if (auth) body["auth"] = *auth;
    r.body = body.dump();
    r.contentType = "application/json";
    return r;
  };
  runUntilDone(s.client().callWithUserInteractiveAuth(remove));
  EXPECT_EQ(asked, 0);
  // Deleting a device also ends its access token, so the other session's next request must be
  // refused.
  EXPECT_THROW(runUntilDone(other.client().whoami()), matrix::MatrixError);


  // Logged out, the password is forgotten.
  runUntilDone(s.logout());
  EXPECT_FALSE(s.hasKeptPassword());
}

TEST_F(SessionTest, PresenceTimerAndSends) {
  kit::FakeClock clock;
  std::string name;
  // The fake clock drives the presence timer, so the test moves through minutes without waiting
  // for them.
  MatrixService& s = newService(nullptr, &clock);
  name = unique("presence");
  runUntilDone(s.registerAccount(name, kPassword, kCode));
  const std::string endpoint = "presence/{userId}/status";
  // Counts are compared with this value and not with zero, as requests made during registration
  // may be included.
  int before = server->requestCount(endpoint);
  runUntilDone(s.setVisible(true));
  runUntilDone(s.setVisible(true));
  EXPECT_TRUE(s.presenceTimerRunning());
  // Each call sends the presence at once, so two calls add two requests even though the timer is
  // already running after the first.
  EXPECT_EQ(server->requestCount(endpoint), before + 2);
  EXPECT_EQ(s.client().syncPresence(), "online");
  // One period of the timer. The expected total is two immediate sends plus one tick, before + 3;
  // a second timer would make it before + 4. The loop has to run afterwards because the request
  // itself goes over the network.
  clock.advance(60s);
  kit::runUntil([&] { return server->requestCount(endpoint) == before + 3; }, 30000);
  EXPECT_EQ(server->requestCount(endpoint), before + 3);  // one timer, not two

  runUntilDone(s.setVisible(false));
  EXPECT_FALSE(s.presenceTimerRunning());
  EXPECT_EQ(s.client().syncPresence(), "offline");
  // Taken after the hiding is done, so a request sent by the hiding itself is already counted.
  int afterHide = server->requestCount(endpoint);
  // Three periods go by: a timer still alive would have something to send once the pending work
  // runs.
  clock.advance(180s);
  kit::runPending();
  EXPECT_EQ(server->requestCount(endpoint), afterHide);

  runUntilDone(s.logout());
  runUntilDone(s.setVisible(true));
  EXPECT_EQ(server->requestCount(endpoint), afterHide);  // logged out: nothing sent
  runUntilDone(s.setVisible(false));
}

// In front while logged out (the login screen), the user is online as soon as the login is done.
TEST_F(SessionTest, LoggingInWhileInFrontSendsPresenceAtOnce) {
  kit::FakeClock clock;
  MatrixService& s = newService(nullptr, &clock);
  const std::string endpoint = "presence/{userId}/status";
  // Called before there is an account. The session has to remember the state, because nothing
  // calls setVisible() again after the login.
  runUntilDone(s.setVisible(true));
  int before = server->requestCount(endpoint);
  runUntilDone(s.registerAccount(unique("devant"), kPassword, kCode));
  // The presence may still be on its way when the registration task ends, so the loop runs until
  // the request is counted. The clock is never advanced, so the timer cannot be what sent it.
  EXPECT_TRUE(kit::runUntil([&] { return server->requestCount(endpoint) == before + 1; }, 30000));
  EXPECT_EQ(s.client().syncPresence(), "online");
}

TEST_F(SessionTest, VersionWrittenOnceAndStoredSessionPointedAtTheHomeserver) {
  // One database directory serves three sessions in turn: one that registers, one in the
  // background and one restored in front. The random suffix keeps it apart from directories of
  // other runs.
  fs::path dir = fs::temp_directory_path() / unique("brelo-session-");
  fs::create_directories(dir);
  // The same key has to open the database in all three blocks.
  Bytes key(32, 7);
  const std::string field = "profile/{userId}/{keyName}";
  std::string userId;
  {
    auto db = Database::open(dir / "varlette.sqlite", key);
    MatrixService::Options options;
    options.config = config();
    auto s = MatrixService::createWith(std::make_unique<matrix::SqlStore>(*db), options);
    runUntilDone(s->registerAccount(unique("version"), kPassword, kCode));
    userId = s->client().userId();
    // The first start makes two requests on this field: it reads the version, finds none and
    // writes it. The count does not tell reads from writes.
    kit::runUntil([&] { return server->requestCount(field) >= 2; }, 30000);
    auto value = runUntilDone(s->client().getProfileField(userId, "fr.levarlette.version"));
    EXPECT_EQ(value.dump().find("1.2.3") != std::string::npos, true) << value.dump();
    // The stored session names the server name's host rather than the homeserver's address.
    auto session = s->client().store().loadSession();
    // Changes the session on disk only, so that the next start has an address to correct.
    session->homeserver = "https://localhost";
    s->client().store().saveSession(*session);
    // The session goes before the database its store was built on, and the loop runs leftover work
    // while the database is still open.
    s.reset();
    kit::runPending();
  }
  int afterFirst = server->requestCount(field);
  {
    // A background instance restores the same session but neither syncs nor declares anything.
    auto db = Database::open(dir / "varlette.sqlite", key);
    MatrixService::Options options;
    options.config = config();
    options.background = true;
    int syncs = server->requestCount("sync");
    auto s = MatrixService::createWith(std::make_unique<matrix::SqlStore>(*db), options);
    EXPECT_TRUE(s->isLoggedIn());
    // The condition is never true, so the loop simply runs for 300 ms. That gives an unwanted sync
    // or profile request the time to show up in the counts.
    kit::runUntil([] { return false; }, 300);
    EXPECT_EQ(server->requestCount("sync"), syncs);
    EXPECT_EQ(server->requestCount(field), afterFirst);
    s.reset();
    kit::runPending();
  }
  {
    auto db = Database::open(dir / "varlette.sqlite", key);
    MatrixService::Options options;
    options.config = config();
    auto s = MatrixService::createWith(std::make_unique<matrix::SqlStore>(*db), options);
    EXPECT_TRUE(s->isLoggedIn());
    EXPECT_EQ(s->client().homeserver(), server->baseUrl());
    kit::runUntil([&] { return server->requestCount(field) > afterFirst; }, 30000);
    // The wait above stops at the first request. These 500 ms leave room for a second one, which
    // would be the version written again.
    kit::runUntil([] { return false; }, 500);
    EXPECT_EQ(server->requestCount(field), afterFirst + 1);  // read, not written again
    s.reset();
    kit::runPending();
  }
  fs::remove_all(dir);
}

TEST_F(SessionTest, LogoutWhileTheServerIsDownStillLogsOut) {
  MatrixService& s = newUser("logout");
  int told = 0;
  auto listening = s.addListener([&] { ++told; });
  EXPECT_TRUE(s.hasKeptPassword());
  // Stopped before the logout, so the server cannot be told of it. TearDown() calls stop() once
  // more on the same server.
  server->stop();
  runUntilDone(s.logout());
  EXPECT_FALSE(s.isLoggedIn());
  EXPECT_FALSE(s.hasKeptPassword());
  EXPECT_GE(told, 1);
}

TEST_F(SessionTest, VillageMadeByTheFirstUserJoinedByTheNextAndTheDirectory) {
  std::string aliceName, bobName;
  MatrixService& alice = newUser("alice", &aliceName);
  MatrixService& bob = newUser("bob", &bobName);
  // No village exists yet, so this call makes it. Bob's call afterwards must find that room and
  // join it, which the equal ids show.
  auto made = runUntilDone(alice.ensureVillage());
  ASSERT_TRUE(made);
  auto joined = runUntilDone(bob.ensureVillage());
  EXPECT_EQ(joined, made);
  // The id can be known before the room has arrived by sync, and the checks below need the room's
  // state on Bob's side.
  syncUntil(bob, [&] { return bob.client().room(*made) && bob.isVillage(*bob.client().room(*made)); });
  const matrix::Room* village = bob.client().room(*made);
  EXPECT_EQ(village->name(), "La place du village");
  // Being a member is not enough to write here: an ordinary user may read the village but not send
  // messages to it.
  EXPECT_FALSE(village->canSend(bob.client().userId(), "m.room.message"));

  auto users = runUntilDone(bob.directory());
  // Two accounts exist and Bob's own is left out, so only Alice remains.
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].userId, alice.client().userId());

  // The claims room: made once, joined by the other.
  auto feedback = runUntilDone(alice.ensureFeedbackRoom());
  ASSERT_TRUE(feedback);
  EXPECT_EQ(runUntilDone(bob.ensureFeedbackRoom()), feedback);
  EXPECT_TRUE(bob.isFeedback(*bob.client().room(*feedback)));
  EXPECT_FALSE(bob.isServerAdmin());
}

TEST_F(SessionTest, NestMadeOnceSharedFoundAgainAndHidden) {
  MatrixService& s = newUser("nid");
  int creates = server->requestCount("createRoom");
  // Both calls start before any nest exists. The second has to share the first one's work; on its
  // own it would make another room, and the count would rise by 2.
  auto both = runUntilDone(kit::whenAll(s.ensureNest(), s.ensureNest()));
  auto first = std::get<0>(both);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<1>(both), first);
  EXPECT_EQ(server->requestCount("createRoom"), creates + 1);
  // The recorded nest and the room's state reach the client through syncs, so the test waits
  // before it looks at them.
  syncUntil(s, [&] { return s.nestRoomId() == first; });
  const matrix::Room* nest = s.client().room(*first);
  EXPECT_EQ(nest->name(), "Nid personnel");
  EXPECT_TRUE(nest->isEncrypted());
  EXPECT_TRUE(s.isNest(*nest));
  EXPECT_EQ(runUntilDone(s.ensureNest()), first);

  // Hidden: the recorded nest is still answered while joined; hiding never leaves it.
  runUntilDone(s.setNestHidden(true));
  EXPECT_TRUE(s.nestHidden());
  EXPECT_EQ(runUntilDone(s.ensureNest()), first);

  // Left and hidden: nothing is made.
  runUntilDone(s.client().leaveRoom(*first));
  // Until a sync reports the departure, the room still looks joined, and ensureNest() would answer
  // with the old nest.
  syncUntil(s, [&] { return s.client().room(*first)->membership() != matrix::Membership::Join; });
  creates = server->requestCount("createRoom");
  EXPECT_EQ(runUntilDone(s.ensureNest()), std::nullopt);
  EXPECT_EQ(server->requestCount("createRoom"), creates);

  // Shown again: a new nest is made and recorded.
  runUntilDone(s.setNestHidden(false));
  // The test does not call ensureNest() here: showing the nest again has to make the new one by
  // itself. The old id may still be recorded for a while, so the wait asks for a different one.
  syncUntil(s, [&] { return s.nestRoomId() && *s.nestRoomId() != *first; });
  EXPECT_EQ(server->requestCount("createRoom"), creates + 1);
}

TEST_F(SessionTest, RecordedNestLeftIsReplacedByTheOldestWithMessagesAndEmptyDuplicatesGo) {
  MatrixService& s = newUser("nids");
  // Makes a room that looks like a nest by its name but is not recorded in the account data. With
  // a message it stands for a nest in use, without one for an empty duplicate.
  auto makeNest = [&](bool withMessage) {
    json body = {{"preset", "private_chat"}, {"name", "Nid personnel"}};
    std::string id = runUntilDone(s.client().createRoom(body));
    if (withMessage) runUntilDone(s.client().sendText(id, "une note"));
    return id;
  };
  std::string recorded = makeNest(true);
  // The extra key shows later whether recording the new nest rewrites only room_id or the whole
  // object.
  runUntilDone(s.client().setAccountData("fr.levarlette.nest", json{{"room_id", recorded}, {"autre", 1}}));
  // The order matters. Once the recorded nest is left, emptyA is the oldest candidate, yet
  // withNote must be chosen because it holds a message. An empty room stands on either side of it,
  // so neither the first nor the last made gives the right result by chance.
  std::string emptyA = makeNest(false);
  std::string withNote = makeNest(true);
  std::string emptyB = makeNest(false);
  runUntilDone(s.client().leaveRoom(recorded));
  // The choice depends on what the client knows: the recorded room left, the last duplicate joined
  // and the note received. Calling ensureNest() earlier could lead to a different choice.
  syncUntil(s, [&] {
    auto* r = s.client().room(recorded);
    auto* b = s.client().room(emptyB);
    return r && r->membership() == matrix::Membership::Leave && b && b->membership() == matrix::Membership::Join &&
           s.client().room(withNote)->latestEvent();
  });

  EXPECT_EQ(runUntilDone(s.ensureNest()), withNote);
  syncUntil(s, [&] { return s.nestRoomId() == withNote; });
  const matrix::Event* data = s.client().state().accountData("fr.levarlette.nest");
  EXPECT_EQ(data->content().value("autre", 0), 1);  // other keys survive
  // Being left is not enough: a room that is null here is gone from the client altogether. The
  // clean-up may still be running after ensureNest() has answered, hence the wait.
  syncUntil(s, [&] {
    return s.client().room(emptyA) == nullptr && s.client().room(emptyB) == nullptr;
  });
  EXPECT_NE(s.client().room(withNote), nullptr);
}

TEST_F(SessionTest, DirectChatsByTypedNameAndGrownOnesDemoted) {
  std::string bobName, carolName;
  MatrixService& alice = newUser("alice");
  MatrixService& bob = newUser("bob", &bobName);
  MatrixService& carol = newUser("carol", &carolName);
  // The name is checked on the server before any room is made, and the error repeats it as it was
  // typed.
  EXPECT_EQ(authErrorOf(alice.startDirectChat("personne")),
            "Aucun contact nommé « personne » sur le serveur de Brelo.");
  std::string room = runUntilDone(alice.startDirectChat(" @" + bobName + ":autre.serveur"));
  syncUntil(alice, [&] { return alice.client().room(room) && alice.client().room(room)->isDirect(); });
  EXPECT_EQ(*alice.client().room(room)->directPartner(), bob.client().userId());

  // Called twice on purpose: a second call must be harmless, as a screen may ask for the watch
  // again.
  alice.watchGrownDirectChats();
  alice.watchGrownDirectChats();
  // The invitation alone makes the chat count as grown; Carol never joins in this test.
  runUntilDone(alice.client().invite(room, carol.client().userId()));
  // Both effects are needed: the room is remembered as demoted, and it no longer counts as direct.
  syncUntil(alice, [&] { return alice.demotedDirectChats().count(room) && !alice.client().room(room)->isDirect(); });
}

TEST_F(SessionTest, WithEncryptionTheNestIsWrittenEncryptedAndLogoutDropsTheKeys) {
  // The test keeps its own share of the store, so it can still look inside after the session has
  // dropped its crypto.
  auto keys = std::make_shared<matrix::crypto::MemoryCryptoStore>();
  MatrixService::Options options;
  options.config = config();
  options.cryptoStore = keys;
  options.pickleKey = std::string(32, 'k');
  services.push_back(MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), std::move(options)));
  MatrixService& s = *services.back();
  // The options alone do not start encryption: both objects exist only while a user is logged in,
  // so callers have to expect null before login and after logout.
  EXPECT_EQ(s.crypto(), nullptr);
  EXPECT_EQ(s.verifications(), nullptr);
  runUntilDone(s.registerAccount(unique("chiffre"), kPassword, kCode));
  ASSERT_NE(s.crypto(), nullptr);
  EXPECT_NE(s.verifications(), nullptr);
  auto nest = runUntilDone(s.ensureNest());
  ASSERT_TRUE(nest);
  // The client must know that the room is encrypted before the note is sent, or the test would not
  // show that it was written encrypted.
  syncUntil(s, [&] { return s.client().room(*nest) && s.client().room(*nest)->isEncrypted(); });
  const std::string id = runUntilDone(s.client().sendText(*nest, "note chiffrée"));
  // The note is looked up by the id that sending returned. Its readable type and body show that it
  // was decrypted, and the record in the unsigned data shows that it did not simply arrive in
  // clear.
  syncUntil(s, [&] {
    const matrix::Event* e = s.client().room(*nest)->timeline().find(id);
    return e && e->type() == "m.room.message" && e->body() == "note chiffrée" &&
           e->unsignedData().contains(matrix::crypto::kE2eeRecord);
  });
  EXPECT_TRUE(keys->account());
  runUntilDone(s.logout());
  EXPECT_EQ(s.crypto(), nullptr);
  EXPECT_EQ(s.verifications(), nullptr);
  // Logging out must empty the store itself, not just release the session's objects, or the
  // account's keys would stay behind on the device.
  EXPECT_FALSE(keys->account());
}

// With encryption, a new direct chat is encrypted when the other user has devices with keys,
// and left in clear for a user without any.
TEST_F(SessionTest, DirectChatsAreEncryptedForUsersWithKeys) {
  auto encrypted = [&](const std::string& stem, std::string* name) -> MatrixService& {
    MatrixService::Options options;
    options.config = config();
    // Each user gets a separate crypto store, as two users would on two devices.
    options.cryptoStore = std::make_shared<matrix::crypto::MemoryCryptoStore>();
    options.pickleKey = std::string(32, 'k');
    services.push_back(MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), std::move(options)));
    MatrixService& s = *services.back();
    *name = unique(stem);
    runUntilDone(s.registerAccount(*name, kPassword, kCode));
    runUntilDone(s.client().waitForNextSync(10s));
    return s;
  };
  std::string aliceName, bobName, carolName;
  MatrixService& alice = encrypted("alice", &aliceName);
  MatrixService& bob = encrypted("bob", &bobName);
  newUser("carol", &carolName);  // no encryption: no device keys
  // Bob's keys have to be on the server before Alice starts the chat, since the choice to encrypt
  // depends on finding them there.
  ASSERT_TRUE(brelo::testing::ownKeysOnServer(*bob.crypto()));

  std::string withBob = runUntilDone(alice.startDirectChat(bobName));
  std::string withCarol = runUntilDone(alice.startDirectChat(carolName));
  syncUntil(alice, [&] { return alice.client().room(withBob) && alice.client().room(withCarol); });
  EXPECT_TRUE(alice.client().room(withBob)->isEncrypted());
  EXPECT_FALSE(alice.client().room(withCarol)->isEncrypted());
}

// The crypto identity through the session: made on one device (its first upload needs no
// password), restored on a second with the recovery key (a wrong key is one message), and made
// again there, where the homeserver asks for the password and the kept one answers it.
TEST_F(SessionTest, RecoveryKeyMadeRestoredAndMadeAgainWithTheKeptPassword) {
  // Registers the account or logs in to it, each time with empty stores. A second device therefore
  // holds nothing of the first one's secrets and can only get them through the recovery key. It
  // returns once the device's own keys are on the server.
  auto device = [&](const std::string& name, bool registering) -> MatrixService& {
    MatrixService::Options options;
    options.config = config();
    options.cryptoStore = std::make_shared<matrix::crypto::MemoryCryptoStore>();
    options.pickleKey = std::string(32, 'k');
    services.push_back(MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), std::move(options)));
    MatrixService& s = *services.back();
    if (registering)
      runUntilDone(s.registerAccount(name, kPassword, kCode));
    else
      runUntilDone(s.login(name, kPassword));
    runUntilDone(s.client().waitForNextSync(10s));
    EXPECT_TRUE(brelo::testing::ownKeysOnServer(*s.crypto()));
    return s;
  };
  // Made without a crypto store, so asking for the state gives the user a text instead of a
  // result.
  MatrixService& plain = newService();
  EXPECT_EQ(authErrorOf(plain.cryptoState()), "Le chiffrement n'est pas disponible sur cet appareil.");

  const std::string name = unique("cle");
  MatrixService& first = device(name, true);
  auto state = runUntilDone(first.cryptoState());
  // The two flags answer different questions: initialized tells whether the account has a crypto
  // identity at all, and connected whether this device shares in it. A new account has neither; a
  // second device sees the first flag true and the second false.
  EXPECT_FALSE(state.initialized);
  EXPECT_FALSE(state.connected);
  const std::string key = runUntilDone(first.createRecoveryKey());
  state = runUntilDone(first.cryptoState());
  EXPECT_TRUE(state.initialized);
  EXPECT_TRUE(state.connected);

  MatrixService& second = device(name, false);
  state = runUntilDone(second.cryptoState());
  EXPECT_TRUE(state.initialized);
  EXPECT_FALSE(state.connected);
  // Free text, nothing at all and half of the real key fail in different ways inside, but the user
  // must read the same message each time.
  for (std::string wrong : {std::string("pas une clé"), std::string(), key.substr(0, key.size() / 2)})
    EXPECT_EQ(authErrorOf(second.restoreWithRecoveryKey(wrong)), "Cette clé ne correspond pas à ton compte.") << wrong;
  // Spaces and line breaks around the key are ignored, as they easily come along when it is
  // pasted.
  runUntilDone(second.restoreWithRecoveryKey("\n  " + key + "  "));
  EXPECT_TRUE(runUntilDone(second.cryptoState()).connected);

  int asked = 0;
  second.onAskPassword = [&]() -> kit::Task<std::optional<std::string>> {
    ++asked;
    co_return std::nullopt;
  };
  const std::string newKey = runUntilDone(second.createRecoveryKey());
  EXPECT_NE(newKey, key);
  EXPECT_EQ(asked, 0);  // the kept password answered
  // The first device still holds the identity that was just replaced, so it is no longer connected
  // and would need the new key.
  EXPECT_FALSE(runUntilDone(first.cryptoState()).connected);
}

// A server that answers garbage: a clear error for the user (or an unexpected one the screen
// shows as such), never a crash, and never a half-open session.
TEST(SessionHostileServer, GarbageAnswersLeaveTheSessionLoggedOut) {
  // Opens 5000 arrays and closes none, which tests a JSON parser both for its depth and for an
  // unexpected end.
  std::string deep(5000, '[');
  // Most answers are sound HTTP with a body the client cannot use. The last two break the exchange
  // itself: one promises 400 bytes and sends only a few, the other closes without a word.
  const std::pair<const char*, std::string> answers[] = {
      {"not JSON", httpAnswer(200, "<html>bonjour</html>")},
      {"wrong types", httpAnswer(200, R"({"user_id": 5, "access_token": ["x"], "device_id": {}})")},
      {"no token", httpAnswer(200, R"({"user_id": "@a:localhost", "device_id": "D"})")},
      {"deep nesting", httpAnswer(200, deep)},
      {"invalid UTF-8", httpAnswer(200, "{\"user_id\": \"\xff\xfe\", \"access_token\": \"t\", \"device_id\": \"D\"}")},
      {"strange flows", httpAnswer(401, R"({"flows": "x", "session": 3, "completed": {}})")},
      {"flows of strange stages", httpAnswer(401, R"({"flows": [{"stages": [7, null]}], "session": "s"})")},
      {"error without text", httpAnswer(403, R"({"errcode": 12})")},
      {"truncated", "HTTP/1.1 200 OK\r\nContent-Length: 400\r\nConnection: close\r\n\r\n{\"user_id\""},
      {"empty answer", ""},
  };
  for (const auto& [what, answer] : answers) {
    SCOPED_TRACE(what);
    GarbageServer server(answer);
    MatrixService::Options options;
    options.config = SessionConfig{server.url(), "localhost", "https://dl.example", "1"};
    options.client.sendRetryWindow = std::chrono::milliseconds(0);
    auto s = MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), options);
    // Login comes first, then registration on the same service, so a failed attempt must also
    // leave the session fit for another.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string outcome;
      try {
        if (attempt == 0)
          runUntilDone(s->login("aline", kPassword));
        else
          runUntilDone(s->registerAccount("aline", kPassword, kCode));
        outcome = "succeeded";
      } catch (const AuthError& e) {
        outcome = e.message();
        EXPECT_FALSE(outcome.empty());
        // The text must not start with "M_": a server code belongs in the log, while the user
        // needs a sentence.
        EXPECT_NE(outcome.rfind("M_", 0), 0u) << "a bare error code";
      } catch (const std::exception& e) {
        outcome = std::string("unexpected: ") + e.what();
      }
      EXPECT_NE(outcome, "succeeded");
      EXPECT_FALSE(s->isLoggedIn()) << outcome;
      // Checked besides isLoggedIn(), since an answer that names a user but gives no token could
      // leave an id behind in the client.
      EXPECT_TRUE(s->client().userId().empty()) << outcome;
      // Checked for the login only, because a failed registration keeps the password.
      if (attempt == 0) {
        EXPECT_FALSE(s->hasKeptPassword()) << "a failed login forgets the password";
      }
      // With this variable set, the outcomes are printed for reading by eye; the checks stay the
      // same.
      if (std::getenv("BRELO_SHOW_OUTCOMES")) std::printf("%s: %s\n", what, outcome.c_str());
    }
  }
}
