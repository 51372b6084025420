#pragma once
// DesktopStartup: the desktop side of the start-up and of the end of the program.
//
// - `prepare` sets the window up, opens the vault (asking for the passphrase on the unlock
//   screen in passphrase mode), installs the sealed settings and cleans the temporary files.
// - `showWindow` brings the window to the front (urgent: above everything for half a second).
// - `quit` is the one way the program ends: the quit hook (hang up every call), the settings
//   writes in flight, the temporary files, the tray icon, then the window. It is one shared operation: asking again while
//   quitting does nothing.
//
// The window and tray operations go through `DesktopShell`, which the GTK start-up provides
// and tests replace.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/task.h"

namespace brelo {

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // Waits until the window can be shown, then leaves full screen, unmaximises, restores and
  // applies size, centring, minimum size and title; shows and focuses it.
  virtual kit::Task<void> setUpWindow() = 0;
  virtual bool isMinimised() = 0;
  virtual void restore() = 0;
  virtual void show() = 0;
  virtual void setAlwaysOnTop(bool onTop) = 0;
  virtual void focus() = 0;
  // The close button only asks `onCloseRequest` (which hides) while closing is prevented.
  virtual void preventClose(std::function<void()> onCloseRequest) = 0;
  virtual kit::Task<void> allowClose() = 0;
  virtual kit::Task<void> removeTray() = 0;
  virtual kit::Task<void> destroyWindow() = 0;
};

// What `prepare` needs besides the window: each an operation of its own service.
struct PrepareSteps {
  std::function<kit::Task<bool>()> openVaultWithSystem;  // false: passphrase mode
  // Shows the unlock screen as the whole view; the screen calls `unlocked` once the vault is open.
  std::function<void(std::function<void()> unlocked)> showUnlock;
  // Sets the current language ("fr" or "en") before the settings can be read.
  std::function<void(const std::string& language)> setLanguage;
  std::function<kit::Task<void>()> installSettings;  // may be empty while settings do not exist
  // When the desktop's secret store fails (SecretStoreError) on the first run (`isFirstRun`:
  // no vault yet), the start-up offers the passphrase mode instead of failing: the store's
  // error goes to the technical log, and `showPassphraseStart` shows its screen as the whole
  // view, which calls `opened` once the vault is open. Unset, or on a later run (the key is
  // in the store that fails), the error reaches the caller.
  std::function<bool()> isFirstRun;
  std::function<void(std::function<void()> opened)> showPassphraseStart;
};

class DesktopStartup {
 public:
  static DesktopStartup& instance();

  // The shell of the running program (borrowed; lives as long as the window).
  void setShell(DesktopShell* shell) { _shell = shell; }
  DesktopShell* shell() const { return _shell; }
  // Where the temporary files live; the private per-user folder unless set (tests).
  void setTemporaryFolder(std::optional<std::filesystem::path> folder) { _temporaryFolder = std::move(folder); }

  // Run first by `quit`; set by the start-up to the call service's hang-up of every call.
  std::function<kit::Task<void>()> beforeQuit;

  kit::Task<void> prepare(PrepareSteps steps);
  kit::Task<void> showWindow(bool urgent = false);
  kit::Task<void> quit();
  bool quitting() const { return _quitting; }

  // Removes what earlier work left in the temporary folder; never fails.
  void cleanTemporaryFiles();

  // Forgets the shell, the hook and the quitting state (tests).
  void resetForTests();

 private:
  DesktopShell* _shell = nullptr;
  std::optional<std::filesystem::path> _temporaryFolder;
  bool _quitting = false;
};

}  // namespace brelo
