#include "kit/soup.h"

#include <libsoup/soup.h>
#include <strings.h>

#include <memory>
#include <stdexcept>

#include "kit/gio.h"

namespace brelo::kit {

namespace {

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

void collectHeader(const char* name, const char* value, gpointer data) {
  static_cast<HttpHeaders*>(data)->emplace_back(name, value);
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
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

  AsyncResult result = co_await gioAsync([&](GAsyncReadyCallback ready, gpointer data) {
    soup_session_send_and_read_async(session, message.ptr, G_PRIORITY_DEFAULT, cancel.gobj(), ready, data);
  });

  GError* error = nullptr;
  GBytes* body = soup_session_send_and_read_finish(session, result.get(), &error);
  throwIfError(error);

  HttpResponse response;
  response.status = soup_message_get_status(message.ptr);
  if (const char* reason = soup_message_get_reason_phrase(message.ptr)) response.reason = reason;
  soup_message_headers_foreach(soup_message_get_response_headers(message.ptr), &collectHeader, &response.headers);
  if (body) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
    if (data) response.body.assign(data, size);
    g_bytes_unref(body);
  }
  co_return response;
}

}  // namespace brelo::kit
