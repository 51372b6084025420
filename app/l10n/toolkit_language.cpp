#include "l10n/toolkit_language.h"

#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "l10n/langue.h"

namespace brelo {

void applyToolkitLanguage(std::string_view code) {
  const char* messages = std::setlocale(LC_MESSAGES, nullptr);
  if (!messages || std::strcmp(messages, "C") == 0 || std::strcmp(messages, "POSIX") == 0)
    std::setlocale(LC_MESSAGES, "C.UTF-8");
  // Only the two languages of the interface: nothing from outside reaches the environment.
  ::setenv("LANGUAGE", code == "en" ? "en" : "fr", 1);
  // The toolkit's catalogues in UTF-8 whatever the character type locale.
  for (const char* domain : {"gtk30", "gtk30-properties", "glib20"}) bind_textdomain_codeset(domain, "UTF-8");
  // Tells gettext that its language list changed (its lookups are cached otherwise).
  textdomain(textdomain(nullptr));
}

void followLanguageInToolkit() {
  static kit::ListenerHandle* handle = nullptr;
  applyToolkitLanguage(Langue::current().value());
  if (handle) return;
  handle = new kit::ListenerHandle(  // kept for the life of the process
      Langue::current().addListener([] { applyToolkitLanguage(Langue::current().value()); }));
}

}  // namespace brelo
