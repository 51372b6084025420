// Ending the worker pool at the end of the program (its own binary: the pool stays ended).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kit/main_loop.h"
#include "kit/worker.h"

namespace brelo::kit {
namespace {

detail::Detached collect(Task<int> task, std::atomic<int>& out) { out = co_await std::move(task); }

TEST(StopWorkers, WaitsForTheRunningWorkThenTakesNoMore) {
  std::atomic<bool> started{false};
  std::atomic<bool> gate{false};
  std::atomic<bool> finished{false};
  std::atomic<int> result{0};
  collect(onWorker([&] {
            started = true;
            while (!gate) std::this_thread::yield();
            finished = true;
            return 7;
          }),
          result);
  while (!started) std::this_thread::yield();

  // The work is still held at the gate when the stop begins: the stop returns only once it ended.
  std::thread opener([&] { gate = true; });
  stopWorkers();
  EXPECT_TRUE(finished);
  opener.join();
  // Its result still reaches the waiting task on the main context.
  runPending();
  EXPECT_EQ(result, 7);

  // Work asked for afterwards is dropped: nothing is left to run it, and nothing waits on it.
  std::atomic<int> late{0};
  collect(onWorker([] { return 9; }), late);
  runPending();
  EXPECT_EQ(late, 0);
  stopWorkers();  // a second stop does nothing
}

}  // namespace
}  // namespace brelo::kit
