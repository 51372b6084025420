/*
 * Runs one verification between two devices as a state machine, by short authentication string or
 * by QR code. Each step checks the current state, changes it and returns the messages to send;
 * nothing is sent from here, so the caller must deliver them in order. The SAS path goes from
 * request and ready through start, accept and key to the shown string, then needs both our
 * confirmation and their MAC. The QR path leaves the ready state by a scan or a reciprocation and
 * ends with done messages. Protocol errors go through fail(), which cancels once.
 */
#include "matrix/crypto/sas.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include <olm/olm.h>
#include <olm/sas.h>
#include <openssl/crypto.h>

#include "matrix/crypto/codec.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/base64.h"
#include "matrix/json_read.h"

namespace brelo::matrix::crypto {

using nlohmann::json;

namespace {

// Offered in our start and matched exactly against the other side's choice, so a new algorithm
// needs both the offer and the code behind it.
constexpr const char* kKeyAgreement = "curve25519-hkdf-sha256";
constexpr const char* kHash = "sha256";
constexpr const char* kMac = "hkdf-hmac-sha256.v2";
// The same MAC with libolm's earlier, non-standard base64; older clients speak only this one.
constexpr const char* kMacOld = "hkdf-hmac-sha256";

// A missing list counts as one without the value, and elements that are not strings are skipped,
// so callers can pass unchecked content.
bool listHas(const json& content, const char* key, const char* value) {
  auto list = arrayAt(content, key);
  if (!list) return false;
  return std::any_of(list->begin(), list->end(), [&](const json& v) { return v.is_string() && v == value; });
}

// The method names of a request or ready, at most a few dozen (hostile lists are cut).
std::vector<std::string> methodsOf(const json& content) {
  std::vector<std::string> methods;
  if (auto list = arrayAt(content, "methods"))
    for (const auto& v : *list)
      if (v.is_string() && methods.size() < 32) methods.push_back(v.get<std::string>());
  return methods;
}

}  // namespace

// Reads six bytes as one 48-bit big-endian number and cuts seven 6-bit indexes (0 to 63) from the
// top; the lowest 6 bits are unused. Bytes ff 00 00 00 00 00 give 63, then 48 (the two bits left
// of ff, followed by four zeros), then five zeros.
std::array<int, 7> sasEmojiIndexes(std::string_view b) {
  std::array<int, 7> out{};
  if (b.size() < 6) throw CryptoError(CryptoErrorCode::BadInput, "SAS bytes too short");
  std::uint64_t bits = 0;
  for (int i = 0; i < 6; ++i) bits = (bits << 8) | static_cast<std::uint8_t>(b[i]);
  for (int i = 0; i < 7; ++i) out[i] = static_cast<int>((bits >> (48 - 6 * (i + 1))) & 0x3f);
  return out;
}

// Cuts three 13-bit numbers from the first 39 bits and adds 1000, so each lies between 1000 and
// 9191 and has four digits. Bytes 00 08 00 40 02 have just the last bit of each group set and give
// 1001, 1001, 1001.
std::array<int, 3> sasDecimals(std::string_view b) {
  if (b.size() < 5) throw CryptoError(CryptoErrorCode::BadInput, "SAS bytes too short");
  auto u = [&](int i) { return static_cast<int>(static_cast<std::uint8_t>(b[i])); };
  return {((u(0) << 5) | (u(1) >> 3)) + 1000, (((u(1) & 0x7) << 10) | (u(2) << 2) | (u(3) >> 6)) + 1000,
          (((u(3) & 0x3f) << 7) | (u(4) >> 1)) + 1000};
}

// --- Construction ------------------------------------------------------------------------------

SasVerification::SasVerification(VerificationSelf self, std::string otherUser, std::string flowId, bool inRoom,
                                 TheirKeyLookup theirKeys, std::int64_t nowMs, VerificationState state)
    : _self(std::move(self)),
      _otherUser(std::move(otherUser)),
      _flowId(std::move(flowId)),
      _inRoom(inRoom),
      _theirKeys(std::move(theirKeys)),
      _lastStepMs(nowMs),
      _state(std::move(state)),
      _sasMemory(new std::uint8_t[olm_sas_size()]),
      _sas(olm_sas(_sasMemory.get())) {
  // libolm makes the ephemeral key pair from this randomness, inside _sasMemory. Members are
  // initialised in declaration order, so _sasMemory must be declared before _sas, which points
  // into it.
  auto random = randomBytes(olm_create_sas_random_length(_sas));
  if (olm_create_sas(_sas, random.data(), random.size()) == olm_error())
    throw CryptoError(CryptoErrorCode::Olm, std::string("SAS (") + olm_sas_last_error(_sas) + ")");
  // The key pair can be rebuilt from these bytes, so they are erased once used.
  wipe(random);
}

SasVerification::SasVerification(SasVerification&&) noexcept = default;
SasVerification& SasVerification::operator=(SasVerification&&) noexcept = default;
SasVerification::~SasVerification() {
  // A defaulted move copies the raw _sas but empties _sasMemory in the source. Testing both keeps
  // a moved-from object from clearing memory that now belongs to another.
  if (_sas && _sasMemory) olm_clear_sas(_sas);
}

// Builds the opening message without creating a flow; requested() makes the matching object. In a
// room the flow is named by the id of the request event itself, which does not exist yet, so
// flowId goes unused there. Outside a room the content must carry the id and a timestamp, which
// fromRequest on the other side checks.
VerificationOutgoing SasVerification::requestContent(const VerificationSelf& self, const std::string& otherUser,
                                                     const std::string& flowId, bool inRoom, std::int64_t nowMs) {
  json content = {{"from_device", self.deviceId},
                  {"methods", {kSasMethod, kQrShowMethod, kQrScanMethod, kReciprocateMethod}}};
  if (inRoom) {
    content["msgtype"] = "m.key.verification.request";
    content["body"] = self.userId + " demande à vérifier ta session.";
    content["to"] = otherUser;
    return {"m.room.message", content};
  }
  content["transaction_id"] = flowId;
  content["timestamp"] = nowMs;
  return {"m.key.verification.request", content};
}

SasVerification SasVerification::requested(VerificationSelf self, std::string otherUser, std::string flowId,
                                           bool inRoom, TheirKeyLookup theirKeys, std::int64_t nowMs) {
  // The true records that we asked: receive() takes a ready only in this case, and accept() does
  // nothing.
  return {std::move(self), std::move(otherUser), std::move(flowId), inRoom, std::move(theirKeys), nowMs,
          VerificationRequested{true}};
}

// Gives a flow only for a request we could answer; anything else yields nothing and sends no
// cancel. The checks read `self`, so they must stay ahead of the construction that moves it away.
std::optional<SasVerification> SasVerification::fromRequest(VerificationSelf self, const std::string& sender,
                                                            const json& content, std::string flowId, bool inRoom,
                                                            TheirKeyLookup theirKeys, std::int64_t nowMs) {
  auto fromDevice = stringAt(content, "from_device");
  if (fromDevice.empty() || flowId.empty() ||
      !(listHas(content, "methods", kSasMethod) || listHas(content, "methods", kReciprocateMethod)))
    return std::nullopt;
  if (inRoom) {
    // Everyone in the room sees the request, so it must name us.
    if (stringAt(content, "to") != self.userId) return std::nullopt;
  } else {
    auto ts = optionalIntAt(content, "timestamp");
    // Old requests may still be delivered after a long time offline. The limits are the flow's own
    // timeout in the past and 300000 ms in the future, to allow for clocks that differ.
    if (!ts || *ts < nowMs - kVerificationTimeoutMs || *ts > nowMs + 5 * 60 * 1000) return std::nullopt;
  }
  // Our own request coming back. Another device of the same user passes, as only the device id
  // differs.
  if (sender == self.userId && fromDevice == self.deviceId) return std::nullopt;
  SasVerification flow(std::move(self), sender, std::move(flowId), inRoom, std::move(theirKeys), nowMs,
                       VerificationRequested{false});
  flow._otherDevice = fromDevice;
  flow._theirMethods = methodsOf(content);
  return flow;
}

// --- Helpers -----------------------------------------------------------------------------------

VerificationOutgoing SasVerification::out(const std::string& type, json content) const {
  // Adds what ties a message to this flow: a relation to the request event in a room, a
  // transaction id elsewhere. Steps must build their messages through here, or the receiver cannot
  // route them.
  if (_inRoom)
    content["m.relates_to"] = {{"rel_type", "m.reference"}, {"event_id", _flowId}};
  else
    content["transaction_id"] = _flowId;
  return {type, std::move(content)};
}

std::vector<VerificationOutgoing> SasVerification::fail(const std::string& code, const std::string& reason) {
  // An ended flow stays as it is and sends nothing, so callers can fail or cancel at any time
  // without a second cancel going out.
  if (std::holds_alternative<VerificationCancelled>(_state) || std::holds_alternative<VerificationDone>(_state))
    return {};
  // The true marks a cancellation of our own; one received from the other side is stored with
  // false.
  _state = VerificationCancelled{code, reason, true};
  return {out("m.key.verification.cancel", {{"code", code}, {"reason", reason}})};
}

// The key in libolm's base64 form. The commitment, the key message and the SAS info all use this
// exact text, so both sides hash the same characters.
std::string SasVerification::ourPublicKey() const {
  std::string key(olm_sas_pubkey_length(_sas), '\0');
  if (olm_sas_get_pubkey(_sas, key.data(), key.size()) == olm_error())
    throw CryptoError(CryptoErrorCode::Olm, "SAS public key");
  return key;
}

std::string SasVerification::macOf(const std::string& input, const std::string& info) const {
  std::string mac(olm_sas_mac_length(_sas), '\0');
  // The two functions differ in how they encode the MAC in base64, so this must follow the agreed
  // method. _mac is therefore set, by their accept or in onStart, before any MAC is computed.
  auto* calculate = _mac == kMacOld ? olm_sas_calculate_mac : olm_sas_calculate_mac_fixed_base64;
  if (calculate(_sas, input.data(), input.size(), info.data(), info.size(), mac.data(), mac.size()) == olm_error())
    throw CryptoError(CryptoErrorCode::Olm, "SAS MAC");
  // Drops zero bytes after the text; left in, they would go into the JSON and break the size
  // comparison in onMac.
  mac.resize(std::strlen(mac.c_str()));
  return mac;
}

// --- Steps -------------------------------------------------------------------------------------

std::vector<VerificationOutgoing> SasVerification::accept() {
  auto* requested = std::get_if<VerificationRequested>(&_state);
  // Only the side that was asked can accept, and only once; a repeated call finds another state
  // and returns nothing.
  if (!requested || requested->weRequested) return {};
  _state = VerificationReady{};
  return {out("m.key.verification.ready", {{"from_device", _self.deviceId},
                                           {"methods", {kSasMethod, kQrShowMethod, kQrScanMethod, kReciprocateMethod}}})};
}

std::vector<VerificationOutgoing> SasVerification::startSas() {
  if (!std::holds_alternative<VerificationReady>(_state)) return {};
  json content = {{"from_device", _self.deviceId},
                  {"method", kSasMethod},
                  {"key_agreement_protocols", {kKeyAgreement}},
                  {"hashes", {kHash}},
                  {"message_authentication_codes", {kMac, kMacOld}},
                  {"short_authentication_string", {"decimal", "emoji"}}};
  // Stored after out() has added the flow's reference, because the commitment covers the start as
  // the other side received it. Keeping the bare `content` would make the check in onKey fail.
  auto message = out("m.key.verification.start", content);
  _startContent = message.content;
  _weStarted = true;
  _state = SasStarted{true};
  return {message};
}

// Takes one event of the flow and returns the replies. The order of the first checks matters: a
// cancelled flow stays silent, and the sender is checked before any field is stored or the clock
// is moved, so another user cannot keep the flow alive.
std::vector<VerificationOutgoing> SasVerification::receive(const std::string& type, const json& content,
                                                            const std::string& sender, std::int64_t nowMs) {
  if (std::holds_alternative<VerificationCancelled>(_state)) return {};
  if (!content.is_object()) return fail(cancel::kInvalidMessage, "not an object");
  // The flow is named by its transaction id or its relation; the caller routes by it.
  if (sender != _otherUser) return _inRoom ? fail(cancel::kUserMismatch, "another user") : std::vector<VerificationOutgoing>{};
  // Set before the type is looked at, so even a message that is out of place counts as activity
  // for checkTimeout.
  _lastStepMs = nowMs;
  const auto fromDevice = stringAt(content, "from_device");

  if (type == "m.key.verification.cancel") {
    // A cancel without a code counts as the user's own, and no cancel is sent in reply.
    _state = VerificationCancelled{stringAt(content, "code", cancel::kUser), stringAt(content, "reason"), false};
    return {};
  }
  if (type == "m.key.verification.ready") {
    auto* requested = std::get_if<VerificationRequested>(&_state);
    if (!requested || !requested->weRequested) return fail(cancel::kUnexpectedMessage, "ready out of place");
    if (fromDevice.empty() || !(listHas(content, "methods", kSasMethod) || listHas(content, "methods", kReciprocateMethod)))
      return fail(cancel::kUnknownMethod, "no common method");
    // From here on the flow belongs to this device: onStart refuses a start from another one, and
    // the id goes into the SAS and MAC inputs.
    _otherDevice = fromDevice;
    _theirMethods = methodsOf(content);
    _state = VerificationReady{};
    return {};
  }
  if (type == "m.key.verification.start") return onStart(content, fromDevice);
  if (type == "m.key.verification.accept") {
    // _weStarted is tested as well because the state alone does not say whose start is being
    // answered.
    if (!std::holds_alternative<SasStarted>(_state) || !_weStarted)
      return fail(cancel::kUnexpectedMessage, "accept out of place");
    // The choice must be one of those our start offered; the MAC method is kept for macOf().
    const auto mac = stringAt(content, "message_authentication_code");
    if (stringAt(content, "key_agreement_protocol") != kKeyAgreement || stringAt(content, "hash") != kHash ||
        (mac != kMac && mac != kMacOld))
      return fail(cancel::kUnknownMethod, "unsupported choice");
    _mac = mac;
    auto sas = arrayAt(content, "short_authentication_string");
    if (!sas || sas->empty()) return fail(cancel::kUnknownMethod, "no short authentication string");
    // Kept until their key arrives. Our key goes out only now, so the other side had to fix its
    // own before seeing ours.
    _theirCommitment = stringAt(content, "commitment");
    if (_theirCommitment.empty()) return fail(cancel::kInvalidMessage, "no commitment");
    _state = SasAccepted{true};
    return {out("m.key.verification.key", {{"key", ourPublicKey()}})};
  }
  if (type == "m.key.verification.key") return onKey(content);
  if (type == "m.key.verification.mac") return onMac(content);
  if (type == "m.key.verification.done") {
    if (std::holds_alternative<VerificationDone>(_state)) return {};
    if (std::holds_alternative<QrScanned>(_state)) {
      // Their done tells us that their user confirmed our scan, so the flow can end here and our
      // own done follows.
      _state = VerificationDone{_qrVerifiedKeyIds};
      _sentDone = true;
      return {out("m.key.verification.done", json::object())};
    }
    if (std::holds_alternative<QrReciprocated>(_state)) {
      // Remembered only: the side that showed the code still waits for its user to call confirm().
      _theirDone = true;
      return {};
    }
    auto* showing = std::get_if<SasShowing>(&_state);
    if (showing && _theirMacOk) return {};  // their done may come before our confirmation
    return fail(cancel::kUnexpectedMessage, "done out of place");
  }
  return fail(cancel::kUnexpectedMessage, "unknown step");
}

// Handles the other side's start, which is either a reciprocation of the code we show or a SAS
// start. For SAS we become the accepter, unless both sides started and ours wins.
std::vector<VerificationOutgoing> SasVerification::onStart(const json& content, const std::string& fromDevice) {
  if (stringAt(content, "method") == kReciprocateMethod) {
    // The secret can only be compared with a code showQr made earlier, and a flow that has moved
    // on to SAS no longer takes one.
    if (!_shownQr || !std::holds_alternative<VerificationReady>(_state))
      return fail(cancel::kUnexpectedMessage, "a reciprocation without a code shown");
    if (!_otherDevice.empty() && fromDevice != _otherDevice) return fail(cancel::kUserMismatch, "another device");
    auto code = checkReciprocation(content, *_shownQr);
    if (!code.empty()) return fail(code, "the scanned code's secret differs");
    // The keys we put in the code as theirs are proved by its being scanned back.
    // Device keys go by their device id, master keys by themselves (as SAS MACs name them).
    _qrVerifiedKeyIds = {"ed25519:" + (_shownQr->mode == QrVerificationData::SelfTrusted ? _otherDevice
                                                                                       : _shownQr->secondKey)};
    // The secret proves that our code was scanned, but not by whom; the user must still confirm
    // before anything counts as verified.
    _state = QrReciprocated{};
    return {};
  }
  if (stringAt(content, "method") != kSasMethod) return fail(cancel::kUnknownMethod, "only m.sas.v1");
  // With @a:x against @b:x, @a:x ignores the other start and waits for an accept, while @b:x drops
  // its own and answers. Both sides compare the same pairs, so they settle on one start without
  // another message.
  if (auto* started = std::get_if<SasStarted>(&_state); started && started->weStarted) {
    // Both started: the smaller user id (then device id) keeps its start.
    if (std::tie(_self.userId, _self.deviceId) < std::tie(_otherUser, fromDevice)) return {};
    // Our start lost. We go on as the accepter, and _startContent is replaced below by theirs.
    _weStarted = false;
  } else if (!std::holds_alternative<VerificationReady>(_state)) {
    return fail(cancel::kUnexpectedMessage, "start out of place");
  }
  if (!_otherDevice.empty() && fromDevice != _otherDevice) return fail(cancel::kUserMismatch, "another device");
  // The current MAC when offered; the older one only when it is all the other side speaks.
  const char* mac = listHas(content, "message_authentication_codes", kMac)      ? kMac
                    : listHas(content, "message_authentication_codes", kMacOld) ? kMacOld
                                                                                : nullptr;
  // Checked before anything is stored. One string form is enough, since both are computed from the
  // same bytes.
  if (!listHas(content, "key_agreement_protocols", kKeyAgreement) || !listHas(content, "hashes", kHash) || !mac ||
      !(listHas(content, "short_authentication_string", "emoji") ||
        listHas(content, "short_authentication_string", "decimal")))
    return fail(cancel::kUnknownMethod, "no common key agreement, hash, MAC or string");
  _startContent = content;
  _weStarted = false;
  _mac = mac;
  _state = SasStarted{false};
  std::string commitment;
  try {
    // Binds us to our key before we see theirs, and to the exact start we answered. The key itself
    // follows in onKey, where the starter repeats this hash over the key text followed by the
    // canonical JSON.
    commitment = base64Encode(sha256(ourPublicKey() + canonicalJson(content)));
  } catch (const CryptoError&) {
    return fail(cancel::kInvalidMessage, "start without a canonical form");
  }
  _state = SasAccepted{false};
  return {out("m.key.verification.accept", {{"method", kSasMethod},
                                            {"key_agreement_protocol", kKeyAgreement},
                                            {"hash", kHash},
                                            {"message_authentication_code", _mac},
                                            {"short_authentication_string", {"decimal", "emoji"}},
                                            {"commitment", commitment}})};
}

std::vector<VerificationOutgoing> SasVerification::onKey(const json& content) {
  auto* accepted = std::get_if<SasAccepted>(&_state);
  // Each side gives one key. A second one must not replace the first after the commitment was
  // checked or the string was derived.
  if (!accepted || !_theirKey.empty()) return fail(cancel::kUnexpectedMessage, "key out of place");
  auto key = stringAt(content, "key");
  auto raw = decodeBase64(key);
  // Decoded only to check the length; the text as received is what gets hashed and used below.
  if (!raw || raw->size() != 32) return fail(cancel::kInvalidMessage, "not a Curve25519 key");
  std::vector<VerificationOutgoing> outgoing;
  // Only the starter holds a commitment to check, and it does so before the key is used. The
  // accepter has already committed, so it can now reveal its own key.
  if (_weStarted) {
    // The accepter committed to its key with our start.
    std::string expected;
    try {
      expected = base64Encode(sha256(key + canonicalJson(_startContent)));
    } catch (const CryptoError&) {
      return fail(cancel::kInvalidMessage, "start without a canonical form");
    }
    // The sizes must match first, because CRYPTO_memcmp reads the same number of bytes from both.
    if (expected.size() != _theirCommitment.size() ||
        CRYPTO_memcmp(expected.data(), _theirCommitment.data(), expected.size()) != 0)
      return fail(cancel::kMismatchedCommitment, "the key does not match the commitment");
  } else {
    outgoing.push_back(out("m.key.verification.key", {{"key", ourPublicKey()}}));
  }
  _theirKey = key;
  // libolm decodes the key in place and overwrites the buffer, so it gets a copy; _theirKey keeps
  // the text that computeSas() needs.
  auto copy = key;
  if (olm_sas_set_their_key(_sas, copy.data(), copy.size()) == olm_error())
    return fail(cancel::kInvalidMessage, "their key is refused");
  // Needs their key set in _sas, since the bytes come from the shared secret.
  computeSas();
  return outgoing;
}

// Derives the string to compare and moves to SasShowing. Both devices must build the same info
// text, so the starter's part comes first whoever computes it; ordering by "ours" and "theirs"
// would give each side a different string.
void SasVerification::computeSas() {
  const auto ours = ourPublicKey();
  std::string starter, accepter;
  if (_weStarted) {
    starter = _self.userId + "|" + _self.deviceId + "|" + ours;
    accepter = _otherUser + "|" + _otherDevice + "|" + _theirKey;
  } else {
    starter = _otherUser + "|" + _otherDevice + "|" + _theirKey;
    accepter = _self.userId + "|" + _self.deviceId + "|" + ours;
  }
  const auto info = "MATRIX_KEY_VERIFICATION_SAS|" + starter + "|" + accepter + "|" + _flowId;
  // Six bytes serve both forms: the emoji use the first 42 bits, the decimals the first 39.
  std::string bytes(6, '\0');
  if (olm_sas_generate_bytes(_sas, info.data(), info.size(), bytes.data(), bytes.size()) == olm_error())
    throw CryptoError(CryptoErrorCode::Olm, "SAS bytes");
  _state = SasShowing{sasEmojiIndexes(bytes), sasDecimals(bytes), false, false};
}

// Proves our device key, and our master key when we have one, with a MAC for each and one more
// over the list of their ids. The keys themselves are not sent; the receiver computes the MACs
// over the keys it already knows.
json SasVerification::ourMac() const {
  // Sender first, then receiver. onMac builds the same text with the two sides swapped, so a MAC
  // of ours sent back to us does not match.
  const auto base = "MATRIX_KEY_VERIFICATION_MAC" + _self.userId + _self.deviceId + _otherUser + _otherDevice + _flowId;
  json macs = json::object();
  std::vector<std::string> ids;
  auto add = [&](const std::string& keyId, const std::string& key) {
    // The key id is part of the info, so a MAC cannot be moved to another id.
    macs[keyId] = macOf(key, base + keyId);
    ids.push_back(keyId);
  };
  add("ed25519:" + _self.deviceId, _self.ed25519);
  if (_self.masterKey) add("ed25519:" + *_self.masterKey, *_self.masterKey);
  // Both sides must join the ids in the same order, as in "ed25519:A,ed25519:B", or the MACs of
  // the list differ.
  std::sort(ids.begin(), ids.end());
  std::string list;
  for (const auto& id : ids) list += (list.empty() ? "" : ",") + id;
  return {{"mac", macs}, {"keys", macOf(list, base + "KEY_IDS")}};
}

std::vector<VerificationOutgoing> SasVerification::onMac(const json& content) {
  auto* showing = std::get_if<SasShowing>(&_state);
  if (!showing || showing->theirMacArrived) return fail(cancel::kUnexpectedMessage, "mac out of place");
  // Marked before any check, so a second MAC message is refused. It may come before our user
  // confirms; the outcome then waits in _theirMacOk.
  showing->theirMacArrived = true;
  auto macs = objectAt(content, "mac");
  auto keys = stringPtrAt(content, "keys");
  if (!macs || !keys || macs->empty()) return fail(cancel::kInvalidMessage, "mac without keys");
  const auto base = "MATRIX_KEY_VERIFICATION_MAC" + _otherUser + _otherDevice + _self.userId + _self.deviceId + _flowId;
  auto same = [](const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
  };
  std::vector<std::string> ids;
  for (const auto& [keyId, mac] : macs->items()) ids.push_back(keyId);
  std::sort(ids.begin(), ids.end());
  std::string list;
  for (const auto& id : ids) list += (list.empty() ? "" : ",") + id;
  // Shows that no id was added or removed on the way. It must come first, because the loop below
  // passes over unknown ids without complaint.
  if (!same(macOf(list, base + "KEY_IDS"), *keys)) return fail(cancel::kKeyMismatch, "the key list's MAC differs");
  std::vector<std::string> verified;
  for (const auto& id : ids) {
    const auto& mac = (*macs)[id];
    // The key comes from our own lookup, not from the message, which carries only ids and MACs.
    // Without a lookup function no key is known, and the flow is cancelled below.
    auto key = _theirKeys ? _theirKeys(id) : std::nullopt;
    if (!key) continue;  // a key we do not know is skipped
    if (!mac.is_string() || !same(macOf(*key, base + id), mac.get<std::string>()))
      return fail(cancel::kKeyMismatch, "a key's MAC differs");
    verified.push_back(id);
  }
  // If all ids were skipped, nothing has been proved, even though the list's MAC was right.
  if (verified.empty()) return fail(cancel::kKeyMismatch, "no known key was proved");
  // Held back from the state until both sides are through; finishIfBothDone() publishes it.
  _verifiedKeyIds = std::move(verified);
  _theirMacOk = true;
  return finishIfBothDone();
}

// Picks the mode from the keys we know and makes a code to show. Returns nothing when a needed key
// is missing, and the flow then stays ready for another method.
std::optional<QrVerificationData> SasVerification::showQr(const QrExpectation& e) {
  if (!std::holds_alternative<VerificationReady>(_state)) return std::nullopt;
  QrVerificationData::Mode mode;
  std::string first, second;
  if (!e.sameUser) {
    // Between two users the code vouches for both master keys, so it needs both.
    if (e.ourMasterKey.empty() || e.theirMasterKey.empty()) return std::nullopt;
    mode = QrVerificationData::OtherUser, first = e.ourMasterKey, second = e.theirMasterKey;
  } else if (!e.ourMasterKey.empty() && !e.theirDeviceKey.empty()) {
    // Tried before the next mode: knowing our master key and the other device's key, we can vouch
    // for both.
    mode = QrVerificationData::SelfTrusted, first = e.ourMasterKey, second = e.theirDeviceKey;
  } else if (!e.theirMasterKey.empty()) {
    mode = QrVerificationData::SelfUntrusted, first = e.ourDeviceKey, second = e.theirMasterKey;
  } else {
    return std::nullopt;
  }
  // The state stays ready, so SAS or a scan is still possible. A further call makes a new secret,
  // and a code drawn earlier no longer passes checkReciprocation.
  _shownQr = QrVerificationData::create(mode, _flowId, first, second);
  return _shownQr;
}

// Takes the raw bytes of a scanned code. A code that is malformed or does not match cancels the
// whole flow, so images without a code should not be passed on to here.
std::vector<VerificationOutgoing> SasVerification::scanQr(std::string_view bytes, const QrExpectation& expected) {
  if (!std::holds_alternative<VerificationReady>(_state)) return {};
  auto scanned = QrVerificationData::decode(bytes);
  if (!scanned) return fail(cancel::kInvalidMessage, "not a verification code");
  auto code = checkScannedCode(*scanned, expected);
  if (!code.empty()) return fail(code, "the scanned code is not the one expected");
  // The key proved is the first in the code, the shower's own. In SelfUntrusted mode that is a
  // device key, named by its device id; in the other two it is a master key, named by itself.
  _qrVerifiedKeyIds = {"ed25519:" + (scanned->mode == QrVerificationData::SelfUntrusted ? _otherDevice
                                                                                       : scanned->firstKey)};
  // Our done waits for theirs: the side that showed the code ends only once its user confirmed
  // the scan, and a done that reaches it before that confirmation is dropped by some clients,
  // which then never end (start and done often arrive in one sync).
  _state = QrScanned{};
  return {out("m.key.verification.start", reciprocateStart(_self.deviceId, *scanned))};
}

// Called when the user agrees: that the other device reports the scan, or that both strings are
// the same. In other states, or when repeated, it does nothing.
std::vector<VerificationOutgoing> SasVerification::confirm() {
  if (std::holds_alternative<QrReciprocated>(_state)) {
    _sentDone = true;
    _state = VerificationDone{_qrVerifiedKeyIds};
    return {out("m.key.verification.done", json::object())};
  }
  auto* showing = std::get_if<SasShowing>(&_state);
  if (!showing || showing->weConfirmed) return {};
  showing->weConfirmed = true;
  // Our MAC goes out only after the user has compared the strings, since it tells the other side
  // that we accept its key.
  std::vector<VerificationOutgoing> outgoing{out("m.key.verification.mac", ourMac())};
  _sentMac = true;
  // If their MAC came first, our done follows ours in the same batch and must stay after it. The
  // state may be replaced in this call, so `showing` must not be used afterwards.
  for (auto& o : finishIfBothDone()) outgoing.push_back(std::move(o));
  return outgoing;
}

// Called after each half, our confirmation and their MAC, and acts on whichever comes second. It
// does not wait for their done, and _sentDone keeps ours from going out twice.
std::vector<VerificationOutgoing> SasVerification::finishIfBothDone() {
  if (!_sentMac || !_theirMacOk || _sentDone) return {};
  _sentDone = true;
  _state = VerificationDone{_verifiedKeyIds};
  return {out("m.key.verification.done", json::object())};
}

std::vector<VerificationOutgoing> SasVerification::cancel(const std::string& code, const std::string& reason) {
  return fail(code, reason);
}

std::vector<VerificationOutgoing> SasVerification::checkTimeout(std::int64_t nowMs) {
  // Expires when the full span has passed since the last step, the limit included. It can be
  // polled, as an ended flow makes fail() return nothing.
  if (nowMs - _lastStepMs < kVerificationTimeoutMs) return {};
  return fail(cancel::kTimeout, "no answer for ten minutes");
}

}  // namespace brelo::matrix::crypto
