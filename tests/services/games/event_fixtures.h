/*
 * Completes a content object with the envelope of a room event and passes it through
 * matrix::Event::parse, so a test works with parsed events. An envelope that parse refuses throws
 * with its JSON. The message shortcut fixes the type, and its events land in the default room.
 */
#pragma once
// Room events as the games read them, built from JSON.
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "matrix/event.h"

namespace brelo::games::testing {

inline matrix::Event roomEvent(const std::string& id, const std::string& sender, std::int64_t ts,
                               const std::string& type, nlohmann::json content,
                               const std::string& roomId = "!salon:brelo.test") {
  nlohmann::json raw = {{"event_id", id},   {"sender", sender},          {"origin_server_ts", ts},
                        {"type", type},     {"content", std::move(content)}, {"room_id", roomId}};
  auto e = matrix::Event::parse(raw);
  if (!e) throw std::invalid_argument("not an event: " + raw.dump());
  return *e;
}

inline matrix::Event message(const std::string& id, const std::string& sender, std::int64_t ts, nlohmann::json content) {
  return roomEvent(id, sender, ts, "m.room.message", std::move(content));
}

}  // namespace brelo::games::testing
