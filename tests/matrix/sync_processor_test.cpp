/*
 * Feeds hand-written sync answers, history pages and member lists to a ClientState, then checks
 * both the rooms it holds and the change set each call hands back. Each test starts from its own
 * ClientState, so nothing carries over between tests, but within a test the calls build on one
 * another and their order matters. The JSON goes in as the server would send it, so parsing, state
 * tracking and room bookkeeping are exercised together. Several tests put malformed values next to
 * good ones to pin down that a bad value costs only itself.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "matrix/client_state.h"

using namespace brelo::matrix;
using namespace brelo::matrix::testing;
using nlohmann::json;

namespace {
// The account that owns each ClientState here. A member event with this id as its state key
// changes our own membership, not just the member list.
const std::string kMe = "@me:s";
}

TEST(MatrixSyncProcessor, AppliesARoomAndDropsOnlyTheBadEvent) {
  ClientState state(kMe, "DEV");
  // The second timeline entry has no event id and no sender, so three of the four timeline events
  // survive: $1, $n and $2. The room name arrives only as $n in the timeline, never in the state
  // section, which shows that timeline state events also update current state.
  auto sync = joinedSync(
      "s1", "!r:s",
      {{"state", {{"events", {rawState("$c", "m.room.create", "", "@ana:s", {{"room_version", "11"}}),
                              member("$ma", "@ana:s", "join", "Ana"), member("$mm", kMe, "join")}}}},
       {"timeline",
        {{"events",
          {text("$1", "@ana:s", "bonjour", 10), json{{"type", "m.room.message"}, {"content", {{"body", "broken"}}}},
           rawState("$n", "m.room.name", "", "@ana:s", {{"name", "Atelier"}}, 11), text("$2", kMe, "salut", 12)}},
         {"limited", true},
         {"prev_batch", "p1"}}},
       {"summary", {{"m.heroes", {"@ana:s"}}, {"m.joined_member_count", 2}, {"m.invited_member_count", 0}}},
       {"ephemeral",
        {{"events",
          {{{"type", "m.typing"}, {"content", {{"user_ids", {"@ana:s"}}}}},
           {{"type", "m.receipt"},
            {"content", {{"$2", {{"m.read", {{"@ana:s", {{"ts", 77}}}}}}}}}}}}}},
       {"account_data", {{"events", {{{"type", "m.fully_read"}, {"content", {{"event_id", "$1"}}}}}}}},
       {"unread_notifications", {{"notification_count", 3}, {"highlight_count", 1}}}});
  // m.direct maps a user to a list of rooms and sits in the account data of the whole answer, not
  // of the room. The bare string beside it is not an event object and is the second of the two
  // expected drops.
  sync["account_data"] = {{"events", {{{"type", "m.direct"}, {"content", {{"@ana:s", {"!r:s"}}}}}, json("junk")}}};
  sync["presence"] = {{"events", {{{"type", "m.presence"}, {"sender", "@ana:s"}, {"content", {{"presence", "online"}}}}}}};
  sync["to_device"] = {{"events", {{{"type", "m.dummy"}, {"sender", "@ana:s"}, {"content", json::object()}}}}};

  auto changes = state.applySync(sync);
  EXPECT_EQ(changes.droppedEvents, 2);  // the event without id and the junk account data
  EXPECT_EQ(state.nextBatch(), "s1");
  Room* room = state.room("!r:s");
  // Stops the test here if the room was not created, because the checks below go through the
  // pointer.
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->membership(), Membership::Join);
  EXPECT_EQ(room->displayName(), "Atelier");  // the name state came in the timeline
  EXPECT_TRUE(room->isDirect());
  EXPECT_EQ(room->directPartner(), "@ana:s");
  EXPECT_EQ(room->typingUserIds(), std::vector<std::string>{"@ana:s"});
  EXPECT_EQ(room->readReceiptOf("@ana:s"), "$2");
  ASSERT_EQ(room->readReceiptsAt("$2").size(), 1u);
  EXPECT_EQ(room->readReceiptsAt("$2")[0].second, 77);
  EXPECT_EQ(room->fullyReadEventId(), "$1");
  EXPECT_EQ(room->notificationCount(), 3);
  EXPECT_EQ(room->highlightCount(), 1);
  EXPECT_TRUE(room->isUnread());
  EXPECT_EQ(room->timeline().backToken(), "p1");
  // $2 has the highest timestamp (12) and also comes last in the timeline, after the name event at
  // 11.
  EXPECT_EQ(room->latestEvent()->eventId(), "$2");
  EXPECT_EQ(state.presenceStateOf("@ana:s"), "online");
  // State events that arrive in the timeline count as timeline changes too: two messages and the
  // name event make three.
  EXPECT_EQ(changes.timeline.size(), 3u);
  EXPECT_EQ(changes.toDevice.size(), 1u);
  EXPECT_EQ(changes.joinedRooms, std::set<std::string>{"!r:s"});
  EXPECT_TRUE(changes.typingRooms.count("!r:s"));
  EXPECT_TRUE(changes.receiptRooms.count("!r:s"));
  EXPECT_EQ(changes.rooms["!r:s"].timeline.added.size(), 3u);
}

TEST(MatrixSyncProcessor, SurvivesHostileAnswers) {
  // The wrong types move inwards from entry to entry: first the whole answer, then the token and
  // sections, then single rooms, and last the fields inside a room, such as a count given as text
  // or a receipt that is a plain number.
  const json answers[] = {
      json(nullptr),
      json::array(),
      json{{"next_batch", 5}, {"rooms", "x"}},
      json{{"rooms", {{"join", {{"!r:s", "not an object"}, {"no-bang", json::object()}}}}}},
      json{{"rooms", {{"join", {{"!r:s", {{"timeline", {{"events", "x"}, {"limited", "yes"}}},
                                           {"summary", {{"m.heroes", "x"}, {"m.joined_member_count", "2"}}},
                                           {"unread_notifications", {{"notification_count", "many"}}},
                                           {"ephemeral", {{"events", {{{"type", "m.receipt"}, {"content", {{"$e", 3}}}}}}}}}}}}}}},
      json{{"account_data", {{"events", {{{"type", "m.direct"}, {"content", {{"@a:s", "!r:s"}}}}}}}}},
  };
  // One state takes all the answers in turn, so whatever an earlier one left behind is there when
  // the next is applied.
  ClientState state(kMe);
  for (const auto& a : answers) EXPECT_NO_THROW(state.applySync(a)) << a.dump();
  // Only the third answer has a next_batch, and it is the number 5. A token that is not a string
  // must not be stored, so the token stays empty.
  EXPECT_EQ(state.nextBatch(), "");
}

TEST(MatrixSyncProcessor, DirectChatsFollowTheDirectAccountData) {
  ClientState state(kMe);
  state.applySync(joinedSync("1", "!d:s", {{"state", {{"events", {member("$a", "@ana:s", "join", "Ana")}}}}}));
  EXPECT_FALSE(state.room("!d:s")->isDirect());
  // This answer has no rooms section, so the direct mark has to reach a room that is already held
  // from the first sync.
  state.applySync({{"next_batch", "2"},
                   {"account_data", {{"events", {{{"type", "m.direct"}, {"content", {{"@ana:s", {"!d:s"}}}}}}}}}});
  EXPECT_EQ(state.room("!d:s")->directPartner(), "@ana:s");
  // Each m.direct event replaces the whole mapping. Empty content therefore clears the mark
  // instead of leaving the old entry in force.
  state.applySync({{"next_batch", "3"},
                   {"account_data", {{"events", {{{"type", "m.direct"}, {"content", json::object()}}}}}}});
  EXPECT_FALSE(state.room("!d:s")->isDirect());
}

TEST(MatrixSyncProcessor, LeavingAndInvitations) {
  ClientState state(kMe);
  // Events in invite_state carry no event id. They must still be applied here, although a timeline
  // event without an id is dropped.
  state.applySync({{"next_batch", "1"},
                   {"rooms", {{"invite", {{"!i:s", {{"invite_state", {{"events", {
                       {{"type", "m.room.name"}, {"state_key", ""}, {"sender", "@a:s"}, {"content", {{"name", "Fête"}}}},
                       {{"type", "m.room.member"}, {"state_key", kMe}, {"sender", "@a:s"}, {"content", {{"membership", "invite"}}}}}}}}}}}}}}});
  // This pointer is used again after the next applySync, so the room must keep its address when it
  // goes from invited to left.
  Room* invited = state.room("!i:s");
  ASSERT_NE(invited, nullptr);
  EXPECT_EQ(invited->membership(), Membership::Invite);
  EXPECT_EQ(invited->displayName(), "Fête");
  state.applySync({{"next_batch", "2"},
                   {"rooms", {{"leave", {{"!i:s", {{"timeline", {{"events", {member("$l", kMe, "leave")}}}}}}}}}}});
  EXPECT_EQ(invited->membership(), Membership::Leave);
}

TEST(MatrixSyncProcessor, HistoryAndMembers) {
  ClientState state(kMe);
  state.applySync(joinedSync("1", "!r:s", {{"timeline", {{"events", {text("$5", "@a:s", "five", 50)}}, {"prev_batch", "t5"}}}}));
  // The page runs from newest to oldest, $4 at 40 and then the create event at 1. The entry
  // between them has no type or id and is skipped, which leaves two added events.
  auto delta = state.applyHistory("!r:s", {{"chunk", {text("$4", "@a:s", "four", 40), json{{"bad", 1}},
                                                      rawState("$c", "m.room.create", "", "@a:s", json::object(), 1)}},
                                           {"state", {member("$ma", "@a:s", "join", "Ana")}},
                                           {"end", "t3"}});
  EXPECT_EQ(delta.added.size(), 2u);
  Room* room = state.room("!r:s");
  // The page does carry an end token, but a room has nothing before its create event, so reaching
  // that event ends paging whatever the token says.
  EXPECT_TRUE(room->timeline().reachedStart());
  EXPECT_FALSE(room->timeline().canPaginateBack());
  // The name comes from the page's separate state list, which does feed the member data, unlike
  // state events found in the chunk.
  EXPECT_EQ(room->userDisplayName("@a:s"), "Ana");
  // History state is not current state: the create event of the page stays out of it.
  EXPECT_EQ(room->createEvent(), nullptr);

  auto members = state.applyMembers("!r:s", {{"chunk", {member("$mb", "@bob:s", "join", "Bob"), member("$mm", kMe, "join")}}});
  EXPECT_EQ(members.state.size(), 2u);
  EXPECT_TRUE(room->membersLoaded());
  // The member list adds to what is known: @a:s came with the history page, and Bob and we
  // ourselves came with this list, which makes three.
  EXPECT_EQ(room->members({Membership::Join}).size(), 3u);
}

// Redacting a state event strips the room's current state too, by the room version's rules,
// and hands the stripped event to the store.
TEST(MatrixSyncProcessor, RedactingAStateEventStripsTheCurrentState) {
  // One redaction: the room version that sets the rules, the content before it and the content
  // that must remain after it.
  struct Case {
    const char* version;
    json content;
    json kept;
  };
  // Version 11 keeps nothing of a room name. The two join rule cases have the same input and
  // differ only by version: 7 strips the allow list and 8 keeps it.
  const Case cases[] = {
      {"11", {{"name", "Secret plans"}}, json::object()},
      {"7", {{"join_rule", "restricted"}, {"allow", json::array()}}, {{"join_rule", "restricted"}}},
      {"8", {{"join_rule", "restricted"}, {"allow", json::array()}}, {{"join_rule", "restricted"}, {"allow", json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string type = c.content.contains("name") ? "m.room.name" : "m.room.join_rules";
    // A fresh state for each case, since the cases reuse the same room and event ids under
    // different room versions.
    ClientState state(kMe);
    state.applySync(joinedSync("s1", "!r:s",
                               {{"state", {{"events", {rawState("$c", "m.room.create", "", "@ana:s", {{"room_version", c.version}}),
                                                       member("$mm", kMe, "join"), rawState("$s", type, "", "@ana:s", c.content)}}}}}));
    // The redaction comes in a second answer, when $s is already current state, so the stored
    // state event itself has to be rewritten.
    auto changes = state.applySync(joinedSync(
        "s2", "!r:s", {{"timeline", {{"events", {rawEvent("$x", "m.room.redaction", "@ana:s", {{"redacts", "$s"}})}}}}}));
    const Event* now = state.room("!r:s")->state(type);
    ASSERT_NE(now, nullptr);
    EXPECT_TRUE(now->isRedacted());
    EXPECT_EQ(now->content(), c.kept);
    // With the name stripped, the room falls back to a name made from its members. We are the only
    // one, because @ana:s sent events but has no member event.
    if (type == "m.room.name") EXPECT_EQ(state.room("!r:s")->displayName(), "Empty chat");
    const auto& stored = changes.rooms["!r:s"].state;
    // Calling back() on an empty list is undefined, so the test has to stop before the next line
    // in that case.
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.back().eventId(), "$s");
    EXPECT_TRUE(stored.back().isRedacted());
  }
}

// A ban comes in the "leave" section; it stays a ban.
TEST(MatrixSyncProcessor, AnOwnBanIsKeptAsABan) {
  ClientState state(kMe);
  state.applySync(joinedSync("1", "!r:s", {{"state", {{"events", {member("$mm", kMe, "join")}}}}}));
  // The membership in the event decides, not the section it came in: the member event has our id
  // as state key, a moderator as sender and "ban" as membership.
  state.applySync({{"next_batch", "2"},
                   {"rooms", {{"leave", {{"!r:s", {{"timeline", {{"events", {member("$b", kMe, "ban", "", "@mod:s")}}}}}}}}}}});
  EXPECT_EQ(state.room("!r:s")->membership(), Membership::Ban);
  // And the store's meta data says so after a restart.
  Room restored("!r:s", kMe);
  // Nothing but the saved meta data is passed in, so the ban has to be recorded there and cannot
  // be worked out again from a member event.
  restored.restore(state.room("!r:s")->saveMeta(), {});
  EXPECT_EQ(restored.membership(), Membership::Ban);
  // A plain leave stays a leave.
  state.applySync({{"next_batch", "3"},
                   {"rooms", {{"leave", {{"!r:s", {{"timeline", {{"events", {member("$l", kMe, "leave")}}}}}}}}}}});
  EXPECT_EQ(state.room("!r:s")->membership(), Membership::Leave);
}

// Receipts are ordered by time, not by the event ids that key them, and never move back.
TEST(MatrixSyncProcessor, ReceiptsFollowTime) {
  ClientState state(kMe);
  // Wraps receipt content, keyed by event id, then receipt type, then user, into the room section
  // that joinedSync takes.
  auto receipts = [](json content) {
    return json{{"ephemeral", {{"events", {{{"type", "m.receipt"}, {"content", std::move(content)}}}}}}};
  };
  // Both receipts are for the same user in one event. JSON object keys are sorted, so $zzz is
  // visited last, yet its time of 100 must not beat the 200 of $aaa.
  state.applySync(joinedSync("1", "!r:s",
                             receipts({{"$aaa", {{"m.read", {{"@ana:s", {{"ts", 200}}}}}}},
                                       {"$zzz", {{"m.read", {{"@ana:s", {{"ts", 100}}}}}}}})));
  EXPECT_EQ(state.room("!r:s")->readReceiptOf("@ana:s"), "$aaa");
  // 150 is later than $zzz but still earlier than the 200 already held, so the receipt does not
  // move. The 300 in the next answer does move it.
  state.applySync(joinedSync("2", "!r:s", receipts({{"$old", {{"m.read", {{"@ana:s", {{"ts", 150}}}}}}}})));
  EXPECT_EQ(state.room("!r:s")->readReceiptOf("@ana:s"), "$aaa");
  state.applySync(joinedSync("3", "!r:s", receipts({{"$new", {{"m.read", {{"@ana:s", {{"ts", 300}}}}}}}})));
  EXPECT_EQ(state.room("!r:s")->readReceiptOf("@ana:s"), "$new");
  // A hostile time is no time, never a crash.
  state.applySync(joinedSync("4", "!r:s", receipts({{"$odd", {{"m.read", {{"@bob:s", {{"ts", 1e300}}}}}}}})));
  EXPECT_EQ(state.room("!r:s")->readReceiptOf("@bob:s"), "$odd");
}
