/*
 * Settles on light or dark from two sources: the portal's last stated preference when there is
 * one, otherwise the name of the GTK theme. The constructor listens to both, then asks the portal
 * without waiting for it. Call replies, portal signals and theme changes each lead to recomputing
 * the brightness and comparing it with `_last`, so listeners are told only when the result
 * differs. Replies to the calls reach the object through a weakly held shared block, which the
 * destructor empties first.
 */
#include "theme/system_appearance.h"

#include "kit/services.h"
#include <gtk/gtk.h>

#include <cctype>
#include <string>

namespace brelo {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
// Applies to each call by itself: a ReadOne followed by a Read may take up to about 4 seconds,
// during which the GTK setting answers.
constexpr int kCallTimeoutMs = 2000;

// The value of a setting, unwrapped from the variants the portal puts around it (ReadOne gives
// one, the older Read two).
std::optional<std::uint32_t> colorSchemeValue(GVariant* value) {
  // Takes a reference of its own so that the loop can release each level alike, leaving the
  // caller's reference alone. A uint32 1 inside two variants takes two passes and gives 1; a value
  // of another type gives none.
  GVariant* inner = g_variant_ref(value);
  while (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  std::optional<std::uint32_t> result;
  if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) result = g_variant_get_uint32(inner);
  if (inner) g_variant_unref(inner);
  return result;
}

Brightness gtkBrightness() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return Brightness::light;
  // The property is handed over as a copy to be freed here. It may be null, which counts as an
  // empty name and so as light.
  gchar* name = nullptr;
  g_object_get(settings, "gtk-theme-name", &name, nullptr);
  const Brightness result = brightnessOfGtkThemeName(name ? name : "");
  g_free(name);
  return result;
}

}  // namespace

std::optional<Brightness> brightnessOfColorScheme(std::uint32_t value) {
  if (value == 1) return Brightness::dark;
  if (value == 2) return Brightness::light;
  return std::nullopt;
}

Brightness brightnessOfGtkThemeName(std::string_view name) {
  std::string lower(name);
  // The cast to unsigned char matters for non-ASCII names, since `std::tolower` is undefined for
  // negative values. "Adwaita-Dark" becomes "adwaita-dark" and is dark, while "Darkness" is light
  // because only the ending counts.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.ends_with("-dark") || lower.ends_with(":dark") ? Brightness::dark : Brightness::light;
}

// What the D-Bus callbacks reach: cleared when the object goes, so late answers do nothing.
struct SystemAppearance::Shared {
  SystemAppearance* owner = nullptr;
};

SystemAppearance& SystemAppearance::instance() {
  return kit::serviceOr<SystemAppearance>([]() -> SystemAppearance& {
    static SystemAppearance* appearance = [] {
      // Blocks until the session bus is reached or fails. On failure the pointer is null and the
      // object follows GTK alone. The constructor takes its own reference, so this one is released
      // afterwards.
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      auto* made = new SystemAppearance(bus);  // lives as long as the process
      if (bus) g_object_unref(bus);
      return made;
    }();
    return *appearance;
  });
}

