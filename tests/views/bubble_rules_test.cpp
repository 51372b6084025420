// What a bubble shows, decided without a display: captions, the text of torn, sealed and
// formatted missives, the card of each kind, the mention test, the delivery mark, the link
// targets a bubble may open and the swipe-to-reply gesture.
#include "views/bubble_rules.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "l10n/langue.h"

namespace brelo {
namespace {

using nlohmann::json;

// Checks the decisions behind a missive's bubble with events built from JSON and no widget at all.
// event() wraps a content in a complete raw event and passes it through the real parser, so the
// rules receive what they would get from the server. Most tests are tables of content and expected
// result, in which malformed values must fall back to a plain outcome instead of failing. The
// swipe test differs: it follows one object through a sequence of moves, where each step depends
// on those before it.
matrix::Event event(json content, std::string type = "m.room.message", json extra = json::object()) {
  json raw = {{"event_id", "$e"}, {"type", type}, {"sender", "@bo:s"}, {"origin_server_ts", 1000}, {"content", content}};
  // Merged last and by top-level key, so an extra can add a field such as "unsigned" or replace
  // one set above.
  raw.update(extra);
  auto e = matrix::Event::parse(raw, "!r:s");
  // Throws because gtest's ASSERT macros return without a value and cannot be used in a function
  // that returns one.
  if (!e) throw std::runtime_error("fixture refused");
  return *e;
}

// Marks an event as redacted. The content given beside it stays in place, so the tests can show
// that the mark wins over it.
const json kTorn = {{"unsigned", {{"redacted_because", {{"type", "m.room.redaction"}, {"sender", "@bo:s"}}}}}};

TEST(BubbleRules, CaptionsOfMediaMissives) {
  struct Case {
    json content;
    // The trimmed body is a caption only if a file name is given and differs from it, hence "
    // photo.jpg \n" gives none. Without a file name, or with one that is not a string, the body is
    // not taken for a caption.
    std::optional<std::string> caption;
  } cases[] = {
      {{{"msgtype", "m.image"}, {"body", "photo.jpg"}, {"filename", "photo.jpg"}}, std::nullopt},
      {{{"msgtype", "m.image"}, {"body", "  photo.jpg \n"}, {"filename", "photo.jpg"}}, std::nullopt},
      {{{"msgtype", "m.image"}, {"body", "  La plage  "}, {"filename", "photo.jpg"}}, "La plage"},
      {{{"msgtype", "m.image"}, {"body", "   "}, {"filename", "photo.jpg"}}, std::nullopt},
      {{{"msgtype", "m.image"}, {"body", "La plage"}}, std::nullopt},
      {{{"msgtype", "m.file"}, {"body", "Compte rendu"}, {"filename", 42}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(captionOf(event(c.content)), c.caption) << c.content.dump();
}

TEST(BubbleRules, TheTextOfTornSealedAndFormattedMissives) {
  Langue::current().set("fr");
  EXPECT_EQ(bubbleText(event(json::object(), "m.room.message", kTorn)), "Missive déchirée");
  EXPECT_EQ(bubbleText(event({{"algorithm", "m.megolm.v1.aes-sha2"}}, "m.room.encrypted")),
            "🔒 Missive scellée (clé absente de cet appareil)");
  // The formatted body is preferred to the plain one: "**gras**" does not appear, and the entity
  // &amp; is decoded.
  EXPECT_EQ(bubbleText(event({{"msgtype", "m.text"},
                              {"body", "**gras**"},
                              {"format", "org.matrix.custom.html"},
                              {"formatted_body", "<strong>gras</strong> &amp; <a href=\"javascript:alert(1)\">lien</a>"}})),
            "gras & lien")
      << "tags dropped: a link's target never reaches the text";
  // In a reply, the quoted lines at the top and the blank line after them are left out.
  EXPECT_EQ(bubbleText(event({{"msgtype", "m.text"},
                              {"body", "> <@ana:s> avant\n\nréponse"},
                              {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$a"}}}}}})),
            "réponse");
}

TEST(BubbleRules, TheCardOfEachKind) {
  // A well-formed poll; the cases below reuse it with the redaction mark.
  const json poll = {{"msgtype", "fr.levarlette.poll"},
                     {"body", "Sondage"},
                     {"fr.levarlette.poll",
                      {{"question", "Où ?"}, {"options", {{{"id", "a"}, {"text", "Ici"}}, {{"id", "b"}, {"text", "Là"}}}}}}};
  // Redaction is decided before the kind, so a torn poll or image does not get its own card. A
  // poll or enigma whose payload is not an object falls back to text, so the body can still be
  // read.
  struct Case {
    matrix::Event e;
    BubbleCard card;
  } cases[] = {
      {event(poll), BubbleCard::poll},
      {event(poll, "m.room.message", kTorn), BubbleCard::tornOrSealed},
      {event({{"msgtype", "fr.levarlette.poll"}, {"body", "Sondage cassé"}, {"fr.levarlette.poll", "pas un objet"}}),
       BubbleCard::text},
      {event({{"msgtype", "m.image"}, {"body", "p.png"}}), BubbleCard::media},
      {event({{"msgtype", "m.image"}, {"body", "p.png"}}, "m.room.message", kTorn), BubbleCard::tornOrSealed},
      {event({{"body", "s"}}, "m.sticker"), BubbleCard::media},
      {event({{"algorithm", "x"}}, "m.room.encrypted"), BubbleCard::tornOrSealed},
      {event({{"msgtype", "m.location"}, {"body", "ici"}, {"geo_uri", "geo:1,2"}}), BubbleCard::location},
      {event({{"msgtype", "m.text"}, {"body", "QSDF"}, {"fr.levarlette.enigma", {{"v", 1}}}}), BubbleCard::enigma},
      {event({{"msgtype", "m.text"}, {"body", "QSDF"}, {"fr.levarlette.enigma", nullptr}}), BubbleCard::text},
      {event({{"msgtype", "m.text"}, {"body", "salut"}}), BubbleCard::text},
  };
  for (const auto& c : cases) EXPECT_EQ(bubbleCardOf(c.e), c.card) << c.e.raw().dump();
}

TEST(BubbleRules, MentionsOfTheUser) {
  // A mention comes from the list of user ids or from a matrix.to link in the formatted body; an
  // id typed in the plain body does not count. %40me%3As is @me:s once decoded. Ids are compared
  // whole, as @me:s is also the start of @me:s.example. Entries that are not strings are skipped,
  // and one's own missive never mentions oneself.
  struct Case {
    json content;
    bool mine;
    bool mentioned;
  } cases[] = {
      {{{"body", "salut"}, {"m.mentions", {{"user_ids", {"@me:s"}}}}}, false, true},
      {{{"body", "salut"}, {"m.mentions", {{"user_ids", {"@me:s"}}}}}, true, false},
      {{{"body", "salut"}, {"m.mentions", {{"user_ids", {"@other:s", 7}}}}}, false, false},
      {{{"body", "salut"}, {"m.mentions", "pas une liste"}}, false, false},
      {{{"body", "x"}, {"formatted_body", "<a href=\"https://matrix.to/#/@me:s\">Me</a>"}}, false, true},
      {{{"body", "x"}, {"formatted_body", "<a href=\"https://matrix.to/#/%40me%3As\">Me</a>"}}, false, true},
      {{{"body", "x"}, {"formatted_body", "<a href=\"https://matrix.to/#/@me:s.example\">Me</a>"}}, false, false},
      {{{"body", "@me:s"}}, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mentionsUser(event(c.content), "@me:s", c.mine), c.mentioned) << c.content.dump();
  EXPECT_FALSE(mentionsUser(event(cases[0].content), "", false)) << "without a user id, no test";
}

TEST(BubbleRules, TheDeliveryMark) {
  matrix::Event e = event({{"body", "x"}});
  // The last two arguments are whether the missive is the user's own and whether it was read; the
  // second event is the source whose status counts.
  EXPECT_EQ(deliveryOf(e, e, true, false), Delivery::arrived);
  EXPECT_EQ(deliveryOf(e, e, true, true), Delivery::read);
  // Others' missives carry no mark, even when read.
  EXPECT_EQ(deliveryOf(e, e, false, true), Delivery::none);
  matrix::Event sending = e;
  sending.setStatus(matrix::SendStatus::Sending);
  // A missive still being sent shows that, although it is flagged as read.
  EXPECT_EQ(deliveryOf(sending, sending, true, true), Delivery::sending);
  matrix::Event sent = e;
  sent.setStatus(matrix::SendStatus::Sent);
  EXPECT_EQ(deliveryOf(sent, sent, true, false), Delivery::arrived);
  matrix::Event failed = e;
  failed.setStatus(matrix::SendStatus::Error);
  EXPECT_EQ(deliveryOf(e, failed, true, false), Delivery::failed) << "the source's failure counts";
  // The hour depends on the local zone, so only the length of "HH:MM" is checked.
  EXPECT_EQ(bubbleTime(0).size(), 5u);
}

TEST(BubbleRules, OnlySafeLinkTargets) {
  // The scheme is matched without regard to case.
  const char* safe[] = {"https://brelo.example/a?b=c#d", "http://exemple.fr", "HTTPS://EXEMPLE.FR",
                        "mailto:ana@exemple.fr", "https://matrix.to/#/@ana:s", "matrix:u/ana:s?action=chat"};
  for (const char* t : safe) EXPECT_TRUE(isSafeLinkTarget(t)) << t;
  // 10 + 5000 = 5010 characters, with nothing else wrong in it.
  const std::string huge = "https://a/" + std::string(5000, 'x');
  // Besides other schemes, this covers a leading space, a missing host or mail address, and
  // blanks, line breaks or quotes inside the target. The last one has an accepted scheme but adds
  // a host where matrix: takes none.
  const char* unsafe[] = {"javascript:alert(1)", "JavaScript:alert(1)", " javascript:alert(1)", "data:text/html,<b>",
                          "file:///etc/passwd", "vbscript:x", "/relative/path", "exemple.fr", "https:///nohost",
                          "https:", "https://a b", "https://a\n.b", "mailto:", "mailto:personne", "levarlette://inscription",
                          "ftp://exemple.fr", "", "https://a\"onmouseover=x", "matrix://host"};
  for (const char* t : unsafe) EXPECT_FALSE(isSafeLinkTarget(t)) << t;
  EXPECT_FALSE(isSafeLinkTarget(huge));
  EXPECT_FALSE(isSafeLinkTarget(std::string("https://a\0b", 11)));
  EXPECT_FALSE(isSafeLinkTarget("https://\xff\xfe"));
}

TEST(BubbleRules, SwipeToReply) {
  SwipeToReply swipe;
  // Moves add up, and moveBy() returns true only for the one that crosses the threshold of 64.
  // end() tells whether a reply starts and puts the offset back to 0.
  EXPECT_FALSE(swipe.moveBy(60));
  EXPECT_FALSE(swipe.end()) << "60 px released does nothing";
  EXPECT_EQ(swipe.offset(), 0);
  EXPECT_FALSE(swipe.moveBy(30));
  // 30 + 40 = 70. The total counts from 0, because the 60 px of the first drag were dropped by
  // end().
  EXPECT_TRUE(swipe.moveBy(40)) << "armed once at 64";
  EXPECT_FALSE(swipe.moveBy(1)) << "the haptic click only once";
  EXPECT_TRUE(swipe.end()) << "70 px starts a reply";
  EXPECT_FALSE(swipe.armed());
  EXPECT_FALSE(swipe.end()) << "once";
  // The offset stops at kMaxOffset and the excess is not remembered: from 500 the next -30 would
  // leave 470, still armed, while from the limit it falls below 64.
  swipe.moveBy(500);
  EXPECT_DOUBLE_EQ(swipe.offset(), SwipeToReply::kMaxOffset);
  EXPECT_DOUBLE_EQ(swipe.progress(), 1.0);
  EXPECT_DOUBLE_EQ(swipe.iconScale(), 1.0);
  swipe.moveBy(-30);
  EXPECT_FALSE(swipe.armed()) << "below the threshold again";
  swipe.moveBy(-500);
  // Moving back stops at 0 as well, where the icon has its smallest scale; at the limit it reaches
  // 1.0.
  EXPECT_EQ(swipe.offset(), 0);
  EXPECT_DOUBLE_EQ(swipe.iconScale(), 0.6);
  swipe.moveBy(80);
  // 80 is past the threshold, so the drag was armed; cancel() has to clear that as well as the
  // offset.
  swipe.cancel();
  EXPECT_FALSE(swipe.end()) << "a cancelled drag never replies";
}

}  // namespace
}  // namespace brelo
