#pragma once
// The kinds of network this machine is connected through, as NetworkManager tells them over the
// system bus: the type of each active connection.

#include <stdexcept>
#include <string>
#include <vector>

#include "kit/task.h"

namespace brelo {

enum class NetworkKind { wifi, ethernet, mobile, other };

// NetworkManager's connection type ("802-11-wireless", "802-3-ethernet", "gsm"…) as a kind.
NetworkKind networkKindOf(const std::string& connectionType);

// The kinds of the active connections (none when nothing is connected). Throws NetworkKindsError
// when the question cannot be answered: no system bus, no NetworkManager on it, or an answer of
// another shape.
kit::Task<std::vector<NetworkKind>> currentNetworkKinds();

// Whether the kinds include Wi-Fi or wired Ethernet.
bool includesWifiOrEthernet(const std::vector<NetworkKind>& kinds);

class NetworkKindsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace brelo
