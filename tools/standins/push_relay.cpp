/*
 * Takes push notifications over HTTP, wraps the request body in a JSON line for each device's
 * topic, and sends it to the clients streaming that topic. onNotify() keeps the line and then
 * publishes it; onStream() replays kept lines and registers the response, which stays open after
 * the handler returns. The streams and kept lines have no lock: they belong to the server's
 * thread, and the public methods reach the streams through server->run(). The request records and
 * the planned failures are shared with other threads under the mutex.
 */
#include "push_relay.h"

#include <libsoup/soup.h>

#include <cctype>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "threaded_server.h"

namespace brelo::standins {

namespace {
constexpr std::size_t kMaxNotifyBytes = 64 * 1024;
constexpr int kMaxJsonDepth = 32;

struct Kept {
  std::string id;
  std::string line;
};

// Lets onNotify() refuse deep nesting before parsing: the 33rd bracket open at once returns true.
// Brackets inside strings don't count, and a backslash hides the character after it, so an escaped
// quote doesn't end the string. Unbalanced text is left for the parser to refuse.
bool tooDeep(const std::string& text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}
}  // namespace

struct PushRelay::Impl {
  Options options;
  std::unique_ptr<ThreadedServer> server;
  // Everything below is touched on the server's thread only, except through `mutex`.
  mutable std::mutex mutex;
  std::vector<std::string> sinces;
  int notifies = 0;
  int failCount = 0;
  unsigned failStatus = 500;
  std::map<std::string, std::deque<Kept>> kept;
  struct Stream {
    SoupServerMessage* msg;
    std::string topic;
    gulong finishedHandler = 0;
  };
  std::list<Stream> streams;
  // Shared by all topics and by open and keepalive lines, so the ids on one topic can have gaps.
  std::uint64_t sequence = 0;
  GSource* keepaliveSource = nullptr;

  std::string nextId() { return "m" + std::to_string(++sequence); }

  static std::int64_t nowSeconds() { return g_get_real_time() / 1000000; }

  std::string line(const std::string& id, const std::string& event, const std::string& topic,
                    const std::string* message = nullptr) {
    nlohmann::json object{{"id", id}, {"time", nowSeconds()}, {"event", event}, {"topic", topic}};
    if (message) object["message"] = *message;
    // dump() escapes newlines in the message, so an event stays on one line, and the replace
    // handler puts a replacement character for invalid UTF-8 instead of throwing.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }

  void write(SoupServerMessage* msg, const std::string& text) {
    soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, text.data(), text.size());
    // A chunked response waits once its chunks are sent; without the unpause the new text would
    // stay in the body.
    soup_server_message_unpause(msg);
  }

  void publish(const std::string& topic, const std::string& text) {
    for (auto& stream : streams)
      if (stream.topic == topic) write(stream.msg, text);
  }

