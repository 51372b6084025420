/*
 * Builds the process's services one after another and hands each to a service set that ends them
 * in reverse. Every service but the session and the settings passes through one helper, which
 * prefers a test's substitute to the default. The start-up calls `create` first,
 * `settingsInstalled` once the vault is open, and `adoptSession` last.
 */
#include "startup/app_context.h"

#include <gio/gio.h>

#include "platform/encrypted_prefs.h"
#include "platform/secret_store.h"
#include "platform/tech_journal.h"
#include "platform/vault.h"
#include "services/calls/call_history.h"
#include "services/calls/call_service.h"
#include "services/games/chifoumi_service.h"
#include "services/games/enigma_store.h"
#include "services/games/game_prefs.h"
#include "services/games/live_show.h"
#include "services/local_store/local_store.h"
#include "services/push/push_service.h"
#include "services/session/invite_service.h"
#include "services/session/matrix_service.h"
#include "services/update/update_service.h"
#include "startup/desktop_startup.h"
#include "theme/svg_picture.h"
#include "theme/system_appearance.h"
#include "views/reply_cache.h"

namespace brelo {

AppContext::AppContext(Substitutes substitutes) : _substitutes(std::move(substitutes)) {}

// Cleared in the body, while the other members still exist, so a service that is ending can still
// be reached through an intact context.
AppContext::~AppContext() { _services.clear(); }

template <class T, class Make>
T& AppContext::make(const std::string& name, Make makeDefault) {
  // A substitute skips `makeDefault` entirely: with a `Vault` given by a test, neither
  // `defaultDataDir` nor `makeSystemSecretStore` runs. `take` also removes it, so it serves once.
  std::shared_ptr<T> service = _substitutes.take<T>();
  if (!service) service = makeDefault();
  return _services.adopt(std::move(service), name);
}

void AppContext::create() {
  make<TechJournal>("journal technique", [] { return std::make_shared<TechJournal>(); });
  make<SystemAppearance>("apparence du bureau", [] {
    // Without a session bus this is null and the error is dropped; the appearance is still made,
    // with a null connection.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    auto appearance = std::make_shared<SystemAppearance>(bus);
    // Gives back the reference `g_bus_get_sync` returned; `g_object_unref` does not accept null.
    if (bus) g_object_unref(bus);
    return appearance;
  });
  make<Vault>("coffre", [] { return std::make_shared<Vault>(Vault::defaultDataDir(), makeSystemSecretStore()); });
  make<DesktopStartup>("bureau", [] { return std::make_shared<DesktopStartup>(); });
  make<SvgCache>("images", [] { return std::make_shared<SvgCache>(); });
  make<ReplyCache>("réponses", [] { return std::make_shared<ReplyCache>(); });
  make<InviteService>("invitations", [] { return std::make_shared<InviteService>(); });
  make<UpdateService>("mises à jour", [] { return std::make_shared<UpdateService>(UpdateService::defaultSettings()); });
  make<PushService>("notifications", [] { return std::make_shared<PushService>(); });
  make<LocalStore>("colis", [] { return std::make_shared<LocalStore>(); });
  make<games::ChifoumiSeals>("chifoumi", [] { return std::make_shared<games::ChifoumiSeals>(games::GamePrefs::sealed()); });
  make<games::EnigmaStore>("énigmes", [] { return std::make_shared<games::EnigmaStore>(games::GamePrefs::sealed()); });
  make<games::LiveShow>("spectacle", [] { return std::make_shared<games::LiveShow>(games::GamePrefs::sealed()); });
  _services.claimProcess();
}

void AppContext::settingsInstalled() {
  // Only an end action is registered, since the context does not own the settings. Coming after
  // the vault in the order, they end before it.
  _services.atEnd("réglages", [] { EncryptedPrefs::setInstance(nullptr); });
}

MatrixService& AppContext::adoptSession(std::unique_ptr<MatrixService> session) {
  // `_session` does not own the session; the service set does.
  _session = &_services.adopt(std::move(session), "session");
  // What works over the session's client is made after it and ends before it.
  make<CallService>("appels", [] { return std::make_shared<CallService>(); });
  make<CallHistory>("historique des appels", [] { return std::make_shared<CallHistory>(); });
  return *_session;
}

}  // namespace brelo
