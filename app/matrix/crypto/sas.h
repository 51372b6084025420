#pragma once
// Interactive device verification by short authentication string (m.sas.v1), without I/O.
//
// A `SasVerification` is one flow with one other device, to-device (every content carries the
// flow's transaction_id) or in a room (every content refers to the request event with an
// m.reference relation; the request is an m.room.message of msgtype
// m.key.verification.request). Events go in with `receive`; what must be sent comes out as
// `Outgoing` (type and content), which the caller sends the same way the flow came.
//
// request → ready → start (m.sas.v1) → accept (with the commitment) → key (the starter's
// first) → both sides show the same 7 emoji / 3 numbers → each confirms → mac → done.
// - Only curve25519-hkdf-sha256, sha256, hkdf-hmac-sha256.v2 and the emoji and decimal forms are
//   spoken, and the older MAC hkdf-hmac-sha256 (libolm's first base64) with a side that offers
//   no other: our start offers both, our accept takes .v2 whenever it is offered. A start
//   without them is cancelled with m.unknown_method.
// - The accepter's key must match its commitment (m.mismatched_commitment); the MAC of every
//   key the other side names is checked, and of the list of their ids (m.key_mismatch); keys we
//   do not know are skipped, but at least one must be known.
// - An event out of its place is m.unexpected_message; one from another user or device is
//   m.user_mismatch (to-device: ignored); after ten minutes without a step, m.timeout.
// - When both start at once, the start of the lexicographically smaller user id (then device
//   id) is kept.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/crypto/qr_verification.h"

struct OlmSAS;

namespace brelo::matrix::crypto {

struct SasEmoji {
  const char* emoji;
  const char* name;    // English
  const char* nameFr;  // French
};
const std::array<SasEmoji, 64>& sasEmojiTable();
// Seven indexes into the table from the first 42 bits of 6 bytes.
std::array<int, 7> sasEmojiIndexes(std::string_view sixBytes);
// Three numbers 1000–9191 from the first 39 bits of 5 bytes.
std::array<int, 3> sasDecimals(std::string_view fiveBytes);

inline constexpr std::int64_t kVerificationTimeoutMs = 10 * 60 * 1000;
inline constexpr const char* kSasMethod = "m.sas.v1";

namespace cancel {
inline constexpr const char* kUser = "m.user";
inline constexpr const char* kTimeout = "m.timeout";
inline constexpr const char* kUnknownMethod = "m.unknown_method";
inline constexpr const char* kUnexpectedMessage = "m.unexpected_message";
inline constexpr const char* kKeyMismatch = "m.key_mismatch";
inline constexpr const char* kUserMismatch = "m.user_mismatch";
inline constexpr const char* kInvalidMessage = "m.invalid_message";
inline constexpr const char* kMismatchedCommitment = "m.mismatched_commitment";
inline constexpr const char* kMismatchedSas = "m.mismatched_sas";
inline constexpr const char* kAccepted = "m.accepted";
}  // namespace cancel

struct VerificationOutgoing {
  std::string type;
  nlohmann::json content;
};

// What one side knows of itself: its identity and the keys it lets the other side verify.
struct VerificationSelf {
  std::string userId;
  std::string deviceId;
  std::string ed25519;                   // this device's key
  std::optional<std::string> masterKey;  // our cross-signing master key, when we have one
};

// The other side's public keys by key id ("ed25519:DEVICE" or "ed25519:<master>"); nothing
// for a key we do not know.
using TheirKeyLookup = std::function<std::optional<std::string>(const std::string& keyId)>;

// --- States ------------------------------------------------------------------------------------
struct VerificationRequested {
  bool weRequested = false;
};
struct VerificationReady {};
struct SasStarted {
  bool weStarted = false;
};
struct SasAccepted {
  bool weStarted = false;
};
struct SasShowing {
  std::array<int, 7> emoji{};
  std::array<int, 3> decimals{};
  bool weConfirmed = false;
  bool theirMacArrived = false;
};
// We scanned the other side's code and told it so; its done ends the flow.
struct QrScanned {};
// The other side scanned our code (its secret matched): the user confirms it saw success.
struct QrReciprocated {};
struct VerificationDone {
  std::vector<std::string> verifiedKeyIds;  // the other side's keys its MAC proved
};
struct VerificationCancelled {
  std::string code;
  std::string reason;
  bool byUs = false;
};
using VerificationState = std::variant<VerificationRequested, VerificationReady, SasStarted, SasAccepted, SasShowing,
                                       QrScanned, QrReciprocated, VerificationDone, VerificationCancelled>;

class SasVerification {
 public:
  // The request content (to-device: with `flowId` as transaction_id; in a room: an
  // m.room.message whose event id becomes the flow id, naming `otherUser` in "to").
  static VerificationOutgoing requestContent(const VerificationSelf& self, const std::string& otherUser,
                                             const std::string& flowId, bool inRoom, std::int64_t nowMs);
  // Our flow after sending a request.
  static SasVerification requested(VerificationSelf self, std::string otherUser, std::string flowId, bool inRoom,
                                   TheirKeyLookup theirKeys, std::int64_t nowMs);
  // A flow from a request we received; nothing for a request that is malformed, not for us,
  // without m.sas.v1, older than ten minutes or more than five minutes ahead.
  static std::optional<SasVerification> fromRequest(VerificationSelf self, const std::string& sender,
                                                    const nlohmann::json& content, std::string flowId, bool inRoom,
                                                    TheirKeyLookup theirKeys, std::int64_t nowMs);
  SasVerification(SasVerification&&) noexcept;
  SasVerification& operator=(SasVerification&&) noexcept;
  ~SasVerification();

