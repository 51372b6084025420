/*
 * Builds the JSON contents of outgoing messages and turns received ones into plain text. Typed
 * text enters at typedTextContent, which reads a leading command and asks markdownHtml for a
 * formatted version; addMentions, replyContent and editContent then each extend such a content.
 * Order matters for addMentions, because it searches the whole body: run after replyContent, it
 * would also find names in the quoted text. In the other direction plainText picks the source and
 * htmlToText strips the markup. The functions keep no state between calls.
 */
#include "matrix/content.h"

#include <glib.h>
#include <algorithm>
#include <cctype>

#include <cmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "matrix/api.h"
#include "matrix/json_read.h"

namespace brelo::matrix {
namespace {

// The target's body without its own quoted fallback.
std::string strippedBody(const Event& target) {
  std::string body = target.body();
  // Only a quote that opens with a user id counts as a reply fallback; a body starting with an
  // ordinary "> hi" is kept whole.
  if (body.rfind("> <@", 0) != 0) return body;
  std::size_t pos = 0;
  while (pos < body.size() && body.compare(pos, 2, "> ") == 0) {
    auto nl = body.find('\n', pos);
    // The last quoted line has no line break after it, so the body was nothing but fallback.
    if (nl == std::string::npos) return std::string();
    pos = nl + 1;
  }
  // One blank line separates the fallback from the message: "> <@a:x> hi\n\nyes" gives "yes".
  // Further blank lines belong to the message.
  if (pos < body.size() && body[pos] == '\n') ++pos;
  return body.substr(pos);
}

// Cuts from the first opening tag to the first closing tag, both included. When either is missing
// or they are in the wrong order, the HTML comes back unchanged.
std::string withoutMxReply(const std::string& html) {
  auto start = html.find("<mx-reply>");
  auto end = html.find("</mx-reply>");
  if (start == std::string::npos || end == std::string::npos || end < start) return html;
  return html.substr(0, start) + html.substr(end + std::string("</mx-reply>").size());
}

// The position moves past each replacement, so inserted text is not searched again. `from` must
// not be empty: an empty needle matches at each position and the loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

}  // namespace

// With a room the link reads room, slash, id, as an event needs; without one the id stands alone,
// as for a user.
std::string permalink(std::string_view id, std::string_view roomId) {
  std::string link = "https://matrix.to/#/";
  if (!roomId.empty()) link += percentEncode(roomId) + "/";
  return link + percentEncode(id);
}

// Both kinds of quotes are escaped too, so the result also fits inside an attribute value. Bytes
// of multi-byte UTF-8 characters pass through untouched.
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\n': out += "<br>"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

void appendUtf8(std::string& out, unsigned long cp) {
  // Zero, surrogates and values past the Unicode range have no valid UTF-8 form here and become
  // U+FFFD, the replacement character.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  char buf[6];
  out.append(buf, g_unichar_to_utf8(static_cast<gunichar>(cp), buf));
}

// Decodes the character reference at `pos` ("&…;"); answers how many bytes it used (0: none).
std::size_t decodeReference(std::string_view s, std::size_t pos, std::string& out) {
  auto semi = s.find(';', pos);
  // The limit of 10 just fits the longest numeric form accepted below, "&#x" with seven digits. It
  // also keeps a lone "&" from pairing with a semicolon far away in the text.
  if (semi == std::string_view::npos || semi - pos > 10) return 0;
  std::string_view name = s.substr(pos + 1, semi - pos - 1);
  static const std::pair<const char*, const char*> named[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\u00A0"}};
  for (const auto& [n, v] : named)
    if (name == n) {
      out += v;
      return semi - pos + 1;
    }
  if (name.size() >= 2 && name[0] == '#') {
    bool hex = name[1] == 'x' || name[1] == 'X';
    std::string digits(name.substr(hex ? 2 : 1));
    // Seven digits at most keep std::stoul from overflowing: even hex FFFFFFF is 268435455. With
    // the digit check below, it cannot throw on the input.
    if (digits.empty() || digits.size() > 7) return 0;
    for (char ch : digits)
      if (!(hex ? std::isxdigit(static_cast<unsigned char>(ch)) : std::isdigit(static_cast<unsigned char>(ch))))
        return 0;
    appendUtf8(out, std::stoul(digits, nullptr, hex ? 16 : 10));
    return semi - pos + 1;
  }
  return 0;
}

}  // namespace

// Works in one pass: each tag is replaced by the line breaks it stands for or by nothing, each
// character reference is decoded, and the rest is copied. Decoded text goes straight to the
// output, so "&lt;b&gt;" ends as "<b>" and is not read as a tag.
std::string htmlToText(std::string_view html) {
  std::string text = withoutMxReply(std::string(html));
  std::string_view s = text;
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '<') {
      auto close = s.find('>', i);
      // A "<" that is never closed ends the text; what follows it is dropped.
      if (close == std::string_view::npos) break;
      std::string tag;
      // Reads the lower-cased name only and stops at the first other character, so attributes do
      // not matter: "<BR />" gives "br" and "<p class=...>" gives "p".
      for (std::size_t j = i + 1; j < close && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '/'); ++j)
        tag += static_cast<char>(std::tolower(static_cast<unsigned char>(s[j])));
      if (tag == "br" || tag == "br/") out += '\n';
      else if (tag == "/p" || tag == "/div" || tag == "/blockquote" || tag == "/pre" || tag == "/h1" ||
               tag == "/h2" || tag == "/h3" || tag == "/h4" || tag == "/h5" || tag == "/h6")
        out += "\n\n";
      else if (tag == "li") out += "- ";
      else if (tag == "/li") out += '\n';
      i = close + 1;
    } else if (s[i] == '&') {
      std::size_t used = decodeReference(s, i, out);
      // Not a reference that is known here, so the "&" is ordinary text, as in "a & b". Stepping
      // one byte keeps the loop moving.
      if (used == 0) {
        out += '&';
        ++i;
      } else {
        i += used;
      }
    } else {
      out += s[i++];
    }
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string plainText(const Event& event) {
  const auto& content = event.content();
  if (stringAt(content, "format") == "org.matrix.custom.html") {
    std::string html = stringAt(content, "formatted_body");
    // An HTML format with an empty or missing formatted body falls through to the plain body.
    if (!html.empty()) return htmlToText(html);
  }
  return event.bodyWithoutReplyFallback();
}

