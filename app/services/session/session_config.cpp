/*
 * Answers the session's settings: an override is looked up on each call and wins, otherwise values
 * are built once, on first need, and kept, so later changes to the environment go unseen.
 */
#include "services/session/session_config.h"

#include <cstdlib>
#include <optional>

namespace brelo {

namespace {

// A variable set to the empty text counts as unset.
std::string fromEnvironment(const char* name, const char* built) {
  const char* value = std::getenv(name);
  return (value && *value) ? std::string(value) : std::string(built);
}

std::string withoutFinalSlash(std::string address) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

std::optional<SessionConfig>& overridden() {
  static std::optional<SessionConfig> config;
  return config;
}

}  // namespace

const SessionConfig& SessionConfig::current() {
  if (overridden()) return *overridden();
  static const SessionConfig config{
      withoutFinalSlash(fromEnvironment("BRELO_HOMESERVER_ADDRESS", BRELO_HOMESERVER_ADDRESS)),
      fromEnvironment("BRELO_SERVER_NAME", BRELO_SERVER_NAME),
      withoutFinalSlash(fromEnvironment("BRELO_DOWNLOAD_SITE_ADDRESS", BRELO_DOWNLOAD_SITE_ADDRESS)),
      BRELO_APPLICATION_VERSION,
  };
  return config;
}

// References handed out before the first override keep the built values; a later override changes
// the same stored object in place.
void SessionConfig::override(SessionConfig config) {
  config.homeserverAddress = withoutFinalSlash(std::move(config.homeserverAddress));
  config.downloadSiteAddress = withoutFinalSlash(std::move(config.downloadSiteAddress));
  overridden() = std::move(config);
}

}  // namespace brelo
