/*
 * Keeps one relay subscription alive until it is stopped, turning a byte stream into hand-overs
 * made one at a time, in stream order. run() loops over _listenOnce(), which cuts the received
 * pieces into lines and awaits _handleLine() for each. Two members tie the steps together:
 * _lastId, advanced by message lines and read when the next attempt builds its address, and
 * _attempt, renewed by each attempt so that stop() can cancel the current one.
 */
#include "services/push/relay_listener.h"

#include <libsoup/soup.h>

#include <algorithm>

#include "kit/errors.h"
#include "matrix/json_parse.h"
#include "matrix/log.h"
#include "services/http_stream/streamed_response.h"

namespace brelo {

namespace {

std::string trimmed(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// Rethrows the stored exception to sort it by type. The pointer must not be null, which run()
// ensures by testing it first.
std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const kit::TimeoutError&) {
    return "délai dépassé";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "erreur inconnue";
  }
}

}  // namespace

RelayListener::RelayListener(std::string relayBase, std::string topic, Dispatch dispatch, kit::Clock& clock)
    : _relayBase(std::move(relayBase)), _topic(std::move(topic)), _dispatch(std::move(dispatch)), _clock(clock) {
  while (!_relayBase.empty() && _relayBase.back() == '/') _relayBase.pop_back();
}

std::string RelayListener::streamAddress() const {
  std::string address = _relayBase + "/" + _topic + "/json";
  // The id is escaped because it goes into a query: "a/b" becomes "a%2Fb".
  if (_lastId) {
    char* escaped = g_uri_escape_string(_lastId->c_str(), nullptr, FALSE);
    address += "?since=";
    address += escaped;
    g_free(escaped);
  }
  return address;
}

void RelayListener::stop() {
  // Set before the cancellation, so that run() sees the flag when the broken attempt resumes it;
  // it then logs nothing and leaves the loop.
  _stopped = true;
  if (_attempt) _attempt.cancel();
}

kit::Task<void> RelayListener::run() {
  kit::Duration backoff = kFirstBackoff;
  while (!_stopped) {
    std::exception_ptr failure;
    try {
      co_await _listenOnce([&backoff] { backoff = kFirstBackoff; });
    } catch (...) {
      // Kept for later because a coroutine cannot co_await inside a catch handler, and the wait
      // comes below.
      failure = std::current_exception();
    }
    if (failure && !_stopped) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(backoff).count();
      matrix::log(matrix::LogLevel::Warning, "[Notifications] Relais injoignable, nouvel essai dans " +
                                                 std::to_string(seconds) + " s : " + describe(failure));
    }
    if (_attempt) _attempt.cancel();
    if (_stopped) break;
    co_await kit::sleepFor(backoff, _clock);
    // Repeated connection failures wait 2, 4, 8, 16, 32, then 60 s, as 64 is capped. A stream that
    // ends normally also waits, but without a log line.
    backoff = std::min<kit::Duration>(backoff * 2, kMaxBackoff);
  }
}

kit::Task<void> RelayListener::_listenOnce(std::function<void()> onConnected) {
  _attempt = kit::Cancellation::create();
  kit::Cancellation attempt = _attempt;
  // Declared before the answer, so it is released after it.
  std::shared_ptr<SoupSession> session(soup_session_new(), g_object_unref);
  kit::HttpRequest request("GET", streamAddress());
  std::unique_ptr<StreamedResponse> answer = co_await kit::withTimeout(
      StreamedResponse::open(session.get(), std::move(request), attempt), kAnswerTimeout, _clock);
  if (answer->status() != 200) throw std::runtime_error("Relais : HTTP " + std::to_string(answer->status()));
  onConnected();

  std::string pending;
  while (true) {
    // The time limit covers a single read, so each piece received starts it afresh.
    std::string piece = co_await kit::withTimeout(answer->read(), kSilenceTimeout, _clock);
    if (piece.empty()) break;  // the relay ended the stream
    pending += piece;
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = pending.substr(start, end - start);
      co_await _handleLine(std::move(line));
      // stop() may run while a hand-over is awaited, and the lines left in the buffer need no
      // further read that would notice it.
      attempt.check();
    }
    // Keeps only the unfinished line: "ab\ncd" handles "ab" and leaves "cd", which a following
    // "e\n" completes to "cde". The size test below therefore measures this remainder alone.
    pending.erase(0, start);
    if (pending.size() > kMaxLineBytes) throw std::runtime_error("Relais : ligne trop longue");
  }
  // A last line without its end of line still counts.
  if (!pending.empty()) co_await _handleLine(std::move(pending));
}

kit::Task<void> RelayListener::_handleLine(std::string line) {
  if (!matrix::isValidUtf8(line)) throw std::runtime_error("Relais : UTF-8 invalide");
  std::string text = trimmed(line);
  if (text.empty()) co_return;
  matrix::ParsedJson parsed = matrix::parseJson(text, {.maxBytes = kMaxLineBytes});
  // Unparsable or non-object lines are skipped and the stream goes on, whereas invalid UTF-8 above
  // ends the attempt.
  if (!parsed.ok() || !parsed.value.is_object()) co_return;
  const auto& object = parsed.value;
  auto event = object.find("event");
  if (event == object.end() || !event->is_string() || event->get<std::string>() != "message") co_return;
  auto id = object.find("id");
  if (id != object.end() && id->is_string()) _lastId = id->get<std::string>();
  auto message = object.find("message");
  if (message != object.end() && message->is_string() && _dispatch) co_await _dispatch(message->get<std::string>());
}

}  // namespace brelo
