#include "screens/unlock_model.h"

#include "l10n/tr.h"

namespace brelo {

UnlockModel::UnlockModel(OpenWithPassphrase open, std::function<void()> unlocked)
    : _open(std::move(open)), _unlocked(std::move(unlocked)) {}

UnlockModel::~UnlockModel() = default;

void UnlockModel::submit(std::string passphrase) {
  if (_busy || passphrase.empty()) return;
  _busy = true;
  _error.reset();
  notifyListeners();
  _tasks.spawn(_attempt(std::move(passphrase)), "déverrouillage");
}

// In the model's scope: when the screen goes during the key derivation, the attempt goes with
// it and nothing below runs.
kit::Task<void> UnlockModel::_attempt(std::string passphrase) {
  bool opened = false;
  std::optional<std::string> failure;
  try {
    opened = co_await _open(std::move(passphrase));
  } catch (const kit::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    // An unreadable vault description: say so instead of staying busy for ever.
    failure = error.what();
  }
  if (opened) {
    _unlocked();
    co_return;
  }
  _busy = false;
  _error = failure ? *failure : tr("Phrase de passe incorrecte");
  if (!failure) ++_clearedField;
  notifyListeners();
}

}  // namespace brelo
