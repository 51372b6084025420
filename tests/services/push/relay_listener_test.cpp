// The relay listener against the push relay stand-in, its back-off driven by the fake clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kit/clock.h"
#include "kit/main_loop.h"
#include "kit/soup.h"
#include "kit/task_scope.h"
#include "matrix/log.h"
#include "push_relay.h"
#include "services/push/relay_listener.h"

using namespace brelo;
using namespace std::chrono_literals;

namespace {

// Has the form PushService draws: "up" and 24 letters.
const std::string kTopic = "upAbCdEfGhIjKlMnOpQrStUvWx";

// Runs one listener against one relay. The network is real and moves with the main loop, while the
// listener's waits move only when a test advances the clock. A test therefore waits for an effect
// first, then advances.
class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    matrix::setLogSink([this](matrix::LogLevel level, const std::string& line) {
      if (level == matrix::LogLevel::Warning) warnings.push_back(line);
    });
    // Frequent keep-alive lines: the relay notices closed streams when it writes.
    standins::PushRelay::Options options;
    options.keepalive = 100ms;
    relay = standins::PushRelay::start(options);
    listener = std::make_shared<RelayListener>(
        relay->baseUrl(), kTopic,
        [this](std::string text) -> kit::Task<void> {
          received.push_back(text);
          co_return;
        },
        clock);
  }
  void TearDown() override {
    // The listener stops and its task ends before the relay goes away, so that the closing relay
    // is not taken for a failure. The log sink captures the fixture and is removed before it is
    // destroyed.
    listener->stop();
    scope.end();
    relay.reset();
    matrix::setLogSink(nullptr);
  }

  void start() {
    // The task holds its own shared pointer, so the listener lives as long as run() does.
    auto l = listener;
    scope.spawn(kit::taskFrom([l, this]() -> kit::Task<void> {
                  co_await l->run();
                  finished = true;
                }),
                "relais");
  }
  bool waitFor(const std::function<bool()>& done) { return kit::runUntil(done, 10000); }
  // Waits for an exact number of open streams as the relay counts them, so a leftover stream makes
  // it fail too.
  bool connected(std::size_t streams = 1) {
    return waitFor([&] { return relay->openStreams() == streams; });
  }
  // Posts a gateway request for this topic, as a homeserver does.
  void push(const std::string& eventId) {
    nlohmann::json body{{"notification",
                         {{"event_id", eventId},
                          {"room_id", "!salon:localhost"},
                          {"counts", {{"unread", 1}}},
                          {"devices", {{{"app_id", "fr.levarlette.app"}, {"pushkey", relay->baseUrl() + "/" + kTopic + "?up=1"}}}}}}};
    SoupSession* session = soup_session_new();
    auto answer = kit::runUntilDone(
        kit::sendRequest(session, kit::HttpRequest("POST", relay->gatewayUrl(), body.dump())));
    g_object_unref(session);
    // In a helper, ASSERT leaves only push and not the test that called it.
    ASSERT_EQ(answer.status, 200u) << answer.body;
    // An empty rejected list means the relay accepted the pushkey. A gateway answers 200 even when
    // it refuses one, so the status alone would not show it.
    EXPECT_EQ(nlohmann::json::parse(answer.body)["rejected"], nlohmann::json::array());
  }

  // Declared before the listener, which is given this clock, so that it is destroyed after it.
  kit::FakeClock clock;
  std::unique_ptr<standins::PushRelay> relay;
  std::shared_ptr<RelayListener> listener;
  std::vector<std::string> received, warnings;
  bool finished = false;
  kit::TaskScope scope;
};

}  // namespace