  const VerificationState& state() const { return _state; }
  const std::string& flowId() const { return _flowId; }
  const std::string& otherUser() const { return _otherUser; }
  const std::string& otherDevice() const { return _otherDevice; }
  // The methods the other side offered in its request or ready (empty before either).
  const std::vector<std::string>& theirMethods() const { return _theirMethods; }

  // Answers a received request: ready.
  std::vector<VerificationOutgoing> accept();
  // Starts SAS once ready.
  std::vector<VerificationOutgoing> startSas();
  // Every m.key.verification.* event of this flow (to-device content or room event content).
  std::vector<VerificationOutgoing> receive(const std::string& type, const nlohmann::json& content,
                                            const std::string& sender, std::int64_t nowMs);
  // QR codes, once ready. `showQr`: the code we show (kept to check the reciprocation).
  // `scanQr`: a code read from the other side; checked against what we expect (a mismatch
  // cancels with its code), then the reciprocation goes out; our done follows theirs.
  std::optional<QrVerificationData> showQr(const QrExpectation& expected);
  std::vector<VerificationOutgoing> scanQr(std::string_view bytes, const QrExpectation& expected);
  // The user saw the same emoji: our MAC goes out (and done, when theirs was checked). After a
  // reciprocation of our code: the user saw the other side succeed; done goes out.
  std::vector<VerificationOutgoing> confirm();
  // The user saw different emoji (m.mismatched_sas) or gave up (m.user).
  std::vector<VerificationOutgoing> cancel(const std::string& code, const std::string& reason = "");
  // m.timeout after ten minutes without a step.
  std::vector<VerificationOutgoing> checkTimeout(std::int64_t nowMs);

 private:
  SasVerification(VerificationSelf self, std::string otherUser, std::string flowId, bool inRoom,
                  TheirKeyLookup theirKeys, std::int64_t nowMs, VerificationState state);
  VerificationOutgoing out(const std::string& type, nlohmann::json content) const;
  std::vector<VerificationOutgoing> fail(const std::string& code, const std::string& reason);
  std::vector<VerificationOutgoing> onStart(const nlohmann::json& content, const std::string& fromDevice);
  std::vector<VerificationOutgoing> onKey(const nlohmann::json& content);
  std::vector<VerificationOutgoing> onMac(const nlohmann::json& content);
  void computeSas();
  std::string macOf(const std::string& input, const std::string& info) const;
  nlohmann::json ourMac() const;
  std::vector<VerificationOutgoing> finishIfBothDone();
  std::string ourPublicKey() const;

  VerificationSelf _self;
  std::string _otherUser;
  std::string _otherDevice;
  std::vector<std::string> _theirMethods;
  std::string _flowId;
  bool _inRoom = false;
  TheirKeyLookup _theirKeys;
  std::int64_t _lastStepMs = 0;
  VerificationState _state;

  std::unique_ptr<std::uint8_t[]> _sasMemory;
  OlmSAS* _sas = nullptr;
  nlohmann::json _startContent;     // the start that was kept
  std::string _theirCommitment;     // from their accept (we started)
  std::string _theirKey;
  std::string _mac;  // the MAC method agreed on
  bool _weStarted = false;
  bool _theirMacOk = false;
  std::vector<std::string> _verifiedKeyIds;
  bool _sentMac = false;
  bool _sentDone = false;
  std::optional<QrVerificationData> _shownQr;
  std::vector<std::string> _qrVerifiedKeyIds;
  bool _theirDone = false;
};

}  // namespace brelo::matrix::crypto
