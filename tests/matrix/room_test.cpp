/*
 * Feeds events to rooms and checks what is derived from them: names, power levels, rights and the
 * order of the room list. Most tests build raw JSON with the fixtures, parse it and hand it to
 * Room::setState, then ask the room. State adds up within a test, so later checks depend on the
 * events set before them. The last test goes through ClientState instead, with a whole sync
 * response.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "matrix/client_state.h"

using namespace brelo::matrix;
using namespace brelo::matrix::testing;
using nlohmann::json;

namespace {

const std::string kMe = "@me:s";

Event parsed(const json& raw) {
  auto e = Event::parse(raw, "!r:s");
  EXPECT_TRUE(e) << raw.dump();
  return *e;
}

}  // namespace

TEST(MatrixRoom, UserNamesFallBackOnTheLocalPart) {
  EXPECT_EQ(fallbackUserName("@ana_marie:s"), "Ana Marie");
  // Underscores separate words, and leading or repeated ones leave no empty word. Each word then
  // gets a capital.
  EXPECT_EQ(fallbackUserName("@__bob__x:s"), "Bob X");
  EXPECT_EQ(fallbackUserName("@léa:s"), "Léa");
  EXPECT_EQ(fallbackUserName(""), "Unknown user");
  Room room("!r:s", kMe);
  room.setState(parsed(member("$1", "@ana:s", "join", "Ana B.")));
  // An empty display name counts as none, so the name comes from the id, just as for a user
  // without a member event.
  room.setState(parsed(member("$2", "@carl_o:s", "join", "")));
  EXPECT_EQ(room.userDisplayName("@ana:s"), "Ana B.");
  EXPECT_EQ(room.userDisplayName("@carl_o:s"), "Carl O");
  EXPECT_EQ(room.userDisplayName("@nobody:s"), "Nobody");
}

TEST(MatrixRoom, DisplayNamesFollowTheStandardRules) {
  struct Case {
    const char* what;
    std::vector<json> state;
    std::vector<std::string> heroes;  // empty: no summary
    std::optional<std::string> partner;
    // The user's own membership: an invited room is named after the inviter.
    Membership mine;
    std::optional<std::int64_t> joined;
    const char* expected;
  };
  // A name beats the alias, but an empty name counts as missing, and then #club:s gives "club". In
  // the group row the heroes include the user's own id and an empty one, and both are skipped. A
  // direct chat takes the partner's name alone, and keeps it in "Empty chat (was Ana)" once the
  // partner has left.
  const std::vector<Case> cases = {
      {"name wins", {rawState("$n", "m.room.name", "", "@a:s", {{"name", "Les amis"}}),
                     rawState("$c", "m.room.canonical_alias", "", "@a:s", {{"alias", "#x:s"}})},
       {"@ana:s"}, std::nullopt, Membership::Join, std::nullopt, "Les amis"},
      {"empty name, alias local part", {rawState("$n", "m.room.name", "", "@a:s", {{"name", ""}}),
                                        rawState("$c", "m.room.canonical_alias", "", "@a:s", {{"alias", "#club:s"}})},
       {}, std::nullopt, Membership::Join, std::nullopt, "club"},
      {"group of heroes", {member("$a", "@ana:s", "join", "Ana"), member("$b", "@bob_l:s", "join")},
       {"@ana:s", "@me:s", "", "@bob_l:s"}, std::nullopt, Membership::Join, std::nullopt, "Group with Ana, Bob L"},
      {"direct chat shows the partner", {member("$a", "@ana:s", "join", "Ana")}, {"@ana:s"}, "@ana:s",
       Membership::Join, std::nullopt, "Ana"},
      {"direct chat without heroes", {member("$a", "@ana:s", "join", "Ana")}, {}, "@ana:s", Membership::Join, 2,
       "Ana"},
      {"direct chat the partner left", {member("$a", "@ana:s", "leave", "Ana")}, {"@ana:s"}, "@ana:s",
       Membership::Join, 1, "Empty chat (was Ana)"},
      {"invitation", {member("$i", kMe, "invite", "", "@zoe_k:s")}, {}, std::nullopt, Membership::Invite,
       std::nullopt, "Invited by Zoe K"},
      {"nothing known", {}, {}, std::nullopt, Membership::Join, std::nullopt, "Empty chat"},
  };
  for (const auto& c : cases) {
    Room room("!r:s", kMe);
    for (const auto& s : c.state) room.setState(parsed(s));
    if (!c.heroes.empty()) room.setHeroes(c.heroes);
    else room.setHeroes({});
    room.setDirectPartner(c.partner);
    room.setMembership(c.mine);
    // The counts are set only in rows that give one; the others leave them unknown.
    if (c.joined) room.setJoinedCount(*c.joined), room.setInvitedCount(0);
    EXPECT_EQ(room.displayName(), c.expected) << c.what;
  }
}

TEST(MatrixRoom, HeroesComeFromMembersWithoutASummary) {
  Room room("!r:s", kMe);
  room.setState(parsed(member("$m", kMe, "join")));
  room.setState(parsed(member("$b", "@bob:s", "join", "Bob")));
  room.setState(parsed(member("$a", "@ana:s", "invite", "Ana")));
  room.setState(parsed(member("$c", "@cid:s", "leave", "Cid")));
  room.setMembership(Membership::Join);
  // The user and Cid, who left, are not counted, but the invited Ana is. She comes first although
  // Bob was set first.
  EXPECT_EQ(room.displayName(), "Group with Ana, Bob");
}

TEST(MatrixRoom, PowerLevelsAndRights) {
  Room room("!r:s", kMe);
  // The version matters: further down the user's level is the string "50", which version 9 reads
  // as a number and version 10 would not.
  room.setState(parsed(rawState("$c", "m.room.create", "", "@boss:s", {{"room_version", "9"}})));
  // Without power levels, the creator has 100 and everybody may send state.
  room.setState(parsed(member("$b", "@boss:s", "join")));
  room.setState(parsed(member("$m", kMe, "join")));
  EXPECT_EQ(room.powerLevel("@boss:s"), 100);
  EXPECT_EQ(room.powerLevel(kMe), 0);
  EXPECT_TRUE(room.canSend(kMe, "m.room.name", true));

  // From this event on its levels replace the defaults checked above.
  room.setState(parsed(rawState("$p", "m.room.power_levels", "", "@boss:s",
                                {{"users", {{"@boss:s", 100}, {kMe, "50"}, {"@low:s", 10}}},
                                 {"events", {{"m.room.name", 75}}},
                                 {"events_default", 0},
                                 {"kick", 50},
                                 {"redact", 60}})));
  room.setState(parsed(member("$l", "@low:s", "join")));
  EXPECT_EQ(room.powerLevel(kMe), 50);
  EXPECT_EQ(room.powerLevel("@other:s"), 0);
  // The level for m.room.name is 75, above the user's 50.
  EXPECT_FALSE(room.canSend(kMe, "m.room.name", true));
  EXPECT_TRUE(room.canSend(kMe, "m.room.topic", true));  // state_default 50
  EXPECT_TRUE(room.canSend(kMe, "m.room.message"));
  EXPECT_FALSE(room.canSend("@stranger:s", "m.room.message"));  // not joined
  // Kicking takes the kick level and a higher level than the target: 50 reaches 50 and is above
  // 10. The next two fail, one because the target has 100, the other because 10 is below 50.
  EXPECT_TRUE(room.canKick(kMe, "@low:s"));
  EXPECT_FALSE(room.canKick(kMe, "@boss:s"));
  EXPECT_FALSE(room.canKick("@low:s", kMe));
  auto theirs = parsed(text("$t", "@low:s", "x"));
  auto mine = parsed(text("$o", kMe, "x"));
  // One's own message can be redacted without reaching the redact level of 60.
  EXPECT_TRUE(room.mayRedact(kMe, mine));
  EXPECT_FALSE(room.mayRedact(kMe, theirs));  // 50 < redact 60
  EXPECT_TRUE(room.mayRedact("@boss:s", theirs));
}

TEST(MatrixRoom, CreatorsOfVersion12HaveUnlimitedPower) {
  Room room("!r", kMe);
  room.setState(parsed(rawState("$c", "m.room.create", "", "@boss:s",
                                {{"room_version", "12"}, {"additional_creators", {"@co:s"}}})));
  // Tries to put a creator at 0 and gives another user 100, the level a creator had in older
  // versions.
  room.setState(parsed(rawState("$p", "m.room.power_levels", "", "@boss:s",
                                {{"users", {{"@boss:s", 0}, {"@admin:s", 100}}}})));
  for (const char* u : {"@boss:s", "@co:s", "@admin:s"}) room.setState(parsed(member(std::string("$") + u, u, "join")));
  // The sender of the create event counts as a creator along with those it lists.
  EXPECT_EQ(room.creators(), (std::set<std::string>{"@boss:s", "@co:s"}));
  EXPECT_EQ(room.powerLevel("@boss:s"), kCreatorPower);  // the power levels cannot demote a creator
  EXPECT_EQ(room.powerLevel("@co:s"), kCreatorPower);
  EXPECT_EQ(room.powerLevel("@admin:s"), 100);
  // A level of 100 is still below a creator's, so kicking works only in the other direction.
  EXPECT_FALSE(room.canKick("@admin:s", "@co:s"));
  EXPECT_TRUE(room.canKick("@co:s", "@admin:s"));

  // Before version 12, additional_creators means nothing.
  Room old("!o:s", kMe);
  old.setState(parsed(rawState("$c", "m.room.create", "", "@boss:s",
                               {{"room_version", "11"}, {"additional_creators", {"@co:s"}}})));
  EXPECT_EQ(old.creators(), std::set<std::string>{"@boss:s"});
  // Without a power levels event only the creator has 100; the listed user is like anyone else.
  EXPECT_EQ(old.powerLevel("@co:s"), 0);
}

TEST(MatrixRoom, RoomListOrder) {
  ClientState state(kMe);
  // The times work against the tags: the low priority room has the newest message (900) and the
  // favourite the oldest (50), so sorting by time alone would give another order.
  auto sync = json{{"next_batch", "1"},
                   {"rooms",
                    {{"join",
                      {{"!old:s", {{"timeline", {{"events", {text("$o", "@a:s", "x", 100)}}}}}},
                       {"!new:s", {{"timeline", {{"events", {text("$n", "@a:s", "x", 500)}}}}}},
                       {"!low:s",
                        {{"timeline", {{"events", {text("$l", "@a:s", "x", 900)}}}},
                         {"account_data", {{"events", {{{"type", "m.tag"}, {"content", {{"tags", {{"m.lowpriority", json::object()}}}}}}}}}}}},
                       {"!fav:s",
                        {{"timeline", {{"events", {text("$f", "@a:s", "x", 50)}}}},
                         {"account_data", {{"events", {{{"type", "m.tag"}, {"content", {{"tags", {{"m.favourite", {{"order", 0.1}}}}}}}}}}}}}}}},
                     {"invite", {{"!inv:s", {{"invite_state", {{"events", {member("", kMe, "invite", "", "@a:s")}}}}}}}}}}};
  auto changes = state.applySync(sync);
  // Shows that all events of the response were accepted; a dropped one could change the order for
  // the wrong reason.
  EXPECT_EQ(changes.droppedEvents, 0);
  auto rooms = state.rooms();
  sortRooms(rooms, 10'000);
  std::vector<std::string> ids;
  for (auto* r : rooms) ids.push_back(r->id());
  // The invitation comes before even the favourite, the two untagged rooms follow by newest
  // message (500, then 100), and low priority is last.
  EXPECT_EQ(ids, (std::vector<std::string>{"!inv:s", "!fav:s", "!new:s", "!old:s", "!low:s"}));
  // The invitation has no timeline event to take a time from, so it gets the current time passed
  // in.
  EXPECT_EQ(state.room("!inv:s")->sortTime(10'000), 10'000);
}
