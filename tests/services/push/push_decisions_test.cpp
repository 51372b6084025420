// The notification decisions of one push, the call payloads, the stable ids and the topic.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "../../platform/fake_secret_store.h"
#include "../../platform/temp_dir.h"
#include "kit/clock.h"
#include "kit/main_loop.h"
#include "matrix/log.h"
#include "platform/vault.h"
#include "services/push/push_service.h"

using namespace brelo;

namespace {

// One row of the decision table. The loop compares title, body and mention only when a plan comes
// back, so rows with notifies false leave them empty. The text in what is printed with a failing
// check to tell the rows apart.
struct Case {
  const char* what;
  std::string type;
  nlohmann::json content;
  bool direct;
  std::string userId;
  bool notifies;
  std::string title;
  std::string body;
  bool mention;
};

}  // namespace

TEST(PushDecisions, MessageTable) {
  const std::string me = "@moi:localhost";
  const nlohmann::json mentionsMe{{"body", "salut"}, {"m.mentions", {{"user_ids", {"@autre:localhost", me}}}}};
  // Holds the user's matrix.to link in formatted_body and no m.mentions, so the row that uses it
  // passes only if the link alone counts as a mention.
  const nlohmann::json permalinkMe{{"body", "salut"}, {"formatted_body", "<a href=\"https://matrix.to/#/" + me + "\">Moi</a>"}};
  const nlohmann::json mentionsOther{{"body", "salut"}, {"m.mentions", {{"user_ids", {"@autre:localhost"}}}}};
  // The rows fix an order of decisions: first whether the type notifies, then direct or group,
  // then, in a group only, whether the user is mentioned. So mentionsMe gives the 📣 title in a
  // group, but the plain missive title in a direct chat. Rows written {} carry a null content, not
  // an empty object; the poll row must still get a plan from it.
  const Case cases[] = {
      {"group message", "m.room.message", {{"body", "salut"}}, false, me, true, "🕊️ Les Pelsots", "Alice : aperçu", false},
      {"direct message", "m.room.message", {{"body", "salut"}}, true, me, true, "🕊️ Nouvelle missive de Alice", "aperçu", false},
      {"mention through m.mentions", "m.room.message", mentionsMe, false, me, true, "📣 Alice t’a cité dans Les Pelsots",
       "aperçu", true},
      {"mention through the permalink only", "m.room.message", permalinkMe, false, me, true,
       "📣 Alice t’a cité dans Les Pelsots", "aperçu", true},
      {"a direct chat is never a mention", "m.room.message", mentionsMe, true, me, true, "🕊️ Nouvelle missive de Alice",
       "aperçu", false},
      {"someone else mentioned", "m.room.message", mentionsOther, false, me, true, "🕊️ Les Pelsots", "Alice : aperçu", false},
      {"user unknown: no mention", "m.room.message", mentionsMe, false, "", true, "🕊️ Les Pelsots", "Alice : aperçu", false},
      {"mentions of the wrong type", "m.room.message", {{"m.mentions", {{"user_ids", me}}}}, false, me, true,
       "🕊️ Les Pelsots", "Alice : aperçu", false},
      {"encrypted, not decrypted", "m.room.encrypted", {{"ciphertext", "xyz"}}, false, me, true, "🕊️ Les Pelsots",
       "Alice : aperçu", false},
      {"call answer", "m.call.answer", {}, false, me, false, "", "", false},
      {"call hang-up", "m.call.hangup", {}, true, me, false, "", "", false},
      {"poll response", "fr.levarlette.poll.response", {}, false, me, false, "", "", false},
      {"checklist tick", "fr.levarlette.checklist.check", {}, false, me, false, "", "", false},
      {"expense", "fr.levarlette.partavo.expense", {}, false, me, false, "", "", false},
      {"quorv family", "fr.levarlette.quorv.anything", {}, false, me, false, "", "", false},
      {"call member state", "com.famedly.call.member", {}, false, me, false, "", "", false},
      {"a poll itself notifies", "fr.levarlette.poll", {}, false, me, true, "🕊️ Les Pelsots", "Alice : aperçu", false},
  };
  for (const auto& c : cases) {
    PushFacts facts;
    facts.type = c.type;
    // PushFacts holds a pointer, not a copy, so the content must outlive the planMessage call.
    // Here it belongs to the row.
    facts.content = &c.content;
    facts.senderName = "Alice";
    facts.roomName = "Les Pelsots";
    facts.direct = c.direct;
    facts.userId = c.userId;
    facts.preview = "aperçu";
    facts.eventId = "$evenement";
    facts.roomId = "!salon:localhost";
    auto plan = PushService::planMessage(facts);
    // The values below are read through the plan, so a wrong presence stops the test here. The
    // EXPECT lines after it let the remaining rows run.
    ASSERT_EQ(plan.has_value(), c.notifies) << c.what;
    if (!plan) continue;
    EXPECT_EQ(plan->title, c.title) << c.what;
    EXPECT_EQ(plan->body, c.body) << c.what;
    EXPECT_EQ(plan->mention, c.mention) << c.what;
    // The payload is the room's id even for a mention, whose notification id comes from the event
    // instead. What a click receives is therefore the same in both cases.
    EXPECT_EQ(plan->payload, "!salon:localhost") << c.what;
    // A room's messages share one id (each replaces the last); every mention has its own.
    EXPECT_EQ(plan->id, PushService::notificationId(c.mention ? "$evenement" : "!salon:localhost")) << c.what;
  }
}

