/*
 * Holds the chosen theme mode in one process-wide notifier and carries it to and from a
 * replaceable store as a short name. `setStore` has to come before `load` or `set` for the choice
 * to be read or kept.
 */
#include "theme/theme_choice.h"

#include <glib.h>

namespace brelo {

std::string_view themeModeName(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light: return "light";
    case ThemeMode::dark: return "dark";
    case ThemeMode::system: return "system";
  }
  return "system";
}

ThemeMode themeModeFromName(std::optional<std::string_view> name) {
  if (name == "light") return ThemeMode::light;
  if (name == "dark") return ThemeMode::dark;
  return ThemeMode::system;
}

Brightness brightnessOf(ThemeMode mode, Brightness system) {
  switch (mode) {
    case ThemeMode::light: return Brightness::light;
    case ThemeMode::dark: return Brightness::dark;
    case ThemeMode::system: return system;
  }
  return system;
}

namespace {

// Built on first use, with both functions empty; `load` and `set` test for that.
ThemeChoice::Store& store() {
  static ThemeChoice::Store s;
  return s;
}

}  // namespace

kit::ValueNotifier<ThemeMode>& ThemeChoice::current() {
  static kit::ValueNotifier<ThemeMode> mode{ThemeMode::system};
  return mode;
}

void ThemeChoice::setStore(Store s) { store() = std::move(s); }

kit::Task<void> ThemeChoice::load() {
  try {
    if (!store().read) co_return;
    std::optional<std::string> stored = store().read();
    // The view points into `stored`, which outlives the call. A missing preference sets system.
    current().set(themeModeFromName(stored ? std::optional<std::string_view>(*stored) : std::nullopt));
  } catch (const std::exception& error) {
    g_message("Thème : choix illisible (%s)", error.what());
  }
}

kit::Task<void> ThemeChoice::set(ThemeMode mode) {
  // Observers change before the write is awaited, and a write that throws leaves the new mode in
  // place.
  current().set(mode);
  if (store().write) co_await store().write(std::string(themeModeName(mode)));
}

}  // namespace brelo
