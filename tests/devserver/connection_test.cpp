// The devserver's connections under abuse: bodies past their route's limit (announced or chunked),
// idle and half-open connections, and running out of file descriptors.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "devserver.h"
#include "test_client.h"

namespace brelo::devserver::test {
namespace {

const std::string kToken = "sesame";
const std::string V3 = "/_matrix/client/v3";

// A plain TCP connection to the server, for what a well-behaved HTTP client never sends.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (_fd < 0 || connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect");
    }
  }
  ~RawConnection() {
    if (_fd >= 0) close(_fd);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // What arrives within `timeout`; stops at the end of the stream (closed = true) or when `until`
  // shows up.
  std::string read(std::chrono::milliseconds timeout, bool& closed, const std::string& until = "") {
    closed = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buffer[4096];
      ssize_t n = recv(_fd, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) {
        closed = true;
        break;
      }
      if (n < 0) break;  // timed out
      out.append(buffer, static_cast<std::size_t>(n));
      if (!until.empty() && out.find(until) != std::string::npos) break;
    }
    return out;
  }

 private:
  int _fd = -1;
};

class ConnectionTest : public ::testing::Test {
 protected:
  void start(Options options) {
    options.registrationTokens = {kToken};
    server = Server::start(options);
    client = std::make_unique<TestClient>(server->baseUrl());
  }
  Account user(const std::string& name) { return client->registerUser(name, name + "-pw", kToken); }

  std::unique_ptr<Server> server;
  std::unique_ptr<TestClient> client;
};

// Each route refuses a body past its limit with 413 M_TOO_LARGE, whether the size is announced or
// only found out while the body streams in; what fits still works.
TEST_F(ConnectionTest, BodiesPastTheirRouteLimitAreRefused) {
  Options options;
  options.maxUploadBytes = 100000;
  start(options);
  auto ana = user("ana");
  auto roomId = client->createRoom(ana, {{"preset", "public_chat"}});
  const std::string room = V3 + "/rooms/" + encode(roomId);
  const std::string me = V3 + "/user/" + encode(ana.userId);
  auto padded = [](std::size_t bytes) { return Json{{"body", std::string(bytes, 'a')}}.dump(); };
  struct Case {
    std::string method, path, body;
    int status;
  };
  const Case cases[] = {
      {"PUT", room + "/send/m.room.message/big", padded(70000), 413},
      {"PUT", room + "/send/m.room.message/fits", padded(60000), 200},
      // The body fits, the event with its envelope does not.
      {"PUT", room + "/send/m.room.message/edge", padded(65500), 413},
      {"PUT", room + "/state/m.room.topic/", padded(70000), 413},
      {"PUT", me + "/account_data/m.big", padded(10 * 1024 * 1024), 413},
      {"PUT", me + "/rooms/" + encode(roomId) + "/account_data/m.big", padded(70000), 413},
      {"POST", V3 + "/login", padded(100000), 413},
      {"POST", V3 + "/keys/upload", padded(9 * 1024 * 1024), 413},
      {"POST", "/_matrix/media/v3/upload", std::string(100001, 'x'), 413},
      {"POST", "/_matrix/media/v3/upload", std::string(100000, 'x'), 200},
  };
  for (const auto& c : cases) {
    auto answer = client->raw(c.method, c.path, c.body, "application/json", ana.token);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << " " << c.body.size() << ": "
                                       << answer.raw.substr(0, 200);
    if (c.status == 413) EXPECT_EQ(answer.errcode(), "M_TOO_LARGE") << c.path;
  }

  // A chunked body gives no size up front: it is refused once past the limit, even unauthenticated.
  RawConnection raw(server->port());
  std::string request = "POST /_matrix/client/v3/login HTTP/1.1\r\nHost: localhost\r\n"
                        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(16384, ' ');
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  for (int i = 0; i < 8; ++i) request += size + chunk + "\r\n";
  request += "0\r\n\r\n";
  ASSERT_TRUE(raw.write(request));
  bool closed = false;
  const std::string answer = raw.read(std::chrono::seconds(10), closed, "M_TOO_LARGE");
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  EXPECT_EQ(client->call("GET", "/_matrix/client/versions").status, 200);
}

// A connection silent for the idle time-out is closed, between requests or halfway through one;
// a long poll holds its connection past the time-out and still gets its answer.
TEST_F(ConnectionTest, IdleAndHalfOpenConnectionsAreClosed) {
  Options options;
  options.idleTimeout = std::chrono::seconds(1);
  start(options);
  struct Case {
    const char* what;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing sent", ""},
      {"half the headers", "GET /_matrix/client/versions HTTP/1.1\r\nHost: local"},
      {"half a body", "POST /_matrix/client/v3/login HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{\"ty"},
      {"kept alive after an answer", "GET /_matrix/client/versions HTTP/1.1\r\nHost: localhost\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawConnection raw(server->port());
    ASSERT_TRUE(raw.write(c.sent));
    bool closed = false;
    const auto started = std::chrono::steady_clock::now();
    raw.read(std::chrono::seconds(8), closed);
    EXPECT_TRUE(closed) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6)) << c.what;
  }
  auto ana = user("ana");
  const std::string since = client->sync(ana)["next_batch"];
  auto poll = client->call("GET", V3 + "/sync?timeout=2500&since=" + since, nullptr, ana.token);
  EXPECT_EQ(poll.status, 200) << poll.raw;
}

std::size_t openDescriptors() {
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

// A kept-alive connection that its client closes after one answer gives its descriptor back at once,
// without waiting for the idle sweep.
TEST_F(ConnectionTest, ConnectionsClosedByTheirClientFreeTheirDescriptors) {
  start(Options{});
  const std::string request = "GET /_matrix/client/versions HTTP/1.1\r\nHost: localhost\r\n\r\n";
  auto once = [&] {
    RawConnection raw(server->port());
    ASSERT_TRUE(raw.write(request));
    bool closed = false;
    const std::string answer = raw.read(std::chrono::seconds(5), closed, "}");
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  };
  once();  // whatever the first connection sets up for good
  auto settled = [](std::size_t target) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (openDescriptors() > target && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return openDescriptors();
  };
  const std::size_t baseline = settled(0);
  for (int i = 0; i < 50; ++i) once();
  EXPECT_LE(settled(baseline), baseline);
}

// Running out of file descriptors only pauses accepting: once descriptors are free again, the
// server answers new connections.
TEST_F(ConnectionTest, AcceptsAgainAfterRunningOutOfDescriptors) {
  start(Options{});
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit lowered = original;
  lowered.rlim_cur = openDescriptors() + 40;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> hogs;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connections the server must accept, each taking one descriptor on both sides, until none is left;
  // then hold every descriptor for a while, so the server's accepts fail.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  while (std::chrono::steady_clock::now() < until) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      continue;
    }
    hogs.push_back(fd);
  }
  for (int fd : hogs) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
  EXPECT_GT(hogs.size(), 10u);
  // The answer may wait for the server to notice; it must come.
  auto answer = std::async(std::launch::async, [&] {
    TestClient fresh(server->baseUrl());
    return fresh.call("GET", "/_matrix/client/versions").status;
  });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(answer.get(), 200);
}

}  // namespace
}  // namespace brelo::devserver::test
