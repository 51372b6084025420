// The composer's model against a homeserver whose answers each test writes: typing notices on a
// fake clock, mention suggestions and the table, the content of each kind of send, and failures
// that never lose the typed text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "kit/main_loop.h"
#include "l10n/langue.h"
#include "matrix/client.h"
#include "matrix/matrix_error.h"
#include "matrix/store.h"
#include "scripted_server.h"
#include "screens/chat/composer_model.h"
#include "services/games/enigma_store.h"

namespace brelo {
namespace {

using json = nlohmann::json;
using matrix::testing::member;
using matrix::testing::rawEvent;
using matrix::testing::rawState;
using matrix::testing::ScriptedAnswer;
using matrix::testing::ScriptedRequest;
using matrix::testing::ScriptedServer;

const std::string kMe = "@moi:s";
const std::string kRoom = "!r:s";

class ComposerModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Langue::current().set("fr");
    server.on("/versions", [](const ScriptedRequest&) { return ScriptedAnswer::json({{"versions", {"v1.11"}}}); });
    server.on("/filter", [](const ScriptedRequest&) { return ScriptedAnswer::json({{"filter_id", "f1"}}); });
    server.on("/typing/", [this](const ScriptedRequest& r) {
      typing.push_back(json::parse(r.body));
      return ScriptedAnswer::json(json::object());
    });
    server.on("/send/", [this](const ScriptedRequest& r) {
      if (refuseSends) return ScriptedAnswer::json({{"errcode", "M_FORBIDDEN"}, {"error", "Pas ici"}}, 403);
      sent.push_back(json::parse(r.body));
      return ScriptedAnswer::json({{"event_id", "$sent" + std::to_string(sent.size())}});
    });
    server.on("/members", [this](const ScriptedRequest&) {
      return ScriptedAnswer::json({{"chunk", json::array({member("$a", "@alice:s", "join", "Alice"),
                                                          member("$b", "@albert:s", "join", "Albert"),
                                                          member("$c", "@carl:s", "leave", "Carl"),
                                                          member("$me", kMe, "join", "Moi")})}});
    });
  }
  void TearDown() override {
    model.reset();
    client.reset();
    server.failHeld();
    kit::runPending();
  }

