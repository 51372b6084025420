#include "platform/facilities/deep_links.h"

#include <cctype>

namespace brelo::facilities {

DeepLinks& DeepLinks::instance() {
  static DeepLinks links;
  return links;
}

LinkSubscription DeepLinks::listen(std::function<void(const std::string&)> listener) {
  auto handle = _listeners.add(listener);
  // What came before the first listener goes to it now.
  std::vector<std::string> waiting = std::move(_waiting);
  _waiting.clear();
  for (const auto& link : waiting) listener(link);
  return handle;
}

void DeepLinks::deliver(const std::string& link) {
  if (_listeners.size() == 0) {
    // Bounded: a flood of links before start-up ends keeps only the latest few.
    if (_waiting.size() >= 16) _waiting.erase(_waiting.begin());
    _waiting.push_back(link);
    return;
  }
  _listeners.notify(link);
}

bool isApplicationLink(const std::string& argument) {
  static const std::string scheme = "levarlette:";
  if (argument.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(argument[i])) != scheme[i]) return false;
  return true;
}

}  // namespace brelo::facilities
