/*
 * Runs one chat account: it opens storage, restores the session, signs in and out, reports
 * presence, and finds or creates the special rooms. create() prepares the databases and hands over
 * to createWith(), which starts the crypto and, outside background mode, subscribes to login
 * changes that in turn start or stop crypto and sync. Detached work is spawned in _scope, which
 * the destructor ends before the client goes. Login refusals reach callers as AuthError with a
 * translated text, while failures of side tasks such as presence or the version field are logged
 * and swallowed. What the methods read about rooms and account data comes from the client's local
 * state, so some wait for a sync before trusting it.
 */
#include "services/session/matrix_service.h"

#include <glib.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>

#include <nlohmann/json.hpp>

#include "kit/errors.h"
#include "l10n/tr.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/crypto_session.h"
#include "matrix/crypto/identity.h"
#include "matrix/crypto/verification.h"
#include "matrix/api.h"
#include "matrix/file_send.h"
#include "matrix/log.h"
#include "matrix/matrix_error.h"
#include "matrix/sql_store.h"
#include "platform/database.h"
#include "platform/vault.h"

namespace brelo {

using matrix::LogLevel;
using matrix::MatrixError;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// One account data event holds both "room_id" and "hidden", which is why _writeNest() merges into
// it instead of replacing it.
constexpr const char* kNestType = "fr.levarlette.nest";
constexpr const char* kVersionField = "fr.levarlette.version";
constexpr const char* kPasswordStage = "m.login.password";

void logWith(LogLevel level, const std::string& what, std::exception_ptr error) {
  matrix::log(level, what + " : " + kit::errorText(error));
}

// Strips ASCII white space at both ends; a string made of nothing else gives an empty one.
std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// g_utf8_strdown needs valid UTF-8, so other input falls back to lowering ASCII letters byte by
// byte and leaves the remaining bytes alone. Valid text is lowered as Unicode: "Élan" gives
// "élan".
std::string lower(const std::string& s) {
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
    std::string out = s;
    for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
    return out;
  }
  gchar* down = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out(down);
  g_free(down);
  return out;
}

// The typed name without spaces around it, one leading "@" and any server part.
std::string bareName(const std::string& typed) {
  // Trimming comes first so that the "@" is really at the front. " @Lea:example.org " becomes
  // "@Lea:example.org", then "Lea:example.org", then "Lea". Capitals stay, which _keepCapitals()
  // relies on.
  std::string name = trimmed(typed);
  if (!name.empty() && name.front() == '@') name.erase(0, 1);
  if (auto colon = name.find(':'); colon != std::string::npos) name.erase(colon);
  return name;
}

std::string hostOf(const std::string& address) {
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return {};
  std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  g_uri_unref(uri);
  return host;
}

// The overwrite must come before clear(), which sets the size to 0 and would leave nothing to
// cleanse. OPENSSL_cleanse is used because a plain fill of a buffer about to be dropped may be
// optimised away.
void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

// One pass of _ensureNest() shared by several callers: those arriving while it runs add their
// completer here and get the same result or the same failure.
struct MatrixService::NestRun {
  std::vector<kit::Completer<std::optional<std::string>>> waiters;
};

// --- Creation --------------------------------------------------------------------------------

kit::Task<std::unique_ptr<MatrixService>> MatrixService::create(bool background) {
  std::unique_ptr<Database> database = co_await openAppDatabase(Vault::instance());
  auto store = std::make_unique<matrix::SqlStore>(*database);
  Options options;
  options.background = background;
  // The crypto store writes from the kit's workers: a connection of its own, which it keeps.
  struct CryptoStoreHolder {
    // The store holds a reference to this database. Members are destroyed in reverse order, so the
    // database must stay declared before the store.
    std::unique_ptr<Database> database;
    std::unique_ptr<matrix::crypto::SqlCryptoStore> store;
  };
  auto holder = std::make_shared<CryptoStoreHolder>();
  holder->database = co_await openAppDatabase(Vault::instance());
  holder->store = std::make_unique<matrix::crypto::SqlCryptoStore>(*holder->database);
  // Two connections now write to the same database. This one waits up to 10000 ms for the other's
  // lock instead of failing at once with a busy error.
  database->execScript("PRAGMA busy_timeout = 10000");
  // Aliasing pointer: it points at the store but owns the whole holder, so the second connection
  // lives as long as the last user of the store.
  options.cryptoStore = std::shared_ptr<matrix::crypto::CryptoStore>(holder, holder->store.get());
  Bytes pickleKey = Vault::instance().subKey("matrix-crypto");
  options.pickleKey.assign(pickleKey.begin(), pickleKey.end());
  std::fill(pickleKey.begin(), pickleKey.end(), 0);
  co_return createWith(std::move(store), std::move(options), std::move(database));
}

