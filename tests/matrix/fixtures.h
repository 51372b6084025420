/*
 * Builds Matrix JSON by hand from plain arguments, with no shared state. The event builders shape
 * the content for their kind and hand it to rawEvent, which lays out the common fields; state
 * events pass through rawState on the way to gain their state key. The results are plain values
 * that a test can alter or put in a room object for joinedSync to wrap. Nothing is validated here.
 */
#pragma once
// Small builders of raw events for the Matrix layer's tests.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace brelo::matrix::testing {

inline nlohmann::json rawEvent(const std::string& id, const std::string& type, const std::string& sender,
                               nlohmann::json content, std::int64_t ts = 1000) {
  return {{"event_id", id}, {"type", type}, {"sender", sender}, {"origin_server_ts", ts}, {"content", content}};
}

// The key is written even when stateKey is empty, because in Matrix its presence, not its value,
// makes an event a state event.
inline nlohmann::json rawState(const std::string& id, const std::string& type, const std::string& stateKey,
                               const std::string& sender, nlohmann::json content, std::int64_t ts = 1000) {
  auto e = rawEvent(id, type, sender, std::move(content), ts);
  e["state_key"] = stateKey;
  return e;
}

inline nlohmann::json member(const std::string& id, const std::string& user, const std::string& membership,
                             const std::string& name = "", std::string sender = "") {
  nlohmann::json content = {{"membership", membership}};
  // An empty name leaves displayname out altogether instead of writing an empty string.
  if (!name.empty()) content["displayname"] = name;
  // Without a sender the user acts for themselves, as in a join. An invite or a kick needs the
  // sender passed, since the state key stays the affected user.
  return rawState(id, "m.room.member", user, sender.empty() ? user : sender, content);
}

inline nlohmann::json text(const std::string& id, const std::string& sender, const std::string& body,
                           std::int64_t ts = 1000) {
  return rawEvent(id, "m.room.message", sender, {{"msgtype", "m.text"}, {"body", body}}, ts);
}

inline nlohmann::json edit(const std::string& id, const std::string& sender, const std::string& target,
                           const std::string& body, std::int64_t ts) {
  // For body "hi" the outer body is "* hi", the fallback for clients that ignore edits, and
  // m.new_content holds the plain "hi" that replaces the target's text.
  return rawEvent(id, "m.room.message", sender,
                  {{"msgtype", "m.text"},
                   {"body", "* " + body},
                   {"m.new_content", {{"msgtype", "m.text"}, {"body", body}}},
                   {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", target}}}},
                  ts);
}

inline nlohmann::json reaction(const std::string& id, const std::string& sender, const std::string& target,
                               const std::string& key, std::int64_t ts = 1000) {
  return rawEvent(id, "m.reaction", sender,
                  {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", target}, {"key", key}}}}, ts);
}

inline nlohmann::json reference(const std::string& id, const std::string& sender, const std::string& target,
                                std::int64_t ts = 1000) {
  return rawEvent(id, "m.room.message", sender,
                  {{"msgtype", "fr.levarlette.vote"},
                   {"body", "vote"},
                   {"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", target}}}},
                  ts);
}

inline nlohmann::json redaction(const std::string& id, const std::string& sender, const std::string& target,
                                std::int64_t ts = 1000) {
  auto e = rawEvent(id, "m.room.redaction", sender, {{"redacts", target}}, ts);
  // The target stands both here and in content, since room versions differ on which place holds
  // it.
  e["redacts"] = target;
  return e;
}

// A sync answer with one joined room.
inline nlohmann::json joinedSync(const std::string& next, const std::string& roomId, nlohmann::json room) {
  // The double braces around roomId make it a key of the join object; with single braces the two
  // values would become an array.
  return {{"next_batch", next}, {"rooms", {{"join", {{roomId, std::move(room)}}}}}};
}

}  // namespace brelo::matrix::testing
