/*
 * Asks NetworkManager over the system bus which connections are active and sorts their types into
 * kinds. currentNetworkKinds gets the bus, reads the list of connection paths from the manager
 * object, then reads the type of each path in turn through property, and networkKindOf translates
 * the string. A step that fails throws NetworkKindsError, so the caller gets the whole list or an
 * exception, not a part of it.
 */
#include "services/local_store/network_kinds.h"

#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "kit/gio.h"

namespace brelo {

namespace {

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kActiveInterface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr int kCallTimeoutMs = 5000;

// Adopts a reference the caller owns and drops it at the end of scope. Copying is deleted because
// two holders would release the same reference twice.
struct VariantRef {
  GVariant* v = nullptr;
  explicit VariantRef(GVariant* adopted) : v(adopted) {}
  VariantRef(const VariantRef&) = delete;
  VariantRef& operator=(const VariantRef&) = delete;
  ~VariantRef() {
    if (v) g_variant_unref(v);
  }
};

// Takes ownership of the error: its text is copied into the message before it is freed. A null
// error leaves the message as `what` alone.
[[noreturn]] void fail(GError* error, const char* what) {
  std::string message = what;
  if (error) {
    message += std::string(" : ") + error->message;
    g_error_free(error);
  }
  throw NetworkKindsError(message);
}

// One property through org.freedesktop.DBus.Properties.Get; the value inside the variant.
kit::Task<std::shared_ptr<VariantRef>> property(GDBusConnection* bus, const char* path, const char* interface,
                                                const char* name) {
  kit::AsyncResult result = co_await kit::gioAsync([&](GAsyncReadyCallback cb, gpointer data) {
    // GDBus checks the reply against "(v)", so an answer of another shape comes back as an error
    // and the unpacking below can rely on it.
    g_dbus_connection_call(bus, kService, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, cb, data);
  });
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(bus, result.get(), &error);
  if (!reply) fail(error, "NetworkManager ne répond pas");
  VariantRef held(reply);
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  // "v" hands out a new reference, so the inner value outlives the reply that `held` releases
  // here.
  co_return std::make_shared<VariantRef>(inner);
}

}  // namespace

NetworkKind networkKindOf(const std::string& connectionType) {
  if (connectionType == "802-11-wireless") return NetworkKind::wifi;
  if (connectionType == "802-3-ethernet") return NetworkKind::ethernet;
  if (connectionType == "gsm" || connectionType == "cdma") return NetworkKind::mobile;
  return NetworkKind::other;
}

kit::Task<std::vector<NetworkKind>> currentNetworkKinds() {
  kit::AsyncResult result = co_await kit::gioAsync(
      [&](GAsyncReadyCallback cb, gpointer data) { g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, cb, data); });
  GError* error = nullptr;
  GDBusConnection* raw = g_bus_get_finish(result.get(), &error);
  if (!raw) fail(error, "bus système indisponible");
  std::shared_ptr<GDBusConnection> bus(raw, [](GDBusConnection* c) { g_object_unref(c); });

  auto active = co_await property(bus.get(), kManagerPath, kService, "ActiveConnections");
  if (!g_variant_is_of_type(active->v, G_VARIANT_TYPE_OBJECT_PATH_ARRAY))
    throw NetworkKindsError("NetworkManager : ActiveConnections d’un autre type");
  std::vector<std::string> paths;
  const gsize count = g_variant_n_children(active->v);
  for (gsize i = 0; i < count; ++i) {
    const gchar* path = nullptr;
    // "&o" lends a pointer into the variant: there is nothing to free, and the string takes its
    // copy.
    g_variant_get_child(active->v, i, "&o", &path);
    paths.emplace_back(path);
  }
  std::vector<NetworkKind> kinds;
  for (const std::string& path : paths) {
    auto type = co_await property(bus.get(), path.c_str(), kActiveInterface, "Type");
    if (!g_variant_is_of_type(type->v, G_VARIANT_TYPE_STRING))
      throw NetworkKindsError("NetworkManager : Type d’un autre type");
    // Duplicates stay: two wired connections give ethernet twice.
    kinds.push_back(networkKindOf(g_variant_get_string(type->v, nullptr)));
  }
  co_return kinds;
}

bool includesWifiOrEthernet(const std::vector<NetworkKind>& kinds) {
  return std::any_of(kinds.begin(), kinds.end(),
                     [](NetworkKind k) { return k == NetworkKind::wifi || k == NetworkKind::ethernet; });
}

}  // namespace brelo
