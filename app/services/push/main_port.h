#pragma once
// The named message ports of the process: the main worker registers its receive port under
// "varlette_main", and whoever holds a push (the relay listener) hands it over there and waits
// for the acknowledgement. A port is a handler that acknowledges on the reply it is given.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kit/completer.h"

namespace brelo {

// [push text, reply port]
struct PushHandOver {
  std::string text;
};
// ["refuser", room id, event id or "", reply port]
struct CallDeclineRequest {
  std::string roomId;
  std::optional<std::string> eventId;
};
using PortMessage = std::variant<PushHandOver, CallDeclineRequest>;

class MessagePort {
 public:
  using Handler = std::function<void(PortMessage, kit::Completer<bool> reply)>;
  explicit MessagePort(Handler handler) : _handler(std::move(handler)) {}
  void send(PortMessage message, kit::Completer<bool> reply) {
    if (!_closed && _handler) _handler(std::move(message), std::move(reply));
  }
  void close() { _closed = true; }
  bool closed() const { return _closed; }

 private:
  Handler _handler;
  bool _closed = false;
};

namespace ports {
inline constexpr const char* kMainPortName = "varlette_main";
// Registers `port` under `name`; false when the name is taken.
bool registerPortWithName(std::shared_ptr<MessagePort> port, const std::string& name);
void removePortNameMapping(const std::string& name);
std::shared_ptr<MessagePort> lookupPortByName(const std::string& name);
}  // namespace ports

}  // namespace brelo
