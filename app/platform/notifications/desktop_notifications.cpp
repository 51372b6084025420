/*
 * Shows, replaces and closes desktop notifications over the session bus and reports clicks to a
 * callback. One map leads from the application's id to the server's id, another from the server's
 * id to the payload; show() fills both, while cancel() and the server's close signal empty them.
 * Changes to them rewrite the state file, which setStateFile() reads back so that a notification
 * shown by an earlier run can still be matched. initialise() has to come first: without a
 * connection show() throws and cancel() does nothing.
 */
#include "platform/notifications/desktop_notifications.h"

#include <gio/gio.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "kit/errors.h"
#include "kit/gio.h"

namespace brelo {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Takes over one reference and drops it at the end of the scope, also when an exception leaves it.
// Null is accepted.
struct VariantRef {
  GVariant* value;
  explicit VariantRef(GVariant* adopted) : value(adopted) {}
  ~VariantRef() {
    if (value) g_variant_unref(value);
  }
};

// Suspends until the reply, an error or the 10000 ms timeout. The reply belongs to the caller,
// hence the VariantRef at the call sites; a floating `parameters` is consumed by the call.
kit::Task<GVariant*> callBus(GDBusConnection* connection, const char* method, GVariant* parameters,
                             const GVariantType* reply) {
  kit::AsyncResult result = co_await kit::gioAsync([&](GAsyncReadyCallback ready, gpointer data) {
    g_dbus_connection_call(connection, kBusName, kPath, kInterface, method, parameters, reply,
                           G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, ready, data);
  });
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(connection, result.get(), &error);
  kit::throwIfError(error);
  co_return answer;
}

}  // namespace

DesktopNotifications::DesktopNotifications() = default;

DesktopNotifications::~DesktopNotifications() {
  // Both subscriptions carry `this` as user data, so they must end before the object does.
  if (_connection) {
    g_dbus_connection_signal_unsubscribe(_connection, _actionSubscription);
    g_dbus_connection_signal_unsubscribe(_connection, _closedSubscription);
    g_object_unref(_connection);
  }
}

void DesktopNotifications::signalThunk(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                       GVariant* parameters, void* self) {
  static_cast<DesktopNotifications*>(self)->onSignal(name, parameters);
}

