/*
 * Drives the welcome of a new device through a key verification, and reads the verification out of
 * scanned QR data. open() hooks the update callback and reads whether this device is the new one;
 * the buttons then run one verification call each through _run, which holds the busy flag. On a
 * new device the end of the verification starts a wait that polls the identity until it is
 * connected. The steps of the screen live in _scope and stop with close(), while the final
 * cancellation and the loading of old room keys are spawned outside it to outlast the screen.
 */
#include "screens/device_welcome_model.h"

#include <exception>

#include "kit/errors.h"
#include "l10n/tr.h"
#include "matrix/log.h"

namespace brelo {

namespace {

constexpr std::string_view kMatrixPrefix = "MATRIX";

// Logs and goes on: the callers use it where a failure must not stop the flow.
void warn(const std::string& what, std::exception_ptr error) {
  matrix::log(matrix::LogLevel::Warning, what + " : " + kit::errorText(error));
}

// Bits read most significant first, byte after byte.
class BitReader {
 public:
  explicit BitReader(std::string_view bytes) : _bytes(bytes) {}
  std::size_t left() const { return _bytes.size() * 8 - _position; }
  // Nothing when fewer than `count` bits are left.
  std::optional<std::uint32_t> read(int count) {
    // A refused read leaves the position where it was. `count` may be 32 at most, or the first
    // bits would be shifted out of the value.
    if (left() < static_cast<std::size_t>(count)) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i, ++_position) {
      const auto byte = static_cast<unsigned char>(_bytes[_position / 8]);
      value = (value << 1) | ((byte >> (7 - _position % 8)) & 1u);
    }
    return value;
  }

 private:
  std::string_view _bytes;
  std::size_t _position = 0;
};

}  // namespace

std::optional<std::string> matrixQrBytes(std::optional<std::string_view> raw) {
  if (!raw || raw->size() < 10) return std::nullopt;
  if (raw->substr(0, kMatrixPrefix.size()) == kMatrixPrefix) return std::string(*raw);
  // The count's width is not known, so both are tried, each from the first bit. The bytes 41 24 D4
  // give mode 4, an 8-bit count of 0x12 = 18, then 0x4D, the M. With a 16-bit count below 256 the
  // first try reads a count of 0 and moves on.
  for (int width : {8, 16}) {
    BitReader bits(*raw);
    auto mode = bits.read(4);
    // Gives up at once instead of trying 16 bits, because the mode comes before the count and
    // would read the same.
    if (!mode || *mode != 4) return std::nullopt;
    auto length = bits.read(width);
    if (!length || *length < 1) continue;
    // Never more bytes than the bits hold: a hostile count fails here, before any allocation.
    if (bits.left() < static_cast<std::size_t>(*length) * 8) continue;
    std::string payload;
    payload.reserve(*length);
    // The bits were counted above, so each read has its 8 and needs no test.
    for (std::uint32_t i = 0; i < *length; ++i) payload.push_back(static_cast<char>(*bits.read(8)));
    if (std::string_view(payload).substr(0, kMatrixPrefix.size()) == kMatrixPrefix) return payload;
  }
  return std::nullopt;
}

// Matches whole codes only; any other, the default "m.unknown" included, gets the last text.
std::string welcomeCancelReason(std::string_view code) {
  if (code == "m.user") return tr("L’un des deux téléphones a annulé.");
  if (code == "m.timeout") return tr("Trop long : recommence depuis le nouveau téléphone.");
  if (code == "m.mismatched_sas" || code == "m.key_mismatch" || code == "m.invalid_key")
    return tr("Les codes ne correspondent pas. Par prudence, rien n’a été transmis.");
  if (code == "m.accepted") return tr("Un autre de tes appareils s’en est occupé.");
  return tr("La reconnaissance n’a pas abouti. Recommence depuis le nouveau téléphone.");
}

// `clock` is borrowed and must outlive the model; when null, Clock::current() is looked up as a
// wait for the keys starts.
DeviceWelcomeModel::DeviceWelcomeModel(std::shared_ptr<WelcomeVerification> verification, WelcomeServices services,
                                       kit::Clock* clock)
    : _verification(std::move(verification)), _services(std::move(services)), _clock(clock) {}

DeviceWelcomeModel::~DeviceWelcomeModel() { close(); }

