#pragma once
// The clock: every "now", timer and sleep of the application goes through a `Clock`, so that
// tests can replace real time with a `FakeClock` they advance by hand.

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "kit/task.h"

namespace brelo::kit {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

namespace detail {
struct TimerSlot {
  std::function<void()> fire;
  bool active = true;
  std::function<void()> onCancel;  // set by the clock that owns the slot
};
}  // namespace detail

// A scheduled timer. Destroying or cancelling it before it fires means it never fires.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<detail::TimerSlot> slot) : _slot(std::move(slot)) {}
  TimerHandle(TimerHandle&&) noexcept = default;
  TimerHandle& operator=(TimerHandle&& other) noexcept {
    if (this != &other) {
      cancel();
      _slot = std::move(other._slot);
    }
    return *this;
  }
  ~TimerHandle() { cancel(); }

  bool active() const noexcept { return _slot && _slot->active; }
  void cancel();

 private:
  std::shared_ptr<detail::TimerSlot> _slot;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time, for durations and timers.
  virtual TimePoint now() const = 0;
  // Wall-clock time, for timestamps shown or sent.
  virtual WallTime wallNow() const = 0;
  // Calls `fire` on the main context once `now()` reaches `at`.
  [[nodiscard]] virtual TimerHandle schedule(TimePoint at, std::function<void()> fire) = 0;

  [[nodiscard]] TimerHandle after(Duration delay, std::function<void()> fire) {
    return schedule(now() + delay, std::move(fire));
  }
  std::int64_t wallNowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wallNow().time_since_epoch()).count();
  }

  // The clock of the process: a RealClock unless a test installed another one.
  static Clock& current();
  // Installs `clock` (null restores the real one) and returns the previous one.
  static Clock* setCurrent(Clock* clock);
};

// Real time: timers are GLib timeout sources on the main context (millisecond precision).
class RealClock final : public Clock {
 public:
  TimePoint now() const override;
  WallTime wallNow() const override;
  TimerHandle schedule(TimePoint at, std::function<void()> fire) override;
};

// Time that moves only when a test says so. Timers fire inside `advance`, in time order
// (ties in the order they were scheduled), with `now()` equal to their due time; timers
// scheduled while advancing fire in the same call when they fall due within it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime wallStart = WallTime{std::chrono::seconds{1'700'000'000}});

  TimePoint now() const override { return _now; }
  WallTime wallNow() const override;
  TimerHandle schedule(TimePoint at, std::function<void()> fire) override;

  void advance(Duration by);
  void advanceTo(TimePoint at);
  // The number of timers that have not fired and were not cancelled.
  std::size_t pendingTimers() const;
  std::optional<TimePoint> nextDue() const;

 private:
  TimePoint _start;
  TimePoint _now;
  WallTime _wallStart;
  std::uint64_t _sequence = 0;
  std::multimap<std::pair<TimePoint, std::uint64_t>, std::shared_ptr<detail::TimerSlot>> _timers;
};

// Installs a clock as the current one for a scope (tests).
class ClockOverride {
 public:
  explicit ClockOverride(Clock& clock) : _previous(Clock::setCurrent(&clock)) {}
  ~ClockOverride() { Clock::setCurrent(_previous); }
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;

 private:
  Clock* _previous;
};

// `co_await sleepUntil(at)`: resumes on the main context once the clock reaches `at`.
class SleepAwaiter {
 public:
  SleepAwaiter(Clock& clock, TimePoint at) : _clock(&clock), _at(at) {}
  bool await_ready() const { return _at <= _clock->now(); }
  void await_suspend(std::coroutine_handle<> h) {
    _timer = _clock->schedule(_at, [h] { h.resume(); });
  }
  void await_resume() const noexcept {}

 private:
  Clock* _clock;
  TimePoint _at;
  TimerHandle _timer;  // cancelled if the waiting frame is destroyed first
};

inline SleepAwaiter sleepUntil(TimePoint at, Clock& clock = Clock::current()) {
  return SleepAwaiter{clock, at};
}
inline SleepAwaiter sleepFor(Duration delay, Clock& clock = Clock::current()) {
  return SleepAwaiter{clock, clock.now() + delay};
}

namespace detail {

template <class T>
struct RaceState {
  bool settled = false;
  bool timedOut = false;
  std::optional<NonVoid<T>> value;
  std::exception_ptr error;
  std::coroutine_handle<> waiter;

  struct Awaiter {
    explicit Awaiter(RaceState* state) : state(state) {}
    RaceState* state;
    bool await_ready() const noexcept { return state->settled; }
    void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
    void await_resume() const noexcept {}
  };
};

template <class T>
Child runRace(Task<T> task, RaceState<T>* state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->value.emplace();
    } else {
      state->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    state->error = std::current_exception();
  }
}

}  // namespace detail

// Runs `task` against a deadline `limit` from now: its result if it completes first,
// otherwise `TimeoutError`, and the late task is destroyed where it waits (it never resumes).
// Destroying the waiting task destroys the inner one too.
template <class T>
Task<T> withTimeout(Task<T> task, Duration limit, Clock& clock = Clock::current()) {
  detail::RaceState<T> state;
  detail::ScopeCarrier* frame = co_await detail::CurrentFrame{};
  // Declared after the state and before the timer: the inner task goes before the state it
  // writes to, and the timer before both.
  detail::ChildSet inner(frame);
  inner.start(detail::runRace(std::move(task), &state), [&state]() -> std::coroutine_handle<> {
    state.settled = true;
    if (state.waiter) return std::exchange(state.waiter, {});
    return std::noop_coroutine();
  });
  TimerHandle timer;
  if (!state.settled) {
    timer = clock.after(limit, [&state] {
      if (state.settled) return;
      state.settled = true;
      state.timedOut = true;
      if (state.waiter) std::exchange(state.waiter, {}).resume();
    });
  }
  typename detail::RaceState<T>::Awaiter settled(&state);
  co_await settled;
  if (state.timedOut) {
    inner.destroyAll();
    throw TimeoutError();
  }
  if (state.error) std::rethrow_exception(state.error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*state.value);
}

}  // namespace brelo::kit