kit::Task<bool> DesktopNotifications::initialise(std::string defaultActionLabel, ResponseCallback onResponse) {
  // A repeated call keeps the label and callback of the first.
  if (_connection) co_return true;
  _defaultLabel = std::move(defaultActionLabel);
  _onResponse = std::move(onResponse);
  kit::AsyncResult result = co_await kit::gioAsync(
      [&](GAsyncReadyCallback ready, gpointer data) { g_bus_get(G_BUS_TYPE_SESSION, nullptr, ready, data); });
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_finish(result.get(), &error);
  kit::throwIfError(error);
  // Two calls can both pass the first check while the bus is awaited. The later one gives back its
  // own reference; subscribing again would run the callback twice for one click.
  if (_connection) {  // a concurrent initialisation won
    g_object_unref(connection);
    co_return true;
  }
  _connection = connection;
  _actionSubscription = g_dbus_connection_signal_subscribe(_connection, kBusName, kInterface, "ActionInvoked", kPath,
                                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &signalThunk, this, nullptr);
  _closedSubscription = g_dbus_connection_signal_subscribe(_connection, kBusName, kInterface, "NotificationClosed",
                                                           kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &signalThunk, this,
                                                           nullptr);
  bool answered = true;
  try {
    VariantRef caps(co_await callBus(_connection, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)")));
    GVariantIter* iter = nullptr;
    g_variant_get(caps.value, "(as)", &iter);
    const char* capability = nullptr;
    // "&s" borrows each string from the reply, which `caps` keeps alive during the loop.
    while (g_variant_iter_next(iter, "&s", &capability))
      if (std::string(capability) == "body-markup") _bodyMarkup = true;
    g_variant_iter_free(iter);
  } catch (const kit::GlibError&) {
    answered = false;  // no server yet: notifications are tried again when shown
  }
  co_return answered;
}

kit::Task<void> DesktopNotifications::show(std::int32_t id, std::string title, std::string body,
                                           std::optional<std::string> payload,
                                           std::optional<NotificationDetails> details) {
  if (!_connection) throw std::logic_error("notifications not initialised");
  // Zero asks the server for a new notification; a known id sends its server id, so the one on
  // screen is replaced.
  std::uint32_t replaces = 0;
  if (auto it = _serverIds.find(id); it != _serverIds.end()) replaces = it->second;
  std::string shownBody = body;
  // A server that reads markup would take an ampersand or angle bracket in the body as syntax. One
  // that does not would show the escapes literally, so it gets the text as it is.
  if (_bodyMarkup) {
    char* escaped = g_markup_escape_text(body.c_str(), -1);
    shownBody = escaped;
    g_free(escaped);
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions travel as a flat list of key and label pairs. onSignal() recognises the key "default"
  // and leaves actionId unset for it.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", _defaultLabel.c_str());
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // -1 leaves the display time to the server.
  std::int32_t expire = -1;
  if (details) {
    if (details->suppressSound) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    if (details->expireMs) expire = *details->expireMs;
  }
  // g_variant_new() consumes both builders, so neither needs clearing afterwards.
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", kAppName, replaces, "", title.c_str(), shownBody.c_str(),
                                       &actions, &hints, expire);
  VariantRef answer(co_await callBus(_connection, "Notify", parameters, G_VARIANT_TYPE("(u)")));
  std::uint32_t serverId = 0;
  g_variant_get(answer.value, "(u)", &serverId);
  // The server may answer with another id, say 9 when 7 was to be replaced. Payload 7 is then
  // dropped, and a late close signal for 7 finds nothing and leaves the entry for 9 alone.
  if (replaces && replaces != serverId) _payloads.erase(replaces);
  _serverIds[id] = serverId;
  _payloads[serverId] = std::move(payload);
  _save();
}

kit::Task<void> DesktopNotifications::cancel(std::int32_t id) {
  if (!_connection) co_return;
  auto it = _serverIds.find(id);
  if (it == _serverIds.end()) co_return;
  // Copied first, since erasing invalidates the iterator. The entries go before the bus call, so
  // the close signal it causes finds no payload and returns early; if the call fails, they are
  // gone all the same.
  std::uint32_t serverId = it->second;
  _serverIds.erase(it);
  _payloads.erase(serverId);
  _save();
  VariantRef answer(co_await callBus(_connection, "CloseNotification", g_variant_new("(u)", serverId), nullptr));
}

namespace {

// Hexadecimal keeps spaces and line ends in a payload from breaking the record format: "A b"
// becomes "412062".
std::string toHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::optional<std::string> fromHex(const std::string& hex) {
  // An odd length or a character that is no hex digit gives no value, and the caller then skips
  // the record. "41" decodes to 4 * 16 + 1 = 65, the letter A.
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = g_ascii_xdigit_value(hex[i]), low = g_ascii_xdigit_value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

}  // namespace

void DesktopNotifications::setStateFile(std::filesystem::path file) {
  _stateFile = std::move(file);
  // One "application-id server-id payload" record per line, the payload in hexadecimal or "-"
  // for none; anything else is skipped.
  std::ifstream in(_stateFile, std::ios::binary);
  std::string line;
  // The limit counts distinct application ids; a later record for the same id replaces the earlier
  // mapping.
  while (std::getline(in, line) && _serverIds.size() < 4096) {
    if (line.size() > 20000) continue;
    std::istringstream fields(line);
    long long appId = 0, serverId = 0;
    std::string hex;
    if (!(fields >> appId >> serverId >> hex)) continue;
    // Checked while still in long long, so the casts below cannot wrap. Server id 0 is refused
    // because show() uses it for "nothing to replace".
    if (appId < 0 || appId > INT32_MAX || serverId <= 0 || serverId > UINT32_MAX) continue;
    std::optional<std::string> payload;
    if (hex != "-") {
      payload = fromHex(hex);
      if (!payload) continue;
    }
    _serverIds[static_cast<std::int32_t>(appId)] = static_cast<std::uint32_t>(serverId);
    _payloads[static_cast<std::uint32_t>(serverId)] = std::move(payload);
  }
}

void DesktopNotifications::_save() const {
  if (_stateFile.empty()) return;
  std::string text;
  for (const auto& [appId, serverId] : _serverIds) {
    auto payload = _payloads.find(serverId);
    // A missing entry and an entry without payload are both written as "-".
    bool has = payload != _payloads.end() && payload->second;
    text += std::to_string(appId) + " " + std::to_string(serverId) + " " + (has ? toHex(*payload->second) : "-") + "\n";
  }
  // Written whole beside the file, then moved over it; never through a link.
  std::filesystem::path temporary = _stateFile;
  temporary += ".tmp";
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;  // best effort: the mapping then lasts as long as the process
  // A short write counts as a failure: the temporary file is removed and the previous state file
  // stays.
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), _stateFile.c_str()) != 0) ::unlink(temporary.c_str());
}

std::optional<std::uint32_t> DesktopNotifications::serverId(std::int32_t id) const {
  auto it = _serverIds.find(id);
  if (it == _serverIds.end()) return std::nullopt;
  return it->second;
}

void DesktopNotifications::onSignal(const char* name, GVariant* parameters) {
  std::string signal = name ? name : "";
  if (signal == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    std::uint32_t serverId = 0;
    const char* action = nullptr;
    g_variant_get(parameters, "(u&s)", &serverId, &action);
    // An entry exists even for a notification shown without payload, so its presence tells our
    // notifications from those of other programs, whose signals also arrive here.
    auto it = _payloads.find(serverId);
    if (it == _payloads.end()) return;  // not one of ours
    NotificationResponse response;
    if (action && std::string(action) != "default") response.actionId = action;
    // Copied into the response, so the callback may cancel this notification without losing the
    // payload.
    response.payload = it->second;
    if (_onResponse) _onResponse(response);
  } else if (signal == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    std::uint32_t serverId = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &serverId, &reason);
    // Nothing erased means a foreign notification, or one already cancelled or replaced; the state
    // file then needs no rewrite.
    if (_payloads.erase(serverId) == 0) return;
    for (auto it = _serverIds.begin(); it != _serverIds.end(); ++it) {
      if (it->second == serverId) {
        // The loop must stop here, as the erased iterator cannot be advanced.
        _serverIds.erase(it);
        break;
      }
    }
    _save();
  }
}

}  // namespace brelo