TEST_F(RelayFixture, BacksOffOnFailuresThenResumesAfterTheLastMessage) {
  // The next five stream requests get HTTP 500 and the sixth succeeds.
  relay->failStreams(5, 500);
  start();
  // Each failure names the wait that follows it; the wait runs on the kit's clock.
  const int waits[] = {2, 4, 8, 16, 32};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(waitFor([&] { return warnings.size() == static_cast<std::size_t>(i + 1); })) << i;
    EXPECT_NE(warnings[i].find("Relais injoignable, nouvel essai dans " + std::to_string(waits[i]) + " s"),
              std::string::npos)
        << warnings[i];
    EXPECT_NE(warnings[i].find("Relais : HTTP 500"), std::string::npos);
    // Nothing else may be due earlier, so the next timer is the wait itself. In the first round it
    // is 2 s: after 1999 ms there is still one request, and the last millisecond releases the
    // second.
    ASSERT_EQ(clock.nextDue(), clock.now() + std::chrono::seconds(waits[i]));
    clock.advance(std::chrono::seconds(waits[i]) - 1ms);
    EXPECT_EQ(relay->streamRequests().size(), static_cast<std::size_t>(i + 1));  // not a moment early
    clock.advance(1ms);
  }
  ASSERT_TRUE(connected());
  // Six requests are five failures and one success. Each has an empty resume point, since no
  // message had come yet.
  EXPECT_EQ(relay->streamRequests(), std::vector<std::string>(6, ""));

  push("$un");
  push("$deux");
  ASSERT_TRUE(waitFor([&] { return received.size() == 2; }));
  EXPECT_EQ(nlohmann::json::parse(received[1])["notification"]["event_id"], "$deux");
  ASSERT_TRUE(listener->lastId());

  // The relay ends the stream after a 200 answer: no warning, a new attempt after 2 s (the back-off
  // was reset by the connection), resuming after the last message received.
  std::string last = *listener->lastId();
  relay->closeStreams();
  ASSERT_TRUE(waitFor([&] { return clock.nextDue() == clock.now() + 2s; }));
  // Still the five from the failures, so the ended stream was not reported.
  EXPECT_EQ(warnings.size(), 5u);
  EXPECT_EQ(clock.nextDue(), clock.now() + 2s);
  push("$trois");  // arrives while the listener is away
  clock.advance(2s);
  ASSERT_TRUE(connected());
  // Asking from the last id makes the relay send what was posted meanwhile, which is how "$trois"
  // gets through.
  EXPECT_EQ(relay->streamRequests().back(), last);
  ASSERT_TRUE(waitFor([&] { return received.size() == 3; }));
  EXPECT_EQ(nlohmann::json::parse(received[2])["notification"]["event_id"], "$trois");
  EXPECT_EQ(listener->streamAddress(), relay->baseUrl() + "/" + kTopic + "/json?since=" + *listener->lastId());

  listener->stop();
  ASSERT_TRUE(waitFor([&] { return finished; }));
  // The relay sees the closed stream at its next keep-alive write, so the count drops a little
  // later.
  EXPECT_TRUE(waitFor([&] { return relay->openStreams() == 0; }));
}

TEST_F(RelayFixture, SkipsMalformedLinesAndFailsOnInvalidText) {
  start();
  ASSERT_TRUE(connected());
  // Lines that are skipped, one after the other; only message lines move the last id.
  const std::string skipped[] = {
      "pas du json",
      "    ",
      "",
      "[1, 2]",
      R"({"event":"keepalive","id":"k1"})",
      R"({"event":"open","id":"k2","message":"non"})",
      R"({"event":7,"id":"k3","message":"non"})",
      R"({"id":"k4","message":"non"})",
      std::string(100000, '[') + std::string(100000, ']'),
      R"({"event":"message","id":"k5","message":)",  // truncated
      R"({"event":"message","id":5,"message":["pas un texte"]})",
  };
  for (const auto& line : skipped) relay->sendRawLine(kTopic, line);
  // Lines are handled in order, so once this one arrives the skipped ones have been passed over
  // too. It has no id: its text is delivered, but lastId stays empty, which also shows that k1 to
  // k5 were not taken.
  relay->sendRawLine(kTopic, R"({"event":"message","message":"sans id"})");
  ASSERT_TRUE(waitFor([&] { return received.size() == 1; }));
  EXPECT_EQ(received[0], "sans id");
  EXPECT_FALSE(listener->lastId());
  relay->sendRawLine(kTopic, R"({"event":"message","id":"m-7"})");  // no message: only the id
  // Spaces around the object do not matter. Its arrival as the second text proves that m-7
  // delivered nothing.
  relay->sendRawLine(kTopic, R"(  {"event":"message","id":"m-8","message":"bonjour"}  )");
  ASSERT_TRUE(waitFor([&] { return received.size() == 2; }));
  EXPECT_EQ(received[1], "bonjour");
  EXPECT_EQ(listener->lastId(), "m-8");
  EXPECT_TRUE(warnings.empty());

  // Malformed UTF-8 ends the attempt, which is retried.
  relay->sendRawLine(kTopic, "{\"event\":\"message\",\"id\":\"m-9\",\"message\":\"\xc3\x28\"}");
  ASSERT_TRUE(waitFor([&] { return warnings.size() == 1; }));
  EXPECT_NE(warnings[0].find("UTF-8"), std::string::npos);
  // The broken message did not move the id, so the retry resumes from m-8.
  EXPECT_EQ(listener->lastId(), "m-8");
  clock.advance(2s);
  ASSERT_TRUE(waitFor([&] { return relay->streamRequests().size() == 2; }));
  EXPECT_EQ(relay->streamRequests().back(), "m-8");
}