TEST(PushDecisions, StableIds) {
  std::set<std::int32_t> seen;
  // The two adjacent literals form one string, so the list has five texts. The empty one and one
  // with an accented letter are among them: both must give a valid id.
  for (const char* text : {"!a:localhost", "!b:localhost", "$x", "", "!très-long-salon-" "0123456789abcdef:localhost"}) {
    std::int32_t id = PushService::notificationId(text);
    EXPECT_GE(id, 0) << text;
    EXPECT_EQ(id, PushService::notificationId(text));
    std::int32_t call = PushService::_callId(text);
    EXPECT_GE(call, 0);
    EXPECT_NE(call, id);
    // The call id is the notification id XORed with a fixed constant. The constant is not zero, so
    // the two ids of one text differ, and its top bit is clear, so a non-negative id stays
    // non-negative. XORing a second time gives the notification id back.
    EXPECT_EQ(call ^ 0x63616c6c, id);
    seen.insert(id);
  }
  // Five texts must give five ids, which shows that these inputs do not collide. Two rooms with
  // one id would replace each other's notification.
  EXPECT_EQ(seen.size(), 5u);
  // The value does not depend on the run: it is fixed by the text alone.
  EXPECT_EQ(PushService::notificationId("!salon:localhost"), PushService::notificationId(std::string("!salon:") + "localhost"));
}

