// Sync processing: a generated account of 500 rooms × 200 events, applied to the room model and
// written to the SQLCipher store. Reports events per second and the memory the model holds.
//
//   build/matrix_sync_bench                 (all)
//   build/matrix_sync_bench --benchmark_filter=Store
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <random>
#include <malloc.h>
#include <unistd.h>
#include <utility>

#include "matrix/client_state.h"
#include "matrix/json_parse.h"
#include "matrix/sql_store.h"
#include "matrix/store_sync.h"
#include "platform/database.h"

using namespace brelo;
using namespace brelo::matrix;
using nlohmann::json;

namespace {

constexpr int kRooms = 500;
constexpr int kEventsPerRoom = 200;

json ev(const std::string& id, const std::string& type, const std::string& sender, json content, std::int64_t ts) {
  return {{"event_id", id}, {"type", type}, {"sender", sender}, {"origin_server_ts", ts}, {"content", content}};
}

// One initial sync of the whole account: per room its state and 200 timeline events, mostly
// messages, with edits, reactions and a few redactions among them.
const json& generatedSync() {
  static const json sync = [] {
    json rooms = json::object();
    for (int r = 0; r < kRooms; ++r) {
      std::string rid = "!room" + std::to_string(r) + ":localhost";
      std::vector<std::string> users = {"@me:localhost", "@u" + std::to_string(r) + "a:localhost",
                                        "@u" + std::to_string(r) + "b:localhost"};
      json state = json::array();
      auto st = [&](const std::string& type, const std::string& key, json content) {
        auto e = ev("$s" + std::to_string(r) + type + key, type, users[1], content, 1);
        e["state_key"] = key;
        state.push_back(e);
      };
      st("m.room.create", "", {{"room_version", "10"}});
      st("m.room.power_levels", "", {{"users", {{users[1], 100}}}});
      st("m.room.join_rules", "", {{"join_rule", "invite"}});
      if (r % 2) st("m.room.name", "", {{"name", "Salon " + std::to_string(r)}});
      for (const auto& u : users) st("m.room.member", u, {{"membership", "join"}, {"displayname", u.substr(1, 5)}});
      json timeline = json::array();
      for (int i = 0; i < kEventsPerRoom; ++i) {
        std::string id = "$e" + std::to_string(r) + "_" + std::to_string(i);
        const std::string& sender = users[i % 3];
        std::int64_t ts = 1'700'000'000'000LL + i * 1000;
        if (i % 10 == 7) {
          timeline.push_back(ev(id, "m.reaction", sender,
                                {{"m.relates_to", {{"rel_type", "m.annotation"},
                                                   {"event_id", "$e" + std::to_string(r) + "_" + std::to_string(i - 1)},
                                                   {"key", "👍"}}}},
                                ts));
        } else if (i % 10 == 8) {
          std::string target = "$e" + std::to_string(r) + "_" + std::to_string(i - 2);
          timeline.push_back(ev(id, "m.room.message", users[(i - 2) % 3],
                                {{"msgtype", "m.text"}, {"body", "* corrigé"},
                                 {"m.new_content", {{"msgtype", "m.text"}, {"body", "corrigé"}}},
                                 {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", target}}}},
                                ts));
        } else if (i % 50 == 49) {
          auto red = ev(id, "m.room.redaction", sender,
                        {{"redacts", "$e" + std::to_string(r) + "_" + std::to_string(i - 1)}}, ts);
          timeline.push_back(red);
        } else {
          timeline.push_back(ev(id, "m.room.message", sender,
                                {{"msgtype", "m.text"}, {"body", "Message numéro " + std::to_string(i) + " du salon"}},
                                ts));
        }
      }
      rooms[rid] = {{"state", {{"events", state}}},
                    {"timeline", {{"events", timeline}, {"limited", true}, {"prev_batch", "p" + std::to_string(r)}}},
                    {"summary", {{"m.heroes", {users[1], users[2]}}, {"m.joined_member_count", 3}}},
                    {"unread_notifications", {{"notification_count", r % 4}}}};
    }
    return json{{"next_batch", "s1"}, {"rooms", {{"join", rooms}}}};
  }();
  return sync;
}

// Heap bytes in use (the allocator's own count, so freed and reused memory is not counted twice).
double heapMiB() { return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0); }

void SyncIntoModel(benchmark::State& state) {
  const json& sync = generatedSync();
  double held = 0;
  for (auto _ : state) {
    double before = heapMiB();
    auto model = std::make_unique<ClientState>("@me:localhost", "DEV");
    auto changes = model->applySync(sync);
    benchmark::DoNotOptimize(changes);
    state.PauseTiming();
    changes = SyncChanges();  // what the model itself holds, without the answer's copies
    held = heapMiB() - before;
    model.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRooms * kEventsPerRoom);
  state.counters["model_MiB"] = held;
  // Everything the model holds (state, rooms, indexes) over the timeline events it holds.
  state.counters["bytes_per_event"] = held * 1024.0 * 1024.0 / (kRooms * kEventsPerRoom);
}
BENCHMARK(SyncIntoModel)->Unit(benchmark::kMillisecond)->Iterations(3);

// What a running session keeps of that sync once no room is open: each room trimmed to what the
// room list reads (the client does it after every sync; the store keeps the rest).
void SyncThenTrim(benchmark::State& state) {
  const json& sync = generatedSync();
  double held = 0;
  std::size_t kept = 0;
  for (auto _ : state) {
    double before = heapMiB();
    auto model = std::make_unique<ClientState>("@me:localhost", "DEV");
    auto changes = model->applySync(sync);
    for (Room* room : model->rooms()) trimForRoomList(*room);
    state.PauseTiming();
    changes = SyncChanges();
    malloc_trim(0);
    held = heapMiB() - before;
    kept = 0;
    for (const Room* room : std::as_const(*model).rooms()) kept += room->timeline().remoteCount();
    model.reset();
    state.ResumeTiming();
  }
  state.counters["events_kept"] = static_cast<double>(kept);
  state.counters["model_MiB"] = held;
}
BENCHMARK(SyncThenTrim)->Unit(benchmark::kMillisecond)->Iterations(3);

// Reading the answer's text: the bounded reader the transport uses (tolerant, as for /sync),
// beside the JSON library's own reader on the same bytes.
void ParseAnswerBounded(benchmark::State& state) {
  const std::string text = generatedSync().dump();
  for (auto _ : state) {
    auto parsed = parseJson(text, {.maxBytes = kMaxSyncBytes, .tolerant = true});
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(state.iterations() * kRooms * kEventsPerRoom);
}
BENCHMARK(ParseAnswerBounded)->Unit(benchmark::kMillisecond)->Iterations(3);

void ParseAnswerLibrary(benchmark::State& state) {
  const std::string text = generatedSync().dump();
  for (auto _ : state) {
    auto parsed = json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(state.iterations() * kRooms * kEventsPerRoom);
}
BENCHMARK(ParseAnswerLibrary)->Unit(benchmark::kMillisecond)->Iterations(3);

void SyncIntoStore(benchmark::State& state) {
  const json& sync = generatedSync();
  auto dir = std::filesystem::temp_directory_path() / ("brelo-sync-bench-" + std::to_string(getpid()));
  Bytes key(32, 42);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto db = Database::open(dir / "varlette.sqlite", key);
    SqlStore store(*db);
    ClientState model("@me:localhost", "DEV");
    state.ResumeTiming();
    auto changes = model.applySync(sync);
    store.commit(batchForSync(model, changes));
  }
  std::uintmax_t bytes = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir)) bytes += f.file_size();
  state.counters["db_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * kRooms * kEventsPerRoom);
}
BENCHMARK(SyncIntoStore)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void RestoreFromStore(benchmark::State& state) {
  const json& sync = generatedSync();
  auto dir = std::filesystem::temp_directory_path() / ("brelo-sync-bench-r" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Bytes key(32, 42);
  auto db = Database::open(dir / "varlette.sqlite", key);
  SqlStore store(*db);
  {
    ClientState model("@me:localhost", "DEV");
    auto changes = model.applySync(sync);
    store.commit(batchForSync(model, changes));
  }
  // Arg 0: every kept event, as the start did before; arg 1: what the start loads now (per room
  // its newest events, enough for the room list).
  const bool whole = state.range(0) == 0;
  double held = 0;
  std::size_t loaded = 0;
  for (auto _ : state) {
    double before = heapMiB();
    auto model = std::make_unique<ClientState>("@me:localhost", "DEV");
    if (whole)
      restoreAccount(*model, store.load());
    else
      restoreAccount(*model, store.load(kRestoredEvents), &store);
    benchmark::DoNotOptimize(model->rooms().size());
    state.PauseTiming();
    held = heapMiB() - before;
    loaded = 0;
    for (const Room* room : std::as_const(*model).rooms()) loaded += room->timeline().remoteCount();
    model.reset();
    state.ResumeTiming();
  }
  state.SetLabel(whole ? "every event" : "newest events per room");
  state.counters["events_loaded"] = static_cast<double>(loaded);
  state.counters["model_MiB"] = held;
  std::filesystem::remove_all(dir);
}
BENCHMARK(RestoreFromStore)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
