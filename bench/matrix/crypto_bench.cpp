// End-to-end encryption, one run each (figures, not assertions):
//  1. an encrypted account of 500 rooms × 200 Megolm events decrypted into the SQLCipher stores
//     (the crypto store's replay records and the timeline): events per second, and the share of
//     that time spent in libolm's own group decryption;
//  2. a room of 50 members with 3 devices each: the time from nothing to the first encrypted
//     send, with the device query, the one-time key claims and the room key shared with all 150
//     devices (through an in-memory key server: no network in the figure).
//
//   build/matrix_crypto_bench
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "harness.h"
#include "matrix/crypto/crypto_store.h"
#include "matrix/crypto/machine.h"
#include "matrix/crypto/olm.h"
#include "matrix/sql_store.h"
#include "platform/database.h"

using namespace brelo;
using namespace brelo::matrix;
using namespace brelo::matrix::crypto;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Together these make 500 * 200 = 100000 events, the total behind each events-per-second figure.
constexpr int kRooms = 500;
constexpr int kEventsPerRoom = 200;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Room {
  std::string id;
  json exported;             // the session as a backup holds it
  std::vector<json> events;  // m.room.encrypted events
};

std::vector<Room> generateAccount() {
  std::vector<Room> rooms;
  for (int r = 0; r < kRooms; ++r) {
    Room room;
    room.id = "!room" + std::to_string(r) + ":localhost";
    auto out = OutboundGroupSessionBox::create();
    // The session key is taken before the first encryption. Megolm's ratchet only moves forward,
    // so a key taken after the loop would start at index 200 and open none of the room's events.
    room.exported = {{"algorithm", kMegolmAlgorithm},
                     {"room_id", room.id},
                     {"sender_key", "senderkey" + std::to_string(r)},
                     {"session_id", out.id()},
                     {"session_key", InboundGroupSessionBox::fromSessionKey(out.sessionKey()).exportAt(0)},
                     {"sender_claimed_keys", {{"ed25519", "ed" + std::to_string(r)}}}};
    for (int e = 0; e < kEventsPerRoom; ++e) {
      json payload = {{"type", "m.room.message"},
                      {"content", {{"msgtype", "m.text"}, {"body", "Message " + std::to_string(e) + " du salon, avec un peu de texte pour faire une phrase normale."}}},
                      {"room_id", room.id}};
      // Ids are unique over the account and times rise by one millisecond within a room: event 7
      // of room 3 is "$3_7", at 1'700'000'000'007.
      room.events.push_back({{"event_id", "$" + std::to_string(r) + "_" + std::to_string(e)},
                             {"type", "m.room.encrypted"},
                             {"sender", "@u" + std::to_string(r) + ":localhost"},
                             {"origin_server_ts", 1'700'000'000'000 + e},
                             {"content",
                              {{"algorithm", kMegolmAlgorithm},
                               {"ciphertext", out.encrypt(payload.dump())},
                               {"session_id", out.id()},
                               {"device_id", "DEV"}}}});
    }
    rooms.push_back(std::move(room));
  }
  return rooms;
}

