#pragma once
// The user's choice of theme: light, dark, or the system's. Kept under the preference "theme".

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/notifier.h"
#include "kit/task.h"
#include "theme/color_scheme.h"

namespace brelo {

enum class ThemeMode { light, dark, system };

// "light", "dark" or "system", as stored.
std::string_view themeModeName(ThemeMode mode);
// The stored text read back: "light" and "dark" as themselves, anything else is system.
ThemeMode themeModeFromName(std::optional<std::string_view> name);
// The brightness a mode gives on a desktop whose own preference is `system`.
Brightness brightnessOf(ThemeMode mode, Brightness system);

class ThemeChoice {
 public:
  // Where the choice is kept: the sealed settings in the program, a fake in tests.
  struct Store {
    std::function<std::optional<std::string>()> read;
    std::function<kit::Task<void>(std::string)> write;
  };

  // The current mode, system until `load` or `set` says otherwise. Observed by the root view.
  static kit::ValueNotifier<ThemeMode>& current();
  static void setStore(Store store);

  // Reads "theme" and sets `current`; any failure is ignored and `current` stays.
  static kit::Task<void> load();
  // Sets `current` at once, then stores the mode's name.
  static kit::Task<void> set(ThemeMode mode);
};

}  // namespace brelo