// Works once: after close() the model cannot be opened again. _open is set before the callback is
// hooked, since _onUpdate drops updates while it is false.
void DeviceWelcomeModel::open() {
  if (_open || _closed) return;
  _open = true;
  _callbackToken = _verification->setUpdateCallback([this] { _onUpdate(); });
  _scope.spawn(_readIdentity(), "accueil du téléphone");
}

// Also run by the destructor, so a second call has to do nothing. A model that was never opened
// leaves its verification untouched. The callback holds a bare `this` and is removed before the
// cancellation, whose updates would otherwise come back here.
void DeviceWelcomeModel::close() {
  if (_closed) return;
  _closed = true;
  const bool wasOpen = _open;
  _open = false;
  _scope.end();
  if (!wasOpen) return;
  _verification->removeUpdateCallback(_callbackToken);
  // The verification is passed as a parameter because the coroutine's frame keeps parameters,
  // while a capture would go with the lambda object at the end of the statement.
  if (!_verification->isFinished()) {
    // Not the screen's step: the cancellation must leave even though the screen is gone.
    kit::spawn(
        [](std::shared_ptr<WelcomeVerification> verification) -> kit::Task<void> {
          try {
            co_await verification->cancel("m.user");
          } catch (const kit::Cancelled&) {
            co_return;
          } catch (...) {
            warn("Accueil du téléphone", std::current_exception());
          }
        }(_verification),
        "accueil du téléphone");
  }
}

// On failure the answer stays unknown, which isNewDevice() reports as false, so no wait for keys
// starts. The identity and the end of the verification may come in either order: this method and
// _onUpdate both test for the pair, and whichever comes second starts the wait.
kit::Task<void> DeviceWelcomeModel::_readIdentity() {
  std::optional<bool> connected;
  try {
    auto state = co_await _services.identityState();
    connected = state.connected;
  } catch (const kit::Cancelled&) {
    // Passed on, not logged: a cancelled task has to end here and leave the model alone.
    throw;
  } catch (...) {
    warn("Accueil du téléphone", std::current_exception());
  }
  if (!connected) co_return;  // unknown: stays false
  _isNewDevice = !*connected;
  notifyListeners();
  // Done before this was known: the new device waits for its keys now.
  if (_isNewDevice == true && state() == WelcomeState::done && !_waitingKeys && !_keysReady)
    _scope.spawn(_waitForKeys(), "clés du nouveau téléphone");
}

void DeviceWelcomeModel::_onUpdate() {
  if (!_open) return;
  notifyListeners();
  const auto s = state();
  // Nobody is asked about the secret storage: the step is skipped as soon as the verification
  // reaches it.
  if (s == WelcomeState::openSecretStorage) {
    _start([v = _verification]() -> kit::Task<void> { co_await v->skipSecretStorage(); });
  } else if (s == WelcomeState::done && isNewDevice() && !_waitingKeys && !_keysReady) {
    _scope.spawn(_waitForKeys(), "clés du nouveau téléphone");
  }
}

// Asks for the secrets, then polls at once and again after each pause. With 45 polls 2 seconds
// apart it gives up after about 90 seconds plus the time of the calls, and clears _waitingKeys so
// that retryKeys() can start over. On success _waitingKeys stays set and _keysReady opens the done
// view.
kit::Task<void> DeviceWelcomeModel::_waitForKeys() {
  _waitingKeys = true;
  notifyListeners();
  if (_services.requestSecrets) {
    try {
      co_await _services.requestSecrets();
    } catch (const kit::Cancelled&) {
      throw;
    } catch (...) {
      // A failed request does not end the wait; the polls below still run.
      warn("Accueil du téléphone", std::current_exception());
    }
  }
  kit::Clock& clock = _clock ? *_clock : kit::Clock::current();
  for (int attempt = 0; attempt < kKeyPolls; ++attempt) {
    // Not reset by a retry: two full waits count 90.
    ++_polls;
    bool connected = false;
    try {
      connected = (co_await _services.identityState()).connected;
    } catch (const kit::Cancelled&) {
      throw;
    } catch (...) {
      // A poll that fails counts as not connected and uses up one attempt.
      warn("Accueil du téléphone", std::current_exception());
    }
    if (connected) {
      // Started beside the wait, so the keys count as ready without the old ones being loaded, and
      // a failure there only leaves a warning.
      if (_services.loadRoomKeys)
        kit::spawn(
            [](std::function<kit::Task<void>()> load) -> kit::Task<void> {
              try {
                co_await load();
              } catch (const kit::Cancelled&) {
                co_return;
              } catch (...) {
                warn("Clés anciennes non chargées", std::current_exception());
              }
            }(_services.loadRoomKeys),
            "clés anciennes");
      _keysReady = true;
      notifyListeners();
      co_return;
    }
    co_await kit::sleepFor(kKeyPollInterval, clock);
  }
  _waitingKeys = false;
  notifyListeners();
}

