/*
 * Checks the fake clock, the real clock and withTimeout. With FakeClock, time moves only through
 * advance(), which runs the due timers and resumes sleeping tasks before it returns, so results
 * can be checked on the next line. RealClock needs the main loop to run, which runUntilDone does
 * until its task ends. Timers live as long as their handles, so the tests keep each handle they
 * expect to fire.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/clock.h"
#include "kit/completer.h"
#include "kit/main_loop.h"

namespace brelo::kit {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, FiresTimersInTimeOrderWhileAdvancing) {
  FakeClock clock;
  const auto t0 = clock.now();
  const auto wall0 = clock.wallNow();
  std::vector<std::pair<std::string, Duration>> fired;
  // The name is copied into the callback because the parameter is gone by the time the timer
  // fires.
  auto note = [&](std::string name) { return [&, name] { fired.emplace_back(name, clock.now() - t0); }; };

  auto a = clock.after(30ms, note("a"));
  auto b = clock.after(10ms, note("b"));
  auto cancelled = clock.after(20ms, note("cancelled"));
  // Declared outside the callback: a handle local to it would cancel the new timer on return.
  TimerHandle chained;
  auto c = clock.after(15ms, [&] {
    fired.emplace_back("c", clock.now() - t0);
    // A timer scheduled while advancing fires in the same advance when it falls due in it.
    chained = clock.after(5ms, note("chained"));
  });
  cancelled.cancel();
  EXPECT_EQ(clock.pendingTimers(), 3u);
  EXPECT_EQ(clock.nextDue(), t0 + 10ms);

  // Up to 25ms, b fires at 10 and c at 15, which schedules chained for 15 + 5 = 20; a, due at 30,
  // stays pending. The callbacks see their own due time as now, not the 25ms target.
  clock.advance(25ms);
  EXPECT_EQ(fired, (std::vector<std::pair<std::string, Duration>>{{"b", 10ms}, {"c", 15ms}, {"chained", 20ms}}));
  EXPECT_EQ(clock.now(), t0 + 25ms);
  EXPECT_EQ(clock.wallNow(), wall0 + 25ms);
  EXPECT_TRUE(a.active());
  EXPECT_FALSE(b.active());

  {
    TimerHandle dropped = std::move(a);  // destroying the handle cancels the timer
  }
  clock.advance(1h);
  EXPECT_EQ(fired.size(), 3u);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(FakeClock, ReplacesTheCurrentClockForAScope) {
  Clock& real = Clock::current();
  {
    FakeClock fake;
    ClockOverride scope(fake);
    EXPECT_EQ(&Clock::current(), &fake);
    bool woke = false;
    // The flag is a parameter, not a capture: the lambda object dies at the end of this statement
    // while its coroutine is still asleep, and parameters are kept in the coroutine frame.
    spawn([](bool& flag) -> Task<void> {
      co_await sleepFor(2s);  // the current clock
      flag = true;
    }(woke));
    fake.advance(1s);
    EXPECT_FALSE(woke);
    fake.advance(1s);
    EXPECT_TRUE(woke);
  }
  EXPECT_EQ(&Clock::current(), &real);
}

TEST(RealClock, SleepsAtLeastTheDurationOnTheMainContext) {
  RealClock clock;
  const auto before = clock.now();
  runUntilDone([](RealClock& c) -> Task<void> { co_await sleepFor(20ms, c); }(clock));
  // Only the lower bound is checked, since a busy machine may wake late.
  EXPECT_GE(clock.now() - before, 20ms);

  // A cancelled real timer never fires.
  bool fired = false;
  auto handle = clock.after(1ms, [&] { fired = true; });
  handle.cancel();
  runUntilDone([](RealClock& c) -> Task<void> { co_await sleepFor(10ms, c); }(clock));
  EXPECT_FALSE(fired);

  // A failing timer is reported; its exception never unwinds through GLib.
  std::vector<std::string> reports;
  // The hook is shared by the whole program, so the previous one is put back at the end.
  auto previous = setUncaughtErrorHook([&](std::exception_ptr, const std::string& o) { reports.push_back(o); });
  auto failing = clock.after(1ms, [] { throw std::runtime_error("minuteur"); });
  runUntilDone([](RealClock& c) -> Task<void> { co_await sleepFor(10ms, c); }(clock));
  EXPECT_EQ(reports, std::vector<std::string>{"timer"});
  setUncaughtErrorHook(std::move(previous));
}

TEST(WithTimeout, ReturnsTheResultOrFailsAtTheDeadline) {
  FakeClock clock;
  auto slow = [](FakeClock& c, Duration d, int v) -> Task<int> {
    co_await sleepFor(d, c);
    co_return v;
  };

  std::optional<int> fast;
  spawn([&]() -> Task<void> { fast = co_await withTimeout(slow(clock, 1s, 5), 2s, clock); });
  clock.advance(1s);
  EXPECT_EQ(fast, 5);
  EXPECT_EQ(clock.pendingTimers(), 0u) << "the deadline timer is dropped with the result";

  std::optional<std::string> outcome;
  spawn([&]() -> Task<void> {
    // The task needs 3s against a 2s deadline. It ends at 3s, inside the second advance (2s to
    // 4s), and must not change the outcome.
    try {
      co_await withTimeout(slow(clock, 3s, 6), 2s, clock);
      outcome = "value";
    } catch (const TimeoutError&) {
      outcome = "timeout";
    }
  });
  clock.advance(2s);
  EXPECT_EQ(outcome, "timeout");
  clock.advance(2s);  // the late task finishes quietly
  EXPECT_EQ(outcome, "timeout");

  // Errors of the task pass through; a task done at once needs no timer.
  auto failing = []() -> Task<void> {
    throw std::runtime_error("refused");
    // Never reached, but it makes the lambda a coroutine, so the exception is stored in the task
    // instead of leaving the call itself.
    co_return;
  };
  // The clock is not advanced here, so this returns only because the task fails at once.
  EXPECT_THROW(runUntilDone(withTimeout(failing(), 1s, clock)), std::runtime_error);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace
}  // namespace brelo::kit
