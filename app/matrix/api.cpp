/*
 * Builds the requests of the client-server protocol as plain values and sends nothing itself. A
 * builder in `api` composes its path through `client`, or through `make` when it lies outside the
 * v3 prefix; `withJson` then adds the body where there is one. Ids go through `enc` as the path is
 * put together, while query values stay raw until `target` encodes them, so callers must pass both
 * unencoded or they would be encoded twice. `parseMxc` yields the server name and media id that
 * `download` and `thumbnail` take.
 */
#include "matrix/api.h"

#include "matrix/json_parse.h"

#include <nlohmann/json.hpp>

namespace brelo::matrix {
namespace {

constexpr std::string_view kClientV3 = "/_matrix/client/v3/";

// Leaves the other fields at their defaults, `authenticated` being true among them: a builder for
// a call without a token has to clear it.
Request make(std::string method, std::string path, std::string endpoint) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.endpoint = std::move(endpoint);
  return r;
}

// `rest` is appended as it is, so the ids in it must already be encoded. `endpoint` is kept
// without the v3 prefix.
Request client(std::string method, std::string rest, std::string endpoint) {
  return make(std::move(method), std::string(kClientV3) + rest, std::move(endpoint));
}

// `dump` throws when a string in `body` is not valid UTF-8, so the builders that take text or JSON
// can throw too.
Request withJson(Request r, const nlohmann::json& body) {
  r.body = body.dump();
  r.contentType = "application/json";
  return r;
}

std::string enc(std::string_view s) { return percentEncode(s); }

}  // namespace

std::string Request::target() const {
  std::string t = path;
  // The first pair is introduced by '?', the later ones by '&': dir=b and limit=20 give
  // "?dir=b&limit=20". Without pairs the path comes back unchanged.
  char sep = '?';
  for (const auto& [k, v] : query) {
    t += sep;
    t += percentEncode(k);
    t += '=';
    t += percentEncode(v);
    sep = '&';
  }
  return t;
}

std::optional<MxcUri> parseMxc(std::string_view uri) {
  constexpr std::string_view scheme = "mxc://";
  if (uri.substr(0, scheme.size()) != scheme) return std::nullopt;
  uri.remove_prefix(scheme.size());
  auto slash = uri.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= uri.size()) return std::nullopt;
  std::string_view server = uri.substr(0, slash);
  std::string_view media = uri.substr(slash + 1);
  // The colon and the brackets are there for ports and IPv6 literals, as in "[::1]:8448".
  auto okServer = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '[' || c == ']';
  };
  // Neither '.', '/' nor '%' is accepted, so a media id can't be ".." or hold an escaped slash.
  auto okMedia = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  for (char c : server)
    if (!okServer(c)) return std::nullopt;
  for (char c : media)
    if (!okMedia(c)) return std::nullopt;
  return MxcUri{std::string(server), std::string(media)};
}

