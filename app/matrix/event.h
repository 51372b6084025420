#pragma once
// One Matrix event as the client sees it: the raw JSON it came as, the fields read from it, and
// the local sending state of our own echoes. Events are cheap to copy: the JSON is shared.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brelo::matrix {

// Where a message stands on its way to the server. Remote events are always Synced.
enum class SendStatus { Sending, Sent, Synced, Error };

const char* toString(SendStatus status);

class Event {
 public:
  // Reads an event from the JSON of a sync, /messages, /event or /relations answer. Answers nothing
  // when a required field is missing or has the wrong type (type, sender, and for room events
  // event_id and origin_server_ts; content must be an object when present). `roomId` fills in the
  // room of events that come without one (sync timelines).
  static std::optional<Event> parse(const nlohmann::json& raw, std::string_view roomId = {});
  // Reads the looser shape of account data, ephemeral, presence and to-device events: only type
  // (and content as an object) is required.
  static std::optional<Event> parseBasic(const nlohmann::json& raw, std::string_view roomId = {});
  // A local echo of a message we are about to send: its id is the transaction id until the server
  // gives it one; unsigned.transaction_id holds the transaction id; status Sending.
  static Event localEcho(std::string_view roomId, std::string_view sender, std::string_view type,
                         const nlohmann::json& content, std::string_view transactionId,
                         std::int64_t nowMs, std::optional<std::string> stateKey = std::nullopt);

  const std::string& eventId() const noexcept { return _eventId; }
  const std::string& type() const noexcept { return _type; }
  const std::string& sender() const noexcept { return _sender; }
  const std::string& roomId() const noexcept { return _roomId; }
  const std::optional<std::string>& stateKey() const noexcept { return _stateKey; }
  bool isState() const noexcept { return _stateKey.has_value(); }
  std::int64_t originServerTs() const noexcept { return _ts; }

  const nlohmann::json& raw() const;
  // The content object (an empty object when the event has none).
  const nlohmann::json& content() const;
  // unsigned (an empty object when absent).
  const nlohmann::json& unsignedData() const;

  // Content fields read often.
  std::string msgtype() const;  // "m.text" when absent
  std::string body() const;     // "" when absent or not text
  // The body without the quoted lines of a reply fallback.
  std::string bodyWithoutReplyFallback() const;
  std::string relationType() const;    // m.relates_to.rel_type or ""
  std::string relationTarget() const;  // m.relates_to.event_id or ""
  std::string inReplyTo() const;       // m.relates_to.m.in_reply_to.event_id or ""
  std::string annotationKey() const;   // m.relates_to.key of an m.annotation
  std::string transactionId() const;   // unsigned.transaction_id or ""
  std::string redacts() const;         // the target of an m.room.redaction ("" otherwise)
  bool isRedacted() const;             // unsigned.redacted_because present
  bool isLocalEcho() const noexcept { return _status != SendStatus::Synced; }

  SendStatus status() const noexcept { return _status; }
  void setStatus(SendStatus status) noexcept { _status = status; }
  void setEventId(std::string id) { _eventId = std::move(id); }

  // The event stripped as the server strips a redacted one in a room of `roomVersion` ("" for
  // the latest rules), with unsigned.redacted_because set (and the transaction id kept).
  Event redactedBy(const Event& redaction, std::string_view roomVersion = {}) const;
  // The server's bundled edit (unsigned.m.relations.m.replace) when it is a whole event that
  // validly replaces this one; events fetched apart from the timeline carry their latest edit so.
  std::optional<Event> bundledEdit() const;
  // The same event with another content, id, time and status: the display event of an edit.
  Event withReplacement(const Event& edit) const;
  // The same event, with the room's id filled in.
  Event withRoomId(std::string_view roomId) const;

 private:
  Event() = default;
  std::shared_ptr<const nlohmann::json> _raw;
  std::string _eventId;
  std::string _type;
  std::string _sender;
  std::string _roomId;
  std::optional<std::string> _stateKey;
  std::int64_t _ts = 0;
  SendStatus _status = SendStatus::Synced;
};

}  // namespace brelo::matrix
