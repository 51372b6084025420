#pragma once
// The push service: this installation's Matrix HTTP pusher, whose gateway is the push relay; the
// listener of the relay's line stream for this installation's topic; the hand-over of each push
// to the main worker's port; and the desktop notifications that pushes and calls give, with the
// handling of their clicks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kit/task.h"
#include "kit/task_scope.h"
#include "platform/notifications/desktop_notifications.h"
#include "services/push/main_port.h"
#include "services/push/relay_listener.h"

namespace brelo {

class MatrixService;
namespace matrix {
class Client;
class Event;
class Room;
}  // namespace matrix

// The room and event ids a call notification carries back.
struct CallPayload {
  std::string roomId;
  std::optional<std::string> eventId;
  bool operator==(const CallPayload&) const = default;
};

// What one push shows, as decided from the event and its room.
struct PushFacts {
  std::string type;               // the event's type
  nlohmann::json const* content;  // the event's content
  std::string senderName;
  std::string roomName;
  bool direct = false;
  std::string userId;  // the user's id ("" when unknown)
  std::string preview;  // the event's one-line preview
  std::string eventId;
  std::string roomId;
};
struct PlannedNotification {
  std::int32_t id = 0;
  std::string title;
  std::string body;
  std::string payload;
  bool mention = false;
};

class PushService {
 public:
  static constexpr const char* kAppId = "fr.levarlette.app";
  static constexpr const char* kTopicPreference = "relay_topic";
  // Pushkeys this installation registered before its current one (only those are removed).
  static constexpr const char* kFormerPushkeysPreference = "relay_anciennes_cles";

  static PushService& instance();
  PushService();
  ~PushService();

  // --- Registration and the relay ------------------------------------------------------------
  kit::Task<void> init(MatrixService& matrix);
  kit::Task<void> ensureRegistered();
  kit::Task<void> unregister();
  std::optional<std::string> savedTopic() const;
  kit::Task<std::string> _topic();
  void _startWatch();
  RelayListener* listener() const { return _listener.get(); }

  // The relay's HTTPS origin (a setting); the three addresses derive from it.
  std::string relayBase;
  std::string gatewayAddress() const { return relayBase + "/_matrix/push/v1/notify"; }
  std::string pushkeyFor(const std::string& topic) const { return relayBase + "/" + topic + "?up=1"; }
  // The pusher this installation registers.
  nlohmann::json pusherBody(const std::string& pushkey, const std::string& deviceDisplayName) const;
  static std::string newTopic();

  // The hand-over of one pushed text: to the main port (2 s for its acknowledgement), else to a
  // background session.
  kit::Task<void> _dispatch(std::string text);

  // --- Notifications -------------------------------------------------------------------------
  // The room shown in the window's conversation screen: the conversation screen marks its room
  // for as long as it keeps the mark; a later mark takes the place of an earlier one.
  using RoomOnScreen = std::shared_ptr<const std::string>;
  [[nodiscard]] RoomOnScreen markRoomOnScreen(std::string roomId);
  std::optional<std::string> openRoomId() const;
  // Shows the window and opens a room (set by the start-up).
  std::function<void(std::string)> openRoomCallback;
  // Whether the window is in front (resumed); set by the start-up.
  bool foreground = false;
  // The one-line preview of an event (the conversation's); until set, a message's plain body.
  std::function<std::string(const matrix::Event&)> preview;

  kit::Task<void> initNotifications();
  kit::Task<void> handleRaw(std::string text, MatrixService* matrix = nullptr);
  kit::Task<void> showIncomingCall(std::string caller, std::string roomId, bool video,
                                   std::optional<std::string> callId = std::nullopt,
                                   std::optional<std::string> eventId = std::nullopt, bool group = false,
                                   bool silent = false);
  kit::Task<void> showMissedCall(std::string caller, std::string roomId, bool video);
  kit::Task<void> cancelIncomingCall(std::string roomId);
  kit::Task<void> cancelRoom(std::string roomId);
  kit::Task<void> deleteChannel(std::string channelId);
  kit::Task<void> handleLaunch();
  void _onResponse(const NotificationResponse& response);

  static std::optional<CallPayload> parseCallPayload(const std::optional<std::string>& payload);
  static std::string callPayload(const std::string& roomId, const std::optional<std::string>& eventId);
  // Stable 32-bit ids: a text's hash shifted right by one bit.
  static std::int32_t notificationId(const std::string& text);
  static std::int32_t _callId(const std::string& roomId);
  // Rules 12 to 14 of one push, once the event is known: none when it does not notify.
  static std::optional<PlannedNotification> planMessage(const PushFacts& facts);
  static bool isSilentType(const std::string& type);
  // The video test of a call invitation's content.
  static bool inviteIsVideo(const nlohmann::json& content);

  DesktopNotifications& notifications() { return _notifications; }
  const std::map<std::string, std::string>& callKeys() const { return _callKeys; }

 private:
  std::weak_ptr<const std::string> _roomOnScreen;
  kit::Task<bool> _showInvite(MatrixService& session, std::string roomId);
  kit::Task<void> _show(std::int32_t id, std::string title, std::string body, std::string payload,
                        std::optional<NotificationDetails> details = std::nullopt);
  void _onPortMessage(PortMessage message, kit::Completer<bool> reply);

  DesktopNotifications _notifications;
  bool _initialised = false;
  MatrixService* _matrix = nullptr;
  std::shared_ptr<MessagePort> _mainPort;
  std::shared_ptr<RelayListener> _listener;
  std::map<std::string, std::string> _callKeys;
  kit::TaskScope _scope;  // declared last: its tasks go before the members they use
};

}  // namespace brelo
