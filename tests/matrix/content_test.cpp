/*
 * Builds message content and compares the resulting JSON or text, mostly with exact values, so a
 * changed space or escape fails here. Raw events from the fixtures go through Event::parse, and
 * the parsed events then feed the reply builder, the room's member state or the plain-text reader.
 * A separate test checks how stream subscriptions end. The tests share no state.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "matrix/content.h"
#include "matrix/stream.h"

using namespace brelo::matrix;
using namespace brelo::matrix::testing;
using nlohmann::json;

TEST(MatrixContent, ReplyCarriesTheFallbackAndTheRelation) {
  auto target = Event::parse(text("$t", "@ana:s", "Salut @room\n<b>deux</b>"), "!r:s");
  ASSERT_TRUE(target);
  json c = replyContent(*target, textContent("Oui"), "@me:s");
  // Both quoted lines get "> ", but the sender's ID opens only the first. The zero-width space
  // after the @ breaks up the quoted @room, so the reply doesn't mention the room again.
  EXPECT_EQ(c["body"], "> <@ana:s> Salut @\u200Broom\n> <b>deux</b>\n\nOui");
  EXPECT_EQ(c["format"], "org.matrix.custom.html");
  // The quoted <b> is escaped and the newline becomes <br>. IDs are percent-encoded inside the
  // links (! is %21, : is %3A) but stay readable as link text.
  EXPECT_EQ(c["formatted_body"],
            "<mx-reply><blockquote><a href=\"https://matrix.to/#/%21r%3As/%24t\">In reply to</a> "
            "<a href=\"https://matrix.to/#/%40ana%3As\">@ana:s</a><br>Salut @\u200Broom<br>&lt;b&gt;deux&lt;/b&gt;"
            "</blockquote></mx-reply>Oui");
  EXPECT_EQ(c["m.relates_to"]["m.in_reply_to"]["event_id"], "$t");
  EXPECT_EQ(c["m.mentions"]["user_ids"], json({"@ana:s"}));

  // Replying to a reply quotes only its own text, and replying to oneself mentions nobody.
  auto nested = Event::parse(rawEvent("$n", "m.room.message", "@me:s",
                                      {{"body", "> <@ana:s> vieux\n\nnouveau"},
                                       {"format", "org.matrix.custom.html"},
                                       {"formatted_body", "<mx-reply>vieux</mx-reply><i>nouveau</i>"}}),
                             "!r:s");
  // The old fallback must go from both bodies: the "> " lines in one, the mx-reply element in the
  // other. The event has no relation, so stripping can't depend on one.
  json again = replyContent(*nested, textContent("ok"), "@me:s");
  EXPECT_EQ(again["body"], "> <@me:s> nouveau\n\nok");
  // A target with its own formatted_body is quoted with its markup intact, not escaped.
  EXPECT_NE(again["formatted_body"].get<std::string>().find("<br><i>nouveau</i></blockquote>"), std::string::npos);
  EXPECT_FALSE(again.contains("m.mentions"));
  // The reply's own relation and fallback are what a reader strips again.
  auto back = Event::parse(rawEvent("$b", "m.room.message", "@me:s", again), "!r:s");
  EXPECT_EQ(back->bodyWithoutReplyFallback(), "ok");
}

TEST(MatrixContent, EditWrapsTheNewContent) {
  // The incoming m.relates_to must not reach m.new_content, and the edit's relation replaces it
  // outright. Only the outer body gets the "* " prefix.
  json c = editContent("$orig", json{{"msgtype", "m.text"}, {"body", "neuf"}, {"m.relates_to", {{"x", 1}}}});
  EXPECT_EQ(c["body"], "* neuf");
  EXPECT_EQ(c["m.new_content"], json({{"msgtype", "m.text"}, {"body", "neuf"}}));
  EXPECT_EQ(c["m.relates_to"], json({{"rel_type", "m.replace"}, {"event_id", "$orig"}}));
}

TEST(MatrixStream, SubscriptionsEndWithTheirHandles) {
  Stream<int> s;
  std::vector<int> got;
  auto a = s.listen([&](int v) { got.push_back(v); });
  // Declared before its listener so the lambda can capture it and reset it from inside. The value
  // 1 reaches both listeners in subscription order (1, 10), 2 reaches only a, and 3 reaches
  // nobody.
  Subscription b;
  b = s.listen([&](int v) {
    got.push_back(v * 10);
    b.reset();  // unsubscribing while being delivered
  });
  s.emit(1);
  s.emit(2);
  a.reset();
  s.emit(3);
  EXPECT_EQ(got, (std::vector<int>{1, 10, 2}));
  EXPECT_EQ(s.listenerCount(), 0u);
}

TEST(MatrixContent, TypedTextReadsCommandsAndMarkdown) {
  struct Case {
    const char* typed;
    const char* msgtype;
    const char* body;
    const char* html;  // "" when no formatted body is sent
  };
  // The body keeps Markdown as typed. Inline tags are escaped while Markdown around them still
  // works, and a javascript: link keeps its label but loses its target. /plain turns Markdown off,
  // a double slash sends one literal slash, and an unknown command goes out whole.
  const Case cases[] = {
      {"bonjour à tous", "m.text", "bonjour à tous", ""},
      {"deux\nlignes & <trucs>", "m.text", "deux\nlignes & <trucs>", ""},
      {"c'est **important**", "m.text", "c'est **important**", "c'est <strong>important</strong>"},
      {"<script>alert(1)</script> *oui*", "m.text", "<script>alert(1)</script> *oui*",
       ""},  // an HTML block: all of it stays text
      {"<div onclick=x>\n*bloc*", "m.text", "<div onclick=x>\n*bloc*", ""},
      {"voir <b>ça</b> et `code`", "m.text", "voir <b>ça</b> et `code`", "voir &lt;b&gt;ça&lt;/b&gt; et <code>code</code>"},
      {"[lien](javascript:alert(1))", "m.text", "[lien](javascript:alert(1))", "<a href=\"\">lien</a>"},
      {"/me danse", "m.emote", "danse", ""},
      {"/plain **brut**", "m.text", "**brut**", ""},
      {"//etc/hosts", "m.text", "/etc/hosts", ""},
      {"/inconnu x", "m.text", "/inconnu x", ""},
  };
  for (const auto& c : cases) {
    json content = typedTextContent(c.typed);
    EXPECT_EQ(content["msgtype"], c.msgtype) << c.typed;
    EXPECT_EQ(content["body"], c.body) << c.typed;
    if (std::string(c.html).empty()) {
      EXPECT_FALSE(content.contains("formatted_body")) << c.typed << " → " << content.dump();
    } else {
      EXPECT_EQ(content["format"], "org.matrix.custom.html") << c.typed;
      EXPECT_EQ(content["formatted_body"], c.html) << c.typed;
    }
  }
}

TEST(MatrixContent, MentionsOfMembersAndTheRoom) {
  Room room("!r:s", "@me:s");
  for (const auto& m : {member("$1", "@me:s", "join", "Moi"), member("$2", "@bob:s", "join", "Bob B."),
                        member("$3", "@cid:s", "invite"), member("$4", "@old:s", "leave", "Ancien")})
    room.setState(*Event::parse(m, "!r:s"));
  // Bob matches by display name, space and dot included, and the invited @cid:s by ID. Ancien has
  // left, Moi is the sender and @roomy is not @room, so none of them counts.
  json c = textContent("@Bob B. et @cid:s, @Ancien, @Moi, @roomy");
  addMentions(c, room, "@me:s");
  EXPECT_EQ(c["m.mentions"], json({{"user_ids", {"@bob:s", "@cid:s"}}}));
  json all = textContent("@room réveillez-vous");
  addMentions(all, room, "@me:s");
  EXPECT_EQ(all["m.mentions"], json({{"user_ids", json::array()}, {"room", true}}));
  json none = textContent("rien");
  addMentions(none, room, "@me:s");
  EXPECT_FALSE(none.contains("m.mentions"));
}

TEST(MatrixContent, PlainTextOfFormattedMessages) {
  // An mx-reply element vanishes with its contents, other tags leave their text. Separators stand
  // only between blocks, never after the last. Code point 0 and 0x110000, one past Unicode's end,
  // become U+FFFD.
  const std::pair<const char*, const char*> cases[] = {
      {"<mx-reply><blockquote>cité</blockquote></mx-reply>Réponse <b>forte</b>", "Réponse forte"},
      {"un<br>deux<br/>trois", "un\ndeux\ntrois"},
      {"<p>premier</p><p>second</p>", "premier\n\nsecond"},
      {"<ul><li>a</li><li>b</li></ul>", "- a\n- b"},
      {"&lt;b&gt; &amp; &#233;t&#xE9; &quot;x&quot; &bogus; &", "<b> & été \"x\" &bogus; &"},
      {"<a href=\"https://x\">lien</a> <img src=x onerror=y>", "lien"},
      {"&#0; &#x110000;", "\uFFFD \uFFFD"},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(htmlToText(html), text) << html;
  auto formatted = Event::parse(rawEvent("$f", "m.room.message", "@a:s",
                                         {{"body", "**gras**"}, {"format", "org.matrix.custom.html"},
                                          {"formatted_body", "<strong>gras</strong>"}}));
  // The formatted body wins: reading body would return the asterisks.
  EXPECT_EQ(plainText(*formatted), "gras");
  auto reply = Event::parse(rawEvent("$r", "m.room.message", "@a:s",
                                     {{"body", "> <@b:s> q\n\nr"}, {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$q"}}}}}}));
  EXPECT_EQ(plainText(*reply), "r");
}
