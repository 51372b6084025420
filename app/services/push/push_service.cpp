/*
 * Turns pushes from a relay into desktop notifications. ensureRegistered sets a pusher for a
 * random saved topic on the homeserver and starts a listener on that topic. _dispatch hands each
 * push to the main port or, when that does not answer in time, to a session created for that one
 * push; both ways lead to handleRaw, which fetches the event and chooses between a call, an
 * invitation and a message. init has to come first: it stores the session and registers the port,
 * and ensureRegistered does nothing without that session.
 */
#include "services/push/push_service.h"

#include "kit/services.h"
#include <glib.h>
#include <openssl/rand.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "kit/clock.h"
#include "kit/errors.h"
#include "l10n/langue.h"
#include "l10n/tr.h"
#include "matrix/api.h"
#include "matrix/client.h"
#include "matrix/event.h"
#include "matrix/json_parse.h"
#include "matrix/log.h"
#include "matrix/room.h"
#include "platform/encrypted_prefs.h"
#include "services/session/matrix_service.h"

namespace brelo {

namespace {

constexpr const char* kTopicAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::int32_t kCallMask = 0x63616c6c;  // "call"
constexpr auto kHandOverWait = std::chrono::seconds(2);
constexpr auto kInviteSyncLimit = std::chrono::seconds(15);

void note(matrix::LogLevel level, const std::string& line) { matrix::log(level, line); }

// Wraps the wait in a task, the form in which _dispatch gives it to withTimeout.
kit::Task<bool> replyOf(kit::Completer<bool> reply) { co_return co_await reply.wait(); }

using kit::errorText;

std::vector<std::string> formerPushkeys() {
  return Preferences::instance().getStringList(PushService::kFormerPushkeysPreference).value_or(std::vector<std::string>{});
}

// Null when `object` is not an object or lacks the key. A key that holds JSON null gives a pointer
// to that null, so callers still test the type. The pointer leads into `object` and must not
// outlive it.
const nlohmann::json* objectMember(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type counts as absent, so a malformed answer does not throw here.
std::optional<std::string> stringMember(const nlohmann::json& object, const char* name) {
  const auto* value = objectMember(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A message's plain body on one line, for as long as the conversation's preview is not set.
std::string plainPreview(const matrix::Event& event) {
  if (event.type() != "m.room.message") return {};
  std::string body = event.bodyWithoutReplyFallback();
  std::replace(body.begin(), body.end(), '\n', ' ');
  return body;
}

}  // namespace

PushService& PushService::instance() {
  return kit::serviceOr<PushService>([]() -> PushService& {
    static PushService service;
    return service;
  });
}

PushService::RoomOnScreen PushService::markRoomOnScreen(std::string roomId) {
  // The service keeps only a weak reference: the room counts as on screen for as long as the
  // caller holds the mark. When a second screen marks its room before the first lets go, the
  // release of the older mark leaves the newer one in place.
  auto mark = std::make_shared<const std::string>(std::move(roomId));
  _roomOnScreen = mark;
  return mark;
}

std::optional<std::string> PushService::openRoomId() const {
  if (auto mark = _roomOnScreen.lock()) return *mark;
  return std::nullopt;
}

PushService::PushService() : relayBase(BRELO_PUSH_RELAY_ADDRESS) {
  // The environment names another relay (development: the local stand-in).
  if (const char* relay = g_getenv("BRELO_PUSH_RELAY_ADDRESS"); relay && *relay) relayBase = relay;
  while (!relayBase.empty() && relayBase.back() == '/') relayBase.pop_back();
}

PushService::~PushService() {
  if (_listener) _listener->stop();
  if (_mainPort) {
    // A sender may still hold the port after the service is gone. Its handler captures `this`, and
    // closing makes later sends skip that handler.
    _mainPort->close();
    // The name goes only if it still leads to this port; another service may have registered its
    // own since.
    if (ports::lookupPortByName(ports::kMainPortName) == _mainPort) ports::removePortNameMapping(ports::kMainPortName);
  }
}

// --- Registration and the relay ----------------------------------------------------------------

kit::Task<void> PushService::init(MatrixService& matrix) {
  _matrix = &matrix;
  co_await initNotifications();
  if (_mainPort) _mainPort->close();
  _mainPort = std::make_shared<MessagePort>(
      [this](PortMessage message, kit::Completer<bool> reply) { _onPortMessage(std::move(message), std::move(reply)); });
  // registerPortWithName refuses a name that is taken, so the old mapping has to go first.
  ports::removePortNameMapping(ports::kMainPortName);
  ports::registerPortWithName(_mainPort, ports::kMainPortName);
}

std::string PushService::newTopic() {
  std::string topic = "up";
  // "up" and 24 random characters. Rejected bytes add nothing, so the loop runs on the length
  // reached and not on a count of draws.
  while (topic.size() < 26) {
    unsigned char byte = 0;
    // A failed draw throws, so no topic is built from the zero that `byte` starts with.
    if (RAND_bytes(&byte, 1) != 1) throw std::runtime_error("aléa indisponible");
    if (byte >= 248) continue;  // 248 = 4 × 62: every index equally likely
    // 247, the highest byte accepted, gives 247 % 62 = 61, the last character of the alphabet.
    topic.push_back(kTopicAlphabet[byte % 62]);
  }
  return topic;
}

nlohmann::json PushService::pusherBody(const std::string& pushkey, const std::string& deviceDisplayName) const {
  // With "event_id_only" the homeserver sends ids and counts but no content, which is why
  // handleRaw fetches the event itself.
  return {{"app_id", kAppId},
          {"pushkey", pushkey},
          {"app_display_name", "Brelo"},
          {"device_display_name", deviceDisplayName.empty() ? std::string("Brelo (Linux)") : deviceDisplayName},
          {"kind", "http"},
          {"lang", "fr"},
          {"data", {{"format", "event_id_only"}, {"url", gatewayAddress()}}}};
}

std::optional<std::string> PushService::savedTopic() const {
  return Preferences::instance().getString(kTopicPreference);
}

kit::Task<std::string> PushService::_topic() {
  if (auto topic = savedTopic()) co_return *topic;
  std::string topic = newTopic();
  // Saved before it is returned: _startWatch reads the topic back from the preferences, and the
  // pusher and the listener must use the same one.
  co_await Preferences::instance().setString(kTopicPreference, topic);
  co_return topic;
}

// Can be called again at will: a pusher already present is not posted twice, and _startWatch keeps
// a listener that is on the right topic.
kit::Task<void> PushService::ensureRegistered() {
  if (!_matrix || !_matrix->isLoggedIn()) co_return;
  matrix::Client& client = _matrix->client();
  std::string pushkey = pushkeyFor(co_await _topic());

  matrix::Request list{"GET", "/_matrix/client/v3/pushers", "pushers", {}, {}, {}};
  nlohmann::json answer = co_await client.transport().call(std::move(list));
  nlohmann::json pushers = nlohmann::json::array();
  if (const auto* found = objectMember(answer, "pushers"); found && found->is_array()) pushers = *found;

  // Only this installation's own earlier pushers go; the user's other installations keep theirs.
  std::vector<std::string> formers = formerPushkeys();
  bool present = false;
  for (const auto& pusher : pushers) {
    auto appId = stringMember(pusher, "app_id");
    auto key = stringMember(pusher, "pushkey");
    if (!key) continue;
    if (*key == pushkey) present = true;
    if (appId != kAppId || *key == pushkey) continue;
    if (std::find(formers.begin(), formers.end(), *key) == formers.end()) continue;
    // In the Matrix API a null kind deletes the pusher with this app id and key.
    nlohmann::json removal{{"app_id", kAppId}, {"pushkey", *key}, {"kind", nullptr}};
    matrix::Request remove{"POST", "/_matrix/client/v3/pushers/set", "pushers/set", {}, removal.dump(),
                           "application/json"};
    co_await client.transport().call(std::move(remove));
  }
  // The list is forgotten only after the removals went through. If one throws, it stays for the
  // next registration to try again.
  if (!formers.empty()) co_await Preferences::instance().remove(kFormerPushkeysPreference);
  if (!present) {
    nlohmann::json body = pusherBody(pushkey, "Brelo (Linux)");
    matrix::Request post{"POST", "/_matrix/client/v3/pushers/set", "pushers/set", {}, body.dump(), "application/json"};
    co_await client.transport().call(std::move(post));
    note(matrix::LogLevel::Info, "[Notifications] Brelo abonné au relais");
  }
  // Comes last, so a request that throws above leaves the listener as it was.
  _startWatch();
}

kit::Task<void> PushService::unregister() {
  if (_listener) _listener->stop();
  _listener.reset();
  if (auto topic = savedTopic()) {
    // The pusher of this topic stays on the homeserver: the next registration removes it.
    std::vector<std::string> formers = formerPushkeys();
    std::string key = pushkeyFor(*topic);
    if (std::find(formers.begin(), formers.end(), key) == formers.end()) formers.push_back(key);
    // The old key is stored before the topic is dropped. In the other order, an interruption
    // between the two would lose the key, and ensureRegistered could no longer recognise the
    // pusher as its own.
    co_await Preferences::instance().setStringList(kFormerPushkeysPreference, formers);
  }
  co_await Preferences::instance().remove(kTopicPreference);
}

void PushService::_startWatch() {
  auto topic = savedTopic();
  if (!topic) return;
  // The same topic keeps its running listener; a new topic stops the old one before another
  // starts.
  if (_listener && _listener->topic() == *topic) return;
  if (_listener) _listener->stop();
  auto listener = std::make_shared<RelayListener>(relayBase, *topic, [this](std::string text) { return _dispatch(std::move(text)); });
  _listener = listener;
  // The lambda captures its own reference to the listener, because unregister may reset _listener
  // while run is still finishing.
  _scope.spawn(kit::taskFrom([listener]() -> kit::Task<void> { co_await listener->run(); }), "relais");
}

kit::Task<void> PushService::_dispatch(std::string text) {
  if (auto port = ports::lookupPortByName(ports::kMainPortName); port && !port->closed()) {
    kit::Completer<bool> reply;
    port->send(PushHandOver{text}, reply);
    bool answered = false;
    try {
      // The reply only says that the main port took the message, not that a notification was
      // shown.
      co_await kit::withTimeout(replyOf(reply), kHandOverWait);
      answered = true;
    } catch (const kit::TimeoutError&) {
      // A port that stayed silent loses its name, so the next pushes go straight to a background
      // session instead of waiting two seconds each.
      ports::removePortNameMapping(ports::kMainPortName);
    }
    if (answered) co_return;
  }
  std::exception_ptr failure;
  try {
    std::unique_ptr<MatrixService> background = co_await MatrixService::create(true);
    // Awaited and not spawned: handleRaw works on a bare pointer to the session, which
    // `background` destroys at the end of this block.
    co_await handleRaw(text, background.get());
  } catch (const kit::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  // Logged and not raised, so one push that fails does not reach the listener as an exception.
  // Cancellation does pass through.
  if (failure) note(matrix::LogLevel::Error, "[Notifications] Pelsot non distribué : " + errorText(failure));
}

void PushService::_onPortMessage(PortMessage message, kit::Completer<bool> reply) {
  // Acknowledged before any work. Fetching the event can take longer than the two seconds
  // _dispatch waits, and a late reply would have the same push handled a second time by a
  // background session.
  reply.complete(true);
  if (auto* push = std::get_if<PushHandOver>(&message)) {
    _scope.spawn(handleRaw(push->text, _matrix), "notification");
  }
  // A call decline from a notification goes to the call service, which is not there yet.
}

// --- Notifications -----------------------------------------------------------------------------

std::int32_t PushService::notificationId(const std::string& text) {
  // FNV-1a: the same value for the same text on every run.
  std::uint32_t hash = 2166136261u;
  // Read as unsigned: where char is signed, bytes above 127 would be sign-extended and give
  // another hash.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  // The shift drops the lowest bit, so the id fits in 31 bits and is not negative: 0xFFFFFFFF
  // becomes 0x7FFFFFFF.
  return static_cast<std::int32_t>(hash >> 1);
}

// XOR with a mask other than zero gives an id that differs from the same room's message id, so a
// call and a message can stand side by side. The mask's top bit is clear, so the id stays
// non-negative.
std::int32_t PushService::_callId(const std::string& roomId) { return notificationId(roomId) ^ kCallMask; }

std::string PushService::callPayload(const std::string& roomId, const std::optional<std::string>& eventId) {
  // Three lines in all cases: without an event id the last one is empty, and parseCallPayload
  // reads that as none.
  return "appel\n" + roomId + "\n" + eventId.value_or("");
}

std::optional<CallPayload> PushService::parseCallPayload(const std::optional<std::string>& payload) {
  if (!payload) return std::nullopt;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = payload->find('\n', start);
    // Text after the last newline is kept even when empty, so "appel", a room id and a final
    // newline still count as three lines.
    lines.push_back(payload->substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // A message notification carries a bare room id, a single line, and is refused here; _onResponse
  // tells the two sorts apart by this.
  if (lines.size() != 3 || lines[0] != "appel") return std::nullopt;
  CallPayload parsed{lines[1], std::nullopt};
  if (!lines[2].empty()) parsed.eventId = lines[2];
  return parsed;
}

bool PushService::isSilentType(const std::string& type) {
  static const char* silent[] = {"fr.levarlette.poll.response",    "fr.levarlette.call.upgrade",
                                 "org.matrix.msc4075.rtc.notification", "com.famedly.call.member",
                                 "fr.levarlette.checklist.check",  "fr.levarlette.checklist.edit",
                                 "fr.levarlette.poll.end",         "fr.levarlette.chifoumi.rematch",
                                 "fr.levarlette.journal.day",      "fr.levarlette.map.drawing",
                                 "fr.levarlette.partavo.expense"};
  // rfind from position 0 tests the beginning only. The "m.call." prefix covers invitations too,
  // which handleRaw therefore treats before it asks this function.
  if (type.rfind("m.call.", 0) == 0 || type.rfind("fr.levarlette.quorv.", 0) == 0) return true;
  return std::find(std::begin(silent), std::end(silent), type) != std::end(silent);
}

bool PushService::inviteIsVideo(const nlohmann::json& content) {
  if (const auto* metadata = objectMember(content, "org.matrix.msc3077.sdp_stream_metadata");
      metadata && metadata->is_object()) {
    for (const auto& [_, stream] : metadata->items()) {
      if (!stream.is_object()) continue;
      auto muted = stream.find("video_muted");
      // One stream is enough for video, and a missing or non-boolean "video_muted" counts as not
      // muted. When each object entry is muted, or there is none, the call is audio and the SDP is
      // not consulted.
      if (muted == stream.end() || !muted->is_boolean() || !muted->get<bool>()) return true;
    }
    return false;
  }
  const auto* offer = objectMember(content, "offer");
  auto sdp = offer ? stringMember(*offer, "sdp") : std::nullopt;
  // Without stream metadata, a video section in the offer's SDP decides; with no offer either, the
  // call is taken as audio.
  return sdp && sdp->find("m=video") != std::string::npos;
}

std::optional<PlannedNotification> PushService::planMessage(const PushFacts& facts) {
  if (isSilentType(facts.type)) return std::nullopt;
  static const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& content = facts.content ? *facts.content : empty;
  bool mention = false;
  // Direct rooms skip the search, as their title names the sender anyway. An empty user id skips
  // it too, since the link test below would then match a link to anybody.
  if (!facts.direct && !facts.userId.empty()) {
    const auto* mentions = objectMember(content, "m.mentions");
    const auto* ids = mentions ? objectMember(*mentions, "user_ids") : nullptr;
    if (ids && ids->is_array()) {
      for (const auto& id : *ids)
        if (id.is_string() && id.get<std::string>() == facts.userId) mention = true;
    }
    // A message without our id in its mention list may still name the user by a link in its HTML
    // body.
    if (!mention) {
      auto html = stringMember(content, "formatted_body");
      mention = html && html->find("https://matrix.to/#/" + facts.userId) != std::string::npos;
    }
  }
  PlannedNotification plan;
  plan.mention = mention;
  plan.body = facts.preview;
  if (mention) {
    plan.title = tr("📣 {sender} t’a cité dans {v0}", {{"sender", facts.senderName}, {"v0", facts.roomName}});
  } else if (facts.direct) {
    plan.title = tr("🕊️ Nouvelle missive de {sender}", {{"sender", facts.senderName}});
  } else {
    plan.title = "🕊️ " + facts.roomName;
    plan.body = facts.senderName + " : " + facts.preview;
  }
  // A mention gets an id from its event, so each stands alone; other messages of a room share the
  // room's id. cancelRoom works from the room id and so does not reach mentions.
  plan.id = notificationId(mention ? facts.eventId : facts.roomId);
  plan.payload = facts.roomId;
  return plan;
}

kit::Task<void> PushService::initNotifications() {
  if (_initialised) co_return;
  bool ready = co_await _notifications.initialise(tr("Ouvrir"), [this](const NotificationResponse& response) {
    _onResponse(response);
  });
  note(matrix::LogLevel::Info, std::string("[Notifications] prêtes : ") + (ready ? "true" : "false"));
  if (const char* trial = g_getenv("VARLETTE_ESSAI_NOTIF"); trial && std::string(trial) == "1") {
    std::exception_ptr failure;
    try {
      // Calls show directly: _show would come back to initNotifications, which is not yet marked
      // as done, and start over without end.
      co_await _notifications.show(1, tr("🕊️ Essai de notification"), tr("Si tu lis ceci, les notifications marchent."));
      note(matrix::LogLevel::Info, "[Notifications] essai envoyé");
    } catch (const kit::Cancelled&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) note(matrix::LogLevel::Error, "[Notifications] essai raté : " + errorText(failure));
  }
  // Set at the end, so an exception from initialise leaves it false and the next notification
  // tries again. A failed trial is only logged and does not prevent it.
  _initialised = true;
}

kit::Task<void> PushService::_show(std::int32_t id, std::string title, std::string body, std::string payload,
                                   std::optional<NotificationDetails> details) {
  // Lets a notification be shown even if init has not run, as a background push may require.
  co_await initNotifications();
  co_await _notifications.show(id, std::move(title), std::move(body), std::move(payload), details);
}

kit::Task<void> PushService::handleRaw(std::string text, MatrixService* matrix) {
  co_await Langue::load();
  // The session passed in wins; the one stored by init serves when it is null.
  MatrixService* session = matrix ? matrix : _matrix;
  if (!session) co_return;
  // Text that is over 256 KiB, does not parse or is not an object is dropped without a
  // notification.
  matrix::ParsedJson parsed = matrix::parseJson(text, {.maxBytes = 256 * 1024});
  if (!parsed.ok() || !parsed.value.is_object()) co_return;
  nlohmann::json push = parsed.value;
  // Accepts a push wrapped in "notification" as well as a bare one. The json assignment takes its
  // operand by value, so the child is copied before the parent that holds it is replaced.
  if (const auto* inner = objectMember(push, "notification"); inner && inner->is_object()) push = *inner;
  auto roomId = stringMember(push, "room_id");
  auto eventId = stringMember(push, "event_id");

  if (roomId && !eventId) {
    const auto* counts = objectMember(push, "counts");
    const auto* unread = counts ? objectMember(*counts, "unread") : nullptr;
    // A push with a room but no event only carries counts. Unread at 0 means the room was read
    // elsewhere, so its notification goes; another number changes nothing.
    if (unread && unread->is_number_integer() && unread->get<std::int64_t>() == 0) co_await cancelRoom(*roomId);
    co_return;
  }
  if (!roomId || !eventId) co_return;
  // Both conditions are needed: with the room open but the application in the background, the
  // notification is still shown.
  if (openRoomId() == roomId && foreground) co_return;
  if (!session->isLoggedIn()) co_return;

  matrix::Client& client = session->client();
  std::optional<matrix::Event> event = co_await client.eventById(*roomId, *eventId);
  if (!event) {
    // The client answers none for an event it could not fetch: an invitation is such a case.
    if (co_await _showInvite(*session, *roomId)) co_return;
    note(matrix::LogLevel::Error, "[Notifications] Missive introuvable");
    co_return;
  }
  const std::string userId = client.userId();
  if (event->sender() == userId) co_return;
  matrix::Room* room = client.room(*roomId);
  // When the client does not know the room, the sender's full id stands in for the name.
  std::string name = room ? room->userDisplayName(event->sender()) : event->sender();

  if (event->type() == "fr.levarlette.group_call.ring") {
    // Group rings are shown by the group-call service, which is not there yet.
    co_return;
  }
  if (event->type() == "m.call.invite") {
    const auto& content = event->content();
    std::optional<std::string> callId = stringMember(content, "call_id");
    std::int64_t lifetime = 60000;
    if (const auto* value = objectMember(content, "lifetime"); value && value->is_number_integer())
      lifetime = value->get<std::int64_t>();
    std::int64_t age = kit::Clock::current().wallNowMs() - event->originServerTs();
    bool video = inviteIsVideo(content);
    // Compares the local wall clock with the server's timestamp. With the default lifetime of
    // 60000 ms, an invitation 75000 ms old is shown as missed, while one exactly 60000 ms old
    // still rings.
    if (age > lifetime) {
      co_await showMissedCall(name, *roomId, video);
    } else {
      co_await showIncomingCall(name, *roomId, video, callId, event->eventId());
    }
    co_return;
  }
  if (isSilentType(event->type())) co_return;
  if (event->type() == "m.reaction") {
    std::string target = event->relationTarget();
    if (target.empty()) co_return;
    std::optional<matrix::Event> related = co_await client.eventById(*roomId, target);
    // A reaction notifies only when it answers one of the user's own messages; a target that
    // cannot be fetched counts as someone else's.
    if (!related || related->sender() != userId) co_return;
  }

  PushFacts facts;
  facts.type = event->type();
  // Points into `event`, which must stay alive until planMessage has returned.
  facts.content = &event->content();
  facts.senderName = name;
  facts.roomName = room ? room->displayName() : *roomId;
  facts.direct = room && room->isDirect();
  facts.userId = userId;
  facts.preview = preview ? preview(*event) : plainPreview(*event);
  facts.eventId = event->eventId();
  facts.roomId = *roomId;
  std::optional<PlannedNotification> plan = planMessage(facts);
  if (!plan) co_return;
  co_await _show(plan->id, plan->title, plan->body, plan->payload);
}

kit::Task<bool> PushService::_showInvite(MatrixService& session, std::string roomId) {
  matrix::Client& client = session.client();
  // The room is looked up again at each call, because the sync below may be what makes it known.
  auto invited = [&client, &roomId] {
    matrix::Room* room = client.room(roomId);
    return room && room->membership() == matrix::Membership::Invite ? room : nullptr;
  };
  if (!invited()) {
    try {
      // The push can arrive before the sync that carries the invitation, hence one sync of at most
      // fifteen seconds. If it fails or times out, the second lookup decides.
      co_await kit::withTimeout(client.syncOnce(0), kInviteSyncLimit);
    } catch (const kit::Cancelled&) {
      throw;
    } catch (...) {
    }
  }
  matrix::Room* room = invited();
  if (!room) co_return false;
  // Call rooms are the group-call service's (not there yet); they notify as invitations meanwhile.
  const matrix::Event* member = room->state("m.room.member", client.userId());
  std::string inviter = member ? room->userDisplayName(member->sender()) : tr("Un contact");
  bool contactRequest = false;
  if (member) {
    const auto* direct = objectMember(member->content(), "is_direct");
    // Without a member event, or with an "is_direct" that is not a true boolean, the group wording
    // is used.
    contactRequest = direct && direct->is_boolean() && direct->get<bool>();
  }
  // The texts are chosen by statements, not by conditional expressions: in a coroutine, GCC 12
  // takes the temporaries of a branch not taken for possibly uninitialised.
  std::string title;
  std::string body;
  if (contactRequest) {
    title = tr("🕊️ {inviter} veut entrer en contact", {{"inviter", inviter}});
    body = tr("Touche pour accepter et lui répondre.");
  } else {
    title = tr("🕊️ {inviter} t’invite dans un groupe", {{"inviter", inviter}});
    body = tr("« {v0} » : touche pour te percher.", {{"v0", room->displayName()}});
  }
  co_await _show(notificationId(roomId), title, body, roomId);
  co_return true;
}

kit::Task<void> PushService::showIncomingCall(std::string caller, std::string roomId, bool video,
                                              std::optional<std::string> callId, std::optional<std::string> eventId,
                                              bool group, bool silent) {
  co_await initNotifications();
  // Names the call by its call id, else by the event id, to tell a new call from an update of the
  // one shown.
  std::string key = callId ? *callId : eventId.value_or("");
  auto stored = _callKeys.find(roomId);
  bool isNew = stored == _callKeys.end() || stored->second != key;
  // Another call in the same room uses the same notification id, so the old notification is
  // cancelled first. The iterator is not used after this wait, during which the map may change;
  // the next line searches by key again.
  if (isNew && stored != _callKeys.end()) co_await _notifications.cancel(_callId(roomId));
  _callKeys[roomId] = key;
  note(matrix::LogLevel::Info, std::string("[Appel] Notification d’appel ") + (isNew ? "montrée" : "mise à jour") +
                                  (silent ? " (l’app sonne)" : " (la notification sonne)"));
  std::string title;
  if (group) {
    title = tr("📞 Appel de groupe de {caller}", {{"caller", caller}});
  } else if (video) {
    title = tr("📹 Appel vidéo de {caller}", {{"caller", caller}});
  } else {
    title = tr("📞 Appel audio de {caller}", {{"caller", caller}});
  }
  NotificationDetails details;
  details.suppressSound = true;
  co_await _notifications.show(_callId(roomId), title, tr("Un contact t’appelle, décroche !"),
                               callPayload(roomId, eventId), details);
}

kit::Task<void> PushService::showMissedCall(std::string caller, std::string roomId, bool video) {
  std::string title;
  std::string body;
  if (video) {
    title = tr("📵 Appel vidéo manqué");
    body = tr("{caller} a essayé de t’appeler en vidéo", {{"caller", caller}});
  } else {
    title = tr("📵 Appel audio manqué");
    body = tr("{caller} a essayé de t’appeler", {{"caller", caller}});
  }
  // Uses the room's message id, so cancelRoom clears it once the room is read, and
  // cancelIncomingCall leaves it alone.
  co_await _show(notificationId(roomId), title, body, roomId);
}

kit::Task<void> PushService::cancelIncomingCall(std::string roomId) {
  // With the key forgotten, the next call in this room counts as new, even under the same call id.
  _callKeys.erase(roomId);
  co_await _notifications.cancel(_callId(roomId));
}

kit::Task<void> PushService::cancelRoom(std::string roomId) {
  try {
    // Clears what was shown under the room's id: messages, an invitation or a missed call.
    co_await _notifications.cancel(notificationId(roomId));
  } catch (const kit::Cancelled&) {
    throw;
  } catch (...) {
    // Not reported: the notification may already be gone.
  }
}

kit::Task<void> PushService::deleteChannel(std::string) {
  // Notification channels do not exist on this desktop.
  co_await initNotifications();
}

kit::Task<void> PushService::handleLaunch() {
  // The desktop's notification service does not start applications with a notification's
  // details: there is nothing to ask.
  co_return;
}

void PushService::_onResponse(const NotificationResponse& response) {
  if (!response.payload) return;
  auto call = parseCallPayload(response.payload);
  if (!call) {
    // Here the payload is the room id itself, as planMessage, _showInvite and showMissedCall set
    // it.
    if (openRoomCallback) openRoomCallback(*response.payload);
    return;
  }
  // A call notification goes to the call service first (not there yet); without it no call is
  // known any more, and the room opens.
  if (response.actionId == "refuser") return;
  if (openRoomCallback) openRoomCallback(call->roomId);
}

}  // namespace brelo
