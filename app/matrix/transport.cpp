/*
 * Sends Matrix requests in a loop that ends with a 2xx answer or an exception, and turns JSON
 * bodies into checked objects. `call` and `callRaw` both go through `send`, which builds the HTTP
 * request afresh for each try and pauses in `sleepCancellable` between rate-limited ones. `send`
 * joins the caller's cancellation with the transport's own life in a LinkedCancellation, so either
 * can end a request or a pause. After each wait in `send` the life token is checked before a
 * member is read again.
 */
#include "matrix/transport.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include "kit/completer.h"
#include "kit/errors.h"
#include "kit/soup.h"
#include "matrix/json_parse.h"
#include "matrix/log.h"
#include "matrix/matrix_error.h"
#include "matrix/retry.h"

namespace brelo::matrix {

namespace {

void cancelLinked(GCancellable*, gpointer target) { g_cancellable_cancel(G_CANCELLABLE(target)); }

void wakeSleeper(GCancellable*, gpointer completer) {
  static_cast<kit::Completer<void>*>(completer)->fail(std::make_exception_ptr(kit::Cancelled()));
}

// Disconnects a handler from a cancellation when the waiting frame ends, however it ends.
struct HandlerGuard {
  kit::Cancellation cancel;
  // Stays 0 when nothing was connected; GLib's handler ids are never 0.
  gulong id = 0;
  ~HandlerGuard() {
    if (id) g_cancellable_disconnect(cancel.gobj(), id);
  }
};

}  // namespace

// The timer and the cancellation race for one completer: the timer ends the wait normally, the
// cancellation makes it throw.
kit::Task<void> sleepCancellable(kit::Clock& clock, std::chrono::milliseconds delay, kit::Cancellation cancel) {
  cancel.check();
  kit::Completer<void> done;
  kit::TimerHandle timer = clock.after(delay, [done]() mutable { done.complete(); });
  HandlerGuard guard{cancel, 0};
  if (cancel) {
    // If the cancellation has fired by now, GLib runs `wakeSleeper` at once and returns 0, so the
    // guard has nothing to disconnect. The connection owns this heap copy of the completer and
    // deletes it when it ends.
    guard.id = g_cancellable_connect(cancel.gobj(), G_CALLBACK(wakeSleeper), new kit::Completer<void>(done),
                                     [](gpointer p) { delete static_cast<kit::Completer<void>*>(p); });
  }
  co_await done.wait();
  // Catches a cancellation that fires after the timer has completed the wait but before this frame
  // runs again.
  cancel.check();
}

LinkedCancellation::LinkedCancellation(std::initializer_list<kit::Cancellation> sources) {
  for (const auto& source : sources) {
    // A caller that passes no cancellation gives an empty one, which has nothing to connect to.
    if (!source) continue;
    // The connection holds its own reference to the token's cancellable until it is disconnected.
    // A source that has already fired cancels the token right here and yields 0, so no link is
    // kept for it.
    gulong id = g_cancellable_connect(source.gobj(), G_CALLBACK(cancelLinked), g_object_ref(_token.gobj()),
                                      g_object_unref);
    if (id) _links.emplace_back(source, id);
  }
}

LinkedCancellation::~LinkedCancellation() {
  // Without this, each finished request would leave a handler behind on a source that outlives it,
  // such as the transport's life.
  for (auto& [source, id] : _links) g_cancellable_disconnect(source.gobj(), id);
}

Transport::Transport() {
  // Requests that hang are cut after a while; the sync long poll waits on the server well
  // below this.
  _session = soup_session_new_with_options("timeout", 90u, "user-agent", "Brelo", nullptr);
}

Transport::~Transport() {
  // The life ends before the session reference is dropped, so waits linked to it are told to stop
  // first.
  _life.end();
  if (_session) g_object_unref(_session);
}

// Trailing slashes go because `send` joins the base and the request's target with nothing between
// them; a base ending in "//" loses both.
void Transport::setHomeserver(std::string baseUrl) {
  while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.pop_back();
  _homeserver = std::move(baseUrl);
}

kit::Task<RawResponse> Transport::send(Request request, kit::Cancellation callerCancel) {
  // Taken before the first suspension and kept in the coroutine's frame, so it can still be asked
  // once the transport is gone.
  kit::AliveToken alive = _life.token();
  LinkedCancellation linked{callerCancel, alive.cancellation()};
  const kit::Cancellation cancel = linked.token();
  RetryPolicy policy = kRateLimitRetry;
  policy.maxRetries = _rateLimitRetries;
  for (int failures = 0;;) {
    cancel.check();
    // The homeserver and the access token are read again on each pass, so a retry uses values set
    // during the pause.
    std::string url = _homeserver + request.target();
    kit::HttpRequest http(request.method, url);
    http.maxBodyBytes = request.maxAnswerBytes;
    http.onBodySent = request.onBodySent;
    if (!request.contentType.empty()) {
      // Copied, not moved: a rate-limited request needs its body again for the next try.
      http.body = request.body;
      http.contentType = request.contentType;
    }
    if (request.authenticated && !_accessToken.empty())
      http.headers.emplace_back("Authorization", "Bearer " + _accessToken);
    kit::HttpResponse response = co_await kit::sendRequest(_session, std::move(http), cancel);
    // Must come before `clock()` below and before the next pass, which read members of the
    // transport.
    alive.check();
    if (response.ok()) {
      log(LogLevel::Verbose, request.method + " " + request.endpoint + " → " + std::to_string(response.status));
      RawResponse raw;
      raw.status = response.status;
      raw.contentType = response.header("Content-Type").value_or("");
      raw.body = std::move(response.body);
      raw.tooLarge = response.bodyTooLarge;
      co_return raw;
    }
    MatrixError error = MatrixError::fromResponse(static_cast<int>(response.status), response.body,
                                                  response.header("Retry-After"), clock().wallNowMs());
    log(LogLevel::Info, request.method + " " + request.endpoint + " → " + std::to_string(response.status) + " " +
                            error.errcode());
    bool rateLimited = error.errcode() == "M_LIMIT_EXCEEDED" || response.status == 429;
    // The first failure asks for the delay of try 1. An empty wait means the policy allows no
    // further try, and the server's error is thrown, as it is at once for an error that is no rate
    // limit.
    auto wait = policy.delay(++failures, error.retryAfterMs());
    if (!rateLimited || !wait) throw error;
    co_await sleepCancellable(clock(), *wait, cancel);
    alive.check();
  }
}

// A body past the bound does not throw here, unlike in `call`: the caller has to look at
// `tooLarge`.
kit::Task<RawResponse> Transport::callRaw(Request request, kit::Cancellation cancel) {
  co_return co_await send(std::move(request), std::move(cancel));
}

kit::Task<nlohmann::json> Transport::call(Request request, kit::Cancellation cancel) {
  // Copied because `request` is moved into `send`, while the messages below still need the name.
  std::string endpoint = request.endpoint;
  // A bound of 0 means the default one. The same number then limits both the download and the
  // parser.
  const std::size_t maxBytes = request.maxAnswerBytes ? request.maxAnswerBytes : kMaxJsonBytes;
  request.maxAnswerBytes = maxBytes;
  RawResponse raw = co_await send(std::move(request), std::move(cancel));
  // The body stopped being read past the bound; the reader checks it again on what it holds.
  ParsedJson parsed;
  if (!raw.tooLarge) parsed = parseJson(raw.body, {.maxBytes = maxBytes, .tolerant = true});
  // Tested before the object check, so that an answer cut off at the bound, which was never
  // parsed, is reported as too large and not as bad JSON.
  if (raw.tooLarge || parsed.tooLarge) {
    log(LogLevel::Warning, "the answer of " + endpoint + " is larger than " + std::to_string(maxBytes) + " bytes: refused");
    throw MatrixError(static_cast<int>(raw.status), MatrixError::kAnswerTooLarge,
                      "the answer of " + endpoint + " is larger than " + std::to_string(maxBytes) + " bytes");
  }
  if (!parsed.ok() || !parsed.value.is_object())
    throw MatrixError(static_cast<int>(raw.status), MatrixError::kBadResponse,
                      "the answer of " + endpoint + " is not a JSON object");
  if (parsed.holes > 0)
    log(LogLevel::Warning, "the answer of " + endpoint + " holds " + std::to_string(parsed.holes) +
                               " unreadable value(s); the events holding them are dropped");
  co_return std::move(parsed.value);
}

}  // namespace brelo::matrix
