#pragma once
// Stream<T>: what the client announces (sync done, new timeline events, to-device events…),
// delivered to every subscriber on the main thread. A subscription lasts as long as its
// handle; dropping the handle unsubscribes, also from inside a delivery.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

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
  struct Registry {
    std::uint64_t nextId = 1;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<std::function<void(const T&)>>>> listeners;
  };

 public:
  [[nodiscard]] Subscription listen(std::function<void(const T&)> fn) {
    auto id = _registry->nextId++;
    _registry->listeners.emplace_back(id, std::make_shared<std::function<void(const T&)>>(std::move(fn)));
    return Subscription([weak = std::weak_ptr<Registry>(_registry), id] {
      if (auto r = weak.lock())
        std::erase_if(r->listeners, [id](const auto& p) { return p.first == id; });
    });
  }

  void emit(const T& value) {
    auto registry = _registry;  // a listener may destroy the stream's owner
    auto snapshot = registry->listeners;
    for (const auto& [id, fn] : snapshot) {
      bool still = false;
      for (const auto& p : registry->listeners)
        if (p.first == id) still = true;
      if (still) (*fn)(value);
    }
  }

  std::size_t listenerCount() const { return _registry->listeners.size(); }

 private:
  std::shared_ptr<Registry> _registry = std::make_shared<Registry>();
};

}  // namespace brelo::matrix
