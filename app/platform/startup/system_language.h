#pragma once
// The language of the system locale, used before the language setting can be read.

#include <string>
#include <string_view>

namespace brelo {

// "fr" when the locale's language code is "fr" ("fr", "fr_FR.UTF-8", "fr_CA@euro"), else "en".
std::string languageFromLocale(std::string_view locale);

// The locale of the messages as the environment gives it: LC_ALL, LC_MESSAGES, then LANG,
// the first that is set and not empty ("C" when none is).
std::string systemLocale();

}  // namespace brelo
