#pragma once
// The start-up as an ordered list of steps. Each step runs when the one before has completed;
// the first failure stops the list there, is handed to the failure handler (which shows the
// user what happened) and then leaves `run`, so the caller's `spawn` reports it as uncaught.
// A quit that begins during the start-up stops it before its next step.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/task.h"

namespace brelo {

class StartupSequence {
 public:
  using Step = std::function<kit::Task<void>()>;
  using FailureHandler = std::function<void(const std::string& step, std::exception_ptr error)>;

  // A step that is awaited; its failure stops the start-up.
  StartupSequence& awaited(std::string name, Step step);
  // A step whose failure is ignored: the start-up goes on (the technical log's own start).
  StartupSequence& ignoringFailure(std::string name, Step step);
  // A call that starts work without waiting for it: only an error thrown at once stops the
  // start-up; the work's later failures are the work's own (spawned, reported as uncaught).
  StartupSequence& started(std::string name, std::function<void()> call);

  void onFailure(FailureHandler handler) { _onFailure = std::move(handler); }
  // Asked before each step: once it holds (the program is quitting), the start-up ends there
  // quietly, and no later step runs on what the quit already took down.
  void stopWhen(std::function<bool()> stop) { _stop = std::move(stop); }

  kit::Task<void> run();

  // The names of the steps in order (for logs and tests).
  std::vector<std::string> names() const;
  // The step that stopped the start-up, if one did.
  const std::optional<std::string>& failedStep() const { return _failed; }

 private:
  struct Entry {
    std::string name;
    Step step;
    bool ignoreFailure = false;
  };
  std::vector<Entry> _steps;
  FailureHandler _onFailure;
  std::function<bool()> _stop;
  std::optional<std::string> _failed;
};

}  // namespace brelo
