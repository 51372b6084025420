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

fs::path freshDir() {
  std::random_device rd;
  auto dir = fs::temp_directory_path() / ("brelo-matrix-store-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  return dir;
}

struct MemoryFixture {
  std::unique_ptr<Store> open() {
    if (!store) store = std::make_unique<MemoryStore>();
    // The same object stands for "reopened": it is what a restart would find.
    return std::unique_ptr<Store>(new Forward(*store));
  }
  struct Forward : Store {
    explicit Forward(Store& s) : s(s) {}
    std::optional<StoredSession> loadSession() override { return s.loadSession(); }
    void saveSession(const StoredSession& x) override { s.saveSession(x); }
    void clear() override { s.clear(); }
    void commit(const StoreBatch& b) override { s.commit(b); }
    StoredAccount load() override { return s.load(); }
    std::optional<std::string> value(const std::string& k) override { return s.value(k); }
    Store& s;
  };
  std::unique_ptr<MemoryStore> store;
};

struct SqlFixture {
  SqlFixture() : dir(freshDir()), key(32) {
    std::random_device rd;
    for (auto& b : key) b = static_cast<std::uint8_t>(rd());
  }
  ~SqlFixture() {
    stores.clear();
    dbs.clear();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::unique_ptr<Store> open() {
    // A new connection each time, as after a restart.
    dbs.push_back(brelo::Database::open(dir / "varlette.sqlite", key));
    return std::make_unique<SqlStore>(*dbs.back());
  }
  fs::path dir;
  brelo::Bytes key;
  std::vector<std::unique_ptr<brelo::Database>> dbs;
  std::vector<std::unique_ptr<Store>> stores;
};

}  // namespace

template <class F>
class MatrixStoreConformance : public ::testing::Test {
 protected:
  F fixture;
};
using StoreKinds = ::testing::Types<MemoryFixture, SqlFixture>;
TYPED_TEST_SUITE(MatrixStoreConformance, StoreKinds);

TYPED_TEST(MatrixStoreConformance, KeepsTheSessionUntilCleared) {
  auto store = this->fixture.open();
  EXPECT_FALSE(store->loadSession());
  StoredSession s{"http://127.0.0.1:1", "@ana:s", "DEV", "secret-token"};
  store->saveSession(s);
  store->commit(StoreBatch{.syncToken = "s9", .accountData = {}, .values = {{"filter_id", "3"}}, .rooms = {}});
  auto again = this->fixture.open();
  EXPECT_EQ(again->loadSession(), s);
  EXPECT_EQ(again->value("filter_id"), "3");
  EXPECT_EQ(again->load().syncToken, "s9");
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
    RoomUpdate room{.roomId = "!a:s", .forget = false, .meta = "{\"v\":" + v + "}",
                    .state = {{"m.room.name", "", "{\"name\":" + v + "}"}}, .resetTimeline = false,
                    .timeline = {{5, "$e" + v, "event-" + v}}};
    store->commit(StoreBatch{.syncToken = "s" + v, .accountData = {{"m.direct", "{\"d\":" + v + "}"}},
                             .values = {{"filter_id", "f" + v}}, .rooms = {room}});
  }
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

TYPED_TEST(MatrixStoreConformance, RoomsStateAndTimelineChunks) {
  auto store = this->fixture.open();
  RoomUpdate a{.roomId = "!a:s", .forget = false, .meta = R"({"membership":"join"})",
               .state = {{"m.room.name", "", R"({"n":1})"}}, .resetTimeline = false,
               .timeline = {{1, "$1", "e1"}, {2, "$2", "e2"}}};
  RoomUpdate b{.roomId = "!b:s", .forget = false, .meta = "{}", .state = {}, .resetTimeline = false, .timeline = {}};
  store->commit(StoreBatch{.syncToken = "1", .accountData = {{"m.direct", "{}"}}, .values = {}, .rooms = {a, b}});
  // Later: the name changes, history is prepended, one event is rewritten, room b is forgotten.
  RoomUpdate a2{.roomId = "!a:s", .forget = false, .meta = std::nullopt,
                .state = {{"m.room.name", "", R"({"n":2})"}, {"m.room.topic", "", "{}"}}, .resetTimeline = false,
                .timeline = {{0, "$0", "e0"}, {2, "$2", "e2-redacted"}}};
  RoomUpdate bGone{.roomId = "!b:s", .forget = true, .meta = std::nullopt, .state = {}, .resetTimeline = false,
                   .timeline = {}};
  store->commit(StoreBatch{.syncToken = "2", .accountData = {}, .values = {}, .rooms = {a2, bGone}});

  auto account = this->fixture.open()->load();
  EXPECT_EQ(account.syncToken, "2");
  EXPECT_EQ(account.accountData.at("m.direct"), "{}");
  ASSERT_EQ(account.rooms.size(), 1u);
  const auto& room = account.rooms[0];
  EXPECT_EQ(room.meta, R"({"membership":"join"})");
  EXPECT_EQ(room.state.size(), 2u);
  for (const auto& s : room.state) {
    if (s.type == "m.room.name") {
      EXPECT_EQ(s.json, R"({"n":2})");
    }
  }
  std::vector<StoredTimelineEvent> expected = {{0, "$0", "e0"}, {1, "$1", "e1"}, {2, "$2", "e2-redacted"}};
  EXPECT_EQ(room.timeline, expected);

  // A gap drops the kept chunk.
  RoomUpdate gap{.roomId = "!a:s", .forget = false, .meta = std::nullopt, .state = {}, .resetTimeline = true,
                 .timeline = {{7, "$7", "e7"}}};
  store->commit(StoreBatch{.syncToken = std::nullopt, .accountData = {}, .values = {}, .rooms = {gap}});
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
  sync["account_data"] = {{"events", {{{"type", "m.direct"}, {"content", {{"@ana:s", {"!r:s"}}}}}}}};
  auto store = this->fixture.open();
  auto changes = state.applySync(sync);
  store->commit(batchForSync(state, changes));
  auto page = state.applyHistory("!r:s", {{"chunk", {text("$0", "@ana:s", "avant", 5)}}, {"end", "p-1"}});
  store->commit(batchForRoom(state, "!r:s", RoomChanges{{}, page, false}));

  ClientState restored("@me:s", "DEV");
  restoreAccount(restored, this->fixture.open()->load());
  EXPECT_EQ(restored.nextBatch(), "s1");
  Room* room = restored.room("!r:s");
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->membership(), Membership::Join);
  EXPECT_EQ(room->displayName(), "Ana");
  EXPECT_TRUE(room->isDirect());
  EXPECT_TRUE(room->hasTag("m.favourite"));
  EXPECT_EQ(room->notificationCount(), 2);
  EXPECT_EQ(room->readReceiptOf("@ana:s"), "$1");
  EXPECT_EQ(room->powerLevel("@ana:s"), kCreatorPower);
  EXPECT_EQ(room->timeline().backToken(), "p-1");
  EXPECT_TRUE(room->timeline().canPaginateBack());
  auto events = room->timeline().eventsNewestFirst();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back()->eventId(), "$0");
  EXPECT_EQ(room->timeline().displayEvent(*room->timeline().find("$1")).body(), "salut");
  EXPECT_EQ(room->timeline().annotations("$1").size(), 1u);
}

TEST(MatrixSqlStore, MigrationsRunOnceAndTheFileIsEncrypted) {
  SqlFixture f;
  {
    auto store = f.open();
    EXPECT_EQ(static_cast<SqlStore&>(*store).schemaVersion(), storeMigrations().back().version);
    store->saveSession({"h", "@a:s", "D", "tok"});
  }
  auto again = f.open();  // runs no migration twice (a second CREATE TABLE would throw)
  EXPECT_EQ(again->loadSession()->accessToken, "tok");
  EXPECT_FALSE(brelo::isPlainSqliteFile(f.dir / "varlette.sqlite"));
}
