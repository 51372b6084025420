/*
 * Reduces the environment's locale name to one of two interface languages.
 */
#include "platform/startup/system_language.h"

#include <cstdlib>

namespace brelo {

std::string languageFromLocale(std::string_view locale) {
  // Without a separator the whole text is kept; "fro_FR" gives "fro", hence English.
  std::string_view code = locale.substr(0, locale.find_first_of("_.@-"));
  return code == "fr" ? "fr" : "en";
}

std::string systemLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(name); value && *value) return value;
  }
  return "C";
}

}  // namespace brelo
