#pragma once
// A homeserver whose every answer a test writes: a libsoup server on the test's own main
// context, so client and server take turns on one thread. Answers can be held back (a request
// in flight) and released later. For hostile answers and for timing a client's waits.

#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelo::matrix::testing {

struct ScriptedRequest {
  std::string method;
  std::string path;   // decoded, without the query
  std::string query;  // raw
  std::string body;
  std::string contentType;
};

struct ScriptedAnswer {
  unsigned status = 200;
  std::string body = "{}";
  std::vector<std::pair<std::string, std::string>> headers;
  bool hold = false;  // keep the request in flight until `releaseHeld`

  static ScriptedAnswer json(nlohmann::json value, unsigned status = 200) {
    return ScriptedAnswer{status, value.dump(), {}, false};
  }
};

class ScriptedServer {
 public:
  using Handler = std::function<ScriptedAnswer(const ScriptedRequest&)>;

  ScriptedServer() {
    _server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(_server, nullptr, &ScriptedServer::handle, this, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(_server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      std::string message = error ? error->message : "listen failed";
      g_clear_error(&error);
      throw std::runtime_error(message);
    }
    GSList* uris = soup_server_get_uris(_server);
    char* text = g_uri_to_string(static_cast<GUri*>(uris->data));
    _baseUrl = text;
    g_free(text);
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    while (!_baseUrl.empty() && _baseUrl.back() == '/') _baseUrl.pop_back();
  }
  ~ScriptedServer() {
    failHeld();
    soup_server_disconnect(_server);
    g_object_unref(_server);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  const std::string& baseUrl() const { return _baseUrl; }

  // Answers requests whose path holds `part` (the longest matching part wins).
  void on(std::string part, Handler handler) { _handlers[std::move(part)] = std::move(handler); }

  // Answers requests whose path holds `part` with `total` bytes streamed in chunks, without an
  // announced length; `streamed()` counts what was written.
  void stream(std::string part, std::size_t total) { _streams[std::move(part)] = total; }
  std::size_t streamed() const { return _streamed; }

  // Every request received, in order.
  const std::vector<ScriptedRequest>& requests() const { return _requests; }
  int count(const std::string& suffix) const {
    int n = 0;
    for (const auto& r : _requests)
      if (matches(r.path, suffix)) ++n;
    return n;
  }
  // Requests held back and not answered yet.
  std::size_t heldCount() const { return _held.size(); }
  // Sends the answers held back.
  void releaseHeld() { finishHeld(0); }
  // Answers every held request with a plain error instead, so that nothing is left in flight.
  void failHeld() { finishHeld(503); }

 private:
  void finishHeld(unsigned status) {
    for (SoupServerMessage* message : _held) {
      if (status) soup_server_message_set_status(message, status, nullptr);
      soup_server_message_unpause(message);
      g_object_unref(message);
    }
    _held.clear();
  }

  static bool matches(const std::string& path, const std::string& part) { return path.find(part) != std::string::npos; }

  static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer self) {
    auto* server = static_cast<ScriptedServer*>(self);
    ScriptedRequest request;
    request.method = soup_server_message_get_method(message);
    request.path = path ? path : "";
    GUri* uri = soup_server_message_get_uri(message);
    if (const char* q = g_uri_get_query(uri)) request.query = q;
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    if (body && body->data) request.body.assign(body->data, static_cast<std::size_t>(body->length));
    if (const char* type = soup_message_headers_get_content_type(soup_server_message_get_request_headers(message), nullptr))
      request.contentType = type;
    server->_requests.push_back(request);
    for (const auto& [part, total] : server->_streams)
      if (matches(request.path, part)) {
        server->startStream(message, total);
        return;
      }

    const Handler* best = nullptr;
    std::size_t bestLength = 0;
    for (const auto& [suffix, handler] : server->_handlers)
      if (matches(request.path, suffix) && (!best || suffix.size() > bestLength)) {
        best = &handler;
        bestLength = suffix.size();
      }
    ScriptedAnswer answer = best ? (*best)(request)
                                 : ScriptedAnswer::json({{"errcode", "M_UNRECOGNIZED"}, {"error", "no script"}}, 404);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, answer.body.data(),
                                     answer.body.size());
    soup_server_message_set_status(message, answer.status, nullptr);
    if (answer.hold) {
      soup_server_message_pause(message);
      server->_held.push_back(SOUP_SERVER_MESSAGE(g_object_ref(message)));
    }
  }

  void startStream(SoupServerMessage* message, std::size_t total) {
    _streamTotal = total;
    _streamed = 0;
    soup_server_message_set_status(message, 200, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    soup_message_headers_set_content_type(headers, "application/octet-stream", nullptr);
    g_signal_connect(message, "wrote-chunk", G_CALLBACK(&ScriptedServer::writeNextChunk), this);
    writeNextChunk(message, this);
  }
  static void writeNextChunk(SoupServerMessage* message, gpointer self) {
    auto* server = static_cast<ScriptedServer*>(self);
    SoupMessageBody* body = soup_server_message_get_response_body(message);
    const std::size_t size = std::min<std::size_t>(64 * 1024, server->_streamTotal - server->_streamed);
    if (size == 0) {
      soup_message_body_complete(body);
      return;
    }
    std::string chunk(size, 'x');
    soup_message_body_append(body, SOUP_MEMORY_COPY, chunk.data(), chunk.size());
    server->_streamed += size;
  }

  SoupServer* _server = nullptr;
  std::map<std::string, std::size_t> _streams;
  std::size_t _streamTotal = 0;
  std::size_t _streamed = 0;
  std::string _baseUrl;
  std::map<std::string, Handler> _handlers;
  std::vector<ScriptedRequest> _requests;
  std::vector<SoupServerMessage*> _held;
};

}  // namespace brelo::matrix::testing
