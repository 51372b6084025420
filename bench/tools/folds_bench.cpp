// How long the shared tools' folds take on the largest inputs their screens meet: a fetch of
// expense versions or journal days reads at most 5,000 events; a poll or checklist card folds what
// the open timeline holds. Each fold runs on the UI thread at every redraw, so these are the
// figures that say whether a card can afford to recompute.
//   tools_folds_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/tools/checklist_service.h"
#include "services/tools/journal_service.h"
#include "services/tools/partavo_money.h"
#include "services/tools/partavo_service.h"
#include "services/tools/poll_service.h"

using namespace brelo;
using namespace brelo::tools;
using nlohmann::json;

namespace {

// Content is taken by value, so adding the relation leaves the caller's JSON unchanged. The
// relation points at $root, the id that root() gives its event, which ties every generated event
// to the card being folded. The parse result is dereferenced at once, so the arguments must form
// an event that parse accepts.
matrix::Event event(const std::string& id, const char* type, const std::string& sender, json content, std::int64_t ts) {
  content["m.relates_to"] = {{"rel_type", "m.reference"}, {"event_id", "$root"}};
  json raw = {{"event_id", id}, {"type", type}, {"sender", sender}, {"origin_server_ts", ts}, {"content", content}};
  return *matrix::Event::parse(raw, "!room:bench");
}

// The key serves twice, as the msgtype and as the name of the field that holds the object.
matrix::Event root(const char* key, json object) {
  json raw = {{"event_id", "$root"}, {"type", "m.room.message"}, {"sender", "@alice:bench"}, {"origin_server_ts", 0},
              {"content", {{"msgtype", key}, {"body", "b"}, {key, object}}}};
  return *matrix::Event::parse(raw, "!room:bench");
}

// Ids run from p0 to p(people - 1), the same ids expenseVersions draws for payers and shares, so
// both must be given the same number of people.
Partavo group(int people) {
  Partavo p{"Bench", "EUR", {}, true};
  for (int i = 0; i < people; ++i) p.participants.push_back({"p" + std::to_string(i), "P", std::nullopt});
  return p;
}

// `count` versions of count / 4 expenses among `people` participants, in a random order.
std::vector<matrix::Event> expenseVersions(int count, int people) {
  // A fixed seed gives each run of the same build the same events, so timings can be compared
  // between runs.
  std::mt19937 random(1);
  std::vector<matrix::Event> out;
  // The modulo spreads the versions evenly: 5000 events give 1250 expenses, and e0 comes back at i
  // = 0, 1250, 2500 and 3750. A count under 4 would divide by zero.
  for (int i = 0; i < count; ++i) {
    json shares = json::object();
    // About one participant in three is left out of a version. With 4 people roughly one version
    // in 81 has no shares at all, and it then carries an empty object rather than null.
    for (int p = 0; p < people; ++p)
      if (random() % 3) shares["p" + std::to_string(p)] = 1 + random() % 100;
    // Amounts run from 0.00 to 999.99, and days from 10 to 29, so the date needs no zero padding.
    json content = {{"expense_id", "e" + std::to_string(i % (count / 4))}, {"title", "t"}, {"amount", (random() % 100000) / 100.0},
                    {"currency", "EUR"}, {"rate", 1}, {"date", "2026-03-" + std::to_string(10 + random() % 20)},
                    {"payer", "p" + std::to_string(random() % people)}, {"shares", shares}};
    out.push_back(event("$x" + std::to_string(i), kExpenseType, "@u" + std::to_string(random() % people) + ":bench", content,
                        1000 + random() % 100000));
  }
  // After the shuffle, an event's position says nothing about its expense number.
  std::shuffle(out.begin(), out.end(), random);
  return out;
}

// Group and events are built before the loop, so only the chain is timed: versions to expenses,
// expenses to balances, balances to plan.
void ExpenseFoldBalancesSettle(benchmark::State& state) {
  int people = static_cast<int>(state.range(0));
  auto partavo = group(people);
  auto events = expenseVersions(5000, people);
  for (auto _ : state) {
    auto expenses = resolveExpenses(partavo, "@alice:bench", events);
    auto table = balances(partavo, expenses);
    auto plan = settle(table);
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
// The argument is the number of people. The event count stays at 5000, so differences between rows
// come from the size of the group.
BENCHMARK(ExpenseFoldBalancesSettle)->Arg(4)->Arg(12)->Arg(50)->Unit(benchmark::kMillisecond);

void PollTallyOf(benchmark::State& state) {
  int voters = static_cast<int>(state.range(0));
  auto pollRoot = root(kPollType, {{"question", "q"},
                                   {"options", {{{"id", "0"}, {"text", "a"}}, {{"id", "1"}, {"text", "b"}}, {{"id", "2"}, {"text", "c"}}}},
                                   {"multiple", true}});
  Poll poll = *Poll::fromEvent(pollRoot);
  std::mt19937 random(2);
  std::vector<matrix::Event> events;
  // Each voter answers twice: with 100 voters, $v7 and $v107 both come from @u7. Their timestamps
  // are drawn at random, so the later index may carry the earlier time.
  for (int i = 0; i < voters * 2; ++i)
    events.push_back(event("$v" + std::to_string(i), kPollResponseType, "@u" + std::to_string(i % voters) + ":bench",
                           {{"votes", {{std::to_string(random() % 3), 1}}}}, 1000 + random() % 100000));
  for (auto _ : state) {
    auto tally = PollTally::of(pollRoot, poll, events);
    benchmark::DoNotOptimize(tally);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
BENCHMARK(PollTallyOf)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void ChecklistStateOf(benchmark::State& state) {
  int count = static_cast<int>(state.range(0));
  json items = json::array();
  for (int i = 0; i < 30; ++i) items.push_back({{"id", "i" + std::to_string(i)}, {"text", "ligne"}});
  auto listRoot = root(kChecklistType, {{"title", "t"}, {"items", items}});
  Checklist list = *Checklist::fromEvent(listRoot);
  std::mt19937 random(3);
  std::vector<matrix::Event> events;
  for (int i = 0; i < count; ++i) {
    // The list holds i0 to i29 but ids are drawn up to i39, so about a quarter of the events name
    // a line absent from the original list.
    std::string line = "i" + std::to_string(random() % 40);
    // One event in four is an edit, alternately an add and a remove: 200 events make 25 adds, 25
    // removes and 150 checks. Edit times rise with i while check times are scattered, so checks
    // and edits interleave out of order.
    if (i % 4 == 0)
      events.push_back(event("$e" + std::to_string(i), kChecklistEditType, "@u:bench",
                             i % 8 ? json{{"remove", line}} : json{{"add", {{"id", line}, {"text", " nouvelle "}}}}, 1000 + i));
    else
      events.push_back(event("$c" + std::to_string(i), kChecklistCheckType, "@u:bench", {{"item", line}, {"checked", random() % 2 == 0}},
                             1000 + random() % 100000));
  }
  for (auto _ : state) {
    auto s = ChecklistState::of(listRoot, list, events);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
BENCHMARK(ChecklistStateOf)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);

void JournalResolveDays(benchmark::State& state) {
  std::mt19937 random(4);
  std::vector<matrix::Event> events;
  // The 5000 versions cover 60 days: d0 to d19 get 84 each, the others 83.
  for (int i = 0; i < 5000; ++i) {
    json places = json::array();
    for (int p = 0; p < 5; ++p) places.push_back({{"name", "lieu"}, {"category", "musee"}});
    events.push_back(event("$d" + std::to_string(i), kJournalDayType, "@u:bench",
                           {{"day_id", "d" + std::to_string(i % 60)}, {"number", i % 60}, {"title", "Jour"}, {"places", places},
                            {"report", std::string(400, 'x')}},
                           1000 + random() % 100000));
  }
  for (auto _ : state) {
    auto days = resolveDays(events);
    benchmark::DoNotOptimize(days);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
BENCHMARK(JournalResolveDays)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
