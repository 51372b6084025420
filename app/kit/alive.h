#pragma once
// Lives of owners: an owner's operations end with the owner.
//
//   class RoomService : public kit::Owner {          // its coroutine members are bound to it
//    public:
//     kit::Task<Page> loadPage() {
//       auto page = co_await _api.fetch(_life.token().cancellation());
//       _pages.push_back(page);                       // runs only while the service lives
//       co_return page;
//     }
//   };
//
// Every coroutine member of a `kit::Owner` (and every task it awaits, down the chain) is bound to
// the owner's life from the moment it is called: once the owner is gone, the step ends in
// `Cancelled` at its next wait (before a wait starts, and when one resumes, in place of its
// result), so the code after a wait never touches a destroyed owner. The caller that awaited it
// gets `Cancelled` too; `spawn` and task scopes swallow it without a report. No check after a
// wait is needed, and none is written.
//
// A step that is not a member of its owner (a lambda, a free function) binds itself with
// `co_await kit::ownedBy(token)`. `AliveToken` carries the life to such steps, to workers (its
// flag is atomic: a long job may poll `alive()`) and to requests: its `Cancellation` is
// cancelled when the owner dies, so soup and GIO calls given it stop at once.

#include <atomic>
#include <memory>

#include "kit/cancellation.h"
#include "kit/task.h"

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
  // Throws `Cancelled` when the owner is gone. Steps bound to the owner need no such check; it
  // stays for work outside coroutines (a worker's loop, a callback).
  void check() const;
  // Cancelled when the owner dies; pass it to the requests of the step.
  Cancellation cancellation() const { return _state ? _state->cancellation : Cancellation{}; }

 private:
  friend class Alive;
  friend detail::OwnerBinding ownedBy(const AliveToken& owner);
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
  friend const std::shared_ptr<detail::AliveState>& detail::ownerState(const Owner& owner) noexcept;
  std::shared_ptr<detail::AliveState> _state;
};

// `co_await kit::ownedBy(token)`: from here on, every wait of this step and of the tasks it awaits
// ends in `Cancelled` once the token's owner is gone (at once, when it already is).
detail::OwnerBinding ownedBy(const AliveToken& owner);
inline detail::OwnerBinding ownedBy(const Alive& owner) { return ownedBy(owner.token()); }

// The base of a service, layer or model whose asynchronous work ends with it. Its coroutine
// members are bound to `_life` (see above); `_life.end()` ends the life early (a logout, a
// destructor that must stop its requests before its members go). Derive publicly: the bound
// tasks find the owner through the base.
class Owner {
 public:
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

 protected:
  Owner() = default;
  ~Owner() = default;

  Alive _life;

 private:
  friend const std::shared_ptr<detail::AliveState>& detail::ownerState(const Owner& owner) noexcept;
};

}  // namespace brelo::kit
