// Owners: the work of an owner ends with it. Every case destroys (or ends) an owner while some
// of its work waits and checks that the code after the wait never runs, that the one who awaited
// the work gets `Cancelled`, and that no frame is left behind. Under AddressSanitizer, a write
// into the destroyed owner fails here.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hook_recorder.h"
#include "kit/alive.h"
#include "kit/clock.h"
#include "kit/completer.h"
#include "kit/main_loop.h"
#include "kit/task.h"
#include "kit/task_scope.h"

namespace brelo::kit {
namespace {

using namespace std::chrono_literals;

// An owner with a few kinds of work: its members write into `_log` after each wait, so a member
// resumed after the owner is gone writes into freed memory (ASan) and into the shared log.
class Counter : public Owner {
 public:
  explicit Counter(Clock& clock, std::shared_ptr<std::vector<std::string>> log) : _clock(clock), _log(std::move(log)) {}

  Task<int> slowAdd(int n) {
    co_await sleepFor(10ms, _clock);
    _total += n;
    _log->push_back("added");
    co_return _total;
  }
  // Awaits a helper that is not a member: the helper runs for this member and is bound with it.
  Task<int> addThroughHelper(int n) {
    auto helper = [](Clock& clock, int v) -> Task<int> {
      co_await sleepFor(10ms, clock);
      co_return v;
    };
    const int v = co_await helper(_clock, n);
    _total += v;
    _log->push_back("helper added");
    co_return _total;
  }
  Task<int> waitFor(Completer<int> done) {
    const int v = co_await done.wait();
    _total += v;
    _log->push_back("completed");
    co_return _total;
  }
  // Runs a callback that may destroy this owner, then waits on something already done.
  Task<void> callThenWait(std::function<void()> callback) {
    callback();
    co_await readyTask();
    _log->push_back("after the callback");
  }
  Task<void> both() {
    co_await whenAll(slowAdd(1), slowAdd(2));
    _log->push_back("both added");
  }
  Task<int> timed() {
    const int v = co_await withTimeout(slowAdd(5), 1s, _clock);
    _log->push_back("timed");
    co_return v;
  }
  Task<void> firstLine() {
    _log->push_back("started");
    co_return;
  }
  void endEarly() { _life.end(); }
  AliveToken token() const { return _life.token(); }
  int total() const { return _total; }

 private:
  static Task<void> readyTask() { co_return; }
  Clock& _clock;
  std::shared_ptr<std::vector<std::string>> _log;
  int _total = 0;
};

struct OwnerTest : ::testing::Test {
  FakeClock clock;
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  std::unique_ptr<Counter> counter = std::make_unique<Counter>(clock, log);
  std::size_t baseline = detail::liveFrames();

