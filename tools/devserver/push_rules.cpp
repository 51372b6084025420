#include "push_rules.h"

#include <algorithm>
#include <cctype>

namespace brelo::devserver {

namespace {

Json rule(const std::string& id, Json conditions, Json actions) {
  return {{"rule_id", id}, {"default", true}, {"enabled", true}, {"conditions", std::move(conditions)},
          {"actions", std::move(actions)}};
}

Json match(const std::string& key, const std::string& pattern) {
  return {{"kind", "event_match"}, {"key", key}, {"pattern", pattern}};
}

const Json kSound = {{"set_tweak", "sound"}, {"value", "default"}};
const Json kHighlight = {{"set_tweak", "highlight"}};

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A property of the event by its dotted path ("content.m\.mentions.user_ids"); null when absent.
const Json* property(const Json& event, const std::string& path) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\' && i + 1 < path.size()) {
      parts.back().push_back(path[++i]);
    } else if (path[i] == '.') {
      parts.emplace_back();
    } else {
      parts.back().push_back(path[i]);
    }
  }
  const Json* node = &event;
  for (const auto& part : parts) {
    if (!node->is_object() || !node->contains(part)) return nullptr;
    node = &(*node)[part];
  }
  return node;
}

bool isScalar(const Json& value) {
  return value.is_string() || value.is_number_integer() || value.is_boolean() || value.is_null();
}

bool memberCountMatches(const std::string& condition, std::int64_t count) {
  std::size_t i = 0;
  std::string op;
  while (i < condition.size() && (condition[i] == '=' || condition[i] == '<' || condition[i] == '>')) op += condition[i++];
  std::int64_t number = 0;
  try {
    std::size_t used = 0;
    number = std::stoll(condition.substr(i), &used);
    if (used != condition.size() - i) return false;
  } catch (const std::exception&) {
    return false;
  }
  if (op.empty() || op == "==") return count == number;
  if (op == "<") return count < number;
  if (op == ">") return count > number;
  if (op == "<=") return count <= number;
  if (op == ">=") return count >= number;
  return false;
}

}  // namespace

