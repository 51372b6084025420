/*
 * Turns an error answer into an exception and reads the details back out of its JSON body.
 * fromResponse() parses the body strictly, picks the code, text and retry delay, and hands the
 * parsed object to the constructor. The error keeps that object behind a shared pointer to const,
 * so copies of the exception share it, and the authentication and logout queries look into it on
 * demand. They check the type of what they find, because the server decides what the body holds.
 */
#include "matrix/matrix_error.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include "matrix/json_parse.h"
#include "matrix/json_read.h"
#include "matrix/retry.h"

namespace brelo::matrix {
namespace {

// Builds the what() text: "M_FORBIDDEN: no access" with a code, "HTTP 502" with neither code nor
// message.
std::string describe(int status, const std::string& errcode, const std::string& message) {
  std::string text = errcode.empty() ? std::string("HTTP ") + std::to_string(status) : errcode;
  if (!message.empty()) text += ": " + message;
  return text;
}

}  // namespace

// The base class is initialized first, so describe() still sees both strings before they are moved
// into the members. A null body is replaced by an empty object, which lets the other methods
// dereference _body without a check.
MatrixError::MatrixError(int httpStatus, std::string errcode, std::string message,
                         std::optional<std::int64_t> retryAfterMs,
                         std::shared_ptr<const nlohmann::json> body)
    : std::runtime_error(describe(httpStatus, errcode, message)),
      _httpStatus(httpStatus),
      _errcode(std::move(errcode)),
      _message(std::move(message)),
      _retryAfterMs(retryAfterMs),
      _body(body ? std::move(body) : std::make_shared<const nlohmann::json>(nlohmann::json::object())) {}

MatrixError MatrixError::fromResponse(int httpStatus, std::string_view body,
                                      std::optional<std::string> retryAfterHeader) {
  // GLib's clock counts microseconds; the overload expects milliseconds.
  return fromResponse(httpStatus, body, std::move(retryAfterHeader), g_get_real_time() / 1000);
}

MatrixError MatrixError::fromResponse(int httpStatus, std::string_view body, std::optional<std::string> retryAfterHeader,
                                      std::int64_t nowUnixMs) {
  auto parsed = parseJson(body).value;
  std::optional<std::int64_t> retry;
  if (retryAfterHeader) retry = parseRetryAfter(*retryAfterHeader, nowUnixMs);
  // Reached for an HTML page, an empty body, a JSON array, or JSON that the strict parse refused.
  // The delay from the header is kept.
  if (!parsed.is_object()) {
    std::string code = httpStatus == 404 ? "M_UNRECOGNIZED" : "M_UNKNOWN";
    return MatrixError(httpStatus, code, "", retry);
  }
  std::string errcode;
  std::string message;
  if (auto it = parsed.find("errcode"); it != parsed.end() && it->is_string()) errcode = *it;
  if (auto it = parsed.find("error"); it != parsed.end() && it->is_string()) message = *it;
  if (auto it = parsed.find("retry_after_ms"); it != parsed.end() && it->is_number_integer()) {
    std::int64_t ms = it->get<std::int64_t>();
    // A negative delay is ignored and leaves the header's value in place.
    if (ms >= 0) retry = ms;
  }
  // An object without a usable errcode gets this code even with status 404.
  if (errcode.empty()) errcode = "M_UNKNOWN";
  return MatrixError(httpStatus, std::move(errcode), std::move(message), retry,
                     std::make_shared<const nlohmann::json>(std::move(parsed)));
}

const nlohmann::json& MatrixError::body() const { return *_body; }

bool MatrixError::isUserInteractive() const {
  // Each contains() must come before its lookup: operator[] on a const object requires the key to
  // exist.
  return _body->is_object() && _body->contains("session") && (*_body)["session"].is_string() &&
         _body->contains("flows") && (*_body)["flows"].is_array();
}

std::string MatrixError::uiaSession() const {
  auto it = _body->find("session");
  return it != _body->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps the server's order. An entry without a list of stages is skipped, one with an empty list
// stays as an empty flow, and stages that are not strings are left out.
std::vector<std::vector<std::string>> MatrixError::uiaFlows() const {
  std::vector<std::vector<std::string>> flows;
  auto it = _body->find("flows");
  if (it == _body->end() || !it->is_array()) return flows;
  for (const auto& flow : *it) {
    if (!flow.is_object() || !flow.contains("stages") || !flow["stages"].is_array()) continue;
    std::vector<std::string> stages;
    for (const auto& s : flow["stages"])
      if (s.is_string()) stages.push_back(s.get<std::string>());
    flows.push_back(std::move(stages));
  }
  return flows;
}

std::vector<std::string> MatrixError::uiaCompleted() const {
  std::vector<std::string> done;
  auto it = _body->find("completed");
  if (it == _body->end() || !it->is_array()) return done;
  for (const auto& s : *it)
    if (s.is_string()) done.push_back(s.get<std::string>());
  return done;
}

// Looks at the flag alone, whatever the errcode is.
bool MatrixError::isSoftLogout() const { return boolAt(*_body, "soft_logout"); }

bool MatrixError::isTransient() const noexcept {
  return _errcode == "M_LIMIT_EXCEEDED" || _httpStatus == 429 || (_httpStatus >= 500 && _httpStatus < 600);
}

}  // namespace brelo::matrix
