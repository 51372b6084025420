/*
 * Runs the mock daemon as a child process and talks to it with blocking calls over the session
 * bus. Construction starts the process and waits for its bus name; after that a test lets the code
 * under test send its notifications, reads them back with calls() or callsNamed(), and uses
 * click() to make the server emit the signal that code listens for. Destruction ends the process,
 * which frees the name for the next test's server.
 */
#pragma once
// A notification server on the test's own session bus: python3-dbusmock's notification daemon
// template, with the calls it received and a click on one of its notifications.
#include <gio/gio.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kit/main_loop.h"

namespace brelo::testing {

class NotificationServer {
 public:
  NotificationServer() {
    const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", nullptr};
    GError* error = nullptr;
    _process = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_SILENCE, &error);
    if (!_process) throw std::runtime_error(error->message);
    // The process-wide shared connection, so the destructor drops its reference but does not close
    // it.
    _bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The child needs time to start, so the name is polled. Running out of time does not throw,
    // which is why tests assert owned() before going on.
    kit::runUntil([this] { return owned(); }, 15000);
  }
  ~NotificationServer() {
    // Waiting after the kill matters: once the process is gone, its name can be taken by the next
    // server.
    g_subprocess_force_exit(_process);
    g_subprocess_wait(_process, nullptr, nullptr);
    g_object_unref(_process);
    g_object_unref(_bus);
  }
  bool owned() {
    // Asks the bus itself and not the notification service, so it gets an answer while the server
    // is still starting. A failed call counts as not owned.
    GVariant* reply = g_dbus_connection_call_sync(_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.Notifications"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean has = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    return has;
  }
  // The calls the server received, oldest first (arguments as one tuple each).
  std::vector<std::pair<std::string, std::string>> calls() {
    GVariant* reply = g_dbus_connection_call_sync(_bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                  "org.freedesktop.DBus.Mock", "GetCalls", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    std::vector<std::pair<std::string, std::string>> out;
    if (!reply) return out;
    // The reply is a tuple around the list. In each call, item 0 is the time, 1 the method name
    // and 2 the arguments.
    GVariant* list = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      GVariant* call = g_variant_get_child_value(list, i);
      GVariant* name = g_variant_get_child_value(call, 1);
      GVariant* args = g_variant_get_child_value(call, 2);
      // GVariant's text form, for example [<7>] for a single number. Tests compare these strings
      // literally, so another print setting would break them.
      gchar* text = g_variant_print(args, FALSE);
      out.emplace_back(g_variant_get_string(name, nullptr), text);
      g_free(text);
      g_variant_unref(args);
      g_variant_unref(name);
      g_variant_unref(call);
    }
    g_variant_unref(list);
    g_variant_unref(reply);
    return out;
  }
  // What a click does on the server: the default action of a notification is invoked.
  void click(std::uint32_t id, const char* action = "default") {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_uint32(id));
    g_variant_builder_add(&args, "v", g_variant_new_string(action));
    // The mock emits the signal on the bus with the id and the action key. It does not check the
    // id, so a test can also click a notification that was never shown.
    GVariant* reply = g_dbus_connection_call_sync(
        _bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock", "EmitSignal",
        g_variant_new("(sssav)", "org.freedesktop.Notifications", "ActionInvoked", "us", &args), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }

 private:
  GSubprocess* _process = nullptr;
  GDBusConnection* _bus = nullptr;
};

// Fetches the whole log each time and keeps its order, so results accumulate: the second Notify is
// at index 1.
inline std::vector<std::string> callsNamed(NotificationServer& server, const std::string& method) {
  std::vector<std::string> out;
  for (const auto& [name, args] : server.calls())
    if (name == method) out.push_back(args);
  return out;
}

}  // namespace brelo::testing
