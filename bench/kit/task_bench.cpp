// The cost of a wait in a task: a task that sleeps 1000 times on a fake clock, woken each time
// by advancing it, spawned plainly or in a task scope (which counts its frames in and out of
// every wait); and the cost of whenAll and withTimeout around such waits.
//
//   build/kit_task_bench
#include <benchmark/benchmark.h>

#include <chrono>

#include "kit/clock.h"
#include "kit/task.h"
#include "kit/task_scope.h"

using namespace brelo::kit;
using namespace std::chrono_literals;

namespace {

constexpr int kWaits = 1000;

Task<void> sleeper(FakeClock& clock, int waits) {
  for (int i = 0; i < waits; ++i) co_await sleepFor(1ns, clock);
}

Task<void> pair(FakeClock& clock, int waits) {
  for (int i = 0; i < waits; ++i) co_await whenAll(sleeper(clock, 1), sleeper(clock, 1));
}

Task<void> raced(FakeClock& clock, int waits) {
  for (int i = 0; i < waits; ++i) co_await withTimeout(sleeper(clock, 1), 1s, clock);
}

template <class Start>
void drive(benchmark::State& state, Start start) {
  for (auto _ : state) {
    FakeClock clock;
    start(clock);
    for (int i = 0; i < kWaits; ++i) clock.advance(1ns);
  }
  state.SetItemsProcessed(state.iterations() * kWaits);
}

void BM_WaitSpawned(benchmark::State& state) {
  drive(state, [](FakeClock& clock) { spawn(sleeper(clock, kWaits)); });
}
void BM_WaitInScope(benchmark::State& state) {
  TaskScope scope;
  drive(state, [&](FakeClock& clock) { scope.spawn(sleeper(clock, kWaits)); });
}
void BM_WhenAllInScope(benchmark::State& state) {
  TaskScope scope;
  drive(state, [&](FakeClock& clock) { scope.spawn(pair(clock, kWaits)); });
}
void BM_WithTimeoutInScope(benchmark::State& state) {
  TaskScope scope;
  drive(state, [&](FakeClock& clock) { scope.spawn(raced(clock, kWaits)); });
}

}  // namespace

BENCHMARK(BM_WaitSpawned);
BENCHMARK(BM_WaitInScope);
BENCHMARK(BM_WhenAllInScope);
BENCHMARK(BM_WithTimeoutInScope);
BENCHMARK_MAIN();
