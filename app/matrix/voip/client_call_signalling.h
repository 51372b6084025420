#pragma once
// The call layer's signalling over the Matrix client: call events sent as room events (encrypted in
// encrypted rooms, like every send of the client), the TURN servers of the homeserver, and the
// memberships the client knows.

#include "matrix/client.h"
#include "matrix/voip/call_layer.h"

namespace brelo::matrix::voip {

class ClientCallSignalling final : public CallSignalling {
 public:
  explicit ClientCallSignalling(Client& client) : _client(client) {}

  std::string userId() const override { return _client.userId(); }
  std::string deviceId() const override { return _client.deviceId(); }
  kit::Task<void> sendCallEvent(std::string roomId, std::string type, nlohmann::json content) override;
  kit::Task<std::vector<rtc::IceServer>> iceServers() override;
  bool isJoined(const std::string& roomId, const std::string& userId) const override;

 private:
  Client& _client;
};

// The TURN endpoint's answer read: its "uris" with the user name and password; nothing from an
// answer of the wrong shape.
std::vector<rtc::IceServer> iceServersOf(const nlohmann::json& answer);

}  // namespace brelo::matrix::voip
