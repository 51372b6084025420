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
// awaitable is safe (the awaitable detaches its callback, and `whenAll` and `withTimeout`
// destroy the tasks they run). `spawn` keeps the frame until it finishes; a `TaskScope`
// (kit/task_scope.h) keeps it until it finishes or its owner ends, whichever comes first.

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

// Counts the coroutine frames of the kit that are alive (tasks, spawned runs, the children of
// whenAll and withTimeout, scoped runs), so tests can check that nothing was left behind.
struct FrameCount {
  FrameCount() noexcept;
  ~FrameCount();
  FrameCount(const FrameCount&) = delete;
  FrameCount& operator=(const FrameCount&) = delete;
};
std::size_t liveFrames() noexcept;

// What a `TaskScope` shares with the frames it owns. `executing` counts the frames of the scope
// that are running on the stack right now (a frame resumed and not yet suspended again): an
// ended scope destroys its frames at once when none is, or else at the moment the last one
// suspends, so that a frame is never destroyed while it runs.
struct ScopeState : std::enable_shared_from_this<ScopeState> {
  int executing = 0;
  bool ending = false;
  std::vector<std::coroutine_handle<>> frames;  // the root runs of the scope
  std::shared_ptr<ScopeState> keep;             // held while ending waits for a running frame

  void enter() noexcept { ++executing; }
  // Answers true when this ended the scope's frames (the caller must then resume nothing).
  bool leave() noexcept;
  void end() noexcept;
  void forget(std::coroutine_handle<> frame) noexcept;

 private:
  void destroyFrames() noexcept;
};

// Asks the awaiting coroutine's promise for its scope: `co_await CurrentScope{}`.
struct CurrentScope {};

// A wait on anything but another task: it marks the scope's frame as suspended while it
// waits, and as running again when it resumes.
template <class A>
struct TrackedWait {
  A& inner;
  ScopeState* scope;
  bool suspended = false;

  bool await_ready() { return inner.await_ready(); }
  template <class H>
  auto await_suspend(H h) {
    using R = decltype(inner.await_suspend(h));
    if constexpr (std::is_void_v<R>) {
      inner.await_suspend(h);
      if (scope) {
        suspended = true;
        scope->leave();  // may destroy this frame: nothing of it is touched afterwards
      }
    } else if constexpr (std::is_same_v<R, bool>) {
      const bool suspends = inner.await_suspend(h);
      if (suspends && scope) {
        suspended = true;
        scope->leave();
      }
      return suspends;
    } else {
      // A transfer to another coroutine: the chain goes on running.
      return inner.await_suspend(h);
    }
  }
  decltype(auto) await_resume() {
    if (suspended && scope) scope->enter();
    return inner.await_resume();
  }
};

template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<Task<T>> : std::true_type {};

// The part of every kit promise that carries the scope of its frame down the chain of awaits.
struct ScopeCarrier : FrameCount {
  ScopeState* scope = nullptr;

