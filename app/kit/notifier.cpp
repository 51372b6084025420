#include "kit/notifier.h"

#include <algorithm>

namespace brelo::kit {

namespace detail {
void ListenerRegistry::remove(std::uint64_t id) {
  auto it = std::find_if(listeners.begin(), listeners.end(), [id](const auto& l) { return l.first == id; });
  if (it != listeners.end()) listeners.erase(it);
}
}  // namespace detail

void ListenerHandle::reset() {
  if (_id == 0) return;
  if (auto registry = _registry.lock()) registry->remove(_id);
  _registry.reset();
  _id = 0;
}

bool ListenerHandle::connected() const {
  auto registry = _registry.lock();
  if (!registry || _id == 0) return false;
  return std::any_of(registry->listeners.begin(), registry->listeners.end(),
                     [this](const auto& l) { return l.first == _id; });
}

ChangeNotifier::ChangeNotifier() : _registry(std::make_shared<detail::ListenerRegistry>()) {}

ChangeNotifier::~ChangeNotifier() = default;

ListenerHandle ChangeNotifier::addListener(std::function<void()> listener) {
  const auto id = _registry->nextId++;
  _registry->listeners.emplace_back(id, std::make_shared<std::function<void()>>(std::move(listener)));
  return ListenerHandle{_registry, id};
}

void ChangeNotifier::notifyListeners() {
  // Work on a snapshot and on a local reference to the registry: a listener may remove
  // others, add new ones (they wait for the next change) or destroy this notifier.
  auto registry = _registry;
  auto snapshot = registry->listeners;
  for (const auto& [id, fn] : snapshot) {
    const bool stillThere = std::any_of(registry->listeners.begin(), registry->listeners.end(),
                                        [id = id](const auto& l) { return l.first == id; });
    if (stillThere) (*fn)();
  }
}

}  // namespace brelo::kit
