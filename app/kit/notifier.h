#pragma once
// Notifiers: objects that tell their listeners "I changed".
//
//   kit::ValueNotifier<int> unread{0};
//   kit::ListenerHandle handle = unread.addListener([this] { rebuild(); });
//   unread.set(3);   // calls rebuild()
//
// A listener stays registered as long as its handle lives; keep the handle next to what the
// listener touches (a screen keeps it as a member) so the two die together. Listeners may
// add or remove listeners, or destroy the notifier, while being notified; one that throws is
// reported and does not stop the others (kit/listeners.h). Main thread only.

#include <functional>
#include <utility>

#include "kit/listeners.h"

namespace brelo::kit {

class ChangeNotifier {
 public:
  ChangeNotifier() = default;
  virtual ~ChangeNotifier() = default;
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;

  ListenerHandle addListener(std::function<void()> listener) { return _listeners.add(std::move(listener)); }
  std::size_t listenerCount() const { return _listeners.size(); }

  // Calls every listener registered when the call starts and still registered when its turn
  // comes, in the order they were added.
  void notifyListeners() { _listeners.notify(); }

 private:
  ListenerRegistry<> _listeners;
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
