#pragma once
// The process's single services. Each service type has one slot; a `ServiceSet` fills slots in
// the order it is given services and empties them in reverse order, destroying each service as
// its slot empties. The application's context (startup/app_context.h) is the set of the
// program; a test makes a set of its own to substitute a service, and the slot gets back what
// it held when that set ends.
//
//   static PushService& instance() {
//     return kit::serviceOr<PushService>([]() -> PushService& { static PushService s; return s; });
//   }
//
// Outside any set (a test or tool that runs one piece alone), an accessor answers with its
// fallback. Once a set has claimed the process (`ServiceSet::claimProcess`, the application's
// context does), a service that is not in a slot is an error in the order: the accessor throws
// `ServiceMissing` instead of making a second instance.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace brelo::kit {

// A service asked for before its place in the order, or after it ended.
class ServiceMissing : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

template <class T>
struct ServiceSlot {
  static inline T* installed = nullptr;
  // Set while its set ends: the service is gone and must not be made again.
  static inline bool ended = false;
};

namespace detail {
inline bool& processClaimed() {
  static bool claimed = false;
  return claimed;
}
}  // namespace detail

// The instance of T in its slot; else, when no set claims the process, `fallback()`.
template <class T, class Fallback>
T& serviceOr(Fallback&& fallback) {
  if (T* service = ServiceSlot<T>::installed) return *service;
  if (ServiceSlot<T>::ended || detail::processClaimed())
    throw ServiceMissing(std::string("service not available: ") + typeid(T).name());
  return fallback();
}

class ServiceSet {
 public:
  ServiceSet() = default;
  ServiceSet(const ServiceSet&) = delete;
  ServiceSet& operator=(const ServiceSet&) = delete;
  ~ServiceSet() { clear(); }

  // Puts `service` in T's slot until the set ends, after every service given before it.
  template <class T>
  T& adopt(std::shared_ptr<T> service, std::string name) {
    if (!service) throw std::invalid_argument("no service given for " + name);
    T* raw = service.get();
    T* previous = ServiceSlot<T>::installed;
    ServiceSlot<T>::installed = raw;
    _entries.push_back(Entry{std::move(name),
                             // Ending: the slot empties first, so nothing reaches a half-destroyed
                             // service; then the service goes.
                             [held = std::move(service)]() mutable {
                               ServiceSlot<T>::installed = nullptr;
                               ServiceSlot<T>::ended = true;
                               held.reset();
                             },
                             [previous] {
                               ServiceSlot<T>::installed = previous;
                               ServiceSlot<T>::ended = false;
                             }});
    return *raw;
  }
  template <class T>
  T& adopt(std::unique_ptr<T> service, std::string name) {
    return adopt(std::shared_ptr<T>(std::move(service)), std::move(name));
  }

  // Work to do at this place of the reverse order (a service whose slot is its own, such as
  // the settings, which the start-up installs once the vault is open).
  void atEnd(std::string name, std::function<void()> end) {
    _entries.push_back(Entry{std::move(name), std::move(end), [] {}});
  }

  // The names in the order they were given.
  std::vector<std::string> order() const {
    std::vector<std::string> names;
    for (const auto& entry : _entries) names.push_back(entry.name);
    return names;
  }

  // Ends every service, the last given first; then each slot gets back what it held before
  // the set (nothing, for the application).
  void clear() {
    std::vector<Entry> entries = std::move(_entries);
    _entries.clear();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) it->end();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) it->restore();
    if (_claimed) {
      detail::processClaimed() = false;
      _claimed = false;
    }
  }

  // From now until the set ends, accessors answer only from slots (no fallback instances).
  void claimProcess() {
    detail::processClaimed() = true;
    _claimed = true;
  }

 private:
  struct Entry {
    std::string name;
    std::function<void()> end;
    std::function<void()> restore;
  };
  std::vector<Entry> _entries;
  bool _claimed = false;
};

}  // namespace brelo::kit
