#pragma once
// Shown on the first run when the desktop's secret store cannot hold the vault's key: the way
// in is the passphrase mode, chosen here (or "Quitter"). The store's own error is in the
// technical log, not on screen.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>

#include "screens/passphrase_start_model.h"
#include "views/max_width_column.h"

namespace brelo {

class PassphraseStartScreen : public Gtk::Box {
 public:
  PassphraseStartScreen(PassphraseStartModel::Create create, std::function<void()> opened,
                        std::function<void()> quit);

  PassphraseStartModel& model() { return _model; }
  Gtk::Entry& field() { return _field; }
  Gtk::Entry& againField() { return _again; }
  Gtk::Button& button() { return _button; }
  Gtk::Button& quitButton() { return _quit; }
  Gtk::Label& errorLabel() { return _errorLabel; }

 private:
  void _rebuild();
  void _submit();

  PassphraseStartModel _model;
  kit::ListenerHandle _listening;
  MaxWidthColumn _column{400};
  Gtk::Label _title;
  Gtk::Label _body;
  Gtk::Label _fieldLabel;
  Gtk::Entry _field;
  Gtk::Label _helper;
  Gtk::Label _againLabel;
  Gtk::Entry _again;
  Gtk::Label _errorLabel;
  Gtk::Button _button;
  Gtk::Box _buttonContent{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Label _buttonLabel;
  Gtk::Spinner _spinner;
  Gtk::Button _quit;
};

}  // namespace brelo
