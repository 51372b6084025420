#pragma once
// Desktop notifications through the freedesktop Notifications service on the session bus
// (org.freedesktop.Notifications). The application names its notifications by its own 32-bit
// ids: showing under an id already shown replaces that notification in place, cancelling closes
// it. Every notification offers the single default action with the label given at
// initialisation; a click on it comes back as a response carrying the notification's payload.
//
// Texts are never markup: when the server reads markup in bodies, the body is escaped.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "kit/task.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace brelo {

struct NotificationResponse {
  std::optional<std::string> actionId;  // none for the default action (a click)
  std::optional<std::string> payload;
};

struct NotificationDetails {
  bool suppressSound = false;  // asks the server not to play its sound
  // Expiry left to the server's default (-1) unless set, in milliseconds.
  std::optional<std::int32_t> expireMs;
};

class DesktopNotifications {
 public:
  using ResponseCallback = std::function<void(const NotificationResponse&)>;

  DesktopNotifications();
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Connects to the session bus and listens for clicks and closings; answers whether a
  // notification server answered. Failures of the bus propagate.
  kit::Task<bool> initialise(std::string defaultActionLabel, ResponseCallback onResponse);
  bool initialised() const { return _connection != nullptr; }

  kit::Task<void> show(std::int32_t id, std::string title, std::string body,
                       std::optional<std::string> payload = std::nullopt,
                       std::optional<NotificationDetails> details = std::nullopt);
  kit::Task<void> cancel(std::int32_t id);

  // Keeps the mapping of application ids to the server's ids in `file` (read now, written after
  // each change), so that a notification shown before a restart is still replaced or closed by
  // its id. The file belongs in the session's runtime folder, which lives as long as the server.
  void setStateFile(std::filesystem::path file);

  // The server's id of an application id that is on show (tests and diagnostics).
  std::optional<std::uint32_t> serverId(std::int32_t id) const;

  // The application name sent with every notification.
  static constexpr const char* kAppName = "Brelo";

 private:
  void onSignal(const char* name, GVariant* parameters);
  static void signalThunk(GDBusConnection*, const char*, const char*, const char*, const char* name,
                          GVariant* parameters, void* self);

  GDBusConnection* _connection = nullptr;
  unsigned _actionSubscription = 0;
  unsigned _closedSubscription = 0;
  std::string _defaultLabel;
  ResponseCallback _onResponse;
  bool _bodyMarkup = false;
  std::map<std::int32_t, std::uint32_t> _serverIds;         // application id → server id
  std::map<std::uint32_t, std::optional<std::string>> _payloads;  // server id → payload
  std::filesystem::path _stateFile;

  void _save() const;
};

}  // namespace brelo
