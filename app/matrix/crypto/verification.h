#pragma once
// Device and user verification in the client: SAS flows (crypto/sas.h) carried to-device or in
// a room, on the main thread.
//
// - Incoming requests (to-device, or an m.room.message of msgtype m.key.verification.request
//   naming us) make a flow and are told on `changed`; the application accepts, starts,
//   confirms or cancels by flow id.
// - The other side's keys are what our device list and its published identity say when the
//   flow starts; its MAC must prove one of them.
// - When a flow ends verified: the device is marked verified; one of our own devices is signed
//   with our self-signing key, another user's master key (when its MAC proved it) with our
//   user-signing key — when this device holds those keys.
// - Flows time out after ten minutes without a step (checked each sync).

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kit/alive.h"
#include "kit/task.h"
#include "matrix/client.h"
#include "matrix/crypto/crypto_session.h"
#include "matrix/crypto/identity.h"
#include "matrix/crypto/sas.h"

namespace brelo::matrix::crypto {

class Verifications {
 public:
  Verifications(Client& client, CryptoSession& session, CryptoIdentity& identity);
  ~Verifications();
  Verifications(const Verifications&) = delete;
  Verifications& operator=(const Verifications&) = delete;

  // Flow ids whose state changed (a new incoming request included).
  Stream<std::string> changed;

  // Asks `deviceId` of `userId` (to-device); answers the flow id.
  kit::Task<std::string> requestToDevice(std::string userId, std::string deviceId);
  // Asks every device of `userId` (ours excepted) with one transaction id: the first to answer
  // wins, the others are told m.accepted (or m.user when one of them declines). CryptoError
  // BadInput when the user has no other device.
  kit::Task<std::string> requestToAllDevices(std::string userId);
  // Asks `userId` in a direct room; the flow id is the request event's id.
  kit::Task<std::string> requestInRoom(std::string roomId, std::string userId);

  SasVerification* flow(const std::string& flowId);
  kit::Task<void> accept(std::string flowId);
  kit::Task<void> startSas(std::string flowId);
  kit::Task<void> confirm(std::string flowId);
  kit::Task<void> cancel(std::string flowId, std::string code);
  // QR codes of a ready flow: the code we show (its modules; nothing when the keys it needs
  // are not known here), and a code read from an image of the other side's.
  std::optional<std::vector<std::vector<bool>>> showQr(const std::string& flowId);
  kit::Task<void> scanQr(std::string flowId, std::vector<std::uint8_t> grey, int width, int height);
  // The same with the code's bytes as a scanner read them.
  kit::Task<void> scanQrBytes(std::string flowId, std::string bytes);

 private:
  struct Flow {
    SasVerification sas;
    std::string roomId;  // "" for to-device
    std::optional<std::string> theirMaster;
    bool finished = false;
    // Messages leave in the order the flow made them: one drain at a time.
    std::deque<VerificationOutgoing> outbox;
    bool sending = false;
    // A request to all of a user's devices: those asked, until one answers.
    std::vector<std::string> askedDevices;
  };
  kit::Task<TheirKeyLookup> keysOf(std::string userId, std::shared_ptr<std::optional<std::string>> master);
  kit::Task<void> send(std::string flowId, std::vector<VerificationOutgoing> messages);
  kit::Task<void> sendToDevices(std::string type, std::string userId, std::vector<std::string> devices,
                                nlohmann::json content);
  kit::Task<std::string> requestDevices(std::string userId, std::vector<std::string> devices);
  // A to-device request's answer from one of several devices asked; false when the event is
  // not for the flow (another device's late answer).
  bool settleAskedDevices(Flow& flow, const std::string& type, const nlohmann::json& content);
  void onEvent(const std::string& type, const nlohmann::json& content, const std::string& sender,
               const std::string& roomId, const std::string& eventId);
  kit::Task<void> onRequest(std::string sender, nlohmann::json content, std::string flowId, std::string roomId);
  kit::Task<void> afterStep(std::string flowId);
  VerificationSelf self();
  QrExpectation expectationFor(const Flow& flow);

  Client& _client;
  CryptoSession& _session;
  CryptoIdentity& _identity;
  std::map<std::string, std::unique_ptr<Flow>> _flows;
  // Requests still being read (their sender's keys asked), and cancels that came meanwhile.
  std::map<std::string, std::optional<std::pair<nlohmann::json, std::string>>> _opening;
  Subscription _toDevice;
  Subscription _timeline;
  Subscription _syncDone;
  kit::Alive _life;
};

}  // namespace brelo::matrix::crypto
