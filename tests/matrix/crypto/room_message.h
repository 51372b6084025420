// The interop and crypto tests look for a missive in a room's loaded timeline.
#pragma once

#include <string>

#include "matrix/client.h"

namespace brelo::test {

// The newest m.room.message of the room with this body (sent by `sender`, when one is named);
// nothing when the room or the missive isn't there.
inline const matrix::Event* roomMessage(matrix::Client& c, const std::string& roomId, const std::string& body,
                                        const std::string& sender = {}) {
  matrix::Room* room = c.room(roomId);
  if (!room) return nullptr;
  for (const matrix::Event* e : room->timeline().eventsNewestFirst())
    if (e->type() == "m.room.message" && e->body() == body && (sender.empty() || e->sender() == sender)) return e;
  return nullptr;
}

}  // namespace brelo::test
