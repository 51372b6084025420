// One conformance suite for the crypto stores (in memory and SQLCipher), and the machine
// started again from what it stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "harness.h"
#include "matrix/crypto/crypto_store.h"
#include "platform/database.h"

using namespace brelo::matrix::crypto;
using namespace brelo::matrix::crypto::testing;
namespace fs = std::filesystem;

namespace {

// Runs the same typed tests over both stores through fixtures that share one method, open(), where
// each call stands for a start of the program. Tests commit batches through one handle and read
// them through a later one, so a record counts as kept only if the next start finds it. One test
// goes further and runs a whole machine on the store, stops it and builds another from what was
// left. The last tests concern the database alone: its row ids and its schema version.
struct MemoryFixture {
  std::shared_ptr<CryptoStore> open() {
    if (!store) store = std::make_shared<MemoryCryptoStore>();
    return store;  // the same object is what a restart would find
  }
  std::shared_ptr<MemoryCryptoStore> store;
};

// Every connection of one fixture uses the same file and the same random key, so a later open()
// can read what an earlier one wrote. Each test gets its own directory and starts empty.
struct SqlFixture {
  SqlFixture() : key(32) {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("brelo-crypto-store-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
    for (auto& b : key) b = static_cast<std::uint8_t>(rd());
  }
  ~SqlFixture() {
    // The order matters: a store is built on a reference to its database, so stores go first, then
    // the connections, then the files. Left to the implicit destruction, members would go in
    // reverse order of declaration and the databases would be destroyed before the stores.
    stores.clear();
    dbs.clear();
    std::error_code ec;
    // The overload with an error code does not throw on a filesystem error, which in a destructor
    // would end the test program.
    fs::remove_all(dir, ec);
  }
  std::shared_ptr<CryptoStore> open() {
    dbs.push_back(brelo::Database::open(dir / "varlette.sqlite", key));  // a new connection: a restart
    // Earlier connections stay open beside the new one. The reference stays valid when `dbs`
    // grows, because the vector moves the pointers and not the databases.
    auto s = std::make_shared<SqlCryptoStore>(*dbs.back());
    stores.push_back(s);
    return s;
  }
  fs::path dir;
  brelo::Bytes key;
  std::vector<std::shared_ptr<CryptoStore>> stores;
  std::vector<std::unique_ptr<brelo::Database>> dbs;
};

}  // namespace

template <class F>
class CryptoStoreConformance : public ::testing::Test {
 protected:
  // Its type depends on the template parameter, so the tests have to reach it as this->fixture.
  F fixture;
};
using CryptoStoreKinds = ::testing::Types<MemoryFixture, SqlFixture>;
TYPED_TEST_SUITE(CryptoStoreConformance, CryptoStoreKinds);

TYPED_TEST(CryptoStoreConformance, EveryRecordComesBackUntilCleared) {
  auto store = this->fixture.open();
  EXPECT_FALSE(store->account());
  CryptoBatch b;
  b.account = "pickle";
  b.values = {{"device_keys_uploaded", "1"}};
  // Given with @b:s before @a:s on purpose: the checks below expect @a:s first, so the order read
  // back is not the order of insertion.
  b.devices = {{"@b:s", "D2", "ed2", "cu2", "{}", true, false}, {"@a:s", "D1", "ed1", "cu1", "{\"k\":1}", false, true}};
  b.trackedUsers = {{"@a:s", true}, {"@b:s", false}};
  b.olmSessions = {{"cu1", "s2", "p2", 5, 6}, {"cu1", "s1", "p1", 1, 2}, {"cu9", "s9", "p9", 0, 0}};
  b.inboundGroupSessions = {{"!r:s", "g1", "cu1", "ed1", "gp", true, "[\"x\"]"}};
  b.outboundGroupSessions = {{"!r:s", "o1", "op", 10, 3, "{\"@b:s\":{\"D2\":0}}"}, {"!q:s", "o2", "op2", 1, 0, "{}"}};
  b.messageIndexes = {{"!r:s", "g1", 4, "$e"}};
  b.keyRequests = {{"req1", "!r:s", "g2", "cu1", true, false}, {"req2", "!r:s", "g3", "cu1", false, false}};
  store->commit(b);
  // The second batch names only what changes. Records it leaves out, such as the values, the
  // devices and session s2, must survive it; removal needs an explicit dropped entry.
  CryptoBatch later;
  later.account = "pickle2";
  later.droppedOutboundRooms = {"!q:s"};
  later.droppedKeyRequests = {"req2"};
  later.olmSessions = {{"cu1", "s1", "p1b", 1, 7}};
  store->commit(later);

  auto again = this->fixture.open();
  EXPECT_EQ(again->account(), "pickle2");
  EXPECT_EQ(again->value("device_keys_uploaded"), "1");
  EXPECT_FALSE(again->value("nothing"));
  auto devices = again->devices();
  ASSERT_EQ(devices.size(), 2u);
  // The devices come back as D1 then D2, the reverse of their places in the batch.
  EXPECT_EQ(devices[0], b.devices[1]);
  EXPECT_EQ(devices[1], b.devices[0]);
  EXPECT_EQ(again->trackedUsers(), b.trackedUsers);
  // s1 shows the values of the later batch (p1b, 7), s2 is untouched, and s9 is left out because
  // it belongs to cu9.
  EXPECT_EQ(again->olmSessions("cu1"),
            (std::vector<StoredOlmSession>{{"cu1", "s1", "p1b", 1, 7}, {"cu1", "s2", "p2", 5, 6}}));
  EXPECT_TRUE(again->olmSessions("nobody").empty());
  EXPECT_EQ(again->inboundGroupSession("!r:s", "g1"), b.inboundGroupSessions[0]);
  // The session id alone does not find a session: the room must match too.
  EXPECT_FALSE(again->inboundGroupSession("!other:s", "g1"));
  EXPECT_EQ(again->inboundGroupSessionIds(), (std::vector<std::pair<std::string, std::string>>{{"!r:s", "g1"}}));
  EXPECT_EQ(again->outboundGroupSessions(), std::vector<StoredOutboundGroupSession>{b.outboundGroupSessions[0]});
  EXPECT_EQ(again->messageIndexes("!r:s", "g1"), (std::map<std::int64_t, std::string>{{4, "$e"}}));
  EXPECT_TRUE(again->messageIndexes("!r:s", "g2").empty());
  EXPECT_EQ(again->keyRequests(), std::vector<StoredKeyRequest>{b.keyRequests[0]});

  again->clear();
  // For the database this is another connection, so the clearing must have reached the file and
  // not just the handle that asked for it.
  auto cleared = this->fixture.open();
  EXPECT_FALSE(cleared->account());
  EXPECT_TRUE(cleared->devices().empty());
  EXPECT_TRUE(cleared->outboundGroupSessions().empty());
  EXPECT_FALSE(cleared->inboundGroupSession("!r:s", "g1"));
  EXPECT_TRUE(cleared->inboundGroupSessionIds().empty());
}

TYPED_TEST(CryptoStoreConformance, TheMachineStartsAgainFromItsStore) {
  FakeKeyServer server;
  auto anaStore = this->fixture.open();
  // Only Ana runs on the store under test; she is the one who restarts.
  Peer ana(server, "@ana:s", "ANA", anaStore);
  Peer bob(server, "@bob:s", "BOB");
  ana.pump();
  bob.pump();
  const auto identity = ana.machine->ed25519();
  bob.share("!r:s", {"@bob:s", "@ana:s"});
  auto e1 = bob.send("!r:s", "$1", "avant");
  ana.machine->updateTrackedUsers({"@bob:s"});
  ana.pump();
  ana.sync();
  // Decrypting also records which event used this message index. The replay check after the
  // restart depends on that record, so this step cannot be left out.
  ASSERT_EQ(ana.machine->decryptRoomEvent("!r:s", e1).event["content"]["body"], "avant");

  // Restart: same identity, no new upload of device keys, the session and the replay record kept.
  ana.machine.reset();
  Peer ana2(server, "@ana:s", "ANA", this->fixture.open());
  // This belongs to the peer of the test harness and not to the store, so it is carried over by
  // hand.
  ana2.seenVersions = ana.seenVersions;
  EXPECT_EQ(ana2.machine->ed25519(), identity);
  EXPECT_EQ(ana2.machine->devicesOf("@bob:s").size(), 1u);
  auto e2 = bob.send("!r:s", "$2", "après");
  // Bob has not shared a key again since $1, so reading $2 takes the room key that Ana received
  // before the restart.
  EXPECT_EQ(ana2.machine->decryptRoomEvent("!r:s", e2).event["content"]["body"], "après");
  auto replay = e1;
  // The same ciphertext under another event id: its message index is already recorded for $1, so
  // it must be refused even by a machine that did not decrypt $1 itself.
  replay["event_id"] = "$other";
  EXPECT_THROW(ana2.machine->decryptRoomEvent("!r:s", replay), CryptoError);
  // Olm keeps working: bob's next room key reaches ana after the restart.
  bob.machine->discardRoomKey("!r:s");
  bob.share("!r:s", {"@bob:s", "@ana:s"});
  auto e3 = bob.send("!r:s", "$3", "nouvelle clé");
  ana2.sync();
  EXPECT_EQ(ana2.machine->decryptRoomEvent("!r:s", e3).event["content"]["body"], "nouvelle clé");

  // Another pickle key does not open the account.
  EXPECT_THROW(OlmMachine("@ana:s", "ANA", *this->fixture.open(), std::string(32, 'z')), CryptoError);
  // Another device of the user (a new login) does not reuse these keys.
  auto store = this->fixture.open();
  // The constructor itself sets aside the records of the other device, as the two checks below
  // show. This comes last in the test because Ana's stored session is gone afterwards.
  OlmMachine newDevice("@ana:s", "ANA2", *store, std::string(32, 'k'));
  EXPECT_NE(newDevice.ed25519(), identity);
  EXPECT_FALSE(store->inboundGroupSession("!r:s", e1["content"]["session_id"].get<std::string>()));
}

namespace {

// Every kind of record, then a change to each: the second batch's rows replace the first's
// values under the same keys.
CryptoBatch firstBatch() {
  // One row of each kind, so that a table which ends up with two rows after the next batch shows a
  // key that did not match.
  CryptoBatch b;
  b.account = "pickle";
  b.values = {{"k", "1"}};
  b.devices = {{"@a:s", "D1", "ed1", "cu1", "{}", false, false}};
  b.trackedUsers = {{"@a:s", true}};
  b.olmSessions = {{"cu1", "s1", "p1", 1, 2}};
  b.inboundGroupSessions = {{"!r:s", "g1", "cu1", "ed1", "gp", false, "[]"}};
  b.outboundGroupSessions = {{"!r:s", "o1", "op", 10, 3, "{}"}};
  b.messageIndexes = {{"!r:s", "g1", 4, "$e"}};
  b.keyRequests = {{"req1", "!r:s", "g2", "cu1", false, false}};
  return b;
}
CryptoBatch changedBatch() {
  CryptoBatch b;
  b.account = "pickle2";
  b.values = {{"k", "2"}};
  b.devices = {{"@a:s", "D1", "ed1", "cu1", "{\"k\":1}", true, true}};
  b.trackedUsers = {{"@a:s", false}};
  b.olmSessions = {{"cu1", "s1", "p1b", 1, 9}};
  b.inboundGroupSessions = {{"!r:s", "g1", "cu1", "ed1", "gp2", true, "[\"x\"]"}};
  // Outbound sessions are kept one per room: o2 replaces o1 under !r:s although the session id
  // differs.
  b.outboundGroupSessions = {{"!r:s", "o2", "op2", 11, 0, "{\"@b:s\":{}}"}};
  // The key is room, session and index 4; only the event id changes, from $e to $f.
  b.messageIndexes = {{"!r:s", "g1", 4, "$f"}};
  b.keyRequests = {{"req1", "!r:s", "g2", "cu1", true, true}};
  return b;
}

}  // namespace

TYPED_TEST(CryptoStoreConformance, ChangedRecordsComeBackChanged) {
  // Each step opens the store anew, so the second commit meets rows written through an earlier
  // handle.
  this->fixture.open()->commit(firstBatch());
  const auto b = changedBatch();
  this->fixture.open()->commit(b);
  auto again = this->fixture.open();
  EXPECT_EQ(again->account(), "pickle2");
  EXPECT_EQ(again->value("k"), "2");
  EXPECT_EQ(again->devices(), b.devices);
  EXPECT_EQ(again->trackedUsers(), b.trackedUsers);
  EXPECT_EQ(again->olmSessions("cu1"), b.olmSessions);
  EXPECT_EQ(again->inboundGroupSession("!r:s", "g1"), b.inboundGroupSessions[0]);
  EXPECT_EQ(again->outboundGroupSessions(), b.outboundGroupSessions);
  EXPECT_EQ(again->messageIndexes("!r:s", "g1"), (std::map<std::int64_t, std::string>{{4, "$f"}}));
  EXPECT_EQ(again->keyRequests(), b.keyRequests);
}

// A changed row keeps its place (its rowid): it was updated, not deleted and inserted again.
TEST(SqlCryptoStore, ChangedRowsAreUpdatedInPlace) {
  SqlFixture f;
  const char* tables[] = {"crypto_account",       "crypto_kv",
                          "crypto_devices",       "crypto_tracked_users",
                          "crypto_olm_sessions",  "crypto_inbound_group_sessions",
                          "crypto_outbound_group_sessions", "crypto_message_indexes",
                          "crypto_key_requests"};
  auto rowids = [&] {
    std::map<std::string, std::vector<std::int64_t>> out;
    for (const char* t : tables) {
      // Reads past the store, straight from the newest connection, so open() must have been called
      // before this lambda.
      auto q = f.dbs.back()->prepare(std::string("SELECT rowid FROM ") + t + " ORDER BY rowid");
      while (q.step()) out[t].push_back(q.integer(0));
    }
    return out;
  };
  f.open()->commit(firstBatch());
  const auto before = rowids();
  f.open()->commit(changedBatch());
  const auto after = rowids();
  for (const char* t : tables) {
    // A table without rows gets no entry in the map, and at() then throws instead of comparing two
    // empty lists.
    EXPECT_EQ(before.at(t).size(), 1u) << t;
    EXPECT_EQ(after.at(t), before.at(t)) << t;
  }
}

TEST(SqlCryptoStore, MigrationsRunOnce) {
  SqlFixture f;
  f.open();
  // open() returns the base type, while schemaVersion belongs to the SQL store; the cast holds
  // because this fixture makes no other kind.
  auto again = std::static_pointer_cast<SqlCryptoStore>(f.open());
  // The second open finds a file that is already migrated, and its version must still equal the
  // number of migrations. The expected value follows the list, so adding a migration needs no
  // change here.
  EXPECT_EQ(again->schemaVersion(), static_cast<int>(cryptoMigrations().size()));
}
