#pragma once
// ListenerRegistry<Args...>: the one list of listeners behind every notifier and stream.
//
//   kit::ListenerRegistry<const Event&> events;
//   kit::ListenerHandle handle = events.add([this](const Event& e) { show(e); });
//   events.notify(event);
//
// A listener stays registered as long as its handle lives. `notify` calls every listener that
// was registered when it started and is still registered when its turn comes, in the order they
// were added. Listeners may add or remove listeners, or destroy the registry's owner, while
// being notified. A listener that throws does not stop the others: its error goes to the
// uncaught-error hook (origin "écouteur") and the next listener is called. Main thread only.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace brelo::kit {

namespace detail {

// Header-only, so that layers which only declare streams need not link the kit.
struct ListenerSlots {
  std::uint64_t nextId = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<void>>> entries;

  std::uint64_t add(std::shared_ptr<void> listener) {
    const auto id = nextId++;
    entries.emplace_back(id, std::move(listener));
    return id;
  }
  void remove(std::uint64_t id) {
    auto it = std::find_if(entries.begin(), entries.end(), [id](const auto& e) { return e.first == id; });
    if (it != entries.end()) entries.erase(it);
  }
  bool contains(std::uint64_t id) const {
    return std::any_of(entries.begin(), entries.end(), [id](const auto& e) { return e.first == id; });
  }
};

// Receives a listener's failure. The kit (task.cpp) installs the one that hands it to the
// uncaught-error hook, `Cancelled` excepted; a program without the kit gets a line on stderr.
inline void (*listenerFailureReport)(std::exception_ptr) noexcept = [](std::exception_ptr) noexcept {
  std::fputs("a listener failed\n", stderr);
};

}  // namespace detail

// Removes its listener when destroyed or reset. Outliving the registry is harmless.
class [[nodiscard]] ListenerHandle {
 public:
  ListenerHandle() = default;
  ListenerHandle(std::weak_ptr<detail::ListenerSlots> slots, std::uint64_t id) : _slots(std::move(slots)), _id(id) {}
  ListenerHandle(ListenerHandle&& other) noexcept : _slots(std::move(other._slots)), _id(std::exchange(other._id, 0)) {}
  ListenerHandle& operator=(ListenerHandle&& other) noexcept {
    if (this != &other) {
      reset();
      _slots = std::move(other._slots);
      _id = std::exchange(other._id, 0);
    }
    return *this;
  }
  ListenerHandle(const ListenerHandle&) = delete;
  ListenerHandle& operator=(const ListenerHandle&) = delete;
  ~ListenerHandle() { reset(); }

  void reset() {
    if (_id == 0) return;
    if (auto slots = _slots.lock()) slots->remove(_id);
    _slots.reset();
    _id = 0;
  }
  // True while the listener is registered with a living registry.
  bool connected() const {
    auto slots = _slots.lock();
    return slots && _id != 0 && slots->contains(_id);
  }

 private:
  std::weak_ptr<detail::ListenerSlots> _slots;
  std::uint64_t _id = 0;
};

template <class... Args>
class ListenerRegistry {
 public:
  using Listener = std::function<void(Args...)>;

  ListenerHandle add(Listener listener) {
    const auto id = _slots->add(std::make_shared<Listener>(std::move(listener)));
    return ListenerHandle{_slots, id};
  }

  // Calls the listeners with `args` (each listener sees them as given, never moved from).
  template <class... A>
  void notify(const A&... args) const {
    // A snapshot, and a local reference to the slots: a listener may remove others, add new
    // ones (they wait for the next notification) or destroy this registry.
    auto slots = _slots;
    auto snapshot = slots->entries;
    for (const auto& [id, listener] : snapshot) {
      if (!slots->contains(id)) continue;
      try {
        (*std::static_pointer_cast<Listener>(listener))(args...);
      } catch (...) {
        detail::listenerFailureReport(std::current_exception());
      }
    }
  }

  std::size_t size() const noexcept { return _slots->entries.size(); }

 private:
  std::shared_ptr<detail::ListenerSlots> _slots = std::make_shared<detail::ListenerSlots>();
};

}  // namespace brelo::kit
