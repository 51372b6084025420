#pragma once
// The update screen ("Mises à jour"): the installed version, the new stable release with its
// notes and the "Mettre à jour" button, the download's progress, the test release (installed
// after a confirmation), and a new check on demand.

#include <gtkmm/button.h>
#include <gtkmm/progressbar.h>

#include <optional>
#include <string>

#include "kit/screen.h"
#include "services/update/update_service.h"

namespace brelo {

class UpdateScreen : public kit::Screen {
 public:
  // The process-wide service unless given (tests).
  explicit UpdateScreen(UpdateService* service = nullptr);
  ~UpdateScreen() override;

  // State, for the tests.
  const std::optional<AppRelease>& stable() const { return _stable; }
  const std::optional<AppRelease>& testRelease() const { return _test; }
  bool checking() const { return _checking; }
  bool checked() const { return _checked; }
  bool installing() const { return _installing; }
  const std::optional<double>& progress() const { return _progress; }
  const std::optional<std::string>& error() const { return _error; }
  Gtk::Button* updateButton() const { return _updateButton; }
  Gtk::Button* testButton() const { return _testButton; }
  Gtk::Button* checkButton() const { return _checkButton; }

  kit::Task<void> _check();
  kit::Task<void> _install(AppRelease release);
  kit::Task<void> _installTest();

 protected:
  std::unique_ptr<Gtk::Widget> build() override;

 private:
  std::unique_ptr<Gtk::Widget> _progressView();
  void _setProgress(double fraction);

  UpdateService& _service;
  std::optional<std::string> _installed;
  std::optional<AppRelease> _stable;
  std::optional<AppRelease> _test;
  bool _checking = false;
  bool _checked = false;
  std::optional<double> _progress;
  bool _installing = false;
  std::optional<std::string> _error;

  Gtk::Button* _updateButton = nullptr;
  Gtk::Button* _testButton = nullptr;
  Gtk::Button* _checkButton = nullptr;
  Gtk::ProgressBar* _bar = nullptr;
  sigc::connection _pulse;
};

}  // namespace brelo
