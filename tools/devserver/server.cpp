#include <gio/gio.h>
#include <libsoup/soup.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "api.h"
#include "devserver.h"
#include "persistence.h"
#include "sync.h"
#include "push_gateway.h"

namespace brelo::devserver {

// ---------------------------------------------------------------------------------------------------------------
// Requests, responses and routes

const Json& Request::json() {
  if (!_json) {
    Json parsed = parseRequestJson(body.empty() ? std::string_view("{}") : std::string_view(body), "Content");
    if (!parsed.is_object()) fail(400, "M_NOT_JSON", "Content must be a JSON object");
    _json = std::move(parsed);
  }
  return *_json;
}

std::string Request::queryValue(const std::string& key, const std::string& fallback) const {
  auto it = query.find(key);
  return it == query.end() ? fallback : it->second;
}

std::string requireString(const Json& body, const std::string& key) {
  if (!body.contains(key)) fail(400, "M_MISSING_PARAM", "Missing parameter " + key);
  if (!body[key].is_string()) fail(400, "M_INVALID_PARAM", key + " must be text");
  return body[key];
}

Response errorResponse(int status, const std::string& errcode, const std::string& message, const Json& extra) {
  Response response;
  response.status = status;
  response.json = Json::object();
  if (!errcode.empty()) {
    response.json["errcode"] = errcode;
    response.json["error"] = message;
  }
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) response.json[key] = value;
  }
  return response;
}

