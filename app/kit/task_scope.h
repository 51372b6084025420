#pragma once
// TaskScope: the tasks of one owner (a screen, a layer, a service), which end with it.
//
//   class RoomScreen : public kit::Screen {
//     void onOpen() { start(loadMembers()); }       // Screen keeps a scope of its own
//   };
//
//   class PresenceService {
//     kit::TaskScope _tasks;                        // declared last: destroyed first
//     void begin() { _tasks.spawn(refreshLoop(), "présence"); }
//   };
//
// A task spawned in a scope runs like a spawned one (its failure goes to the uncaught-error
// hook with its origin, `Cancelled` is silent) until it finishes or the scope ends, whichever
// comes first. When the scope ends (`end()` or its destruction), every task of it that is
// waiting is destroyed where it waits: its frame and everything it awaits are freed, and the
// code after that wait never runs, so it cannot touch its dead owner even without a check of
// an alive token. A task of the scope that is running when the scope ends (it ended its own
// owner) runs on until its next wait, and is destroyed there.
//
// The awaitables of the kit are all safe to destroy mid-wait; so is any awaitable that detaches
// its callback in its destructor.

#include <memory>
#include <string>
#include <utility>

#include "kit/errors.h"
#include "kit/task.h"

namespace brelo::kit {

namespace detail {

// The root of a scoped task: leaves the scope and frees itself at its end.
struct ScopedRun {
  struct promise_type : ScopeCarrier {
    ScopedRun get_return_object() noexcept {
      return ScopedRun{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    struct Final {
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type> self) const noexcept {
        ScopeState* state = self.promise().scope;
        state->forget(self);
        self.destroy();
        state->leave();
      }
      void await_resume() const noexcept {}
    };
    Final final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    [[noreturn]] void unhandled_exception() const noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

template <class T>
ScopedRun runScoped(Task<T> task, std::string origin) {
  try {
    co_await std::move(task);
  } catch (const Cancelled&) {
    // Stopped because its owner went away: not a failure.
  } catch (...) {
    reportUncaught(std::current_exception(), origin);
  }
}

}  // namespace detail

class TaskScope {
 public:
  TaskScope() : _state(std::make_shared<detail::ScopeState>()) {}
  ~TaskScope() { end(); }
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Starts `task` now (it runs synchronously up to its first wait), owned by this scope. In a
  // scope that has ended, the task is dropped without running.
  template <class T>
  void spawn(Task<T> task, std::string origin = {}) {
    if (_state->ending) return;
    auto run = detail::runScoped(std::move(task), std::move(origin));
    run.handle.promise().scope = _state.get();
    _state->frames.push_back(run.handle);
    _state->enter();
    run.handle.resume();  // may end this scope, and its owner with it: nothing is touched after
  }
  template <TaskFactory F>
  void spawn(F fn, std::string origin = {}) {
    spawn(taskFrom(std::move(fn)), std::move(origin));
  }

  // Destroys every waiting task of the scope now; later spawns are dropped. Idempotent.
  void end() noexcept { _state->end(); }
  bool ended() const noexcept { return _state->ending; }
  // The tasks of the scope that have not finished.
  std::size_t size() const noexcept { return _state->frames.size(); }

 private:
  std::shared_ptr<detail::ScopeState> _state;
};

}  // namespace brelo::kit
