#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/alive.h"
#include "kit/clock.h"
#include "kit/completer.h"
#include "kit/main_loop.h"

namespace brelo::kit {
namespace {

using namespace std::chrono_literals;

TEST(Completer, BridgesCallbacks) {
  // Completed before the wait: no suspension at all.
  Completer<std::string> early;
  early.complete("ready");
  EXPECT_EQ(runUntilDone([](Completer<std::string> c) -> Task<std::string> { co_return co_await c.wait(); }(early)),
            "ready");

  // Completed from another thread: the waiter resumes on the main thread.
  Completer<int> fromThread;
  std::thread producer;
  const auto mainThread = std::this_thread::get_id();
  auto waiter = [&]() -> Task<int> {
    producer = std::thread([c = fromThread]() mutable { c.complete(11); });
    int v = co_await fromThread.wait();
    EXPECT_EQ(std::this_thread::get_id(), mainThread);
    co_return v;
  };
  EXPECT_EQ(runUntilDone(waiter()), 11);
  producer.join();

  // Only the first completion counts; failures are rethrown.
  Completer<void> once;
  EXPECT_TRUE(once.fail(std::make_exception_ptr(std::runtime_error("denied"))));
  EXPECT_FALSE(once.complete());
  EXPECT_TRUE(once.isCompleted());
  EXPECT_THROW(runUntilDone([](Completer<void> c) -> Task<void> { co_await c.wait(); }(once)), std::runtime_error);
}

TEST(Completer, DroppedWithoutResultBreaksInsteadOfHanging) {
  std::function<void(int)> storedCallback;
  auto step = [&]() -> Task<int> {
    // The waiting code keeps no copy: only the callback can still answer.
    auto answer = [&] {
      Completer<int> done;
      storedCallback = [done](int v) mutable { done.complete(v); };
      return done.wait();
    }();
    co_return co_await std::move(answer);
  };
  std::vector<std::string> reports;
  auto previous = setUncaughtErrorHook([&](std::exception_ptr, const std::string& o) { reports.push_back(o); });
  std::optional<std::string> outcome;
  spawn([&]() -> Task<void> {
    try {
      co_await step();
      outcome = "value";
    } catch (const BrokenPromise&) {
      outcome = "broken";
    }
  });
  runPending();
  EXPECT_FALSE(outcome);
  storedCallback = nullptr;  // the callback API forgets its callback
  runPending();
  EXPECT_EQ(outcome, "broken");

  // Spawned without a catch, the broken step stops silently, like a cancelled one.
  spawn(step(), "forgotten callback");
  storedCallback = nullptr;
  runPending();
  EXPECT_TRUE(reports.empty());
  setUncaughtErrorHook(std::move(previous));
}

// A stand-in for a screen: it owns an alive token and the state a step writes into.
struct FakeScreen {
  Alive alive;
  std::vector<std::string> rows;
  int rebuilds = 0;
};

Task<void> loadRows(FakeScreen* screen, AliveToken alive, FakeClock& clock) {
  co_await sleepFor(100ms, clock);  // the request
  alive.check();
  screen->rows = {"a", "b"};
  ++screen->rebuilds;
}

TEST(Alive, GuardStopsAStepWhoseOwnerIsGone) {
  FakeClock clock;
  std::vector<std::string> reports;
  auto previous = setUncaughtErrorHook([&](std::exception_ptr, const std::string& origin) { reports.push_back(origin); });

  auto kept = std::make_unique<FakeScreen>();
  spawn(loadRows(kept.get(), kept->alive.token(), clock), "load");
  clock.advance(100ms);
  EXPECT_EQ(kept->rows.size(), 2u);
  EXPECT_EQ(kept->rebuilds, 1);

  auto gone = std::make_unique<FakeScreen>();
  AliveToken token = gone->alive.token();
  Cancellation cancellation = token.cancellation();
  spawn(loadRows(gone.get(), token, clock), "load");
  gone.reset();  // the screen closes while the step waits
  EXPECT_FALSE(token.alive());
  EXPECT_TRUE(cancellation.isCancelled()) << "its requests are cancelled too";
  clock.advance(100ms);  // under ASan, a write through the dead pointer would be caught here
  EXPECT_TRUE(reports.empty()) << "a stopped step reports nothing";

  Alive ended;
  auto t = ended.token();
  ended.end();
  EXPECT_THROW(t.check(), Cancelled);
  EXPECT_FALSE(AliveToken{}.alive());
  setUncaughtErrorHook(std::move(previous));
}

}  // namespace
}  // namespace brelo::kit
