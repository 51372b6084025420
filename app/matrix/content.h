#pragma once
// Contents the client writes for others: replies with their fallback, replacements (edits),
// and plain text messages. Pure functions.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "matrix/event.h"

namespace brelo::matrix {

// "https://matrix.to/#/" + the id, percent-encoded.
std::string permalink(std::string_view id, std::string_view roomId = {});

// {"msgtype": "m.text", "body": body}.
nlohmann::json textContent(std::string_view body);

// Makes `content` a reply to `target`: the quoted fallback before the body and the formatted
// body, the in-reply-to relation, and the target's sender among the mentions (unless it is us).
nlohmann::json replyContent(const Event& target, nlohmann::json content, std::string_view myUserId);

// Wraps `newContent` as a replacement of `targetEventId`: "* " before the body (and the
// formatted body), the new content under m.new_content, and the m.replace relation.
nlohmann::json editContent(std::string_view targetEventId, nlohmann::json newContent);

// HTML-escaped text with "<br>" for line breaks.
std::string htmlEscape(std::string_view text);

}  // namespace brelo::matrix