void decryptAccount(const std::filesystem::path& dir) {
  std::printf("Generating %d rooms × %d Megolm events…\n", kRooms, kEventsPerRoom);
  auto rooms = generateAccount();
  Bytes key(32, 7);
  auto db = Database::open(dir / "varlette.sqlite", key);
  SqlStore store(*db);
  SqlCryptoStore cryptoStore(*db);
  OlmMachine machine("@me:localhost", "ME", cryptoStore, std::string(32, 'p'));
  json all = json::array();
  for (const auto& r : rooms) all.push_back(r.exported);
  // Keys are imported before any clock starts, here and for the other two machines, so no figure
  // includes the import.
  machine.importRoomKeys(all);

  // libolm alone on the same ciphertexts.
  const auto olmStart = Clock::now();
  // The baseline includes opening one session per room and copying each ciphertext out of its
  // JSON, but no parsing of the plaintext and no store.
  for (const auto& r : rooms) {
    auto in = InboundGroupSessionBox::fromExport(r.exported["session_key"].get<std::string>());
    for (const auto& e : r.events) (void)in.decrypt(e["content"]["ciphertext"].get<std::string>());
  }
  const double olmSeconds = seconds(Clock::now() - olmStart);

  // The machine alone, on an in-memory store: what the machine adds to libolm.
  {
    // A machine and store of its own, so this pass leaves no records in the database that the next
    // one measures.
    MemoryCryptoStore memory;
    OlmMachine inMemory("@me:localhost", "ME", memory, std::string(32, 'p'));
    inMemory.importRoomKeys(all);
    const auto t0 = Clock::now();
    for (const auto& r : rooms) (void)inMemory.decryptRoomEvents(r.id, r.events);
    const double s = seconds(Clock::now() - t0);
    std::printf("The crypto machine on an in-memory store: %.2f s, %.0f events/s\n", s,
                static_cast<double>(kRooms) * kEventsPerRoom / s);
  }

  // As a first sync of the account would: one transaction for the crypto store's records and
  // one for the timeline.
  const auto start = Clock::now();
  std::size_t ok = 0;
  std::int64_t pos = 0;
  Clock::duration inMachine{};
  StoreBatch batch;
  // Held by pointer so that it can be ended at a chosen moment. Left to the end of the scope, it
  // would still be open during the timeline's commit and its closing would be missing from the
  // figures.
  auto cryptoBatch = std::make_unique<OlmMachine::Batch>(machine);
  for (const auto& r : rooms) {
    const auto t0 = Clock::now();
    auto outcomes = machine.decryptRoomEvents(r.id, r.events);
    inMachine += Clock::now() - t0;
    RoomUpdate update;
    update.roomId = r.id;
    update.meta = "{}";
    for (const auto& o : outcomes) {
      // Events that failed to decrypt are left out of both the count and the timeline. The rate
      // printed below still divides the full 100000, so read it along with the count.
      if (!o.event) continue;
      ++ok;
      // Positions run on across rooms instead of restarting: if everything decrypts, the second
      // room begins at 201.
      update.timeline.push_back({++pos, o.event->event["event_id"].get<std::string>(), o.event->event.dump()});
    }
    batch.rooms.push_back(std::move(update));
  }
  const auto t0 = Clock::now();
  // Ending the batch is charged to the machine, since it belongs to the crypto store's share of
  // the work.
  cryptoBatch.reset();
  inMachine += Clock::now() - t0;
  store.commit(batch);
  const double total = seconds(Clock::now() - start);
  const double events = static_cast<double>(kRooms) * kEventsPerRoom;
  std::printf("Decrypted into the store: %zu of %.0f events in %.2f s: %.0f events/s (floor 3000, goal 10000)\n", ok,
              events, total, events / total);
  // The timeline's share is what remains of the total, so it covers building the updates and
  // serialising the events as well as the commit.
  std::printf("  in the crypto machine (with its replay records): %.2f s; the timeline store: %.2f s\n",
              seconds(inMachine), total - seconds(inMachine));
  // The baseline comes from its own pass over the same events, not from inside this one: 2 s
  // against a total of 8 s would print 25%.
  std::printf("  libolm's group decryption alone: %.2f s, %.0f%% of the time\n", olmSeconds,
              100.0 * olmSeconds / total);
  // The same on several threads (the kit's workers decrypt rooms at once), into a fresh pair of
  // stores.
  {
    const unsigned threads = 4;
    auto parallelDb = Database::open(dir / "parallel.sqlite", key);
    SqlStore parallelStore(*parallelDb);
    SqlCryptoStore parallelKeys(*parallelDb);
    OlmMachine parallel("@me:localhost", "ME", parallelKeys, std::string(32, 'p'));
    parallel.importRoomKeys(all);
    const auto t0 = Clock::now();
    // Sized before the threads start and never resized while they run, so each thread fills its
    // own element without a lock.
    std::vector<StoreBatch> perThread(threads);
    {
      // Declared before the pool and closed at the end of this block, after the joins: it must
      // outlast every decryption, and end before the timeline is committed.
      OlmMachine::Batch cryptoBatch(parallel);
      std::vector<std::thread> pool;
      for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
          // Each thread numbers from its own million: thread 2 starts at 2000001. With 125 rooms
          // of 200 events it uses at most 25000 positions, so the ranges can't meet.
          std::int64_t p = static_cast<std::int64_t>(t) * 1'000'000;
          // Rooms are dealt out in turn, thread 1 taking 1, 5, 9 and so on, so a room's session is
          // used by one thread only.
          for (std::size_t r = t; r < rooms.size(); r += threads) {
            RoomUpdate update;
            update.roomId = rooms[r].id;
            update.meta = "{}";
            for (const auto& o : parallel.decryptRoomEvents(rooms[r].id, rooms[r].events))
              if (o.event) update.timeline.push_back({++p, o.event->event["event_id"].get<std::string>(), o.event->event.dump()});
            perThread[t].rooms.push_back(std::move(update));
          }
        });
      for (auto& th : pool) th.join();
    }
    // The threads' results are joined into one batch so that the timeline is still written by a
    // single commit, which the timing includes.
    StoreBatch whole;
    for (auto& b : perThread)
      for (auto& room : b.rooms) whole.rooms.push_back(std::move(room));
    parallelStore.commit(whole);
    const double s = seconds(Clock::now() - t0);
    std::printf("On %u threads into the stores: %.2f s, %.0f events/s\n", threads, s,
                static_cast<double>(kRooms) * kEventsPerRoom / s);
  }
}

