#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "matrix/timeline.h"

using namespace brelo::matrix;
using namespace brelo::matrix::testing;
using nlohmann::json;

namespace {

std::vector<Event> events(std::initializer_list<json> raws) {
  std::vector<Event> out;
  for (const auto& r : raws) {
    auto e = Event::parse(r, "!r:s");
    EXPECT_TRUE(e) << r.dump();
    if (e) out.push_back(*e);
  }
  return out;
}

std::vector<std::string> ids(const std::vector<const Event*>& list) {
  std::vector<std::string> out;
  for (const auto* e : list) out.push_back(e->eventId());
  return out;
}

}  // namespace

TEST(MatrixTimeline, EchoesLiveAfterRemoteEventsAndGiveWayToTheServerCopy) {
  Timeline t;
  t.appendLive(events({text("$1", "@a:s", "one", 1)}), false, "p");
  t.addEcho(Event::localEcho("!r:s", "@me:s", "m.room.message", {{"body", "mine"}}, "tx1", 2));
  t.addEcho(Event::localEcho("!r:s", "@me:s", "m.room.message", {{"body", "later"}}, "tx2", 3));
  t.appendLive(events({text("$2", "@a:s", "two", 4)}), false, "");
  EXPECT_EQ(ids(t.eventsNewestFirst()), (std::vector<std::string>{"tx2", "tx1", "$2", "$1"}));

  // tx1: sent, then synced through its event id.
  EXPECT_TRUE(t.markSent("tx1", "$mine"));
  EXPECT_EQ(t.find("$mine")->status(), SendStatus::Sent);
  t.appendLive(events({text("$mine", "@me:s", "mine", 5)}), false, "");
  EXPECT_EQ(t.find("$mine")->status(), SendStatus::Synced);
  EXPECT_EQ(t.echo("tx1"), nullptr);

  // tx2: fails, is resent, and its server copy comes by transaction id before the send answers.
  EXPECT_TRUE(t.markError("tx2"));
  EXPECT_EQ(t.echo("tx2")->status(), SendStatus::Error);
  EXPECT_TRUE(t.markSending("tx2"));
  auto synced = text("$later", "@me:s", "later", 6);
  synced["unsigned"] = {{"transaction_id", "tx2"}};
  t.appendLive(events({synced}), false, "");
  EXPECT_FALSE(t.markSent("tx2", "$later"));  // the echo is gone already: no duplicate appears
  EXPECT_EQ(ids(t.eventsNewestFirst()), (std::vector<std::string>{"$later", "$mine", "$2", "$1"}));

  // Cancel removes an echo for good.
  t.addEcho(Event::localEcho("!r:s", "@me:s", "m.room.message", {{"body", "oops"}}, "tx3", 7));
  EXPECT_TRUE(t.removeEcho("tx3"));
  EXPECT_EQ(t.find("tx3"), nullptr);
  EXPECT_EQ(t.eventsNewestFirst().size(), 4u);
}

TEST(MatrixTimeline, DisplayEventIsTheLatestEditOfTheSameSender) {
  Timeline t;
  t.appendLive(events({text("$m", "@a:s", "original", 10), edit("$e2", "@a:s", "$m", "second", 30),
                       edit("$e1", "@a:s", "$m", "first", 20), edit("$x", "@intruder:s", "$m", "hacked", 40)}),
               false, "");
  Event shown = t.displayEvent(*t.find("$m"));
  EXPECT_EQ(shown.body(), "second");
  EXPECT_EQ(shown.eventId(), "$e2");
  EXPECT_EQ(shown.originServerTs(), 30);
  // Redacting the latest edit falls back to the one before.
  t.appendLive(events({redaction("$r", "@a:s", "$e2", 50)}), false, "");
  EXPECT_EQ(t.displayEvent(*t.find("$m")).body(), "first");
  // A redacted message shows as redacted, whatever its edits.
  t.appendLive(events({redaction("$r2", "@a:s", "$m", 60)}), false, "");
  Event gone = t.displayEvent(*t.find("$m"));
  EXPECT_TRUE(gone.isRedacted());
  EXPECT_EQ(gone.body(), "");
}

