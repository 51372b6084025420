#pragma once
// The redaction algorithm of each room version: what an event keeps when it is redacted.
//
//   Json stripped = redactEvent(event, room.roomVersion());
//
// Only the protocol's keys are kept: `unsigned` is dropped too, and each side adds back what it
// needs there (the client its `redacted_because` and transaction id, the server its own
// bookkeeping).

#include <string>
#include <string_view>
#include <vector>

#include "matrix/json_read.h"
#include "matrix/room_version.h"

namespace brelo::matrix {

struct RedactionKeys {
  std::vector<std::string> topLevel;  // event keys kept
  std::vector<std::string> content;   // content keys kept
  bool wholeContent = false;          // the create event of versions 11 and later
  bool thirdPartySigned = false;      // member events keep third_party_invite.signed (11 and later)
};

RedactionKeys redactionKeys(const RoomVersionRules& rules, std::string_view eventType);

template <class Json>
Json redactEvent(const Json& event, std::string_view roomVersion) {
  Json out = Json::object();
  if (!event.is_object()) return out;
  const std::string type = stringAt(event, "type");
  const RedactionKeys keys = redactionKeys(RoomVersionRules::of(roomVersion), type);
  for (const auto& key : keys.topLevel)
    if (const Json* v = memberAt(event, key)) out[key] = *v;
  const Json* content = objectAt(event, "content");
  Json newContent = Json::object();
  if (content) {
    if (keys.wholeContent) {
      newContent = *content;
    } else {
      for (const auto& key : keys.content)
        if (const Json* v = memberAt(*content, key)) newContent[key] = *v;
      if (keys.thirdPartySigned)
        if (const Json* invite = objectAt(*content, "third_party_invite"))
          if (const Json* signedPart = memberAt(*invite, "signed")) {
            Json kept = Json::object();
            kept["signed"] = *signedPart;
            newContent["third_party_invite"] = std::move(kept);
          }
    }
  }
  out["content"] = std::move(newContent);
  return out;
}

}  // namespace brelo::matrix