std::unique_ptr<MatrixService> MatrixService::createWith(std::unique_ptr<matrix::Store> store, Options options,
                                                         std::unique_ptr<Database> database) {
  // options.client is read here, before options is moved into the service below; swapping the two
  // would read a moved-from object.
  auto client = std::make_unique<matrix::Client>(std::move(store), options.client);
  // Syncs announce "offline" until setVisible() says otherwise, so a running sync alone does not
  // show the user as present.
  client->setSyncPresence("offline");
  std::unique_ptr<MatrixService> service(new MatrixService(std::move(client), std::move(options), std::move(database)));
  matrix::Client& c = *service->_client;
  // Files whose uploads a quit interrupted can be uploaded again from where they were read.
  matrix::enableFileResend(c);
  // A session that cannot be restored is logged and the service is still returned, so that the
  // user can log in again.
  try {
    c.restoreSession();
  } catch (...) {
    logWith(LogLevel::Error, "Impossible de restaurer la session", std::current_exception());
  }
  // A stored session named after the server name goes to the homeserver's own address.
  const SessionConfig& config = service->_options.config;
  if (!c.homeserver().empty() && hostOf(c.homeserver()) == config.serverName)
    c.setHomeserver(config.homeserverAddress);
  // Crypto comes before _subscribe(), which may start the sync at once: the crypto objects then
  // exist when the first sync answer arrives.
  service->_startCrypto();
  if (!service->_options.background) service->_subscribe();
  return service;
}

MatrixService::MatrixService(std::unique_ptr<matrix::Client> client, Options options, std::unique_ptr<Database> database)
    : _database(std::move(database)), _client(std::move(client)), _options(std::move(options)) {}

// The order matters. The crypto objects refer to the client and go first, then the running tasks,
// the timer and the subscriptions whose callbacks use this object; the client goes last because
// the others depend on it.
MatrixService::~MatrixService() {
  _stopCrypto();
  _scope.end();
  _presenceTimer.cancel();
  _directChats.reset();
  _uiaSubscription.reset();
  _loginListener.reset();
  if (_keptPassword) wipe(*_keptPassword);
  _client.reset();
}

// The clock from the options wins over the current one, which lets a caller control the presence
// ticks and the deadline in setNestHidden().
kit::Clock& MatrixService::_clock() const {
  return _options.clock ? *_options.clock : kit::Clock::current();
}

void MatrixService::_subscribe() {
  _loginListener = _client->loginState().addListener([this] { _onLoginStateChanged(); });
  _uiaSubscription = _client->uiaRequests.listen([this](const std::shared_ptr<matrix::UiaRequest>& request) {
    _scope.spawn(handleUiaRequest(request), "authentification");
  });
  // Taken after the listener is set, from the restored session. A user already logged in at this
  // point gets sync and version declaration here, and _onLoginStateChanged() then reacts to real
  // changes from logged out to logged in.
  _wasLoggedIn = _client->isLoggedIn();
  if (_wasLoggedIn) {
    _client->startSync();
    _scope.spawn(_declareVersion(), "version");
  }
}

// May be called repeatedly: createWith() and each login notification while logged in come here,
// and it returns when there is no store, no login or the crypto already exists.
void MatrixService::_startCrypto() {
  if (!_options.cryptoStore || _crypto || !_client->isLoggedIn()) return;
  try {
    // Built in order of dependence, each object taking references to the earlier ones. If one
    // constructor throws, _stopCrypto() drops those already made, so the three exist together or
    // not at all and the app goes on without encryption.
    _crypto = std::make_unique<matrix::crypto::CryptoSession>(*_client, *_options.cryptoStore, _options.pickleKey);
    _identity = std::make_unique<matrix::crypto::CryptoIdentity>(*_client, *_crypto, *_options.cryptoStore,
                                                                 _options.pickleKey);
    _verifications = std::make_unique<matrix::crypto::Verifications>(*_client, *_crypto, *_identity);
  } catch (...) {
    _stopCrypto();
    logWith(LogLevel::Error, "Chiffrement de bout en bout indisponible", std::current_exception());
  }
}

// Reverse order of creation, since the later objects hold references to the earlier ones. Calling
// it when nothing was started does no harm.
void MatrixService::_stopCrypto() {
  _verifications.reset();
  _identity.reset();
  _crypto.reset();
}

matrix::crypto::CryptoIdentity& MatrixService::_requireIdentity() {
  if (!_identity) throw AuthError(tr("Le chiffrement n'est pas disponible sur cet appareil."));
  return *_identity;
}

kit::Task<MatrixService::CryptoState> MatrixService::cryptoState() {
  matrix::crypto::CryptoState state = co_await _requireIdentity().cryptoState();
  co_return CryptoState{state.connected, state.initialized};
}

kit::Task<void> MatrixService::restoreWithRecoveryKey(std::string key) {
  bool restored = false;
  try {
    // Trimmed because a pasted key easily carries spaces or a line break at its ends.
    co_await _requireIdentity().restoreWithRecoveryKey(trimmed(key));
    restored = true;
  } catch (const kit::Cancelled&) {
    throw;
  } catch (...) {
    // Whatever went wrong, the user learns one thing: this key does not open the account.
  }
  wipe(key);
  if (!restored) throw AuthError(tr("Cette clé ne correspond pas à ton compte."));
}

