#pragma once
// The device line that names the application's version and the system it runs on, for the
// claims block of the claims desk and the head of the technical log sent there:
// "Brelo 0.1.0 · Debian GNU/Linux 12 (bookworm)".

#include <optional>
#include <string>
#include <string_view>

#include "kit/task.h"

namespace brelo {

// The system's name from the text of an os-release file: PRETTY_NAME, else NAME and VERSION;
// quotes and escapes undone, control characters dropped, at most 120 bytes of valid UTF-8.
// None when the text names nothing usable.
std::optional<std::string> osReleaseName(std::string_view text);

// "Brelo {version} · {device}" in the interface's language.
std::string deviceLine(const std::string& version, const std::string& device);

// The device line of this machine: the installed version and the system as /etc/os-release
// (else the kernel) names it, read on a worker. Fails (std::runtime_error) when either is
// unknown, and the caller leaves the line out.
kit::Task<std::string> deviceContext();

}  // namespace brelo
