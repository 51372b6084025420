#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace brelo::runner {

// The environment marker a re-executed process carries, so a start replaces at most once.
inline constexpr const char* kReplacementMarker = "LE_VARLETTE_REMPLACEMENT_FAIT";

// Reads and clears the marker at process start (children of the program never inherit it).
void take_replacement_marker();
bool replacement_already_done();

// Operations on other processes, replaceable in tests.
struct ProcessOps {
  std::function<int(pid_t, int)> kill = [](pid_t pid, int sig) { return ::kill(pid, sig); };
  std::function<void(unsigned ms)> sleep_ms = [](unsigned ms) { g_usleep(ms * 1000ull); };
  std::function<std::string(pid_t)> executable = nullptr;  // defaults to executable_of
};

// Closes process OTHER: the terminate signal, up to 50 waits of 100 ms, then the kill signal and 300 ms.
// EXPECTED_EXE is the executable link read when the process was identified; it is read again before every
// signal, and a process whose link changed is a recycled id: it is left alone and counted as gone.
// Returns true when the process is gone.
bool close_process(pid_t other, const std::string& expected_exe, const ProcessOps& ops = {});

// On a remote instance: asks the bus which process is the primary instance and closes it when the rule says
// so ("--remplace" among the arguments, or an instance of another installation), then re-executes this
// program with ARGV. Returns when nothing is to be replaced or re-execution failed.
void replace_other_instance_if_needed(GApplication* application, char** argv);

// The replacement rule: close the other instance when asked to, or when it belongs to another installation.
bool should_replace(bool replace_requested, const std::string& other_identity, const std::string& own_identity);

}  // namespace brelo::runner