TEST(MatrixTimeline, AggregatesAnnotationsAndReferencesWithEchoes) {
  Timeline t;
  t.appendLive(events({text("$poll", "@a:s", "poll", 1), reaction("$r1", "@a:s", "$poll", "👍"),
                       reaction("$r2", "@b:s", "$poll", "👍"), reaction("$r3", "@b:s", "$poll", "🎉"),
                       reference("$v1", "@b:s", "$poll")}),
               false, "");
  t.addEcho(Event::localEcho("!r:s", "@me:s", "m.reaction",
                             {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$poll"}, {"key", "👍"}}}},
                             "tx", 9));
  t.addEcho(Event::localEcho("!r:s", "@me:s", "m.room.message",
                             {{"body", "v"}, {"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", "$poll"}}}},
                             "tv", 9));
  auto groups = t.annotations("$poll");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].first, "👍");
  EXPECT_EQ(ids(groups[0].second), (std::vector<std::string>{"$r1", "$r2", "tx"}));
  EXPECT_EQ(ids(t.related("$poll", "m.reference")), (std::vector<std::string>{"$v1", "tv"}));

  t.appendLive(events({redaction("$x", "@b:s", "$r2"), redaction("$y", "@b:s", "$v1")}), false, "");
  EXPECT_EQ(ids(t.annotations("$poll")[0].second), (std::vector<std::string>{"$r1", "tx"}));
  EXPECT_EQ(ids(t.related("$poll", "m.reference")), std::vector<std::string>{"tv"});
  // A sent echo keeps its place under its new id.
  t.markSent("tv", "$tv");
  EXPECT_EQ(ids(t.related("$poll", "m.reference")), std::vector<std::string>{"$tv"});
  t.removeEcho("tv");
  EXPECT_TRUE(t.related("$poll", "m.reference").empty());
}

TEST(MatrixTimeline, PagingTokensAndGaps) {
  Timeline t;
  auto d1 = t.appendLive(events({text("$3", "@a:s", "3", 3)}), true, "b3");
  EXPECT_TRUE(d1.reset);
  EXPECT_EQ(t.backToken(), "b3");
  EXPECT_TRUE(t.canPaginateBack());
  auto d2 = t.prependHistory(events({text("$2", "@a:s", "2", 2), text("$1", "@a:s", "1", 1)}), "b1");
  ASSERT_EQ(d2.added.size(), 2u);
  EXPECT_LT(*t.positionOf("$1"), *t.positionOf("$2"));
  EXPECT_LT(*t.positionOf("$2"), *t.positionOf("$3"));
  EXPECT_EQ(t.backToken(), "b1");
  // A page overlapping what we hold adds nothing twice; no end token means the start is reached.
  auto d3 = t.prependHistory(events({text("$1", "@a:s", "1", 1)}), "");
  EXPECT_TRUE(d3.added.empty());
  EXPECT_TRUE(t.reachedStart());
  EXPECT_FALSE(t.canPaginateBack());

  // A redaction of an event not loaded yet applies when it comes through history.
  Timeline u;
  u.appendLive(events({redaction("$r", "@a:s", "$old", 9)}), true, "b");
  u.prependHistory(events({text("$old", "@a:s", "secret", 1)}), "b0");
  EXPECT_TRUE(u.find("$old")->isRedacted());

  // A limited sync drops what was held and keeps the echoes.
  t.addEcho(Event::localEcho("!r:s", "@me:s", "m.room.message", {{"body", "x"}}, "tx", 5));
  auto d4 = t.appendLive(events({text("$9", "@a:s", "9", 9)}), true, "b9");
  EXPECT_TRUE(d4.reset);
  EXPECT_EQ(ids(t.eventsNewestFirst()), (std::vector<std::string>{"tx", "$9"}));
  EXPECT_GT(*t.positionOf("$9"), 0);
  EXPECT_FALSE(t.reachedStart());
  EXPECT_EQ(t.backToken(), "b9");
}

// Only valid replacements count, and the latest wins with ties going to the larger event id.
TEST(MatrixTimeline, EditsFollowTheReplacementRules) {
  auto withType = [](json e, const char* type) {
    e["type"] = type;
    return e;
  };
  auto asState = [](json e) {
    e["state_key"] = "";
    return e;
  };
  Timeline t;
  t.appendLive(events({text("$m", "@a:s", "original", 10),
                       withType(edit("$sticker", "@a:s", "$m", "other type", 90), "m.sticker"),
                       asState(edit("$state", "@a:s", "$m", "as state", 91)),
                       edit("$tieA", "@a:s", "$m", "tie a", 50), edit("$tieB", "@a:s", "$m", "tie b", 50),
                       edit("$e1", "@a:s", "$m", "older", 40)}),
               false, "");
  EXPECT_EQ(t.displayEvent(*t.find("$m")).body(), "tie b");
  // An edit of an edit is no edit.
  t.appendLive(events({edit("$ee", "@a:s", "$tieB", "edit of an edit", 95)}), false, "");
  EXPECT_EQ(t.displayEvent(*t.find("$tieB")).body(), "* tie b");
  // A state event is never edited.
  t.appendLive(events({rawState("$topic", "m.room.topic", "", "@a:s", {{"topic", "t"}}, 100),
                       edit("$te", "@a:s", "$topic", "new topic", 101)}),
               false, "");
  EXPECT_EQ(t.displayEvent(*t.find("$topic")).content().value("topic", ""), "t");
}

