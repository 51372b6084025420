// Desktop notifications against a notification server on the private session bus (the
// notification daemon template of python3-dbusmock): what is shown, replaced and closed, and a
// click on a notification opening its room.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/main_loop.h"
#include "matrix/log.h"
#include "notification_server.h"
#include "services/push/push_service.h"

using namespace brelo;
using brelo::testing::NotificationServer;
using brelo::testing::callsNamed;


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

TEST(DesktopNotificationsOnTheBus, TheMappingOutlivesARestart) {
  NotificationServer server;
  ASSERT_TRUE(server.owned());
  char folder[] = "/tmp/brelo-notif-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  std::filesystem::path file = std::filesystem::path(folder) / "notifications";
  std::uint32_t shown = 0;
  {
    DesktopNotifications before;
    before.setStateFile(file);
    kit::runUntilDone(before.initialise("Ouvrir", nullptr));
    kit::runUntilDone(before.show(42, "Appel", "…", std::string("appel\n!r:l\n$e")));
    shown = *before.serverId(42);
  }
  // Another run: the same application id replaces the notification, and a click on it still
  // carries its payload (lines included).
  DesktopNotifications after;
  after.setStateFile(file);
  std::vector<NotificationResponse> responses;
  kit::runUntilDone(after.initialise("Ouvrir", [&](const NotificationResponse& r) { responses.push_back(r); }));
  EXPECT_EQ(after.serverId(42), shown);
  server.click(shown);
  ASSERT_TRUE(kit::runUntil([&] { return responses.size() == 1; }, 5000));
  EXPECT_EQ(responses[0].payload, "appel\n!r:l\n$e");
  kit::runUntilDone(after.show(42, "Appel", "de nouveau"));
  auto notifies = callsNamed(server, "Notify");
  ASSERT_EQ(notifies.size(), 2u);
  EXPECT_NE(notifies[1].find("<uint32 " + std::to_string(shown) + ">"), std::string::npos) << notifies[1];

  // A damaged file gives an empty mapping, never a failure.
  {
    std::ofstream(file, std::ios::trunc) << "x y z\n-1 5 -\n7 0 -\n8 9 zz\n" << std::string(30000, '1') << "\n";
  }
  DesktopNotifications damaged;
  damaged.setStateFile(file);
  EXPECT_FALSE(damaged.serverId(7));
  EXPECT_FALSE(damaged.serverId(8));
  std::filesystem::remove_all(folder);
}
