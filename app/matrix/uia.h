#pragma once
// User-interactive authentication of operations on the account (deleting a device, uploading
// cross-signing keys…): when the homeserver answers such a request with 401 and a list of
// flows, the client raises a `UiaRequest` on `Client::uiaRequests`. A listener answers one
// stage with its authentication data (the client adds the session) or cancels it; the client
// then sends the operation again with that data, or fails it with the server's error.
//
// A request that no listener keeps or answers is cancelled at once.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kit/completer.h"
#include "kit/task.h"

namespace brelo::matrix {

class UiaRequest {
 public:
  enum class State { waitingForUser, answered, cancelled };

  UiaRequest(std::string session, std::vector<std::string> nextStages);
  UiaRequest(const UiaRequest&) = delete;
  UiaRequest& operator=(const UiaRequest&) = delete;

  State state() const { return _state; }
  // The interactive-authentication session ("" when the server gave none).
  const std::string& session() const { return _session; }
  // The first stage still to do of each flow the server offers, without repeats.
  const std::vector<std::string>& nextStages() const { return _nextStages; }

  // Answers the stage: `auth` is the authentication data ("type" and the stage's own keys).
  // Only while waiting; later calls do nothing.
  void completeStage(const nlohmann::json& auth);
  void cancel();

  // The client's side: the authentication data, or none when cancelled.
  kit::Task<std::string> answer();  // serialised JSON; "" when cancelled

 private:
  std::string _session;
  std::vector<std::string> _nextStages;
  State _state = State::waitingForUser;
  kit::Completer<std::string> _answer;
};

// The next stage of each flow, given the completed ones.
std::vector<std::string> uiaNextStages(const std::vector<std::vector<std::string>>& flows,
                                       const std::vector<std::string>& completed);

}  // namespace brelo::matrix