  // A restored client that has synced one joined room with a few messages.
  void start(bool encrypted = false, bool direct = false) {
    auto store = std::make_unique<matrix::MemoryStore>();
    store->saveSession(matrix::StoredSession{server.baseUrl(), kMe, "DEVICE", "token"});
    matrix::ClientOptions options;
    options.clock = &clock;
    client = std::make_unique<matrix::Client>(std::move(store), options);
    ASSERT_TRUE(client->restoreSession());
    json state = json::array({rawState("$create", "m.room.create", "", kMe, {{"room_version", "10"}}),
                              member("$me", kMe, "join", "Moi"), member("$a", "@alice:s", "join", "Alice"),
                              member("$b", "@albert:s", "join", "Albert")});
    if (encrypted)
      state.push_back(rawState("$enc", "m.room.encryption", "", kMe, {{"algorithm", "m.megolm.v1.aes-sha2"}}));
    json timeline = json::array(
        {rawEvent("$hello", "m.room.message", "@alice:s", {{"msgtype", "m.text"}, {"body", "Coucou <3"}}, 800),
         rawEvent("$img", "m.room.message", kMe,
                  {{"msgtype", "m.image"},
                   {"body", "vacances"},
                   {"filename", "plage.jpg"},
                   {"url", "mxc://s/plage"},
                   {"info", {{"mimetype", "image/jpeg"}, {"size", 1234}}}},
                  900),
         rawEvent("$mine", "m.room.message", kMe, {{"msgtype", "m.text"}, {"body", "premier jet"}}, 1000),
         rawEvent("$fix", "m.room.message", kMe,
                  {{"msgtype", "m.text"},
                   {"body", "* second jet"},
                   {"m.new_content", {{"msgtype", "m.text"}, {"body", "second jet"}}},
                   {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$mine"}}}},
                  1100)});
    json answer = {{"next_batch", "s1"},
                   {"rooms", {{"join", {{kRoom, {{"state", {{"events", state}}}, {"timeline", {{"events", timeline}}}}}}}}}};
    if (direct)
      answer["account_data"] = {{"events", json::array({{{"type", "m.direct"}, {"content", {{"@alice:s", {kRoom}}}}}})}};
    server.on("/sync", [text = answer.dump()](const ScriptedRequest&) { return ScriptedAnswer{200, text, {}, false}; });
    kit::runUntilDone(client->syncOnce(0));
    model = std::make_unique<ComposerModel>(*client, kRoom, clock);
    model->onFailure = [this](const std::string& m) { failures.push_back(m); };
  }

  const matrix::Event& event(const std::string& id) { return *client->room(kRoom)->timeline().find(id); }
  void type(const std::string& text) { model->setText(text, text.size()); }
  // The suggestion of that name.
  ComposerMember offered(const std::string& name) {
    for (const auto& m : model->suggestions())
      if (m.displayName == name) return m;
    ADD_FAILURE() << name << " not offered";
    return {};
  }
  bool spin(const std::function<bool()>& done) { return kit::runUntil(done, 3000); }
  // Sends and waits for the answer (or the failure).
  void send() { kit::runUntilDone(model->send()); }

  ScriptedServer server;
  kit::FakeClock clock;
  std::unique_ptr<matrix::Client> client;
  std::unique_ptr<ComposerModel> model;
  std::vector<json> typing, sent;
  std::vector<std::string> failures;
  bool refuseSends = false;
};

TEST_F(ComposerModelTest, TypingNoticesFollowTheTextAndTheIdleTimer) {
  start();
  type("   ");
  type("s");
  ASSERT_TRUE(spin([&] { return typing.size() == 1; }));
  EXPECT_EQ(typing[0], json({{"typing", true}, {"timeout", 30000}}));
  type("sa");
  type("sal");
  clock.advance(std::chrono::seconds(9));
  type("salu");
  clock.advance(std::chrono::seconds(9));
  kit::runUntil([] { return false; }, 100);
  EXPECT_EQ(typing.size(), 1u);  // no change of state, no notice
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(spin([&] { return typing.size() == 2; }));
  EXPECT_EQ(typing[1]["typing"], false);
  type("salut");
  ASSERT_TRUE(spin([&] { return typing.size() == 3; }));
  EXPECT_EQ(typing[2]["typing"], true);
  type("  ");
  ASSERT_TRUE(spin([&] { return typing.size() == 4; }));
  EXPECT_EQ(typing[3]["typing"], false);
  // Closing while typing withdraws the notice.
  type("x");
  ASSERT_TRUE(spin([&] { return typing.size() == 5; }));
  model.reset();
  ASSERT_TRUE(spin([&] { return typing.size() == 6; }));
  EXPECT_EQ(typing[5]["typing"], false);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(ComposerModelTest, MembersAreOfferedAfterAnAtAndInsertedWithTheirId) {
  start();
  kit::runUntilDone(model->loadMembers());
  ASSERT_EQ(model->members().size(), 2u);  // Alice and Albert: me and those who left are out
  type("Hi @al");
  ASSERT_EQ(model->suggestions().size(), 2u);
  model->setText("mail@al", 7);
  EXPECT_FALSE(model->mentionQuery());
  model->setText("Hi @al", 6, /*selectionCollapsed=*/false);
  EXPECT_FALSE(model->mentionQuery());
  type("Hi @al");
  auto before = model->textRevision();
  model->insertMention(offered("Alice"));
  EXPECT_EQ(model->text(), "Hi @Alice ");
  EXPECT_EQ(model->cursor(), 10u);
  EXPECT_GT(model->textRevision(), before);
  EXPECT_EQ(model->mentions(), (MentionTable{{"@Alice", "@alice:s"}}));
  EXPECT_FALSE(model->mentionQuery());
}

TEST_F(ComposerModelTest, NothingIsOfferedInADirectChat) {
  start(false, true);
  model->setMembers({{"@alice:s", "Alice", ""}});
  type("@al");
  EXPECT_FALSE(model->mentionQuery());
  EXPECT_TRUE(model->suggestions().empty());
}

// Each kind of send, with the state it read at its start; the field and the targets are
// reset at once.
TEST_F(ComposerModelTest, EachSendCarriesItsContent) {
  start();
  kit::runUntilDone(model->loadMembers());

  type("**gras** <i>pas du HTML</i>");
  send();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], "**gras** <i>pas du HTML</i>");
  EXPECT_EQ(sent[0]["formatted_body"], "<strong>gras</strong> &lt;i&gt;pas du HTML&lt;/i&gt;");
  EXPECT_EQ(model->text(), "");

  // A mention, with a reply: the mention content, then the reply around it.
  model->startReply(event("$hello"));
  type("@al");
  model->insertMention(offered("Alice"));
  type(model->text() + "a < b & \"c\"\nfin");
  send();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["m.relates_to"]["m.in_reply_to"]["event_id"], "$hello");
  std::string html = sent[1]["formatted_body"];
  EXPECT_NE(html.find("</mx-reply><a href=\"https://matrix.to/#/@alice:s\">@Alice</a> a &lt; b &amp; &quot;c&quot;<br>fin"),
            std::string::npos)
      << html;
  EXPECT_EQ(sent[1]["m.mentions"]["user_ids"], json({"@alice:s"}));
  EXPECT_FALSE(model->replyTo());
  EXPECT_TRUE(model->mentions().empty());