  void onNotify(SoupServerMessage* msg) {
    {
      std::lock_guard lock(mutex);
      // Counted before any check, so refused requests count too.
      ++notifies;
    }
    auto answer = [msg](unsigned status, const nlohmann::json& body) {
      std::string text = body.dump();
      soup_server_message_set_status(msg, status, nullptr);
      soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, text.data(), text.size());
    };
    if (soup_server_message_get_method(msg) != std::string("POST")) {
      answer(405, {{"errcode", "M_UNRECOGNIZED"}, {"error", "POST only"}});
      return;
    }
    SoupMessageBody* request = soup_server_message_get_request_body(msg);
    GBytes* flat = soup_message_body_flatten(request);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(flat, &size));
    std::string body(data ? data : "", size);
    g_bytes_unref(flat);
    if (body.size() > kMaxNotifyBytes) {
      answer(413, {{"errcode", "M_TOO_LARGE"}, {"error", "Request too large"}});
      return;
    }
    // A body nested too deep becomes a discarded value, which is not an object, so it gets the
    // same 400 as broken JSON.
    nlohmann::json parsed = tooDeep(body) ? nlohmann::json(nlohmann::json::value_t::discarded)
                                          : nlohmann::json::parse(body, nullptr, false);
    const nlohmann::json* devices = nullptr;
    if (parsed.is_object() && parsed.contains("notification") && parsed["notification"].is_object()) {
      const auto& notification = parsed["notification"];
      if (notification.contains("devices") && notification["devices"].is_array()) devices = &notification["devices"];
    }
    if (!devices) {
      answer(400, {{"errcode", "M_BAD_JSON"}, {"error", "Expected a notification with devices"}});
      return;
    }
    nlohmann::json rejected = nlohmann::json::array();
    for (const auto& device : *devices) {
      // An entry without a string pushkey is skipped silently; one whose pushkey names no valid
      // topic is reported in rejected. Either way the other devices are still served.
      if (!device.is_object() || !device.contains("pushkey") || !device["pushkey"].is_string()) continue;
      std::string pushkey = device["pushkey"].get<std::string>();
      std::string topic = topicOfPushkey(pushkey);
      if (topic.empty()) {
        rejected.push_back(pushkey);
        continue;
      }
      std::string id = nextId();
      // The whole body goes out once per device, so two devices on one topic give two lines with
      // different ids.
      std::string text = line(id, "message", topic, &body);
      auto& queue = kept[topic];
      queue.push_back({id, text});
      while (queue.size() > options.keptPerTopic) queue.pop_front();
      publish(topic, text);
    }
    answer(200, {{"rejected", rejected}});
  }

  void onStream(SoupServerMessage* msg, const std::string& topic) {
    std::string since;
    if (const char* q = g_uri_get_query(soup_server_message_get_uri(msg))) {
      GHashTable* params = soup_form_decode(q);
      if (auto* value = static_cast<const char*>(g_hash_table_lookup(params, "since"))) since = value;
      g_hash_table_unref(params);
    }
    {
      std::lock_guard lock(mutex);
      sinces.push_back(since);
      if (failCount > 0) {
        --failCount;
        soup_server_message_set_status(msg, failStatus, nullptr);
        soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, "failure", 7);
        return;
      }
    }
    soup_server_message_set_status(msg, 200, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    soup_message_headers_replace(headers, "Content-Type", "application/x-ndjson; charset=utf-8");
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    std::string opening = line(nextId(), "open", topic);
    soup_message_body_append(body, SOUP_MEMORY_COPY, opening.data(), opening.size());
    if (!since.empty()) {
      // With m2, m3 and m5 kept, since=m3 replays m5, since=m5 nothing, and an unknown m9 all
      // three, as from then stays at the start.
      auto& queue = kept[topic];
      auto from = queue.begin();
      for (auto it = queue.begin(); it != queue.end(); ++it)
        if (it->id == since) from = std::next(it);
      for (auto it = from; it != queue.end(); ++it)
        soup_message_body_append(body, SOUP_MEMORY_COPY, it->line.data(), it->line.size());
    }
    // Registered in the same call as the replay, on the server's thread, so no message can fall
    // between the two or be sent twice.
    streams.push_back({msg, topic});
    auto* self = this;
    struct Finished {
      Impl* impl;
      SoupServerMessage* msg;
    };
    // When the client goes, the entry must leave the list, or publish() would write to a finished
    // message. The last function frees the Finished when the handler is disconnected or the
    // message is destroyed.
    streams.back().finishedHandler = g_signal_connect_data(
        msg, "finished",
        G_CALLBACK(+[](SoupServerMessage* m, gpointer data) {
          auto* f = static_cast<Finished*>(data);
          f->impl->streams.remove_if([m](const Stream& s) { return s.msg == m; });
        }),
        new Finished{self, msg}, [](gpointer data, GClosure*) { delete static_cast<Finished*>(data); },
        GConnectFlags(0));
  }

  void keepalive() {
    for (auto& stream : streams) write(stream.msg, line(nextId(), "keepalive", stream.topic));
  }
};

bool PushRelay::validTopic(const std::string& topic) {
  if (topic.empty() || topic.size() > 64) return false;
  for (unsigned char c : topic)
    if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
  return true;
}

