#pragma once
// What games and shared tools call on the Matrix client, in one place: sends with the echo rules
// they rely on, redaction rights, events by id, a watched timeline, related events, the relations
// endpoint, members' names and attachments. Everything here stands on `matrix::Client`'s public
// interface; main thread only, like the client.
//
// Send results. A send puts its local echo in the timeline at once (status sending; its id is
// the transaction id and unsigned "transaction_id" holds it), then the server's copy takes its
// place. Transient failures (network, 5xx, rate limits) are retried for up to the client's retry
// window (60 s); when they outlast it the echo stays in status error and the send completes with
// none, so a card can offer "resend" or "cancel" on the echo. Every other refusal (forbidden, too
// large, a malformed request, cancellation) raises.
//
// Usage:
//   auto id = co_await ops::sendEvent(client, roomId, content, "fr.levarlette.chess.move");
//   ops::TimelineWatch watch(client, roomId, [&] { rebuild(); });
//   for (const Event& e : ops::relatedEvents(challenge, *watch.timeline())) ...

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/task.h"
#include "matrix/client.h"
#include "matrix/event.h"
#include "matrix/image_scale.h"
#include "matrix/room.h"
#include "matrix/stream.h"
#include "matrix/timeline.h"

namespace brelo::ops {

using matrix::Client;
using matrix::Event;

// Error codes this layer raises itself (as matrix::MatrixError, HTTP status 0).
inline constexpr const char* kNotImage = "BRELO_NOT_AN_IMAGE";
inline constexpr const char* kNoAttachment = "BRELO_NO_ATTACHMENT";

// The logged-in user's id; none before login.
std::optional<std::string> ownUserId(const Client& client);

// An m.room.message (a reply to `replyTo`, with its fallback, when given). The event id, or none
// when transient failures outlasted the retry window (the echo then stays in error).
kit::Task<std::optional<std::string>> sendMessage(Client& client, std::string roomId, nlohmann::json content,
                                                  std::string transactionId = {},
                                                  std::optional<Event> replyTo = std::nullopt);
// Any room event type, with the same rules.
kit::Task<std::optional<std::string>> sendEvent(Client& client, std::string roomId, nlohmann::json content,
                                                std::string eventType, std::string transactionId = {});

// An m.image message through the Matrix layer's file send (matrix/file_send.h): refused with
// kNotImage when the bytes are not a picture; scaled down so its largest side is at most
// `maxSide` pixels (GIF excepted), with a thumbnail when it is larger than one; in an encrypted
// room encrypted before upload. body = file name, url (or file) and info {mimetype, size, w, h};
// the keys of `extraContent` overwrite those of the content.
kit::Task<std::optional<std::string>> sendImage(Client& client, std::string roomId, std::string bytes,
                                                std::string fileName, nlohmann::json extraContent = nlohmann::json::object(),
                                                int maxSide = 1600);

// The image as sent (the Matrix layer's scaling). Exposed for tests and previews.
using matrix::ScaledImage;
using matrix::scaleImage;

// An m.location message with `body` and `geo_uri`.
kit::Task<std::optional<std::string>> sendLocation(Client& client, std::string roomId, std::string body,
                                                   std::string geoUri);

// Redacts the event; raises on failure.
kit::Task<void> redact(Client& client, const Event& event, std::optional<std::string> reason = std::nullopt);
// Own event, or joined with at least the room's "redact" power level (50 when absent).
bool mayRedact(const Client& client, const Event& event);

// Sends again an echo in status error, with its transaction id.
kit::Task<std::optional<std::string>> resend(Client& client, const Event& echo);
// Removes an unsent echo (sending or error); false when there is none.
bool cancel(Client& client, const Event& echo);

// The event from the room's timeline, else from the server; none on any failure.
kit::Task<std::optional<Event>> eventById(Client& client, std::string roomId, std::string eventId);

// A room's timeline, watched: `onUpdate` runs after every change of it (new events, echo states,
// history, redactions) until `cancel` or destruction. `limit` caps how many of the newest loaded
// events `events` gives; each `requestHistory` raises the cap by its count.
class TimelineWatch {
 public:
  TimelineWatch(Client& client, std::string roomId, std::function<void()> onUpdate,
                std::optional<std::size_t> limit = std::nullopt);
  TimelineWatch(const TimelineWatch&) = delete;
  TimelineWatch& operator=(const TimelineWatch&) = delete;

  const std::string& roomId() const { return _roomId; }
  // The loaded events, newest first (local echoes first of all).
  std::vector<Event> events() const;
  // Whether older history can be requested from the server.
  bool canRequestHistory() const;
  // Requests up to `count` older events; answers how many were added.
  kit::Task<int> requestHistory(int count);
  // Stops the updates.
  void cancel();
  // The room's timeline; null when the client does not know the room.
  const matrix::Timeline* timeline() const;

 private:
  Client& _client;
  std::string _roomId;
  std::optional<std::size_t> _limit;
  matrix::Subscription _changed;
  matrix::Subscription _added;
  // A watched room keeps every event it loaded, whatever the syncs (the others are trimmed).
  matrix::TimelineHold _hold;
};

// The loaded events relating to `event` with `relType` (local echoes included, redacted ones left
// out), oldest first.
std::vector<Event> relatedEvents(const Event& event, const matrix::Timeline& timeline,
                                 std::string_view relType = "m.reference");

// One page of GET /_matrix/client/v1/rooms/{roomId}/relations/{eventId}/{relType}: the events of
// its "chunk" that parse (each keeps its raw JSON) and "next_batch" ("" on the last page).
kit::Task<matrix::RelationsPage> relationsPage(Client& client, std::string roomId, std::string eventId,
                                               std::string relType = "m.reference", std::string from = {},
                                               int limit = 100);

// An event read from the raw JSON of a page; none when it is not an event.
std::optional<Event> eventFromRaw(const nlohmann::json& raw, std::string_view roomId);
// The event with its clear content where it can be decrypted; the event itself otherwise. Never
// raises.
Event decrypt(Client& client, const Event& event);

// Every new timeline event of every room (own events and echoes included).
[[nodiscard]] matrix::Subscription liveEvents(Client& client, std::function<void(const Event&)> onEvent);

// The member's display name in the room, else one built from the id.
std::string userName(const Client& client, std::string_view roomId, std::string_view userId);
struct Member {
  std::string userId;
  std::string name;
};
// The joined members with their names, in id order.
std::vector<Member> joinedMembers(const Client& client, std::string_view roomId);

// The bytes of the event's attachment: the download of its content's "url", or of an encrypted
// "file", checked against the file's hash and decrypted (matrix::crypto::CryptoError when the
// bytes are not what the sender hashed). Raises kNoAttachment when there is none, and the
// download's error. Programs that call it link brelo_matrix_crypto.
kit::Task<std::string> attachment(Client& client, const Event& event);

}  // namespace brelo::ops
