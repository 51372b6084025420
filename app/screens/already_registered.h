#pragma once
// What an invitation link does for a user who already has an account: a dialog saying there
// is nothing to do, shown once, after which the pending invitation code is cleared.

#include <gtkmm/widget.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/notifier.h"

namespace brelo {

// The dialog's content: title, text and "OK".
std::unique_ptr<Gtk::Widget> alreadyRegisteredDialog();

// The listener on the invitation service's pending code. Nothing while the code is none or the
// client is logged out (the login screen uses the code then). While the root navigator is not
// there yet, it tries again after the next frame.
class AlreadyRegistered {
 public:
  AlreadyRegistered(kit::ValueNotifier<std::optional<std::string>>& pendingCode, std::function<bool()> loggedIn);
  ~AlreadyRegistered();

  // Runs the listener once (also what a change of the code does).
  void check();

 private:
  kit::ValueNotifier<std::optional<std::string>>& _pendingCode;
  std::function<bool()> _loggedIn;
  kit::ListenerHandle _listening;
  unsigned _retry = 0;
};

}  // namespace brelo
