/*
 * Runs named coroutine steps one after another. The builder calls append entries to one vector and
 * return the sequence for chaining; `run` walks the vector in that order and asks the stop check
 * before each step. A failure is first captured, then dealt with outside the catch block: it is
 * ignored, or recorded, handed to the handler and rethrown.
 */
#include "startup/startup_sequence.h"

#include <glib.h>

namespace brelo {

StartupSequence& StartupSequence::awaited(std::string name, Step step) {
  _steps.push_back({std::move(name), std::move(step), false});
  return *this;
}

StartupSequence& StartupSequence::ignoringFailure(std::string name, Step step) {
  _steps.push_back({std::move(name), std::move(step), true});
  return *this;
}

StartupSequence& StartupSequence::started(std::string name, std::function<void()> call) {
  // The closure stays in `_steps` while its coroutine runs, so the captured call is still there
  // when the body reads it.
  Step step = [call = std::move(call)]() -> kit::Task<void> {
    call();
    co_return;
  };
  _steps.push_back({std::move(name), std::move(step), false});
  return *this;
}

std::vector<std::string> StartupSequence::names() const {
  std::vector<std::string> out;
  for (const auto& s : _steps) out.push_back(s.name);
  return out;
}

kit::Task<void> StartupSequence::run() {
  for (auto& entry : _steps) {
    if (_stop && _stop()) {
      g_message("Démarrage : arrêté avant l’étape « %s », le programme se ferme", entry.name.c_str());
      co_return;
    }
    std::exception_ptr failure;
    try {
      co_await entry.step();
    } catch (const kit::Cancelled&) {
      // Cancellation leaves at once, even from a step marked as ignorable; it is neither recorded
      // nor handed to the failure handler.
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    if (entry.ignoreFailure) {
      g_message("Démarrage : étape « %s » en échec, ignorée", entry.name.c_str());
      continue;
    }
    _failed = entry.name;
    if (_onFailure) {
      try {
        // An exception from the handler is only logged, so the step's own error is still the one
        // that leaves `run`.
        _onFailure(entry.name, failure);
      } catch (const std::exception& error) {
        g_warning("Démarrage : l’écran d’échec n’a pu être montré : %s", error.what());
      }
    }
    std::rethrow_exception(failure);
  }
}

}  // namespace brelo
