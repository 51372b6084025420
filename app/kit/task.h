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
class Owner;  // kit/alive.h

namespace detail {

// The life of an owner (kit/alive.h). A frame bound to it ends in `Cancelled` at its next wait
// once the owner is gone.
struct AliveState;
bool stillAlive(const AliveState& state) noexcept;
const std::shared_ptr<AliveState>& ownerState(const Owner& owner) noexcept;

// `co_await kit::ownedBy(token)` (kit/alive.h): binds the awaiting frame to an owner's life.
struct OwnerBinding {
  std::shared_ptr<AliveState> state;
};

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

// Asks the awaiting coroutine for its promise: `co_await CurrentFrame{}` (a ScopeCarrier*).
struct CurrentFrame {};

// A wait on anything but another task: it marks the scope's frame as suspended while it
// waits, and as running again when it resumes.
struct ScopeCarrier;

template <class A>
struct TrackedWait {
  A& inner;
  ScopeState* scope;
  const ScopeCarrier* frame;
  bool suspended = false;

  bool await_ready();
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
  decltype(auto) await_resume();
};

// A wait on another task: the awaited task runs on behalf of this frame (its scope, its owners).
template <class Awaiter>
struct TaskWait {
  Awaiter inner;
  const ScopeCarrier* frame;

  bool await_ready();
  template <class H>
  std::coroutine_handle<> await_suspend(H h) noexcept {
    return inner.await_suspend(h);
  }
  decltype(auto) await_resume();
};

template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<Task<T>> : std::true_type {};

// The part of every kit promise that carries the scope of its frame down the chain of awaits,
// and the owners whose lives its work is bound to.
//
// A frame is bound to an owner when it is a coroutine member of a `kit::Owner` (the promise sees
// the object as its first argument) or when it awaits `kit::ownedBy(token)`. A frame awaited by
// another (a task, the children of whenAll and withTimeout) links to it, so the work a bound frame
// awaits is bound too. Every wait of a bound frame checks, before it starts and when it resumes,
// that all those owners still live, and throws `Cancelled` in place of its result otherwise.
struct ScopeCarrier : FrameCount {
  ScopeState* scope = nullptr;
  const ScopeCarrier* parent = nullptr;  // the frame this one runs for (it waits for this one)
  bool bound = false;                    // this frame or one it runs for has an owner
  std::vector<std::shared_ptr<AliveState>> owners;

  ScopeCarrier() noexcept = default;
  // The first argument of a coroutine member is its object: a member of an owner is bound to it.
  template <class Self, class... Rest>
  explicit ScopeCarrier(Self& self, Rest&...) {
    if constexpr (std::is_base_of_v<Owner, std::remove_cv_t<Self>>) bind(ownerState(self));
  }

  void bind(std::shared_ptr<AliveState> state) {
    owners.push_back(std::move(state));
    bound = true;
  }
  // Links a frame started on behalf of this one.
  void adopt(ScopeCarrier& child) const noexcept {
    child.scope = scope;
    child.parent = this;
    child.bound = child.bound || bound;
  }
  // Throws `Cancelled` when an owner of this frame, or of a frame it runs for, is gone.
  void checkOwners() const {
    if (bound) checkOwnersSlow();
  }
  void checkOwnersSlow() const;

  // The initial wait of a task: a task started after its owner died stops before its first line.
  struct Start {
    const ScopeCarrier* frame;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const { frame->checkOwners(); }
  };

  template <class A>
  decltype(auto) await_transform(A&& awaitable) {
    using Plain = std::remove_cvref_t<A>;
    if constexpr (IsTask<Plain>::value) {
      return TaskWait<typename Plain::Awaiter>{awaitable.operator co_await(), this};
    } else if constexpr (std::is_same_v<Plain, OwnerBinding>) {
      bind(awaitable.state);
      checkOwners();
      return std::suspend_never{};
    } else if constexpr (std::is_same_v<Plain, CurrentFrame>) {
      struct Answer {
        ScopeCarrier* frame;
        bool await_ready() const noexcept { return true; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        ScopeCarrier* await_resume() const noexcept { return frame; }
      };
      return Answer{this};
    } else {
      return TrackedWait<std::remove_reference_t<A>>{awaitable, scope, this};
    }
  }
};

template <class A>
bool TrackedWait<A>::await_ready() {
  frame->checkOwners();
  return inner.await_ready();
}
template <class A>
decltype(auto) TrackedWait<A>::await_resume() {
  if (suspended && scope) scope->enter();
  frame->checkOwners();
  return inner.await_resume();
}
template <class Awaiter>
bool TaskWait<Awaiter>::await_ready() {
  frame->checkOwners();
  return inner.await_ready();
}
template <class Awaiter>
decltype(auto) TaskWait<Awaiter>::await_resume() {
  frame->checkOwners();
  return inner.await_resume();
}

struct PromiseBase : ScopeCarrier {
  using ScopeCarrier::ScopeCarrier;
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