nlohmann::json textContent(std::string_view body) { return {{"msgtype", "m.text"}, {"body", body}}; }

std::string markdownHtml(std::string_view text) {
  cmark_node* doc = cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT);
  if (!doc) return {};
  // HTML typed by the user is text, never markup: each raw HTML node becomes the text it was.
  std::vector<cmark_node*> raw;
  // The nodes are only collected during the walk and replaced afterwards, because changing the
  // tree under a cmark iterator would invalidate it.
  cmark_iter* iter = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    if (ev == CMARK_EVENT_ENTER &&
        (cmark_node_get_type(node) == CMARK_NODE_HTML_INLINE || cmark_node_get_type(node) == CMARK_NODE_HTML_BLOCK))
      raw.push_back(node);
  }
  cmark_iter_free(iter);
  for (cmark_node* node : raw) {
    // The literal belongs to the node, which is freed below, so it is copied first; a null literal
    // counts as empty.
    std::string literal = cmark_node_get_literal(node) ? cmark_node_get_literal(node) : "";
    bool block = cmark_node_get_type(node) == CMARK_NODE_HTML_BLOCK;
    while (block && !literal.empty() && literal.back() == '\n') literal.pop_back();
    cmark_node* textNode = nullptr;
    if (block) {
      // A block keeps its lines: text runs joined by line breaks, in a paragraph of its own.
      textNode = cmark_node_new(CMARK_NODE_PARAGRAPH);
      std::size_t start = 0;
      // Runs once per line, and an empty literal still gives one run: "<b>\nhi" becomes text
      // "<b>", a line break, text "hi".
      while (true) {
        auto nl = literal.find('\n', start);
        cmark_node* run = cmark_node_new(CMARK_NODE_TEXT);
        cmark_node_set_literal(run, literal.substr(start, nl == std::string::npos ? nl : nl - start).c_str());
        cmark_node_append_child(textNode, run);
        if (nl == std::string::npos) break;
        cmark_node_append_child(textNode, cmark_node_new(CMARK_NODE_LINEBREAK));
        start = nl + 1;
      }
    } else {
      textNode = cmark_node_new(CMARK_NODE_TEXT);
      cmark_node_set_literal(textNode, literal.c_str());
    }
    // Replacing only unlinks the old node from the tree, so it has to be freed separately.
    cmark_node_replace(node, textNode);
    cmark_node_free(node);
  }
  // Safe mode also drops dangerous links; hard breaks keep the typed line breaks.
  char* rendered = cmark_render_html(doc, CMARK_OPT_SAFE | CMARK_OPT_HARDBREAKS);
  cmark_node_free(doc);
  if (!rendered) return {};
  std::string html(rendered);
  // The rendered string is allocated by cmark and owned by the caller.
  std::free(rendered);
  while (!html.empty() && html.back() == '\n') html.pop_back();
  // One paragraph is the message itself, not a paragraph of it.
  if (html.rfind("<p>", 0) == 0 && html.size() >= 7 && html.compare(html.size() - 4, 4, "</p>") == 0 &&
      html.find("<p>", 3) == std::string::npos)
    html = html.substr(3, html.size() - 7);
  // What the plain text would look like in HTML: when the rendering says no more, there is no
  // formatting to send.
  std::string plain;
  // This has to match cmark's own output byte for byte, so htmlEscape cannot stand in: it escapes
  // "'" and writes "<br>" where cmark leaves the one alone and writes "<br />\n". With "a\nb" both
  // sides are "a<br />\nb", and the answer is empty.
  for (char ch : text) {
    switch (ch) {
      case '&': plain += "&amp;"; break;
      case '<': plain += "&lt;"; break;
      case '>': plain += "&gt;"; break;
      case '"': plain += "&quot;"; break;
      case '\n': plain += "<br />\n"; break;
      default: plain += ch;
    }
  }
  return html == plain ? std::string() : html;
}

