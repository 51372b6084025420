#include "matrix/log.h"

#include <glib.h>

#include <mutex>

namespace brelo::matrix {
namespace {
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
LogSink& sink() {
  static LogSink s;
  return s;
}
}  // namespace

void setLogSink(LogSink s) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(s);
}

void log(LogLevel level, const std::string& message) {
  LogSink s;
  {
    std::lock_guard lock(sinkMutex());
    s = sink();
  }
  if (s) {
    s(level, message);
    return;
  }
  // Errors and warnings of the network are not faults of the program: they go out as messages,
  // never as GLib criticals or warnings (which tests may make fatal).
  GLogLevelFlags flags = level == LogLevel::Verbose ? G_LOG_LEVEL_DEBUG
                         : level == LogLevel::Info  ? G_LOG_LEVEL_INFO
                                                    : G_LOG_LEVEL_MESSAGE;
  g_log("matrix", flags, "%s", message.c_str());
}

}  // namespace brelo::matrix
