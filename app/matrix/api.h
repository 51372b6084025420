#pragma once
// The client-server requests, built without any I/O. Every id placed in a path is percent-encoded
// here and nowhere else. `endpoint` is the path template, the only part of a request that may be
// logged: paths carry user and room ids and bodies carry passwords and messages.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "matrix/percent_encoding.h"

namespace brelo::matrix {

struct Request {
  std::string method;    // "GET", "POST", "PUT", "DELETE"
  std::string path;      // encoded, from "/_matrix/…"
  std::string endpoint;  // the template, e.g. "rooms/{roomId}/send/{eventType}/{txnId}"
  std::vector<std::pair<std::string, std::string>> query;  // raw values; encoded by `target()`
  std::string body;                                        // serialised JSON or raw bytes
  std::string contentType;                                 // "" when there is no body
  bool authenticated = true;
  // Long polls (sync) wait on the server: the transport gives them a longer time-out.
  std::int64_t serverWaitMs = 0;
  // The largest answer read as JSON (0: the usual bound); /sync answers get a larger one. Reading
  // stops there: a larger body is never held whole. Raw answers are unbounded at 0: the client's
  // media requests set their own bound.
  std::size_t maxAnswerBytes = 0;
  // Told as the body goes out (bytes written, body size); uploads show it as their progress.
  std::function<void(std::size_t sent, std::size_t total)> onBodySent{};

  // The path with its query, as sent.
  std::string target() const;
};

// Splits "mxc://server/mediaId"; answers nothing for anything else (including path tricks).
struct MxcUri {
  std::string serverName;
  std::string mediaId;
};
std::optional<MxcUri> parseMxc(std::string_view uri);

namespace api {

Request versions();
Request login(const nlohmann::json& body);
Request registerAccount(const nlohmann::json& body);
Request logout();
Request whoami();
// The homeserver's STUN/TURN servers for calls.
Request turnServer();

Request getProfile(std::string_view userId);
Request getProfileField(std::string_view userId, std::string_view field);
Request setProfileField(std::string_view userId, std::string_view field, const nlohmann::json& value);
Request setPresence(std::string_view userId, std::string_view presence,
                    std::optional<std::string> statusMsg = std::nullopt);
Request getPresence(std::string_view userId);

Request createFilter(std::string_view userId, const nlohmann::json& filter);
struct SyncParams {
  std::string since;      // "" for the first sync
  std::string filter;     // filter id or inline JSON
  std::int64_t timeoutMs = 0;
  std::string setPresence;  // "" leaves the server's default
  bool fullState = false;
};
Request sync(const SyncParams& params);

Request sendEvent(std::string_view roomId, std::string_view eventType, std::string_view txnId,
                  const nlohmann::json& content);
Request sendState(std::string_view roomId, std::string_view eventType, std::string_view stateKey,
                  const nlohmann::json& content);
Request getState(std::string_view roomId, std::string_view eventType, std::string_view stateKey);
Request redact(std::string_view roomId, std::string_view eventId, std::string_view txnId,
               std::optional<std::string> reason = std::nullopt);
Request messages(std::string_view roomId, std::string_view from, char dir, int limit,
                 std::optional<std::string> filter = std::nullopt);
Request event(std::string_view roomId, std::string_view eventId);
Request relations(std::string_view roomId, std::string_view eventId, std::string_view relType,
                  std::string_view from, int limit);
Request members(std::string_view roomId, std::optional<std::string> at = std::nullopt);
Request joinedRooms();

Request createRoom(const nlohmann::json& body);
Request join(std::string_view roomIdOrAlias);
Request leave(std::string_view roomId);
Request forget(std::string_view roomId);
Request invite(std::string_view roomId, std::string_view userId);
Request kick(std::string_view roomId, std::string_view userId, std::optional<std::string> reason = std::nullopt);
Request ban(std::string_view roomId, std::string_view userId, std::optional<std::string> reason = std::nullopt);
Request resolveAlias(std::string_view alias);

Request typing(std::string_view roomId, std::string_view userId, bool typing, std::int64_t timeoutMs);
Request receipt(std::string_view roomId, std::string_view receiptType, std::string_view eventId);
Request readMarkers(std::string_view roomId, std::string_view fullyRead, std::string_view read);

Request setAccountData(std::string_view userId, std::string_view type, const nlohmann::json& content);
Request getAccountData(std::string_view userId, std::string_view type);
Request setRoomAccountData(std::string_view userId, std::string_view roomId, std::string_view type,
                           const nlohmann::json& content);
Request putTag(std::string_view userId, std::string_view roomId, std::string_view tag,
               std::optional<double> order = std::nullopt);
Request deleteTag(std::string_view userId, std::string_view roomId, std::string_view tag);

Request upload(std::string bytes, std::string_view contentType, std::string_view fileName);
// Authenticated media (client/v1) or the legacy media path (media/v3).
Request download(const MxcUri& mxc, bool authenticated);
Request thumbnail(const MxcUri& mxc, int width, int height, std::string_view method, bool authenticated);

}  // namespace api
}  // namespace brelo::matrix
