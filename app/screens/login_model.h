#pragma once
// The state and rules of the login screen, without widgets: the two modes, validation of the
// fields (only when the form is submitted), one submission at a time, the error text, and the
// invitation code taken from the invitation service whenever one is pending.

#include <functional>
#include <optional>
#include <string>

#include "kit/notifier.h"
#include "kit/task.h"
#include "kit/task_scope.h"

namespace brelo {

struct LoginForm {
  std::string user;
  std::string password;
  std::string confirmation;
  std::string code;
};

// The message under each field, or none.
struct LoginFieldErrors {
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> confirmation;
  std::optional<std::string> code;
  bool any() const { return user || password || confirmation || code; }
};

// What a submission does; each throws AuthError with the user's text.
struct LoginActions {
  std::function<kit::Task<void>(std::string user, std::string password)> login;
  std::function<kit::Task<void>(std::string user, std::string password, std::string code)> registerAccount;
  std::function<kit::Task<void>(std::string code)> rememberRing;
};

class LoginModel : public kit::ChangeNotifier {
 public:
  LoginModel(LoginActions actions, kit::ValueNotifier<std::optional<std::string>>& pendingCode);
  ~LoginModel() override;

  bool registration() const { return _registration; }
  bool busy() const { return _busy; }
  bool passwordHidden() const { return _passwordHidden; }
  const std::optional<std::string>& error() const { return _error; }
  const LoginFieldErrors& fieldErrors() const { return _fieldErrors; }
  // The code the screen puts into its field; `codeFills` grows with each new one.
  const std::string& filledCode() const { return _filledCode; }
  int codeFills() const { return _codeFills; }

  LoginFieldErrors validate(const LoginForm& form) const;
  // Validates; with every field right, starts the login or the registration.
  void submit(LoginForm form);
  // Switches the mode and clears the error text; nothing while busy.
  void switchMode();
  void togglePasswordHidden();

 private:
  void _takePendingCode();
  kit::Task<void> _run(LoginForm form);

  LoginActions _actions;
  kit::ValueNotifier<std::optional<std::string>>& _pendingCode;
  kit::ListenerHandle _pendingListener;
  bool _registration = false;
  bool _busy = false;
  bool _passwordHidden = true;
  std::optional<std::string> _error;
  LoginFieldErrors _fieldErrors;
  std::string _filledCode;
  int _codeFills = 0;
  kit::TaskScope _scope;  // last
};

}  // namespace brelo
