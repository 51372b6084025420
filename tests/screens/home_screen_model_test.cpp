// The home screen's room list: which rooms show, in which order, and what each row says.
#include "screens/home_screen_model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "l10n/langue.h"
#include "matrix/client_state.h"
#include "views/missive_preview.h"

namespace brelo {
namespace {

using nlohmann::json;
using matrix::ClientState;
using matrix::Room;

// In milliseconds, like origin_server_ts. The timeline events are dated as offsets back from it,
// 10 ms to 90 s, so their relative ages are the same on every run.
constexpr std::int64_t kNow = 1'780'000'000'000;  // a fixed "now" in the middle of a day

// State events all get the timestamp 1000, far older than the kNow-based timeline events, so a
// join or a name can't pass for recent activity.
json stateEvent(const std::string& id, const std::string& type, const std::string& key, const std::string& sender,
                json content) {
  return {{"event_id", id}, {"type", type}, {"state_key", key}, {"sender", sender}, {"origin_server_ts", 1000},
          {"content", std::move(content)}};
}
// A user's own join: sender and state key are the same. One user joins several rooms, so the
// random suffix keeps the event ids apart.
json member(const std::string& user, const std::string& name = "") {
  json content = {{"membership", "join"}};
  // Without a name the key is left out, not sent as an empty string.
  if (!name.empty()) content["displayname"] = name;
  return stateEvent("$m" + user + std::to_string(std::rand()), "m.room.member", user, user, content);
}
json message(const std::string& id, const std::string& sender, json content, std::int64_t ts) {
  return {{"event_id", id}, {"type", "m.room.message"}, {"sender", sender}, {"origin_server_ts", ts},
          {"content", std::move(content)}};
}
json text(const std::string& id, const std::string& sender, const std::string& body, std::int64_t ts) {
  return message(id, sender, {{"msgtype", "m.text"}, {"body", body}}, ts);
}
// `extra` is merged at the top level of the room: a key such as unread_notifications is added
// beside state and timeline, but a second "timeline" would replace the first one whole.
json joined(json state, json timeline, json extra = json::object()) {
  json room = {{"state", {{"events", std::move(state)}}}, {"timeline", {{"events", std::move(timeline)}}}};
  room.update(extra);
  return room;
}

// An account with every kind of room the list tells apart.
struct Account {
  // Builds one sync answer and applies it in a single call, so the rooms go through the client's
  // own parsing.
  Account() {
    json join = json::object();
    // `id` only makes the name event's id distinct; the room id is the key used in `join`.
    auto named = [](const std::string& id, const std::string& name) {
      return json::array({member("@me:s"), member("@ana:s", "Ana"),
                          stateEvent("$n" + id, "m.room.name", "", "@ana:s", {{"name", name}})});
    };
    // The newest message of all: if the village were only sorted and not filtered out, it would
    // show near the top.
    join["!village:s"] = joined(named("v", "Village"), json::array({text("$v", "@ana:s", "coucou", kNow - 10)}));
    // Alone in an unnamed room, with a reaction as its only timeline event. At 9 s old it is
    // behind every ordinary room, so its first place can't come from its activity.
    join["!nest:s"] = joined(json::array({member("@me:s")}),
                             json::array({{{"event_id", "$nr"}, {"type", "m.reaction"}, {"sender", "@me:s"},
                                           {"origin_server_ts", kNow - 9000},
                                           {"content", {{"m.relates_to", {{"rel_type", "m.annotation"},
                                                                          {"event_id", "$x"}, {"key", "👍"}}}}}}}));
    join["!old:s"] = joined(named("o", "Ancien"), json::array({text("$o", "@ana:s", "il y a longtemps", kNow - 5000)}));
    // The body is a file name, while the row is expected to say "📷 Photo".
    join["!new:s"] = joined(named("n", "Récent"),
                            json::array({message("$p", "@ana:s", {{"msgtype", "m.image"}, {"body", "p.png"}}, kNow - 1000)}),
                            {{"unread_notifications", {{"notification_count", 3}}}});
    // Its message is the oldest, 90 s, so only the m.favourite tag can lift it above the others.
    join["!fav:s"] = joined(named("f", "Favori"), json::array({text("$f", "@me:s", "vieux", kNow - 90000)}),
                            {{"account_data", {{"events", {{{"type", "m.tag"}, {"content", {{"tags", {{"m.favourite", json::object()}}}}}}}}}}});
    // No name event, so the title has to come from Bob's member event.
    join["!dm:s"] = joined(json::array({member("@me:s"), member("@bob:s", "Bob")}),
                           json::array({text("$d", "@bob:s", "salut 👋", kNow - 2000)}));
    join["!claims:s"] = joined(named("c", "Réclamations"), json::array({text("$c", "@me:s", "un souci", kNow - 3000)}));
    // The invite carries two member events: ours, sent by Cam, tells who invites, and Cam's own
    // gives the display name.
    json invite = {{"!inv:s", {{"invite_state", {{"events", {{{"type", "m.room.member"}, {"state_key", "@me:s"},
                                                             {"sender", "@cam:s"}, {"content", {{"membership", "invite"}}}},
                                                            {{"type", "m.room.member"}, {"state_key", "@cam:s"},
                                                             {"sender", "@cam:s"}, {"content", {{"membership", "join"}, {"displayname", "Cam"}}}}}}}}}}};
    json leave = {{"!left:s", joined(json::array({member("@me:s")}), json::array())}};
    // m.direct is account-wide, not part of the room: it maps Bob's id to the rooms shared with
    // him.
    json sync = {{"next_batch", "s1"},
                 {"account_data", {{"events", {{{"type", "m.direct"}, {"content", {{"@bob:s", {"!dm:s"}}}}}}}}},
                 {"rooms", {{"join", join}, {"invite", invite}, {"leave", leave}}}};
    state.applySync(sync);
  }
  // Sorts the pointers in place, then copies them as const. They own nothing, so the Account must
  // stay alive while they are used.
  std::vector<const Room*> sorted() {
    std::vector<Room*> rooms = state.rooms();
    matrix::sortRooms(rooms, kNow);
    return {rooms.begin(), rooms.end()};
  }
  // The special rooms are recognised by id through callbacks that capture nothing.
  RoomListRules rules(bool nestHidden = false) const {
    RoomListRules r;
    r.isVillage = [](const Room& room) { return room.id() == "!village:s"; };
    r.isNest = [](const Room& room) { return room.id() == "!nest:s"; };
    r.isFeedback = [](const Room& room) { return room.id() == "!claims:s"; };
    r.nestHidden = nestHidden;
    return r;
  }
  // Declared last but still initialised before the constructor's body, which needs it for
  // applySync.
  ClientState state{"@me:s", "DEV"};
};

// Keeps the view's order, so one comparison checks both the filtering and the sorting.
std::vector<std::string> ids(const RoomListView& view) {
  std::vector<std::string> out;
  for (const auto& row : view.rows) out.push_back(row.roomId);
  return out;
}

// The reference points into `view`, which must outlive it.
const RoomRow& row(const RoomListView& view, const std::string& id) {
  for (const auto& r : view.rows)
    if (r.roomId == id) return r;
  // Throwing makes a missing row fail the test by name.
  throw std::runtime_error("no row " + id);
}

TEST(HomeRoomList, OrderAndFilters) {
  // The language is shared by the whole process, so each test that reads French text sets it
  // first.
  Langue::current().set("fr");
  Account account;
  RoomListView view = buildRoomList(account.sorted(), account.rules(), true, kNow);
  EXPECT_EQ(view.state, RoomListView::State::Rooms);
  // The nest first even behind an invitation and a favourite; the village and the left room
  // never; then the client's order (invitation, favourite, latest activity).
  EXPECT_EQ(ids(view), (std::vector<std::string>{"!nest:s", "!inv:s", "!fav:s", "!new:s", "!dm:s", "!claims:s", "!old:s"}));

  // Hiding the nest drops that row alone; the other six keep their order.
  RoomListView hidden = buildRoomList(account.sorted(), account.rules(true), true, kNow);
  EXPECT_EQ(ids(hidden), (std::vector<std::string>{"!inv:s", "!fav:s", "!new:s", "!dm:s", "!claims:s", "!old:s"}));
}

TEST(HomeRoomList, WhatEachRowSays) {
  Langue::current().set("fr");
  Account account;
  RoomListView view = buildRoomList(account.sorted(), account.rules(), true, kNow);

  const RoomRow& nest = row(view, "!nest:s");
  EXPECT_EQ(nest.title, "Nid personnel 🪺");
  EXPECT_TRUE(nest.nest);
  EXPECT_EQ(nest.subtitle, "Tes notes, rien que pour toi") << "its latest event is no message";

  const RoomRow& invitation = row(view, "!inv:s");
  EXPECT_TRUE(invitation.invitation);
  EXPECT_TRUE(invitation.bold);
  EXPECT_EQ(invitation.title, "Invited by Cam");
  EXPECT_EQ(invitation.subtitle, "Un contact t’invite à rejoindre son perchoir");
  // The invite's events have no timestamp, and the row shows no time.
  EXPECT_EQ(invitation.time, "");

  const RoomRow& unread = row(view, "!new:s");
  EXPECT_TRUE(unread.bold);
  EXPECT_EQ(unread.badge, 3);
  EXPECT_EQ(unread.subtitle, "Ana : 📷 Photo") << "another room: the sender's name first";
  // Compared with the formatter's own output: this checks which timestamp the row uses, not how it
  // is written.
  EXPECT_EQ(unread.time, formatRoomTime(kNow - 1000, kNow));

  const RoomRow& direct = row(view, "!dm:s");
  EXPECT_EQ(direct.partner, "@bob:s");
  EXPECT_EQ(direct.title, "Bob");
  EXPECT_EQ(direct.subtitle, "salut 👋") << "a direct chat: the preview alone";
  EXPECT_FALSE(direct.bold);

  EXPECT_TRUE(row(view, "!claims:s").claims);
  // This room has two members as well, but m.direct doesn't list it, so there is no partner.
  EXPECT_FALSE(row(view, "!fav:s").partner);
}

TEST(HomeRoomList, LoadingUntilASyncPositionThenEmpty) {
  ClientState none("@me:s", "DEV");
  // Both calls pass no rooms; only the third argument, whether a sync position exists, separates
  // loading from empty.
  EXPECT_EQ(buildRoomList({}, {}, false, kNow).state, RoomListView::State::Loading);
  EXPECT_EQ(buildRoomList({}, {}, true, kNow).state, RoomListView::State::Empty);
  // Only the village: nothing to list.
  Account account;
  // One room goes in and no row comes out: the state follows the rows left after filtering, not
  // the rooms given.
  std::vector<const Room*> villageOnly = {account.state.room("!village:s")};
  EXPECT_EQ(buildRoomList(villageOnly, account.rules(), true, kNow).state, RoomListView::State::Empty);
}

}  // namespace
}  // namespace brelo
