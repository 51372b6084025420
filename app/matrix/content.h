#pragma once
// Contents the client writes for others: replies with their fallback, replacements (edits),
// and plain text messages. Pure functions.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "matrix/event.h"
#include "matrix/room.h"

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

// The content of text typed by the user, as the text send makes it. A leading command is read:
// "/me " makes an m.emote, "/plain " sends the rest without Markdown, "//" stands for a literal
// "/"; any other text starting with "/" is sent as it stands. The text is rendered as Markdown
// (raw HTML in it is dropped, never passed on) and "format" / "formatted_body" are added only
// when the rendering differs from the plain text.
nlohmann::json typedTextContent(std::string_view text);

// The Markdown rendering of `text` as the HTML of a message ("" when there is no difference
// from the plain text).
std::string markdownHtml(std::string_view text);

// Adds m.mentions for what the body names: "@room" (the whole room) and the room's joined or
// invited members written after "@" by user id or display name (ourselves excepted). Keeps the
// mentions already present.
void addMentions(nlohmann::json& content, const Room& room, std::string_view myUserId);

// The plain text of a message as views show it: for a message formatted as HTML with a
// formatted body, that HTML turned into text (the reply block left out, line breaks and
// paragraphs kept, tags dropped, character references decoded); otherwise the body without its
// reply fallback.
std::string plainText(const Event& event);

// HTML turned into text, as `plainText` does it.
std::string htmlToText(std::string_view html);

// HTML-escaped text with "<br>" for line breaks.
std::string htmlEscape(std::string_view text);

}  // namespace brelo::matrix