TEST_F(RelayFixture, SilenceEndsTheAttempt) {
  start();
  ASSERT_TRUE(connected());
  // Once a line went through, the stream is being read.
  relay->sendRawLine(kTopic, R"({"event":"message","id":"a","message":"ping"})");
  ASSERT_TRUE(waitFor([&] { return received.size() == 1; }));
  clock.advance(119s);
  // Runs whatever is ready, so that a time limit set too short would show as a warning here.
  kit::runPending();
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  // 119 s and this one make the 120 s of silence after which the attempt is given up.
  clock.advance(1s);
  ASSERT_TRUE(waitFor([&] { return warnings.size() == 1; }));
  EXPECT_NE(warnings[0].find("nouvel essai dans 2 s"), std::string::npos);
  clock.advance(2s);
  ASSERT_TRUE(waitFor([&] { return relay->streamRequests().size() == 2; }));
}

TEST(PushRelayStandIn, TopicsOfPushkeys) {
  EXPECT_EQ(standins::PushRelay::topicOfPushkey("https://relais.example:8443/upAbc?up=1"), "upAbc");
  EXPECT_EQ(standins::PushRelay::topicOfPushkey("http://127.0.0.1:5/up_x-1?up=1"), "up_x-1");
  // The topic is what stands between the last slash and the question mark. Letters, digits, _ and
  // - are accepted; an empty topic, a dot or a percent sign gives the empty string.
  for (const char* bad : {"", "sans-barre", "https://r/?up=1", "https://r/a.b?up=1", "https://r/%2e%2e?up=1"})
    EXPECT_EQ(standins::PushRelay::topicOfPushkey(bad), "") << bad;
}

TEST(RelayListenerAlone, AnAnswerLaterThan30SecondsFailsTheAttempt) {
  // A relay that takes the connection and never answers.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves port 0, so the system picks a free one, and getsockname reads it
  // back for the base address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening is enough for the system to complete connections; accept is not called, so the
  // request gets no answer.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  std::vector<std::string> warnings;
  matrix::setLogSink([&](matrix::LogLevel level, const std::string& line) {
    if (level == matrix::LogLevel::Warning) warnings.push_back(line);
  });
  kit::FakeClock clock;
  // No message can come from this relay, so there is no handler to give.
  auto relay = std::make_shared<RelayListener>(base, kTopic, nullptr, clock);
  kit::TaskScope scope;
  scope.spawn(kit::taskFrom([relay]() -> kit::Task<void> { co_await relay->run(); }), "relais");
  // Gives the request real time to go out, so that its time limit is already running on the fake
  // clock before that is moved.
  kit::runUntil([] { return false; }, 100);
  clock.advance(std::chrono::seconds(29));
  kit::runPending();
  EXPECT_TRUE(warnings.empty());
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(kit::runUntil([&] { return warnings.size() == 1; }, 5000));
  // The reason after the colon tells this time limit from a refused connection, which would also
  // be retried after 2 s.
  EXPECT_NE(warnings[0].find("nouvel essai dans 2 s : délai dépassé"), std::string::npos) << warnings[0];
  relay->stop();
  scope.end();
  matrix::setLogSink(nullptr);
  ::close(listener);
}
