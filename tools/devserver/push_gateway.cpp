#include "push_gateway.h"

#include <libsoup/soup.h>

#include "push_rules.h"

namespace brelo::devserver {

namespace {
constexpr const char* kGatewayPath = "/_matrix/push/v1/notify";
}

PushGateway::PushGateway(Homeserver& hs) : _hs(hs), _session(soup_session_new_with_options("timeout", 10, nullptr)) {}

PushGateway::~PushGateway() {
  soup_session_abort(_session);
  g_object_unref(_session);
}

bool PushGateway::validGatewayUrl(const Json& pusher) {
  if (!pusher.is_object() || stringAt(pusher, "kind") != "http") return false;
  auto data = pusher.find("data");
  if (data == pusher.end() || !data->is_object() || !data->contains("url") || !(*data)["url"].is_string()) return false;
  std::string url = (*data)["url"].get<std::string>();
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  std::string path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
  bool ok = (scheme == "http" || scheme == "https") && g_uri_get_host(uri) && path == kGatewayPath &&
            !g_uri_get_query(uri) && !g_uri_get_fragment(uri);
  g_uri_unref(uri);
  return ok;
}

Json PushGateway::notifyBody(const Event& event, const Json& pusher, std::int64_t unread, bool highlight) {
  Json data = objectOrEmpty(objectAt(pusher, "data"));
  data.erase("url");
  Json device = {{"app_id", stringAt(pusher, "app_id")},
                 {"pushkey", stringAt(pusher, "pushkey")},
                 {"pushkey_ts", intAt(event.json, "origin_server_ts", 0) / 1000},
                 {"data", data},
                 {"tweaks", highlight ? Json{{"highlight", true}} : Json::object()}};
  Json notification = {{"event_id", event.id()},
                       {"room_id", stringAt(event.json, "room_id")},
                       {"counts", {{"unread", unread}}},
                       {"prio", highlight ? "high" : "low"},
                       {"devices", Json::array({device})}};
  if (stringAt(objectOrEmpty(objectAt(pusher, "data")), "format") != "event_id_only") {
    notification["type"] = event.type();
    notification["sender"] = event.sender();
    if (event.json.contains("content")) notification["content"] = event.json["content"];
  }
  return {{"notification", notification}};
}

std::int64_t PushGateway::unreadCount(const Room& room, const User& user) const {
  std::int64_t readUpTo = -1;
  if (auto mine = room.receipts.find(user.id); mine != room.receipts.end()) {
    for (const auto& [type, byThread] : mine->second) {
      if (type != "m.read" && type != "m.read.private") continue;
      for (const auto& [thread, receipt] : byThread) {
        auto read = room.byId.find(receipt.eventId);
        if (read != room.byId.end()) readUpTo = std::max(readUpTo, read->second->stream);
      }
    }
  }
  std::int64_t unread = 0;
  for (auto it = room.timeline.rbegin(); it != room.timeline.rend(); ++it) {
    if ((*it)->stream <= readUpTo || (*it)->sender() == user.id) break;
    if (evaluatePushRules(_hs, room, user, **it).notify) ++unread;
  }
  return unread;
}

void PushGateway::eventAppended(const Room& room, const Event& event) {
  for (const auto& memberId : room.membersWith("join")) {
    if (memberId == event.sender()) continue;
    User* user = _hs.findUser(memberId);
    if (!user || user->pushers.empty()) continue;
    PushOutcome outcome = evaluatePushRules(_hs, room, *user, event);
    if (!outcome.notify) continue;
    std::int64_t unread = unreadCount(room, *user);
    for (const auto& pusher : user->pushers) {
      if (!validGatewayUrl(pusher)) continue;
      std::string body = notifyBody(event, pusher, unread, outcome.highlight).dump();
      SoupMessage* message = soup_message_new("POST", pusher["data"]["url"].get<std::string>().c_str());
      if (!message) continue;
      GBytes* bytes = g_bytes_new(body.data(), body.size());
      soup_message_set_request_body_from_bytes(message, "application/json", bytes);
      g_bytes_unref(bytes);
      // Fire and forget: a gateway that fails is the gateway's business.
      soup_session_send_and_read_async(
          _session, message, G_PRIORITY_DEFAULT, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer) {
            GBytes* answer = soup_session_send_and_read_finish(SOUP_SESSION(source), result, nullptr);
            if (answer) g_bytes_unref(answer);
          },
          nullptr);
      g_object_unref(message);
    }
  }
}

}  // namespace brelo::devserver
