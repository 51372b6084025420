#pragma once
// Small builders of events for the shared tools' tests.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "l10n/langue.h"
#include "matrix/event.h"

namespace brelo::tools::testing {

using nlohmann::json;

inline matrix::Event event(const std::string& id, const std::string& type, const std::string& sender, json content,
                           std::int64_t ts = 1000) {
  json raw = {{"event_id", id}, {"type", type}, {"sender", sender}, {"origin_server_ts", ts}, {"content", content}};
  return *matrix::Event::parse(raw, "!room:test");
}

// An m.room.message whose content is `content`.
inline matrix::Event message(const std::string& id, const std::string& sender, json content, std::int64_t ts = 1000) {
  return event(id, "m.room.message", sender, std::move(content), ts);
}

// An action event of `type` pointing to `target`, with the other keys of `content`.
inline matrix::Event action(const std::string& id, const std::string& type, const std::string& sender,
                            const std::string& target, json content, std::int64_t ts) {
  content["m.relates_to"] = {{"rel_type", "m.reference"}, {"event_id", target}};
  return event(id, type, sender, std::move(content), ts);
}

inline matrix::Event redacted(const matrix::Event& e) {
  auto redaction = event("$redaction-" + e.eventId(), "m.room.redaction", e.sender(), json::object(), 99999);
  return e.redactedBy(redaction);
}

// The events in a few orders drawn from a fixed seed (the given order first), for the checks
// that a fold does not depend on the order in which events arrived.
inline std::vector<std::vector<matrix::Event>> shuffles(const std::vector<matrix::Event>& events, int count = 12,
                                                        unsigned seed = 7) {
  std::vector<std::vector<matrix::Event>> out{events};
  std::mt19937 random(seed);
  for (int i = 1; i < count; ++i) {
    auto copy = events;
    std::shuffle(copy.begin(), copy.end(), random);
    out.push_back(std::move(copy));
  }
  auto reversed = events;
  std::reverse(reversed.begin(), reversed.end());
  out.push_back(std::move(reversed));
  return out;
}

// Switches the language for one test and back.
class LanguageScope {
 public:
  explicit LanguageScope(const char* code) : _previous(Langue::current().value()) { Langue::current().set(code); }
  ~LanguageScope() { Langue::current().set(_previous); }

 private:
  std::string _previous;
};

}  // namespace brelo::tools::testing
