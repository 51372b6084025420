#pragma once

#include <sys/types.h>

#include <string>

namespace brelo::runner {

// The identity of the installation a process runs from: the value of its APPIMAGE variable when set and
// not empty, else the target of its executable link, else empty (for instance a process of another user).
std::string instance_identity(pid_t pid);

// The target of /proc/PID/exe, or empty when it cannot be read.
std::string executable_of(pid_t pid);

}  // namespace brelo::runner
