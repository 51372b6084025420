#include "matrix/transport.h"

#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include "kit/clock.h"
#include "kit/soup.h"
#include "matrix/log.h"
#include "matrix/matrix_error.h"

namespace brelo::matrix {

namespace {
constexpr std::int64_t kMaxRateLimitWaitMs = 30'000;
}

Transport::Transport() {
  // Requests that hang are cut after a while; the sync long poll waits on the server well
  // below this.
  _session = soup_session_new_with_options("timeout", 90u, "user-agent", "Brelo", nullptr);
}

Transport::~Transport() {
  if (_session) g_object_unref(_session);
}

void Transport::setHomeserver(std::string baseUrl) {
  while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.pop_back();
  _homeserver = std::move(baseUrl);
}

kit::Task<RawResponse> Transport::send(Request request, kit::Cancellation cancel) {
  for (int attempt = 0;; ++attempt) {
    std::string url = _homeserver + request.target();
    kit::HttpRequest http(request.method, url);
    if (!request.contentType.empty()) {
      http.body = request.body;
      http.contentType = request.contentType;
    }
    if (request.authenticated && !_accessToken.empty())
      http.headers.emplace_back("Authorization", "Bearer " + _accessToken);
    kit::HttpResponse response = co_await kit::sendRequest(_session, std::move(http), cancel);
    if (response.ok()) {
      log(LogLevel::Verbose, request.method + " " + request.endpoint + " → " + std::to_string(response.status));
      RawResponse raw;
      raw.status = response.status;
      raw.contentType = response.header("Content-Type").value_or("");
      raw.body = std::move(response.body);
      co_return raw;
    }
    MatrixError error = MatrixError::fromResponse(static_cast<int>(response.status), response.body,
                                                  response.header("Retry-After"));
    log(LogLevel::Info, request.method + " " + request.endpoint + " → " + std::to_string(response.status) + " " +
                            error.errcode());
    bool rateLimited = error.errcode() == "M_LIMIT_EXCEEDED" || response.status == 429;
    if (!rateLimited || attempt >= _rateLimitRetries) throw error;
    std::int64_t waitMs = error.retryAfterMs().value_or(1000LL << attempt);
    co_await kit::sleepFor(std::chrono::milliseconds(std::min(waitMs, kMaxRateLimitWaitMs)));
    cancel.check();
  }
}

kit::Task<RawResponse> Transport::callRaw(Request request, kit::Cancellation cancel) {
  co_return co_await send(std::move(request), std::move(cancel));
}

kit::Task<nlohmann::json> Transport::call(Request request, kit::Cancellation cancel) {
  std::string endpoint = request.endpoint;
  RawResponse raw = co_await send(std::move(request), std::move(cancel));
  auto parsed = nlohmann::json::parse(raw.body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    throw MatrixError(static_cast<int>(raw.status), MatrixError::kBadResponse, "the answer of " + endpoint + " is not a JSON object");
  co_return parsed;
}

}  // namespace brelo::matrix
