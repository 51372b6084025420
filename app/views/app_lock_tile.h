#pragma once
// The app lock tile: switches the vault between the desktop's secret store ("systeme") and a
// passphrase asked at every start ("phrase"), and changes the passphrase. Shown in the security
// screen's done view.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/frame.h>
#include <gtkmm/label.h>
#include <gtkmm/switch.h>

#include <optional>
#include <string>

#include "kit/task.h"
#include "kit/task_scope.h"

namespace brelo {

class Vault;

class AppLockTile : public Gtk::Frame {
 public:
  // `vault` is the process-wide one unless given (tests).
  explicit AppLockTile(Vault* vault = nullptr);

  std::optional<bool> locked() const { return _locked; }
  bool busy() const { return _busy; }
  Gtk::Switch& lockSwitch() { return _switch; }
  Gtk::Button& changeButton() { return _changeButton; }

  kit::Task<std::optional<std::string>> _askNew();
  kit::Task<void> _toggle(bool on);
  kit::Task<void> _change();

 private:
  void _startToggle(bool on);
  void _refresh();
  void _snack(const std::string& text);

  Vault& _vault;
  std::optional<bool> _locked;
  bool _busy = false;
  bool _updating = false;  // the switch is being set from the state, not by the user

  Gtk::Box _column{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Box _switchLine{Gtk::ORIENTATION_HORIZONTAL, 12};
  Gtk::Label _lockIcon;
  Gtk::Box _texts{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label _title;
  Gtk::Label _subtitle;
  Gtk::Switch _switch;
  Gtk::Button _changeButton;
  kit::TaskScope _scope;  // last: its steps go before the widgets they touch
};

}  // namespace brelo
