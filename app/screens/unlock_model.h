#pragma once
// The state and rules of the unlock screen, without widgets: busy flag, error text, and the
// one attempt at a time.

#include <functional>
#include <optional>
#include <string>

#include "kit/notifier.h"
#include "kit/task.h"
#include "kit/task_scope.h"

namespace brelo {

class UnlockModel : public kit::ChangeNotifier {
 public:
  using OpenWithPassphrase = std::function<kit::Task<bool>(std::string passphrase)>;

  UnlockModel(OpenWithPassphrase open, std::function<void()> unlocked);
  ~UnlockModel() override;

  bool busy() const { return _busy; }
  const std::optional<std::string>& error() const { return _error; }
  // Grows each time the field must be emptied (after a wrong passphrase).
  int clearedField() const { return _clearedField; }

  // Starts an attempt; nothing while busy or for an empty text. The key derivation runs on a
  // worker; a wrong passphrase leaves the error "Phrase de passe incorrecte" and an empty field,
  // the right one calls the unlock callback and stays busy until the start-up moves on.
  void submit(std::string passphrase);

 private:
  kit::Task<void> _attempt(std::string passphrase);

  OpenWithPassphrase _open;
  std::function<void()> _unlocked;
  bool _busy = false;
  std::optional<std::string> _error;
  int _clearedField = 0;
  kit::TaskScope _tasks;  // last: an attempt ends with the screen, before the state it writes
};

}  // namespace brelo