  // A mention whose text was deleted by hand: the typed-text path.
  type("@al");
  model->insertMention(offered("Albert"));
  type("plus de mention");
  send();
  EXPECT_EQ(sent[2], json({{"msgtype", "m.text"}, {"body", "plus de mention"}}));

  // An edit while the table holds an entry: an edit of the typed text, from the newest version.
  model->startEdit(event("$mine"));
  EXPECT_EQ(model->text(), "second jet");
  EXPECT_EQ(model->cursor(), model->text().size());
  type("@al");
  model->insertMention(offered("Alice"));
  send();
  EXPECT_EQ(sent[3]["m.relates_to"], json({{"rel_type", "m.replace"}, {"event_id", "$mine"}}));
  EXPECT_EQ(sent[3]["m.new_content"]["body"], "@Alice");
  EXPECT_EQ(sent[3]["body"], "* @Alice");
  EXPECT_FALSE(model->editing());

  // A caption: the file's place, info and name kept in the new content.
  model->startEdit(event("$img"));
  EXPECT_EQ(model->text(), "vacances");
  type("  au bord de l'eau ");
  send();
  EXPECT_EQ(sent[4]["msgtype"], "m.image");
  EXPECT_EQ(sent[4]["body"], "* au bord de l'eau");
  EXPECT_EQ(sent[4]["m.new_content"],
            json({{"msgtype", "m.image"},
                  {"body", "au bord de l'eau"},
                  {"filename", "plage.jpg"},
                  {"url", "mxc://s/plage"},
                  {"info", {{"mimetype", "image/jpeg"}, {"size", 1234}}}}));

  // Blanks only: nothing leaves.
  type(" \n\t ");
  EXPECT_FALSE(model->canSend());
  send();
  EXPECT_EQ(sent.size(), 5u);
  EXPECT_TRUE(failures.empty());
}

TEST_F(ComposerModelTest, EditingEndsAndKeepsTheReply) {
  start();
  model->startReply(event("$hello"));
  model->startEdit(event("$mine"));
  EXPECT_TRUE(model->replyTo());
  EXPECT_FALSE(model->canChooseEphemeral());
  EXPECT_EQ(model->draft(), std::nullopt);  // leaving while rewriting keeps no draft
  model->cancelEdit();
  EXPECT_EQ(model->text(), "");
  EXPECT_TRUE(model->replyTo());
  model->startReply(event("$hello"));
  model->startEdit(event("$mine"));
  model->startReply(event("$hello"));
  EXPECT_FALSE(model->editing());
  type("  ");
  EXPECT_EQ(model->draft(), std::nullopt);
  type("  brouillon ");
  EXPECT_EQ(model->draft(), "  brouillon ");
  EXPECT_TRUE(model->canChooseEphemeral());

  // A draft put back shows without telling the room that I type.
  kit::runUntil([] { return false; }, 100);
  auto notices = typing.size();
  ComposerModel again(*client, kRoom, clock);
  again.restoreDraft("  brouillon ");
  EXPECT_EQ(again.text(), "  brouillon ");
  EXPECT_EQ(again.cursor(), again.text().size());
  kit::runUntil([] { return false; }, 100);
  EXPECT_EQ(typing.size(), notices);
}

// A refused send keeps its echo in error, ready to be sent again; the field stays free.
TEST_F(ComposerModelTest, ARefusedSendKeepsItsEchoForResending) {
  start();
  refuseSends = true;
  type("ça ne passera pas");
  send();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "Ça n’a pas marché : Pas ici");
  EXPECT_EQ(model->text(), "");
  const matrix::Event* echo = nullptr;
  for (const auto* e : client->room(kRoom)->timeline().echoes()) echo = e;
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->status(), matrix::SendStatus::Error);
  EXPECT_EQ(echo->body(), "ça ne passera pas");
  refuseSends = false;
  std::string id = kit::runUntilDone(client->resend(kRoom, echo->transactionId()));
  EXPECT_EQ(id, "$sent1");
  EXPECT_EQ(sent[0]["body"], "ça ne passera pas");
}

