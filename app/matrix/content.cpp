#include "matrix/content.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "matrix/api.h"

namespace brelo::matrix {
namespace {

std::string stringAt(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The target's body without its own quoted fallback.
std::string strippedBody(const Event& target) {
  std::string body = target.body();
  if (body.rfind("> <@", 0) != 0) return body;
  std::size_t pos = 0;
  while (pos < body.size() && body.compare(pos, 2, "> ") == 0) {
    auto nl = body.find('\n', pos);
    if (nl == std::string::npos) return std::string();
    pos = nl + 1;
  }
  if (pos < body.size() && body[pos] == '\n') ++pos;
  return body.substr(pos);
}

std::string withoutMxReply(const std::string& html) {
  auto start = html.find("<mx-reply>");
  auto end = html.find("</mx-reply>");
  if (start == std::string::npos || end == std::string::npos || end < start) return html;
  return html.substr(0, start) + html.substr(end + std::string("</mx-reply>").size());
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

}  // namespace

std::string permalink(std::string_view id, std::string_view roomId) {
  std::string link = "https://matrix.to/#/";
  if (!roomId.empty()) link += percentEncode(roomId) + "/";
  return link + percentEncode(id);
}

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

nlohmann::json textContent(std::string_view body) { return {{"msgtype", "m.text"}, {"body", body}}; }

nlohmann::json replyContent(const Event& target, nlohmann::json content, std::string_view myUserId) {
  if (!content.is_object()) content = nlohmann::json::object();
  std::string quoted = strippedBody(target);
  replaceAll(quoted, "@room", "@\u200Broom");
  std::string fallback;
  std::string first = "<" + target.sender() + "> ";
  std::size_t start = 0;
  bool firstLine = true;
  while (true) {
    auto nl = quoted.find('\n', start);
    std::string line = quoted.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!fallback.empty()) fallback += "\n";
    fallback += "> " + (firstLine ? first : std::string()) + line;
    firstLine = false;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string ownBody = stringAt(content, "body");
  std::string ownHtml = stringAt(content, "formatted_body");
  if (ownHtml.empty() || stringAt(content, "format") != "org.matrix.custom.html") ownHtml = htmlEscape(ownBody);
  std::string targetHtml = stringAt(target.content(), "formatted_body");
  if (!targetHtml.empty() && stringAt(target.content(), "format") == "org.matrix.custom.html") {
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
  newContent.erase("m.relates_to");
  nlohmann::json content = newContent;
  content["body"] = "* " + stringAt(newContent, "body");
  if (auto html = stringAt(newContent, "formatted_body"); !html.empty()) content["formatted_body"] = "* " + html;
  content["m.new_content"] = std::move(newContent);
  content["m.relates_to"] = {{"rel_type", "m.replace"}, {"event_id", targetEventId}};
  return content;
}

}  // namespace brelo::matrix