// An event fetched apart from the timeline shows the server's bundled edit when it is valid.
TEST(MatrixTimeline, BundledEditsShowForEventsFetchedApart) {
  Timeline t;
  auto original = text("$m", "@a:s", "original", 10);
  auto bundled = edit("$e", "@a:s", "$m", "edited", 20);
  original["unsigned"] = {{"m.relations", {{"m.replace", bundled}}}};
  auto fetched = Event::parse(original, "!r:s");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(t.displayEvent(*fetched).body(), "edited");
  // A bundled edit by someone else, or no event at all, is ignored.
  original["unsigned"]["m.relations"]["m.replace"]["sender"] = "@intruder:s";
  EXPECT_EQ(t.displayEvent(*Event::parse(original, "!r:s")).body(), "original");
  original["unsigned"]["m.relations"]["m.replace"] = {{"event_id", "$e"}};
  EXPECT_EQ(t.displayEvent(*Event::parse(original, "!r:s")).body(), "original");
}

TEST(MatrixTimeline, AnEventDecryptedLaterTakesThePlaceOfItsEncryptedCopy) {
  Timeline t;
  auto encrypted = [](const std::string& id) {
    return rawEvent(id, "m.room.encrypted", "@a:s", {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "x"}});
  };
  t.appendLive(events({text("$1", "@a:s", "one", 1), encrypted("$2"), encrypted("$3"),
                       redaction("$x", "@a:s", "$3", 4)}),
               false, "p");
  // A decrypted reaction joins its target's annotations, in place and at its position.
  auto decrypted = events({reaction("$2", "@a:s", "$1", "👍", 2)})[0];
  auto delta = t.replaceEvent(decrypted);
  ASSERT_EQ(delta.changed.size(), 1u);
  EXPECT_EQ(delta.changed[0].first, *t.positionOf("$2"));
  EXPECT_EQ(t.find("$2")->type(), "m.reaction");
  ASSERT_EQ(t.annotations("$1").size(), 1u);
  EXPECT_EQ(t.annotations("$1")[0].first, "👍");
  // A redacted event stays redacted; an unknown one changes nothing.
  EXPECT_TRUE(t.replaceEvent(events({text("$3", "@a:s", "secret", 3)})[0]).empty());
  EXPECT_TRUE(t.find("$3")->isRedacted());
  EXPECT_TRUE(t.replaceEvent(events({text("$9", "@a:s", "nine", 9)})[0]).empty());
  EXPECT_EQ(t.find("$9"), nullptr);
}

TEST(MatrixTimeline, TheIndexFollowsEveryEventThroughGrowthRewritesAndGaps) {
  Timeline t;
  std::vector<json> raws;
  for (int i = 0; i < 600; ++i) {
    std::string id = "$" + std::to_string(i);
    raws.push_back(i % 3 == 2 ? reaction(id, "@b:s", "$" + std::to_string(i - 2), i % 2 ? "👍" : "🎉", i)
                              : text(id, "@a:s", "m" + std::to_string(i), i));
  }
  std::vector<Event> batch;
  for (const auto& r : raws) batch.push_back(*Event::parse(r, "!r:s"));
  t.appendLive(batch, false, "p");
  // Echoes come and go in between (each leaves an erased slot behind).
  for (int i = 0; i < 50; ++i) {
    std::string txn = "tx" + std::to_string(i);
    t.addEcho(Event::localEcho("!r:s", "@me:s", "m.reaction",
                               {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$0"}, {"key", "k"}}}},
                               txn, 1000 + i));
    if (i % 2) t.removeEcho(txn);
  }
  for (int i = 0; i < 600; ++i) {
    std::string id = "$" + std::to_string(i);
    ASSERT_TRUE(t.find(id)) << id;
    EXPECT_EQ(t.find(id)->eventId(), id);
    EXPECT_EQ(t.positionOf(id), i);
  }
  EXPECT_EQ(t.related("$0", "m.annotation").size(), 1u + 25u);  // $2 and the echoes left
  EXPECT_EQ(ids(t.related("$3", "m.annotation")), std::vector<std::string>{"$5"});

  // Redacted in place: still found under its id, gone from its target's children.
  t.appendLive(events({redaction("$x", "@b:s", "$5")}), false, "");
  ASSERT_TRUE(t.find("$5"));
  EXPECT_TRUE(t.find("$5")->isRedacted());
  EXPECT_TRUE(t.related("$3", "m.annotation").empty());

  // A gap drops every remote event; the echoes stay found.
  t.appendLive(events({text("$new", "@a:s", "after the gap", 2000)}), true, "gap");
  EXPECT_FALSE(t.find("$0"));
  EXPECT_FALSE(t.positionOf("$5"));
  EXPECT_TRUE(t.find("$new"));
  EXPECT_TRUE(t.find("tx0"));
  EXPECT_FALSE(t.find("tx1"));
  EXPECT_EQ(t.related("$0", "m.annotation").size(), 25u);
}
