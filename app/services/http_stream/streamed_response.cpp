/*
 * Sends an HTTP request through libsoup and gives the answer back as an object whose body is
 * pulled in pieces. `open` ties the caller's cancellation to a cancellable of its own, sends, then
 * fills in status, headers and length. `read` takes the next bytes from the same stream under that
 * cancellable, one read at a time, since a GIO stream accepts a single pending operation. The
 * destructor cancels, closes and releases what `open` took.
 */
#include "services/http_stream/streamed_response.h"

#include <libsoup/soup.h>

#include <stdexcept>

#include "kit/errors.h"
#include "kit/gio.h"

namespace brelo {

namespace {

// libsoup calls this once per header value, so a repeated header gives several entries in the
// list.
void collectHeader(const char* name, const char* value, gpointer data) {
  static_cast<kit::HttpHeaders*>(data)->emplace_back(name, value);
}

}  // namespace

kit::Task<std::unique_ptr<StreamedResponse>> StreamedResponse::open(SoupSession* session, kit::HttpRequest request,
                                                                    kit::Cancellation cancel) {
  if (!session) throw std::invalid_argument("StreamedResponse: no session");
  cancel.check();
  // Owned from here on, so a throw below runs the destructor, which tests each pointer before
  // releasing it.
  std::unique_ptr<StreamedResponse> answer(new StreamedResponse());
  answer->_session = SOUP_SESSION(g_object_ref(session));
  answer->_cancel = cancel;
  // The body's reads stop when the caller cancels, and when the answer is dropped mid-read.
  answer->_own = g_cancellable_new();
  if (cancel) {
    // The link keeps its own reference on `_own`. If the caller has already cancelled, the
    // callback runs at once and the id is 0, which the destructor skips.
    answer->_link = g_cancellable_connect(
        cancel.gobj(), G_CALLBACK(+[](GCancellable*, gpointer own) { g_cancellable_cancel(G_CANCELLABLE(own)); }),
        g_object_ref(answer->_own), g_object_unref);
  }
  answer->_message = soup_message_new(request.method.c_str(), request.url.c_str());
  if (!answer->_message) throw std::invalid_argument("StreamedResponse: not a valid URL");
  SoupMessageHeaders* headers = soup_message_get_request_headers(answer->_message);
  for (const auto& [name, value] : request.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  if (request.body) {
    GBytes* bytes = g_bytes_new(request.body->data(), request.body->size());
    soup_message_set_request_body_from_bytes(answer->_message, request.contentType.c_str(), bytes);
    g_bytes_unref(bytes);
  }

  SoupMessage* message = answer->_message;
  GCancellable* own = answer->_own;
  kit::AsyncResult result = co_await kit::gioAsync([&](GAsyncReadyCallback ready, gpointer data) {
    soup_session_send_async(session, message, G_PRIORITY_DEFAULT, own, ready, data);
  });
  GError* error = nullptr;
  answer->_body = soup_session_send_finish(session, result.get(), &error);
  // A failed send ends here, before any status is read. A 404 is no failure: it comes back as an
  // answer.
  kit::throwIfError(error);

  answer->_status = soup_message_get_status(message);
  SoupMessageHeaders* responseHeaders = soup_message_get_response_headers(message);
  soup_message_headers_foreach(responseHeaders, &collectHeader, &answer->_headers);
  if (soup_message_headers_get_encoding(responseHeaders) == SOUP_ENCODING_CONTENT_LENGTH)
    answer->_contentLength = soup_message_headers_get_content_length(responseHeaders);
  co_return answer;
}

StreamedResponse::~StreamedResponse() {
  if (_own) g_cancellable_cancel(_own);
  if (_body) {
    // Closing breaks the connection of a body still being read; it is not reused.
    g_input_stream_close(_body, nullptr, nullptr);
    g_object_unref(_body);
  }
  if (_message) g_object_unref(_message);
  if (_session) g_object_unref(_session);
  // Waits for a callback still running, and drops the link's reference on `_own`.
  if (_link) g_cancellable_disconnect(_cancel.gobj(), _link);
  if (_own) g_object_unref(_own);
}

kit::Task<std::string> StreamedResponse::read(std::size_t limit) {
  _cancel.check();
  GInputStream* body = _body;
  GCancellable* cancel = _own;
  kit::AsyncResult result = co_await kit::gioAsync([&](GAsyncReadyCallback ready, gpointer data) {
    g_input_stream_read_bytes_async(body, limit, G_PRIORITY_DEFAULT, cancel, ready, data);
  });
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(body, result.get(), &error);
  kit::throwIfError(error);
  // At the end of the body GIO gives zero bytes, perhaps with a null data pointer, and `piece`
  // stays empty.
  std::string piece;
  if (bytes) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (data) piece.assign(data, size);
    g_bytes_unref(bytes);
  }
  co_return piece;
}

}  // namespace brelo
