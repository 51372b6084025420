#pragma once
// Invitation codes: links of the application's own scheme ("levarlette://inscription?bague=…")
// arrive from the desktop; the code waits in `pendingCode` until a screen takes it (the login
// screen fills its registration form, the start-up tells a logged-in user there is nothing to
// do). Also the share link of a code and the last code used.

#include <functional>
#include <optional>
#include <string>

#include "kit/notifier.h"
#include "kit/task.h"
#include "platform/facilities/deep_links.h"

namespace brelo {

class InviteService {
 public:
  static InviteService& instance();

  // The code waiting for a taker; observers are told when it changes.
  kit::ValueNotifier<std::optional<std::string>> pendingCode;

  // Subscribes once to the desktop's links of the scheme; later calls do nothing.
  void init();
  // True for an invitation link (with or without a usable code); a code makes it pending.
  bool handleLink(const std::string& text);
  // The download site's page for the code, in the current language.
  static std::string linkFor(const std::string& code);
  static std::string linkFor(const std::string& code, const std::string& siteAddress, const std::string& language);

  kit::Task<void> rememberRing(std::string code);
  std::optional<std::string> savedRing() const;

 private:
  bool _initialised = false;
  facilities::LinkSubscription _links;
};

}  // namespace brelo