SystemAppearance::SystemAppearance(GDBusConnection* bus) : _shared(std::make_shared<Shared>()) {
  _shared->owner = this;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    // The reference keeps the settings object alive until the destructor has disconnected the
    // handler from it.
    _gtkSettings = G_OBJECT(g_object_ref(settings));
    _gtkHandler = g_signal_connect_swapped(
        _gtkSettings, "notify::gtk-theme-name",
        G_CALLBACK(+[](SystemAppearance* self) { self->gtkThemeChanged(); }), this);
  }
  // Set before the portal is asked, and also when there is no bus, so the first answer is compared
  // with what callers could already read: with a light GTK theme, a portal answer of dark notifies
  // and one of light does not.
  _last = brightness();
  if (!bus) return;
  _bus = G_DBUS_CONNECTION(g_object_ref(bus));

  // The namespace is passed as the filter on the signal's first argument, so changes in other
  // namespaces are not delivered. The callback gets a plain `this`, which is why the destructor
  // must unsubscribe.
  _subscription = g_dbus_connection_signal_subscribe(
      _bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        auto* self = static_cast<SystemAppearance*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
        const gchar* ns = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // "&s" borrows the strings from `parameters`, whereas "v" returns a new reference; hence
        // only `value` is released.
        g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
        if (g_strcmp0(ns, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) {
          auto scheme = colorSchemeValue(value);
          self->_answered = true;
          self->setPortal(scheme ? brightnessOfColorScheme(*scheme) : std::nullopt);
        }
        g_variant_unref(value);
      },
      this, nullptr);

  // ReadOne first; a portal that only has the older Read is asked again with it.
  auto* held = new std::weak_ptr<Shared>(_shared);
  // The heap-allocated weak pointer is the call's user data. The callback runs once, on reply,
  // error or timeout, and takes it into a `unique_ptr`, so it is freed on each path out.
  g_dbus_connection_call(
      _bus, kPortalName, kPortalPath, kSettingsInterface, "ReadOne", g_variant_new("(ss)", kNamespace, kKey),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<Shared>> weak(static_cast<std::weak_ptr<Shared>*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        auto shared = weak->lock();
        // Has to be worked out before the error is freed, as it decides further down whether to
        // try the older method.
        const bool unknownMethod = error && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
        if (error) g_error_free(error);
        if (!shared || !shared->owner) {
          if (reply) g_variant_unref(reply);
          return;
        }
        SystemAppearance* self = shared->owner;
        if (reply) {
          // The reply is a tuple of one variant. `colorSchemeValue` returns a plain number, so
          // both references can be dropped before listeners run.
          GVariant* value = g_variant_get_child_value(reply, 0);
          auto scheme = colorSchemeValue(value);
          g_variant_unref(value);
          g_variant_unref(reply);
          self->_answered = true;
          self->setPortal(scheme ? brightnessOfColorScheme(*scheme) : std::nullopt);
          return;
        }
        if (!unknownMethod) return;  // no portal: the GTK setting stays the answer
        // The second call needs a weak pointer of its own, because the first is freed when this
        // callback returns. Its errors are not told apart: without a reply, `_answered` stays
        // false and GTK keeps deciding.
        g_dbus_connection_call(
            self->_bus, kPortalName, kPortalPath, kSettingsInterface, "Read", g_variant_new("(ss)", kNamespace, kKey),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              std::unique_ptr<std::weak_ptr<Shared>> weak(static_cast<std::weak_ptr<Shared>*>(data));
              GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
              auto shared = weak->lock();
              if (!reply) return;
              if (shared && shared->owner) {
                GVariant* value = g_variant_get_child_value(reply, 0);
                auto scheme = colorSchemeValue(value);
                g_variant_unref(value);
                shared->owner->_answered = true;
                shared->owner->setPortal(scheme ? brightnessOfColorScheme(*scheme) : std::nullopt);
              }
              g_variant_unref(reply);
            },
            new std::weak_ptr<Shared>(shared));
      },
      held);
}

SystemAppearance::~SystemAppearance() {
  // Comes first so that a reply still under way finds no owner. The unsubscription and the
  // disconnection then precede the releases of the objects they need.
  _shared->owner = nullptr;
  if (_subscription) g_dbus_connection_signal_unsubscribe(_bus, _subscription);
  if (_bus) g_object_unref(_bus);
  if (_gtkSettings) {
    g_signal_handler_disconnect(_gtkSettings, _gtkHandler);
    g_object_unref(_gtkSettings);
  }
}

Brightness SystemAppearance::brightness() const { return _portal ? *_portal : gtkBrightness(); }

// An empty value hands the decision back to GTK: going from dark to no preference under a light
// theme notifies, under a dark theme it does not. `_last` is updated before notifying, so a
// listener that reads or changes the state again meets the new value.
void SystemAppearance::setPortal(std::optional<Brightness> value) {
  _portal = value;
  const Brightness now = brightness();
  if (now == _last) return;
  _last = now;
  _changed.notifyListeners();
}

void SystemAppearance::gtkThemeChanged() {
  // While the portal states a preference, this gives the same result as before and the theme
  // change passes silently.
  const Brightness now = brightness();
  if (now == _last) return;
  _last = now;
  _changed.notifyListeners();
}

}  // namespace brelo
