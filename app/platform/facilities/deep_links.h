#pragma once
// The desktop's links of the application's own URI scheme ("levarlette:…"), as the runner hands
// them over: the link a program was started with, and every link opened while it runs (the
// single-instance runner passes a second start's links to the running one). Links that arrive
// before anyone listens are kept and given to the first listener. Main thread only.

#include <functional>
#include <string>
#include <vector>

#include "kit/listeners.h"

namespace brelo::facilities {

using LinkSubscription = kit::ListenerHandle;

class DeepLinks {
 public:
  static DeepLinks& instance();

  [[nodiscard]] LinkSubscription listen(std::function<void(const std::string&)> listener);
  void deliver(const std::string& link);

 private:
  kit::ListenerRegistry<const std::string&> _listeners;
  std::vector<std::string> _waiting;
};

// True for a command-line argument that is a link of the application's scheme.
bool isApplicationLink(const std::string& argument);

}  // namespace brelo::facilities
