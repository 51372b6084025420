#pragma once
// One Matrix event as the client sees it. Events are held by the hundred thousand, so one is
// compact: its JSON text once (the bytes it came as, or their compact form when it came inside a
// larger answer), its room id, sender and type shared with every other event naming them, and
// the few fields read on every event (id, time, state key, relation, transaction id, redaction
// target). The JSON tree (`raw()`, `content()`) is read from the text the first time something
// asks for it and kept with the event. Copies are cheap: they share all of it. The local sending
// state of our own echoes belongs to each copy.

#include <cstdint>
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
  // An event kept as text (the store): read once by the bounded reader, as `parse` (`basic`:
  // as `parseBasic`) would; the text itself is kept, not written again.
  static std::optional<Event> fromText(std::string_view text, std::string_view roomId = {}, bool basic = false);
  // A local echo of a message we are about to send: its id is the transaction id until the server
  // gives it one; unsigned.transaction_id holds the transaction id; status Sending.
  static Event localEcho(std::string_view roomId, std::string_view sender, std::string_view type,
                         const nlohmann::json& content, std::string_view transactionId,
                         std::int64_t nowMs, std::optional<std::string> stateKey = std::nullopt);

  Event(const Event& other) noexcept;
  Event(Event&& other) noexcept;
  Event& operator=(const Event& other) noexcept;
  Event& operator=(Event&& other) noexcept;
  ~Event();

  const std::string& eventId() const noexcept;
  const std::string& type() const noexcept;
  const std::string& sender() const noexcept;
  const std::string& roomId() const noexcept;
  const std::optional<std::string>& stateKey() const noexcept;
  bool isState() const noexcept { return stateKey().has_value(); }
  std::int64_t originServerTs() const noexcept;

  // The event's JSON, with its room id filled in when it came without one.
  const nlohmann::json& raw() const;
  // The content object (an empty object when the event has none).
  const nlohmann::json& content() const;
  // unsigned (an empty object when absent).
  const nlohmann::json& unsignedData() const;
  // The JSON text kept (what the store writes): the event as it came, without the room id a
  // sync timeline leaves out.
  std::string_view text() const noexcept;

  // Content fields read often.
  std::string msgtype() const;  // "m.text" when absent
  std::string body() const;     // "" when absent or not text
  // The body without the quoted lines of a reply fallback.
  std::string bodyWithoutReplyFallback() const;
  std::string relationType() const;    // m.relates_to.rel_type or ""
  std::string relationTarget() const;  // m.relates_to.event_id or ""
  std::string_view relationTargetView() const;  // the same, without a copy (valid with the event)
  std::string inReplyTo() const;       // m.relates_to.m.in_reply_to.event_id or ""
  std::string annotationKey() const;   // m.relates_to.key of an m.annotation
  std::string transactionId() const;   // unsigned.transaction_id or ""
  std::string redacts() const;         // the target of an m.room.redaction ("" otherwise)
  bool isRedacted() const noexcept;    // unsigned.redacted_because present
  bool isLocalEcho() const noexcept { return _status != SendStatus::Synced; }

  SendStatus status() const noexcept { return _status; }
  void setStatus(SendStatus status) noexcept { _status = status; }
  void setEventId(std::string id);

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
  struct Data;
  struct Extras;
  explicit Event(Data* data, SendStatus status = SendStatus::Synced) noexcept : _d(data), _status(status) {}
  // Reads the fields of `raw`; keeps `*text` as the event's text, or `raw` written compactly.
  static std::optional<Event> build(const nlohmann::json& raw, const std::string_view* text,
                                    std::string_view roomId, bool basic);
  // The JSON tree, not kept when it was not yet read.
  nlohmann::json treeCopy() const;
  // One of the fields of `Extras`, valid as long as the event.
  std::string_view extra(int field) const;
  // An event made here (an echo, a redacted or edited copy) from its whole tree.
  static Event fromTree(nlohmann::json tree, std::string_view roomId, SendStatus status, bool keepTree);

  Data* _d = nullptr;  // never null; shared by copies (counted)
  SendStatus _status = SendStatus::Synced;
};

}  // namespace brelo::matrix
