#pragma once
// An HTTP answer whose body is read piece by piece, for bodies that never end (a line stream)
// or that are large (a download with progress). Built on libsoup 3 and the kit's awaitables.
//
//   auto answer = co_await StreamedResponse::open(session, kit::HttpRequest("GET", url), cancel);
//   if (answer->status() != 200) ...
//   while (true) {
//     std::string piece = co_await answer->read();
//     if (piece.empty()) break;  // the body ended
//   }
//
// Transport failures throw `kit::GlibError`, a cancelled request or read throws `kit::Cancelled`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kit/cancellation.h"
#include "kit/soup.h"
#include "kit/task.h"

typedef struct _SoupSession SoupSession;
typedef struct _SoupMessage SoupMessage;
typedef struct _GInputStream GInputStream;
typedef struct _GCancellable GCancellable;

namespace brelo {

class StreamedResponse {
 public:
  // Sends the request and completes once the status and headers are in.
  static kit::Task<std::unique_ptr<StreamedResponse>> open(SoupSession* session, kit::HttpRequest request,
                                                           kit::Cancellation cancel = {});
  ~StreamedResponse();
  StreamedResponse(const StreamedResponse&) = delete;
  StreamedResponse& operator=(const StreamedResponse&) = delete;

  unsigned status() const noexcept { return _status; }
  const kit::HttpHeaders& headers() const noexcept { return _headers; }
  // The announced body length, none when the answer announced none (chunked, or closed at the end).
  std::optional<std::int64_t> contentLength() const noexcept { return _contentLength; }

  // The next piece of the body, at most `limit` bytes; empty once the body has ended.
  kit::Task<std::string> read(std::size_t limit = 64 * 1024);

 private:
  StreamedResponse() = default;

  SoupSession* _session = nullptr;
  SoupMessage* _message = nullptr;
  GInputStream* _body = nullptr;
  kit::Cancellation _cancel;
  GCancellable* _own = nullptr;
  unsigned long _link = 0;
  unsigned _status = 0;
  kit::HttpHeaders _headers;
  std::optional<std::int64_t> _contentLength;
};

}  // namespace brelo
