#pragma once
// The message type of an event as the games' readers see it: "m.sticker" for a sticker event,
// else the content's "msgtype", else "m.text".

#include <string>

#include "matrix/event.h"

namespace brelo::games {

inline std::string messageType(const matrix::Event& event) {
  if (event.type() == "m.sticker") return "m.sticker";
  return event.msgtype();
}

}  // namespace brelo::games
