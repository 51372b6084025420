/*
 * Runs an HTTP exchange on a libsoup session inside a coroutine and copies the outcome into an
 * `HttpResponse`. `sendRequest` builds the message and hooks up upload progress, then takes one of
 * two ways: without a limit libsoup gathers the whole body in one call, with a limit
 * `sendAndReadUpTo` pulls it from a stream piece by piece. Both read the status and headers only
 * once the finish call has succeeded. Guards in the coroutine frames hold the references and
 * signal handlers, so a return, a throw and the destruction of a suspended frame release them
 * alike.
 */
#include "kit/soup.h"

#include <libsoup/soup.h>
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "kit/gio.h"

namespace brelo::kit {

namespace {

// Adopts a reference the caller already owns: it adds none and drops that one at scope end. `ptr`
// may be null, as when `soup_message_new` cannot parse the URL.
template <class T>
struct ObjectRef {
  T* ptr;
  explicit ObjectRef(T* adopted) : ptr(adopted) {}
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ~ObjectRef() {
    if (ptr) g_object_unref(ptr);
  }
};

// Runs once per header line, so a name sent twice, such as Set-Cookie, gives two entries in
// arrival order.
void collectHeader(const char* name, const char* value, gpointer data) {
  static_cast<HttpHeaders*>(data)->emplace_back(name, value);
}

// The body of an answer read piece by piece. Its reads stop when the caller cancels and when the
// reading frame goes away; closing it breaks a connection whose body was not read to the end, so
// that connection is never reused.
struct BodyReader {
  explicit BodyReader(const Cancellation& caller) : caller(caller), own(Cancellation::create()) {
    if (caller) {
      // The callback's data holds its own reference to `own`, released on disconnect. A caller
      // already cancelled runs the callback at once and leaves `link` at 0, so the destructor has
      // nothing to disconnect.
      link = g_cancellable_connect(
          caller.gobj(), G_CALLBACK(+[](GCancellable*, gpointer mine) { g_cancellable_cancel(G_CANCELLABLE(mine)); }),
          g_object_ref(own.gobj()), g_object_unref);
    }
  }
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;
  ~BodyReader() {
    own.cancel();
    if (stream) {
      g_input_stream_close(stream, nullptr, nullptr);
      g_object_unref(stream);
    }
    if (link) g_cancellable_disconnect(caller.gobj(), link);
  }

  Cancellation caller;
  // Separate from `caller` so that dropping this reader stops its own reads without cancelling
  // other work that shares the caller's cancellable.
  Cancellation own;
  gulong link = 0;
  GInputStream* stream = nullptr;
};

// Also bounds the overshoot: a limited read holds at most `limit` bytes plus one piece of 65536.
constexpr gsize kReadPiece = 64 * 1024;

void readResponseHead(SoupMessage* message, HttpResponse& response) {
  response.status = soup_message_get_status(message);
  if (const char* reason = soup_message_get_reason_phrase(message)) response.reason = reason;
  soup_message_headers_foreach(soup_message_get_response_headers(message), &collectHeader, &response.headers);
}

// Sends the message and reads its body until its end or until it goes past `limit`.
Task<HttpResponse> sendAndReadUpTo(SoupSession* session, SoupMessage* message, std::size_t limit,
                                   Cancellation cancel) {
  BodyReader body(cancel);
  GCancellable* own = body.own.gobj();
  AsyncResult sent = co_await gioAsync([&](GAsyncReadyCallback ready, gpointer data) {
    soup_session_send_async(session, message, G_PRIORITY_DEFAULT, own, ready, data);
  });
  GError* error = nullptr;
  // Handed to the guard before anything can throw, so every later exit closes the stream.
  body.stream = soup_session_send_finish(session, sent.get(), &error);
  throwIfError(error);

  HttpResponse response;
  readResponseHead(message, response);
  SoupMessageHeaders* headers = soup_message_get_response_headers(message);
  // A chunked answer announces no length, so only the count in the loop below can catch it.
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
      static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers)) > limit) {
    response.bodyTooLarge = true;  // announced too long: not a byte of it is read
    co_return response;
  }
  for (;;) {
    GInputStream* stream = body.stream;
    AsyncResult read = co_await gioAsync([&](GAsyncReadyCallback ready, gpointer data) {
      g_input_stream_read_bytes_async(stream, kReadPiece, G_PRIORITY_DEFAULT, own, ready, data);
    });
    GBytes* piece = g_input_stream_read_bytes_finish(stream, read.get(), &error);
    throwIfError(error);
    gsize size = 0;
    const auto* data = piece ? static_cast<const char*>(g_bytes_get_data(piece, &size)) : nullptr;
    if (size == 0) {
      if (piece) g_bytes_unref(piece);
      break;  // the body ended
    }
    // The stored body never exceeds `limit`, so the subtraction cannot wrap, while adding the
    // sizes could. With a limit of 100000 and 65536 stored, 34464 more bytes still fit and 34465
    // do not.
    if (size > limit - response.body.size()) {
      g_bytes_unref(piece);
      response.body.clear();
      // `clear` alone would keep the capacity already grown.
      response.body.shrink_to_fit();
      response.bodyTooLarge = true;
      co_return response;
    }
    response.body.append(data, size);
    g_bytes_unref(piece);
  }
  co_return response;
}