  template <class A>
  decltype(auto) await_transform(A&& awaitable) noexcept {
    using Plain = std::remove_cvref_t<A>;
    if constexpr (IsTask<Plain>::value) {
      return std::forward<A>(awaitable);
    } else if constexpr (std::is_same_v<Plain, CurrentScope>) {
      struct Answer {
        ScopeState* scope;
        bool await_ready() const noexcept { return true; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        ScopeState* await_resume() const noexcept { return scope; }
      };
      return Answer{scope};
    } else {
      return TrackedWait<std::remove_reference_t<A>>{awaitable, scope};
    }
  }
};

struct PromiseBase : ScopeCarrier {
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
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiting) noexcept {
      // The awaited task belongs to the scope of the task that awaits it.
      if constexpr (std::is_base_of_v<detail::ScopeCarrier, P>) handle.promise().scope = awaiting.promise().scope;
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
  struct promise_type : FrameCount {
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

class ChildSet;

// A task run on behalf of another frame (the children of whenAll and withTimeout). It starts
// when its owner starts it, and at its end leaves its owner, frees itself and then runs its
// `then`, which answers the coroutine to resume next (the owner's waiting frame, or none).
struct Child {
  struct promise_type : ScopeCarrier {
    ChildSet* owner = nullptr;
    std::function<std::coroutine_handle<>()> then;

    Child get_return_object() noexcept { return Child{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    struct Final {
      bool await_ready() const noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> self) noexcept;
      void await_resume() const noexcept {}
    };
    Final final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    [[noreturn]] void unhandled_exception() const noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

// The children a frame runs. Destroying the set (with the frame that holds it) destroys the
// children that have not finished, and with them the tasks they run.
class ChildSet {
 public:
  explicit ChildSet(ScopeState* scope) noexcept : _scope(scope) {}
  ChildSet(const ChildSet&) = delete;
  ChildSet& operator=(const ChildSet&) = delete;
  ~ChildSet() { destroyAll(); }

  // Runs `child` now, up to its first wait.
  void start(Child child, std::function<std::coroutine_handle<>()> then) {
    auto& promise = child.handle.promise();
    promise.owner = this;
    promise.scope = _scope;
    promise.then = std::move(then);
    _frames.push_back(child.handle);
    if (_scope) _scope->enter();
    child.handle.resume();
  }
  void destroyAll() noexcept {
    while (!_frames.empty()) {
      auto frame = _frames.back();
      _frames.pop_back();
      frame.destroy();
    }
  }
  void forget(std::coroutine_handle<> frame) noexcept { std::erase(_frames, frame); }

 private:
  ScopeState* _scope;
  std::vector<std::coroutine_handle<Child::promise_type>> _frames;
};

inline std::coroutine_handle<> Child::promise_type::Final::await_suspend(
    std::coroutine_handle<promise_type> self) noexcept {
  auto& promise = self.promise();
  auto then = std::move(promise.then);
  ScopeState* scope = promise.scope;
  if (promise.owner) promise.owner->forget(self);
  self.destroy();
  std::coroutine_handle<> next = then ? then() : std::noop_coroutine();
  if (scope && scope->leave()) return std::noop_coroutine();  // the scope ended everything
  return next;
}

struct Latch {
  std::size_t remaining = 0;
  std::coroutine_handle<> waiter;

  // The waiter, when this was the last arrival and it waits; else nothing to resume.
  std::coroutine_handle<> arrive() noexcept {
    if (--remaining == 0 && waiter) return std::exchange(waiter, {});
    return std::noop_coroutine();
  }
  bool await_ready() const noexcept { return remaining == 0; }
  void await_suspend(std::coroutine_handle<> h) noexcept { waiter = h; }
  void await_resume() const noexcept {}
};

// What the tasks of one whenAll share.
template <class Slots>
struct AllState {
  Slots slots;
  std::exception_ptr firstError;
  Latch latch;
};

template <class T, class State>
Child runInto(Task<T> task, State* state, std::optional<NonVoid<T>>& slot) {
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
}

template <class... Ts, std::size_t... I>
Task<std::tuple<NonVoid<Ts>...>> whenAllImpl(std::index_sequence<I...>, Task<Ts>... tasks) {
  using State = AllState<std::tuple<std::optional<NonVoid<Ts>>...>>;
  State state;
  state.latch.remaining = sizeof...(Ts);
  ScopeState* scope = co_await CurrentScope{};
  // Declared after the state, so destroyed first: children still running when this frame is
  // destroyed go with it.
  ChildSet children(scope);
  (children.start(runInto(std::move(tasks), &state, std::get<I>(state.slots)), [&state] { return state.latch.arrive(); }),
   ...);
  co_await state.latch;
  if (state.firstError) std::rethrow_exception(state.firstError);
  co_return std::tuple<NonVoid<Ts>...>{std::move(*std::get<I>(state.slots))...};
}

}  // namespace detail

// Runs every task at once and completes when all have completed, with their results in
// order (a `void` task gives std::monostate). When some fail, the first failure (in time)
// is rethrown, after all of them have finished. Destroying the waiting task destroys the
// tasks still running.
template <class... Ts>
Task<std::tuple<detail::NonVoid<Ts>...>> whenAll(Task<Ts>... tasks) {
  return detail::whenAllImpl(std::index_sequence_for<Ts...>{}, std::move(tasks)...);
}

template <class T>
Task<std::vector<detail::NonVoid<T>>> whenAll(std::vector<Task<T>> tasks) {
  using State = detail::AllState<std::vector<std::optional<detail::NonVoid<T>>>>;
  State state;
  state.slots.resize(tasks.size());
  state.latch.remaining = tasks.size();
  detail::ScopeState* scope = co_await detail::CurrentScope{};
  detail::ChildSet children(scope);
  for (std::size_t i = 0; i < tasks.size(); ++i)
    children.start(detail::runInto(std::move(tasks[i]), &state, state.slots[i]), [&state] { return state.latch.arrive(); });
  co_await state.latch;
  if (state.firstError) std::rethrow_exception(state.firstError);
  std::vector<detail::NonVoid<T>> results;
  results.reserve(state.slots.size());
  for (auto& slot : state.slots) results.push_back(std::move(*slot));
  co_return results;
}

}  // namespace brelo::kit