nlohmann::json typedTextContent(std::string_view text) {
  std::string msgtype = "m.text";
  bool markdown = true;
  // The space is part of the prefix, so a bare "/me" or a word like "/means" is sent as typed.
  // "/me waves" becomes an emote with the body "waves".
  if (text.rfind("/me ", 0) == 0) {
    msgtype = "m.emote";
    text.remove_prefix(4);
  } else if (text.rfind("/plain ", 0) == 0) {
    markdown = false;
    text.remove_prefix(7);
  } else if (text.rfind("//", 0) == 0) {
    // Drops one slash of the two: "//me hi" is sent as the text "/me hi".
    text.remove_prefix(1);
  }
  nlohmann::json content = {{"msgtype", msgtype}, {"body", text}};
  if (markdown) {
    std::string html = markdownHtml(text);
    if (!html.empty()) {
      content["format"] = "org.matrix.custom.html";
      content["formatted_body"] = html;
    }
  }
  return content;
}

void addMentions(nlohmann::json& content, const Room& room, std::string_view myUserId) {
  std::string body = stringAt(content, "body");
  std::vector<std::string> found;
  bool everyone = false;
  auto mentioned = [&](const std::string& name) {
    // An empty name would become the needle "@" and match any at sign in the body.
    if (name.empty()) return false;
    // A user id already starts with "@" and is searched as it stands; the display name "Ann" is
    // searched as "@Ann".
    std::string needle = name[0] == '@' ? name : "@" + name;
    return body.find(needle) != std::string::npos;
  };
  for (std::size_t pos = body.find("@room"); pos != std::string::npos; pos = body.find("@room", pos + 1)) {
    // The next character decides whether the word ends here: "@room!" counts, "@rooms" and
    // "@room:server" do not. The end of the body counts as a space.
    char next = pos + 5 < body.size() ? body[pos + 5] : ' ';
    if (!std::isalnum(static_cast<unsigned char>(next)) && next != '_' && next != ':') everyone = true;
  }
  for (const auto& member : room.members({Membership::Join, Membership::Invite})) {
    if (member == myUserId) continue;
    if (mentioned(member) || mentioned(room.userDisplayName(member))) found.push_back(member);
  }
  // Leaves before the lookup below, which would create m.mentions even when nobody is named.
  if (found.empty() && !everyone) return;
  auto& mentions = content["m.mentions"];
  if (!mentions.is_object()) mentions = nlohmann::json::object();
  auto& ids = mentions["user_ids"];
  if (!ids.is_array()) ids = nlohmann::json::array();
  for (const auto& id : found)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  if (everyone) mentions["room"] = true;
}

