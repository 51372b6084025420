#pragma once
// The application's logger: every part of the program (the Matrix layer included) logs
// through it, and the technical log records what it receives.
//
//   logInfo("Brelo abonné au relais");
//   logWarning("Invitation non acceptée", e.what());
//   logError("[Appel de groupe] Appel de la volée impossible", e.what(), trace);
//
// Never log secrets (passwords, tokens, keys, recovery keys) or message contents.

#include <functional>
#include <string>

namespace brelo {

// From the most to the least severe.
enum class LogLevel { critical = 0, error = 1, warning = 2, info = 3, debug = 4, verbose = 5 };

struct LogEvent {
  LogLevel level = LogLevel::info;
  std::string title;
  std::string error;       // the error's text, or empty
  std::string stackTrace;  // or empty
};

class Logger {
 public:
  using Hook = std::function<void(const LogEvent&)>;
  // Installs the receiver of every event (the technical log) and returns the previous one.
  // Events logged on another thread than the one that installed the hook are handed to the
  // main context first, so that the receiver always runs on one thread, in order.
  static Hook setHook(Hook hook);
  static void log(LogEvent event);
};

inline void logCritical(std::string title, std::string error = {}, std::string stack = {}) {
  Logger::log({LogLevel::critical, std::move(title), std::move(error), std::move(stack)});
}
inline void logError(std::string title, std::string error = {}, std::string stack = {}) {
  Logger::log({LogLevel::error, std::move(title), std::move(error), std::move(stack)});
}
inline void logWarning(std::string title, std::string error = {}, std::string stack = {}) {
  Logger::log({LogLevel::warning, std::move(title), std::move(error), std::move(stack)});
}
inline void logInfo(std::string title, std::string error = {}) {
  Logger::log({LogLevel::info, std::move(title), std::move(error), {}});
}
inline void logDebug(std::string title, std::string error = {}) {
  Logger::log({LogLevel::debug, std::move(title), std::move(error), {}});
}

}  // namespace brelo
