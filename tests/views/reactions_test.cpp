// Reactions without a display: the rule that turns a missive's annotations into what is shown
// (one counted reaction per member, names, order, mine), hostile annotations arriving by a sync,
// and the change of my reaction against a scripted homeserver (the requests it makes, in order,
// and what a failure leaves).
#include "views/reactions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/clock.h"
#include "kit/main_loop.h"
#include "matrix/client.h"
#include "matrix/log.h"
#include "matrix/room.h"
#include "matrix/store.h"
#include "scripted_server.h"

namespace brelo {
namespace {

using matrix::testing::ScriptedAnswer;
using matrix::testing::ScriptedRequest;
using matrix::testing::ScriptedServer;
using nlohmann::json;

// The user every test looks from: an event with this sender is mine.
const char* kMe = "@me:s";
const char* kRoom = "!r:s";
const char* kMissive = "$missive";

// Builds a raw m.reaction event. Later tests damage single fields of it, so it stays json until it
// is parsed or synced. The target can be changed to point at another missive.
json annotation(const std::string& id, const std::string& sender, const std::string& key, std::int64_t ts,
                const std::string& target = kMissive) {
  return {{"event_id", id}, {"type", "m.reaction"}, {"sender", sender}, {"origin_server_ts", ts},
          {"content", {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", target}, {"key", key}}}}}};
}
// A reaction after its redaction: sender and time remain, while the key and the target are gone
// with the content. Such an event can no longer be tied to a missive.
json redactedAnnotation(const std::string& id, const std::string& sender, std::int64_t ts) {
  json e = annotation(id, sender, "👍", ts);
  e["content"] = json::object();  // what the redaction algorithm leaves
  e["unsigned"] = {{"redacted_because", {{"type", "m.room.redaction"}, {"sender", sender}, {"redacts", id}}}};
  return e;
}
// Its time of 10 is earlier than that of the annotations aimed at it in the summary tests.
json missive() {
  return {{"event_id", kMissive}, {"type", "m.room.message"}, {"sender", "@ana:s"}, {"origin_server_ts", 10},
          {"content", {{"msgtype", "m.text"}, {"body", "On part samedi ?"}}}};
}
// The state key equals the sender, as for a member who joined, and the user id in the event id
// keeps the ids of several members apart.
json member(const std::string& user, const std::string& name) {
  return {{"event_id", "$m" + user}, {"type", "m.room.member"}, {"sender", user}, {"state_key", user},
          {"origin_server_ts", 1}, {"content", {{"membership", "join"}, {"displayname", name}}}};
}

// For fixtures that must be well formed. Hostile events go through a sync instead, where a refusal
// is part of what is tested.
matrix::Event parsed(const json& raw) {
  auto e = matrix::Event::parse(raw, kRoom);
  if (!e) throw std::runtime_error("fixture refused: " + raw.dump());
  return *e;
}

// A room with Ana, Bo and Céline named, me unnamed, the missive and `annotations` as live events.
struct Fixture {
  matrix::Room room{kRoom, kMe};
  matrix::Event event = parsed(missive());
  explicit Fixture(const std::vector<json>& annotations) {
    for (const auto& [user, name] : {std::pair{"@ana:s", "Ana"}, {"@bo:s", "Bo"}, {"@celine:s", "Céline"}})
      room.setState(parsed(member(user, name)));
    // The missive comes first, so it is in the timeline before the annotations that point at it.
    std::vector<matrix::Event> events{event};
    for (const json& a : annotations) events.push_back(parsed(a));
    room.timeline().appendLive(events, false, "");
  }
};

// The summaries as text, for one-line comparisons: "key:name,name[*]" per summary, "*" when mine.
std::string shown(const std::vector<ReactionSummary>& summaries) {
  std::string out;
  for (const auto& s : summaries) {
    if (!out.empty()) out += " ";
    // A key over 32 bytes is printed as its length, which keeps a failure with a 60000 byte key
    // readable.
    out += (s.key.size() > 32 ? "<" + std::to_string(s.key.size()) + " octets>" : s.key) + ":";
    for (std::size_t i = 0; i < s.names.size(); ++i) out += (i ? "," : "") + s.names[i];
    if (s.mine) out += "*";
  }
  return out;
}

// Each row gives raw annotations and the summaries expected from them. For each sender the latest
// valid reaction is counted, then the counted ones are grouped by key. In the chip order row, Bo's
// 😮 at 100 gives way to his 👍 at 400, so 👍 starts at Ana's 200 and comes before 😮, which starts at
// Céline's 300.
TEST(Reactions, OneCountedReactionPerMemberGroupedByKey) {
  struct Case {
    const char* what;
    // The order in this list is the timeline order, which a row can set against the server times:
    // ❤️ at 300 wins although 👍 at 200 follows it.
    std::vector<json> annotations;
    std::string expected;
  } cases[] = {
      {"nothing", {}, ""},
      {"one member", {annotation("$1", "@bo:s", "👍", 100)}, "👍:Bo"},
      {"two members on one key", {annotation("$1", "@bo:s", "👍", 100), annotation("$2", "@ana:s", "👍", 200)}, "👍:Bo,Ana"},
      {"👍 then ❤️ counts once, under ❤️",
       {annotation("$1", "@bo:s", "👍", 100), annotation("$2", "@bo:s", "❤️", 200)}, "❤️:Bo"},
      {"the latest by server time, whatever the timeline order",
       {annotation("$1", "@bo:s", "❤️", 300), annotation("$2", "@bo:s", "👍", 200)}, "❤️:Bo"},
      {"a redacted one counts for nobody and uncovers nothing",
       {annotation("$1", "@bo:s", "👍", 100), redactedAnnotation("$2", "@bo:s", 200), annotation("$3", "@ana:s", "😂", 300)},
       "👍:Bo 😂:Ana"},
      {"an empty key counts for nobody",
       {annotation("$1", "@bo:s", "👍", 100), annotation("$2", "@bo:s", "", 200)}, "👍:Bo"},
      {"chips in the order of each key's oldest counted reaction",
       {annotation("$1", "@bo:s", "😮", 100), annotation("$2", "@ana:s", "👍", 200), annotation("$3", "@celine:s", "😮", 300),
        annotation("$4", "@bo:s", "👍", 400)},
       "👍:Ana,Bo 😮:Céline"},
      {"names in the time order of the counted reactions",
       {annotation("$1", "@celine:s", "🔥", 100), annotation("$2", "@ana:s", "🔥", 50)}, "🔥:Ana,Céline"},
      {"mine, with the member rule's fallback name",
       {annotation("$1", kMe, "👍", 100), annotation("$2", "@bo:s", "👍", 200)}, "👍:Me,Bo*"},
      {"mine moved to ❤️ leaves 👍 to the others",
       {annotation("$1", kMe, "👍", 100), annotation("$2", "@bo:s", "👍", 200), annotation("$3", kMe, "❤️", 300)},
       "👍:Bo ❤️:Me*"},
      {"annotations of another missive are not these",
       {annotation("$1", "@bo:s", "👍", 100, "$autre"), annotation("$2", "@ana:s", "😂", 100)}, "😂:Ana"},
  };
  for (const Case& c : cases) {
    // A new room for each row, since the rows use the same event ids again.
    Fixture f(c.annotations);
    const auto summaries = reactionsOf(f.event, f.room);
    EXPECT_EQ(shown(summaries), c.expected) << c.what;
  }
}

TEST(Reactions, MineIsMyCountedEventAndMyKeysFollowIt) {
  Fixture f({annotation("$1", kMe, "👍", 100), annotation("$2", kMe, "😢", 200), annotation("$3", "@bo:s", "👍", 300)});
  const auto summaries = reactionsOf(f.event, f.room);
  ASSERT_EQ(summaries.size(), 2u);
  // My 😢 at 200 is older than Bo's 👍 at 300, so it comes first. My own 👍 at 100 is out and can't
  // pull 👍 forward.
  EXPECT_EQ(summaries[0].key, "😢");
  ASSERT_TRUE(summaries[0].mine);
  // The summary keeps the event itself, not just a flag, and it must be the counted one of my two.
  EXPECT_EQ(summaries[0].mine->eventId(), "$2");
  EXPECT_FALSE(summaries[1].mine) << "my 👍 was replaced by my 😢";
  // Built from the summaries, so my replaced 👍 is absent although its event is still in the
  // timeline.
  EXPECT_EQ(myReactionKeys(summaries), (std::set<std::string>{"😢"}));
}

TEST(Reactions, EchoesCountWhileOnTheirWayAndNotOnceTheySendFailed) {
  Fixture f(std::vector<json>{annotation("$1", "@bo:s", "👍", 100)});
  json content = {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", kMissive}, {"key", "👍"}}}};
  // A local echo stands in the timeline before the server has answered. The transaction id is what
  // markError uses below to find it again.
  f.room.timeline().addEcho(matrix::Event::localEcho(kRoom, kMe, "m.reaction", content, "txn1", 500));
  EXPECT_EQ(shown(reactionsOf(f.event, f.room)), "👍:Bo,Me*");
  f.room.timeline().markError("txn1");
  // The echo is still there after the error, so the summaries have to look at its state and not
  // just its presence.
  EXPECT_EQ(shown(reactionsOf(f.event, f.room)), "👍:Bo") << "a reaction that never left counts for nobody";
}

TEST(Reactions, TheListsOfReactions) {
  // The variation selector U+FE0F is part of the key. Without it the same heart would be another
  // string, and so another chip.
  EXPECT_EQ(kQuickReactions[0], "\u2764\uFE0F");
  EXPECT_EQ(kQuickReactions[6], "\U0001F54A\uFE0F");
  // The grid starts with the quick reactions in the same order, so a change to one list has to be
  // made in the other.
  for (std::size_t i = 0; i < kQuickReactions.size(); ++i) EXPECT_EQ(kReactionGrid[i], kQuickReactions[i]);
  EXPECT_EQ(kReactionGrid[7], "🏴\U000E0075\U000E0073\U000E0074\U000E0078\U000E007F");
  EXPECT_EQ(kReactionGrid[50], "✅");
  // A set drops duplicates, so equal sizes prove that no reaction is offered twice.
  std::set<std::string_view> distinct(kReactionGrid.begin(), kReactionGrid.end());
  EXPECT_EQ(distinct.size(), kReactionGrid.size());
}

// --- Through a client -------------------------------------------------------------------------------

class ReactionClientTest : public ::testing::Test {
 protected:
  // The handlers a starting client may need are in place before a test creates one, and the log is
  // captured from the start.
  void SetUp() override {
    server.on("/versions", [](const ScriptedRequest&) { return ScriptedAnswer::json({{"versions", {"v1.11"}}}); });
    server.on("/filter", [](const ScriptedRequest&) { return ScriptedAnswer::json({{"filter_id", "f1"}}); });
    // The sink captures this fixture and is shared by the process, so it has to be removed in
    // TearDown.
    matrix::setLogSink([this](matrix::LogLevel level, const std::string& line) {
      if (level == matrix::LogLevel::Warning) warnings.push_back(line);
    });
  }
  void TearDown() override {
    // The sink goes first, so that lines logged while the client shuts down no longer reach the
    // fixture. Then the client is destroyed, requests still held by the server are failed, and the
    // loop runs what remains.
    matrix::setLogSink(nullptr);
    client.reset();
    server.failHeld();
    kit::runPending();
  }

  // A client restored from a stored session, synced once with the missive and `timeline`.
  matrix::Client& start(json timeline) {
    // A saved session lets the client restore itself, so no login request is needed before the
    // sync.
    auto store = std::make_unique<matrix::MemoryStore>();
    store->saveSession(matrix::StoredSession{server.baseUrl(), kMe, "DEVICE", "token"});
    matrix::ClientOptions options;
    options.clock = &clock;
    client = std::make_unique<matrix::Client>(std::move(store), options);
    EXPECT_TRUE(client->restoreSession());
    // Put in front, so each test gives just its annotations and they follow their missive.
    timeline.insert(timeline.begin(), missive());
    // Bo alone has a member event, so other members show under a name made from their id.
    json sync = {{"next_batch", "s1"},
                 {"rooms", {{"join", {{kRoom, {{"state", {{"events", json::array({member("@bo:s", "Bo")})}}},
                                               {"timeline", {{"events", timeline}, {"prev_batch", "p0"}}}}}}}}}};
    // The text is captured by value because the handler outlives this function.
    server.on("/sync", [text = sync.dump()](const ScriptedRequest&) { return ScriptedAnswer{200, text, {}, false}; });
    kit::runUntilDone(client->syncOnce(0));
    return *client;
  }
  // Needs a client that has synced the room, since the pointer is not checked.
  const matrix::Room& room() { return *client->room(kRoom); }
  matrix::Event event() { return *room().timeline().find(kMissive); }
  // The redactions and sends the toggle made, in order: "redact $id" or "send <key>".
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    // The server keeps requests across clients, so the scan starts at firstRequest to leave out
    // those of earlier cases.
    for (std::size_t i = firstRequest; i < server.requests().size(); ++i) {
      const ScriptedRequest& r = server.requests()[i];
      if (auto at = r.path.find("/redact/"); at != std::string::npos) {
        // "/redact/" has 8 characters and the event id ends at the next slash, so "/redact/$m1/t"
        // gives "$m1".
        const std::string rest = r.path.substr(at + 8);
        out.push_back("redact " + rest.substr(0, rest.find('/')));
      } else if (r.path.find("/send/m.reaction/") != std::string::npos) {
        out.push_back("send " + json::parse(r.body)["m.relates_to"].value("key", ""));
      }
    }
    return out;
  }
  void answerRedactions(unsigned status = 200) {
    // Another status than 200 answers with a Matrix error body, so the client sees a refusal by
    // the server and not a broken connection.
    server.on("/redact/", [status](const ScriptedRequest& r) {
      if (status != 200) return ScriptedAnswer::json({{"errcode", "M_FORBIDDEN"}, {"error", "non"}}, status);
      return ScriptedAnswer::json({{"event_id", "$redaction" + std::to_string(r.path.size())}});
    });
  }
  void answerSends(unsigned status = 200) {
    server.on("/send/m.reaction/", [status](const ScriptedRequest&) {
      if (status != 200) return ScriptedAnswer::json({{"errcode", "M_FORBIDDEN"}, {"error", "non"}}, status);
      return ScriptedAnswer::json({{"event_id", "$nouvelle"}});
    });
  }

  // Server and clock are declared before the client and so outlive it, as the client holds a
  // pointer to the clock.
  ScriptedServer server;
  kit::FakeClock clock;
  std::unique_ptr<matrix::Client> client;
  std::vector<std::string> warnings;
  // The warnings of the toggle itself (the client logs its own failures too).
  std::vector<std::string> reactionWarnings() const {
    std::vector<std::string> out;
    for (const auto& w : warnings)
      if (w.rfind("Réaction impossible : ", 0) == 0) out.push_back(w);
    return out;
  }
  std::size_t firstRequest = 0;  // the requests before this one are not the toggle's
};

// Each row gives the timeline before the choice and the requests it must cause, in order. The
// choice is a toggle: if any reaction of mine has the key, all of mine are redacted and nothing is
// sent. With $m1 👍 and $m2 ❤️, choosing 👍 gives two redactions although ❤️ is the counted one.
TEST_F(ReactionClientTest, ChoosingAReactionRedactsAllOfMineThenSendsTheNewOne) {
  struct Case {
    const char* what;
    json timeline;
    std::string key;
    std::vector<std::string> expected;
  } cases[] = {
      {"a first reaction is sent", json::array({annotation("$b", "@bo:s", "👍", 100)}), "👍", {"send 👍"}},
      {"with my 👍, ❤️ redacts it and sends ❤️", json::array({annotation("$m1", kMe, "👍", 100)}), "❤️",
       {"redact $m1", "send ❤️"}},
      {"my own chip again: redactions only, every one of mine",
       json::array({annotation("$m1", kMe, "😢", 100), annotation("$m2", kMe, "👍", 200), annotation("$b", "@bo:s", "👍", 300)}),
       "👍", {"redact $m1", "redact $m2"}},
      {"an older duplicate of the key also counts as had",
       json::array({annotation("$m1", kMe, "👍", 100), annotation("$m2", kMe, "❤️", 200)}), "👍",
       {"redact $m1", "redact $m2"}},
      {"redacted ones of mine are left alone", json::array({redactedAnnotation("$m1", kMe, 100)}), "👍", {"send 👍"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answerRedactions();
    answerSends();
    // The earlier client goes before start makes the next, so that each row begins with an empty
    // store.
    client.reset();
    start(c.timeline);
    // Taken after the sync, so calls() sees the requests of this toggle alone.
    firstRequest = server.requests().size();
    kit::runUntilDone(toggleReaction(*client, event(), c.key));
    EXPECT_EQ(calls(), c.expected);
    EXPECT_TRUE(reactionWarnings().empty());
  }
}

// The first refusal ends the sequence: $m2 is not redacted and ❤️ is not sent, so my earlier
// reactions stay as they were.
TEST_F(ReactionClientTest, AFailingRedactionStopsTheSequenceAndIsOnlyLogged) {
  answerRedactions(403);
  answerSends();
  start(json::array({annotation("$m1", kMe, "👍", 100), annotation("$m2", kMe, "😢", 200)}));
  // The failure is logged inside toggleReaction and doesn't reach the caller, which therefore
  // can't tell it from success.
  kit::runUntilDone(toggleReaction(*client, event(), "❤️"));  // never throws
  EXPECT_EQ(calls(), (std::vector<std::string>{"redact $m1"})) << "no second redaction, no send";
  EXPECT_EQ(reactionWarnings().size(), 1u);
}

TEST_F(ReactionClientTest, AFailedSendIsLoggedAndLeavesNoReactionBehind) {
  answerRedactions();
  answerSends(403);
  start(json::array({annotation("$b", "@bo:s", "👍", 100)}));
  kit::runUntilDone(toggleReaction(*client, event(), "😂"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"send 😂"}));
  EXPECT_EQ(reactionWarnings().size(), 1u);
  // The failed send had an echo with 😂, and it must be gone from both the summaries and the
  // timeline's echoes.
  EXPECT_EQ(shown(reactionsOf(event(), room())), "👍:Bo") << "no chip for a reaction that never left";
  EXPECT_TRUE(room().timeline().echoes().empty());
}

// Each event here is damaged in one field and goes through a whole sync. The sound ones come after
// most of the damaged ones, so they appear only if a bad event doesn't stop the rest.
TEST_F(ReactionClientTest, HostileAnnotationsCountForNobodyAndSpoilNothing) {
  const std::string huge(60000, 'x');
  // Starts as a valid reaction and loses one thing, so the changed field alone can be the reason
  // it isn't counted. The others below are made the same way.
  json keyNotText = annotation("$h1", "@bo:s", "👍", 100);
  keyNotText["content"]["m.relates_to"]["key"] = 42;
  json keyObject = annotation("$h2", "@bo:s", "👍", 110);
  keyObject["content"]["m.relates_to"]["key"] = {{"deep", {{"er", json::array({1, 2})}}}};
  json relatesNotObject = annotation("$h3", "@bo:s", "👍", 120);
  relatesNotObject["content"]["m.relates_to"] = "m.annotation";
  json relatesArray = annotation("$h4", "@bo:s", "👍", 130);
  relatesArray["content"]["m.relates_to"] = json::array({kMissive, "👍"});
  json targetNotText = annotation("$h5", "@bo:s", "👍", 140);
  targetNotText["content"]["m.relates_to"]["event_id"] = json::array();
  json noSender = annotation("$h6", "@bo:s", "👍", 150);
  noSender.erase("sender");
  // Comes from Ana, who has no other reaction here, so counting it would add a chip of her own to
  // the result.
  json tsNotNumber = annotation("$h7", "@ana:s", "🔥", 0);
  tsNotNumber["origin_server_ts"] = "hier";
  json timeline = json::array({keyNotText, keyObject, relatesNotObject, relatesArray, targetNotText, noSender,
                               annotation("$unknown", "@bo:s", "😮", 160, "$nowhere"),
                               annotation("$big", "@celine:s", huge, 170), annotation("$ok", "@bo:s", "👍", 180),
                               tsNotNumber});
  start(timeline);
  // The reaction to an unknown missive is kept apart: it is nobody's here.
  EXPECT_EQ(shown(reactionsOf(event(), room())), "<60000 octets>:Celine 👍:Bo")
      << "a long key is still a key (the chips bound how much of it shows)";
}

TEST_F(ReactionClientTest, AnAnnotationWithInvalidUtf8IsDroppedAloneBySync) {
  auto store = std::make_unique<matrix::MemoryStore>();
  store->saveSession(matrix::StoredSession{server.baseUrl(), kMe, "DEVICE", "token"});
  matrix::ClientOptions options;
  options.clock = &clock;
  client = std::make_unique<matrix::Client>(std::move(store), options);
  ASSERT_TRUE(client->restoreSession());
  // The answer is written out here because the bad bytes have to go into the finished text, which
  // start doesn't allow.
  json sync = {{"next_batch", "s1"},
               {"rooms", {{"join", {{kRoom, {{"timeline", {{"events", json::array({missive(), annotation("$bad", "@bo:s", "@@BAD@@", 100),
                                                                                      annotation("$ok", "@ana:s", "👍", 200)})},
                                                           {"prev_batch", "p0"}}}}}}}}}};
  std::string text = sync.dump();
  // Put in after the dump, since the json library throws when asked to write invalid UTF-8. The 7
  // is the length of the placeholder. 0xC3 needs a continuation byte, 0x28 isn't one, and 0xFF
  // never occurs in UTF-8.
  text.replace(text.find("@@BAD@@"), 7, "\xC3\x28\xFF");
  server.on("/sync", [text](const ScriptedRequest&) { return ScriptedAnswer{200, text, {}, false}; });
  kit::runUntilDone(client->syncOnce(0));
  // Checked first, since event() below dereferences the room. It also shows that one bad event
  // didn't cost the whole sync.
  ASSERT_NE(client->room(kRoom), nullptr);
  // The missive before the bad event and the reaction after it were both kept.
  EXPECT_EQ(shown(reactionsOf(event(), room())), "👍:Ana");
}

}  // namespace
}  // namespace brelo
