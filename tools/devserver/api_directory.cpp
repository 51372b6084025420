// The user directory: users that the requester may see, found by a part of their id or name.
#include <glib.h>

#include <algorithm>
#include <string>
#include <set>
#include <tuple>
#include <vector>

#include "api.h"
#include "homeserver.h"
#include "matrix/json_read.h"

namespace brelo::devserver {

namespace {

constexpr std::int64_t kDefaultLimit = 10;
constexpr std::int64_t kMaxLimit = 100;

std::string folded(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* f = g_utf8_casefold(text.data(), static_cast<gssize>(text.size()));
  std::string out(f);
  g_free(f);
  return out;
}

// 0: the term starts the local part or a word of the name; 1: found elsewhere; -1: not found.
int rank(const std::string& term, const std::string& userId, const std::string& name) {
  // The local part only: every id of the server ends with its name.
  const std::string id = folded(userId.substr(0, userId.find(':')));
  const std::string display = folded(name);
  if (id.compare(1, term.size(), term) == 0) return 0;
  for (std::size_t at = display.find(term); at != std::string::npos; at = display.find(term, at + 1))
    if (at == 0 || display[at - 1] == ' ') return 0;
  if (id.find(term) != std::string::npos || display.find(term) != std::string::npos) return 1;
  return -1;
}

}  // namespace

void addDirectoryRoutes(Router& router, Homeserver& hs) {
  router.add("POST", "user_directory/search", [&hs](Request& request) {
    const Json& body = request.json();
    if (!body.contains("search_term")) fail(400, "M_MISSING_PARAM", "Missing search_term");
    if (!body["search_term"].is_string()) fail(400, "M_INVALID_PARAM", "search_term must be text");
    std::int64_t limit = kDefaultLimit;
    if (body.contains("limit")) {
      auto given = matrix::optionalIntAt(body, "limit");
      if (!given) fail(400, "M_INVALID_PARAM", "limit must be an integer");
      limit = std::clamp<std::int64_t>(*given, 0, kMaxLimit);
    }
    const std::string term = folded(body["search_term"].get<std::string>());
    const std::string& me = request.user->id;

    // Visible: members of the rooms the requester is in, and of public or world-readable rooms.
    std::set<std::string> visible;
    for (const auto& [id, room] : hs.rooms) {
      const Json* rules = room.stateContent("m.room.join_rules");
      const Json* history = room.stateContent("m.room.history_visibility");
      const bool open = (rules && matrix::stringAt(*rules, "join_rule") == "public") ||
                        (history && matrix::stringAt(*history, "history_visibility") == "world_readable");
      if (!open && room.membership(me) != "join") continue;
      for (const auto& member : room.membersWith("join")) visible.insert(member);
    }

    std::vector<std::tuple<int, bool, std::string>> found;  // rank, no profile, user id
    for (const auto& userId : visible) {
      const User* user = hs.findUser(userId);
      if (!user) continue;
      int r = rank(term, userId, user->displayName);
      if (r < 0) continue;
      found.emplace_back(r, user->displayName.empty() && user->avatarUrl.empty(), userId);
    }
    std::sort(found.begin(), found.end());
    Json results = Json::array();
    for (std::size_t i = 0; i < found.size() && static_cast<std::int64_t>(i) < limit; ++i) {
      const User* user = hs.findUser(std::get<2>(found[i]));
      Json entry = {{"user_id", user->id}};
      if (!user->displayName.empty()) entry["display_name"] = user->displayName;
      if (!user->avatarUrl.empty()) entry["avatar_url"] = user->avatarUrl;
      results.push_back(std::move(entry));
    }
    Response r;
    r.json = {{"results", std::move(results)}, {"limited", static_cast<std::int64_t>(found.size()) > limit}};
    return r;
  });
}

}  // namespace brelo::devserver
