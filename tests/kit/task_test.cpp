/*
 * Checks when coroutine tasks start, resume, fail and are destroyed, by comparing logs and
 * counters they write as they run. Timed tasks wait on a FakeClock, so they move only when a test
 * calls advance, and the expected order is exact. Completers resume through the main loop instead,
 * which runPending or runUntilDone must turn. The last tests apply the same checks to whenAll, and
 * a small coroutine type, Starter, lets a test drop a task while it is still waiting.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kit/clock.h"
#include "kit/completer.h"
#include "kit/main_loop.h"
#include "kit/task.h"
#include "hook_recorder.h"

namespace brelo::kit {
namespace {

using namespace std::chrono_literals;

Task<int> value(int v) { co_return v; }

// The clock and the log are held by reference and must outlive the task; d and v are copied into
// its frame.
Task<int> sleepThen(FakeClock& clock, Duration d, int v, std::vector<std::string>& log) {
  log.push_back("start " + std::to_string(v));
  co_await sleepFor(d, clock);
  log.push_back("woke " + std::to_string(v));
  co_return v;
}

TEST(Task, IsLazyAndRunsWhenAwaited) {
  std::vector<std::string> log;
  auto inner = [&]() -> Task<int> {
    log.push_back("inner");
    co_return 7;
  };
  auto outer = [&]() -> Task<int> {
    log.push_back("outer before");
    // Calling inner only creates its frame: "created" is logged before "inner", which appears at
    // the co_await.
    Task<int> t = inner();
    log.push_back("created");
    int v = co_await t;
    log.push_back("outer after");
    co_return v * 6;
  };
  Task<int> task = outer();
  // Creating the outer task has run none of its body either.
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(runUntilDone(std::move(task)), 42);
  EXPECT_EQ(log, (std::vector<std::string>{"outer before", "created", "inner", "outer after"}));
}

TEST(Task, ResumptionsFollowTheirEventsInOrder) {
  FakeClock clock;
  std::vector<std::string> log;
  // spawn runs each step synchronously up to its first wait.
  spawn(sleepThen(clock, 30ms, 3, log));
  spawn(sleepThen(clock, 10ms, 1, log));
  spawn(sleepThen(clock, 20ms, 2, log));
  spawn(sleepThen(clock, 10ms, 4, log));  // same due time as 1: fires after it
  EXPECT_EQ(log, (std::vector<std::string>{"start 3", "start 1", "start 2", "start 4"}));
  // At 15 ms only the two 10 ms sleeps are due. They resume inside advance, without the main loop,
  // which makes 4 starts plus 2 wakes.
  clock.advance(15ms);
  EXPECT_EQ(log.size(), 6u);
  EXPECT_EQ(log[4], "woke 1");
  EXPECT_EQ(log[5], "woke 4");
  // The clock now stands at 30 ms, so one advance fires both the 20 ms and the 30 ms timers, by
  // due time.
  clock.advance(15ms);
  EXPECT_EQ(log, (std::vector<std::string>{"start 3", "start 1", "start 2", "start 4", "woke 1", "woke 4", "woke 2",
                                           "woke 3"}));
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(Task, PostedResumptionsRunOnTheMainContextInOrder) {
  std::vector<int> log;
  std::vector<Completer<int>> completers(3);
  for (int i = 0; i < 3; ++i) {
    // The waiter gets its own copy of the completer, and completing the one in the vector still
    // wakes it, so copies share their state.
    spawn([](Completer<int> c, std::vector<int>& out) -> Task<void> {
      out.push_back(co_await c.wait());
    }(completers[i], log));
  }
  completers[2].complete(2);
  completers[0].complete(0);
  completers[1].complete(1);
  EXPECT_TRUE(log.empty()) << "a completer never resumes its waiter inside complete()";
  runPending();
  // The order is that of the complete calls, not that in which the waiters were spawned.
  EXPECT_EQ(log, (std::vector<int>{2, 0, 1}));
}

TEST(Task, ExceptionsCrossAwaits) {
  FakeClock clock;
  auto failing = [&]() -> Task<int> {
    co_await sleepFor(5ms, clock);
    throw std::runtime_error("disk full");
  };
  // The exception leaves the inner await, so the addition is never reached and the error passes
  // through this task unchanged.
  auto middle = [&]() -> Task<int> { co_return co_await failing() + 1; };
  auto outer = [&]() -> Task<std::string> {
    try {
      co_await middle();
    } catch (const std::runtime_error& e) {
      co_return std::string("caught ") + e.what();
    }
    co_return "not thrown";
  };
  std::optional<std::string> result;
  spawn([&]() -> Task<void> { result = co_await outer(); });
  EXPECT_FALSE(result);
  clock.advance(5ms);
  EXPECT_EQ(result, "caught disk full");

  // Without a catch, runUntilDone rethrows.
  auto direct = [&]() -> Task<void> {
    // Awaits a task that finishes without waiting, so the throw comes after a completed await.
    co_await value(1);
    throw std::logic_error("bad state");
  };
  EXPECT_THROW(runUntilDone(direct()), std::logic_error);
}

TEST(Task, SpawnReportsFailuresButNotCancellation) {
  HookRecorder hook;
  // The co_return is never reached but makes the lambda a coroutine. Without it, the throw would
  // escape from the call itself, before spawn received a task.
  spawn([]() -> Task<void> { throw std::runtime_error("boom"); co_return; }(), "sync step");
  spawn([]() -> Task<int> { throw Cancelled(); co_return 1; }(), "stopped step");
  spawn(value(3), "fine step");
  // A report joins the name given to spawn with the exception's text. The cancelled task and the
  // one that returned a value leave none.
  EXPECT_EQ(hook.reports, (std::vector<std::string>{"sync step: boom"}));
}

// Starts a task without owning it, so the test can destroy the task while it is suspended.
struct Starter {
  struct promise_type {
    Starter get_return_object() { return Starter{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    // The body runs as soon as the coroutine is called, up to its first wait.
    std::suspend_never initial_suspend() noexcept { return {}; }
    // Stopping at the end keeps the frame alive for the destructor; if it freed itself on
    // finishing, destroy would act on a dead handle.
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
  ~Starter() { handle.destroy(); }
};

// The task is taken by reference, so it still belongs to the test and not to this frame.
Starter start(Task<void>& task) { co_await task; }

TEST(Task, DestroyingASuspendedTaskFreesItsFrameAndTimer) {
  FakeClock clock;
  int frames = 0;
  struct Counted {
    int* n;
    explicit Counted(int* c) : n(c) { ++*n; }
    ~Counted() { --*n; }
  };
  bool resumed = false;
  auto sleeper = [](FakeClock& c, int* counter, bool& flag) -> Task<void> {
    Counted guard(counter);
    co_await sleepFor(1s, c);
    flag = true;
  };
  // The inner task is a parameter, so it lives in this frame and is destroyed along with it.
  auto outer = [](Task<void> inner, int* counter) -> Task<void> {
    Counted guard(counter);
    co_await inner;
  };
  {
    Task<void> task = outer(sleeper(clock, &frames, resumed), &frames);
    // Declared after the task and therefore destroyed first: the awaiting frame goes before the
    // task it awaits.
    Starter starter = start(task);
    // One guard in the outer frame and one in the sleeper's.
    EXPECT_EQ(frames, 2);
    EXPECT_EQ(clock.pendingTimers(), 1u);
  }
  // Both frames were destroyed with the task, and the timer with them.
  EXPECT_EQ(frames, 0);
  EXPECT_EQ(clock.pendingTimers(), 0u);
  // Moves past the 1 s deadline, to show that nothing resumes a destroyed frame.
  clock.advance(2s);
  EXPECT_FALSE(resumed);
}

TEST(WhenAll, CollectsResultsInOrder) {
  FakeClock clock;
  std::vector<std::string> log;
  auto both = whenAll(sleepThen(clock, 20ms, 1, log), sleepThen(clock, 10ms, 2, log),
                      []() -> Task<void> { co_return; }());
  // A task returning void still fills its place in the tuple, as a monostate.
  std::optional<std::tuple<int, int, std::monostate>> result;
  spawn([&]() -> Task<void> { result = co_await both; });
  EXPECT_FALSE(result);
  clock.advance(20ms);
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<0>(*result), 1);
  EXPECT_EQ(std::get<1>(*result), 2);
  EXPECT_EQ(log, (std::vector<std::string>{"start 1", "start 2", "woke 2", "woke 1"}));

  std::vector<Task<int>> many;
  // The sleeps last 10, 9, 8, 7 and 6 ms, so the tasks finish in reverse while their values must
  // keep the order of the vector.
  for (int i = 0; i < 5; ++i) many.push_back(sleepThen(clock, std::chrono::milliseconds(10 - i), i, log));
  std::optional<std::vector<int>> values;
  spawn([&]() -> Task<void> { values = co_await whenAll(std::move(many)); });
  clock.advance(10ms);
  EXPECT_EQ(values, (std::vector<int>{0, 1, 2, 3, 4}));

  // With no tasks there is nothing to wait for, and the result is an empty vector.
  EXPECT_EQ(runUntilDone(whenAll(std::vector<Task<int>>{})), std::vector<int>{});
}

TEST(WhenAll, RethrowsTheFirstFailureAfterAllFinished) {
  FakeClock clock;
  bool slowFinished = false;
  auto fail = [&](Duration d, std::string what) -> Task<int> {
    co_await sleepFor(d, clock);
    throw std::runtime_error(what);
  };
  auto slow = [&]() -> Task<int> {
    co_await sleepFor(50ms, clock);
    slowFinished = true;
    co_return 1;
  };
  std::optional<std::string> error;
  spawn([&]() -> Task<void> {
    try {
      // "First" means first in time: the third argument fails at 10 ms, before the first argument
      // does at 20 ms.
      co_await whenAll(fail(20ms, "second"), slow(), fail(10ms, "first"));
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  // At 30 ms both failures have happened, but the slow task runs until 50 ms and holds back the
  // error.
  clock.advance(30ms);
  EXPECT_FALSE(error) << "whenAll waits for every task";
  clock.advance(30ms);
  EXPECT_TRUE(slowFinished);
  EXPECT_EQ(error, "first");
}

TEST(WhenAll, ADestroyedWaiterDestroysTheTasksStillRunning) {
  FakeClock clock;
  std::vector<std::string> log;
  bool resumed = false;
  {
    auto waiter = [](FakeClock& c, std::vector<std::string>& l, bool& flag) -> Task<void> {
      co_await whenAll(sleepThen(c, 10ms, 1, l), sleepThen(c, 20ms, 2, l));
      flag = true;
    }(clock, log, resumed);
    Starter starter = start(waiter);
    // The first task has finished and the second has 10 ms left when the scope ends.
    clock.advance(10ms);
  }  // the waiting frame goes while the second task still sleeps
  EXPECT_EQ(clock.pendingTimers(), 0u);  // the second task went with the waiter
  // Reaches the 20 ms at which the second task would have logged its wake.
  clock.advance(10ms);
  EXPECT_FALSE(resumed);
  EXPECT_EQ(log, (std::vector<std::string>{"start 1", "start 2", "woke 1"}));
}

}  // namespace
}  // namespace brelo::kit
