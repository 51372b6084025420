// The HTTP side of the devserver: requests, responses, routes and the endpoint handlers.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "homeserver.h"

namespace brelo::devserver {

struct Request {
  std::string method;
  std::vector<std::string> segments;     // decoded path segments after the version prefix
  std::vector<std::string> params;       // values of the {name} parts of the matched template
  std::map<std::string, std::string> query;
  std::string body;
  std::string contentType;
  std::string accessToken;
  User* user = nullptr;
  Device* device = nullptr;

  const Json& json();  // the body as a JSON object; 400 M_NOT_JSON otherwise
  std::string queryValue(const std::string& key, const std::string& fallback = "") const;
  bool hasQuery(const std::string& key) const { return query.count(key) > 0; }

 private:
  std::optional<Json> _json;
};

struct Response {
  int status = 200;
  Json json = Json::object();
  std::optional<std::string> raw;  // a body that is not JSON (media)
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

using Reply = std::function<void(Response)>;
using Handler = std::function<Response(Request&)>;
using AsyncHandler = std::function<void(Request&, Reply)>;

enum class Auth { Required, Optional, None };

struct Route {
  std::string method;
  std::string api;       // "client", "media"
  std::string pattern;   // "rooms/{roomId}/send/{eventType}/{txnId}"
  std::vector<std::string> parts;
  Auth auth = Auth::Required;
  // The largest body the route reads; a larger one is refused with 413 before it is read whole.
  std::size_t bodyLimit = 0;
  Handler handler;
  AsyncHandler asyncHandler;
};

class Router {
 public:
  void add(const std::string& method, const std::string& pattern, Handler handler, Auth auth = Auth::Required,
           const std::string& api = "client");
  void addAsync(const std::string& method, const std::string& pattern, AsyncHandler handler,
                Auth auth = Auth::Required, const std::string& api = "client");
  // The route for these decoded segments, its parameters filled in; `pathKnown` tells whether another
  // method would have matched (405 rather than 404).
  const Route* match(const std::string& api, const std::string& method, const std::vector<std::string>& segments,
                     std::vector<std::string>& params, bool& pathKnown) const;
  // Media uploads take this limit; every other route a JSON one (kEventBodyLimit or kJsonBodyLimit).
  void setUploadLimit(std::size_t limit) { _uploadLimit = limit; }
  std::size_t bodyLimit(const Route& route) const;
  // Work to end when the server stops, on its thread, before its main context goes (workers
  // joined, their answers dispatched).
  void onStop(std::function<void()> stop) { _stops.push_back(std::move(stop)); }
  void stop() {
    auto stops = std::move(_stops);
    _stops.clear();
    for (auto& s : stops) s();
  }

 private:
  std::vector<Route> _routes;
  std::size_t _uploadLimit = 0;
  std::vector<std::function<void()>> _stops;
};

// Bodies of events, state, account data and profiles: the size of an event as a homeserver caps it.
inline constexpr std::size_t kEventBodyLimit = 65536;
// Every other JSON body (key uploads, to-device batches, key backups).
inline constexpr std::size_t kJsonBodyLimit = 8u * 1024u * 1024u;

class SyncService;

// Registers every endpoint on the router.
void addAccountRoutes(Router& router, Homeserver& hs);
void addRoomRoutes(Router& router, Homeserver& hs);
void addKeyRoutes(Router& router, Homeserver& hs);
void addDirectoryRoutes(Router& router, Homeserver& hs);
void addMediaRoutes(Router& router, Homeserver& hs, std::function<void(const std::string&)> mediaAdded);
void addSyncRoutes(Router& router, SyncService& sync);

// Checks the shape of a filter (of /sync, stored) or of a room event filter (of /messages): 400 M_BAD_JSON.
void checkFilter(const Json& filter);
void checkEventFilter(const Json& filter, const std::string& where);

// Helpers shared by the handlers.
std::string requireString(const Json& body, const std::string& key);
Response errorResponse(int status, const std::string& errcode, const std::string& message, const Json& extra = {});
// Runs user-interactive auth for a signed-in user (password or dummy): returns normally when done,
// throws the 401 answer otherwise.
void requireUserInteractiveAuth(Homeserver& hs, Request& request);

}  // namespace brelo::devserver
