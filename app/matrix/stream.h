#pragma once
// Stream<T>: what the client announces (sync done, new timeline events, to-device events…),
// delivered to every subscriber on the main thread. A subscription lasts as long as its
// handle; dropping the handle unsubscribes, also from inside a delivery. The kit's listener
// registry does the delivery: a subscriber that throws is reported and the others still get
// the value.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "kit/listeners.h"

namespace brelo::matrix {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : _cancel(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : _cancel(std::exchange(other._cancel, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      _cancel = std::exchange(other._cancel, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }
  void reset() {
    if (auto c = std::exchange(_cancel, nullptr)) c();
  }

 private:
  std::function<void()> _cancel;
};

template <class T>
class Stream {
 public:
  [[nodiscard]] Subscription listen(std::function<void(const T&)> fn) {
    auto handle = std::make_shared<kit::ListenerHandle>(_listeners.add(std::move(fn)));
    return Subscription([handle] { handle->reset(); });
  }

  void emit(const T& value) { _listeners.notify(value); }

  std::size_t listenerCount() const { return _listeners.size(); }

 private:
  kit::ListenerRegistry<const T&> _listeners;
};

}  // namespace brelo::matrix
