#pragma once
// The one session object of the application: it owns the Matrix client, restores the stored
// session at start, tells its observers whenever the login state changes, logs in and registers
// (throwing AuthError with the user's text), answers the client's interactive-authentication
// requests with the kept password or the password question, publishes presence while the window
// is in front, writes the application's version into the profile, logs out, and finds, joins or
// makes the special rooms (the personal nest, the village, the claims room).
//
// The kept password lives in memory only: it is wiped after a failed login and at logout, is
// never logged, and is sent only to the application's own homeserver, in answer to its
// interactive authentication with the stage "m.login.password".

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kit/clock.h"
#include "kit/notifier.h"
#include "kit/task.h"
#include "kit/task_scope.h"
#include "matrix/client.h"
#include "matrix/matrix_error.h"
#include "platform/database.h"
#include "services/session/auth_error.h"
#include "services/session/session_config.h"

namespace brelo::matrix::crypto {
class CryptoStore;
class CryptoSession;
class CryptoIdentity;
class Verifications;
}  // namespace brelo::matrix::crypto

namespace brelo {

// A user of the contact directory.
struct DirectoryUser {
  std::string userId;
  std::string displayName;
  std::string avatarUrl;
};

class MatrixService : public kit::ChangeNotifier {
 public:
  struct Options {
    bool background = false;
    SessionConfig config = SessionConfig::current();
    kit::Clock* clock = nullptr;  // the current clock when null
    matrix::ClientOptions client;
    // End-to-end encryption: the crypto session's store and pickle key. Without a store there
    // is no encryption and sends into encrypted rooms are refused. `create` takes both from the
    // vault (the application database on a connection of its own, the vault's sub-key).
    std::shared_ptr<matrix::crypto::CryptoStore> cryptoStore;
    std::string pickleKey;
  };

  // Opens the application database (the vault must be open), restores the stored session and
  // answers the service; a missing or broken session leaves it logged out.
  static kit::Task<std::unique_ptr<MatrixService>> create(bool background = false);
  // The same on a given store (and the database that holds it, kept open by the service).
  static std::unique_ptr<MatrixService> createWith(std::unique_ptr<matrix::Store> store, Options options,
                                                   std::unique_ptr<Database> database = nullptr);
  ~MatrixService() override;

  matrix::Client& client() { return *_client; }
  // The crypto session while logged in with encryption (room keys shared with every device of
  // the recipients, heavy work on the kit's workers); null otherwise.
  matrix::crypto::CryptoSession* crypto() { return _crypto.get(); }
  // Device and user verification on that session (null without it).
  matrix::crypto::Verifications* verifications() { return _verifications.get(); }
  // The account's crypto identity (cross-signing, secret storage, key backup) on that session;
  // null without it.
  matrix::crypto::CryptoIdentity* identity() { return _identity.get(); }
  const SessionConfig& config() const { return _options.config; }
  bool isLoggedIn() const { return _client->isLoggedIn(); }

  // The push relay's unregistration, awaited first by `logout`. Set by the start-up.
  std::function<kit::Task<void>()> unregisterPush;
  // Asks the user for the password again; none when refused. Set by the start-up.
  std::function<kit::Task<std::optional<std::string>>()> onAskPassword;

  kit::Task<void> setVisible(bool visible);
  bool presenceTimerRunning() const { return _presenceTimerRunning; }
  // Waits for the push relay's unregistration, forgets the password, logs out
  // (a server error is logged and the logout goes on) and tells the observers.
  kit::Task<void> logout();

  // The account's crypto identity, as the security screen reads and makes it.
  struct CryptoState {
    bool connected = false;    // this device holds the identity's secrets
    bool initialized = false;  // the account has an identity
  };
  // Errors pass on (AuthError when this device has no encryption).
  kit::Task<CryptoState> cryptoState();
  // Trims the key; any failure is the AuthError "Cette clé ne correspond pas à ton compte.".
  kit::Task<void> restoreWithRecoveryKey(std::string key);
  // Makes the identity (its interactive authentication answered as any other) and answers the
  // recovery key; errors pass on.
  kit::Task<std::string> createRecoveryKey();

