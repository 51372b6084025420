#include "services/push/main_port.h"

#include <map>
#include <mutex>

namespace brelo::ports {

namespace {
// Never destroyed: services that live until the process ends release their ports from their own
// destructors, which may run after any static of this file.
std::mutex& registryMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::map<std::string, std::shared_ptr<MessagePort>>& registry() {
  static auto* ports = new std::map<std::string, std::shared_ptr<MessagePort>>;
  return *ports;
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
