#pragma once
// The security screen's steps without widgets: loading the account's crypto state, then making
// the identity and its recovery key (a first device), restoring it with the key (a new device),
// or saying all is well and checking that the user still has the key (a connected device).
//
// The model keeps the created key while it is shown and wipes it when it is forgotten or goes;
// a typed key is only borrowed for the call and wiped by it.

#include <functional>
#include <optional>
#include <string>

#include "kit/alive.h"
#include "kit/notifier.h"
#include "kit/task.h"
#include "services/session/matrix_service.h"

namespace brelo {

class SecurityModel : public kit::ChangeNotifier, public kit::Owner {
 public:
  enum class Step { loading, create, showKey, restore, done, check, error };

  // What the steps ask of the session and of the key's reminder.
  struct Backend {
    std::function<kit::Task<MatrixService::CryptoState>()> cryptoState;
    std::function<kit::Task<std::string>()> createKey;
    // Throws AuthError, whose text is the user's, when the key does not open the identity.
    std::function<kit::Task<void>(std::string key)> restore;
    std::function<kit::Task<bool>(std::string key)> checkKey;
    std::function<kit::Task<void>()> markCreated;
    std::function<kit::Task<void>()> markChecked;
  };
  // The session's own.
  static Backend backendOf(MatrixService& session);

  // `checkMode`: a connected device goes to the key's check rather than to "done". `mandatory`:
  // the user may leave only once done (else through the skip dialog).
  SecurityModel(Backend backend, bool checkMode, bool mandatory);
  ~SecurityModel() override;

  Step step() const { return _step; }
  const std::optional<std::string>& error() const { return _error; }
  bool busy() const { return _busy; }
  bool stored() const { return _stored; }
  const std::optional<std::string>& createdKey() const { return _createdKey; }
  bool mandatory() const { return _mandatory; }
  // Leaving is allowed; otherwise the screen stays (and may offer to skip).
  bool mayLeave() const { return !_mandatory || _step == Step::done; }
  // "Plus tard" (the skip dialog) is offered: a mandatory screen at a step the user can skip.
  bool offersSkip() const {
    return _mandatory && (_step == Step::create || _step == Step::restore || _step == Step::error);
  }

  kit::Task<void> load();
  kit::Task<void> create();
  // True when the key opened the identity (the field can be emptied).
  kit::Task<bool> restore(std::string typed);
  // True when it is the account's key (the screen tells so).
  kit::Task<bool> check(std::string typed);
  // The welcome by another device: `ask` answers whether this device was welcomed; then the
  // state is loaded again.
  kit::Task<void> welcome(std::function<kit::Task<bool>()> ask);
  void goCheck();
  // Whether the user put the shown key away (tells no listener: the box that sets it stays).
  void setStored(bool stored);
  void forgetCreatedKey();

 private:
  void changed() { notifyListeners(); }

  Backend _backend;
  bool _checkMode;
  bool _mandatory;
  Step _step = Step::loading;
  std::optional<std::string> _createdKey;
  std::optional<std::string> _error;
  bool _busy = false;
  bool _stored = false;
};

}  // namespace brelo
