// Collects the reports of the kit's uncaught-error hook for the duration of a test.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "kit/task.h"

namespace brelo::kit {

struct HookRecorder {
  std::vector<std::string> reports;
  UncaughtErrorHook previous;
  HookRecorder() {
    previous = setUncaughtErrorHook([this](std::exception_ptr error, const std::string& origin) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        reports.push_back(origin + ": " + e.what());
      }
    });
  }
  ~HookRecorder() { setUncaughtErrorHook(std::move(previous)); }
};

}  // namespace brelo::kit