kit::Task<std::string> MatrixService::createRecoveryKey() { co_return co_await _requireIdentity().createRecoveryKey(); }

void MatrixService::_onLoginStateChanged() {
  bool loggedIn = _client->isLoggedIn();
  if (loggedIn) {
    _startCrypto();
  } else {
    _stopCrypto();
  }
  // The listener can fire while already logged in. A loop that is running or waiting to retry is
  // left alone; starting is for one that has stopped or not begun.
  if (loggedIn && !std::holds_alternative<matrix::SyncRunning>(_client->syncLoopState()) &&
      !std::holds_alternative<matrix::SyncBackingOff>(_client->syncLoopState()))
    _client->startSync();
  notifyListeners();
  // Version and immediate presence belong to the passage from logged out to logged in.
  // _wasLoggedIn is updated at the very end, so this test still sees the previous state.
  if (loggedIn && !_wasLoggedIn) {
    _scope.spawn(_declareVersion(), "version");
    // Logged in while the window is in front: online now rather than at the next tick.
    if (_presenceTimerRunning) _scope.spawn(_sendPresence(true), "présence");
  }
  _wasLoggedIn = loggedIn;
}

kit::Task<void> MatrixService::_declareVersion() {
  if (_client->userId().empty()) co_return;
  const std::string version = _options.config.version;
  std::exception_ptr failure;
  try {
    std::optional<std::string> current;
    try {
      json value = co_await _client->getProfileField(_client->userId(), kVersionField);
      // The field may come wrapped in an object under its own name or as the bare value. Both
      // forms end as a string in `current`; another type leaves it empty and leads to a write.
      if (value.is_object()) value = value.value(kVersionField, json());
      if (value.is_string()) current = value.get<std::string>();
    } catch (const kit::Cancelled&) {
      throw;
    } catch (...) {
      // Not readable counts as not written.
    }
    // Already up to date: the profile is not written again at each start.
    if (current == version) co_return;
    co_await _client->setProfileField(kVersionField, version);
  } catch (const kit::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) logWith(LogLevel::Warning, "Version non inscrite dans le profil", failure);
}

// --- Presence --------------------------------------------------------------------------------

kit::Task<void> MatrixService::setVisible(bool visible) {
  // Cancelling first keeps a single timer even when setVisible(true) is called twice in a row.
  // Going out of view leaves no timer and sends "offline" once.
  _presenceTimer.cancel();
  _presenceTimerRunning = false;
  if (visible) _schedulePresenceTick();
  co_await _sendPresence(visible);
}

void MatrixService::_schedulePresenceTick() {
  _presenceTimerRunning = true;
  // The timer fires once, so each tick arms the next. "online" is repeated every 60 seconds
  // because a server lets presence lapse without activity.
  _presenceTimer = _clock().after(60s, [this] {
    _scope.spawn(_sendPresence(true), "présence");
    _schedulePresenceTick();
  });
}

kit::Task<void> MatrixService::_sendPresence(bool visible) {
  if (!_client->isLoggedIn()) co_return;
  std::string presence = visible ? "online" : "offline";
  // Sync requests carry a presence too. It is changed before the explicit call so that the next
  // sync does not put the old value back.
  _client->setSyncPresence(presence);
  std::exception_ptr failure;
  try {
    co_await _client->setPresence(presence);
  } catch (const kit::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) logWith(LogLevel::Warning, "Présence non mise à jour", failure);
}

// --- Logout ----------------------------------------------------------------------------------

