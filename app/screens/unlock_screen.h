#pragma once
// The passphrase screen shown instead of the application while the vault waits for its
// passphrase.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>

#include "screens/unlock_model.h"
#include "theme/pelsot_theme.h"
#include "views/max_width_column.h"

namespace brelo {

class UnlockScreen : public Gtk::Box {
 public:
  UnlockScreen(UnlockModel::OpenWithPassphrase open, std::function<void()> unlocked);

  UnlockModel& model() { return _model; }
  Gtk::Entry& field() { return _field; }
  Gtk::Button& button() { return _button; }
  Gtk::Label& errorLabel() { return _errorLabel; }

 private:
  void _rebuild();
  void _submit();

  // owned
  ThemeAnimation _themeAnimation{*this};  // theme changes run over 200 ms while it is shown
  UnlockModel _model;
  kit::ListenerHandle _listening;
  int _clearedSeen = 0;
  // template widgets
  MaxWidthColumn _column{360};
  Gtk::Label _dove;
  Gtk::Label _title;
  Gtk::Label _fieldLabel;
  Gtk::Entry _field;
  Gtk::Label _errorLabel;
  Gtk::Button _button;
  Gtk::Box _buttonContent{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Label _buttonLabel;
  Gtk::Spinner _spinner;
};

}  // namespace brelo
