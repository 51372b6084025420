#include "kit/alive.h"

#include "kit/errors.h"

namespace brelo::kit {

void AliveToken::check() const {
  if (!alive()) throw Cancelled();
}

Alive::Alive() : _state(std::make_shared<detail::AliveState>()) {}

Alive::~Alive() { end(); }

void Alive::end() {
  if (!_state->alive.exchange(false)) return;
  _state->cancellation.cancel();
}

}  // namespace brelo::kit
