#pragma once
// Completer<T>: turns a callback API into something a task can await.
//
//   kit::Completer<int> done;
//   legacyApi([done](int code) mutable { done.complete(code); });
//   int code = co_await done.wait();
//
// The waiter always resumes later on the main context (never inside `complete`), so the code
// that completes never runs the waiter's code re-entrantly. `complete` and `fail` may be
// called from any thread; only the first completion counts.
//
// When every copy of the completer is gone without a completion, the waiter resumes with
// `BrokenPromise` (a kind of `Cancelled`: the step stops silently) instead of hanging. The
// awaiter of `wait()` holds no copy, so a callback API that drops its callback unanswered breaks
// the wait once the waiting code holds no copy either.

#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "kit/main_loop.h"
#include "kit/task.h"

namespace brelo::kit {

template <class T = void>
class Completer {
  struct State : std::enable_shared_from_this<State> {
    std::mutex mutex;
    bool done = false;
    std::optional<detail::NonVoid<T>> value;
    std::exception_ptr error;
    std::coroutine_handle<> waiter;
    bool waiterGone = false;  // main context only

    // Returns false when already done.
    template <class Fill>
    bool finish(Fill fill) {
      std::coroutine_handle<> h;
      {
        std::lock_guard lock(mutex);
        if (done) return false;
        fill(*this);
        done = true;
        h = waiter;
      }
      if (h) resumeLater(h);
      return true;
    }
    void resumeLater(std::coroutine_handle<> h);
  };

  struct Producer {
    std::shared_ptr<State> state;
    ~Producer() {
      if (state)
        state->finish([](State& s) { s.error = std::make_exception_ptr(BrokenPromise{}); });
    }
  };

 public:
  Completer() : _producer(std::make_shared<Producer>()), _state(std::make_shared<State>()) {
    _producer->state = _state;
  }

  template <class U = detail::NonVoid<T>>
    requires(!std::is_void_v<T>)
  bool complete(U&& value) {
    return _state->finish([&](State& s) { s.value.emplace(std::forward<U>(value)); });
  }
  bool complete()
    requires std::is_void_v<T>
  {
    return _state->finish([](State& s) { s.value.emplace(); });
  }
  bool fail(std::exception_ptr error) {
    return _state->finish([&](State& s) { s.error = std::move(error); });
  }
  bool isCompleted() const {
    std::lock_guard lock(_state->mutex);
    return _state->done;
  }

  class Awaiter {
   public:
    explicit Awaiter(std::shared_ptr<State> state) : _state(std::move(state)) {}
    Awaiter(Awaiter&&) noexcept = default;
    ~Awaiter() {
      if (_state) _state->waiterGone = true;
    }
    bool await_ready() const {
      std::lock_guard lock(_state->mutex);
      return _state->done;
    }
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard lock(_state->mutex);
      if (_state->done) return false;
      _state->waiter = h;
      return true;
    }
    T await_resume() {
      if (_state->error) std::rethrow_exception(_state->error);
      if constexpr (!std::is_void_v<T>) return std::move(*_state->value);
    }

   private:
    std::shared_ptr<State> _state;
  };

  // Awaits the completion. Only one coroutine may wait on a completer.
  Awaiter wait() const { return Awaiter{_state}; }

 private:
  std::shared_ptr<Producer> _producer;
  std::shared_ptr<State> _state;
};

template <class T>
void Completer<T>::State::resumeLater(std::coroutine_handle<> h) {
  // The state stays alive until the posted resumption ran; it is skipped when the waiting
  // frame was destroyed in between.
  postToMain([self = this->shared_from_this(), h] {
    if (!self->waiterGone) h.resume();
  });
}

}  // namespace brelo::kit