// "{relay}/abc?up=1" loses its query and then gives what follows the last slash, "abc". Without a
// query, find() returns npos and the whole text is used.
std::string PushRelay::topicOfPushkey(const std::string& pushkey) {
  std::string path = pushkey.substr(0, pushkey.find('?'));
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  std::string topic = path.substr(slash + 1);
  return validTopic(topic) ? topic : std::string();
}

std::unique_ptr<PushRelay> PushRelay::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  Impl* raw = impl.get();
  impl->server = std::make_unique<ThreadedServer>(
      [raw](SoupServer* soup) {
        soup_server_add_handler(
            soup, nullptr,
            [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
              auto* impl = static_cast<Impl*>(data);
              std::string p = path ? path : "";
              if (p == "/_matrix/push/v1/notify") return impl->onNotify(msg);
              const std::string suffix = "/json";
              // "/abc/json" gives the topic "abc"; "/json" and "//json" are too short, and
              // "/a/b/json" fails validTopic() on its slash. These, and methods other than GET,
              // end in the 404 below.
              if (p.size() > suffix.size() + 1 && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                  soup_server_message_get_method(msg) == std::string("GET")) {
                std::string topic = p.substr(1, p.size() - suffix.size() - 1);
                if (validTopic(topic)) return impl->onStream(msg, topic);
              }
              soup_server_message_set_status(msg, 404, nullptr);
            },
            raw, nullptr);
        raw->keepaliveSource = g_timeout_source_new(static_cast<guint>(raw->options.keepalive.count()));
        g_source_set_callback(
            raw->keepaliveSource,
            [](gpointer data) -> gboolean {
              static_cast<Impl*>(data)->keepalive();
              return G_SOURCE_CONTINUE;
            },
            raw, nullptr);
        g_source_attach(raw->keepaliveSource, g_main_context_get_thread_default());
      },
      options.address, options.port);
  return std::unique_ptr<PushRelay>(new PushRelay(std::move(impl)));
}

PushRelay::PushRelay(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

PushRelay::~PushRelay() {
  // Done on the server's thread before it stops, so no keepalive or finished handler can run while
  // the list is cleared, or later with a pointer to a destroyed Impl.
  _impl->server->run([this] {
    if (_impl->keepaliveSource) {
      g_source_destroy(_impl->keepaliveSource);
      g_source_unref(_impl->keepaliveSource);
      _impl->keepaliveSource = nullptr;
    }
    for (auto& stream : _impl->streams) g_signal_handler_disconnect(stream.msg, stream.finishedHandler);
    _impl->streams.clear();
  });
  _impl->server->stop();
}

std::string PushRelay::baseUrl() const { return _impl->server->baseUrl(); }

void PushRelay::failStreams(int count, unsigned status) {
  std::lock_guard lock(_impl->mutex);
  // Replaces what was left of an earlier call; a count of 0 cancels it.
  _impl->failCount = count;
  _impl->failStatus = status;
}

void PushRelay::closeStreams() {
  _impl->server->run([this] {
    // Taken out of the shared list first, so nothing is published to a body that is complete. The
    // unpause below lets libsoup send the end of the body.
    auto streams = std::move(_impl->streams);
    _impl->streams.clear();
    for (auto& stream : streams) {
      g_signal_handler_disconnect(stream.msg, stream.finishedHandler);
      soup_message_body_complete(soup_server_message_get_response_body(stream.msg));
      soup_server_message_unpause(stream.msg);
    }
  });
}

void PushRelay::sendRawLine(const std::string& topic, const std::string& text) {
  // Skips line(), so the text can be anything, broken JSON included; a newline inside it would
  // make two lines.
  _impl->server->run([this, topic, text] { _impl->publish(topic, text + "\n"); });
}

std::vector<std::string> PushRelay::streamRequests() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->sinces;
}

std::size_t PushRelay::openStreams() const {
  std::size_t count = 0;
  // Captures a local by reference, so run() has to finish the function before it returns.
  _impl->server->run([this, &count] { count = _impl->streams.size(); });
  return count;
}

int PushRelay::notifyCount() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->notifies;
}

}  // namespace brelo::standins