  // Runs `task` in a scope of its own and tells how it ended.
  template <class T>
  std::shared_ptr<std::string> watch(Task<T> task, TaskScope& scope) {
    auto outcome = std::make_shared<std::string>("running");
    scope.spawn(
        [](Task<T> t, std::shared_ptr<std::string> out) -> Task<void> {
          try {
            co_await std::move(t);
            *out = "done";
          } catch (const Cancelled&) {
            *out = "cancelled";
          } catch (const std::exception& e) {
            *out = std::string("failed: ") + e.what();
          }
        }(std::move(task), outcome),
        "owner test");
    return outcome;
  }
};

TEST_F(OwnerTest, WorkRunsToItsEndWhileTheOwnerLives) {
  TaskScope scope;
  auto direct = watch(counter->slowAdd(2), scope);
  auto helped = watch(counter->addThroughHelper(3), scope);
  auto both = watch(counter->both(), scope);
  auto timed = watch(counter->timed(), scope);
  clock.advance(20ms);
  EXPECT_EQ(*direct, "done");
  EXPECT_EQ(*helped, "done");
  EXPECT_EQ(*both, "done");
  EXPECT_EQ(*timed, "done");
  EXPECT_EQ(counter->total(), 2 + 3 + 1 + 2 + 5);
  EXPECT_EQ(detail::liveFrames(), baseline);
}

// Each kind of wait of a member (its own sleep, a helper's, whenAll's children, withTimeout's
// inner task, a completer) ends in Cancelled for its awaiter once the owner is destroyed.
TEST_F(OwnerTest, DestroyingTheOwnerEndsEveryWaitOfItsWorkInCancelled) {
  TaskScope scope;
  Completer<int> done;
  std::vector<std::shared_ptr<std::string>> outcomes = {
      watch(counter->slowAdd(1), scope),       watch(counter->addThroughHelper(1), scope),
      watch(counter->both(), scope),           watch(counter->timed(), scope),
      watch(counter->waitFor(done), scope),
  };
  counter.reset();
  clock.advance(2s);
  done.complete(4);
  runUntil([&] { return *outcomes.back() != "running"; }, 2000);
  for (const auto& outcome : outcomes) EXPECT_EQ(*outcome, "cancelled");
  EXPECT_TRUE(log->empty()) << "no member wrote after its wait: " << log->front();
  EXPECT_EQ(scope.size(), 0u);
  EXPECT_EQ(detail::liveFrames(), baseline);
}

TEST_F(OwnerTest, EndingTheLifeEarlyStopsTheWorkTheSameWay) {
  TaskScope scope;
  auto outcome = watch(counter->slowAdd(1), scope);
  counter->endEarly();
  clock.advance(20ms);
  EXPECT_EQ(*outcome, "cancelled");
  EXPECT_EQ(counter->total(), 0);
  // Work called after the end stops before its first line.
  auto later = watch(counter->firstLine(), scope);
  EXPECT_EQ(*later, "cancelled");
  EXPECT_TRUE(log->empty());
}

// A member that destroys its own owner while it runs (a callback closed the window) stops at its
// next wait, even one that needs no suspension.
TEST_F(OwnerTest, AMemberThatDestroysItsOwnerStopsAtItsNextWait) {
  TaskScope scope;
  Counter* raw = counter.get();
  auto outcome = watch(raw->callThenWait([this] { counter.reset(); }), scope);
  EXPECT_EQ(*outcome, "cancelled");
  EXPECT_TRUE(log->empty());
  EXPECT_EQ(detail::liveFrames(), baseline);
}

TEST_F(OwnerTest, ATaskMadeBeforeTheOwnerDiedAndStartedAfterStopsBeforeItsFirstLine) {
  Task<void> made = counter->firstLine();
  counter.reset();
  TaskScope scope;
  auto outcome = watch(std::move(made), scope);
  EXPECT_EQ(*outcome, "cancelled");
  EXPECT_TRUE(log->empty());
}

// The one who awaited the work is not bound: after the Cancelled of the owner's work it goes on,
// and its own waits work as before.
TEST_F(OwnerTest, TheAwaiterGoesOnAfterTheCancelledOfTheOwnersWork) {
  std::string steps;
  TaskScope scope;
  scope.spawn(
      [](Counter* c, Clock& clock, std::string& out) -> Task<void> {
        try {
          co_await c->slowAdd(1);
        } catch (const Cancelled&) {
          out += "cancelled;";
        }
        co_await sleepFor(5ms, clock);
        out += "went on";
      }(counter.get(), clock, steps),
      "awaiter");
  counter.reset();
  clock.advance(10ms);
  clock.advance(10ms);
  EXPECT_EQ(steps, "cancelled;went on");
}

TEST_F(OwnerTest, OwnedByBindsAStepThatIsNotAMember) {
  TaskScope scope;
  AliveToken token = counter->token();
  bool after = false;
  auto step = [](AliveToken owner, Clock& clock, bool& flag) -> Task<void> {
    co_await ownedBy(owner);
    co_await sleepFor(10ms, clock);
    flag = true;
  };
  auto outcome = watch(step(token, clock, after), scope);
  counter.reset();
  clock.advance(20ms);
  EXPECT_EQ(*outcome, "cancelled");
  EXPECT_FALSE(after);
  // Bound to a life already over (or to no owner at all), a step stops at once.
  auto late = watch(step(token, clock, after), scope);
  auto none = watch(step(AliveToken{}, clock, after), scope);
  EXPECT_EQ(*late, "cancelled");
  EXPECT_EQ(*none, "cancelled");
  EXPECT_EQ(detail::liveFrames(), baseline);
}

TEST_F(OwnerTest, AnotherOwnersWorkIsNotTouched) {
  auto other = std::make_unique<Counter>(clock, log);
  TaskScope scope;
  auto mine = watch(counter->slowAdd(1), scope);
  auto theirs = watch(other->slowAdd(1), scope);
  counter.reset();
  clock.advance(20ms);
  EXPECT_EQ(*mine, "cancelled");
  EXPECT_EQ(*theirs, "done");
  EXPECT_EQ(*log, std::vector<std::string>{"added"});
}

// ---------------------------------------------------------------------------------------------
// attempt: a failure as a value, Cancelled goes through.

TEST(Attempt, HandsBackTheValueOrTheFailureAndLetsCancelledThrough) {
  auto value = runUntilDone(attempt([]() -> Task<int> { co_return 7; }));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);

  auto failed = runUntilDone(attempt([]() -> Task<int> {
    throw std::invalid_argument("bad input");
    co_return 0;
  }));
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.failureAs<std::invalid_argument>(), nullptr);
  EXPECT_STREQ(failed.failureAs<std::invalid_argument>()->what(), "bad input");
  EXPECT_EQ(failed.failureAs<TimeoutError>(), nullptr);
  EXPECT_THROW(failed.value(), std::invalid_argument);

  auto voided = runUntilDone(attempt([]() -> Task<void> { throw std::runtime_error("down"); co_return; }));
  EXPECT_FALSE(voided.ok());
  EXPECT_EQ(errorText(voided.failure()), "down");

  // BrokenPromise is a Cancelled: it is not a failure either.
  EXPECT_THROW(runUntilDone(attempt([]() -> Task<void> {
                 throw Cancelled();
                 co_return;
               })),
               Cancelled);
  EXPECT_THROW(runUntilDone(attempt([]() -> Task<void> {
                 throw BrokenPromise();
                 co_return;
               })),
               BrokenPromise);
}

TEST_F(OwnerTest, AnAttemptInsideAnOwnerDoesNotSwallowItsEnd) {
  HookRecorder hook;
  TaskScope scope;
  auto outcome = watch(taskFrom([c = counter.get(), log = log]() -> Task<void> {
                         auto added = co_await attempt(c->slowAdd(1));
                         log->push_back(added ? "attempt succeeded" : "attempt failed");
                       }),
                       scope);
  counter.reset();
  clock.advance(20ms);
  EXPECT_EQ(*outcome, "cancelled");
  EXPECT_TRUE(log->empty());
  EXPECT_TRUE(hook.reports.empty());
}

}  // namespace
}  // namespace brelo::kit
