#pragma once
// Where the session goes: the application's own homeserver. The values are build settings
// (CMake cache variables BRELO_HOMESERVER_ADDRESS, BRELO_SERVER_NAME and
// BRELO_DOWNLOAD_SITE_ADDRESS, filled by whoever deploys); for development the environment
// variables of the same names replace them at run time (scripts/run points them at the local
// homeserver it starts).

#include <string>

namespace brelo {

struct SessionConfig {
  std::string homeserverAddress;  // base address of the client-server API, without a final "/"
  std::string serverName;         // the part after ":" in user ids and room aliases
  std::string downloadSiteAddress;
  std::string version;  // the installed application's version

  // The build's values, replaced by the environment's where set.
  static const SessionConfig& current();
  // Tests replace the values for the rest of the process.
  static void override(SessionConfig config);
};

}  // namespace brelo
