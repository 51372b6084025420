#pragma once
// onWorker: runs blocking or heavy work (key derivation, zipping, sealing, file reads) on a
// small pool of threads and resumes the awaiting task on the main context with its result.
//
//   auto work = kit::onWorker([password] { return deriveKey(password); });
//   auto key = co_await std::move(work);
//
// Name the work before awaiting it: g++ 12 destroys a lambda with non-trivial captures (a
// string, a shared_ptr) written inside the co_await expression twice.
//
// The function runs on another thread: it must capture by value and touch no widget and no
// main-thread state. Its exception is rethrown in the awaiting task.

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "kit/main_loop.h"
#include "kit/task.h"

namespace brelo::kit {

namespace detail {

// Queues `job` on the pool of worker threads.
void submitToWorkers(std::function<void()> job);

template <class R>
struct WorkerState {
  std::optional<NonVoid<R>> value;
  std::exception_ptr error;
  std::coroutine_handle<> waiter;
  bool abandoned = false;  // only touched on the main context
};

template <class R, class F>
class WorkerAwaiter {
 public:
  explicit WorkerAwaiter(F fn) : _fn(std::move(fn)), _state(std::make_shared<WorkerState<R>>()) {}
  WorkerAwaiter(const WorkerAwaiter&) = delete;
  WorkerAwaiter& operator=(const WorkerAwaiter&) = delete;
  ~WorkerAwaiter() { _state->abandoned = true; }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    _state->waiter = h;
    submitToWorkers([state = _state, fn = std::move(_fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          state->value.emplace();
        } else {
          state->value.emplace(fn());
        }
      } catch (...) {
        state->error = std::current_exception();
      }
      postToMain([state] {
        if (!state->abandoned) state->waiter.resume();
      });
    });
  }
  R await_resume() {
    if (_state->error) std::rethrow_exception(_state->error);
    if constexpr (!std::is_void_v<R>) return std::move(*_state->value);
  }

 private:
  F _fn;
  std::shared_ptr<WorkerState<R>> _state;
};

}  // namespace detail

template <class F>
Task<std::invoke_result_t<F&>> onWorker(F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::WorkerAwaiter<R, F>{std::move(fn)};
  } else {
    co_return co_await detail::WorkerAwaiter<R, F>{std::move(fn)};
  }
}

// The number of threads of the pool.
unsigned workerThreadCount();

// Ends the pool before the program ends: jobs not started are dropped (their tasks never
// resume), running ones are waited for, and jobs submitted later are dropped. A job still
// running while the program exits would use libraries that the exit has already torn down
// (the crypto library cleans up at exit), so the program calls this once its main loop is over.
void stopWorkers();

}  // namespace brelo::kit
