// Which events lack their room key, and how often their keys are asked for again: once per room
// and session an hour, unless the user insists.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/clock.h"
#include "matrix/crypto/crypto_session.h"
#include "matrix/log.h"
#include "services/keys/sealed_keys.h"

using namespace brelo;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Hand-made Matrix events go through two stages: first a check of which ones are waiting for a
// room key, then requests sent to an asker that records every call. The request tests share a
// fixture with a fake clock and a captured log, so the hourly limit and the log lines can be
// checked without waiting. Past requests are remembered in static state, which is why the fixture
// clears it around each test. A null record leaves the event with no decryption record at all, as
// if decryption had never been tried.
json sealedJson(const std::string& id, const std::string& session, const json& record = {{"error", "MISSING_SESSION"}}) {
  json content = {{"algorithm", "m.megolm.v1.aes-sha2"},
                  {"ciphertext", "AwgA"},
                  {"device_id", "ANAPC"},
                  {"sender_key", "clé-" + session},
                  {"session_id", session}};
  json raw = {{"type", "m.room.encrypted"}, {"event_id", id},       {"sender", "@ana:brelo.test"},
              {"origin_server_ts", 1000},   {"content", content}};
  if (!record.is_null()) raw["unsigned"][matrix::crypto::kE2eeRecord] = record;
  return raw;
}

// The result of parse is dereferenced unchecked, so the JSON must be a valid event. The room given
// here differs from the "!salon" the tests pass to request(), which shows that the asked room
// comes from that argument and not from the event.
matrix::Event event(const json& raw) { return *matrix::Event::parse(raw, "!salon:brelo.test"); }

matrix::Event sealed(const std::string& id, const std::string& session) { return event(sealedJson(id, session)); }

struct Ask {
  std::string roomId;
  MissingKey key;
  std::string eventId;
};

class RecordingAsker : public SealedKeys::Asker {
 public:
  bool ready() override { return isReady; }
  void ask(const std::string& roomId, const MissingKey& key, const matrix::Event& event) override {
    // Recorded before the throw, so attempts that fail are counted in asks too.
    asks.push_back({roomId, key, event.eventId()});
    if (failWith) throw std::runtime_error(*failWith);
  }
  bool isReady = true;
  std::optional<std::string> failWith;
  std::vector<Ask> asks;
};

class SealedKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The request memory outlives a fixture; without this, a session asked for in one test would
    // be held back for an hour in the next.
    SealedKeys::forgetRequests();
    matrix::setLogSink([this](matrix::LogLevel level, const std::string& line) { logs.emplace_back(level, line); });
  }
  void TearDown() override {
    // The sink captures this fixture, so it must be removed before logs is destroyed.
    matrix::setLogSink(nullptr);
    SealedKeys::forgetRequests();
  }
  // Declared before useClock, which is built from it and must be destroyed first.
  kit::FakeClock clock;
  kit::ClockOverride useClock{clock};
  RecordingAsker asker;
  std::vector<std::pair<matrix::LogLevel, std::string>> logs;
};

// A key counts as missing when an encrypted event carries an object record whose error is
// MISSING_SESSION or UNKNOWN_INDEX, and its session id and sender key are usable text. Other
// errors, such as REPLAY, would not be cured by getting the key again.
TEST(SealedKeysMissing, OnlyEventsKeptForWantOfTheirKey) {
  // Both helpers take the JSON by value, so good stays intact for the cases that follow.
  auto without = [](json raw, const char* key) {
    raw["content"].erase(key);
    return raw;
  };
  auto with = [](json raw, const char* key, json value) {
    raw["content"][key] = std::move(value);
    return raw;
  };
  const json good = sealedJson("$a", "S1");
  json decrypted = {{"type", "m.room.message"},
                    {"event_id", "$d"},
                    {"sender", "@ana:brelo.test"},
                    {"origin_server_ts", 1},
                    {"content", {{"msgtype", "m.text"}, {"body", "bonjour"}}},
                    {"unsigned", {{matrix::crypto::kE2eeRecord, {{"session_id", "S1"}, {"verified", true}}}}}};
  json otherType = good;
  otherType["type"] = "m.room.message";
  json recordNotObject = good;
  recordNotObject["unsigned"][matrix::crypto::kE2eeRecord] = "MISSING_SESSION";

  const std::vector<std::tuple<const char*, json, std::optional<MissingKey>>> cases = {
      {"unknown session", good, MissingKey{"clé-S1", "S1"}},
      {"known from a later index", sealedJson("$b", "S2", {{"error", "UNKNOWN_INDEX"}, {"session_id", "S2"}}),
       MissingKey{"clé-S2", "S2"}},
      {"replayed index", sealedJson("$c", "S3", {{"error", "REPLAY"}}), std::nullopt},
      {"payload of another room", sealedJson("$c", "S3", {{"error", "WRONG_ROOM"}}), std::nullopt},
      {"never tried here", sealedJson("$c", "S3", nullptr), std::nullopt},
      {"record without an error", sealedJson("$c", "S3", json::object()), std::nullopt},
      {"record of another type", recordNotObject, std::nullopt},
      {"decrypted", decrypted, std::nullopt},
      {"not an encrypted event", otherType, std::nullopt},
      {"no sender key", without(good, "sender_key"), std::nullopt},
      {"no session id", without(good, "session_id"), std::nullopt},
      {"session id not text", with(good, "session_id", 42), std::nullopt},
      {"sender key not text", with(good, "sender_key", json::array()), std::nullopt},
      {"empty session id", with(good, "session_id", ""), std::nullopt},
  };
  std::vector<matrix::Event> all;
  // Counted from the table itself: two of its rows carry a key, so count() must give 2 for the
  // whole list.
  int expected = 0;
  for (const auto& [name, raw, key] : cases) {
    auto e = event(raw);
    EXPECT_EQ(SealedKeys::missingKey(e), key) << name;
    all.push_back(e);
    if (key) ++expected;
  }
  EXPECT_EQ(SealedKeys::count(all), expected);
  EXPECT_EQ(SealedKeys::count({}), 0);
}

