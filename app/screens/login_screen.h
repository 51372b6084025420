#pragma once
// The login screen: sign in to the application's homeserver, or create an account there with an
// invitation code. The root view shows it while the session is logged out and replaces it once a
// login or registration succeeds; the screen never navigates by itself.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <memory>

#include "screens/login_model.h"
#include "views/brelo_logo.h"
#include "views/pelsot_loader.h"

namespace brelo {

class MatrixService;
class InviteService;

// One text field with its label, optional helper line and error line.
struct LoginField {
  LoginField(const std::string& label, const char* icon, const std::string& helper = {});
  Gtk::Box box{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label label;
  Gtk::Entry entry;
  Gtk::Label helper;
  Gtk::Label error;
  void showError(const std::optional<std::string>& message);
};

class LoginScreen : public Gtk::Box {
 public:
  LoginScreen(LoginActions actions, kit::ValueNotifier<std::optional<std::string>>& pendingCode);
  // With the session and the invitation service.
  LoginScreen(MatrixService& session, InviteService& invites);
  ~LoginScreen() override;

  LoginModel& model() { return _model; }
  Gtk::Label& subtitle() { return _subtitle; }
  LoginField& user() { return _user; }
  LoginField& password() { return _password; }
  LoginField& confirmation() { return _confirmation; }
  LoginField& code() { return _code; }
  Gtk::Label& errorLabel() { return _errorLabel; }
  Gtk::Button& mainButton() { return _mainButton; }
  Gtk::Label& mainLabel() { return _mainLabel; }
  Gtk::Button& switchButton() { return _switchButton; }

 private:
  void _rebuild();
  void _submit();

  LoginModel _model;
  kit::ListenerHandle _listening;
  int _codeFillsSeen = 0;

  Gtk::ScrolledWindow _scroller;
  Gtk::Container* _limit = nullptr;  // holds the column, managed by the scroller
  Gtk::Box _column{Gtk::ORIENTATION_VERTICAL, 12};
  BreloLogo _logo{120};
  Gtk::Label _title;
  Gtk::Label _subtitle;
  LoginField _user;
  LoginField _password;
  LoginField _confirmation;
  LoginField _code;
  Gtk::Label _errorLabel;
  Gtk::Button _mainButton;
  Gtk::Box _mainContent{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Label _mainLabel;
  std::unique_ptr<PelsotLoader> _loader;
  Gtk::Button _switchButton;
};

}  // namespace brelo
