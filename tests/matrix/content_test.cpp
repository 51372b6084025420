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
  EXPECT_EQ(c["body"], "> <@ana:s> Salut @\u200Broom\n> <b>deux</b>\n\nOui");
  EXPECT_EQ(c["format"], "org.matrix.custom.html");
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
  json again = replyContent(*nested, textContent("ok"), "@me:s");
  EXPECT_EQ(again["body"], "> <@me:s> nouveau\n\nok");
  EXPECT_NE(again["formatted_body"].get<std::string>().find("<br><i>nouveau</i></blockquote>"), std::string::npos);
  EXPECT_FALSE(again.contains("m.mentions"));
  // The reply's own relation and fallback are what a reader strips again.
  auto back = Event::parse(rawEvent("$b", "m.room.message", "@me:s", again), "!r:s");
  EXPECT_EQ(back->bodyWithoutReplyFallback(), "ok");
}

TEST(MatrixContent, EditWrapsTheNewContent) {
  json c = editContent("$orig", json{{"msgtype", "m.text"}, {"body", "neuf"}, {"m.relates_to", {{"x", 1}}}});
  EXPECT_EQ(c["body"], "* neuf");
  EXPECT_EQ(c["m.new_content"], json({{"msgtype", "m.text"}, {"body", "neuf"}}));
  EXPECT_EQ(c["m.relates_to"], json({{"rel_type", "m.replace"}, {"event_id", "$orig"}}));
}

TEST(MatrixStream, SubscriptionsEndWithTheirHandles) {
  Stream<int> s;
  std::vector<int> got;
  auto a = s.listen([&](int v) { got.push_back(v); });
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
