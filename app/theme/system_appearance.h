#pragma once
// The desktop's light or dark preference, which the theme mode "System" follows.
//
// Read the freedesktop way: the Settings portal (org.freedesktop.portal.Desktop,
// /org/freedesktop/portal/desktop, interface org.freedesktop.portal.Settings), key
// "color-scheme" of the namespace "org.freedesktop.appearance": 1 is dark, 2 is light, 0 is no
// preference. Its SettingChanged signal is followed while the program runs. Without a portal,
// or with no preference there, the GTK setting decides: a theme name ending in "-dark" (or the
// ":dark" variant) is dark, and changes of it are followed too.
//
// The first answer of the portal comes asynchronously: until then (and without a portal) the
// GTK setting is the answer. `changed` fires whenever the answer changes. Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <gio/gio.h>

#include "kit/notifier.h"
#include "theme/color_scheme.h"

namespace brelo {

// The portal's color-scheme value as a brightness: 1 dark, 2 light, anything else none.
std::optional<Brightness> brightnessOfColorScheme(std::uint32_t value);
// The GTK theme name's brightness: "-dark" or ":dark" at the end (any case) is dark.
Brightness brightnessOfGtkThemeName(std::string_view name);

class SystemAppearance {
 public:
  // The process's one, on the session bus, created on first use.
  static SystemAppearance& instance();

  // Follows the portal on `bus` (null: GTK setting only). Tests make their own.
  explicit SystemAppearance(GDBusConnection* bus);
  ~SystemAppearance();
  SystemAppearance(const SystemAppearance&) = delete;
  SystemAppearance& operator=(const SystemAppearance&) = delete;

  Brightness brightness() const;
  // What the portal said last: none before its answer, without a portal, or with no preference.
  std::optional<Brightness> portalBrightness() const { return _portal; }
  bool portalAnswered() const { return _answered; }
  kit::ChangeNotifier& changed() { return _changed; }

 private:
  struct Shared;
  void setPortal(std::optional<Brightness> value);
  void gtkThemeChanged();

  std::shared_ptr<Shared> _shared;
  GDBusConnection* _bus = nullptr;
  guint _subscription = 0;
  gulong _gtkHandler = 0;
  GObject* _gtkSettings = nullptr;
  std::optional<Brightness> _portal;
  bool _answered = false;
  Brightness _last = Brightness::light;
  kit::ChangeNotifier _changed;
};

}  // namespace brelo