void firstSendToABigRoom() {
  using namespace brelo::matrix::crypto::testing;
  FakeKeyServer server;
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::string> members = {"@me:localhost"};
  std::printf("Setting up 50 members × 3 devices…\n");
  // The 49 others bring 147 devices; with two more of the sender's own, added below, and ME
  // itself, that makes 150.
  for (int m = 0; m < 49; ++m) {
    const auto user = "@m" + std::to_string(m) + ":localhost";
    members.push_back(user);
    for (int d = 0; d < 3; ++d) {
      peers.push_back(std::make_unique<Peer>(server, user, "D" + std::to_string(d)));
      // Peers are pumped during the setup, so that their own requests stay out of the timings.
      peers.back()->pump();
    }
  }
  for (int d = 1; d < 3; ++d) {
    peers.push_back(std::make_unique<Peer>(server, "@me:localhost", "D" + std::to_string(d)));
    peers.back()->pump();
  }
  Peer me(server, "@me:localhost", "ME");
  me.pump();

  const auto start = Clock::now();
  // The steps from here must keep their order: the query finds the devices, the claim opens Olm
  // sessions with them, the room key travels over those sessions, and only then is the event
  // encrypted.
  me.machine->updateTrackedUsers(members);
  me.pump();  // /keys/query
  const auto queried = Clock::now();
  // There is no request when no session is missing. Otherwise the server's answer goes back under
  // the request's id, and its handling time counts in the figure.
  if (auto claim = me.machine->missingSessions(members))
    me.machine->markRequestAsSent(claim->id, server.handle(me.user, me.device, *claim));
  const auto claimed = Clock::now();
  auto shares = me.machine->shareRoomKey("!big:localhost", members, {});
  for (const auto& r : shares) me.machine->markRequestAsSent(r.id, server.handle(me.user, me.device, r));
  const auto shared = Clock::now();
  auto content = me.machine->encryptRoomEvent("!big:localhost", "m.room.message", {{"msgtype", "m.text"}, {"body", "Bonjour à tous"}});
  const auto sent = Clock::now();
  // Counted after the last clock reading. Each body maps users to their devices, so a user with
  // three devices adds 3.
  std::size_t devices = 0;
  for (const auto& body : server.sentToDevice)
    for (const auto& [u, ds] : body["messages"].items()) devices += ds.size();
  std::printf("First send to 50 members × 3 devices (%zu devices got the key in %zu requests): %.1f ms\n", devices,
              shares.size(), 1000 * seconds(sent - start));
  std::printf("  query %.1f ms, claim and Olm sessions %.1f ms, key sharing %.1f ms, encryption %.2f ms\n",
              1000 * seconds(queried - start), 1000 * seconds(claimed - queried), 1000 * seconds(shared - claimed),
              1000 * seconds(sent - shared));
  (void)content;
}

}  // namespace

int main() {
  std::random_device rd;
  // The random suffix keeps a run away from databases that another one may have left or still be
  // using.
  auto dir = std::filesystem::temp_directory_path() / ("brelo-crypto-bench-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  decryptAccount(dir);
  firstSendToABigRoom();
  std::error_code ec;
  // Both databases went out of scope with decryptAccount, so their files can go. With an error
  // code, a failed removal doesn't throw after the figures are printed.
  std::filesystem::remove_all(dir, ec);
}