TEST(PushDecisions, CallPayloads) {
  EXPECT_EQ(PushService::callPayload("!r:l", "$e"), "appel\n!r:l\n$e");
  // Without an event the second newline stays and the last field is empty. The parser relies on
  // it: it tells this payload from one cut short after the room.
  EXPECT_EQ(PushService::callPayload("!r:l", std::nullopt), "appel\n!r:l\n");
  struct Case {
    std::optional<std::string> payload;
    std::optional<CallPayload> parsed;
  };
  // Parsing wants exactly three fields split by newlines, the first being "appel" in that case.
  // "appel\n!r:l" has two fields and the "en trop" row has four, so both are refused. A bare room
  // id, the payload of a message, is refused too, which keeps the two kinds of click apart.
  const Case cases[] = {
      {"appel\n!r:l\n$e", CallPayload{"!r:l", "$e"}},
      {"appel\n!r:l\n", CallPayload{"!r:l", std::nullopt}},
      {"appel\n!r:l", std::nullopt},
      {"appel\n!r:l\n$e\nen trop", std::nullopt},
      {"Appel\n!r:l\n$e", std::nullopt},
      {"!r:l", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // The payload may itself be absent, and the failure text then needs a stand-by word.
  for (const auto& c : cases) EXPECT_EQ(PushService::parseCallPayload(c.payload), c.parsed) << c.payload.value_or("(none)");
}

TEST(PushDecisions, InviteVideo) {
  struct Case {
    const char* content;
    bool video;
  };
  // Stream metadata decides when it is there, and the SDP is looked at otherwise. In the fifth row
  // the only stream has its video muted, so the result is false although the SDP says m=video. One
  // stream that is not muted is enough, and a missing video_muted counts as not muted. Values of
  // the wrong type give false and do not throw.
  const Case cases[] = {
      {R"({"offer":{"sdp":"v=0\r\nm=audio 9\r\nm=video 9\r\n"}})", true},
      {R"({"offer":{"sdp":"v=0\r\nm=audio 9\r\n"}})", false},
      {R"({"offer":{"sdp":7}})", false},
      {R"({})", false},
      {R"({"org.matrix.msc3077.sdp_stream_metadata":{"s1":{"purpose":"m.usermedia","video_muted":true}},
           "offer":{"sdp":"m=video"}})", false},
      {R"({"org.matrix.msc3077.sdp_stream_metadata":{"s1":{"video_muted":true},"s2":{"video_muted":false}}})", true},
      {R"({"org.matrix.msc3077.sdp_stream_metadata":{"s1":{"purpose":"m.usermedia"}}})", true},
      {R"({"org.matrix.msc3077.sdp_stream_metadata":{"s1":"pas un objet"}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PushService::inviteIsVideo(nlohmann::json::parse(c.content)), c.video) << c.content;
}

TEST(PushDecisions, TopicAndPusher) {
  std::set<std::string> topics;
  for (int i = 0; i < 50; ++i) {
    std::string topic = PushService::newTopic();
    // 26 characters are the prefix "up" and 24 random ones. The assertion comes first because
    // substr(2) below throws on a string shorter than two.
    ASSERT_EQ(topic.size(), 26u);
    EXPECT_EQ(topic.rfind("up", 0), 0u);
    // The cast is needed because isalnum has undefined behaviour for a negative char.
    for (char c : topic.substr(2)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << topic;
    topics.insert(topic);
  }
  EXPECT_EQ(topics.size(), 50u);

  PushService service;
  service.relayBase = "https://relais.example:8443";
  EXPECT_EQ(service.pushkeyFor("upX"), "https://relais.example:8443/upX?up=1");
  // An empty device name falls back to "Brelo (Linux)", as the expected body shows. The gateway
  // address in data is built from relayBase, like the pushkey.
  auto body = service.pusherBody(service.pushkeyFor("upX"), "");
  EXPECT_EQ(body, nlohmann::json::parse(R"j({"app_id":"fr.levarlette.app","pushkey":"https://relais.example:8443/upX?up=1",
      "app_display_name":"Brelo","device_display_name":"Brelo (Linux)","kind":"http","lang":"fr",
      "data":{"format":"event_id_only","url":"https://relais.example:8443/_matrix/push/v1/notify"}})j"));
}

TEST(PushHandOver, AMainPortThatDoesNotAnswerIsReleased) {
  std::vector<std::string> errors;
  // The sink captures the local errors vector by reference, so it has to be taken off before the
  // test returns.
  matrix::setLogSink([&](matrix::LogLevel level, const std::string& line) {
    if (level == matrix::LogLevel::Error) errors.push_back(line);
  });
  kit::FakeClock clock;
  kit::ClockOverride override(clock);
  // A vault of the test's own, left closed: the background session cannot open.
  brelo::testing::TempDir dir;
  Vault::replaceInstance(std::make_unique<Vault>(dir.path() / "data", std::make_shared<brelo::testing::FakeSecretStore>()));

  // A port that acknowledges: the push is handed over and nothing else happens.
  std::vector<std::string> handed;
  auto answering = std::make_shared<MessagePort>([&](PortMessage message, kit::Completer<bool> reply) {
    handed.push_back(std::get<PushHandOver>(message).text);
    reply.complete(true);
  });
  // The name is freed first so that a port left by an earlier test does not stand in the way of
  // this registration.
  ports::removePortNameMapping(ports::kMainPortName);
  ASSERT_TRUE(ports::registerPortWithName(answering, ports::kMainPortName));
  PushService push;
  kit::runUntilDone(push._dispatch("premier"));
  EXPECT_EQ(handed, std::vector<std::string>{"premier"});
  EXPECT_EQ(ports::lookupPortByName(ports::kMainPortName), answering);

  // A port that keeps silent for 2 s loses its name, and the push goes to a background session
  // (which cannot open here: no vault), whose failure is logged.
  std::vector<kit::Completer<bool>> unanswered;
  // Each reply is stored and left uncompleted, so the dispatch has to run into its time limit.
  auto silent = std::make_shared<MessagePort>(
      [&](PortMessage, kit::Completer<bool> reply) { unanswered.push_back(std::move(reply)); });
  ports::removePortNameMapping(ports::kMainPortName);
  ports::registerPortWithName(silent, ports::kMainPortName);
  bool done = false;
  // This dispatch is spawned, not run to its end as the first one was: it waits on the fake clock,
  // which the test must move meanwhile.
  kit::spawn(kit::taskFrom([&]() -> kit::Task<void> {
               co_await push._dispatch("second");
               done = true;
             }),
             "remise");
  kit::runPending();
  EXPECT_EQ(unanswered.size(), 1u);
  // The limit is checked from both sides: at 1999 ms the port still has its name, and one
  // millisecond more makes the full 2 s.
  clock.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(ports::lookupPortByName(ports::kMainPortName), silent);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(kit::runUntil([&] { return done; }, 10000));
  EXPECT_EQ(ports::lookupPortByName(ports::kMainPortName), nullptr);
  // Exactly one error also shows that the first, acknowledged push logged none.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("[Notifications] Pelsot non distribué : ", 0), 0u) << errors[0];
  matrix::setLogSink(nullptr);
  Vault::replaceInstance(nullptr);
}
