/*
 * Checks that work handed to onWorker runs on another thread while the awaiting coroutine resumes
 * on the main one, and that results and exceptions alike come back through co_await.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "kit/main_loop.h"
#include "kit/worker.h"

namespace brelo::kit {
namespace {

TEST(OnWorker, RunsOffTheMainThreadAndResumesOnIt) {
  const auto mainThread = std::this_thread::get_id();
  // The coroutine reads mainThread through the closure, so step has to stay a named variable that
  // outlives the run.
  auto step = [mainThread]() -> Task<bool> {
    auto workerThread = co_await onWorker([] { return std::this_thread::get_id(); });
    EXPECT_NE(workerThread, mainThread);
    EXPECT_EQ(std::this_thread::get_id(), mainThread);
    co_await onWorker([] {});
    EXPECT_EQ(std::this_thread::get_id(), mainThread);
    co_return true;
  };
  EXPECT_TRUE(runUntilDone(step()));
}

TEST(OnWorker, CarriesResultsAndExceptions) {
  auto sum = [](int n) -> Task<long> {
    std::vector<Task<long>> parts;
    for (int i = 0; i < n; ++i)
      parts.push_back(onWorker([i] {
        long s = 0;
        // The divisor starts at 2 because k % 1 is always 0: the loss of such a part would not
        // change the total.
        for (long k = 0; k < 100000; ++k) s += k % (i + 2);
        return s;
      }));
    long total = 0;
    for (long part : co_await whenAll(std::move(parts))) total += part;
    co_return total;
  };
  long expected = 0;
  for (int i = 0; i < 8; ++i)
    for (long k = 0; k < 100000; ++k) expected += k % (i + 2);
  EXPECT_EQ(runUntilDone(sum(8)), expected);

  auto failing = []() -> Task<int> {
    co_return co_await onWorker([]() -> int { throw std::out_of_range("no such record"); });
  };
  EXPECT_THROW(runUntilDone(failing()), std::out_of_range);
  EXPECT_GE(workerThreadCount(), 2u);
}

}  // namespace
}  // namespace brelo::kit
