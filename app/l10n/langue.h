#pragma once
// The language of the interface: "fr" or "en", observed by every screen, kept in the
// preference "langue".

#include <string>
#include <string_view>

#include "kit/notifier.h"
#include "kit/task.h"

namespace brelo {

class Langue {
 public:
  // "fr" when the process starts; listeners are told after every change.
  static kit::ValueNotifier<std::string>& current();
  static bool english() { return current().value() == "en"; }

  // Sets the language from the preference "langue" when it holds "fr" or "en", otherwise from
  // the system locale. Errors are swallowed: the language then stays as it was.
  static kit::Task<void> load();
  // Changes the language at once, then writes the preference; a failed write reaches the
  // caller (the language stays changed).
  static kit::Task<void> set(std::string code);

  // "fr" when the language of the system locale is French, else "en" (LC_ALL, LC_MESSAGES,
  // then LANG, as the C library reads them).
  static std::string fromSystemLocale();
  // The same for one locale name such as "fr_FR.UTF-8".
  static std::string fromLocaleName(std::string_view locale);
};

}  // namespace brelo
