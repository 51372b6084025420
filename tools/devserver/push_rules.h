// Push rules: the default ruleset and the evaluation that decides which events count as
// notifications and highlights in a room's unread counts.
#pragma once

#include "homeserver.h"

namespace brelo::devserver {

Json defaultPushRules(const std::string& userId);

struct PushOutcome {
  bool notify = false;
  bool highlight = false;
};

// Runs the user's ruleset (override, content, room, sender, underride; the first enabled rule that
// matches decides) against one event of the room.
PushOutcome evaluatePushRules(const Homeserver& hs, const Room& room, const User& user, const Event& event);

// Glob match ("*" any run, "?" one character), ASCII case-insensitive, over the whole value.
bool globMatches(const std::string& pattern, const std::string& value);
// The special form for content.body: the pattern matches a substring bounded by word boundaries.
bool globMatchesWords(const std::string& pattern, const std::string& body);

}  // namespace brelo::devserver