nlohmann::json replyContent(const Event& target, nlohmann::json content, std::string_view myUserId) {
  if (!content.is_object()) content = nlohmann::json::object();
  std::string quoted = strippedBody(target);
  // A zero-width space after the "@" keeps the quote from containing the literal word, so quoting
  // it does not call the whole room again.
  replaceAll(quoted, "@room", "@\u200Broom");
  std::string fallback;
  std::string first = "<" + target.sender() + "> ";
  std::size_t start = 0;
  bool firstLine = true;
  // Prefixes each quoted line, the first also with the sender: "a\nb" from @x:y becomes "> <@x:y>
  // a\n> b". An empty quote still gives one line.
  while (true) {
    auto nl = quoted.find('\n', start);
    std::string line = quoted.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!fallback.empty()) fallback += "\n";
    fallback += "> " + (firstLine ? first : std::string()) + line;
    firstLine = false;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // Both own parts are read before the content is overwritten below.
  std::string ownBody = stringAt(content, "body");
  std::string ownHtml = stringAt(content, "formatted_body");
  // The reply is sent as HTML in any case, so a content without usable HTML gets its escaped plain
  // body instead.
  if (ownHtml.empty() || stringAt(content, "format") != "org.matrix.custom.html") ownHtml = htmlEscape(ownBody);
  std::string targetHtml = stringAt(target.content(), "formatted_body");
  if (!targetHtml.empty() && stringAt(target.content(), "format") == "org.matrix.custom.html") {
    // The target's own reply block is removed, so quotes do not nest with each further reply.
    targetHtml = withoutMxReply(targetHtml);
  } else {
    targetHtml = htmlEscape(quoted);
  }
  content["body"] = fallback + "\n\n" + ownBody;
  content["format"] = "org.matrix.custom.html";
  content["formatted_body"] = "<mx-reply><blockquote><a href=\"" + permalink(target.eventId(), target.roomId()) +
                              "\">In reply to</a> <a href=\"" + permalink(target.sender()) + "\">" +
                              htmlEscape(target.sender()) + "</a><br>" + targetHtml + "</blockquote></mx-reply>" +
                              ownHtml;
  // An existing relation object is extended rather than replaced, so its other fields survive.
  auto& rel = content["m.relates_to"];
  if (!rel.is_object()) rel = nlohmann::json::object();
  rel["m.in_reply_to"] = {{"event_id", target.eventId()}};
  if (!target.sender().empty() && target.sender() != myUserId) {
    auto& mentions = content["m.mentions"];
    if (!mentions.is_object()) mentions = nlohmann::json::object();
    auto& ids = mentions["user_ids"];
    if (!ids.is_array()) ids = nlohmann::json::array();
    if (std::find(ids.begin(), ids.end(), target.sender()) == ids.end()) ids.push_back(target.sender());
  }
  return content;
}

nlohmann::json editContent(std::string_view targetEventId, nlohmann::json newContent) {
  if (!newContent.is_object()) newContent = nlohmann::json::object();
  // The new content must not carry a relation of its own; the only one is the m.replace set on the
  // outer content.
  newContent.erase("m.relates_to");
  // The outer copy keeps the message type, mentions and other fields as the fallback, so whatever
  // is added before this call ends up in both places. Only the outer bodies get the star.
  nlohmann::json content = newContent;
  content["body"] = "* " + stringAt(newContent, "body");
  if (auto html = stringAt(newContent, "formatted_body"); !html.empty()) content["formatted_body"] = "* " + html;
  content["m.new_content"] = std::move(newContent);
  content["m.relates_to"] = {{"rel_type", "m.replace"}, {"event_id", targetEventId}};
  return content;
}

}  // namespace brelo::matrix