bool globMatches(const std::string& pattern, const std::string& value) {
  // Classic two-pointer glob with backtracking to the last star.
  std::size_t p = 0, v = 0, star = std::string::npos, mark = 0;
  while (v < value.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(value[v]))) {
      ++p;
      ++v;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = v;
    } else if (star != std::string::npos) {
      p = star + 1;
      v = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool globMatchesWords(const std::string& pattern, const std::string& body) {
  // The substring starts at the start of the value or after a non-word character, and ends at the
  // end of the value or before one.
  for (std::size_t start = 0; start <= body.size(); ++start) {
    if (start > 0 && isWordChar(body[start - 1])) continue;
    for (std::size_t end = start; end <= body.size(); ++end) {
      if (end < body.size() && isWordChar(body[end])) continue;
      if (globMatches(pattern, body.substr(start, end - start))) return true;
    }
  }
  return false;
}

Json defaultPushRules(const std::string& userId) {
  const Json notifySound = Json::array({"notify", kSound});
  return {
      {"override",
       Json::array({
           {{"rule_id", ".m.rule.master"}, {"default", true}, {"enabled", false}, {"conditions", Json::array()},
            {"actions", Json::array()}},
           rule(".m.rule.suppress_notices", Json::array({match("content.msgtype", "m.notice")}), Json::array()),
           rule(".m.rule.invite_for_me",
                Json::array({match("type", "m.room.member"), match("content.membership", "invite"),
                             match("state_key", userId)}),
                notifySound),
           rule(".m.rule.member_event", Json::array({match("type", "m.room.member")}), Json::array()),
           rule(".m.rule.is_user_mention",
                Json::array({{{"kind", "event_property_contains"}, {"key", "content.m\\.mentions.user_ids"},
                              {"value", userId}}}),
                Json::array({"notify", kSound, kHighlight})),
           rule(".m.rule.is_room_mention",
                Json::array({{{"kind", "event_property_is"}, {"key", "content.m\\.mentions.room"}, {"value", true}},
                             {{"kind", "sender_notification_permission"}, {"key", "room"}}}),
                Json::array({"notify", kHighlight})),
           rule(".m.rule.tombstone", Json::array({match("type", "m.room.tombstone"), match("state_key", "")}),
                Json::array({"notify", kHighlight})),
           rule(".m.rule.reaction", Json::array({match("type", "m.reaction")}), Json::array()),
           rule(".m.rule.room.server_acl", Json::array({match("type", "m.room.server_acl"), match("state_key", "")}),
                Json::array()),
           rule(".m.rule.suppress_edits",
                Json::array({{{"kind", "event_property_is"}, {"key", "content.m\\.relates_to.rel_type"},
                              {"value", "m.replace"}}}),
                Json::array()),
       })},
      {"content", Json::array()},
      {"room", Json::array()},
      {"sender", Json::array()},
      {"underride",
       Json::array({
           rule(".m.rule.call", Json::array({match("type", "m.call.invite")}),
                Json::array({"notify", {{"set_tweak", "sound"}, {"value", "ring"}}})),
           rule(".m.rule.encrypted_room_one_to_one",
                Json::array({{{"kind", "room_member_count"}, {"is", "2"}}, match("type", "m.room.encrypted")}),
                notifySound),
           rule(".m.rule.room_one_to_one",
                Json::array({{{"kind", "room_member_count"}, {"is", "2"}}, match("type", "m.room.message")}),
                notifySound),
           rule(".m.rule.message", Json::array({match("type", "m.room.message")}), Json::array({"notify"})),
           rule(".m.rule.encrypted", Json::array({match("type", "m.room.encrypted")}), Json::array({"notify"})),
       })},
  };
}

PushOutcome evaluatePushRules(const Homeserver& hs, const Room& room, const User& user, const Event& event) {
  const Json& json = event.json;
  // Read only by the conditions that need them (an unread count evaluates every event of a backlog).
  const auto members = [&room] { return static_cast<std::int64_t>(room.joinedMembers.size()); };
  const auto displayName = [&]() -> const std::string& {
    if (const Json* member = room.stateContent("m.room.member", user.id)) {
      if (const std::string* name = matrix::stringPtrAt(*member, "displayname")) return *name;
    }
    return user.displayName;
  };

  auto conditionHolds = [&](const Json& condition) {
    if (!condition.is_object()) return false;
    const std::string* kindText = matrix::stringPtrAt(condition, "kind");
    const std::string_view kind = kindText ? std::string_view(*kindText) : std::string_view();
    if (kind == "event_match") {
      const Json* value = property(json, stringAt(condition, "key"));
      if (!value || !value->is_string() || !condition.contains("pattern") || !condition["pattern"].is_string()) {
        return false;
      }
      if (condition["key"] == "content.body") return globMatchesWords(condition["pattern"], *value);
      return globMatches(condition["pattern"], *value);
    }
    if (kind == "event_property_is") {
      const Json* value = property(json, stringAt(condition, "key"));
      return value && isScalar(*value) && condition.contains("value") && *value == condition["value"];
    }
    if (kind == "event_property_contains") {
      const Json* value = property(json, stringAt(condition, "key"));
      if (!value || !value->is_array() || !condition.contains("value")) return false;
      return std::find(value->begin(), value->end(), condition["value"]) != value->end();
    }
    if (kind == "contains_display_name") {
      const Json* body = property(json, "content.body");
      if (!body || !body->is_string()) return false;
      const std::string& name = displayName();
      return !name.empty() && globMatchesWords(name, *body);
    }
    if (kind == "room_member_count") {
      return condition.contains("is") && condition["is"].is_string() && memberCountMatches(condition["is"], members());
    }
    if (kind == "sender_notification_permission") {
      return hs.powerLevel(room, event.sender()) >= hs.powerLevels(room).notificationLevel(stringAt(condition, "key"));
    }
    return false;  // unknown conditions never match
  };

  auto outcome = [](const Json& actions) {
    PushOutcome out;
    if (!actions.is_array()) return out;
    for (const auto& action : actions) {
      if (action == "notify") out.notify = true;
      if (action.is_object() && stringAt(action, "set_tweak") == "highlight") {
        out.highlight = !action.contains("value") || action["value"] == true;
      }
    }
    return out;
  };

  const Json& rules = user.pushRules;
  for (const std::string_view kind : {"override", "content", "room", "sender", "underride"}) {
    const Json* list = arrayAt(rules, std::string(kind));
    if (!list) continue;
    for (const auto& r : *list) {
      if (!r.is_object() || !boolAt(r, "enabled", true)) continue;
      bool matches = false;
      if (kind == "override" || kind == "underride") {
        matches = true;
        for (const auto& condition : arrayOrEmpty(arrayAt(r, "conditions"))) matches = matches && conditionHolds(condition);
      } else if (kind == "content") {
        const Json* body = property(json, "content.body");
        matches = body && body->is_string() && r.contains("pattern") && r["pattern"].is_string() &&
                  globMatchesWords(r["pattern"], *body);
      } else {
        const std::string* id = matrix::stringPtrAt(r, "rule_id");
        matches = id && *id == (kind == "room" ? room.id : event.sender());
      }
      if (matches) return outcome(arrayOrEmpty(arrayAt(r, "actions")));
    }
  }
  return {};
}

}  // namespace brelo::devserver
