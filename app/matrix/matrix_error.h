#pragma once
// The one error type of the Matrix layer: an error answer of the homeserver, or an answer that the
// client could not read. Network failures stay the kit's GlibError; callers tell the two apart.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brelo::matrix {

class MatrixError : public std::runtime_error {
 public:
  // Error codes that the client itself uses for answers it cannot read or requests it refuses.
  static constexpr const char* kBadResponse = "BRELO_BAD_RESPONSE";
  // An answer larger than the bound set for it (refused unread; the size is in the message).
  static constexpr const char* kAnswerTooLarge = "BRELO_ANSWER_TOO_LARGE";
  static constexpr const char* kSendFailed = "BRELO_SEND_FAILED";
  static constexpr const char* kCancelled = "BRELO_CANCELLED";
  // A send into an encrypted room that this client cannot encrypt yet: refused, never sent in clear.
  static constexpr const char* kEncryptionUnavailable = "BRELO_ENCRYPTION_UNAVAILABLE";

  MatrixError(int httpStatus, std::string errcode, std::string message,
              std::optional<std::int64_t> retryAfterMs = std::nullopt,
              std::shared_ptr<const nlohmann::json> body = nullptr);

  // Builds the error from an HTTP answer: its status, its body (JSON or not) and its Retry-After
  // header (seconds or an HTTP date, read against `nowUnixMs`: the system's time by default),
  // which the body's retry_after_ms overrides.
  static MatrixError fromResponse(int httpStatus, std::string_view body,
                                  std::optional<std::string> retryAfterHeader = std::nullopt);
  static MatrixError fromResponse(int httpStatus, std::string_view body, std::optional<std::string> retryAfterHeader,
                                  std::int64_t nowUnixMs);

  int httpStatus() const noexcept { return _httpStatus; }
  const std::string& errcode() const noexcept { return _errcode; }
  // The server's "error" text, or a short description of what went wrong.
  const std::string& message() const noexcept { return _message; }
  std::optional<std::int64_t> retryAfterMs() const noexcept { return _retryAfterMs; }
  // The whole JSON body of the answer (an empty object when it had none).
  const nlohmann::json& body() const;

  // User-interactive authentication: the answer carries a session and a list of flows.
  bool isUserInteractive() const;
  std::string uiaSession() const;
  std::vector<std::vector<std::string>> uiaFlows() const;
  std::vector<std::string> uiaCompleted() const;

  // M_UNKNOWN_TOKEN with "soft_logout": true: the session may log in again with the same device
  // and keep its data. False (or absent) means the device is gone.
  bool isSoftLogout() const;

  // True for errors worth trying again after a pause: rate limits and server-side 5xx answers.
  bool isTransient() const noexcept;

 private:
  int _httpStatus;
  std::string _errcode;
  std::string _message;
  std::optional<std::int64_t> _retryAfterMs;
  std::shared_ptr<const nlohmann::json> _body;
};

}  // namespace brelo::matrix
