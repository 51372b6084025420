#pragma once
// The rules of message edits (m.replace): which replacement is valid, and which of several is the
// latest. For encrypted events both run on the decrypted events.

#include <cstdint>
#include <string>

#include "matrix/json_read.h"

namespace brelo::matrix {

// Whether `replacement` validly replaces `original`: it relates to it with m.replace; same room
// (when both events name it), same sender, same type; neither is a state event; the original is
// not itself an edit; the replacement carries an `m.new_content` object.
template <class Json>
bool isValidReplacement(const Json& original, const Json& replacement) {
  const Json* content = objectAt(replacement, "content");
  const Json* relation = content ? objectAt(*content, "m.relates_to") : nullptr;
  if (!relation || stringAt(*relation, "rel_type") != "m.replace") return false;
  const std::string* originalId = stringPtrAt(original, "event_id");
  if (!originalId || stringAt(*relation, "event_id") != *originalId) return false;
  const std::string* roomA = stringPtrAt(original, "room_id");
  const std::string* roomB = stringPtrAt(replacement, "room_id");
  if (roomA && roomB && *roomA != *roomB) return false;
  const std::string* senderA = stringPtrAt(original, "sender");
  const std::string* senderB = stringPtrAt(replacement, "sender");
  if (!senderA || !senderB || *senderA != *senderB) return false;
  const std::string* typeA = stringPtrAt(original, "type");
  const std::string* typeB = stringPtrAt(replacement, "type");
  if (!typeA || !typeB || *typeA != *typeB) return false;
  if (memberAt(original, "state_key") || memberAt(replacement, "state_key")) return false;
  const Json* originalContent = objectAt(original, "content");
  const Json* originalRelation = originalContent ? objectAt(*originalContent, "m.relates_to") : nullptr;
  if (originalRelation && stringAt(*originalRelation, "rel_type") == "m.replace") return false;
  return objectAt(*content, "m.new_content") != nullptr;
}

// Whether the replacement (tsA, idA) is more recent than (tsB, idB): the later time, and on the
// same time the lexicographically larger event id.
inline bool isNewerReplacement(std::int64_t tsA, const std::string& idA, std::int64_t tsB, const std::string& idB) {
  return tsA != tsB ? tsA > tsB : idA > idB;
}

}  // namespace brelo::matrix
