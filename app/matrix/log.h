#pragma once
// The Matrix layer's log. Lines name endpoints, status codes and error codes, never tokens,
// passwords, bodies or message contents. The technical log installs its sink at start-up.

#include <functional>
#include <string>

namespace brelo::matrix {

enum class LogLevel { Verbose, Info, Warning, Error };

using LogSink = std::function<void(LogLevel, const std::string&)>;
// Installs the sink (null restores the default, GLib's log under the domain "matrix").
void setLogSink(LogSink sink);
void log(LogLevel level, const std::string& message);

}  // namespace brelo::matrix
