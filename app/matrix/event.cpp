#include "matrix/event.h"

#include <nlohmann/json.hpp>

#include "matrix/edits.h"
#include "matrix/json_parse.h"
#include "matrix/json_read.h"
#include "matrix/redaction.h"

namespace brelo::matrix {
namespace {

const nlohmann::json& emptyObject() {
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}


}  // namespace

const char* toString(SendStatus status) {
  switch (status) {
    case SendStatus::Sending: return "sending";
    case SendStatus::Sent: return "sent";
    case SendStatus::Synced: return "synced";
    case SendStatus::Error: return "error";
  }
  return "?";
}

std::optional<Event> Event::parseBasic(const nlohmann::json& raw, std::string_view roomId) {
  if (!raw.is_object()) return std::nullopt;
  // A value the bounded reader could not keep (too deep, out of range, not UTF-8) condemns the
  // event that holds it, and that event alone.
  if (!isWhole(raw)) return std::nullopt;
  const auto* type = memberAt(raw, "type");
  if (!type || !type->is_string()) return std::nullopt;
  const auto* content = memberAt(raw, "content");
  if (content && !content->is_object()) return std::nullopt;
  const auto* sender = memberAt(raw, "sender");
  if (sender && !sender->is_string()) return std::nullopt;
  Event e;
  e._raw = std::make_shared<const nlohmann::json>(raw);
  e._type = type->get<std::string>();
  if (sender) e._sender = sender->get<std::string>();
  e._roomId = stringAt(raw, "room_id");
  if (e._roomId.empty()) e._roomId = roomId;
  if (const auto* id = memberAt(raw, "event_id"); id && id->is_string()) e._eventId = id->get<std::string>();
  if (const auto* ts = memberAt(raw, "origin_server_ts"); ts && ts->is_number_integer())
    e._ts = ts->get<std::int64_t>();
  if (const auto* sk = memberAt(raw, "state_key")) {
    if (!sk->is_string()) return std::nullopt;
    e._stateKey = sk->get<std::string>();
  }
  return e;
}

std::optional<Event> Event::parse(const nlohmann::json& raw, std::string_view roomId) {
  if (!raw.is_object()) return std::nullopt;
  const auto* id = memberAt(raw, "event_id");
  const auto* sender = memberAt(raw, "sender");
  const auto* ts = memberAt(raw, "origin_server_ts");
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  if (!sender || !sender->is_string()) return std::nullopt;
  if (!ts || !ts->is_number()) return std::nullopt;
  if (const auto* u = memberAt(raw, "unsigned"); u && !u->is_object()) return std::nullopt;
  auto e = parseBasic(raw, roomId);
  if (!e) return std::nullopt;
  if (ts->is_number_unsigned() && ts->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  if (ts->is_number_unsigned()) e->_ts = static_cast<std::int64_t>(ts->get<std::uint64_t>());
  if (ts->is_number_float()) {
    double d = ts->get<double>();
    if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
    e->_ts = static_cast<std::int64_t>(d);
  }
  return e;
}

Event Event::localEcho(std::string_view roomId, std::string_view sender, std::string_view type,
                       const nlohmann::json& content, std::string_view transactionId, std::int64_t nowMs,
                       std::optional<std::string> stateKey) {
  nlohmann::json raw = {{"type", type},
                        {"sender", sender},
                        {"room_id", roomId},
                        {"event_id", transactionId},
                        {"origin_server_ts", nowMs},
                        {"content", content.is_object() ? content : nlohmann::json::object()},
                        {"unsigned", {{"transaction_id", transactionId}}}};
  if (stateKey) raw["state_key"] = *stateKey;
  Event e;
  e._raw = std::make_shared<const nlohmann::json>(std::move(raw));
  e._eventId = transactionId;
  e._type = type;
  e._sender = sender;
  e._roomId = roomId;
  e._stateKey = std::move(stateKey);
  e._ts = nowMs;
  e._status = SendStatus::Sending;
  return e;
}

const nlohmann::json& Event::raw() const { return _raw ? *_raw : emptyObject(); }

const nlohmann::json& Event::content() const {
  const auto* c = memberAt(raw(), "content");
  return c && c->is_object() ? *c : emptyObject();
}

const nlohmann::json& Event::unsignedData() const {
  const auto* u = memberAt(raw(), "unsigned");
  return u && u->is_object() ? *u : emptyObject();
}

std::string Event::msgtype() const {
  std::string t = stringAt(content(), "msgtype");
  return t.empty() ? "m.text" : t;
}

std::string Event::body() const { return stringAt(content(), "body"); }

std::string Event::bodyWithoutReplyFallback() const {
  std::string b = body();
  if (inReplyTo().empty() || b.rfind("> ", 0) != 0) return b;
  // The fallback is a run of lines starting with "> " followed by one empty line.
  std::size_t pos = 0;
  while (pos < b.size() && b.compare(pos, 2, "> ") == 0) {
    auto nl = b.find('\n', pos);
    if (nl == std::string::npos) return std::string();
    pos = nl + 1;
  }
  if (pos < b.size() && b[pos] == '\n') ++pos;
  return b.substr(pos);
}

std::string Event::relationType() const {
  const auto* rel = memberAt(content(), "m.relates_to");
  return rel ? stringAt(*rel, "rel_type") : std::string();
}

std::string Event::relationTarget() const {
  const auto* rel = memberAt(content(), "m.relates_to");
  return rel ? stringAt(*rel, "event_id") : std::string();
}

std::string Event::inReplyTo() const {
  const auto* rel = memberAt(content(), "m.relates_to");
  const auto* reply = rel ? memberAt(*rel, "m.in_reply_to") : nullptr;
  return reply ? stringAt(*reply, "event_id") : std::string();
}

std::string Event::annotationKey() const {
  const auto* rel = memberAt(content(), "m.relates_to");
  return rel ? stringAt(*rel, "key") : std::string();
}

std::string Event::transactionId() const { return stringAt(unsignedData(), "transaction_id"); }

std::string Event::redacts() const {
  if (_type != "m.room.redaction") return {};
  std::string target = stringAt(content(), "redacts");
  return target.empty() ? stringAt(raw(), "redacts") : target;
}

bool Event::isRedacted() const { return memberAt(unsignedData(), "redacted_because") != nullptr; }

Event Event::redactedBy(const Event& redaction, std::string_view roomVersion) const {
  nlohmann::json out = redactEvent(raw(), roomVersion);
  nlohmann::json unsignedOut = nlohmann::json::object();
  if (auto txn = transactionId(); !txn.empty()) unsignedOut["transaction_id"] = txn;
  unsignedOut["redacted_because"] = redaction.raw();
  out["unsigned"] = std::move(unsignedOut);
  Event e = *this;
  e._raw = std::make_shared<const nlohmann::json>(std::move(out));
  return e;
}

std::optional<Event> Event::bundledEdit() const {
  const auto* relations = objectAt(unsignedData(), "m.relations");
  const auto* replace = relations ? objectAt(*relations, "m.replace") : nullptr;
  if (!replace) return std::nullopt;
  auto edit = parse(*replace, _roomId);
  if (!edit) return std::nullopt;
  nlohmann::json original = raw();
  if (!_roomId.empty()) original["room_id"] = _roomId;
  nlohmann::json replacement = edit->raw();
  if (!edit->roomId().empty()) replacement["room_id"] = edit->roomId();
  if (!isValidReplacement(original, replacement)) return std::nullopt;
  return edit;
}

Event Event::withReplacement(const Event& edit) const {
  nlohmann::json out = raw();
  const auto* newContent = memberAt(edit.content(), "m.new_content");
  nlohmann::json content = newContent && newContent->is_object() ? *newContent : nlohmann::json::object();
  // The original's relation (a reply, a thread) stays: the new content never carries it.
  if (const auto* rel = memberAt(this->content(), "m.relates_to")) content["m.relates_to"] = *rel;
  out["content"] = std::move(content);
  out["event_id"] = edit.eventId();
  out["origin_server_ts"] = edit.originServerTs();
  Event e = *this;
  e._raw = std::make_shared<const nlohmann::json>(std::move(out));
  e._eventId = edit.eventId();
  e._ts = edit.originServerTs();
  e._status = edit.status();
  return e;
}

Event Event::withRoomId(std::string_view roomId) const {
  Event e = *this;
  if (!e._roomId.empty()) return e;
  nlohmann::json out = raw();
  out["room_id"] = roomId;
  e._raw = std::make_shared<const nlohmann::json>(std::move(out));
  e._roomId = roomId;
  return e;
}

}  // namespace brelo::matrix
