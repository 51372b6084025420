#include "services/push/main_port.h"

#include <map>
#include <mutex>

namespace brelo::ports {

namespace {
std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, std::shared_ptr<MessagePort>>& registry() {
  static std::map<std::string, std::shared_ptr<MessagePort>> ports;
  return ports;
}
}  // namespace

bool registerPortWithName(std::shared_ptr<MessagePort> port, const std::string& name) {
  std::lock_guard lock(registryMutex());
  return registry().emplace(name, std::move(port)).second;
}

void removePortNameMapping(const std::string& name) {
  std::lock_guard lock(registryMutex());
  registry().erase(name);
}

std::shared_ptr<MessagePort> lookupPortByName(const std::string& name) {
  std::lock_guard lock(registryMutex());
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : it->second;
}

}  // namespace brelo::ports
