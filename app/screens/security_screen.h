#pragma once
// The security screen ("Sécurité et clé de récupération"): on a first device it makes the
// account's crypto identity and shows its recovery key with the ways to put it away; on a new
// device it restores the identity with the key; on a connected device it says all is well,
// holds the app lock tile, and checks that the user still has the key.
//
// The typed key lives only in the key field (GTK overwrites the text an entry drops) and in
// short-lived copies wiped after use; the field is emptied once the key has served and when
// the screen goes. The created key is kept in memory while the screen shows it, then wiped.

#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>

#include <functional>
#include <optional>
#include <string>

#include "kit/screen.h"
#include "kit/task.h"
#include "screens/security_model.h"

namespace brelo {

class MatrixService;
class Vault;

class SecurityScreen : public kit::Screen {
 public:
  // The steps and their rules are the model's (security_model.h); the screen draws them.
  using _Step = SecurityModel::Step;

  // `vault` is the process-wide one unless given (tests), for the app lock tile.
  SecurityScreen(MatrixService& session, bool checkMode = false, bool mandatory = false, Vault* vault = nullptr);
  ~SecurityScreen() override;

  bool willPop() override;

  // State, for the tests.
  SecurityModel& model() { return _model; }
  _Step step() const { return _model.step(); }
  const std::optional<std::string>& error() const { return _model.error(); }
  bool busy() const { return _model.busy(); }
  bool stored() const { return _model.stored(); }
  bool hasCreatedKey() const { return _model.createdKey().has_value(); }
  Gtk::Entry& keyField() { return _keyField; }
  // The buttons of the current step (null when the step has none).
  Gtk::Button* mainButton() const { return _mainButton; }       // create, restore, check, retry
  Gtk::Button* laterButton() const { return _laterButton; }     // "Plus tard" in the title bar
  Gtk::Button* backButton() const { return _backButton; }
  Gtk::Button* doneButton() const { return _doneButton; }       // "Terminé"
  Gtk::Button* checkAgainButton() const { return _checkAgainButton; }
  Gtk::Button* copyButton() const { return _copyButton; }
  Gtk::Button* shareButton() const { return _shareButton; }
  Gtk::Button* pdfButton() const { return _pdfButton; }
  Gtk::Button* passwordButton() const { return _passwordButton; }
  Gtk::Button* welcomeButton() const { return _welcomeButton; }
  Gtk::CheckButton* storedBox() const { return _storedBox; }
  Gtk::Label* keyLabel() const { return _keyLabel; }

  kit::Task<void> _load();
  kit::Task<void> _create();
  kit::Task<void> _restore();
  kit::Task<void> _welcomeByOldPhone();
  kit::Task<void> _checkKey();
  kit::Task<void> _skip();

  // The welcome by another device (the new-device welcome screen's `askWelcome`): answers
  // whether this device was welcomed. While unset, the restore step offers only the key.
  static std::function<kit::Task<bool>(MatrixService&, Gtk::Widget&)> askWelcome;

 protected:
  std::unique_ptr<Gtk::Widget> build() override;

 private:
  std::unique_ptr<Gtk::Widget> _stepContent();
  Gtk::Button* _action(const std::string& text, const char* icon, std::function<void()> onClick);
  void _goCheck();
  void _clearField();
  std::string _userId() const;

  MatrixService& _session;
  Vault* _vault;
  SecurityModel _model;
  Gtk::Entry _keyField;

  Gtk::Button* _mainButton = nullptr;
  Gtk::Button* _laterButton = nullptr;
  Gtk::Button* _backButton = nullptr;
  Gtk::Button* _doneButton = nullptr;
  Gtk::Button* _checkAgainButton = nullptr;
  Gtk::Button* _copyButton = nullptr;
  Gtk::Button* _shareButton = nullptr;
  Gtk::Button* _pdfButton = nullptr;
  Gtk::Button* _passwordButton = nullptr;
  Gtk::Button* _welcomeButton = nullptr;
  Gtk::CheckButton* _storedBox = nullptr;
  Gtk::Label* _keyLabel = nullptr;
  kit::ListenerHandle _modelChanged;
};

}  // namespace brelo