static std::vector<std::string> splitPattern(const std::string& pattern) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : pattern) {
    if (c == '/') {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  parts.push_back(current);
  return parts;
}

namespace {
Route makeRoute(const std::string& method, const std::string& pattern, Auth auth, const std::string& api) {
  Route route;
  route.method = method;
  route.api = api;
  route.pattern = pattern;
  route.parts = splitPattern(pattern);
  route.auth = auth;
  return route;
}
}  // namespace

void Router::add(const std::string& method, const std::string& pattern, Handler handler, Auth auth,
                 const std::string& api) {
  Route route = makeRoute(method, pattern, auth, api);
  route.handler = std::move(handler);
  _routes.push_back(std::move(route));
}

void Router::addAsync(const std::string& method, const std::string& pattern, AsyncHandler handler, Auth auth,
                      const std::string& api) {
  Route route = makeRoute(method, pattern, auth, api);
  route.asyncHandler = std::move(handler);
  _routes.push_back(std::move(route));
}

std::size_t Router::bodyLimit(const Route& route) const {
  if (route.api == "legacy-media" && route.pattern == "upload") return _uploadLimit;
  // What becomes one event or one stored value is held to the size of an event.
  static const char* const small[] = {"rooms/{roomId}/send/", "rooms/{roomId}/state/", "rooms/{roomId}/redact/",
                                      "user/{userId}/account_data/", "user/{userId}/rooms/", "profile/",
                                      "presence/", "pushrules/", "rooms/{roomId}/typing/", "rooms/{roomId}/receipt/",
                                      "rooms/{roomId}/read_markers", "directory/", "login", "register"};
  for (const char* prefix : small) {
    if (route.pattern.rfind(prefix, 0) == 0) return kEventBodyLimit;
  }
  return kJsonBodyLimit;
}

const Route* Router::match(const std::string& api, const std::string& method, const std::vector<std::string>& segments,
                           std::vector<std::string>& params, bool& pathKnown) const {
  pathKnown = false;
  for (const auto& route : _routes) {
    if (route.api != api || route.parts.size() != segments.size()) continue;
    std::vector<std::string> values;
    bool ok = true;
    for (std::size_t i = 0; i < segments.size() && ok; ++i) {
      const auto& part = route.parts[i];
      if (part.size() > 1 && part.front() == '{' && part.back() == '}') {
        values.push_back(segments[i]);
      } else if (part != segments[i]) {
        ok = false;
      }
    }
    if (!ok) continue;
    pathKnown = true;
    if (route.method != method) continue;
    params = std::move(values);
    return &route;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// The server

class Server::Impl {
 public:
  explicit Impl(Options options) : options(std::move(options)) {}

  void run(std::uint16_t port, std::promise<void>& started);
  void stopOnThread();

  void dispatch(SoupServerMessage* msg);
  const Route* routeOf(SoupServerMessage* msg, Request& request);  // fills the path's parts; throws MatrixError
  void onGotHeaders(SoupServerMessage* msg);
  void onGotChunk(SoupServerMessage* msg, GBytes* chunk);
  void send(SoupServerMessage* msg, const Response& response);
  void listen(const std::string& address, std::uint16_t port);
  void checkListener();
  void stopListening();
  void scheduleWrite();
  bool writeNow();  // false when the change could not be stored

  Options options;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  SoupServer* soup = nullptr;
  GSocket* listener = nullptr;
  GSource* watchdog = nullptr;
  bool connectionWaiting = false;
  std::uint64_t requestsStarted = 0, requestsAtLastCheck = 0;
  // Connections waiting for a request to be read whole (a new or kept-alive connection, or one in
  // the middle of a request), since when (monotonic µs); each holds a reference to its socket until
  // the request is read or the connection closed. A request being answered (a long poll) is not here.
  std::map<GSocket*, gint64> waitingSince;
  void markWaiting(SoupServerMessage* msg);
  void markRead(SoupServerMessage* msg);
  void closeIdleConnections();
  std::thread thread;
  std::uint16_t boundPort = 0;
  std::string serverName;
  bool stopped = false;

  std::unique_ptr<Homeserver> hs;
  std::unique_ptr<SyncService> sync;
  std::unique_ptr<PushGateway> pushGateway;
  std::unique_ptr<Persistence> persistence;
  guint writeSource = 0;
  Router router;

  mutable std::mutex faultsMutex;
  std::vector<Fault> faults;
  // Answers kept by Hold faults (server thread only), and their number for other threads.
  std::vector<std::function<void()>> held;
  std::atomic<int> heldAnswers{0};
  std::map<std::string, int> counts;
};

// A response that waits for a later answer keeps the message alive and learns when its client is gone.
struct PendingMessage {
  SoupServerMessage* msg;
  bool finished = false;
  gulong handler = 0;
};

static void onMessageFinished(SoupServerMessage*, gpointer data) { static_cast<PendingMessage*>(data)->finished = true; }

void Server::Impl::send(SoupServerMessage* msg, const Response& response) {
  soup_server_message_set_status(msg, response.status, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  for (const auto& [name, value] : response.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "*");
  if (response.raw) {
    soup_server_message_set_response(msg, response.contentType.c_str(), SOUP_MEMORY_COPY, response.raw->data(),
                                     response.raw->size());
  } else {
    std::string body = response.json.dump(-1, ' ', false, Json::error_handler_t::replace);
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, body.data(), body.size());
  }
}

static std::string decodeSegment(const std::string& segment) {
  char* decoded = g_uri_unescape_string(segment.c_str(), nullptr);
  if (!decoded) fail(400, "M_UNRECOGNIZED", "Bad path encoding");
  std::string out(decoded);
  g_free(decoded);
  // Identifiers from the path end up in JSON answers and in the saved state: they must be text.
  if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) {
    fail(400, "M_INVALID_PARAM", "Path is not UTF-8");
  }
  return out;
}

const Route* Server::Impl::routeOf(SoupServerMessage* msg, Request& request) {
  GUri* uri = soup_server_message_get_uri(msg);
  const std::string rawPath = g_uri_get_path(uri);
  auto raw = splitPattern(rawPath.size() > 1 ? rawPath.substr(1) : "");
  // "/_matrix/client/v3/...", "/_matrix/client/r0/...", "/_matrix/client/v1/...", "/_matrix/media/v3/...".
  if (raw.size() < 3 || raw[0] != "_matrix" || (raw[1] != "client" && raw[1] != "media")) {
    fail(404, "M_UNRECOGNIZED", "Unrecognized request");
  }
  std::string api = raw[1];
  const std::string& version = raw[2];
  for (std::size_t i = 3; i < raw.size(); ++i) request.segments.push_back(decodeSegment(raw[i]));
  if (api == "client" && version == "versions" && raw.size() == 3) {
    request.segments = {"versions"};
    api = "versions";
  } else if (version != "v3" && version != "r0" && version != "v1") {
    fail(404, "M_UNRECOGNIZED", "Unrecognized request");
  }
  if (api == "media") api = "legacy-media";
  bool pathKnown = false;
  const Route* route = router.match(api, request.method, request.segments, request.params, pathKnown);
  if (!route) {
    if (pathKnown) fail(405, "M_UNRECOGNIZED", "Method not allowed");
    fail(404, "M_UNRECOGNIZED", "Unrecognized request");
  }
  return route;
}

// The body of a request as it arrives, measured against its route's limit: past it, what libsoup
// gathered is dropped at each chunk, so a huge body never sits in memory.
struct IncomingBody {
  std::size_t limit = kJsonBodyLimit;
  std::size_t received = 0;
  bool tooLarge = false;
};

static const char kIncomingBodyKey[] = "brelo-devserver-body";

void Server::Impl::onGotHeaders(SoupServerMessage* msg) {
  auto* body = static_cast<IncomingBody*>(g_object_get_data(G_OBJECT(msg), kIncomingBodyKey));
  if (!body) return;
  Request scratch;
  scratch.method = soup_server_message_get_method(msg);
  try {
    body->limit = router.bodyLimit(*routeOf(msg, scratch));
  } catch (const MatrixError&) {
    body->limit = kJsonBodyLimit;  // answered as an unknown route once it is read
  }
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
      static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers)) > body->limit) {
    // Refused from its headers: the handler never runs, and the connection closes after the answer.
    body->tooLarge = true;
    send(msg, errorResponse(413, "M_TOO_LARGE", "Request body too large"));
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
  }
}

