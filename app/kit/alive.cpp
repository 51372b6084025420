/*
 * Creates, shares and ends the life state behind owners and their tokens. Tokens and bindings made
 * from one owner point at the same state, so ending it reaches them all.
 */
#include "kit/alive.h"

#include "kit/errors.h"

namespace brelo::kit {

namespace detail {
bool stillAlive(const AliveState& state) noexcept { return state.alive.load(); }
const std::shared_ptr<AliveState>& ownerState(const Owner& owner) noexcept { return owner._life._state; }
}  // namespace detail

detail::OwnerBinding ownedBy(const AliveToken& owner) {
  // A token of no owner is a life already over.
  if (!owner._state) {
    auto over = std::make_shared<detail::AliveState>();
    over->alive = false;
    return detail::OwnerBinding{std::move(over)};
  }
  return detail::OwnerBinding{owner._state};
}

void AliveToken::check() const {
  if (!alive()) throw Cancelled();
}

Alive::Alive() : _state(std::make_shared<detail::AliveState>()) {}

Alive::~Alive() { end(); }

void Alive::end() {
  // The exchange lets one call through, so the destructor cancels nothing after an early `end()`.
  if (!_state->alive.exchange(false)) return;
  _state->cancellation.cancel();
}

}  // namespace brelo::kit
