#pragma once
// The conversation page: the screen of a room's timeline and what stands around it, mounted into
// the screen's slots: the header with its live subtitle, the banner of missives whose keys are
// missing, and the composer (which takes the room's draft and leaves it again, and follows the
// reply target a swipe sets). The screen knows only its slots; the parts know the screen.

#include <memory>
#include <string>

namespace brelo {

class ChatScreen;
class MatrixService;

// The conversation screen of a room with its header, banner and composer mounted.
std::unique_ptr<ChatScreen> makeChatScreen(MatrixService& session, std::string roomId, bool embeddedInCall = false);

}  // namespace brelo
