/*
 * Presents one verification flow, found by its id, as the states, choices and actions of the
 * welcome screen. Reads look the flow up and turn its current variant into a screen state, emojis
 * or a cancel code; actions pass the flow id on to the session's verifications. Neither keeps a
 * pointer from one call to the next. News of the flow comes back through a single callback that
 * carries no data, so its owner has to read state() again.
 */
#include "screens/welcome_verification.h"

#include <algorithm>

#include "matrix/crypto/verification.h"

namespace brelo {

using namespace matrix::crypto;

namespace {

bool offers(const SasVerification& flow, const char* method) {
  const auto& theirs = flow.theirMethods();
  return std::find(theirs.begin(), theirs.end(), method) != theirs.end();
}

}  // namespace

FlowWelcomeVerification::FlowWelcomeVerification(Lookup verifications, std::string flowId)
    : _verifications(std::move(verifications)), _flowId(std::move(flowId)) {}

FlowWelcomeVerification::~FlowWelcomeVerification() = default;

// An empty Lookup counts the same as one that finds no session.
Verifications* FlowWelcomeVerification::_current() { return _verifications ? _verifications() : nullptr; }

SasVerification* FlowWelcomeVerification::_flow() {
  auto* v = _current();
  return v ? v->flow(_flowId) : nullptr;
}

WelcomeState FlowWelcomeVerification::state() {
  auto* flow = _flow();
  if (!flow) return WelcomeState::cancelled;
  // The branches are chosen by type at compile time. A variant alternative that is not named here
  // still compiles and reads as cancelled, so a new one needs its own branch.
  return std::visit(
      [](const auto& s) -> WelcomeState {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, VerificationRequested>)
          return s.weRequested ? WelcomeState::waitForAcceptance : WelcomeState::acceptRequest;
        else if constexpr (std::is_same_v<S, VerificationReady>)
          return WelcomeState::choose;
        else if constexpr (std::is_same_v<S, SasStarted> || std::is_same_v<S, SasAccepted>)
          return WelcomeState::waitForAcceptance;  // the keys are on their way
        else if constexpr (std::is_same_v<S, SasShowing>)
          return s.weConfirmed ? WelcomeState::waitForEmojiConfirmation : WelcomeState::compareEmojis;
        else if constexpr (std::is_same_v<S, QrScanned>)
          return WelcomeState::codeRecognised;
        else if constexpr (std::is_same_v<S, QrReciprocated>)
          return WelcomeState::confirmScan;
        else if constexpr (std::is_same_v<S, VerificationDone>)
          return WelcomeState::done;
        else
          return WelcomeState::cancelled;
      },
      flow->state());
}

std::vector<std::string> FlowWelcomeVerification::possibleMethods() {
  // The order is fixed here, whatever the order of their list. If the other side offers scanning,
  // reciprocation and SAS but not showing, the result is kQrShowMethod, then kSasMethod.
  std::vector<std::string> methods;
  auto* flow = _flow();
  if (!flow) return methods;
  // We offer every method; what the other side offers decides. It shows a code we can scan
  // when it offers to show one; it scans ours when it offers to scan.
  if (offers(*flow, kQrScanMethod) && offers(*flow, kReciprocateMethod)) methods.push_back(kQrShowMethod);
  if (offers(*flow, kQrShowMethod) && offers(*flow, kReciprocateMethod)) methods.push_back(kQrScanMethod);
  if (offers(*flow, kSasMethod)) methods.push_back(kSasMethod);
  return methods;
}

std::optional<std::vector<std::vector<bool>>> FlowWelcomeVerification::qrCode() {
  // A code already made is returned before the state is looked at, so it stays available after the
  // flow has left the choose state.
  if (_qr) return _qr;
  if (state() != WelcomeState::choose) return std::nullopt;
  auto* v = _current();
  if (v) _qr = v->showQr(_flowId);
  return _qr;
}

std::optional<std::array<int, 7>> FlowWelcomeVerification::emoji() {
  auto* flow = _flow();
  if (!flow) return std::nullopt;
  if (auto* showing = std::get_if<SasShowing>(&flow->state())) return showing->emoji;
  return std::nullopt;
}

std::string FlowWelcomeVerification::otherDeviceId() {
  auto* flow = _flow();
  return flow ? flow->otherDevice() : std::string();
}

std::string FlowWelcomeVerification::cancelCode() {
  auto* flow = _flow();
  // Agrees with state(), which reads a missing flow as cancelled. A flow that exists and is not
  // cancelled gives an empty code instead.
  if (!flow) return cancel::kUser;  // the session ended under it
  if (auto* cancelled = std::get_if<VerificationCancelled>(&flow->state())) return cancelled->code;
  return {};
}

// Holds one callback at a time: a second registration replaces the first and its subscription.
// With no session nothing is subscribed, but a token is still returned.
int FlowWelcomeVerification::setUpdateCallback(std::function<void()> callback) {
  _callback = std::move(callback);
  _changes.reset();
  if (auto* v = _current())
    _changes = v->changed.listen([this](const std::string& id) {
      if (id == _flowId && _callback) _callback();
    });
  return ++_token;
}

void FlowWelcomeVerification::removeUpdateCallback(int token) {
  // A late removal must not drop a newer callback: after two registrations the token is 2, and
  // removing with 1 does nothing.
  if (token != _token) return;
  _callback = nullptr;
  _changes.reset();
}

kit::Task<void> FlowWelcomeVerification::accept() {
  if (auto* v = _current()) co_await v->accept(_flowId);
}

kit::Task<void> FlowWelcomeVerification::reject() {
  // Name lookup before :: ignores functions, so cancel::kUser is found despite this class's own
  // cancel() method.
  if (auto* v = _current()) co_await v->cancel(_flowId, cancel::kUser);
}

// Takes kSasMethod, or kReciprocateMethod with the scanned bytes. Other names throw, among them
// the two QR names from possibleMethods(): showing a code goes through qrCode(). Without a session
// it returns before the method is checked.
kit::Task<void> FlowWelcomeVerification::continueWith(std::string method, std::optional<std::string> bytes) {
  auto* v = _current();
  if (!v) co_return;
  if (method == kSasMethod) {
    co_await v->startSas(_flowId);
  } else if (method == kReciprocateMethod && bytes) {
    co_await v->scanQrBytes(_flowId, std::move(*bytes));
  } else {
    throw std::invalid_argument("unknown verification method " + method);
  }
}

kit::Task<void> FlowWelcomeVerification::acceptSas() {
  if (auto* v = _current()) co_await v->confirm(_flowId);
}

kit::Task<void> FlowWelcomeVerification::rejectSas() {
  if (auto* v = _current()) co_await v->cancel(_flowId, cancel::kMismatchedSas);
}

kit::Task<void> FlowWelcomeVerification::acceptQrScanConfirmation() {
  // The same call as in acceptSas(): confirm() gets only the flow id, so the flow's own state
  // tells what is being confirmed.
  if (auto* v = _current()) co_await v->confirm(_flowId);
}

kit::Task<void> FlowWelcomeVerification::skipSecretStorage() {
  // Our verifications sign with the keys this device holds and never wait for the secret
  // storage to be opened: there is nothing to skip.
  co_return;
}

kit::Task<void> FlowWelcomeVerification::cancel(std::string code) {
  if (auto* v = _current()) co_await v->cancel(_flowId, code);
}

}  // namespace brelo
