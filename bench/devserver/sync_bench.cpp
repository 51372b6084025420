// The devserver under load, one run each (figures, not assertions):
//  1. one room whose history grows to 40,000 events the reader never read: the time of one
//     incremental /sync carrying one new message, at several history lengths;
//  2. 500 rooms × 200 events, then 16 clients in a sync loop (each in every room) while one
//     sender posts 2,000 messages, the clock started once every reader's first sync is answered:
//     messages per second acknowledged, messages per second delivered (until every reader saw the
//     last one), whether every reader saw every message exactly once, syncs answered per second,
//     and the process's CPU time (the server's and the clients' together).
//
//   build/devserver_sync_bench [rooms] [events per room] [clients]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "devserver.h"
#include "test_client.h"

using namespace brelo::devserver;
using namespace brelo::devserver::test;
using Clock = std::chrono::steady_clock;

namespace {

const std::string V3 = "/_matrix/client/v3";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Sends `count` messages into `room` from `threads` connections at once.
void fill(const std::string& url, const Account& sender, const std::vector<std::string>& rooms, int perRoom, int threads) {
  std::atomic<int> next{0};
  const int total = static_cast<int>(rooms.size()) * perRoom;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      TestClient client(url);
      for (int i = next++; i < total; i = next++) {
        client.send(sender, rooms[static_cast<std::size_t>(i) % rooms.size()], "Message " + std::to_string(i) + " avec un peu de texte",
                    "f" + std::to_string(t) + "_" + std::to_string(i));
      }
    });
  }
  for (auto& w : workers) w.join();
}

void historyLength() {
  Options options;
  options.registrationTokens = {"t"};
  auto server = Server::start(options);
  TestClient client(server->baseUrl());
  auto ana = client.registerUser("ana", "pw", "t");
  auto bob = client.registerUser("bob", "pw", "t");
  auto room = client.createRoom(ana, {{"preset", "public_chat"}});
  client.call("POST", V3 + "/join/" + encode(room), Json::object(), bob.token);
  int have = 0;
  std::printf("1. one incremental sync with one new message, the reader having read nothing\n");
  for (int length : {1000, 10000, 40000}) {
    fill(server->baseUrl(), ana, {room}, length - have, 4);
    have = length;
    std::string since = client.sync(bob, "filter=" + encode(R"({"room":{"timeline":{"limit":10}}})"))["next_batch"];
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
      client.send(ana, room, "nouveau");
      const auto start = Clock::now();
      auto synced = client.sync(bob, "since=" + since);
      times.push_back(ms(Clock::now() - start));
      since = synced["next_batch"];
    }
    std::sort(times.begin(), times.end());
    std::printf("   history %6d events: median %.2f ms, max %.2f ms\n", length, times[times.size() / 2], times.back());
  }
}

void manyRooms(int rooms, int perRoom, int clients) {
  Options options;
  options.registrationTokens = {"t"};
  auto server = Server::start(options);
  TestClient client(server->baseUrl());
  auto sender = client.registerUser("sender", "pw", "t");
  std::vector<Account> readers;
  for (int c = 0; c < clients; ++c) readers.push_back(client.registerUser("r" + std::to_string(c), "pw", "t"));
  std::vector<std::string> ids;
  const auto setupStart = Clock::now();
  for (int r = 0; r < rooms; ++r) {
    ids.push_back(client.createRoom(sender, {{"preset", "public_chat"}}));
    for (const auto& reader : readers) client.call("POST", V3 + "/join/" + encode(ids.back()), Json::object(), reader.token);
  }
  fill(server->baseUrl(), sender, ids, perRoom, 4);
  std::printf("2. %d rooms × %d events, %d readers in every room (set up in %.1f s)\n", rooms, perRoom, clients,
              ms(Clock::now() - setupStart) / 1000);

  const int messages = 2000;
  std::atomic<bool> done{false};
  std::atomic<long> syncs{0};
  std::atomic<int> ready{0};
  // Per reader, how many times it saw each live message, and how many it saw in all.
  std::vector<std::vector<int>> seen(readers.size(), std::vector<int>(messages, 0));
  std::vector<std::atomic<int>> distinct(readers.size());
  std::vector<std::thread> loops;
  const std::string live = "en direct ";
  for (std::size_t r = 0; r < readers.size(); ++r) {
    loops.emplace_back([&, r] {
      TestClient own(server->baseUrl());
      const std::string filter = "filter=" + encode(R"({"room":{"timeline":{"limit":50}}})");
      std::string since = own.sync(readers[r], filter)["next_batch"];
      ++ready;
      while (!done) {
        auto synced = own.sync(readers[r], filter + "&timeout=1000&since=" + since);
        if (synced.contains("next_batch")) since = synced["next_batch"];
        ++syncs;
        if (!synced.contains("rooms") || !synced["rooms"].contains("join")) continue;
        for (const auto& [id, room] : synced["rooms"]["join"].items()) {
          for (const auto& event : room["timeline"]["events"]) {
            const std::string body = event["content"].value("body", "");
            if (body.rfind(live, 0) != 0) continue;
            const int n = std::atoi(body.c_str() + live.size());
            if (n >= 0 && n < messages && seen[r][static_cast<std::size_t>(n)]++ == 0) ++distinct[r];
          }
        }
      }
    });
  }
  const auto firstSyncs = Clock::now();
  while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("   the readers' first syncs answered in %.1f s; sending\n", ms(Clock::now() - firstSyncs) / 1000);
  std::fflush(stdout);
  const long syncsBefore = syncs;
  const double cpuBefore = cpuSeconds();
  const auto start = Clock::now();
  for (int i = 0; i < messages; ++i) client.send(sender, ids[static_cast<std::size_t>(i * 7) % ids.size()], live + std::to_string(i));
  const double seconds = ms(Clock::now() - start) / 1000;
  // Delivered: until every reader saw every message (or a minute passed).
  auto allSeen = [&] {
    for (const auto& d : distinct)
      if (d < messages) return false;
    return true;
  };
  while (!allSeen() && Clock::now() - start < std::chrono::seconds(60)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double delivered = ms(Clock::now() - start) / 1000;
  const double cpu = cpuSeconds() - cpuBefore;
  const long answered = syncs - syncsBefore;
  done = true;
  for (auto& loop : loops) loop.join();
  int missing = 0, repeated = 0;
  for (const auto& counts : seen)
    for (int c : counts) missing += c == 0, repeated += c > 1;
  std::printf("   %d messages: acknowledged in %.2f s (%.0f messages/s), delivered to every reader in %.2f s (%.0f messages/s); "
              "%d missed, %d seen twice or more (over all readers); %.0f syncs/s answered, process CPU %.0f %%\n",
              messages, seconds, messages / seconds, delivered, messages / delivered, missing, repeated, answered / delivered,
              100 * cpu / delivered);
}

}  // namespace

int main(int argc, char** argv) {
  const int rooms = argc > 1 ? std::atoi(argv[1]) : 500;
  const int perRoom = argc > 2 ? std::atoi(argv[2]) : 200;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 16;
  historyLength();
  manyRooms(rooms, perRoom, clients);
  return 0;
}
