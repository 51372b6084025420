/*
 * Turns what is typed in the composer into a trimmed string, a mention query, an edited text or a
 * JSON message body. Typing goes from mentionQueryOf to mentionSuggestions, and a chosen name goes
 * through insertMention and recordMention into a table of mention text and user id. For sending,
 * mentionsIn narrows that table to the text, and mentionContent builds the plain and HTML bodies
 * from it. No state is kept between calls, and offsets are bytes of UTF-8, not characters.
 */
#include "screens/chat/composer_text.h"

#include <glib.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "matrix/content.h"
#include "matrix/percent_encoding.h"

namespace brelo {
namespace {

// The code point that starts at byte `pos` of valid or invalid UTF-8 (an invalid byte reads as
// itself, so that it is never taken for white space).
gunichar charAt(std::string_view text, std::size_t pos, std::size_t* length) {
  gunichar c = g_utf8_get_char_validated(text.data() + pos, static_cast<gssize>(text.size() - pos));
  // -1 stands for an invalid sequence and -2 for one cut short by the end. Stepping a single byte
  // keeps the callers' loops moving forward over damaged text.
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
    *length = 1;
    return 0xFFFD;
  }
  *length = static_cast<std::size_t>(g_utf8_next_char(text.data() + pos) - (text.data() + pos));
  return c;
}

// GLib does not count U+FEFF, the zero-width no-break space, as white space, so it is tested
// apart.
bool isSpace(gunichar c) { return g_unichar_isspace(c) || c == 0xFEFF; }

std::string lowered(std::string_view text) {
  std::string valid(text);
  // g_utf8_strdown needs valid UTF-8, so invalid bytes become U+FFFD first.
  if (!g_utf8_validate(valid.data(), static_cast<gssize>(valid.size()), nullptr)) {
    gchar* fixed = g_utf8_make_valid(valid.data(), static_cast<gssize>(valid.size()));
    valid = fixed;
    g_free(fixed);
  }
  gchar* down = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(down);
  g_free(down);
  return out;
}

// The Matrix layer's one escaping of text for HTML (& < > " ' and line breaks as "<br>").
void appendEscaped(std::string& out, std::string_view text) { out += matrix::htmlEscape(text); }

}  // namespace

std::string trimmedText(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t len = 0;
    if (!isSpace(charAt(text, start, &len))) break;
    start += len;
  }
  // `end` moves just past each code point that is not white space, so inner blanks stay: " a b "
  // gives start 1 and end 4, hence "a b". Text that is all white space leaves both at its size and
  // yields "".
  std::size_t end = start;
  for (std::size_t pos = start; pos < text.size();) {
    std::size_t len = 0;
    gunichar c = charAt(text, pos, &len);
    pos += len;
    if (!isSpace(c)) end = pos;
  }
  return std::string(text.substr(start, end - start));
}

std::optional<std::string> mentionQueryOf(std::string_view before) {
  // Walk the code points, remembering where the last "@" preceded by the start or white space
  // is, and forget it at any white space or "@" after it.
  std::optional<std::size_t> word;  // byte just after the "@"
  bool atStartOrSpace = true;
  for (std::size_t pos = 0; pos < before.size();) {
    std::size_t len = 0;
    gunichar c = charAt(before, pos, &len);
    if (c == '@') {
      // "hi @al" sets 4 and leaves "al" as the query. In "a@b" the "@" follows a letter, and in
      // "@a@b" the second one does, so both give none.
      word = atStartOrSpace ? std::optional<std::size_t>(pos + len) : std::nullopt;
      atStartOrSpace = false;
    } else if (isSpace(c)) {
      word.reset();
      atStartOrSpace = true;
    } else {
      atStartOrSpace = false;
    }
    pos += len;
  }
  if (!word) return std::nullopt;
  return std::string(before.substr(*word));
}

std::vector<ComposerMember> mentionSuggestions(const std::vector<ComposerMember>& members, std::string_view query) {
  std::vector<ComposerMember> out;
  // An empty query is found in every name, so a bare "@" offers the first five members.
  std::string needle = lowered(query);
  for (const auto& member : members) {
    if (out.size() == 5) break;
    if (lowered(member.displayName).find(needle) != std::string::npos) out.push_back(member);
  }
  return out;
}

std::optional<InsertedMention> insertMention(std::string_view text, std::size_t cursor, std::string_view displayName) {
  if (cursor > text.size()) return std::nullopt;
  // "@" is ASCII and never occurs inside a multi-byte UTF-8 character, so a byte search is enough.
  auto at = text.substr(0, cursor).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  InsertedMention out;
  out.mention = "@" + std::string(displayName);
  out.text = std::string(text.substr(0, at)) + out.mention + " " + std::string(text.substr(cursor));
  // With "hi @al", cursor 6 and the name "Alba", `at` is 3 and the mention 5 bytes long: the text
  // becomes "hi @Alba " and the cursor 3 + 5 + 1 = 9.
  out.cursor = at + out.mention.size() + 1;
  return out;
}

void recordMention(MentionTable& table, std::string mention, std::string userId) {
  for (auto& entry : table)
    if (entry.first == mention) {
      entry.second = std::move(userId);
      return;
    }
  table.emplace_back(std::move(mention), std::move(userId));
}

MentionTable mentionsIn(const MentionTable& table, std::string_view text) {
  MentionTable out;
  for (const auto& entry : table)
    if (!entry.first.empty() && text.find(entry.first) != std::string_view::npos) out.push_back(entry);
  return out;
}

std::string mentionLink(std::string_view userId) {
  // One byte outside the list, which includes any byte of a non-ASCII character, sends the whole
  // id through percentEncode; so does an empty id.
  bool plain = !userId.empty();
  for (char c : userId) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("._=-/+:@[]").find(c) != std::string_view::npos;
    if (!ok) plain = false;
  }
  return "https://matrix.to/#/" + (plain ? std::string(userId) : matrix::percentEncode(userId));
}

nlohmann::json mentionContent(std::string_view text, const MentionTable& names) {
  std::string html;
  std::vector<std::string> ids;
  // The ids come from the whole table, not from the matches made below, so `names` should already
  // be narrowed to the text.
  for (const auto& [name, id] : names)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  std::size_t run = 0;  // the start of the text not written yet
  for (std::size_t pos = 0; pos < text.size();) {
    const std::pair<std::string, std::string>* found = nullptr;
    if (text[pos] == '@')
      for (const auto& entry : names)
        if (!entry.first.empty() && text.compare(pos, entry.first.size(), entry.first) == 0) {
          found = &entry;
          break;
        }
    if (!found) {
      ++pos;
      continue;
    }
    // Text before the mention is written first, then the link. For "hi @Al!" that is "hi ", the
    // link for "@Al", and `run` at 6, which leaves "!" for the call after the loop.
    appendEscaped(html, text.substr(run, pos - run));
    html += "<a href=\"";
    appendEscaped(html, mentionLink(found->second));
    html += "\">";
    appendEscaped(html, found->first);
    html += "</a>";
    pos += found->first.size();
    run = pos;
  }
  appendEscaped(html, text.substr(run));
  nlohmann::json content = nlohmann::json::object();
  content["msgtype"] = "m.text";
  content["body"] = text;
  content["format"] = "org.matrix.custom.html";
  content["formatted_body"] = html;
  // The double braces make an object with one key; without mentions its value is an empty array.
  content["m.mentions"] = {{"user_ids", ids}};
  return content;
}

}  // namespace brelo
