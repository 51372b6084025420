#include "startup/desktop_startup.h"

#include "kit/services.h"
#include <glib.h>

#include <chrono>
#include <stdexcept>

#include "kit/clock.h"
#include "kit/completer.h"
#include "l10n/langue.h"
#include "platform/encrypted_prefs.h"
#include "platform/logger.h"
#include "platform/secret_store.h"
#include "startup/temporary_files.h"

namespace brelo {

DesktopStartup& DesktopStartup::instance() {
  return kit::serviceOr<DesktopStartup>([]() -> DesktopStartup& {
    static DesktopStartup startup;
    return startup;
  });
}

void DesktopStartup::resetForTests() {
  _shell = nullptr;
  _temporaryFolder.reset();
  _quitting = false;
  beforeQuit = nullptr;
}

void DesktopStartup::cleanTemporaryFiles() {
  if (_temporaryFolder) {
    brelo::cleanTemporaryFiles(*_temporaryFolder);
  } else {
    brelo::cleanTemporaryFiles();
  }
}

kit::Task<void> DesktopStartup::prepare(PrepareSteps steps) {
  if (!_shell) throw std::logic_error("DesktopStartup sans fenêtre");
  co_await _shell->setUpWindow();
  bool open = false;
  bool storeFailed = false;
  try {
    open = co_await steps.openVaultWithSystem();
  } catch (const SecretStoreError& e) {
    if (!steps.showPassphraseStart || !steps.isFirstRun || !steps.isFirstRun()) throw;
    logWarning("[Coffre] Trousseau du système indisponible, phrase de passe proposée", e.what());
    storeFailed = true;
  }
  if (storeFailed) {
    if (steps.setLanguage) steps.setLanguage(Langue::fromSystemLocale());
    kit::Completer<void> opened;
    steps.showPassphraseStart([opened]() mutable { opened.complete(); });
    co_await opened.wait();
  } else if (!open) {
    // Passphrase mode: the language setting is sealed too, so the unlock screen speaks the
    // system's language.
    if (steps.setLanguage) steps.setLanguage(Langue::fromSystemLocale());
    kit::Completer<void> unlocked;
    steps.showUnlock([unlocked]() mutable { unlocked.complete(); });
    co_await unlocked.wait();
  }
  if (steps.installSettings) co_await steps.installSettings();
  cleanTemporaryFiles();
}

kit::Task<void> DesktopStartup::showWindow(bool urgent) {
  if (!_shell) co_return;
  DesktopShell* shell = _shell;
  if (shell->isMinimised()) shell->restore();
  shell->show();
  if (urgent) {
    shell->setAlwaysOnTop(true);
    shell->focus();
    co_await kit::sleepFor(std::chrono::milliseconds(500));
    if (_shell != shell) co_return;  // the window went away meanwhile
    shell->setAlwaysOnTop(false);
  }
  shell->focus();
}

kit::Task<void> DesktopStartup::quit() {
  // One quit at a time: a second "Quitter" while quitting does nothing.
  if (_quitting) co_return;
  _quitting = true;
  if (beforeQuit) {
    try {
      co_await beforeQuit();
    } catch (const std::exception& error) {
      g_message("Quitter : raccrochage en échec : %s", error.what());
    } catch (...) {
      g_message("Quitter : raccrochage en échec");
    }
  }
  // Settings changed until now (the hang-up's included) reach the disk before the program ends:
  // writes not begun by then would be dropped, and one cut short would leave its temporary file.
  if (EncryptedPrefs::isInstalled()) co_await EncryptedPrefs::instance().flush();
  cleanTemporaryFiles();
  if (_shell) {
    DesktopShell* shell = _shell;
    co_await shell->removeTray();
    co_await shell->allowClose();
    co_await shell->destroyWindow();
  }
}

}  // namespace brelo
