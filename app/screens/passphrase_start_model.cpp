/*
 * Checks a passphrase typed twice and runs the vault's creation under it as a task. submit()
 * either leaves an error text or sets the busy flag and spawns _create(), which reports success
 * through the callback or clears the flag and leaves an error. Listeners are told after a submit
 * that was not ignored and after a failure.
 */
#include "screens/passphrase_start_model.h"

#include "l10n/tr.h"
#include "platform/logger.h"
#include "platform/sealed_blob.h"

namespace brelo {

namespace {

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is 0xC3 0xA9 and counts
// once, so "éééé" is 4 characters, not 8.
std::size_t characters(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace

PassphraseStartModel::PassphraseStartModel(Create create, std::function<void()> opened, std::function<void()> quit)
    : _createVault(std::move(create)), _opened(std::move(opened)), _quit(std::move(quit)) {}

PassphraseStartModel::~PassphraseStartModel() = default;

void PassphraseStartModel::submit(std::string passphrase, std::string again) {
  if (_busy) return;
  if (characters(passphrase) < kMinimumLength) {
    _error = tr("Trop courte : au moins 8 caractères.");
  } else if (passphrase != again) {
    _error = tr("Les deux phrases ne sont pas identiques.");
  } else {
    // Set before the spawn, so a second submit returns at the top until a failure clears the flag.
    _busy = true;
    _error.reset();
    _tasks.spawn(_create(std::move(passphrase)), "phrase de passe");
  }
  sealed::wipe(again);
  notifyListeners();
}

void PassphraseStartModel::quit() {
  if (_quit) _quit();
}

kit::Task<void> PassphraseStartModel::_create(std::string passphrase) {
  std::optional<std::string> failure;
  try {
    co_await _createVault(std::move(passphrase));
  } catch (const kit::Cancelled&) {
    // A cancelled creation is no failure: it leaves no log line and no error text.
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure) {
    _opened();
    co_return;
  }
  logWarning("[Coffre] Phrase de passe non enregistrée", *failure);
  _busy = false;
  _error = tr("La phrase de passe n’a pas pu être enregistrée. Réessaie.");
  notifyListeners();
}

}  // namespace brelo
