/*
 * Hands one listener's authentication data to the coroutine waiting in `answer`, and works out
 * which stages to offer. The state leaves `waitingForUser` only once, through `completeStage` or
 * `cancel`, so the completer is completed at most once.
 */
#include "matrix/uia.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace brelo::matrix {

UiaRequest::UiaRequest(std::string session, std::vector<std::string> nextStages)
    : _session(std::move(session)), _nextStages(std::move(nextStages)) {}

void UiaRequest::completeStage(const nlohmann::json& auth) {
  // Data that is not an object is ignored and the request stays open for another attempt.
  if (_state != State::waitingForUser || !auth.is_object()) return;
  _state = State::answered;
  nlohmann::json data = auth;
  // Replaces any session the listener put in `auth`.
  if (!_session.empty()) data["session"] = _session;
  _answer.complete(data.dump());
}

void UiaRequest::cancel() {
  if (_state != State::waitingForUser) return;
  _state = State::cancelled;
  _answer.complete(std::string());
}

kit::Task<std::string> UiaRequest::answer() { co_return co_await _answer.wait(); }

std::vector<std::string> uiaNextStages(const std::vector<std::vector<std::string>>& flows,
                                       const std::vector<std::string>& completed) {
  std::vector<std::string> next;
  for (const auto& flow : flows) {
    for (const auto& stage : flow) {
      if (std::find(completed.begin(), completed.end(), stage) != completed.end()) continue;
      // With flows [a, b], [a, c] and [d], nothing completed gives a, d; once a is completed the
      // result is b, c, d. A flow with all its stages completed adds nothing.
      if (std::find(next.begin(), next.end(), stage) == next.end()) next.push_back(stage);
      break;
    }
  }
  return next;
}

}  // namespace brelo::matrix