namespace api {

Request versions() {
  auto r = make("GET", "/_matrix/client/versions", "versions");
  r.authenticated = false;
  return r;
}

// There is no access token before a login, hence the cleared flag; `registerAccount` does the
// same.
Request login(const nlohmann::json& body) {
  auto r = withJson(client("POST", "login", "login"), body);
  r.authenticated = false;
  return r;
}

Request registerAccount(const nlohmann::json& body) {
  auto r = withJson(client("POST", "register", "register"), body);
  r.authenticated = false;
  return r;
}

// Sends "{}" rather than an empty body, as do the other POST builders that have nothing to say,
// such as `join` and `leave`.
Request logout() { return withJson(client("POST", "logout", "logout"), nlohmann::json::object()); }
Request whoami() { return client("GET", "account/whoami", "account/whoami"); }

Request turnServer() { return client("GET", "voip/turnServer", "voip/turnServer"); }

Request getProfile(std::string_view userId) {
  return client("GET", "profile/" + enc(userId), "profile/{userId}");
}

Request getProfileField(std::string_view userId, std::string_view field) {
  return client("GET", "profile/" + enc(userId) + "/" + enc(field), "profile/{userId}/{keyName}");
}

// The field name serves twice, encoded in the path and raw as the only key of the body:
// "displayname" with "Ana" sends {"displayname":"Ana"}.
Request setProfileField(std::string_view userId, std::string_view field, const nlohmann::json& value) {
  return withJson(client("PUT", "profile/" + enc(userId) + "/" + enc(field), "profile/{userId}/{keyName}"),
                  {{std::string(field), value}});
}

Request setPresence(std::string_view userId, std::string_view presence, std::optional<std::string> statusMsg) {
  nlohmann::json body = {{"presence", presence}};
  // An absent message leaves the key out, whereas an empty one is sent as "".
  if (statusMsg) body["status_msg"] = *statusMsg;
  return withJson(client("PUT", "presence/" + enc(userId) + "/status", "presence/{userId}/status"), body);
}

Request getPresence(std::string_view userId) {
  return client("GET", "presence/" + enc(userId) + "/status", "presence/{userId}/status");
}

Request createFilter(std::string_view userId, const nlohmann::json& filter) {
  return withJson(client("POST", "user/" + enc(userId) + "/filter", "user/{userId}/filter"), filter);
}

// Empty strings and a false `fullState` are left out of the query, but the timeout is sent even at
// 0. Without `since` the server answers with an initial sync.
Request sync(const SyncParams& p) {
  auto r = client("GET", "sync", "sync");
  if (!p.since.empty()) r.query.emplace_back("since", p.since);
  if (!p.filter.empty()) r.query.emplace_back("filter", p.filter);
  r.query.emplace_back("timeout", std::to_string(p.timeoutMs));
  if (!p.setPresence.empty()) r.query.emplace_back("set_presence", p.setPresence);
  if (p.fullState) r.query.emplace_back("full_state", "true");
  // Repeats the timeout of the query for the transport. If the two differed, with 30000 in the
  // query and 0 here, the transport could give up while the server is still holding the answer.
  r.serverWaitMs = p.timeoutMs;
  r.maxAnswerBytes = kMaxSyncBytes;
  return r;
}

// The server recognises a repeated `txnId`, so a retry must reuse the one of the first attempt and
// a new event needs a new one; `redact` follows the same rule.
Request sendEvent(std::string_view roomId, std::string_view eventType, std::string_view txnId,
                  const nlohmann::json& content) {
  return withJson(client("PUT", "rooms/" + enc(roomId) + "/send/" + enc(eventType) + "/" + enc(txnId),
                         "rooms/{roomId}/send/{eventType}/{txnId}"),
                  content);
}

// There is no transaction id here: the event becomes the room's current state for its type and
// key. An empty `stateKey` is valid and leaves the path ending in a slash, as in
// ".../state/m.room.name/".
Request sendState(std::string_view roomId, std::string_view eventType, std::string_view stateKey,
                  const nlohmann::json& content) {
  return withJson(client("PUT", "rooms/" + enc(roomId) + "/state/" + enc(eventType) + "/" + enc(stateKey),
                         "rooms/{roomId}/state/{eventType}/{stateKey}"),
                  content);
}

Request getState(std::string_view roomId, std::string_view eventType, std::string_view stateKey) {
  return client("GET", "rooms/" + enc(roomId) + "/state/" + enc(eventType) + "/" + enc(stateKey),
                "rooms/{roomId}/state/{eventType}/{stateKey}");
}

Request redact(std::string_view roomId, std::string_view eventId, std::string_view txnId,
               std::optional<std::string> reason) {
  // Starts as an object because a default JSON value is null and would be sent as "null" when
  // there is no reason.
  nlohmann::json body = nlohmann::json::object();
  if (reason) body["reason"] = *reason;
  return withJson(client("PUT", "rooms/" + enc(roomId) + "/redact/" + enc(eventId) + "/" + enc(txnId),
                         "rooms/{roomId}/redact/{eventId}/{txnId}"),
                  body);
}

Request messages(std::string_view roomId, std::string_view from, char dir, int limit,
                 std::optional<std::string> filter) {
  auto r = client("GET", "rooms/" + enc(roomId) + "/messages", "rooms/{roomId}/messages");
  if (!from.empty()) r.query.emplace_back("from", std::string(from));
  // Whatever isn't 'f' reads backwards, so no other letter reaches the server.
  r.query.emplace_back("dir", std::string(1, dir == 'f' ? 'f' : 'b'));
  r.query.emplace_back("limit", std::to_string(limit));
  if (filter) r.query.emplace_back("filter", *filter);
  return r;
}

Request event(std::string_view roomId, std::string_view eventId) {
  return client("GET", "rooms/" + enc(roomId) + "/event/" + enc(eventId), "rooms/{roomId}/event/{eventId}");
}

// Lives under v1, so it spells its path out through `make` instead of using `client`.
Request relations(std::string_view roomId, std::string_view eventId, std::string_view relType,
                  std::string_view from, int limit) {
  auto r = make("GET",
                "/_matrix/client/v1/rooms/" + enc(roomId) + "/relations/" + enc(eventId) + "/" + enc(relType),
                "rooms/{roomId}/relations/{eventId}/{relType}");
  if (!from.empty()) r.query.emplace_back("from", std::string(from));
  r.query.emplace_back("limit", std::to_string(limit));
  return r;
}

Request members(std::string_view roomId, std::optional<std::string> at) {
  auto r = client("GET", "rooms/" + enc(roomId) + "/members", "rooms/{roomId}/members");
  if (at) r.query.emplace_back("at", *at);
  return r;
}

Request joinedRooms() { return client("GET", "joined_rooms", "joined_rooms"); }

Request createRoom(const nlohmann::json& body) { return withJson(client("POST", "createRoom", "createRoom"), body); }

// An alias begins with '#', which would start a URL fragment and cut the path short if it weren't
// encoded.
Request join(std::string_view roomIdOrAlias) {
  return withJson(client("POST", "join/" + enc(roomIdOrAlias), "join/{roomIdOrAlias}"), nlohmann::json::object());
}

Request leave(std::string_view roomId) {
  return withJson(client("POST", "rooms/" + enc(roomId) + "/leave", "rooms/{roomId}/leave"),
                  nlohmann::json::object());
}

Request forget(std::string_view roomId) {
  return withJson(client("POST", "rooms/" + enc(roomId) + "/forget", "rooms/{roomId}/forget"),
                  nlohmann::json::object());
}

// The invited user travels in the JSON body, so that id is not percent-encoded, unlike the room's;
// `kick` and `ban` do likewise.
Request invite(std::string_view roomId, std::string_view userId) {
  return withJson(client("POST", "rooms/" + enc(roomId) + "/invite", "rooms/{roomId}/invite"),
                  {{"user_id", userId}});
}

Request kick(std::string_view roomId, std::string_view userId, std::optional<std::string> reason) {
  nlohmann::json body = {{"user_id", userId}};
  if (reason) body["reason"] = *reason;
  return withJson(client("POST", "rooms/" + enc(roomId) + "/kick", "rooms/{roomId}/kick"), body);
}

Request ban(std::string_view roomId, std::string_view userId, std::optional<std::string> reason) {
  nlohmann::json body = {{"user_id", userId}};
  if (reason) body["reason"] = *reason;
  return withJson(client("POST", "rooms/" + enc(roomId) + "/ban", "rooms/{roomId}/ban"), body);
}

Request resolveAlias(std::string_view alias) {
  return client("GET", "directory/room/" + enc(alias), "directory/room/{roomAlias}");
}

Request typing(std::string_view roomId, std::string_view userId, bool typing, std::int64_t timeoutMs) {
  nlohmann::json body = {{"typing", typing}};
  // The timeout only has a meaning while typing; a stop sends just {"typing":false}.
  if (typing) body["timeout"] = timeoutMs;
  return withJson(client("PUT", "rooms/" + enc(roomId) + "/typing/" + enc(userId), "rooms/{roomId}/typing/{userId}"),
                  body);
}

Request receipt(std::string_view roomId, std::string_view receiptType, std::string_view eventId) {
  return withJson(client("POST", "rooms/" + enc(roomId) + "/receipt/" + enc(receiptType) + "/" + enc(eventId),
                         "rooms/{roomId}/receipt/{receiptType}/{eventId}"),
                  nlohmann::json::object());
}

// An empty id leaves its marker out: `fullyRead` "$a" with an empty `read` sends
// {"m.fully_read":"$a"}. With both empty the body is "{}".
Request readMarkers(std::string_view roomId, std::string_view fullyRead, std::string_view read) {
  nlohmann::json body = nlohmann::json::object();
  if (!fullyRead.empty()) body["m.fully_read"] = fullyRead;
  if (!read.empty()) body["m.read"] = read;
  return withJson(client("POST", "rooms/" + enc(roomId) + "/read_markers", "rooms/{roomId}/read_markers"), body);
}

// `content` is the whole new value of that type, not a patch: to change one key, pass the others
// along with it.
Request setAccountData(std::string_view userId, std::string_view type, const nlohmann::json& content) {
  return withJson(client("PUT", "user/" + enc(userId) + "/account_data/" + enc(type),
                         "user/{userId}/account_data/{type}"),
                  content);
}

Request getAccountData(std::string_view userId, std::string_view type) {
  return client("GET", "user/" + enc(userId) + "/account_data/" + enc(type), "user/{userId}/account_data/{type}");
}

// User id and room id have the same C++ type, so swapping them compiles; the user comes first here
// and in the tag builders.
Request setRoomAccountData(std::string_view userId, std::string_view roomId, std::string_view type,
                           const nlohmann::json& content) {
  return withJson(client("PUT", "user/" + enc(userId) + "/rooms/" + enc(roomId) + "/account_data/" + enc(type),
                         "user/{userId}/rooms/{roomId}/account_data/{type}"),
                  content);
}

Request putTag(std::string_view userId, std::string_view roomId, std::string_view tag, std::optional<double> order) {
  nlohmann::json body = nlohmann::json::object();
  // Tests for presence, not for the number, so an order of 0 is still sent.
  if (order) body["order"] = *order;
  return withJson(client("PUT", "user/" + enc(userId) + "/rooms/" + enc(roomId) + "/tags/" + enc(tag),
                         "user/{userId}/rooms/{roomId}/tags/{tag}"),
                  body);
}

Request deleteTag(std::string_view userId, std::string_view roomId, std::string_view tag) {
  return client("DELETE", "user/" + enc(userId) + "/rooms/" + enc(roomId) + "/tags/" + enc(tag),
                "user/{userId}/rooms/{roomId}/tags/{tag}");
}

// `bytes` is taken by value and moved into the body, so a caller that moves a large file in avoids
// a copy. `authenticated` stays true although the path is under media/v3.
Request upload(std::string bytes, std::string_view contentType, std::string_view fileName) {
  auto r = make("POST", "/_matrix/media/v3/upload", "upload");
  if (!fileName.empty()) r.query.emplace_back("filename", std::string(fileName));
  r.body = std::move(bytes);
  r.contentType = contentType.empty() ? "application/octet-stream" : std::string(contentType);
  return r;
}

// The flag picks the path as well as the token: client/v1 with one, media/v3 without. The endpoint
// templates differ too, which keeps the two apart in the logs.
Request download(const MxcUri& mxc, bool authenticated) {
  if (authenticated)
    return make("GET", "/_matrix/client/v1/media/download/" + enc(mxc.serverName) + "/" + enc(mxc.mediaId),
                "media/download/{serverName}/{mediaId}");
  auto r = make("GET", "/_matrix/media/v3/download/" + enc(mxc.serverName) + "/" + enc(mxc.mediaId),
                "download/{serverName}/{mediaId}");
  r.authenticated = false;
  return r;
}

Request thumbnail(const MxcUri& mxc, int width, int height, std::string_view method, bool authenticated) {
  // Declared ahead of the branches because the size and method are appended to either form.
  Request r;
  if (authenticated) {
    r = make("GET", "/_matrix/client/v1/media/thumbnail/" + enc(mxc.serverName) + "/" + enc(mxc.mediaId),
             "media/thumbnail/{serverName}/{mediaId}");
  } else {
    r = make("GET", "/_matrix/media/v3/thumbnail/" + enc(mxc.serverName) + "/" + enc(mxc.mediaId),
             "thumbnail/{serverName}/{mediaId}");
    r.authenticated = false;
  }
  r.query.emplace_back("width", std::to_string(width));
  r.query.emplace_back("height", std::to_string(height));
  // Any method other than "crop" is sent as "scale".
  r.query.emplace_back("method", std::string(method == "crop" ? "crop" : "scale"));
  return r;
}

}  // namespace api
}  // namespace brelo::matrix