  Start initial_suspend() const noexcept { return Start{this}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  using PromiseBase::PromiseBase;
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
  using PromiseBase::PromiseBase;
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
      // The awaited task runs for the task that awaits it: its scope, its owners.
      if constexpr (std::is_base_of_v<detail::ScopeCarrier, P>)
        static_cast<const detail::ScopeCarrier&>(awaiting.promise()).adopt(handle.promise());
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
// A failure as a value.
//
//   kit::Attempt<Answer> sent = co_await kit::attempt(_api.send(request));
//   if (!sent) { _state.markFailed(id, kit::errorText(sent.failure())); co_return; }
//   use(*sent);
//
// `attempt` runs a task and hands back its value or its failure, except `Cancelled` (the step's
// owner is gone, or it was cancelled), which goes on unwinding the step: this is the one way to
// catch "every failure" of a step without also swallowing its cancellation.

template <class T = void>
class Attempt {
 public:
  bool ok() const noexcept { return !_failure; }
  explicit operator bool() const noexcept { return ok(); }
  // The failure (null when the task succeeded).
  const std::exception_ptr& failure() const noexcept { return _failure; }
  // The failure when it is an `E` (the object the failure holds), else null.
  template <class E>
  const E* failureAs() const noexcept {
    if (!_failure) return nullptr;
    try {
      std::rethrow_exception(_failure);
    } catch (const E& e) {
      return &e;
    } catch (...) {
    }
    return nullptr;
  }
  // The value; rethrows the failure when there is one.
  T& value() & {
    if (_failure) std::rethrow_exception(_failure);
    return *_value;
  }
  T&& value() && {
    if (_failure) std::rethrow_exception(_failure);
    return std::move(*_value);
  }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }

  static Attempt succeeded(T value) {
    Attempt a;
    a._value.emplace(std::move(value));
    return a;
  }
  static Attempt failed(std::exception_ptr failure) {
    Attempt a;
    a._failure = std::move(failure);
    return a;
  }

 private:
  std::optional<T> _value;
  std::exception_ptr _failure;
};

template <>
class Attempt<void> {
 public:
  bool ok() const noexcept { return !_failure; }
  explicit operator bool() const noexcept { return ok(); }
  const std::exception_ptr& failure() const noexcept { return _failure; }
  template <class E>
  const E* failureAs() const noexcept {
    if (!_failure) return nullptr;
    try {
      std::rethrow_exception(_failure);
    } catch (const E& e) {
      return &e;
    } catch (...) {
    }
    return nullptr;
  }
  // Rethrows the failure when there is one.
  void value() const {
    if (_failure) std::rethrow_exception(_failure);
  }

  static Attempt succeeded() { return {}; }
  static Attempt failed(std::exception_ptr failure) {
    Attempt a;
    a._failure = std::move(failure);
    return a;
  }

 private:
  std::exception_ptr _failure;
};

// Runs `task` and hands back its value or failure; `Cancelled` is rethrown.
template <class T>
Task<Attempt<T>> attempt(Task<T> task) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return Attempt<void>::succeeded();
    } else {
      co_return Attempt<T>::succeeded(co_await std::move(task));
    }
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  co_return Attempt<T>::failed(std::move(failure));
}

// Attempts the task of a coroutine lambda (see `taskFrom`).
template <TaskFactory F>
auto attempt(F fn) {
  return attempt(taskFrom(std::move(fn)));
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
  explicit ChildSet(ScopeCarrier* frame) noexcept : _frame(frame), _scope(frame ? frame->scope : nullptr) {}
  ChildSet(const ChildSet&) = delete;
  ChildSet& operator=(const ChildSet&) = delete;
  ~ChildSet() { destroyAll(); }

  // Runs `child` now, up to its first wait.
  void start(Child child, std::function<std::coroutine_handle<>()> then) {
    auto& promise = child.handle.promise();
    promise.owner = this;
    if (_frame) _frame->adopt(promise);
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
  ScopeCarrier* _frame;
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
  ScopeCarrier* frame = co_await CurrentFrame{};
  // Declared after the state, so destroyed first: children still running when this frame is
  // destroyed go with it.
  ChildSet children(frame);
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
  detail::ScopeCarrier* frame = co_await detail::CurrentFrame{};
  detail::ChildSet children(frame);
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