TEST_F(SealedKeysTest, EachSessionIsAskedOnceWithItsLastEvent) {
  std::vector<matrix::Event> events = {sealed("$1", "S1"), sealed("$2", "S2"), sealed("$3", "S1"),
                                       event(sealedJson("$4", "S3", {{"error", "REPLAY"}}))};
  // count() counts events, request() counts sessions: $1, $2 and $3 make 3 sealed events but 2
  // sessions, and the replayed $4 adds to neither.
  EXPECT_EQ(SealedKeys::count(events), 3);
  EXPECT_EQ(SealedKeys::request(asker, "!salon", events), 2);
  ASSERT_EQ(asker.asks.size(), 2u);
  EXPECT_EQ(asker.asks[0].key, (MissingKey{"clé-S1", "S1"}));
  // S1 is met in $1 and again in $3; the later event is the one handed to the asker.
  EXPECT_EQ(asker.asks[0].eventId, "$3");
  EXPECT_EQ(asker.asks[0].roomId, "!salon");
  EXPECT_EQ(asker.asks[1].key.sessionId, "S2");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].first, matrix::LogLevel::Info);
  EXPECT_EQ(logs[0].second, "[Clés] 2 clé(s) de missives scellées redemandée(s)");
}

// The clock runs 0, 59, 118, 119 minutes. The forced request at 59 restarts the hour, so 118 is
// still too early although almost two hours have passed since the first, and 119 is exactly 60
// minutes later and goes through.
TEST_F(SealedKeysTest, AKeyIsAskedAtMostOnceAnHourPerRoomUnlessForced) {
  std::vector<matrix::Event> events = {sealed("$1", "S1")};
  EXPECT_EQ(SealedKeys::request(asker, "!salon", events), 1);
  clock.advance(59min);
  // Drops the line of the first request, so the check below proves that a held-back request logs
  // nothing.
  logs.clear();
  EXPECT_EQ(SealedKeys::request(asker, "!salon", events), 0);
  EXPECT_TRUE(logs.empty());
  // The same session in another room is its own key.
  EXPECT_EQ(SealedKeys::request(asker, "!ailleurs", events), 1);
  // Forced: asked again, and the hour starts again.
  EXPECT_EQ(SealedKeys::request(asker, "!salon", events, true), 1);
  clock.advance(59min);
  EXPECT_EQ(SealedKeys::request(asker, "!salon", events), 0);
  clock.advance(1min);
  EXPECT_EQ(SealedKeys::request(asker, "!salon", events), 1);
  // The first request, the other room, the forced one and the one after a full hour; held-back
  // calls never reach the asker.
  EXPECT_EQ(asker.asks.size(), 4u);
  // A new process asks everything again at once.
  SealedKeys::forgetRequests();
  EXPECT_EQ(SealedKeys::request(asker, "!salon", events), 1);
}

TEST_F(SealedKeysTest, NothingWithoutEncryptionAndFailuresAreOnlyLogged) {
  asker.isReady = false;
  // Forcing lifts the hourly limit but not the need for a ready asker.
  EXPECT_EQ(SealedKeys::request(asker, "!salon", {sealed("$1", "S1")}, true), 0);
  EXPECT_TRUE(asker.asks.empty());
  EXPECT_TRUE(logs.empty());

  asker.isReady = true;
  asker.failWith = "hors ligne";
  // S1 goes through unforced right after the refused call, so a call made while not ready does not
  // start the hour. A throw on S1 does not stop S2, and both count in the result although neither
  // was sent.
  EXPECT_EQ(SealedKeys::request(asker, "!salon", {sealed("$1", "S1"), sealed("$2", "S2")}), 2);
  EXPECT_EQ(asker.asks.size(), 2u);
  // One warning for each failure, then the summary line last.
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].first, matrix::LogLevel::Warning);
  EXPECT_EQ(logs[0].second, "[Clés] Demande de clé pas envoyée : hors ligne");
  EXPECT_EQ(logs[2].second, "[Clés] 2 clé(s) de missives scellées redemandée(s)");
}

}  // namespace
