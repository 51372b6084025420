/*
 * Puts the operations that games and tools need on top of matrix::Client. The message and event
 * sends pass through settle, which turns a transient failure into an empty answer and lets the
 * others out as exceptions. Reads look the room up through findRoom and answer with an empty or
 * fallback value when the client does not know it. TimelineWatch joins two subscriptions with a
 * hold on the room's timeline and copies events out when asked.
 */
#include "services/matrix_ops/matrix_ops.h"

#include <algorithm>
#include <exception>

#include "kit/errors.h"
#include "matrix/file_send.h"
#include "matrix/matrix_error.h"

namespace brelo::ops {

using matrix::MatrixError;

namespace {

// Runs a send; a failure that the client retried as transient until its window closed leaves
// the echo in error and answers none, anything else raises.
kit::Task<std::optional<std::string>> settle(kit::Task<std::string> send) {
  std::exception_ptr failure;
  bool transient = false;
  try {
    co_return co_await std::move(send);
  } catch (const kit::Cancelled&) {
    // Cancellation goes up at once, so it cannot end as the empty answer of a transient failure.
    throw;
  } catch (const MatrixError& e) {
    failure = std::current_exception();
    transient = e.isTransient();
  } catch (const kit::GlibError&) {
    failure = std::current_exception();
    // A GlibError counts as transient whatever its code; a MatrixError is asked.
    transient = true;
  }
  // `failure` is set on each path that gets here: a success has already returned, and exceptions
  // of other types were not caught.
  if (!transient) std::rethrow_exception(failure);
  co_return std::nullopt;
}

const matrix::Room* findRoom(const Client& client, std::string_view roomId) {
  return client.state().room(std::string(roomId));
}


}  // namespace

std::optional<std::string> ownUserId(const Client& client) {
  if (client.userId().empty()) return std::nullopt;
  return client.userId();
}

kit::Task<std::optional<std::string>> sendMessage(Client& client, std::string roomId, nlohmann::json content,
                                                  std::string transactionId, std::optional<Event> replyTo) {
  co_return co_await settle(client.sendMessage(std::move(roomId), std::move(content), std::move(transactionId),
                                               std::move(replyTo)));
}

kit::Task<std::optional<std::string>> sendEvent(Client& client, std::string roomId, nlohmann::json content,
                                                std::string eventType, std::string transactionId) {
  // The client takes the type before the content, the reverse of this function's own order.
  co_return co_await settle(
      client.sendEvent(std::move(roomId), std::move(eventType), std::move(content), std::move(transactionId)));
}

kit::Task<std::optional<std::string>> sendImage(Client& client, std::string roomId, std::string bytes,
                                                std::string fileName, nlohmann::json extraContent, int maxSide) {
  matrix::OutgoingFile file = matrix::makeFile(std::move(bytes), std::move(fileName));
  // Refused before sendFile is called, so a file of another kind leaves no echo behind.
  if (file.kind != matrix::FileKind::image) throw MatrixError(0, kNotImage, "the file is not a picture");
  matrix::FileSendOptions options;
  // Extra content that is not a JSON object is ignored, and the picture goes out without it.
  if (extraContent.is_object()) options.extraContent = std::move(extraContent);
  options.largestSide = maxSide;
  co_return co_await settle(matrix::sendFile(client, std::move(roomId), std::move(file), std::move(options)));
}

kit::Task<std::optional<std::string>> sendLocation(Client& client, std::string roomId, std::string body,
                                                   std::string geoUri) {
  nlohmann::json content = {{"msgtype", "m.location"}, {"body", std::move(body)}, {"geo_uri", std::move(geoUri)}};
  // The transaction id and the reply keep their empty defaults; going through sendMessage brings
  // the rules of settle along.
  co_return co_await sendMessage(client, std::move(roomId), std::move(content));
}

kit::Task<void> redact(Client& client, const Event& event, std::optional<std::string> reason) {
  co_await client.redact(event.roomId(), event.eventId(), std::move(reason));
}

bool mayRedact(const Client& client, const Event& event) {
  const matrix::Room* room = findRoom(client, event.roomId());
  // An unknown room or a missing login answers no rather than raising, so a menu can ask at any
  // time.
  if (!room || client.userId().empty()) return false;
  return room->mayRedact(client.userId(), event);
}

kit::Task<std::optional<std::string>> resend(Client& client, const Event& echo) {
  co_return co_await settle(client.resend(echo.roomId(), echo.transactionId()));
}

bool cancel(Client& client, const Event& echo) {
  std::string txn = echo.transactionId();
  // An event without a transaction id gives the client nothing to cancel by.
  if (txn.empty()) return false;
  return client.cancelSend(echo.roomId(), txn);
}

kit::Task<std::optional<Event>> eventById(Client& client, std::string roomId, std::string eventId) {
  co_return co_await client.eventById(std::move(roomId), std::move(eventId));
}

// --- Timeline ---------------------------------------------------------------------------------

TimelineWatch::TimelineWatch(Client& client, std::string roomId, std::function<void()> onUpdate,
                             std::optional<std::size_t> limit)
    : _client(client), _roomId(std::move(roomId)), _limit(limit), _hold(client.holdTimeline(_roomId)) {
  // Both listeners share one callback and capture the room id by value instead of `this`, so they
  // do not reach into the watch when they run. An empty function is accepted and skipped. The two
  // streams call it independently and nothing here merges their calls.
  auto update = std::make_shared<std::function<void()>>(std::move(onUpdate));
  _changed = client.timelineChanged.listen([update, room = _roomId](const std::string& changed) {
    if (changed == room && *update) (*update)();
  });
  _added = client.timelineEvents.listen([update, room = _roomId](const Event& e) {
    if (e.roomId() == room && *update) (*update)();
  });
}

std::vector<Event> TimelineWatch::events() const {
  std::vector<Event> out;
  const matrix::Timeline* t = timeline();
  if (!t) return out;
  for (const Event* e : t->eventsNewestFirst()) {
    // With a limit of 20 and 50 events loaded, the 20 newest are copied; a limit of 0 gives none.
    if (_limit && out.size() >= *_limit) break;
    out.push_back(*e);
  }
  return out;
}

bool TimelineWatch::canRequestHistory() const {
  const matrix::Timeline* t = timeline();
  return t && t->canPaginateBack();
}

kit::Task<int> TimelineWatch::requestHistory(int count) {
  if (count <= 0) co_return 0;
  // The cap rises before the history check, so a call that fetches nothing can still uncover
  // loaded events. With a limit of 20 and 50 events loaded, requestHistory(20) raises it to 40 and
  // answers 0 if the server has no more; `events` then gives 40.
  if (_limit) *_limit += static_cast<std::size_t>(count);
  if (!canRequestHistory()) co_return 0;
  co_return co_await _client.paginateBack(_roomId, count);
}

// Only the subscriptions end here. The hold lasts until destruction, and `events` still works.
void TimelineWatch::cancel() {
  _changed.reset();
  _added.reset();
}

const matrix::Timeline* TimelineWatch::timeline() const {
  // Looked up at each call and not cached, so a room the client learns of later is found.
  const matrix::Room* room = findRoom(_client, _roomId);
  return room ? &room->timeline() : nullptr;
}

std::vector<Event> relatedEvents(const Event& event, const matrix::Timeline& timeline, std::string_view relType) {
  std::vector<Event> out;
  for (const Event* e : timeline.related(event.eventId(), std::string(relType))) out.push_back(*e);
  return out;
}

kit::Task<matrix::RelationsPage> relationsPage(Client& client, std::string roomId, std::string eventId,
                                               std::string relType, std::string from, int limit) {
  co_return co_await client.relations(std::move(roomId), std::move(eventId), std::move(relType), std::move(from),
                                      limit);
}

std::optional<Event> eventFromRaw(const nlohmann::json& raw, std::string_view roomId) {
  return Event::parse(raw, roomId);
}

Event decrypt(Client&, const Event& event) {
  // The client has no end-to-end decryption yet: an encrypted event stays as it came.
  return event;
}

matrix::Subscription liveEvents(Client& client, std::function<void(const Event&)> onEvent) {
  return client.timelineEvents.listen(std::move(onEvent));
}

std::string userName(const Client& client, std::string_view roomId, std::string_view userId) {
  if (const matrix::Room* room = findRoom(client, roomId)) return room->userDisplayName(userId);
  return matrix::fallbackUserName(userId);
}

std::vector<Member> joinedMembers(const Client& client, std::string_view roomId) {
  std::vector<Member> out;
  const matrix::Room* room = findRoom(client, roomId);
  if (!room) return out;
  std::vector<std::string> ids = room->members({matrix::Membership::Join});
  // Sorting by id gives the same order from call to call, whatever order the room lists its
  // members in.
  std::sort(ids.begin(), ids.end());
  for (auto& id : ids) out.push_back({id, room->userDisplayName(id)});
  return out;
}

}  // namespace brelo::ops
