#pragma once
// The first run on a desktop whose secret store cannot hold the vault's key, without widgets:
// the passphrase chosen twice, its rules, and the one creation at a time.

#include <functional>
#include <optional>
#include <string>

#include "kit/notifier.h"
#include "kit/task.h"
#include "kit/task_scope.h"

namespace brelo {

class PassphraseStartModel : public kit::ChangeNotifier {
 public:
  static constexpr std::size_t kMinimumLength = 8;  // characters, not bytes
  using Create = std::function<kit::Task<void>(std::string passphrase)>;

  PassphraseStartModel(Create create, std::function<void()> opened, std::function<void()> quit);
  ~PassphraseStartModel() override;

  bool busy() const { return _busy; }
  const std::optional<std::string>& error() const { return _error; }

  // Checks the two texts (long enough, the same), then creates the vault under the passphrase
  // on a worker and calls `opened`; a failure is logged and leaves a short error. Nothing
  // while busy.
  void submit(std::string passphrase, std::string again);
  void quit();

 private:
  kit::Task<void> _create(std::string passphrase);

  Create _createVault;
  std::function<void()> _opened;
  std::function<void()> _quit;
  bool _busy = false;
  std::optional<std::string> _error;
  kit::TaskScope _tasks;  // last: a creation ends with the screen, before the state it writes
};

}  // namespace brelo
