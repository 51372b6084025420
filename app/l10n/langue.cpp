/*
 * Keeps the interface language in one process-wide notifier: `load` fills it from the preference
 * or the system locale, and `set` changes it first and stores it second.
 */
#include "l10n/langue.h"

#include <cstdlib>
#include <exception>

#include "platform/encrypted_prefs.h"

namespace brelo {

namespace {

const char kPreference[] = "langue";

kit::Task<void> awaitWrite(kit::Task<bool> write) { co_await std::move(write); }

// The unreachable `co_return` makes this a coroutine, so the exception goes into the task instead
// of out of the call.
kit::Task<void> failWith(std::exception_ptr error) {
  std::rethrow_exception(error);
  co_return;
}

}  // namespace

kit::ValueNotifier<std::string>& Langue::current() {
  static kit::ValueNotifier<std::string> value{"fr"};
  return value;
}

std::string Langue::fromLocaleName(std::string_view locale) {
  // "fr_FR.UTF-8" is cut to "fr"; without a separator the whole name is kept, so "C" gives "en".
  const std::string_view language = locale.substr(0, locale.find_first_of("_.@-"));
  return language == "fr" ? "fr" : "en";
}

std::string Langue::fromSystemLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset.
    if (value && *value) return fromLocaleName(value);
  }
  return "en";
}

kit::Task<void> Langue::load() {
  try {
    const auto stored = Preferences::instance().getString(kPreference);
    if (stored && (*stored == "fr" || *stored == "en"))
      current().set(*stored);
    else
      current().set(fromSystemLocale());
  } catch (...) {
    // The settings could not be read: the language stays as it is.
  }
  co_return;
}

kit::Task<void> Langue::set(std::string code) {
  // Must precede the write, which moves `code` away.
  current().set(code);
  try {
    return awaitWrite(Preferences::instance().setString(kPreference, std::move(code)));
  } catch (...) {
    return failWith(std::current_exception());
  }
}

}  // namespace brelo
