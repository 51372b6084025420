/*
 * Carries call signalling over the Matrix client. Call events go out as room events, TURN servers
 * come from a homeserver request whose JSON answer iceServersOf turns into a list, and membership
 * is answered from the rooms the client holds.
 */
#include "matrix/voip/client_call_signalling.h"

#include "matrix/api.h"

namespace brelo::matrix::voip {

kit::Task<void> ClientCallSignalling::sendCallEvent(std::string roomId, std::string type, nlohmann::json content) {
  co_await _client.sendEvent(std::move(roomId), std::move(type), std::move(content));
}

kit::Task<std::vector<rtc::IceServer>> ClientCallSignalling::iceServers() {
  // The client's life token lets the request be cancelled with the client.
  auto answer = co_await _client.transport().call(api::turnServer(), _client.lifeToken().cancellation());
  co_return iceServersOf(answer);
}

bool ClientCallSignalling::isJoined(const std::string& roomId, const std::string& userId) const {
  const Room* room = const_cast<Client&>(_client).room(roomId);
  if (!room) return false;
  // The user's own membership is read from the room itself, other users' from its member records.
  if (userId == _client.userId()) return room->membership() == Membership::Join;
  return room->memberMembership(userId) == Membership::Join;
}

std::vector<rtc::IceServer> iceServersOf(const nlohmann::json& answer) {
  if (!answer.is_object()) return {};
  auto uris = answer.find("uris");
  if (uris == answer.end() || !uris->is_array()) return {};
  rtc::IceServer server;
  for (const auto& u : *uris) {
    // An unfit entry is skipped without rejecting the rest; of 20 good URIs the first 16 are kept.
    if (u.is_string() && u.get<std::string>().size() < 512 && server.urls.size() < 16) server.urls.push_back(u.get<std::string>());
  }
  auto text = [&](const char* key) {
    auto it = answer.find(key);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  server.username = text("username");
  server.credential = text("password");
  if (server.urls.empty()) return {};
  return {server};
}

}  // namespace brelo::matrix::voip
