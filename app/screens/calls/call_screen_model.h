#pragma once
// What the call screen shows of a call, decided without widgets: the status line, the derived
// flags, and the in-call buttons with their labels, states and highlights.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "matrix/voip/call_session.h"

namespace brelo::calls {

// The facts of one moment of a call.
struct CallFacts {
  matrix::voip::CallState state = matrix::voip::CallState::Fledgling;
  bool video = false;        // a video call (its kind, a camera on here, or video from the other side)
  bool carried = false;      // the friend's new call that replaces the running one, answered by itself
  bool slow = false;         // still connecting after a while
  bool failed = false;       // given up for not connecting
  bool busy = false;         // ended because the other side was in a call
  std::string partnerName;
  // Time since the connection, once known.
  std::optional<std::chrono::seconds> connectedFor;
};

// "00:09", "59:59", "1:05:04".
std::string elapsedText(std::chrono::seconds elapsed);
std::string callStatusText(const CallFacts& facts);

bool incomingRinging(const CallFacts& facts);
bool ending(const CallFacts& facts);

enum class CallButtonId { Microphone, Devices, Camera, GoVideo, Add, Subtitles, Conversation, HangUp };

struct CallButton {
  CallButtonId id;
  std::string label;  // the tooltip, translated
  bool enabled = true;
  bool highlighted = false;
  int size = 44;
};

struct InCallFacts {
  bool ending = false;
  bool micMuted = false;
  bool localCamera = false;  // a camera track here (on or muted)
  bool cameraMuted = false;
  bool subtitlesOn = false;
  bool chatOpen = false;
};

std::vector<CallButton> inCallButtons(const InCallFacts& facts);

}  // namespace brelo::calls
