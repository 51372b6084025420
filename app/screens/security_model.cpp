/*
 * Walks the security page through its steps by waiting on the backend's calls and telling the
 * listeners when the state has changed. load() chooses the starting step, create() leads to the
 * shown key, restore() and check() lead to done, and welcome() goes back through load(). The
 * actions raise _busy and clear the old error before they wait, so the page can block its buttons
 * meanwhile.
 */
#include "screens/security_model.h"

#include <utility>

#include "kit/errors.h"
#include "l10n/tr.h"
#include "matrix/log.h"
#include "platform/sealed_blob.h"
#include "services/keys/recovery_key_helper.h"
#include "services/session/auth_error.h"

namespace brelo {

using sealed::wipe;

namespace {

// Text made only of white space gives an empty string. For " ab " the first kept index is 1 and
// the last is 2, so 2 characters are taken.
std::string trimmedText(const std::string& text) {
  const char* white = " \t\r\n\f\v";
  auto first = text.find_first_not_of(white);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(white) - first + 1);
}

}  // namespace

// The closures keep a reference to the session, which must therefore outlive the model built on
// them.
SecurityModel::Backend SecurityModel::backendOf(MatrixService& session) {
  Backend b;
  b.cryptoState = [&session] { return session.cryptoState(); };
  b.createKey = [&session] { return session.createRecoveryKey(); };
  b.restore = [&session](std::string key) { return session.restoreWithRecoveryKey(std::move(key)); };
  b.checkKey = [&session](std::string key) { return RecoveryKeyHelper::check(session, std::move(key)); };
  b.markCreated = [] { return RecoveryKeyHelper::markCreated(); };
  b.markChecked = [] { return RecoveryKeyHelper::markChecked(); };
  return b;
}

SecurityModel::SecurityModel(Backend backend, bool checkMode, bool mandatory)
    : _backend(std::move(backend)), _checkMode(checkMode), _mandatory(mandatory) {}

SecurityModel::~SecurityModel() {
  forgetCreatedKey();
  _life.end();
}

void SecurityModel::forgetCreatedKey() {
  // Wiped before the reset, which would free the memory without overwriting it.
  if (_createdKey) wipe(*_createdKey);
  _createdKey.reset();
}

void SecurityModel::setStored(bool stored) {
  // Told by the box the user ticks: the page is not built again under its click.
  _stored = stored;
}

void SecurityModel::goCheck() {
  _error.reset();
  _step = Step::check;
  changed();
}

kit::Task<void> SecurityModel::load() {
  _step = Step::loading;
  _error.reset();
  changed();
  auto state = co_await kit::attempt(_backend.cryptoState());
  if (!state) {
    _error = tr("Impossible de lire l’état du chiffrement : {e}", {{"e", kit::errorText(state.failure())}});
    _step = Step::error;
  } else if (state->connected) {
    // Being connected is looked at first; `initialized` only decides between restoring an existing
    // identity and creating one.
    _step = _checkMode ? Step::check : Step::done;
  } else {
    _step = state->initialized ? Step::restore : Step::create;
  }
  changed();
}

kit::Task<void> SecurityModel::create() {
  _busy = true;
  _error.reset();
  changed();
  auto key = co_await kit::attempt(_backend.createKey());
  if (key) {
    // The identity now stands on this key: it is shown whatever happens to the reminder's
    // settings, or the user would never see it.
    auto noted = co_await kit::attempt(_backend.markCreated());
    if (!noted)
      matrix::log(matrix::LogLevel::Warning, "[Clés] Date de la clé non enregistrée : " + kit::errorText(noted.failure()));
    // A key from an earlier call is wiped here, before the new one takes its place.
    forgetCreatedKey();
    _createdKey = std::move(*key);
    wipe(*key);
    // An earlier tick concerned another key, so the user has to confirm this one anew.
    _stored = false;
    _step = Step::showKey;
  } else {
    // The step is left alone: the page stays where it was, with the error, and the user can try
    // again.
    _error = tr("La clé n’a pas pu être créée : {e}", {{"e", kit::errorText(key.failure())}});
  }
  _busy = false;
  changed();
}

kit::Task<bool> SecurityModel::restore(std::string typed) {
  // Trimming only serves this test; the backend receives the text as typed.
  if (trimmedText(typed).empty()) {
    wipe(typed);
    _error = tr("Saisis ta clé de récupération.");
    changed();
    co_return false;
  }
  _busy = true;
  _error.reset();
  changed();
  std::exception_ptr other;
  bool restored = false;
  try {
    co_await _backend.restore(typed);
    restored = true;
  } catch (const kit::Cancelled&) {
    wipe(typed);
    throw;
  } catch (const AuthError& e) {
    _error = e.message();
  } catch (...) {
    // Kept until the key is wiped, _busy lowered and the page told; only then is it thrown again.
    other = std::current_exception();
  }
  wipe(typed);
  if (restored) {
    auto noted = co_await kit::attempt(_backend.markChecked());
    // The identity is open even if the reminder could not be noted, so the step still becomes done
    // and the caller gets the exception afterwards.
    if (!noted) other = noted.failure();
    _step = Step::done;
  }
  _busy = false;
  changed();
  if (other) std::rethrow_exception(other);
  co_return restored;
}

kit::Task<void> SecurityModel::welcome(std::function<kit::Task<bool>()> ask) {
  _busy = true;
  _error.reset();
  changed();
  auto welcomed = co_await kit::attempt(ask());
  _busy = false;
  if (!welcomed) _error = tr("Accueil impossible : {e}", {{"e", kit::errorText(welcomed.failure())}});
  changed();
  // Reloads only on a "true" answer; a refusal leaves the current step without an error.
  if (welcomed && *welcomed) co_await load();
}

kit::Task<bool> SecurityModel::check(std::string typed) {
  _busy = true;
  _error.reset();
  changed();
  bool right = co_await _backend.checkKey(typed);
  wipe(typed);
  if (right) {
    auto noted = co_await kit::attempt(_backend.markChecked());
    _step = Step::done;
    _busy = false;
    changed();
    // Thrown after the step became done, so a caller must look at step() as well as at the
    // outcome.
    if (!noted) std::rethrow_exception(noted.failure());
    co_return true;
  }
  _error = tr("Ce n’est pas la bonne clé. Si tu ne la retrouves pas, garde bien ce téléphone : c’est lui qui pourra "
              "accueillir ton prochain téléphone.");
  _busy = false;
  changed();
  co_return false;
}

}  // namespace brelo
