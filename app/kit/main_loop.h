#pragma once
// The GLib main context as the kit uses it: the one thread every task resumes on.

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "kit/task.h"

typedef struct _GMainContext GMainContext;

namespace brelo::kit {

// The context every kit awaitable resumes on: GLib's default main context.
GMainContext* mainContext();

// Queues `fn` to run on the main context at default priority, in the order of the calls.
// Safe to call from any thread. `fn` must not throw (a thrown exception is reported to the
// uncaught-error hook).
void postToMain(std::function<void()> fn);

// Runs one iteration of the main context; with `mayBlock`, waits for an event first.
// Returns whether something was dispatched.
bool iterateMainContext(bool mayBlock);

// Dispatches everything that is ready on the main context now, without waiting.
void runPending();

// Iterates the main context until `done()` holds or `limitMs` passed, and answers `done()`.
// For tests and tools that wait for the main loop to reach a state (or just let it run for a
// while, with a `done` that never holds).
bool runUntil(const std::function<bool()>& done, int limitMs = 20000);

namespace detail {

template <class T>
struct RunOutcome {
  bool finished = false;
  std::optional<NonVoid<T>> value;
  std::exception_ptr error;
};

template <class T>
Detached runToOutcome(Task<T> task, RunOutcome<T>& outcome) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome.value.emplace();
    } else {
      outcome.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    outcome.error = std::current_exception();
  }
  outcome.finished = true;
}

}  // namespace detail

// Runs `task` to completion by iterating the main context, then returns its value or
// rethrows its exception. For tests and for the start-up of the program: never call it from
// inside a task (the task would wait on itself).
template <class T>
T runUntilDone(Task<T> task) {
  detail::RunOutcome<T> outcome;
  detail::runToOutcome(std::move(task), outcome);
  while (!outcome.finished) iterateMainContext(true);
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

}  // namespace brelo::kit
