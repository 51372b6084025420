// One conformance suite for every store: the in-memory one and the SQLCipher one.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <random>

#include "fixtures.h"
#include "matrix/sql_store.h"
#include "matrix/store_sync.h"
#include "platform/database.h"

using namespace brelo::matrix;
using namespace brelo::matrix::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Two random draws in the name keep runs that overlap from sharing files. An existing directory
// would be reused without an error, so the name alone provides the separation.
fs::path freshDir() {
  std::random_device rd;
  auto dir = fs::temp_directory_path() / ("brelo-matrix-store-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  return dir;
}

// Owns one MemoryStore and hands out thin wrappers around it. A test can drop or reopen its store
// as often as it likes and still find the earlier writes, which a fresh MemoryStore per call would
// lose.
struct MemoryFixture {
  std::unique_ptr<Store> open() {
    if (!store) store = std::make_unique<MemoryStore>();
    // The same object stands for "reopened": it is what a restart would find.
    return std::unique_ptr<Store>(new Forward(*store));
  }
  // Holds a reference and owns nothing, so destroying a wrapper leaves the data in place. The
  // fixture must outlive every wrapper it gave out; tests meet this because the stores are locals
  // and the fixture is a member of the test object.
  struct Forward : Store {
    explicit Forward(Store& s) : s(s) {}
    std::optional<StoredSession> loadSession() override { return s.loadSession(); }
    void saveSession(const StoredSession& x) override { s.saveSession(x); }
    void clear() override { s.clear(); }
    void commit(const StoreBatch& b) override { s.commit(b); }
    using Store::load;
    // Declaring `load` here hides the overloads inherited from Store; the using-declaration above
    // keeps them callable on a Forward.
    StoredAccount load(std::size_t n) override { return s.load(n); }
    StoredPage loadTimeline(const std::string& r, std::int64_t before, std::size_t n) override {
      return s.loadTimeline(r, before, n);
    }
    std::optional<StoredTimelineEvent> findEvent(const std::string& r, const std::string& id) override {
      return s.findEvent(r, id);
    }
    std::optional<std::string> value(const std::string& k) override { return s.value(k); }
    std::vector<StoredPendingSend> pendingSends() override { return s.pendingSends(); }
    Store& s;
  };
  // Created by the first `open` and kept until the fixture goes, so the wrappers of one test all
  // reach the same data.
  std::unique_ptr<MemoryStore> store;
};

// Reopening means a second connection to the same file with the same key, so what a test reads
// back has gone through the database and not through an object left in memory. Earlier connections
// stay open in `dbs`, which lets a test go on using its first store next to the later ones.
struct SqlFixture {
  SqlFixture() : dir(freshDir()), key(32) {
    std::random_device rd;
    // A draw is wider than a byte; the cast keeps its low eight bits.
    for (auto& b : key) b = static_cast<std::uint8_t>(rd());
  }
  // Connections close before their directory is deleted. The error_code overload of remove_all
  // reports a failed removal without throwing, as an exception leaving a destructor would end the
  // test program.
  ~SqlFixture() {
    stores.clear();
    dbs.clear();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::unique_ptr<Store> open() {
    // A new connection each time, as after a restart.
    dbs.push_back(brelo::Database::open(dir / "varlette.sqlite", key));
    // Each Database sits behind its own unique_ptr, so growth of `dbs` does not move the ones that
    // earlier stores were given.
    return std::make_unique<SqlStore>(*dbs.back());
  }
  fs::path dir;
  brelo::Bytes key;
  std::vector<std::unique_ptr<brelo::Database>> dbs;
  std::vector<std::unique_ptr<Store>> stores;
};

}  // namespace

// GoogleTest builds a new object of this class for each test, so each test starts with an empty
// store: a new MemoryStore, or a new directory and key.
template <class F>
class MatrixStoreConformance : public ::testing::Test {
 protected:
  // Tests write `this->fixture` because the base class depends on the type parameter, and a plain
  // `fixture` would not be looked up there.
  F fixture;
};
using StoreKinds = ::testing::Types<MemoryFixture, SqlFixture>;
// Every TYPED_TEST of this suite is built and run once per type in the list; a further kind of
// store needs only a fixture with an `open` method and an entry there.
TYPED_TEST_SUITE(MatrixStoreConformance, StoreKinds);

TYPED_TEST(MatrixStoreConformance, KeepsTheSessionUntilCleared) {
  auto store = this->fixture.open();
  EXPECT_FALSE(store->loadSession());
  StoredSession s{"http://127.0.0.1:1", "@ana:s", "DEV", "secret-token"};
  store->saveSession(s);
  // The session was saved on its own and this batch does not mention it, so the checks below also
  // show that a commit leaves the session alone.
  store->commit(StoreBatch{.syncToken = "s9", .accountData = {}, .values = {{"filter_id", "3"}}, .rooms = {}, .pendingSends = {}, .sentTransactions = {}});
  auto again = this->fixture.open();
  EXPECT_EQ(again->loadSession(), s);
  EXPECT_EQ(again->value("filter_id"), "3");
  EXPECT_EQ(again->load().syncToken, "s9");
  // Clearing goes beyond the session: the sync token and the named values must go too, or the next
  // login would resume from another session's position.
  again->clear();
  EXPECT_FALSE(again->loadSession());
  EXPECT_FALSE(again->load().syncToken);
  EXPECT_FALSE(again->value("filter_id"));
}

// Each kind of row written a second time holds the second value, once: the SQL store updates a
// row it has and inserts one it has not.
TYPED_TEST(MatrixStoreConformance, EveryKindOfRowWrittenTwiceHoldsTheLatestValue) {
  auto store = this->fixture.open();
  for (const std::string v : {"1", "2"}) {
    store->saveSession(StoredSession{"http://h", "@ana:s", "DEV", "token-" + v});
    // Both rounds use position 5 but different event ids, `$e1` then `$e2`. Position identifies a
    // timeline row within its room, so the second round must replace the first event and not add a
    // second one.
    RoomUpdate room{.roomId = "!a:s", .forget = false, .meta = "{\"v\":" + v + "}",
                    .state = {{"m.room.name", "", "{\"name\":" + v + "}"}}, .resetTimeline = false,
                    .timeline = {{5, "$e" + v, "event-" + v}}};
    store->commit(StoreBatch{.syncToken = "s" + v, .accountData = {{"m.direct", "{\"d\":" + v + "}"}},
                             .values = {{"filter_id", "f" + v}}, .rooms = {room}, .pendingSends = {}, .sentTransactions = {}});
  }
  // Read through a second handle, so the values come from what was stored. The sizes matter as
  // much as the contents: a duplicate room, state row or event would fail the comparisons.
  auto again = this->fixture.open();
  EXPECT_EQ(again->loadSession()->accessToken, "token-2");
  EXPECT_EQ(again->value("filter_id"), "f2");
  auto account = again->load();
  EXPECT_EQ(account.syncToken, "s2");
  EXPECT_EQ(account.accountData, (std::map<std::string, std::string>{{"m.direct", "{\"d\":2}"}}));
  ASSERT_EQ(account.rooms.size(), 1u);
  EXPECT_EQ(account.rooms[0].meta, "{\"v\":2}");
  EXPECT_EQ(account.rooms[0].state, (std::vector<StoredStateEvent>{{"m.room.name", "", "{\"name\":2}"}}));
  EXPECT_EQ(account.rooms[0].timeline, (std::vector<StoredTimelineEvent>{{5, "$e2", "event-2"}}));
}

// Unsent messages stay, in the order first kept, until the server takes them, their room is
// forgotten or the session ends; one kept again replaces itself.
TYPED_TEST(MatrixStoreConformance, UnsentEventsStayUntilTakenForgottenOrCleared) {
  auto store = this->fixture.open();
  StoreBatch keep;
  // A file whose uploads have not ended keeps how to upload it again, until it is kept without.
  keep.pendingSends = {{"!a:s", "t1", "one"}, {"!b:s", "t2", "two", R"({"path":"/f"})"}, {"!a:s", "t3", "three"}};
  store->commit(keep);
  // Index 1 is `t2`, since rows come back in the order they were first kept, across rooms.
  EXPECT_EQ(this->fixture.open()->pendingSends()[1].upload, R"({"path":"/f"})");
  StoreBatch again;
  // A batch lists changes, not the whole set: `t3` is absent here and must survive. `t1` takes its
  // new content but keeps its first place, and `t2`, now written without an upload, must lose the
  // stored one.
  again.pendingSends = {{"!a:s", "t1", "one again"}, {"!b:s", "t2", "two"}};
  store->commit(again);
  auto reopened = this->fixture.open();
  EXPECT_EQ(reopened->pendingSends(), (std::vector<StoredPendingSend>{
                                          {"!a:s", "t1", "one again"}, {"!b:s", "t2", "two"}, {"!a:s", "t3", "three"}}));

  // A transaction id is the room's own: the same id in another room is another message.
  StoreBatch taken;
  // The first pair removes `t3`. The second matches no row, because `t1` was kept for `!a:s`, and
  // must be ignored without touching that message.
  taken.sentTransactions = {{"!a:s", "t3"}, {"!b:s", "t1"}};
  store->commit(taken);
  EXPECT_EQ(this->fixture.open()->pendingSends(),
            (std::vector<StoredPendingSend>{{"!a:s", "t1", "one again"}, {"!b:s", "t2", "two"}}));

  StoreBatch forget;
  forget.rooms.emplace_back();
  forget.rooms.back().roomId = "!b:s";
  // Nothing in this batch names `t2`; it has to go because it belongs to the forgotten room, while
  // the message of `!a:s` stays.
  forget.rooms.back().forget = true;
  store->commit(forget);
  EXPECT_EQ(this->fixture.open()->pendingSends(), (std::vector<StoredPendingSend>{{"!a:s", "t1", "one again"}}));
  store->clear();
  EXPECT_TRUE(this->fixture.open()->pendingSends().empty());
}

// The start reads each room's newest events only; older ones come back page by page.
TYPED_TEST(MatrixStoreConformance, NewestEventsFirstThenOlderPages) {
  auto store = this->fixture.open();
  RoomUpdate a{.roomId = "!a:s", .forget = false, .meta = "{}", .state = {}, .resetTimeline = false, .timeline = {}};
  // Eight events at positions -3 to 4. Positions may be negative because older history is placed
  // before what is already kept, so a store must order them as signed numbers.
  for (int pos = -3; pos < 5; ++pos) a.timeline.push_back({pos, "$" + std::to_string(pos), "e" + std::to_string(pos)});
  RoomUpdate b{.roomId = "!b:s", .forget = false, .meta = "{}", .state = {}, .resetTimeline = false,
               .timeline = {{0, "$b0", "b0"}}};
  store->commit(StoreBatch{.syncToken = "1", .accountData = {}, .values = {}, .rooms = {a, b}, .pendingSends = {}, .sentTransactions = {}});
  auto ids = [](const std::vector<StoredTimelineEvent>& events) {
    std::vector<std::int64_t> positions;
    for (const auto& e : events) positions.push_back(e.pos);
    return positions;
  };

  // The limit counts per room, not across the account, and picks the newest events while returning
  // them in ascending order: of -3 to 4, a limit of 3 gives 2, 3, 4.
  auto account = this->fixture.open()->load(3);
  ASSERT_EQ(account.rooms.size(), 2u);
  EXPECT_EQ(ids(account.rooms[0].timeline), (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_TRUE(account.rooms[0].olderKept);
  EXPECT_EQ(ids(account.rooms[1].timeline), (std::vector<std::int64_t>{0}));
  EXPECT_FALSE(account.rooms[1].olderKept) << "exactly as many as asked: nothing older";
  // Room b holds one event and one is asked for. A full window alone does not mean that older
  // events exist; the store has to know whether another row lies below it.
  EXPECT_EQ(this->fixture.open()->load(1).rooms[1].olderKept, false);

  // `before` is exclusive, `positions` is the expected page in ascending order, and `more` tells
  // whether events older than the page remain.
  struct Case {
    std::int64_t before;
    std::size_t limit;
    std::vector<std::int64_t> positions;
    bool more;
  };
  // Before 2 there are five events, -3 to 1; a limit of 3 takes the newest three and leaves two,
  // hence more. Before -1 there are exactly two, so a limit of 2 fills the page with nothing left.
  // Nothing lies before -3, and a limit above the count returns all eight.
  for (const Case& c : std::vector<Case>{{2, 3, {-1, 0, 1}, true},
                                         {-1, 3, {-3, -2}, false},
                                         {-1, 2, {-3, -2}, false},
                                         {-3, 5, {}, false},
                                         {100, 100, {-3, -2, -1, 0, 1, 2, 3, 4}, false}}) {
    SCOPED_TRACE("before " + std::to_string(c.before) + ", limit " + std::to_string(c.limit));
    StoredPage page = store->loadTimeline("!a:s", c.before, c.limit);
    EXPECT_EQ(ids(page.events), c.positions);
    EXPECT_EQ(page.more, c.more);
  }
  // A room the store does not know yields an empty page, not an error.
  EXPECT_TRUE(store->loadTimeline("!nowhere:s", 0, 5).events.empty());
  EXPECT_EQ(store->findEvent("!a:s", "$-2"), (StoredTimelineEvent{-2, "$-2", "e-2"}));
  EXPECT_FALSE(store->findEvent("!b:s", "$-2")) << "another room's event is not found";
}

TYPED_TEST(MatrixStoreConformance, RoomsStateAndTimelineChunks) {
  auto store = this->fixture.open();
  RoomUpdate a{.roomId = "!a:s", .forget = false, .meta = R"({"membership":"join"})",
               .state = {{"m.room.name", "", R"({"n":1})"}}, .resetTimeline = false,
               .timeline = {{1, "$1", "e1"}, {2, "$2", "e2"}}};
  RoomUpdate b{.roomId = "!b:s", .forget = false, .meta = "{}", .state = {}, .resetTimeline = false, .timeline = {}};
  store->commit(StoreBatch{.syncToken = "1", .accountData = {{"m.direct", "{}"}}, .values = {}, .rooms = {a, b}, .pendingSends = {}, .sentTransactions = {}});
  // Later: the name changes, history is prepended, one event is rewritten, room b is forgotten.
  RoomUpdate a2{.roomId = "!a:s", .forget = false, .meta = std::nullopt,
                .state = {{"m.room.name", "", R"({"n":2})"}, {"m.room.topic", "", "{}"}}, .resetTimeline = false,
                .timeline = {{0, "$0", "e0"}, {2, "$2", "e2-redacted"}}};
  // Forgetting room b travels in the same batch as the changes to room a, so one commit has to
  // apply both without mixing the rooms.
  RoomUpdate bGone{.roomId = "!b:s", .forget = true, .meta = std::nullopt, .state = {}, .resetTimeline = false,
                   .timeline = {}};
  store->commit(StoreBatch{.syncToken = "2", .accountData = {}, .values = {}, .rooms = {a2, bGone}, .pendingSends = {}, .sentTransactions = {}});

  auto account = this->fixture.open()->load();
  EXPECT_EQ(account.syncToken, "2");
  // The second batch carried no account data. Empty collections mean no change, so the entry of
  // the first batch is still there.
  EXPECT_EQ(account.accountData.at("m.direct"), "{}");
  ASSERT_EQ(account.rooms.size(), 1u);
  const auto& room = account.rooms[0];
  // An unset `meta` leaves the stored text as it was; it does not blank it.
  EXPECT_EQ(room.meta, R"({"membership":"join"})");
  // State rows are told apart by type and state key: the second name replaced the first and the
  // topic was added, which makes two rows, not three.
  EXPECT_EQ(room.state.size(), 2u);
  for (const auto& s : room.state) {
    if (s.type == "m.room.name") {
      EXPECT_EQ(s.json, R"({"n":2})");
    }
  }
  // Position 0 was added in front, 1 was not mentioned and stays, and 2 was overwritten in place.
  std::vector<StoredTimelineEvent> expected = {{0, "$0", "e0"}, {1, "$1", "e1"}, {2, "$2", "e2-redacted"}};
  EXPECT_EQ(room.timeline, expected);

  // A gap drops the kept chunk.
  RoomUpdate gap{.roomId = "!a:s", .forget = false, .meta = std::nullopt, .state = {}, .resetTimeline = true,
                 .timeline = {{7, "$7", "e7"}}};
  // The reset must be applied before the update's own events are written, or `$7` would be dropped
  // along with the old chunk. The unset sync token leaves "2" standing.
  store->commit(StoreBatch{.syncToken = std::nullopt, .accountData = {}, .values = {}, .rooms = {gap}, .pendingSends = {}, .sentTransactions = {}});
  auto after = this->fixture.open()->load();
  EXPECT_EQ(after.syncToken, "2");
  EXPECT_EQ(after.rooms[0].timeline, (std::vector<StoredTimelineEvent>{{7, "$7", "e7"}}));
}

TYPED_TEST(MatrixStoreConformance, AClientStateComesBackWhole) {
  ClientState state("@me:s", "DEV");
  auto sync = joinedSync(
      "s1", "!r:s",
      {{"state", {{"events", {rawState("$c", "m.room.create", "", "@ana:s", {{"room_version", "12"}}, 1),
                              member("$ma", "@ana:s", "join", "Ana"), member("$mm", "@me:s", "join")}}}},
       {"timeline", {{"events", {text("$1", "@ana:s", "bonjour", 10), edit("$e", "@ana:s", "$1", "salut", 11),
                                 reaction("$r", "@me:s", "$1", "👍", 12)}},
                     {"limited", true}, {"prev_batch", "p0"}}},
       {"summary", {{"m.heroes", {"@ana:s"}}, {"m.joined_member_count", 2}}},
       {"ephemeral", {{"events", {{{"type", "m.receipt"}, {"content", {{"$1", {{"m.read", {{"@ana:s", {{"ts", 5}}}}}}}}}}}}}},
       {"account_data", {{"events", {{{"type", "m.tag"}, {"content", {{"tags", {{"m.favourite", json::object()}}}}}}}}}},
       {"unread_notifications", {{"notification_count", 2}}}});
  // This is the account-wide data, next to the rooms and not inside one; it is what makes
  // `isDirect` true for the restored room.
  sync["account_data"] = {{"events", {{{"type", "m.direct"}, {"content", {{"@ana:s", {"!r:s"}}}}}}}};
  auto store = this->fixture.open();
  // The model takes the sync first, and the batch is then built from the updated model and the
  // reported changes.
  auto changes = state.applySync(sync);
  store->commit(batchForSync(state, changes));
  auto page = state.applyHistory("!r:s", {{"chunk", {text("$0", "@ana:s", "avant", 5)}}, {"end", "p-1"}});
  // The history page is stored by a commit of its own and moves the back token from `p0` to `p-1`,
  // which is the token the restored room must hold.
  store->commit(batchForRoom(state, "!r:s", RoomChanges{{}, page, false}));

  ClientState restored("@me:s", "DEV");
  restoreAccount(restored, this->fixture.open()->load());
  EXPECT_EQ(restored.nextBatch(), "s1");
  Room* room = restored.room("!r:s");
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->membership(), Membership::Join);
  // The room has no name event, so its name comes from the hero `@ana:s` and her member event,
  // which says Ana. Both the summary and the state must have been stored for this to hold.
  EXPECT_EQ(room->displayName(), "Ana");
  EXPECT_TRUE(room->isDirect());
  EXPECT_TRUE(room->hasTag("m.favourite"));
  EXPECT_EQ(room->notificationCount(), 2);
  EXPECT_EQ(room->readReceiptOf("@ana:s"), "$1");
  // No power level event is present. In room version 12 the creator's power follows from the
  // create event, so that event must come back with its sender and version.
  EXPECT_EQ(room->powerLevel("@ana:s"), kCreatorPower);
  EXPECT_EQ(room->timeline().backToken(), "p-1");
  EXPECT_TRUE(room->timeline().canPaginateBack());
  auto events = room->timeline().eventsNewestFirst();
  // `$1`, its edit, the reaction and the older `$0`. Events given under `state` are not part of
  // the timeline.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back()->eventId(), "$0");
  EXPECT_EQ(room->timeline().displayEvent(*room->timeline().find("$1")).body(), "salut");
  EXPECT_EQ(room->timeline().annotations("$1").size(), 1u);
}

// A restart loads each room's newest events only, yet the room list still finds its latest
// message behind a run of reactions; paging back reads the store before the server; a redaction
// of an event only the store holds reaches the store, so the event comes back redacted.
TYPED_TEST(MatrixStoreConformance, ARestartLoadsTheNewestEventsAndPagesTheRestFromTheStore) {
  ClientState state("@me:s", "DEV");
  json events = json::array();
  for (int i = 0; i < 30; ++i) events.push_back(text("$" + std::to_string(i), "@ana:s", "m" + std::to_string(i), 100 + i));
  // All 25 reactions point at the last message, so the newest 25 of the 55 events are of no use as
  // a room's latest message.
  for (int i = 0; i < 25; ++i) events.push_back(reaction("$r" + std::to_string(i), "@me:s", "$29", "👍", 200 + i));
  auto store = this->fixture.open();
  store->commit(batchForSync(state, state.applySync(joinedSync(
                                        "s1", "!r:s",
                                        {{"state", {{"events", {member("$mm", "@me:s", "join")}}}},
                                         {"timeline", {{"events", events}, {"limited", true}, {"prev_batch", "p0"}}}}))));

  // A later sync redacts $3, which the restarted model does not hold.
  ClientState restarted("@me:s", "DEV");
  // The store is passed as well, so that the restore can read further back. The first window of 20
  // holds `$r5` to `$r24`, reactions only; the second holds `$15` to `$29` and `$r0` to `$r4`, and
  // there `$29` is found.
  restoreAccount(restarted, store->load(kRestoredEvents), store.get());
  Room* room = restarted.room("!r:s");
  ASSERT_NE(room, nullptr);
  ASSERT_NE(room->latestEvent(), nullptr);
  EXPECT_EQ(room->latestEvent()->eventId(), "$29") << "found behind the 25 reactions";
  EXPECT_EQ(room->timeline().remoteCount(), 40u) << "two windows of the newest events, not all 55";
  EXPECT_TRUE(room->timeline().olderKept());
  auto later = restarted.applySync(
      joinedSync("s2", "!r:s", {{"timeline", {{"events", {redaction("$x", "@ana:s", "$3", 300)}}}}}));
  StoreBatch batch = batchForSync(restarted, later);
  // The model has no `$3` to redact, so this looks the target up in the store and puts the
  // redacted form into the batch. It has to run after the batch is built and before it is
  // committed, so that sync token and redaction are written together.
  redactKeptTargets(restarted, later, *store, batch);
  store->commit(batch);

  ClientState again("@me:s", "DEV");
  restoreAccount(again, this->fixture.open()->load(kRestoredEvents), store.get());
  room = again.room("!r:s");
  ASSERT_NE(room, nullptr);
  // The store now holds 56 events. The first window is `$x` with `$r6` to `$r24`; the second
  // brings `$r0` to `$r5` and `$16` to `$29`.
  EXPECT_EQ(room->timeline().remoteCount(), 40u) << "the redaction and 19 reactions, then 20 more";
  std::size_t pages = 0;
  // 56 less 40 leaves 16, exactly one page. The page is full, yet the loop must stop after it,
  // which it does only if the end of the kept events is recognised without an extra empty read.
  while (room->timeline().olderKept()) {
    TimelineDelta delta = loadKeptHistory(again, *store, "!r:s", 16);
    EXPECT_TRUE(delta.changed.empty());
    ++pages;
  }
  EXPECT_EQ(pages, 1u);
  EXPECT_EQ(room->timeline().remoteCount(), 56u);
  EXPECT_TRUE(room->timeline().canPaginateBack()) << "then from the server's token";
  EXPECT_EQ(room->timeline().backToken(), "p0");
  const Event* redacted = room->timeline().find("$3");
  // This event was read from the store after the second restart, so its empty body shows that the
  // stored row itself was rewritten. `$4` below shows that its neighbour was not.
  ASSERT_NE(redacted, nullptr);
  EXPECT_TRUE(redacted->isRedacted());
  EXPECT_EQ(redacted->body(), "");
  EXPECT_EQ(room->timeline().find("$4")->body(), "m4");
  auto newest = room->timeline().eventsNewestFirst();
  ASSERT_EQ(newest.size(), 56u);
  EXPECT_EQ(newest.back()->eventId(), "$0") << "oldest last, in position order";
}

TEST(MatrixSqlStore, MigrationsRunOnceAndTheFileIsEncrypted) {
  // Declared before the stores so that it is destroyed after them; its destructor closes the
  // connections and deletes the file.
  SqlFixture f;
  {
    auto store = f.open();
    // The cast is valid because `SqlFixture::open` creates a SqlStore. A new file must end up at
    // the version of the last migration in the list.
    EXPECT_EQ(static_cast<SqlStore&>(*store).schemaVersion(), storeMigrations().back().version);
    store->saveSession({"h", "@a:s", "D", "tok"});
  }
  auto again = f.open();  // runs no migration twice (a second CREATE TABLE would throw)
  EXPECT_EQ(again->loadSession()->accessToken, "tok");
  EXPECT_FALSE(brelo::isPlainSqliteFile(f.dir / "varlette.sqlite"));
}

// A room no screen shows lets go of what the room list does not read; paging back reads it from
// the store again, and a redaction of an event only the store holds reaches it there.
TYPED_TEST(MatrixStoreConformance, ATrimmedRoomKeepsWhatTheListReadsAndPagesTheRestBack) {
  ClientState state("@me:s", "DEV");
  auto store = this->fixture.open();
  // Follows the same order as a client: apply to the model, build the batch, add redactions of
  // events the model has let go, commit. The lambda works on the test's one model and store, so
  // each call continues from the call before.
  auto sync = [&](const std::string& token, json events, bool limited = false) {
    auto changes = state.applySync(joinedSync(
        token, "!r:s", {{"timeline", {{"events", std::move(events)}, {"limited", limited}, {"prev_batch", "p0"}}}}));
    StoreBatch batch = batchForSync(state, changes);
    redactKeptTargets(state, changes, *store, batch);
    store->commit(batch);
  };
  json events = json::array();
  for (int i = 0; i < 30; ++i) events.push_back(text("$" + std::to_string(i), "@ana:s", "m" + std::to_string(i), 100 + i));
  for (int i = 0; i < 25; ++i) events.push_back(reaction("$r" + std::to_string(i), "@ana:s", "$29", "👍", 200 + i));
  sync("s1", events, true);
  Room* room = state.room("!r:s");
  ASSERT_NE(room, nullptr);
  // An unsent reaction of the user's own, known by its transaction id `tx`. It exists only in the
  // model, as nothing here commits it, so a trim that dropped it could not get it back from the
  // store.
  room->timeline().addEcho(Event::localEcho("!r:s", "@me:s", "m.reaction",
                                            {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$29"},
                                                               {"key", "👍"}}}},
                                            "tx", 300));

  // The latest message is older than the 20 newest events: the trim stops there.
  EXPECT_EQ(trimForRoomList(*room), 29u);
  // 55 less the 29 let go: `$29` and its 25 reactions.
  EXPECT_EQ(room->timeline().remoteCount(), 26u);
  ASSERT_NE(room->latestEvent(), nullptr);
  EXPECT_EQ(room->latestEvent()->eventId(), "$29");
  EXPECT_EQ(room->timeline().annotations("$29")[0].second.size(), 26u) << "the reactions and the unsent echo";
  EXPECT_FALSE(room->timeline().find("$28"));
  // The trim has to raise this flag, since it is what sends paging back to the store for the
  // events just dropped.
  EXPECT_TRUE(room->timeline().olderKept());
  EXPECT_EQ(trimForRoomList(*room), 0u) << "nothing more to let go";

  // A redaction of a trimmed event is written into the store.
  sync("s2", json::array({redaction("$x", "@ana:s", "$5", 400), text("$new", "@ana:s", "new", 401)}));
  // The sync brought 26 events to 28. `$new` is now the latest message and lies within the newest
  // 20, so the trim no longer needs to reach back to `$29`: that message and `$r0` to `$r6` go,
  // eight in all.
  EXPECT_EQ(trimForRoomList(*room), 8u);
  EXPECT_EQ(room->timeline().remoteCount(), 20u);
  EXPECT_EQ(room->latestEvent()->eventId(), "$new");
  EXPECT_TRUE(room->timeline().echo("tx")) << "an echo is never trimmed";

  while (room->timeline().olderKept()) loadKeptHistory(state, *store, "!r:s", 16);
  auto newest = room->timeline().eventsNewestFirst();
  // 55 events from the first sync and two from the second, plus the echo. The 37 trimmed ones came
  // back in pages of 16, 16 and 5, with none missing or doubled.
  ASSERT_EQ(newest.size(), 58u) << "57 remote events and the echo";
  EXPECT_EQ(newest.back()->eventId(), "$0");
  for (int i = 0; i < 30; ++i) {
    const Event* e = room->timeline().find("$" + std::to_string(i));
    ASSERT_NE(e, nullptr) << i;
    // `$5` was out of the model when its redaction arrived, so its empty body can only come from
    // the rewritten row in the store.
    EXPECT_EQ(e->body(), i == 5 ? "" : "m" + std::to_string(i));
    EXPECT_EQ(e->isRedacted(), i == 5);
  }
  // `$29` and seven of its reactions left and returned while the others stayed. The count is again
  // 25 and the echo, so rejoining them neither loses a reaction nor counts one twice.
  EXPECT_EQ(room->timeline().annotations("$29")[0].second.size(), 26u);
  // Trimming and paging from the store leave the server's token alone; it still marks the point
  // before the oldest stored event.
  EXPECT_EQ(room->timeline().backToken(), "p0");
}
