/*
 * Builds events along three routes, a JSON tree as a sync answer carries it, a stored text and a
 * local echo not yet known to the server, and checks what can be read from them afterwards. The
 * refusal tests feed malformed or hostile input and expect an empty result rather than an
 * exception. The others follow relations, reply fallbacks, redaction and the identity of an echo,
 * and pin that copies share one text and one lazily read tree, even across threads. Each test
 * makes its own events, so their order does not matter.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>
#include <vector>

#include "matrix/event.h"

using namespace brelo::matrix;
using nlohmann::json;

TEST(MatrixEvent, RefusesMalformedEvents) {
  // From the third row on, each event has a single fault, so a failure points at one check: a
  // number as type, no time, an empty id, then content, state_key or unsigned of the wrong kind.
  // Keep new rows otherwise valid, or they may be refused for another reason.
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
  // The replace handler keeps dump from throwing on invalid UTF-8 while a failure is being
  // reported.
  for (const auto& raw : bad) EXPECT_FALSE(Event::parse(raw)) << raw.dump(-1, ' ', false, json::error_handler_t::replace);
  // parseBasic gets no id, sender or time here, and must still refuse a hole inside the content.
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
  // The test must stop here on failure: the lines below dereference the optional.
  ASSERT_TRUE(e);
  EXPECT_EQ(e->roomId(), "!room:s");
  // The content names no msgtype, so m.text is what the accessor falls back to.
  EXPECT_EQ(e->msgtype(), "m.text");
  EXPECT_EQ(e->inReplyTo(), "$q");
  // The two leading lines that start with "> " and the blank line after them are dropped, leaving
  // "answer".
  EXPECT_EQ(e->bodyWithoutReplyFallback(), "answer");
  // A reply sits under m.in_reply_to without a rel_type, so it does not count as a relation type.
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
  // Here the target id is read from inside content.
  EXPECT_EQ(redaction->redacts(), "$m");
  auto r = member->redactedBy(*redaction);
  EXPECT_TRUE(r.isRedacted());
  // The display name goes but the membership stays: without it, a redacted member event would no
  // longer tell who is in the room.
  EXPECT_EQ(r.content(), json({{"membership", "join"}}));
  EXPECT_EQ(r.stateKey(), "@a:s");
}

TEST(MatrixEvent, LocalEchoCarriesItsTransactionId) {
  auto e = Event::localEcho("!r:s", "@a:s", "m.room.message", json{{"body", "hi"}, {"msgtype", "m.text"}}, "tx1", 99);
  // Until the server gives an id, the transaction id stands in as the event id.
  EXPECT_EQ(e.eventId(), "tx1");
  EXPECT_EQ(e.transactionId(), "tx1");
  EXPECT_EQ(e.status(), SendStatus::Sending);
  EXPECT_EQ(e.originServerTs(), 99);
}

TEST(MatrixEvent, KeepsTheTextItCameAsAndReadsItsTreeOnDemand) {
  // As the store gives it back: spacing, member order and escapes are the writer's, and stay.
  const std::string stored =
      R"({ "type":"m.reaction","event_id":"$b", "sender":"@a:s","origin_server_ts":7,)"
      R"("content":{"m.relates_to":{"rel_type":"m.annotation","event_id":"$\u0074\"q","key":"caf\u00e9"}},)"
      R"("unsigned":{"transaction_id":"tx\\9"}})";
  auto e = Event::fromText(stored, "!r:s");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), stored);
  EXPECT_EQ(e->roomId(), "!r:s");
  EXPECT_EQ(e->relationType(), "m.annotation");
  // Values written with escapes are read from the tree.
  EXPECT_EQ(e->relationTarget(), "$t\"q");
  EXPECT_EQ(e->annotationKey(), "café");
  // The stored JSON holds two backslashes, which decode to one: tx\9.
  EXPECT_EQ(e->transactionId(), "tx\\9");
  EXPECT_EQ(e->raw()["room_id"], "!r:s");

  // From a sync answer: the text is the event without the room id the timeline leaves out, the
  // tree has it.
  json fromSync = {{"event_id", "$c"}, {"type", "m.room.message"}, {"sender", "@a:s"}, {"origin_server_ts", 8},
                   {"content", {{"body", "salut"}}}};
  auto s = Event::parse(fromSync, "!r:s");
  ASSERT_TRUE(s);
  // Compared as trees, so member order is left open; a room_id added to the text would fail here.
  EXPECT_EQ(json::parse(s->text()), fromSync);
  json withRoom = fromSync;
  withRoom["room_id"] = "!r:s";
  EXPECT_EQ(s->raw(), withRoom);
  EXPECT_EQ(s->body(), "salut");
}

TEST(MatrixEvent, StoredTextsGoThroughTheBoundedReader) {
  // The closing brace is left off so that each row can add a member and close the object itself.
  const std::string ok = R"({"type":"m.room.message","event_id":"$a","sender":"@a:s","origin_server_ts":1)";
  // The rows cover nesting too deep at the top and inside content, a number beyond a double
  // (1e400), valid JSON that is no object, and a time of 2^64 - 1, which fits an unsigned 64-bit
  // integer but not a signed one.
  const std::string bad[] = {
      std::string(100000, '[') + std::string(100000, ']'),
      ok + R"(,"content":)" + std::string(200, '[') + std::string(200, ']') + "}",
      ok,  // truncated
      ok + R"(,"content":{"body":"\xff"}})",
      ok + R"(,"content":{"n":1e400}})",
      R"("just text")",
      R"({"type":"m.room.message","event_id":"$a","sender":"@a:s","origin_server_ts":18446744073709551615})",
      "",
  };
  // The message is cut to 80 characters because the first row alone is 200,000 long.
  for (const auto& text : bad) EXPECT_FALSE(Event::fromText(text, "!r:s")) << text.substr(0, 80);
  // The same prefix, once closed, is accepted, which shows that the rows above fail for what they
  // add and that content may be absent.
  EXPECT_TRUE(Event::fromText(ok + "}", "!r:s"));
}

TEST(MatrixEvent, CopiesShareTheEventAndItsNames) {
  auto a = Event::parse(json{{"event_id", "$a"}, {"type", "m.room.message"}, {"sender", "@ana:s"},
                             {"origin_server_ts", 1}, {"content", {{"body", "a"}}}},
                        "!room:s");
  auto b = Event::parse(json{{"event_id", "$b"}, {"type", "m.room.message"}, {"sender", "@ana:s"},
                             {"origin_server_ts", 2}, {"content", {{"body", "b"}}}},
                        "!room:s");
  ASSERT_TRUE(a && b);
  // One copy of a room id, sender or type, whatever the number of events naming it.
  EXPECT_EQ(&a->roomId(), &b->roomId());
  // Addresses are compared, not values: equal strings stored apart would fail, as would accessors
  // returning by value.
  EXPECT_EQ(&a->sender(), &b->sender());
  EXPECT_EQ(&a->type(), &b->type());

  Event copy = *a;
  EXPECT_EQ(copy.text().data(), a->text().data());
  Event moved = std::move(copy);
  EXPECT_EQ(moved.eventId(), "$a");
  EXPECT_EQ(copy.eventId(), "$a");  // NOLINT(bugprone-use-after-move): a moved-from event stays readable

  // The tree is read once, by whichever thread asks first; every copy then sees that one.
  std::vector<const json*> seen(4);
  std::vector<std::thread> threads;
  // Each thread writes its own slot, so the vector needs no lock; i is captured by value because
  // the loop goes on changing it.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &moved.content(); });
  for (auto& t : threads) t.join();
  // The threads asked the moved copy, yet the original gives the same address: the tree belongs to
  // the shared event, not to one handle.
  for (const json* p : seen) EXPECT_EQ(p, &a->content());
  EXPECT_EQ(a->content()["body"], "a");
}

TEST(MatrixEvent, ASentEchoKeepsItsServerIdThroughARedaction) {
  auto echo = Event::localEcho("!r:s", "@a:s", "m.room.message", json{{"body", "hi"}}, "tx1", 5);
  // Gives the echo its server id, the one the redaction below names; the status is left as it was,
  // hence Sending further down.
  echo.setEventId("$srv");
  auto redaction = Event::parse(json{{"event_id", "$x"}, {"type", "m.room.redaction"}, {"sender", "@a:s"},
                                     {"origin_server_ts", 6}, {"redacts", "$srv"}},
                                "!r:s");
  ASSERT_TRUE(redaction);
  EXPECT_EQ(redaction->redacts(), "$srv");  // the top-level form of older room versions
  auto r = echo.redactedBy(*redaction);
  EXPECT_EQ(r.eventId(), "$srv");
  EXPECT_EQ(r.transactionId(), "tx1");
  EXPECT_EQ(r.status(), SendStatus::Sending);
  EXPECT_TRUE(r.isRedacted());
  // A message keeps none of its content once redacted, and what remains is an empty object, not
  // null.
  EXPECT_EQ(r.content(), json::object());
  // The redaction itself is kept in the unsigned data, so a reader can still find which event
  // removed the content.
  EXPECT_EQ(r.unsignedData()["redacted_because"]["event_id"], "$x");
}
