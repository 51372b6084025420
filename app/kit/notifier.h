#pragma once
// Notifiers: objects that tell their listeners "I changed".
//
//   kit::ValueNotifier<int> unread{0};
//   kit::ListenerHandle handle = unread.addListener([this] { rebuild(); });
//   unread.set(3);   // calls rebuild()
//
// A listener stays registered as long as its handle lives; keep the handle next to what the
// listener touches (a screen keeps it as a member) so the two die together. Listeners may
// add or remove listeners, or destroy the notifier, while being notified. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace brelo::kit {

namespace detail {
struct ListenerRegistry {
  std::uint64_t nextId = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<std::function<void()>>>> listeners;
  void remove(std::uint64_t id);
};
}  // namespace detail

// Removes its listener when destroyed or reset. Outliving the notifier is harmless.
class [[nodiscard]] ListenerHandle {
 public:
  ListenerHandle() = default;
  ListenerHandle(std::weak_ptr<detail::ListenerRegistry> registry, std::uint64_t id)
      : _registry(std::move(registry)), _id(id) {}
  ListenerHandle(ListenerHandle&& other) noexcept
      : _registry(std::move(other._registry)), _id(std::exchange(other._id, 0)) {}
  ListenerHandle& operator=(ListenerHandle&& other) noexcept {
    if (this != &other) {
      reset();
      _registry = std::move(other._registry);
      _id = std::exchange(other._id, 0);
    }
    return *this;
  }
  ListenerHandle(const ListenerHandle&) = delete;
  ListenerHandle& operator=(const ListenerHandle&) = delete;
  ~ListenerHandle() { reset(); }

  void reset();
  // True while the listener is registered with a living notifier.
  bool connected() const;

 private:
  std::weak_ptr<detail::ListenerRegistry> _registry;
  std::uint64_t _id = 0;
};

class ChangeNotifier {
 public:
  ChangeNotifier();
  virtual ~ChangeNotifier();
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;

  ListenerHandle addListener(std::function<void()> listener);
  std::size_t listenerCount() const { return _registry->listeners.size(); }

  // Calls every listener registered when the call starts and still registered when its turn
  // comes, in the order they were added.
  void notifyListeners();

 private:
  std::shared_ptr<detail::ListenerRegistry> _registry;
};

// A value that notifies its listeners when it changes (by `==`).
template <class T>
class ValueNotifier : public ChangeNotifier {
 public:
  explicit ValueNotifier(T initial = T{}) : _value(std::move(initial)) {}

  const T& value() const noexcept { return _value; }
  // Notifies only when the new value differs.
  void set(T value) {
    if (value == _value) return;
    _value = std::move(value);
    notifyListeners();
  }
  // Changes the value in place and notifies (for values without a cheap `==`).
  template <class F>
  void update(F&& change) {
    change(_value);
    notifyListeners();
  }

 private:
  T _value;
};

}  // namespace brelo::kit
