#pragma once
// The pure rules of the composer: trimming, the "@" word being typed, the members it offers,
// the inserted mention, and the content of a message that carries mentions. No widget, no
// client: every rule here is a function of its inputs.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brelo {

// A member offered in the mention suggestions.
struct ComposerMember {
  std::string userId;
  std::string displayName;
  std::string avatarUrl;  // mxc:// or ""
  bool operator==(const ComposerMember&) const = default;
};

// The mention table: the inserted text ("@" + display name) → the member's user id, in
// insertion order; a later insertion of the same text replaces the id in place.
using MentionTable = std::vector<std::pair<std::string, std::string>>;

// `text` without the white space (Unicode white space included) at both ends.
std::string trimmedText(std::string_view text);

// The word typed after "@" right before the cursor: `textBeforeCursor` must end with "@" and
// characters that are neither white space nor "@", the "@" standing at the start or after white
// space. The word may be empty (just "@" typed). None otherwise.
std::optional<std::string> mentionQueryOf(std::string_view textBeforeCursor);

// The members whose display name, lower-cased, contains the query, lower-cased; in the order
// of `members`, at most five.
std::vector<ComposerMember> mentionSuggestions(const std::vector<ComposerMember>& members, std::string_view query);

// The text after a mention is inserted for the cursor at byte `cursor`: the last "@" before the
// cursor and what follows it up to the cursor are replaced by "@" + name and one blank.
struct InsertedMention {
  std::string text;
  std::size_t cursor = 0;  // right after the blank
  std::string mention;     // "@" + display name
};
std::optional<InsertedMention> insertMention(std::string_view text, std::size_t cursor, std::string_view displayName);

// Records `mention` → `userId` in the table (replacing the id of an equal mention in place).
void recordMention(MentionTable& table, std::string mention, std::string userId);

// The entries of the table whose mention text occurs in `text`, in table order.
MentionTable mentionsIn(const MentionTable& table, std::string_view text);

// The address a mention links to: the permalink service's address, "#/" and the user id. An id
// with characters outside the user-id grammar (quotes, brackets of markup, spaces…) is
// percent-encoded, so that nothing in it can leave the link's attribute.
std::string mentionLink(std::string_view userId);

// The content of a message with mentions: the text as the body, and as the formatted body the
// text escaped for HTML by the Matrix layer (& < > " ') with each mention made a link to its user and each line break
// a "<br>"; "m.mentions" lists the distinct user ids in first-seen order. The text is never
// read as markup, and one pass over it places the links, so a mention inside another's link
// (a name that is part of another, or of an address) cannot break the markup.
nlohmann::json mentionContent(std::string_view text, const MentionTable& names);

}  // namespace brelo
