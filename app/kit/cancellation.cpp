/*
 * Manages the GObject reference behind a cancellation token. Each non-empty token owns one
 * reference, so copies share a single GCancellable and cancelling through one shows in the others.
 * An empty token ignores `cancel` and never reports itself cancelled.
 */
#include "kit/cancellation.h"

#include <gio/gio.h>

#include <utility>

#include "kit/errors.h"

namespace brelo::kit {

Cancellation Cancellation::create() {
  Cancellation c;
  // The new object comes with one reference, which this token takes over without another ref.
  c._cancellable = g_cancellable_new();
  return c;
}

Cancellation::Cancellation(const Cancellation& other) noexcept : _cancellable(other._cancellable) {
  if (_cancellable) g_object_ref(_cancellable);
}

Cancellation& Cancellation::operator=(const Cancellation& other) noexcept {
  if (this != &other) {
    if (other._cancellable) g_object_ref(other._cancellable);
    if (_cancellable) g_object_unref(_cancellable);
    _cancellable = other._cancellable;
  }
  return *this;
}

Cancellation::Cancellation(Cancellation&& other) noexcept
    : _cancellable(std::exchange(other._cancellable, nullptr)) {}

Cancellation& Cancellation::operator=(Cancellation&& other) noexcept {
  // Without this test, a self-move would drop the reference and then keep the pointer.
  if (this != &other) {
    if (_cancellable) g_object_unref(_cancellable);
    _cancellable = std::exchange(other._cancellable, nullptr);
  }
  return *this;
}

Cancellation::~Cancellation() {
  if (_cancellable) g_object_unref(_cancellable);
}

void Cancellation::cancel() const {
  if (_cancellable) g_cancellable_cancel(_cancellable);
}

bool Cancellation::isCancelled() const {
  return _cancellable && g_cancellable_is_cancelled(_cancellable);
}

void Cancellation::check() const {
  if (isCancelled()) throw Cancelled();
}

}  // namespace brelo::kit
