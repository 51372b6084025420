/*
 * Drives the login form: a submission is validated, marks the model busy, and hands the account
 * work to a task that outlives the model. The outcome comes back as an optional error text, and
 * listeners are told at each change. A pending invitation code enters by another path, switching
 * the form to registration and raising a counter.
 */
#include "screens/login_model.h"

#include <glib.h>

#include "kit/completer.h"
#include "l10n/tr.h"
#include "platform/logger.h"
#include "services/session/auth_error.h"

namespace brelo {

namespace {

std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Characters, not bytes.
std::size_t length(const std::string& s) {
  // Text that isn't valid UTF-8 is measured in bytes instead. Otherwise "éééé" counts as 4
  // characters although it takes 8 bytes.
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s.size();
  return static_cast<std::size_t>(g_utf8_strlen(s.data(), static_cast<gssize>(s.size())));
}

// Overwrites a password before its memory goes back to the allocator.
void wipe(std::string& secret) {
  // The volatile pointer keeps the compiler from dropping these writes. They come before the
  // clear, which sets the size to zero and would leave the loop nothing to do.
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

}  // namespace

LoginModel::LoginModel(LoginActions actions, kit::ValueNotifier<std::optional<std::string>>& pendingCode)
    : _actions(std::move(actions)), _pendingCode(pendingCode) {
  // The listener covers codes that arrive later; the direct call after it takes one that was
  // already waiting.
  _pendingListener = _pendingCode.addListener([this] { _takePendingCode(); });
  _takePendingCode();
}

LoginModel::~LoginModel() { _scope.end(); }

void LoginModel::_takePendingCode() {
  if (!_pendingCode.value()) return;
  std::string code = *_pendingCode.value();
  // The code is copied before this clears the shared value. Should clearing call the listener
  // again, the test at the top ends that call.
  _pendingCode.set(std::nullopt);
  _registration = true;
  _filledCode = code;
  ++_codeFills;
  _error.reset();
  // The code itself never reaches the log.
  logInfo("[Invitation] Code d'invitation reçu : formulaire d'inscription rempli");
  notifyListeners();
}

LoginFieldErrors LoginModel::validate(const LoginForm& form) const {
  LoginFieldErrors errors;
  if (trimmed(form.user).empty()) errors.user = tr("Indique ton identifiant");
  // The password isn't trimmed, so spaces count. The minimum of 8 holds for registration only;
  // login takes any password that isn't empty.
  if (form.password.empty())
    errors.password = tr("Indique ton mot de passe");
  else if (_registration && length(form.password) < 8)
    errors.password = tr("Au moins 8 caractères");
  if (_registration) {
    if (form.confirmation != form.password) errors.confirmation = tr("Les mots de passe ne correspondent pas");
    if (trimmed(form.code).empty()) errors.code = tr("Indique ton code d’invitation");
  }
  return errors;
}

void LoginModel::submit(LoginForm form) {
  if (_busy) return;
  _fieldErrors = validate(form);
  if (_fieldErrors.any()) {
    wipe(form.password);
    wipe(form.confirmation);
    notifyListeners();
    return;
  }
  // Set before the task starts, so a second submission returns at the first line.
  _busy = true;
  _error.reset();
  notifyListeners();
  _scope.spawn(_run(std::move(form)), "connexion");
}

kit::Task<void> LoginModel::_run(LoginForm form) {
  // The work belongs to the session, not to the screen: a successful login replaces the screen
  // while the registration still records its code. The screen only waits for the outcome.
  kit::Completer<std::optional<std::string>> outcome;
  // The task holds copies of everything it needs and never touches the model, which may be gone
  // before it ends.
  kit::spawn(
      [actions = _actions, form = std::move(form), registration = _registration,
       outcome]() mutable -> kit::Task<void> {
        std::optional<std::string> failure;
        try {
          if (registration) {
            co_await actions.registerAccount(form.user, form.password, form.code);
            // Reached only when the account was created, since a failed registration throws past
            // it.
            if (actions.rememberRing) co_await actions.rememberRing(form.code);
          } else {
            co_await actions.login(form.user, form.password);
          }
        } catch (const AuthError& e) {
          failure = e.message();
        } catch (const kit::Cancelled&) {
          failure = tr("Erreur inattendue : {e}", {{"e", "cancelled"}});
        } catch (const std::exception& e) {
          failure = tr("Erreur inattendue : {e}", {{"e", e.what()}});
        } catch (...) {
          failure = tr("Erreur inattendue : {e}", {{"e", "?"}});
        }
        // Wiped on success and failure alike, before the outcome wakes the waiting side.
        wipe(form.password);
        wipe(form.confirmation);
        outcome.complete(failure);
      },
      "connexion");
  std::optional<std::string> failure = co_await outcome.wait();
  _error = failure;
  _busy = false;
  notifyListeners();
}

void LoginModel::switchMode() {
  if (_busy) return;
  _registration = !_registration;
  _error.reset();
  _fieldErrors = {};
  notifyListeners();
}

void LoginModel::togglePasswordHidden() {
  _passwordHidden = !_passwordHidden;
  notifyListeners();
}

}  // namespace brelo