// A send refused before anything left (no echo) brings its text back with its targets; when the
// user has written again meanwhile, before that text.
TEST_F(ComposerModelTest, ASendWithoutEchoBringsItsTextBack) {
  start(/*encrypted=*/true);
  kit::runUntilDone(model->loadMembers());
  model->startReply(event("$hello"));
  type("@al");
  model->insertMention(offered("Alice"));
  type("@Alice secret");
  send();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].rfind("Ça n’a pas marché : ", 0), 0u);
  EXPECT_EQ(model->text(), "@Alice secret");
  ASSERT_TRUE(model->replyTo());
  EXPECT_EQ(model->replyTo()->eventId(), "$hello");
  EXPECT_EQ(model->mentions(), (MentionTable{{"@Alice", "@alice:s"}}));
  EXPECT_TRUE(client->room(kRoom)->timeline().echoes().empty());
  EXPECT_TRUE(sent.empty());
}

TEST_F(ComposerModelTest, NoSendWithoutJoining) {
  start();
  client->room(kRoom)->setMembership(matrix::Membership::Invite);
  type("bonjour");
  EXPECT_FALSE(model->canWrite());
  EXPECT_FALSE(model->canSend());
  send();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(model->text(), "bonjour");
}

TEST_F(ComposerModelTest, InvalidUtf8FromTheFieldIsReplaced) {
  start();
  type("a\xff\xfe b");
  EXPECT_TRUE(g_utf8_validate(model->text().data(), static_cast<gssize>(model->text().size()), nullptr));
  send();
  ASSERT_EQ(sent.size(), 1u);
}

// The prefs keep clear texts in memory; `failWrites` refuses them.
// `slowly` makes a write wait a second of the fake clock first.
class FlakyPrefs : public games::MemoryGamePrefs {
 public:
  explicit FlakyPrefs(kit::Clock& clock) : _clock(clock) {}
  kit::Task<void> write(std::string key, std::string value) override {
    if (slowly) co_await kit::sleepFor(std::chrono::seconds(1), _clock);
    if (failWrites) throw std::runtime_error("disque plein");
    co_await MemoryGamePrefs::write(std::move(key), std::move(value));
  }
  bool failWrites = false;
  bool slowly = false;

 private:
  kit::Clock& _clock;
};

TEST_F(ComposerModelTest, AnEnigmaSendRemembersItsClearText) {
  start();
  FlakyPrefs prefs(clock);
  games::EnigmaStore store(prefs);
  kit::runUntilDone(store.init());
  model->startReply(event("$hello"));
  type("attaque à l'aube");
  kit::runUntilDone(model->sendEnigma({"attaque à l'aube", "QSDFG HJKLM"}, store));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][games::kEnigmaKey], json({{"v", 1}}));
  EXPECT_EQ(sent[0]["m.relates_to"]["m.in_reply_to"]["event_id"], "$hello");
  EXPECT_NE(sent[0]["body"].get<std::string>().find("QSDFG HJKLM"), std::string::npos);
  EXPECT_EQ(store.clearText("$sent1"), "attaque à l'aube");
  EXPECT_EQ(store.size(), 2u);  // the transaction id, then the event id
  EXPECT_EQ(model->text(), "");
  EXPECT_FALSE(model->replyTo());

  // The clear text cannot be kept: nothing leaves, and the text comes back.
  prefs.failWrites = true;
  type("repli");
  kit::runUntilDone(model->sendEnigma({"repli", "ABCDE"}, store));
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(model->text(), "repli");
  EXPECT_EQ(failures, std::vector<std::string>{"Ça n’a pas marché : disque plein"});

  // The same once the user has written again meanwhile: the failed text comes back before it.
  prefs.slowly = true;
  type("deuxième");
  bool finished = false;
  kit::spawn([&]() -> kit::Task<void> {
    games::EnigmaSendResult result{"deuxième", "ZZZ"};  // named: see the kit's rule on co_await
    co_await model->sendEnigma(std::move(result), store);
    finished = true;
  });
  type("autre chose");
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(spin([&] { return finished; }));
  EXPECT_EQ(model->text(), "deuxième\nautre chose");
}

}  // namespace
}  // namespace brelo