void Server::Impl::onGotChunk(SoupServerMessage* msg, GBytes* chunk) {
  auto* body = static_cast<IncomingBody*>(g_object_get_data(G_OBJECT(msg), kIncomingBodyKey));
  if (!body) return;
  body->received += g_bytes_get_size(chunk);
  if (body->received > body->limit) {
    body->tooLarge = true;
    soup_message_body_truncate(soup_server_message_get_request_body(msg));
  }
}

void Server::Impl::dispatch(SoupServerMessage* msg) {
  GUri* uri = soup_server_message_get_uri(msg);
  const std::string method = soup_server_message_get_method(msg);

  if (method == "OPTIONS") {
    Response response;
    response.headers = {{"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
                        {"Access-Control-Allow-Headers", "Authorization, Content-Type"}};
    send(msg, response);
    return;
  }

  Request request;
  request.method = method;
  std::string endpoint;
  const Route* route = nullptr;
  try {
    route = routeOf(msg, request);
    auto* incoming = static_cast<IncomingBody*>(g_object_get_data(G_OBJECT(msg), kIncomingBodyKey));
    if (incoming && incoming->tooLarge) fail(413, "M_TOO_LARGE", "Request body too large");

    if (const char* query = g_uri_get_query(uri)) {
      GHashTable* table = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_WWW_FORM, nullptr);
      if (table) {
        GHashTableIter it;
        gpointer key, value;
        g_hash_table_iter_init(&it, table);
        bool text = true;
        while (g_hash_table_iter_next(&it, &key, &value)) {
          const char* k = static_cast<const char*>(key);
          const char* v = static_cast<const char*>(value);
          text = text && g_utf8_validate(k, -1, nullptr) && g_utf8_validate(v, -1, nullptr);
          request.query[k] = v;
        }
        g_hash_table_unref(table);
        if (!text) fail(400, "M_INVALID_PARAM", "Query is not UTF-8");
      } else {
        fail(400, "M_INVALID_PARAM", "Bad query string");
      }
    }
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    if (const char* type = soup_message_headers_get_one(headers, "Content-Type")) {
      if (g_utf8_validate(type, -1, nullptr)) request.contentType = type;
    }
    if (const char* authorization = soup_message_headers_get_one(headers, "Authorization")) {
      std::string value = authorization;
      if (value.rfind("Bearer ", 0) == 0) request.accessToken = value.substr(7);
    }
    if (request.accessToken.empty()) request.accessToken = request.queryValue("access_token");
      GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    request.body.assign(data ? data : "", size);
    g_bytes_unref(bytes);
    if (request.body.size() > (incoming ? incoming->limit : router.bodyLimit(*route))) {
      fail(413, "M_TOO_LARGE", "Request body too large");
    }
    endpoint = route->pattern;
  } catch (const MatrixError& error) {
    send(msg, errorResponse(error.status, error.errcode, error.what(), error.extra));
    return;
  }

  std::optional<Fault> fault;
  {
    std::lock_guard lock(faultsMutex);
    counts[endpoint]++;
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->endpoint != endpoint || (!it->method.empty() && it->method != method) || it->count == 0) continue;
      fault = *it;
      if (it->count > 0 && --it->count == 0) faults.erase(it);
      break;
    }
  }
  if (fault && fault->kind == Fault::Kind::Error) {
    Json extra = Json::object();
    if (fault->retryAfterMs > 0) extra["retry_after_ms"] = fault->retryAfterMs;
    send(msg, errorResponse(fault->status, fault->errcode, "Injected fault", extra));
    return;
  }

  // The answer goes through the fault (delay or drop) and skips a client that has gone away.
  auto pending = std::make_shared<PendingMessage>();
  pending->msg = static_cast<SoupServerMessage*>(g_object_ref(msg));
  auto paused = std::make_shared<bool>(false);
  auto answered = std::make_shared<bool>(false);
  Reply reply = [this, pending, fault, answered, paused](Response response) {
    if (*answered) return;
    *answered = true;
    // What the request changed is stored before it is acknowledged.
    if (!writeNow() && response.status < 400) {
      response = errorResponse(500, "M_UNKNOWN", "The change could not be stored");
    }
    if (pending->finished) return;
    auto deliver = [this, pending, fault](const Response& r, bool wasPaused) {
      if (pending->finished) return;
      if (fault && fault->kind == Fault::Kind::Drop) {
        GIOStream* stream = soup_server_message_steal_connection(pending->msg);
        if (stream) {
          g_io_stream_close(stream, nullptr, nullptr);
          g_object_unref(stream);
        }
        return;
      }
      send(pending->msg, r);
      if (wasPaused) soup_server_message_unpause(pending->msg);
    };
    if (fault && fault->kind == Fault::Kind::Delay && fault->delay.count() > 0) {
      if (!*paused) {
        soup_server_message_pause(pending->msg);
        *paused = true;
      }
      struct Later {
        std::function<void()> run;
      };
      auto* later = new Later{[deliver, response]() { deliver(response, true); }};
      GSource* source = g_timeout_source_new(static_cast<guint>(fault->delay.count()));
      g_source_set_callback(
          source,
          [](gpointer data) -> gboolean {
            try {
              static_cast<Later*>(data)->run();
            } catch (const std::exception& error) {
              g_warning("devserver: a delayed answer failed: %s", error.what());
            }
            return G_SOURCE_REMOVE;
          },
          later, [](gpointer data) { delete static_cast<Later*>(data); });
      g_source_attach(source, context);
      g_source_unref(source);
      return;
    }
    if (fault && fault->kind == Fault::Kind::Hold) {
      if (!*paused) {
        soup_server_message_pause(pending->msg);
        *paused = true;
      }
      held.push_back([deliver, response]() { deliver(response, true); });
      heldAnswers = static_cast<int>(held.size());
      return;
    }
    if (fault && fault->kind == Fault::Kind::Drop && !*paused) {
      // Stealing the connection needs the message out of the handler first.
      soup_server_message_pause(pending->msg);
      *paused = true;
      auto* later = new std::function<void()>([deliver, response]() { deliver(response, true); });
      GSource* source = g_idle_source_new();
      g_source_set_callback(
          source,
          [](gpointer data) -> gboolean {
            try {
              (*static_cast<std::function<void()>*>(data))();
            } catch (const std::exception& error) {
              g_warning("devserver: a dropped answer failed: %s", error.what());
            }
            return G_SOURCE_REMOVE;
          },
          later, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
      g_source_attach(source, context);
      g_source_unref(source);
      return;
    }
    deliver(response, *paused);
  };
  pending->handler = g_signal_connect(msg, "finished", G_CALLBACK(onMessageFinished), pending.get());
  // The signal handler points at `pending`; disconnect it when the last copy of the reply is gone.
  struct Guard {
    explicit Guard(std::shared_ptr<PendingMessage> p) : pending(std::move(p)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    std::shared_ptr<PendingMessage> pending;
    ~Guard() {
      if (pending->handler) g_signal_handler_disconnect(pending->msg, pending->handler);
      g_object_unref(pending->msg);
    }
  };
  auto guard = std::make_shared<Guard>(pending);
  Reply guardedReply = [reply, guard](Response response) { reply(std::move(response)); };

  try {
    if (route->auth != Auth::None) {
      if (request.accessToken.empty()) {
        if (route->auth == Auth::Required) fail(401, "M_MISSING_TOKEN", "Missing access token");
      } else {
        auto [user, device] = hs->authenticate(request.accessToken);
        if (!user) {
          throw MatrixError(401, "M_UNKNOWN_TOKEN", "Invalid access token passed.", {{"soft_logout", false}});
        }
        request.user = user;
        request.device = device;
        // Whatever a request changes of its own user is written with it.
        if (method != "GET") hs->pending.users.insert(user->id);
        device->lastSeenTs = nowMs();
      }
    }
    // Every body but an upload's is JSON: it is parsed (depth-bounded) before any handler runs, so
    // no handler ever sees one it could not hold, whatever order it reads its inputs in.
    if (method != "GET" && route->api != "legacy-media") request.json();
    if (route->asyncHandler) {
      route->asyncHandler(request, guardedReply);
    } else {
      guardedReply(route->handler(request));
    }
  } catch (const MatrixError& error) {
    guardedReply(errorResponse(error.status, error.errcode, error.what(), error.extra));
  } catch (const Json::exception& error) {
    // A value of the wrong type in the request: the handlers read bodies with typed accessors, and
    // whatever slips through is still the client's error, not the server's.
    guardedReply(errorResponse(400, "M_BAD_JSON", std::string("Bad JSON: ") + error.what()));
  } catch (const std::exception& error) {
    g_warning("devserver: %s %s failed: %s", method.c_str(), endpoint.c_str(), error.what());
    guardedReply(errorResponse(500, "M_UNKNOWN", "Internal server error"));
  }
  // Anything the handler did not answer yet (a long poll) stays paused until its reply runs.
  if (!*answered && !*paused) {
    soup_server_message_pause(msg);
    *paused = true;
  }
}

// Changes made while answering a request are written before its answer goes out (writeNow() in
// the reply); the few made outside requests are written once the main loop is idle.
void Server::Impl::scheduleWrite() {
  if (!persistence || writeSource) return;
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        self->writeSource = 0;
        self->writeNow();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  writeSource = g_source_attach(source, context);
  g_source_unref(source);
}

bool Server::Impl::writeNow() {
  if (!persistence) {
    hs->pending = Homeserver::PendingWrites{};  // nothing to write to: nothing to remember
    return true;
  }
  if (hs->pending.empty()) return true;
  try {
    persistence->write(*hs, hs->pending);
    const std::int64_t saved = hs->stream();
    hs->pending = Homeserver::PendingWrites{};
    hs->pending.savedStream = saved;
    return true;
  } catch (const std::exception& error) {
    // Kept pending: the next write tries again.
    g_warning("devserver: writing the state failed: %s", error.what());
    return false;
  }
}

// libsoup listens; the server keeps the listening socket to watch it. libsoup stops accepting
// for good after one failed accept (out of file descriptors, say), so a watchdog looks twice a
// second: a connection waiting since the last look while no request started means the listener is
// gone, and a new one takes the same socket (a spare listener only ever finds nothing to accept).
void Server::Impl::listen(const std::string& address, std::uint16_t port) {
  GInetAddress* inet = g_inet_address_new_from_string(address.c_str());
  if (!inet) throw std::runtime_error("bad listen address " + address);
  GError* error = nullptr;
  GSocketAddress* socketAddress = g_inet_socket_address_new(inet, port);
  g_object_unref(inet);
  const bool ok = soup_server_listen(soup, socketAddress, static_cast<SoupServerListenOptions>(0), &error);
  g_object_unref(socketAddress);
  if (!ok) {
    std::string message = error ? error->message : "listen failed";
    if (error) g_error_free(error);
    throw std::runtime_error("cannot listen: " + message);
  }
  GSList* sockets = soup_server_get_listeners(soup);
  if (sockets) listener = G_SOCKET(g_object_ref(sockets->data));
  g_slist_free(sockets);
  if (!listener) throw std::runtime_error("cannot listen: no socket");
  if (GSocketAddress* local = g_socket_get_local_address(listener, nullptr)) {
    boundPort = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
    g_object_unref(local);
  }
  watchdog = g_timeout_source_new(500);
  g_source_set_callback(
      watchdog,
      [](gpointer data) -> gboolean {
        static_cast<Impl*>(data)->checkListener();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(watchdog, context);
}

void Server::Impl::markWaiting(SoupServerMessage* msg) {
  GSocket* socket = soup_server_message_get_socket(msg);
  if (!socket || g_socket_is_closed(socket)) return;
  // The wait runs from the first of these moments: the next request starting does not restart it.
  if (waitingSince.try_emplace(socket, g_get_monotonic_time()).second) g_object_ref(socket);
}

void Server::Impl::markRead(SoupServerMessage* msg) {
  GSocket* socket = soup_server_message_get_socket(msg);
  auto it = waitingSince.find(socket);
  if (it == waitingSince.end()) return;
  g_object_unref(it->first);
  waitingSince.erase(it);
}

// Whether the client closed its end: the socket reads as ended or failed.
static bool closedByPeer(GSocket* socket) {
  const GIOCondition condition = g_socket_condition_check(socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  if (condition & (G_IO_HUP | G_IO_ERR)) return true;
  if (!(condition & G_IO_IN)) return false;
  char byte;
  const ssize_t n = recv(g_socket_get_fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void Server::Impl::closeIdleConnections() {
  const gint64 limit = g_get_monotonic_time() - options.idleTimeout.count() * G_TIME_SPAN_SECOND;
  for (auto it = waitingSince.begin(); it != waitingSince.end();) {
    GSocket* socket = it->first;
    if (g_socket_is_closed(socket) || it->second < limit || closedByPeer(socket)) {
      // libsoup reads the end of a kept-alive connection between two requests and stops there
      // without closing it, so the socket is closed here: shut down first, for a peer still
      // listening, then its descriptor given back.
      if (!g_socket_is_closed(socket)) {
        g_socket_shutdown(socket, TRUE, TRUE, nullptr);
        g_socket_close(socket, nullptr);
      }
      g_object_unref(socket);
      it = waitingSince.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::Impl::checkListener() {
  closeIdleConnections();
  const bool waiting = (g_socket_condition_check(listener, G_IO_IN) & G_IO_IN) != 0;
  if (waiting && connectionWaiting && requestsStarted == requestsAtLastCheck) {
    g_warning("devserver: connections wait unaccepted (out of file descriptors?); listening again");
    GError* error = nullptr;
    if (!soup_server_listen_socket(soup, listener, static_cast<SoupServerListenOptions>(0), &error)) {
      g_warning("devserver: cannot listen again: %s", error ? error->message : "unknown error");
      g_clear_error(&error);
    }
  }
  connectionWaiting = waiting;
  requestsAtLastCheck = requestsStarted;
}

void Server::Impl::stopListening() {
  for (auto& [socket, since] : waitingSince) g_object_unref(socket);
  waitingSince.clear();
  if (watchdog) {
    g_source_destroy(watchdog);
    g_source_unref(watchdog);
    watchdog = nullptr;
  }
  if (listener) {
    g_socket_close(listener, nullptr);
    g_object_unref(listener);
    listener = nullptr;
  }
}

static void onRequestStarted(SoupServer*, SoupServerMessage* msg, gpointer data) {
  auto* impl = static_cast<Server::Impl*>(data);
  impl->requestsStarted++;
  // A connection's first message starts as soon as it is accepted, the next one as soon as the
  // last answer went out: a request not read whole within the idle time-out (nothing sent, half
  // the headers, half a body) has its connection closed.
  impl->markWaiting(msg);
  g_object_set_data_full(G_OBJECT(msg), kIncomingBodyKey, new IncomingBody,
                         [](gpointer body) { delete static_cast<IncomingBody*>(body); });
  g_signal_connect(msg, "got-headers", G_CALLBACK(+[](SoupServerMessage* m, gpointer impl) {
                     try {
                       static_cast<Server::Impl*>(impl)->onGotHeaders(m);
                     } catch (const std::exception& error) {
                       g_warning("devserver: reading a request failed: %s", error.what());
                     }
                   }),
                   data);
  g_signal_connect(msg, "got-chunk", G_CALLBACK(+[](SoupServerMessage* m, GBytes* chunk, gpointer impl) {
                     try {
                       static_cast<Server::Impl*>(impl)->onGotChunk(m, chunk);
                     } catch (const std::exception& error) {
                       g_warning("devserver: reading a request failed: %s", error.what());
                     }
                   }),
                   data);
}

static void onRequest(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  // No exception may cross into libsoup: it would end the whole process.
  try {
    static_cast<Server::Impl*>(data)->dispatch(msg);
  } catch (const std::exception& error) {
    g_warning("devserver: a request failed: %s", error.what());
    soup_server_message_set_status(msg, 500, nullptr);
  } catch (...) {
    soup_server_message_set_status(msg, 500, nullptr);
  }
}

void Server::Impl::run(std::uint16_t port, std::promise<void>& started) {
  context = g_main_context_new();
  g_main_context_push_thread_default(context);
  loop = g_main_loop_new(context, FALSE);
  try {
    hs = std::make_unique<Homeserver>(options);
    if (!options.dataDir.empty()) {
      persistence = std::make_unique<Persistence>(options.dataDir);
      persistence->load(*hs);
    }
    sync = std::make_unique<SyncService>(*hs);
    hs->onChange = [this] { sync->wake(); };
    hs->pending.savedStream = hs->stream();
    hs->onDirty = [this] { scheduleWrite(); };
    pushGateway = std::make_unique<PushGateway>(*hs);
    hs->onEventAppended = [this](const Room& room, const Event& event) {
      // Pushes are fire and forget: whatever a user's pusher holds, the event is sent.
      try {
        pushGateway->eventAppended(room, event);
      } catch (const std::exception& error) {
        g_warning("devserver: a push failed: %s", error.what());
      }
    };
    if (options.createServerRooms) hs->createServerRooms();
    addAccountRoutes(router, *hs);
    addRoomRoutes(router, *hs);
    addKeyRoutes(router, *hs);
    addDirectoryRoutes(router, *hs);
    addMediaRoutes(router, *hs, [this](const std::string& id) {
      hs->touchMedia(id);
    });
    addSyncRoutes(router, *sync);

    router.setUploadLimit(options.maxUploadBytes);
    soup = soup_server_new("server-header", "brelo-devserver", nullptr);
    g_signal_connect(soup, "request-started", G_CALLBACK(onRequestStarted), this);
    g_signal_connect(soup, "request-read", G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer impl) {
                       static_cast<Impl*>(impl)->markRead(msg);
                     }),
                     this);
    // After an answer, a kept-alive connection waits for its next request.
    g_signal_connect(soup, "request-finished", G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer impl) {
                       static_cast<Impl*>(impl)->markWaiting(msg);
                     }),
                     this);
    g_signal_connect(soup, "request-aborted", G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer impl) {
                       static_cast<Impl*>(impl)->markRead(msg);
                     }),
                     this);
    soup_server_add_handler(soup, nullptr, onRequest, this, nullptr);
    listen(options.listenAddress, port);
    serverName = options.serverName;
  } catch (...) {
    router.stop();
    stopListening();
    if (soup) g_object_unref(soup);
    soup = nullptr;
    pushGateway.reset();
    sync.reset();
    hs.reset();
    persistence.reset();
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    context = nullptr;
    started.set_exception(std::current_exception());
    return;
  }
  started.set_value();
  g_main_loop_run(loop);

  // Stopping: answer waiting syncs, save, close.
  if (writeSource) {
    if (GSource* source = g_main_context_find_source_by_id(context, writeSource)) g_source_destroy(source);
  }
  writeSource = 0;
  const bool answered = sync->flush() > 0;
  writeNow();
  // Let the answers of the flushed long polls go out (for a moment at most) before closing.
  const gint64 deadline = g_get_monotonic_time() + (answered ? 200 * G_TIME_SPAN_MILLISECOND : 0);
  do {
    if (!g_main_context_iteration(context, FALSE)) g_usleep(1000);
  } while (answered && g_get_monotonic_time() < deadline);
  router.stop();
  soup_server_disconnect(soup);
  stopListening();
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_object_unref(soup);
  soup = nullptr;
  hs->onChange = nullptr;
  hs->onDirty = nullptr;
  hs->onEventAppended = nullptr;
  pushGateway.reset();
  sync.reset();
  hs.reset();
  persistence.reset();
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(context);
}

std::unique_ptr<Server> Server::start(Options options, std::uint16_t port) {
  auto impl = std::make_unique<Impl>(std::move(options));
  std::promise<void> started;
  auto future = started.get_future();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw, port, &started] { raw->run(port, started); });
  try {
    future.get();
  } catch (...) {
    impl->thread.join();
    throw;
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

Server::~Server() { stop(); }

void Server::stop() {
  if (!_impl || _impl->stopped) return;
  _impl->stopped = true;
  g_main_context_invoke(
      _impl->context,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      _impl->loop);
  _impl->thread.join();
  g_main_context_unref(_impl->context);
  _impl->context = nullptr;
}

std::string Server::baseUrl() const { return "http://127.0.0.1:" + std::to_string(_impl->boundPort); }
std::uint16_t Server::port() const { return _impl->boundPort; }
const std::string& Server::serverName() const { return _impl->serverName; }

void Server::injectFault(Fault fault) {
  std::lock_guard lock(_impl->faultsMutex);
  _impl->faults.push_back(std::move(fault));
}

void Server::clearFaults() {
  std::lock_guard lock(_impl->faultsMutex);
  _impl->faults.clear();
}

int Server::heldCount() const { return _impl->heldAnswers.load(); }

void Server::releaseHeld() {
  g_main_context_invoke(
      _impl->context,
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        auto answers = std::move(impl->held);
        impl->held.clear();
        impl->heldAnswers = 0;
        for (auto& answer : answers) {
          try {
            answer();
          } catch (const std::exception& error) {
            g_warning("devserver: a held answer failed: %s", error.what());
          }
        }
        return G_SOURCE_REMOVE;
      },
      _impl.get());
}

int Server::requestCount(const std::string& endpoint) const {
  std::lock_guard lock(_impl->faultsMutex);
  auto it = _impl->counts.find(endpoint);
  return it == _impl->counts.end() ? 0 : it->second;
}

}  // namespace brelo::devserver
