#pragma once
// The new-device welcome without widgets: what the welcome screen reads of a key verification
// between two devices of the user, what it asks of it, and how the new device waits for the keys
// once both devices recognised each other.
//
// The screen shows one of ten states of the verification (`WelcomeState`), drives it through its
// buttons one action at a time (busy), and on the new device (the one not yet connected to the
// account's crypto identity, read once when the screen opens) polls the identity up to 45 times,
// two seconds apart, after the verification is done. Closing the screen while the verification
// still runs cancels it with "m.user", so the other device shows that one of them gave up.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/clock.h"
#include "kit/notifier.h"
#include "kit/task.h"
#include "kit/task_scope.h"

namespace brelo {

// The states of a verification as the screen shows them, in this order.
enum class WelcomeState {
  choose,                    // both ready: pick QR code or emoji
  acceptRequest,             // another device asks us
  openSecretStorage,         // the verification wants the secret storage opened
  waitForAcceptance,         // we asked (or started): the other device has to answer
  compareEmojis,             // the seven emoji are shown
  codeRecognised,            // we scanned the other device's code
  confirmScan,               // the other device scanned ours
  waitForEmojiConfirmation,  // we confirmed the emoji; the other device has not yet
  done,
  cancelled,
};

// The default cancellation code of a verification.
inline constexpr const char* kUnknownCancelCode = "m.unknown";

// One key verification in progress, as the welcome screen reads and drives it.
class WelcomeVerification {
 public:
  virtual ~WelcomeVerification() = default;

  virtual WelcomeState state() = 0;
  // The Matrix method names both sides can use: "m.qr_code.show.v1" (we show, they scan),
  // "m.qr_code.scan.v1" (they show, we scan), "m.sas.v1".
  virtual std::vector<std::string> possibleMethods() = 0;
  // The QR code this device shows (its modules, dark = true), when it can show one.
  virtual std::optional<std::vector<std::vector<bool>>> qrCode() = 0;
  // The seven emoji numbers of the short authentication string, once known.
  virtual std::optional<std::array<int, 7>> emoji() = 0;
  virtual std::string otherDeviceId() = 0;
  // The cancellation code, once cancelled.
  virtual std::string cancelCode() = 0;
  bool isFinished() {
    const auto s = state();
    return s == WelcomeState::done || s == WelcomeState::cancelled;
  }

  // One update callback at a time, called on every change. `setUpdateCallback` answers a
  // token; `removeUpdateCallback(token)` removes the callback only while it is still that one.
  virtual int setUpdateCallback(std::function<void()> callback) = 0;
  virtual void removeUpdateCallback(int token) = 0;

  virtual kit::Task<void> accept() = 0;
  virtual kit::Task<void> reject() = 0;
  // "m.sas.v1", or "m.reciprocate.v1" with the bytes of the other device's code.
  virtual kit::Task<void> continueWith(std::string method, std::optional<std::string> bytes = std::nullopt) = 0;
  virtual kit::Task<void> acceptSas() = 0;
  virtual kit::Task<void> rejectSas() = 0;
  virtual kit::Task<void> acceptQrScanConfirmation() = 0;
  // Goes on without unlocking the secret storage.
  virtual kit::Task<void> skipSecretStorage() = 0;
  virtual kit::Task<void> cancel(std::string code = kUnknownCancelCode) = 0;
};

// The bytes of a verification QR code from what a scanner reports: the decoded payload
// ("MATRIX…", at least 10 bytes) as it is, or the raw data bits of one byte-mode segment (mode
// 4, then an 8-bit or a 16-bit count, then that many bytes starting "MATRIX"); nothing else.
std::optional<std::string> matrixQrBytes(std::optional<std::string_view> raw);

// The user's text for a cancellation code.
std::string welcomeCancelReason(std::string_view code);

// What the welcome needs of the session besides the verification.
struct WelcomeServices {
  struct IdentityState {
    bool connected = false;
    bool initialized = false;
  };
  // The account's crypto identity as this device sees it.
  std::function<kit::Task<IdentityState>()> identityState;
  // Asks the user's other devices for the identity's secrets (before each wait for the keys).
  std::function<kit::Task<void>()> requestSecrets;
  // Loads every room key of the key backup.
  std::function<kit::Task<void>()> loadRoomKeys;
  // The display name of one of the user's devices, "" when unknown.
  std::function<std::string(const std::string& deviceId)> deviceName;
};

class DeviceWelcomeModel : public kit::ChangeNotifier {
 public:
  static constexpr int kKeyPolls = 45;
  static constexpr std::chrono::seconds kKeyPollInterval{2};

  DeviceWelcomeModel(std::shared_ptr<WelcomeVerification> verification, WelcomeServices services,
                     kit::Clock* clock = nullptr);
  ~DeviceWelcomeModel() override;

  // Follows the verification and reads once whether this is the new device.
  void open();
  // Stops following it; cancels it with "m.user" when it is not finished. Once.
  void close();
  bool isOpen() const { return _open; }
  // The screen closes itself with this result (set by the screen).
  std::function<void(bool)> onClose;

  WelcomeVerification& verification() { return *_verification; }
  const std::shared_ptr<WelcomeVerification>& sharedVerification() const { return _verification; }
  WelcomeState state() { return _verification->state(); }
  bool busy() const { return _busy; }
  bool waitingKeys() const { return _waitingKeys; }
  bool keysReady() const { return _keysReady; }
  // False until known.
  bool isNewDevice() const { return _isNewDevice.value_or(false); }
  bool newDeviceKnown() const { return _isNewDevice.has_value(); }

  // The done view replaces the state's content (done, and the keys here or not needed).
  bool showsDoneView();
  std::string title() const;
  // {device}: the other device's display name, else its id, else "un autre téléphone".
  std::string otherDeviceLabel();
  std::string cancelReason() { return welcomeCancelReason(_verification->cancelCode()); }

  // The buttons.
  void acceptRequest();
  void refuseRequest();  // then closes with false
  void compareEmojis();
  void sameEmojis();
  void differentEmojis();
  void scanned(std::string bytes);
  void scanRecognised(bool yes);
  void retryKeys();
  void finish(bool result);  // "Terminé", "Annuler", "Fermer"

  int keyPolls() const { return _polls; }

 private:
  void _onUpdate();
  kit::Task<void> _readIdentity();
  kit::Task<void> _waitForKeys();
  kit::Task<void> _run(std::function<kit::Task<void>()> action);
  void _start(std::function<kit::Task<void>()> action);

  std::shared_ptr<WelcomeVerification> _verification;
  WelcomeServices _services;
  kit::Clock* _clock;
  bool _open = false;
  bool _closed = false;
  int _callbackToken = -1;
  bool _busy = false;
  bool _waitingKeys = false;
  bool _keysReady = false;
  std::optional<bool> _isNewDevice;
  int _polls = 0;
  kit::TaskScope _scope;  // last: its tasks end before the members they use
};

}  // namespace brelo
