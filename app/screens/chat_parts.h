#pragma once
// What stands around a conversation's timeline, mounted into the screen's slots: the header with
// its live subtitle, the banner of missives whose keys are missing, and the composer (which
// takes the room's draft and leaves it again, and follows the reply target a swipe sets).

namespace brelo {

class ChatScreen;
class MatrixService;

void mountChatParts(ChatScreen& screen, MatrixService& session);

}  // namespace brelo
