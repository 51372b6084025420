#pragma once
// The application's context: the one place where the process's services are made, in a fixed
// order, and ended in the reverse order. The start-up owns one for the life of the program;
// each service's `instance()` answers from it (kit/services.h).
//
// The order:
//   1. technical log          TechJournal
//   2. desktop appearance     SystemAppearance
//   3. vault                  Vault
//   4. desktop                DesktopStartup
//   5. caches of the views    SvgCache, ReplyCache
//   6. invitations            InviteService
//   7. updates                UpdateService
//   8. notifications          PushService
//   9. kept attachments       LocalStore
//  10. games                  ChifoumiSeals, EnigmaStore, LiveShow
//  then, during the start-up:
//  11. settings               EncryptedPrefs (once the vault is open: `settingsInstalled`)
//  12. session                MatrixService (once restored: `adoptSession`)
//  13. calls                  CallService, CallHistory (made with the session, over its client)
//
// A new service registers by adding its line to `create()` (or, when it can only be made
// during the start-up, an `adopt` at its step) and making its `instance()` a forward to its
// slot. Tests substitute a service by handing an instance to `Substitutes` before `create()`.

#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "kit/services.h"

namespace brelo {

class MatrixService;

class AppContext {
 public:
  // Instances that take the place of the ones the context would make (tests).
  class Substitutes {
   public:
    // `set<Vault>(std::make_unique<FakeVault>(...))`: the instance of T is of any type S derived
    // from it, and ends as an S.
    template <class T, class S>
    Substitutes& set(std::unique_ptr<S> service) {
      _given[std::type_index(typeid(T))] = std::shared_ptr<T>(std::shared_ptr<S>(std::move(service)));
      return *this;
    }
    template <class T>
    std::shared_ptr<T> take() {
      auto it = _given.find(std::type_index(typeid(T)));
      if (it == _given.end()) return nullptr;
      auto service = std::static_pointer_cast<T>(it->second);
      _given.erase(it);
      return service;
    }

   private:
    std::map<std::type_index, std::shared_ptr<void>> _given;
  };

  explicit AppContext(Substitutes substitutes = {});
  // Ends the services, the last made first.
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // Makes the services of the order above, steps 1 to 10; from then on, an accessor whose
  // service is not in the context throws `kit::ServiceMissing`.
  void create();
  // The settings, installed by the start-up once the vault is open, end in their place.
  void settingsInstalled();
  // The session joins the end of the order, and the services over its client after it.
  MatrixService& adoptSession(std::unique_ptr<MatrixService> session);
  MatrixService* session() const { return _session; }

  // The names of the services in the order they were made.
  std::vector<std::string> order() const { return _services.order(); }

 private:
  template <class T, class Make>
  T& make(const std::string& name, Make makeDefault);

  Substitutes _substitutes;
  kit::ServiceSet _services;
  MatrixService* _session = nullptr;
};

}  // namespace brelo