void DeviceWelcomeModel::_start(std::function<kit::Task<void>()> action) {
  _scope.spawn(_run(std::move(action)), "accueil du téléphone");
}

// `action` is taken by value so that it lives in this frame: the coroutine it starts reads its
// captures from it until it ends. Errors are logged and go no further, so _busy is cleared and the
// buttons answer again.
kit::Task<void> DeviceWelcomeModel::_run(std::function<kit::Task<void>()> action) {
  _busy = true;
  notifyListeners();
  try {
    co_await action();
  } catch (const kit::Cancelled&) {
    throw;
  } catch (...) {
    warn("Accueil du téléphone", std::current_exception());
  }
  _busy = false;
  notifyListeners();
}

bool DeviceWelcomeModel::showsDoneView() {
  // The old device is through once the verification is done; the new one also needs its keys. An
  // identity not yet read counts as the old device.
  return state() == WelcomeState::done && (!isNewDevice() || _keysReady);
}

std::string DeviceWelcomeModel::title() const {
  return isNewDevice() ? tr("Accueil par l’ancien téléphone") : tr("Accueillir un nouveau téléphone");
}

std::string DeviceWelcomeModel::otherDeviceLabel() {
  const auto id = _verification->otherDeviceId();
  if (!id.empty() && _services.deviceName) {
    auto name = _services.deviceName(id);
    if (!name.empty()) return name;
  }
  if (!id.empty()) return id;
  return tr("un autre téléphone");
}

void DeviceWelcomeModel::acceptRequest() {
  // Ignored while another action runs or when the screen is not open; the other buttons of the
  // verification start with the same test.
  if (_busy || !_open) return;
  _start([v = _verification]() -> kit::Task<void> { co_await v->accept(); });
}

void DeviceWelcomeModel::refuseRequest() {
  if (_busy || !_open) return;
  _scope.spawn(
      [this]() -> kit::Task<void> {
        // Named first: a lambda holding a shared pointer, built inside a co_await, would be
        // destroyed twice by g++ 12.
        std::function<kit::Task<void>()> reject = [v = _verification]() -> kit::Task<void> { co_await v->reject(); };
        co_await _run(std::move(reject));
        // Reached even when the refusal failed, as _run keeps the error. _open is tested again
        // because the screen may have closed during the wait.
        if (_open && onClose) onClose(false);
      },
      "accueil du téléphone");
}

void DeviceWelcomeModel::compareEmojis() {
  if (_busy || !_open) return;
  _start([v = _verification]() -> kit::Task<void> { co_await v->continueWith("m.sas.v1"); });
}

void DeviceWelcomeModel::sameEmojis() {
  if (_busy || !_open) return;
  _start([v = _verification]() -> kit::Task<void> { co_await v->acceptSas(); });
}

void DeviceWelcomeModel::differentEmojis() {
  if (_busy || !_open) return;
  _start([v = _verification]() -> kit::Task<void> { co_await v->rejectSas(); });
}

void DeviceWelcomeModel::scanned(std::string bytes) {
  // Tests only _open, so a scan is passed on even while another action runs.
  if (!_open) return;
  _start([v = _verification, bytes = std::move(bytes)]() -> kit::Task<void> {
    co_await v->continueWith("m.reciprocate.v1", bytes);
  });
}

void DeviceWelcomeModel::scanRecognised(bool yes) {
  if (_busy || !_open) return;
  if (yes)
    _start([v = _verification]() -> kit::Task<void> { co_await v->acceptQrScanConfirmation(); });
  else
    _start([v = _verification]() -> kit::Task<void> { co_await v->cancel(); });
}

void DeviceWelcomeModel::retryKeys() {
  // One wait at a time; a new one asks for the secrets again and gets its own 45 polls.
  if (!_open || _waitingKeys) return;
  _scope.spawn(_waitForKeys(), "clés du nouveau téléphone");
}

void DeviceWelcomeModel::finish(bool result) {
  // Only reports the result; the verification is cancelled later, by close(), if it is still
  // running.
  if (_open && onClose) onClose(result);
}

}  // namespace brelo
