#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "matrix/event.h"

using namespace brelo::matrix;
using nlohmann::json;

TEST(MatrixEvent, RefusesMalformedEvents) {
  const json bad[] = {
      json::array(),
      json{{"type", "m.room.message"}},
      json{{"event_id", "$a"}, {"type", 5}, {"sender", "@a:s"}, {"origin_server_ts", 1}},
      json{{"event_id", "$a"}, {"type", "m.room.message"}, {"sender", "@a:s"}},
      json{{"event_id", ""}, {"type", "m.room.message"}, {"sender", "@a:s"}, {"origin_server_ts", 1}},
      json{{"event_id", "$a"}, {"type", "m.room.message"}, {"sender", "@a:s"}, {"origin_server_ts", 1},
           {"content", "text"}},
      json{{"event_id", "$a"}, {"type", "m.room.member"}, {"sender", "@a:s"}, {"origin_server_ts", 1},
           {"state_key", 3}},
      json{{"event_id", "$a"}, {"type", "m.room.message"}, {"sender", "@a:s"}, {"origin_server_ts", 1},
           {"unsigned", 3}},
      // Times no integer holds.
      json{{"event_id", "$a"}, {"type", "m.room.message"}, {"sender", "@a:s"}, {"origin_server_ts", 1e300}},
      json{{"event_id", "$a"}, {"type", "m.room.message"}, {"sender", "@a:s"},
           {"origin_server_ts", 18446744073709551615ull}},
      // A hole left by the bounded reader, anywhere in the event.
      json{{"event_id", "$a"}, {"type", "m.room.message"}, {"sender", "@a:s"}, {"origin_server_ts", 1},
           {"content", {{"body", json(json::value_t::discarded)}}}},
      json{{"event_id", "$a"}, {"type", "m.room.message"}, {"sender", "@a:s"}, {"origin_server_ts", 1},
           {"unsigned", {{"x", {1, json(json::value_t::discarded)}}}}},
  };
  for (const auto& raw : bad) EXPECT_FALSE(Event::parse(raw)) << raw.dump(-1, ' ', false, json::error_handler_t::replace);
  EXPECT_FALSE(Event::parseBasic(json{{"type", "m.direct"}, {"content", {{"k", json(json::value_t::discarded)}}}}));
}

TEST(MatrixEvent, ReadsRelationsRepliesAndFallbacks) {
  auto e = Event::parse(json{{"event_id", "$r"},
                             {"type", "m.room.message"},
                             {"sender", "@b:s"},
                             {"origin_server_ts", 5},
                             {"content",
                              {{"body", "> <@a:s> hello\n> there\n\nanswer"},
                               {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$q"}}}}}}}},
                        "!room:s");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->roomId(), "!room:s");
  EXPECT_EQ(e->msgtype(), "m.text");
  EXPECT_EQ(e->inReplyTo(), "$q");
  EXPECT_EQ(e->bodyWithoutReplyFallback(), "answer");
  EXPECT_EQ(e->relationType(), "");
  EXPECT_EQ(e->status(), SendStatus::Synced);
}

TEST(MatrixEvent, RedactionKeepsOnlyWhatTheServerKeeps) {
  auto member = Event::parse(json{{"event_id", "$m"},
                                  {"type", "m.room.member"},
                                  {"state_key", "@a:s"},
                                  {"sender", "@a:s"},
                                  {"origin_server_ts", 1},
                                  {"content", {{"membership", "join"}, {"displayname", "Ana"}}}});
  auto redaction = Event::parse(json{{"event_id", "$x"},
                                     {"type", "m.room.redaction"},
                                     {"sender", "@a:s"},
                                     {"origin_server_ts", 2},
                                     {"content", {{"redacts", "$m"}}}});
  ASSERT_TRUE(member && redaction);
  EXPECT_EQ(redaction->redacts(), "$m");
  auto r = member->redactedBy(*redaction);
  EXPECT_TRUE(r.isRedacted());
  EXPECT_EQ(r.content(), json({{"membership", "join"}}));
  EXPECT_EQ(r.stateKey(), "@a:s");
}

TEST(MatrixEvent, LocalEchoCarriesItsTransactionId) {
  auto e = Event::localEcho("!r:s", "@a:s", "m.room.message", json{{"body", "hi"}, {"msgtype", "m.text"}}, "tx1", 99);
  EXPECT_EQ(e.eventId(), "tx1");
  EXPECT_EQ(e.transactionId(), "tx1");
  EXPECT_EQ(e.status(), SendStatus::Sending);
  EXPECT_EQ(e.originServerTs(), 99);
}
