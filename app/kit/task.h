#pragma once
// Task<T>: the coroutine type every asynchronous step of the application is written with.
//
// A task is lazy: nothing runs until it is awaited (`co_await task`) or handed to `spawn`.
// Awaiting a task runs it until its first real wait and resumes the awaiting coroutine when
// it completes (symmetric transfer, so long chains use no stack). An exception thrown in a
// task is stored and rethrown at the `co_await` of its awaiter.
//
// Threading: every awaitable of the kit resumes its coroutine on the GLib main context (the
// one UI thread), so code between two `co_await`s never races with widgets or services.
// `onWorker` (kit/worker.h) is the only way to run code on another thread.
//
// Lifetime: a task owns its coroutine frame. Destroying a task that is suspended in a kit
// awaitable is safe (the awaitable detaches its callback), but the usual owner of a running
// task is `spawn`, which keeps the frame until it finishes.

#include <concepts>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kit/errors.h"

namespace brelo::kit {

template <class T = void>
class Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      auto next = self.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };

  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;

  Task<T> get_return_object() noexcept;
  template <class U = T>
    requires std::is_convertible_v<U&&, T>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() const noexcept {}
  void take() const {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using value_type = T;

  Task() noexcept = default;
  explicit Task(std::coroutine_handle<promise_type> handle) noexcept : _handle(handle) {}
  Task(Task&& other) noexcept : _handle(std::exchange(other._handle, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      _handle = std::exchange(other._handle, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  // False for a default-constructed or moved-from task.
  bool valid() const noexcept { return static_cast<bool>(_handle); }
  bool done() const noexcept { return _handle && _handle.done(); }

  struct Awaiter {
    std::coroutine_handle<promise_type> handle;
    bool await_ready() const noexcept { return handle.done(); }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
      handle.promise().continuation = awaiting;
      return handle;
    }
    T await_resume() { return handle.promise().take(); }
  };

  // Starts the task (or takes its result if it already ran) and resumes the awaiting
  // coroutine with its value or exception. The task object must be valid.
  Awaiter operator co_await() & noexcept { return Awaiter{_handle}; }
  Awaiter operator co_await() && noexcept { return Awaiter{_handle}; }

 private:
  void reset() noexcept {
    if (_handle) _handle.destroy();
    _handle = {};
  }

  std::coroutine_handle<promise_type> _handle;
};

namespace detail {

template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>{std::coroutine_handle<Promise<T>>::from_promise(*this)};
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>{std::coroutine_handle<Promise<void>>::from_promise(*this)};
}

// A coroutine that starts at once and frees itself when it ends: the owner of spawned tasks.
struct Detached {
  struct promise_type {
    Detached get_return_object() const noexcept { return {}; }
    std::suspend_never initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    [[noreturn]] void unhandled_exception() const noexcept { std::terminate(); }
  };
};

void reportUncaught(std::exception_ptr error, const std::string& origin) noexcept;

template <class T>
Detached runDetached(Task<T> task, std::string origin) {
  try {
    co_await std::move(task);
  } catch (const Cancelled&) {
    // A step that stopped because its owner went away is not a failure.
  } catch (...) {
    reportUncaught(std::current_exception(), origin);
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Coroutine lambdas.
//
// A lambda's captures live in the lambda object, not in the coroutine frame: calling a
// temporary capturing lambda, `[this]() -> Task<void> {...}()`, leaves the task reading a
// destroyed object after its first wait. `taskFrom` moves the lambda into the frame of the
// task it returns, so its captures live exactly as long as the task.

template <class F>
concept TaskFactory = std::invocable<F&> && requires(F& f) { typename std::invoke_result_t<F&>::promise_type; };

template <TaskFactory F>
std::invoke_result_t<F&> taskFrom(F fn) {
  co_return co_await fn();
}

// ---------------------------------------------------------------------------------------------
// Fire and forget.

// Receives every failure of a spawned task: the exception and the origin given to `spawn`.
// Called on the main context. `Cancelled` never reaches it.
using UncaughtErrorHook = std::function<void(std::exception_ptr error, const std::string& origin)>;

// Installs the process-wide hook and returns the previous one. An empty hook restores the
// default, which prints the error on standard error through g_warning.
UncaughtErrorHook setUncaughtErrorHook(UncaughtErrorHook hook);

// Starts `task` now (it runs synchronously until its first wait) and lets it finish on its
// own. A failure goes to the uncaught-error hook with `origin` (a short name of the step).
template <class T>
void spawn(Task<T> task, std::string origin = {}) {
  detail::runDetached(std::move(task), std::move(origin));
}

// Spawns the task of a coroutine lambda, kept alive with its captures (see `taskFrom`).
template <TaskFactory F>
void spawn(F fn, std::string origin = {}) {
  spawn(taskFrom(std::move(fn)), std::move(origin));
}

// ---------------------------------------------------------------------------------------------
// Waiting for several tasks.

namespace detail {

template <class T>
using NonVoid = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

struct Latch {
  std::size_t remaining = 0;
  std::coroutine_handle<> waiter;

  void arrive() {
    if (--remaining == 0 && waiter) std::exchange(waiter, {}).resume();
  }
  bool await_ready() const noexcept { return remaining == 0; }
  void await_suspend(std::coroutine_handle<> h) noexcept { waiter = h; }
  void await_resume() const noexcept {}
};

// What the tasks of one whenAll share. It lives apart from the waiting frame, so that tasks
// still running when that frame is destroyed write into it harmlessly.
template <class Slots>
struct AllState {
  Slots slots;
  std::exception_ptr firstError;
  Latch latch;
};

// Destroyed with the waiting frame: the running tasks then resume nobody.
template <class State>
struct Abandon {
  std::shared_ptr<State> state;
  ~Abandon() { state->latch.waiter = {}; }
};

template <class T, class State>
Detached runInto(Task<T> task, std::shared_ptr<State> state, std::optional<NonVoid<T>>& slot) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      slot.emplace();
    } else {
      slot.emplace(co_await std::move(task));
    }
  } catch (...) {
    if (!state->firstError) state->firstError = std::current_exception();
  }
  state->latch.arrive();
}

template <class... Ts, std::size_t... I>
Task<std::tuple<NonVoid<Ts>...>> whenAllImpl(std::index_sequence<I...>, Task<Ts>... tasks) {
  using State = AllState<std::tuple<std::optional<NonVoid<Ts>>...>>;
  auto state = std::make_shared<State>();
  state->latch.remaining = sizeof...(Ts);
  Abandon<State> abandon{state};
  (runInto(std::move(tasks), state, std::get<I>(state->slots)), ...);
  co_await state->latch;
  if (state->firstError) std::rethrow_exception(state->firstError);
  co_return std::tuple<NonVoid<Ts>...>{std::move(*std::get<I>(state->slots))...};
}

}  // namespace detail

// Runs every task at once and completes when all have completed, with their results in
// order (a `void` task gives std::monostate). When some fail, the first failure (in time)
// is rethrown, after all of them have finished.
template <class... Ts>
Task<std::tuple<detail::NonVoid<Ts>...>> whenAll(Task<Ts>... tasks) {
  return detail::whenAllImpl(std::index_sequence_for<Ts...>{}, std::move(tasks)...);
}

template <class T>
Task<std::vector<detail::NonVoid<T>>> whenAll(std::vector<Task<T>> tasks) {
  using State = detail::AllState<std::vector<std::optional<detail::NonVoid<T>>>>;
  auto state = std::make_shared<State>();
  state->slots.resize(tasks.size());
  state->latch.remaining = tasks.size();
  detail::Abandon<State> abandon{state};
  for (std::size_t i = 0; i < tasks.size(); ++i) detail::runInto(std::move(tasks[i]), state, state->slots[i]);
  co_await state->latch;
  if (state->firstError) std::rethrow_exception(state->firstError);
  std::vector<detail::NonVoid<T>> results;
  results.reserve(state->slots.size());
  for (auto& slot : state->slots) results.push_back(std::move(*slot));
  co_return results;
}

}  // namespace brelo::kit