// Counts the body's bytes as libsoup writes them and tells the request's listener. Disconnected
// when the request's frame ends, so the message (which the session may keep a while longer) never
// calls into freed memory.
struct BodyProgress {
  BodyProgress(SoupMessage* message, std::function<void(std::size_t, std::size_t)> told, std::size_t total)
      : message(message), told(std::move(told)), total(total) {
    if (!this->told) return;
    handler = g_signal_connect(message, "wrote-body-data", G_CALLBACK(+[](SoupMessage*, guint chunk, gpointer data) {
                                 auto* self = static_cast<BodyProgress*>(data);
                                 // Capped so the listener never hears more than the total: with a
                                 // total of 100, two chunks of 60 report 60, then 100.
                                 self->sent = std::min(self->total, self->sent + chunk);
                                 self->told(self->sent, self->total);
                               }),
                               this);
  }
  BodyProgress(const BodyProgress&) = delete;
  BodyProgress& operator=(const BodyProgress&) = delete;
  ~BodyProgress() {
    if (handler) g_signal_handler_disconnect(message, handler);
  }

  // Not owned: the message must outlive this guard, whose destructor disconnects from it.
  SoupMessage* message;
  std::function<void(std::size_t, std::size_t)> told;
  std::size_t total;
  std::size_t sent = 0;
  gulong handler = 0;
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // Sizes are compared first because `strncasecmp` looks at `name.size()` characters only:
  // "Content" would otherwise match "Content-Type".
  for (const auto& [key, value] : headers)
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  return std::nullopt;
}

Task<HttpResponse> sendRequest(SoupSession* session, HttpRequest request, Cancellation cancel) {
  if (!session) throw std::invalid_argument("sendRequest: no session");
  cancel.check();
  ObjectRef<SoupSession> sessionRef(SOUP_SESSION(g_object_ref(session)));
  ObjectRef<SoupMessage> message(soup_message_new(request.method.c_str(), request.url.c_str()));
  if (!message.ptr) throw std::invalid_argument("sendRequest: not a valid URL");

  SoupMessageHeaders* headers = soup_message_get_request_headers(message.ptr);
  for (const auto& [name, value] : request.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  if (request.body) {
    GBytes* bytes = g_bytes_new(request.body->data(), request.body->size());
    soup_message_set_request_body_from_bytes(message.ptr, request.contentType.c_str(), bytes);
    g_bytes_unref(bytes);
  }
  // Declared after `message`, so destroyed before it, while the handler can still be disconnected.
  BodyProgress progress(message.ptr, std::move(request.onBodySent), request.body ? request.body->size() : 0);

  // The helper gets raw pointers; this frame stays suspended with its references until the helper
  // ends.
  if (request.maxBodyBytes > 0) co_return co_await sendAndReadUpTo(session, message.ptr, request.maxBodyBytes, cancel);

  AsyncResult result = co_await gioAsync([&](GAsyncReadyCallback ready, gpointer data) {
    soup_session_send_and_read_async(session, message.ptr, G_PRIORITY_DEFAULT, cancel.gobj(), ready, data);
  });

  GError* error = nullptr;
  GBytes* body = soup_session_send_and_read_finish(session, result.get(), &error);
  throwIfError(error);

  HttpResponse response;
  readResponseHead(message.ptr, response);
  if (body) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
    // GLib may give a null pointer for an empty body, which then stays an empty string.
    if (data) response.body.assign(data, size);
    g_bytes_unref(body);
  }
  co_return response;
}

}  // namespace brelo::kit
