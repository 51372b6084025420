/*
 * Closes a running primary instance and restarts this program in its place. The marker taken at
 * start becomes a process-wide flag, which the replacement step consults before anything else, so
 * take_replacement_marker must run first. The step then asks the bus for the owner's pid, compares
 * the two identities, closes the other process and re-executes itself with the marker set.
 */
#include "replacement.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "instance_identity.h"

namespace brelo::runner {

namespace {
bool g_replacement_done = false;

// Signal 0 delivers nothing; it only tests whether the pid exists.
bool is_alive(pid_t pid, const ProcessOps& ops) {
  if (ops.kill(pid, 0) == 0) return true;
  // Only "no such process" means gone; a refusal (EPERM) means it is still there.
  return errno != ESRCH;
}
}  // namespace

void take_replacement_marker() {
  const char* marker = g_getenv(kReplacementMarker);
  g_replacement_done = marker != nullptr && marker[0] != '\0';
  g_unsetenv(kReplacementMarker);
}

bool replacement_already_done() { return g_replacement_done; }

bool should_replace(bool replace_requested, const std::string& other_identity, const std::string& own_identity) {
  // An empty identity, from a process that could not be read, does not count as different, so only
  // an explicit request replaces it.
  return replace_requested || (!other_identity.empty() && other_identity != own_identity);
}

bool close_process(pid_t other, const std::string& expected_exe, const ProcessOps& ops) {
  auto exe = ops.executable ? ops.executable : executable_of;
  auto same_process = [&] { return exe(other) == expected_exe; };

  if (!same_process()) return true;
  ops.kill(other, SIGTERM);
  // Polls for about 5 s at most (50 waits of 100 ms) and stops at the first probe that finds the
  // pid gone.
  for (int i = 0; i < 50 && is_alive(other, ops); ++i) ops.sleep_ms(100);
  if (!is_alive(other, ops)) return true;
  if (!same_process()) return true;
  ops.kill(other, SIGKILL);
  ops.sleep_ms(300);
  return !is_alive(other, ops);
}

void replace_other_instance_if_needed(GApplication* application, char** argv) {
  if (replacement_already_done()) return;

  bool replace = false;
  for (char** a = argv + 1; *a != nullptr; ++a) {
    if (strcmp(*a, "--remplace") == 0) replace = true;
  }

  GDBusConnection* connection = g_application_get_dbus_connection(application);
  if (connection == nullptr) return;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", g_application_get_application_id(application)),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  // Without an answer the other instance stays, and the caller goes on to hand it the activation.
  if (reply == nullptr) return;
  guint32 other = 0;
  g_variant_get(reply, "(u)", &other);
  if (other == 0 || static_cast<pid_t>(other) == getpid()) return;

  const pid_t other_pid = static_cast<pid_t>(other);
  const std::string other_exe = executable_of(other_pid);
  const std::string other_identity = instance_identity(other_pid);
  const std::string own_identity = instance_identity(getpid());
  if (!should_replace(replace, other_identity, own_identity)) return;

  g_message("Autre Varlette ouvert (%s, pid %u) : fermé pour %s", other_identity.c_str(), other,
            own_identity.c_str());
  close_process(other_pid, other_exe);

  // The new image registers again and, the old instance being gone, becomes the primary instance.
  g_setenv(kReplacementMarker, "1", TRUE);
  // execv returns only on failure; the marker is then removed so that child processes do not
  // inherit it.
  execv("/proc/self/exe", argv);
  g_warning("Relance impossible : %s", g_strerror(errno));
  g_unsetenv(kReplacementMarker);
}

}  // namespace brelo::runner
