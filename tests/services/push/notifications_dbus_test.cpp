// Desktop notifications against a notification server on the private session bus (the
// notification daemon template of python3-dbusmock): what is shown, replaced and closed, and a
// click on a notification opening its room.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <string>
#include <vector>

#include "kit/main_loop.h"
#include "matrix/log.h"
#include "services/push/push_service.h"

using namespace brelo;

namespace {

struct Call {
  std::string method;
  GVariant* args;  // owned
};

class NotificationServer {
 public:
  NotificationServer() {
    const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", nullptr};
    GError* error = nullptr;
    _process = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_SILENCE, &error);
    if (!_process) throw std::runtime_error(error->message);
    _bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    kit::runUntil([this] { return owned(); }, 15000);
  }
  ~NotificationServer() {
    g_subprocess_force_exit(_process);
    g_subprocess_wait(_process, nullptr, nullptr);
    g_object_unref(_process);
    g_object_unref(_bus);
  }
  bool owned() {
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
    GVariant* list = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      GVariant* call = g_variant_get_child_value(list, i);
      GVariant* name = g_variant_get_child_value(call, 1);
      GVariant* args = g_variant_get_child_value(call, 2);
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

std::vector<std::string> callsNamed(NotificationServer& server, const std::string& method) {
  std::vector<std::string> out;
  for (const auto& [name, args] : server.calls())
    if (name == method) out.push_back(args);
  return out;
}

}  // namespace

TEST(DesktopNotificationsOnTheBus, ShowReplaceCloseAndClick) {
  NotificationServer server;
  ASSERT_TRUE(server.owned());
  PushService push;
  std::vector<std::string> opened;
  push.openRoomCallback = [&](std::string roomId) { opened.push_back(roomId); };
  kit::runUntilDone(push.initNotifications());

  // A missed call: the room's notification, the single default action "Ouvrir", no hints.
  kit::runUntilDone(push.showMissedCall("Alice <b>", "!salon:localhost", false));
  auto notifies = callsNamed(server, "Notify");
  ASSERT_EQ(notifies.size(), 1u);
  EXPECT_EQ(notifies[0],
            "[<'Brelo'>, <uint32 0>, <''>, <'📵 Appel audio manqué'>, <'Alice &lt;b&gt; a essayé de t’appeler'>, "
            "<['default', 'Ouvrir']>, <@a{sv} {}>, <-1>]");
  auto first = push.notifications().serverId(PushService::notificationId("!salon:localhost"));
  ASSERT_TRUE(first);

  // The same room again replaces that notification in place.
  kit::runUntilDone(push.showMissedCall("Alice", "!salon:localhost", true));
  notifies = callsNamed(server, "Notify");
  ASSERT_EQ(notifies.size(), 2u);
  EXPECT_NE(notifies[1].find("<uint32 " + std::to_string(*first) + ">, <''>, <'📵 Appel vidéo manqué'>"), std::string::npos)
      << notifies[1];

  // A click opens its room; a click on a notification that is not ours does nothing.
  server.click(*first);
  ASSERT_TRUE(kit::runUntil([&] { return opened.size() == 1; }, 5000));
  EXPECT_EQ(opened[0], "!salon:localhost");
  server.click(*first + 1000);
  kit::runUntil([] { return false; }, 200);
  EXPECT_EQ(opened.size(), 1u);

  // An incoming call asks the server for silence; clicked without a call service, its room opens.
  kit::runUntilDone(push.showIncomingCall("Bob", "!appel:localhost", true, std::string("c1"), std::string("$inv")));
  notifies = callsNamed(server, "Notify");
  ASSERT_EQ(notifies.size(), 3u);
  EXPECT_NE(notifies[2].find("<'📹 Appel vidéo de Bob'>, <'Un contact t’appelle, décroche !'>, <['default', 'Ouvrir']>, "
                             "<{'suppress-sound': <true>}>, <-1>]"),
            std::string::npos)
      << notifies[2];
  EXPECT_EQ(push.callKeys().at("!appel:localhost"), "c1");
  auto call = push.notifications().serverId(PushService::_callId("!appel:localhost"));
  ASSERT_TRUE(call);
  server.click(*call);
  ASSERT_TRUE(kit::runUntil([&] { return opened.size() == 2; }, 5000));
  EXPECT_EQ(opened[1], "!appel:localhost");

  // Another call in that room closes the first call's notification before showing the new one.
  kit::runUntilDone(push.showIncomingCall("Bob", "!appel:localhost", false, std::string("c2"), std::string("$inv2")));
  auto closes = callsNamed(server, "CloseNotification");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0], "[<" + std::to_string(*call) + ">]");

  // Cancelling closes by the application's id.
  kit::runUntilDone(push.cancelIncomingCall("!appel:localhost"));
  kit::runUntilDone(push.cancelRoom("!salon:localhost"));
  closes = callsNamed(server, "CloseNotification");
  ASSERT_EQ(closes.size(), 3u);
  EXPECT_EQ(closes[2], "[<" + std::to_string(*first) + ">]");
  EXPECT_TRUE(push.callKeys().empty());
  EXPECT_FALSE(push.notifications().serverId(PushService::notificationId("!salon:localhost")));
}