kit::Task<void> MatrixService::logout() {
  // The push relay's unregistration comes first; its failure passes to the caller.
  if (unregisterPush) co_await unregisterPush();
  // Forgotten before the server is contacted, so the password is gone from here even if the logout
  // below fails.
  _forgetPassword();
  _triedSessions.clear();
  std::exception_ptr failure;
  try {
    co_await _client->logout();
  } catch (const kit::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  // A server that refuses or cannot be reached does not hold back the local clean-up that follows;
  // a cancellation, however, has already left the method above.
  if (failure) logWith(LogLevel::Warning, "Déconnexion incomplète", failure);
  // The device's keys and sessions go with the local session.
  _stopCrypto();
  // Cleared after _stopCrypto(), because the crypto objects work on this store and must be gone
  // before it is emptied.
  if (_options.cryptoStore) {
    try {
      _options.cryptoStore->clear();
    } catch (...) {
      logWith(LogLevel::Warning, "Déconnexion incomplète", std::current_exception());
    }
  }
  notifyListeners();
}

// --- Login and registration ------------------------------------------------------------------

std::string MatrixService::localpart(const std::string& typed) { return lower(bareName(typed)); }

// Known codes get a translated text of the app's own. The server's message is shown for the
// remaining codes, and a generic sentence when that message is empty.
std::string MatrixService::describe(const MatrixError& error) {
  const std::string& code = error.errcode();
  if (code == "M_FORBIDDEN") return tr("Identifiant ou mot de passe incorrect.");
  if (code == "M_USER_IN_USE") return tr("Ce nom est déjà pris.");
  if (code == "M_INVALID_USERNAME")
    return tr("Identifiant invalide : utilise des minuscules, chiffres, points, tirets ou underscores.");
  if (code == "M_WEAK_PASSWORD") return tr("Mot de passe trop faible.");
  if (code == "M_LIMIT_EXCEEDED") return tr("Trop de tentatives. Patiente un peu avant de réessayer.");
  if (code == "M_USER_DEACTIVATED") return tr("Ce compte a été désactivé.");
  // An answer the client could not read says so rather than showing its inner description.
  if (code == MatrixError::kBadResponse) return tr("Le serveur de Brelo a donné une réponse illisible. Réessaie plus tard.");
  if (!error.message().empty()) return error.message();
  // A refusal without a text says so rather than showing a bare code.
  return tr("Le serveur de Brelo a refusé la demande.");
}

// Forgetting first wipes the old characters; a plain assignment could leave them in memory. The
// kept copy lets handleUiaRequest() answer a later password stage without asking the user again.
void MatrixService::_keepPassword(const std::string& password) {
  _forgetPassword();
  _keptPassword = password;
}

void MatrixService::_forgetPassword() {
  if (_keptPassword) wipe(*_keptPassword);
  _keptPassword.reset();
}

kit::Task<void> MatrixService::_connectToServer() {
  // A homeserver already set, by a restored session or an earlier success, is not checked again.
  if (!_client->homeserver().empty()) co_return;
  bool reached = true;
  try {
    co_await _client->checkHomeserver(_options.config.homeserverAddress);
  } catch (const kit::Cancelled&) {
    throw;
  } catch (...) {
    reached = false;
  }
  if (!reached) {
    // Not taken as the homeserver: the next attempt checks again.
    _client->setHomeserver("");
    throw AuthError(tr("Le serveur de Brelo est injoignable. Vérifie ta connexion Internet et réessaie."));
  }
}

kit::Task<void> MatrixService::login(std::string identifier, std::string password) {
  co_await _connectToServer();
  _keepPassword(password);
  // Holds the refusal as text until both password copies are dealt with. Server refusals become
  // AuthError; other exceptions, cancellation included, pass unchanged after the same wiping.
  std::optional<std::string> refused;
  try {
    co_await _client->login(localpart(identifier), password);
  } catch (const MatrixError& e) {
    refused = describe(e);
  } catch (...) {
    _forgetPassword();
    wipe(password);
    throw;
  }
  wipe(password);
  if (refused) {
    _forgetPassword();
    throw AuthError(*refused);
  }
}

kit::Task<void> MatrixService::registerAccount(std::string identifier, std::string password, std::string code) {
  co_await _connectToServer();
  _keepPassword(password);
  std::optional<std::string> refused;
  try {
    co_await _client->registerAccount(localpart(identifier), password, trimmed(code));
  } catch (const MatrixError& e) {
    // For a refused stage the client puts its own code in errcode and the stage's name in message.
    // A refused invitation token gets its own text; for another stage the error is rebuilt from
    // the HTTP status and body, so that describe() can work from the server's answer.
    if (e.errcode() == matrix::Client::kStageRefused) {
      if (e.message() == "m.login.registration_token") {
        refused = tr("Ce code d’invitation n’est pas le bon.");
      } else {
        MatrixError original = MatrixError::fromResponse(e.httpStatus(), e.body().dump());
        refused = describe(original);
      }
    } else if (e.errcode() == matrix::Client::kStagesUnsupported) {
      refused = tr("Ce serveur demande une étape d'inscription non gérée par l'app.");
    } else if (e.errcode() == matrix::Client::kRegistrationLoop) {
      refused = tr("Ton nid n'a pas pu être construit. Réessaie.");
    } else {
      refused = describe(e);
    }
  }
  wipe(password);
  if (refused) throw AuthError(*refused);
  // Comes after the registration because setting a display name needs the new account's user id.
  co_await _keepCapitals(identifier);
}

// Accounts are created with a lower-case name. Typing "Lea" registers "lea" and then sets "Lea" as
// display name; typing "lea" changes nothing. A failure is only logged, since the account itself
// already exists.
kit::Task<void> MatrixService::_keepCapitals(std::string identifier) {
  std::string name = bareName(identifier);
  if (_client->userId().empty() || name == lower(name)) co_return;
  std::exception_ptr failure;
  try {
    co_await _client->setDisplayName(name);
  } catch (const kit::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) logWith(LogLevel::Warning, "Nom de pelsot avec majuscules non enregistré", failure);
}

kit::Task<void> MatrixService::handleUiaRequest(std::shared_ptr<matrix::UiaRequest> request) {
  // A request that is null or no longer waiting for the user is left untouched rather than
  // cancelled.
  if (!request || request->state() != matrix::UiaRequest::State::waitingForUser) co_return;
  const auto& stages = request->nextStages();
  bool passwordStage = std::find(stages.begin(), stages.end(), kPasswordStage) != stages.end();
  // The password goes to our own homeserver only.
  bool ownServer = _client->homeserver() == _options.config.homeserverAddress;
  if (!passwordStage || !ownServer) {
    request->cancel();
    co_return;
  }
  const std::string session = request->session();
  std::optional<std::string> password;
  // The kept password is tried once per authentication session. The same session coming back means
  // that it was not enough, so the user is asked instead of sending it again in a loop.
  bool ask = !_keptPassword || _triedSessions.count(session) > 0;
  if (!ask) {
    _triedSessions.insert(session);
    password = _keptPassword;
  } else if (onAskPassword) {
    std::optional<std::string> typed = co_await onAskPassword();
    if (typed) {
      _keepPassword(*typed);
      password = std::move(typed);
    }
  }
  // The state is checked a second time because the request may have ended while the user was
  // typing. No password, from a closed dialog or a missing onAskPassword, cancels the request so
  // that its caller does not wait for ever.
  if (!password || request->state() != matrix::UiaRequest::State::waitingForUser) {
    request->cancel();
    if (password) wipe(*password);
    co_return;
  }
  json auth = {{"type", kPasswordStage},
               {"identifier", {{"type", "m.id.user"}, {"user", _client->userId()}}},
               {"password", *password}};
  wipe(*password);
  request->completeStage(auth);
}

// --- Special rooms ---------------------------------------------------------------------------

std::optional<std::string> MatrixService::nestRoomId() const {
  // Account data can be written by other clients, so the type is checked at each step; a missing
  // event, a non-object content or a non-string id all count as no recorded nest.
  const matrix::Event* data = _client->state().accountData(kNestType);
  if (!data) return std::nullopt;
  const json& content = data->content();
  if (!content.is_object()) return std::nullopt;
  auto it = content.find("room_id");
  if (it == content.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing or non-boolean flag means visible.
bool MatrixService::nestHidden() const {
  const matrix::Event* data = _client->state().accountData(kNestType);
  if (!data || !data->content().is_object()) return false;
  auto it = data->content().find("hidden");
  return it != data->content().end() && it->is_boolean() && it->get<bool>();
}

bool MatrixService::isNest(const matrix::Room& room) const {
  auto id = nestRoomId();
  return id && *id == room.id();
}

bool MatrixService::isVillage(const matrix::Room& room) const {
  // The remembered id serves when the room's alias is not in the local state; the alias serves
  // before ensureVillage() has run.
  return (_villageRoomId && *_villageRoomId == room.id()) || room.canonicalAlias() == villageAlias();
}

bool MatrixService::isFeedback(const matrix::Room& room) const { return room.canonicalAlias() == feedbackAlias(); }

bool MatrixService::isServerAdmin() const {
  for (const matrix::Room* room : _client->state().rooms())
    if (room->membership() == matrix::Membership::Join && room->canonicalAlias() == adminsAlias()) return true;
  return false;
}

// Finds nests by their look, for when none is recorded or duplicates exist: joined, bearing one of
// the two names, with a single member, and created by this user. A shared room that happens to
// have the name is excluded by the last two tests.
std::vector<matrix::Room*> MatrixService::_ownNests() {
  std::vector<matrix::Room*> nests;
  const std::string& me = _client->userId();
  for (matrix::Room* room : _client->state().rooms()) {
    if (room->membership() != matrix::Membership::Join) continue;
    const matrix::Event* name = room->state("m.room.name");
    if (!name || !name->content().is_object()) continue;
    auto n = name->content().find("name");
    if (n == name->content().end() || !n->is_string()) continue;
    const auto& text = n->get_ref<const std::string&>();
    // Both languages are compared because the name is fixed in the language in use when the room
    // was created, which may differ from today's.
    if (text != "Nid personnel" && text != "Personal nest") continue;
    if (room->joinedCount() != 1) continue;
    const matrix::Event* create = room->createEvent();
    if (!create || create->sender() != me) continue;
    nests.push_back(room);
  }
  auto createdAt = [](const matrix::Room* r) {
    const matrix::Event* create = r->createEvent();
    return create ? create->originServerTs() : INT64_MIN;
  };
  // Rooms with a latest event come first, then the oldest. With A (no event, time 100), B (event,
  // 300) and C (event, 200) the order is C, B, A, so _ensureNest() picks C rather than an unused
  // duplicate.
  std::stable_sort(nests.begin(), nests.end(), [&](const matrix::Room* a, const matrix::Room* b) {
    bool la = a->latestEvent() != nullptr, lb = b->latestEvent() != nullptr;
    if (la != lb) return la;
    return createdAt(a) < createdAt(b);
  });
  return nests;
}

// Writing replaces the whole event on the server, so the known content is copied and one key
// changed: {"room_id": "!a"} with hidden = true becomes {"room_id": "!a", "hidden": true}.
kit::Task<void> MatrixService::_writeNest(std::string key, json value) {
  json content = json::object();
  if (const matrix::Event* data = _client->state().accountData(kNestType); data && data->content().is_object())
    content = data->content();
  content[key] = std::move(value);
  co_await _client->setAccountData(kNestType, std::move(content));
}

kit::Task<std::optional<std::string>> MatrixService::ensureNest() {
  kit::Completer<std::optional<std::string>> mine;
  // Joining a run in progress prevents two callers from both finding no nest and creating two
  // rooms.
  if (_nestRun) {
    _nestRun->waiters.push_back(mine);
  } else {
    auto run = std::make_shared<NestRun>();
    run->waiters.push_back(mine);
    _nestRun = run;
    _scope.spawn(
        [this, run]() -> kit::Task<void> {
          std::optional<std::string> found;
          std::exception_ptr failure;
          try {
            found = co_await _ensureNest();
          } catch (...) {
            failure = std::current_exception();
          }
          // Cleared before the waiters are answered, so that one calling ensureNest() again starts
          // a new run instead of joining a finished one.
          if (_nestRun == run) _nestRun.reset();
          for (auto& waiter : run->waiters) {
            if (failure)
              waiter.fail(failure);
            else
              waiter.complete(found);
          }
        },
        "nid");
  }
  co_return co_await mine.wait();
}

kit::Task<std::optional<std::string>> MatrixService::_ensureNest() {
  // An empty batch token means that no sync has completed yet. An existing nest would then look
  // missing and a second one would be created, so without a sync within 45 seconds the answer is
  // "none".
  if (_client->state().nextBatch().empty()) {
    bool synced = true;
    try {
      co_await _client->waitForNextSync(45s);
    } catch (const kit::TimeoutError&) {
      synced = false;
    }
    if (!synced) co_return std::nullopt;
  }
  // A recorded room that is joined is used as it is, and an invitation is accepted. A room since
  // left or unknown falls through to the search below.
  if (auto recorded = nestRoomId()) {
    if (matrix::Room* room = _client->room(*recorded)) {
      if (room->membership() == matrix::Membership::Join) {
        _scope.spawn(_removeEmptyNests(*recorded), "nids en double");
        co_return recorded;
      }
      if (room->membership() == matrix::Membership::Invite) {
        co_await _client->joinRoom(*recorded);
        co_return recorded;
      }
    }
  }
  // Checked after the recorded room: hiding does not stop a joined nest from being returned, but
  // it prevents searching for or creating another.
  if (nestHidden()) co_return std::nullopt;
  auto nests = _ownNests();
  if (nests.empty()) {
    std::optional<std::string> made;
    std::exception_ptr failure;
    try {
      json body = {{"preset", "private_chat"},
                   {"name", tr("Nid personnel")},
                   {"topic", tr("Mes notes, rien que pour moi")},
                   {"initial_state",
                    json::array({{{"type", "m.room.encryption"},
                                  {"state_key", ""},
                                  {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}})}};
      std::string id = co_await _client->createRoom(std::move(body));
      // Recorded before the wait: if the join takes more than 60 seconds this call returns
      // nothing, but the next one finds the recorded id instead of creating another room.
      co_await _writeNest("room_id", id);
      co_await _client->waitUntilJoined(id, 60s);
      made = id;
    } catch (const kit::Cancelled&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) logWith(LogLevel::Warning, "Création du nid personnel impossible", failure);
    co_return made;
  }
  std::string id = nests.front()->id();
  std::exception_ptr failure;
  try {
    co_await _writeNest("room_id", id);
  } catch (const kit::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  // The found nest is returned even when it could not be recorded; the next run simply searches
  // again.
  if (failure) {
    logWith(LogLevel::Warning, "Nid personnel retrouvé mais pas enregistré", failure);
  } else {
    matrix::log(LogLevel::Info, "Nid personnel retrouvé : " + id);
  }
  _scope.spawn(_removeEmptyNests(id), "nids en double");
  co_return id;
}

kit::Task<bool> MatrixService::_isEmptyRoom(std::string roomId) {
  std::exception_ptr failure;
  bool empty = false;
  try {
    matrix::RelationsPage page = co_await _client->fetchMessages(roomId, "", 50);
    bool onlyState = std::all_of(page.events.begin(), page.events.end(), [](const matrix::Event& e) { return e.isState(); });
    // A full page proves nothing while more history follows. 12 state events give true; 50 state
    // events with a next token give false, because older messages may exist. An encrypted message
    // is not a state event, so it counts as content.
    empty = onlyState && (page.events.size() < 50 || page.nextBatch.empty());
  } catch (const kit::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logWith(LogLevel::Warning, "Nid en double : contenu inconnu, gardé", failure);
    co_return false;
  }
  co_return empty;
}

kit::Task<void> MatrixService::_removeEmptyNests(std::string kept) {
  if (_nestsCleaned) co_return;
  // Set before the first co_await, so that a second task spawned meanwhile returns at once. The
  // clean-up runs at most once per service.
  _nestsCleaned = true;
  std::vector<std::string> candidates;
  for (matrix::Room* room : _ownNests())
    if (room->id() != kept && !room->latestEvent()) candidates.push_back(room->id());
  for (const std::string& id : candidates) {
    if (!co_await _isEmptyRoom(id)) continue;
    std::exception_ptr failure;
    try {
      co_await _client->leaveRoom(id);
      co_await _client->forgetRoom(id);
    } catch (const kit::Cancelled&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure)
      logWith(LogLevel::Warning, "Nid en double non retiré", failure);
    else
      matrix::log(LogLevel::Info, "Nid personnel vide en double retiré : " + id);
  }
}

kit::Task<void> MatrixService::setNestHidden(bool hidden) {
  co_await _writeNest("hidden", hidden);
  auto deadline = _clock().now() + 15s;
  // nestHidden() changes when the sync brings the written value back, and ensureNest() below would
  // find nothing to create while the old flag is still seen. The 15 seconds cover all rounds:
  // after an unrelated sync at 4 seconds, 11 remain. Running out of time is not an error.
  while (nestHidden() != hidden) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - _clock().now());
    if (left <= 0ms) break;
    bool timedOut = false;
    try {
      co_await _client->waitForNextSync(left);
    } catch (const kit::TimeoutError&) {
      timedOut = true;
    }
    if (timedOut) break;
  }
  if (!hidden) co_await ensureNest();
}

kit::Task<std::optional<std::string>> MatrixService::ensureVillage() {
  for (const matrix::Room* room : _client->state().rooms())
    if (room->membership() == matrix::Membership::Join && room->canonicalAlias() == villageAlias()) {
      _villageRoomId = room->id();
      co_return _villageRoomId;
    }
  // co_await is not allowed inside a catch handler, so the refusal is copied out and the creation
  // goes on after it.
  std::optional<MatrixError> refused;
  try {
    std::string id = co_await _client->joinRoom(villageAlias());
    _villageRoomId = id;
    co_return id;
  } catch (const MatrixError& e) {
    refused = e;
  }
  // Creation is for an alias that does not exist. Another refusal, such as a ban, must not lead to
  // a second village.
  if (refused->errcode() != "M_NOT_FOUND") {
    logWith(LogLevel::Warning, "Place du village inaccessible", std::make_exception_ptr(*refused));
    co_return std::nullopt;
  }
  std::exception_ptr failure;
  try {
    // events_default 100 means that sending a message needs power level 100. Ordinary members can
    // join but not write: the room serves as the member list that directory() reads.
    json body = {{"preset", "public_chat"},
                 {"room_alias_name", "varlette"},
                 {"name", tr("La place du village")},
                 {"topic", tr("Tous les contacts de Brelo")},
                 {"power_level_content_override", {{"events_default", 100}}}};
    std::string id = co_await _client->createRoom(std::move(body));
    _villageRoomId = id;
    co_return id;
  } catch (const kit::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  logWith(LogLevel::Warning, "Création de la place du village impossible", failure);
  co_return std::nullopt;
}

kit::Task<std::optional<std::string>> MatrixService::ensureFeedbackRoom() {
  for (const matrix::Room* room : _client->state().rooms())
    if (room->membership() == matrix::Membership::Join && isFeedback(*room)) co_return room->id();
  std::string id;
  bool missing = false;
  try {
    id = co_await _client->joinRoom(feedbackAlias());
  } catch (const MatrixError& e) {
    // Unlike ensureVillage(), a refusal other than a missing alias goes to the caller, who asked
    // to open this room.
    if (e.errcode() != "M_NOT_FOUND") throw;
    missing = true;
  }
  if (missing) {
    json body = {{"preset", "public_chat"},
                 {"room_alias_name", "reclamations"},
                 {"name", tr("Le bureau des réclamations")},
                 {"topic", tr("Bugs, réclamations et idées pour Brelo")}};
    id = co_await _client->createRoom(std::move(body));
  }
  const matrix::Room* known = _client->room(id);
  // Joining or creating answers before the sync shows the room, so the id is returned once the
  // room is joined in the local state, or the wait of 60 seconds fails.
  if (!known || known->membership() != matrix::Membership::Join) co_await _client->waitUntilJoined(id, 60s);
  co_return id;
}

kit::Task<std::vector<DirectoryUser>> MatrixService::directory() {
  std::optional<std::string> village = _villageRoomId;
  if (!village) village = co_await ensureVillage();
  // Keyed by user id, and the first entry stays. The village is added first, so its name and
  // avatar win over those seen in other rooms. Without a village the list comes from the other
  // rooms alone.
  std::map<std::string, DirectoryUser> users;
  const std::set<matrix::Membership> kinds = {matrix::Membership::Join, matrix::Membership::Invite,
                                              matrix::Membership::Knock};
  auto addMembers = [&](const matrix::Room& room) {
    for (const std::string& id : room.members(kinds)) {
      std::string key = id.empty() ? "@unknown:unknown" : id;
      if (users.count(key)) continue;
      users.emplace(key, DirectoryUser{key, room.userDisplayName(id), room.memberAvatarUrl(id)});
    }
  };
  if (village) {
    // The local state may hold only part of a room's members, so the village's full list is
    // fetched before it is read.
    co_await _client->loadMembers(*village);
    if (const matrix::Room* room = _client->room(*village)) addMembers(*room);
  }
  for (const matrix::Room* room : _client->state().rooms())
    if (!village || room->id() != *village) addMembers(*room);
  users.erase(_client->userId());
  std::vector<DirectoryUser> list;
  for (auto& [id, user] : users) list.push_back(std::move(user));
  // The map delivers users in id order and the sort is stable, so people with the same name,
  // capitals aside, stay ordered by id.
  std::stable_sort(list.begin(), list.end(), [](const DirectoryUser& a, const DirectoryUser& b) {
    return lower(a.displayName) < lower(b.displayName);
  });
  co_return list;
}

kit::Task<std::string> MatrixService::startDirectChat(std::string name) {
  const std::string local = localpart(name);
  // The contact is taken to be on the app's own server: "@Lea:elsewhere.org" becomes "@lea:"
  // followed by the configured server name.
  const std::string userId = "@" + local + ":" + _options.config.serverName;
  bool unknown = false;
  try {
    matrix::Profile profile = co_await _client->getProfile(userId);
    matrix::log(LogLevel::Verbose, "Profil trouvé : " + profile.displayName);
  } catch (const MatrixError& e) {
    unknown = e.errcode() == "M_NOT_FOUND";
  } catch (const kit::Cancelled&) {
    throw;
  } catch (...) {
    // Any other failure of the look-up leaves the decision to the server.
  }
  if (unknown) throw AuthError(tr("Aucun contact nommé « {v0} » sur le serveur de Brelo.", {{"v0", local}}));
  // A new chat is encrypted when this device can encrypt and the user has devices with keys.
  json initialState = json::array();
  if (_crypto && co_await _hasDeviceKeys(userId))
    initialState.push_back({{"type", "m.room.encryption"},
                            {"state_key", ""},
                            {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}});
  co_return co_await _client->startDirectChat(userId, std::move(initialState));
}

kit::Task<bool> MatrixService::_hasDeviceKeys(std::string userId) {
  matrix::Request request;
  request.method = "POST";
  request.path = "/_matrix/client/v3/keys/query";
  request.endpoint = "keys/query";
  request.contentType = "application/json";
  // An empty device list asks for the keys of all the user's devices.
  request.body = json{{"device_keys", {{userId, json::array()}}}}.dump();
  bool has = true;  // not known: encrypted, the safer side
  try {
    json answer = co_await _client->transport().call(std::move(request));
    auto keys = answer.find("device_keys");
    // An answer has arrived and decides from here: a missing, malformed or empty entry for the
    // user means no keys. A failed call leaves the earlier true, so the chat is created encrypted.
    has = false;
    if (keys != answer.end() && keys->is_object())
      if (auto mine = keys->find(userId); mine != keys->end() && mine->is_object()) has = !mine->empty();
  } catch (const kit::Cancelled&) {
    throw;
  } catch (...) {
    logWith(LogLevel::Warning, "Clés du contact inconnues", std::current_exception());
  }
  co_return has;
}

void MatrixService::watchGrownDirectChats() {
  if (_watchingDirectChats) return;
  _watchingDirectChats = true;
  _directChats = _client->syncDone.listen([this](const matrix::SyncChanges&) { _checkGrownDirectChats(); });
}

void MatrixService::_checkGrownDirectChats() {
  for (const matrix::Room* room : _client->state().rooms()) {
    if (!room->isDirect() || room->membership() != matrix::Membership::Join) continue;
    // Invited people count too: two joined and one invited make 3, and the room stops being a
    // direct chat before the invitation is accepted.
    if (room->joinedCount() + room->invitedCount() < 3 || _demoted.count(room->id())) continue;
    std::string id = room->id();
    // Marked before the request starts, as another sync can finish while it runs and would spawn
    // it twice. After a success the id stays, so a room made direct again later is left alone for
    // this service's lifetime.
    _demoted.insert(id);
    _scope.spawn(
        [this, id]() -> kit::Task<void> {
          bool removed = true;
          try {
            co_await _client->setDirect(id, std::nullopt);
          } catch (const kit::Cancelled&) {
            throw;
          } catch (...) {
            removed = false;
          }
          // A later sync tries again.
          if (!removed) _demoted.erase(id);
        },
        "discussions agrandies");
  }
}

}  // namespace brelo
