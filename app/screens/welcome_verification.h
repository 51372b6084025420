#pragma once
// The welcome screen's verification on the client's own: one flow of `Verifications` (SAS and QR
// codes, to-device between two devices of the user), read as the screen's ten states.
//
// The flow is found again through the session on every call, so a screen that outlives a
// logout (which ends the verifications) reads a cancelled flow and sends nothing.

#include <functional>
#include <string>

#include "matrix/stream.h"
#include "screens/device_welcome_model.h"

namespace brelo::matrix::crypto {
class Verifications;
class SasVerification;
}  // namespace brelo::matrix::crypto

namespace brelo {

class FlowWelcomeVerification final : public WelcomeVerification {
 public:
  using Lookup = std::function<matrix::crypto::Verifications*()>;
  FlowWelcomeVerification(Lookup verifications, std::string flowId);
  ~FlowWelcomeVerification() override;

  const std::string& flowId() const { return _flowId; }

  WelcomeState state() override;
  std::vector<std::string> possibleMethods() override;
  std::optional<std::vector<std::vector<bool>>> qrCode() override;
  std::optional<std::array<int, 7>> emoji() override;
  std::string otherDeviceId() override;
  std::string cancelCode() override;
  int setUpdateCallback(std::function<void()> callback) override;
  void removeUpdateCallback(int token) override;
  kit::Task<void> accept() override;
  kit::Task<void> reject() override;
  kit::Task<void> continueWith(std::string method, std::optional<std::string> bytes) override;
  kit::Task<void> acceptSas() override;
  kit::Task<void> rejectSas() override;
  kit::Task<void> acceptQrScanConfirmation() override;
  kit::Task<void> skipSecretStorage() override;
  kit::Task<void> cancel(std::string code) override;

 private:
  matrix::crypto::Verifications* _current();
  matrix::crypto::SasVerification* _flow();

  Lookup _verifications;
  std::string _flowId;
  // The code is made once per flow: each code carries its own secret, which the other side's
  // reciprocation must match.
  std::optional<std::vector<std::vector<bool>>> _qr;
  std::function<void()> _callback;
  int _token = 0;
  matrix::Subscription _changes;
};

}  // namespace brelo