  kit::Task<void> login(std::string identifier, std::string password);
  kit::Task<void> registerAccount(std::string identifier, std::string password, std::string code);
  static std::string localpart(const std::string& typed);
  // The user's text for a Matrix error, by its code.
  static std::string describe(const matrix::MatrixError& error);
  bool hasKeptPassword() const { return _keptPassword.has_value(); }

  // --- Special rooms, directory, direct chats -----------------------------------------------
  std::optional<std::string> nestRoomId() const;
  bool nestHidden() const;
  bool isNest(const matrix::Room& room) const;
  bool isVillage(const matrix::Room& room) const;
  bool isFeedback(const matrix::Room& room) const;
  bool isServerAdmin() const;
  std::string villageAlias() const { return "#varlette:" + _options.config.serverName; }
  std::string feedbackAlias() const { return "#reclamations:" + _options.config.serverName; }
  std::string adminsAlias() const { return "#admins:" + _options.config.serverName; }

  // One search at a time: callers during a search share its answer (a room id, or none).
  kit::Task<std::optional<std::string>> ensureNest();
  kit::Task<void> setNestHidden(bool hidden);
  kit::Task<std::optional<std::string>> ensureVillage();
  kit::Task<std::optional<std::string>> ensureFeedbackRoom();
  kit::Task<std::vector<DirectoryUser>> directory();
  kit::Task<std::string> startDirectChat(std::string name);
  void watchGrownDirectChats();
  const std::set<std::string>& demotedDirectChats() const { return _demoted; }

  // The client's interactive-authentication requests come here.
  kit::Task<void> handleUiaRequest(std::shared_ptr<matrix::UiaRequest> request);

 private:
  MatrixService(std::unique_ptr<matrix::Client> client, Options options, std::unique_ptr<Database> database);
  void _subscribe();
  void _onLoginStateChanged();
  void _startCrypto();
  void _stopCrypto();
  matrix::crypto::CryptoIdentity& _requireIdentity();
  kit::Task<void> _declareVersion();
  kit::Task<void> _sendPresence(bool visible);
  void _schedulePresenceTick();
  kit::Task<void> _connectToServer();
  void _keepPassword(const std::string& password);
  void _forgetPassword();
  kit::Task<void> _keepCapitals(std::string identifier);
  kit::Clock& _clock() const;

  kit::Task<std::optional<std::string>> _ensureNest();
  std::vector<matrix::Room*> _ownNests();
  kit::Task<void> _writeNest(std::string key, nlohmann::json value);
  kit::Task<void> _removeEmptyNests(std::string kept);
  kit::Task<bool> _isEmptyRoom(std::string roomId);
  void _checkGrownDirectChats();
  kit::Task<bool> _hasDeviceKeys(std::string userId);

  std::unique_ptr<Database> _database;  // holds the store; closed after the client
  std::unique_ptr<matrix::Client> _client;
  Options _options;
  std::unique_ptr<matrix::crypto::CryptoSession> _crypto;  // ends before the client
  std::unique_ptr<matrix::crypto::CryptoIdentity> _identity;  // ends before the crypto session
  std::unique_ptr<matrix::crypto::Verifications> _verifications;  // ends before the identity

  std::optional<std::string> _keptPassword;
  std::set<std::string> _triedSessions;
  kit::TimerHandle _presenceTimer;
  bool _presenceTimerRunning = false;
  std::optional<std::string> _villageRoomId;
  matrix::Subscription _directChats;
  bool _watchingDirectChats = false;
  std::set<std::string> _demoted;
  struct NestRun;
  std::shared_ptr<NestRun> _nestRun;
  bool _nestsCleaned = false;

  kit::ListenerHandle _loginListener;
  matrix::Subscription _uiaSubscription;
  bool _wasLoggedIn = false;
  kit::TaskScope _scope;  // last: its tasks end before the members they use
};

}  // namespace brelo
