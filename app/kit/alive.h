#pragma once
// Alive tokens: how a step that waits notices that its screen (or any owner) is gone.
//
//   class RoomScreen ... { kit::Alive _alive; };
//
//   kit::Task<void> RoomScreen::load(kit::AliveToken alive) {
//     auto page = co_await _service.loadPage();
//     alive.check();           // the screen may be gone: stop here, silently
//     _rows = std::move(page);
//     rebuild();
//   }
//
// `check()` throws `Cancelled`, which unwinds the step without touching its owner;
// `spawn` swallows it without a report. The token also carries a `Cancellation` that is
// cancelled when the owner dies, so soup and GIO calls given it stop at once. A token may be
// read on any thread.
//
// Owners whose steps run in a `TaskScope` (kit/task_scope.h; a `Screen` has one) need no check
// after a wait: the scope destroys the waiting steps when the owner ends.

#include <atomic>
#include <memory>

#include "kit/cancellation.h"

namespace brelo::kit {

namespace detail {
struct AliveState {
  // Read by workers too (a long job may stop early once its owner is gone).
  std::atomic<bool> alive{true};
  Cancellation cancellation = Cancellation::create();
};
}  // namespace detail

class AliveToken {
 public:
  // A token that is never alive.
  AliveToken() = default;

  bool alive() const noexcept { return _state && _state->alive; }
  explicit operator bool() const noexcept { return alive(); }
  // The one-line guard after every wait: throws `Cancelled` when the owner is gone.
  void check() const;
  // Cancelled when the owner dies; pass it to the requests of the step.
  Cancellation cancellation() const { return _state ? _state->cancellation : Cancellation{}; }

 private:
  friend class Alive;
  explicit AliveToken(std::shared_ptr<detail::AliveState> state) : _state(std::move(state)) {}
  std::shared_ptr<detail::AliveState> _state;
};

// Owned by a screen, layer or service: alive from construction until `end()` or destruction.
class Alive {
 public:
  Alive();
  ~Alive();
  Alive(const Alive&) = delete;
  Alive& operator=(const Alive&) = delete;

  AliveToken token() const { return AliveToken{_state}; }
  bool alive() const noexcept { return _state->alive; }
  // Ends the life early (a page popped before it is destroyed). Idempotent.
  void end();

 private:
  std::shared_ptr<detail::AliveState> _state;
};

}  // namespace brelo::kit
