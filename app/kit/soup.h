#pragma once
// HTTP requests with libsoup 3, awaited from a task.
//
//   kit::HttpRequest request("POST", url, json);
//   request.headers.emplace_back("Authorization", "Bearer " + token);
//   kit::HttpResponse response = co_await kit::sendRequest(session, std::move(request), alive.cancellation());
//
// The response carries any status: an HTTP error is data, not an exception. Transport
// failures (no route, TLS, malformed URL) throw `GlibError`; a cancelled request throws
// `Cancelled`.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/cancellation.h"
#include "kit/task.h"

typedef struct _SoupSession SoupSession;

namespace brelo::kit {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Not an aggregate on purpose: g++ 12 destroys twice a braced aggregate built inside a
// `co_await` expression, and requests are mostly built right there.
struct HttpRequest {
  HttpRequest(std::string method, std::string url) : method(std::move(method)), url(std::move(url)) {}
  HttpRequest(std::string method, std::string url, std::string body, std::string contentType = "application/json")
      : method(std::move(method)), url(std::move(url)), body(std::move(body)), contentType(std::move(contentType)) {}

  std::string method;
  std::string url;
  HttpHeaders headers;
  // Sent with `contentType` when set (also when empty).
  std::optional<std::string> body;
  std::string contentType = "application/json";
  // The most body bytes the caller will take; 0: no limit. Reading stops as soon as the body goes
  // past it (at once when its announced length does), so a huge answer is never held whole.
  std::size_t maxBodyBytes = 0;
  // Told on the main context as the body goes out: the bytes written so far and the body's size.
  // A request sent again (a retry) starts again from 0.
  std::function<void(std::size_t sent, std::size_t total)> onBodySent;
};

struct HttpResponse {
  unsigned status = 0;
  std::string reason;
  HttpHeaders headers{};
  std::string body;
  // The body went past the request's `maxBodyBytes`: reading stopped there, `body` is empty and the
  // connection is not reused.
  bool bodyTooLarge = false;

  bool ok() const noexcept { return status >= 200 && status < 300; }
  // The first header of that name (compared without case).
  std::optional<std::string> header(std::string_view name) const;
};

// Sends `request` on `session` (which the call keeps alive while it runs) and reads the whole
// body, or up to the request's limit. Resumes on the main context; the session must belong to the main context.
Task<HttpResponse> sendRequest(SoupSession* session, HttpRequest request, Cancellation cancel = {});

}  // namespace brelo::kit
