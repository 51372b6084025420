#pragma once
// The Matrix client: the session, the sync loop, rooms, timelines and media, over the
// transport and the store. One instance per session object; main thread only.
//
// Sends follow the local-echo rules of the timeline: the echo appears at once (status
// sending), turns to sent with the server's id, and leaves when sync brings the event. A send
// that finally fails leaves its echo in error and fails its task; nothing reports a failed
// send as done. Every echo the server has not taken (verification steps excepted: their flow does
// not outlive the run) is kept in the store: after a restart it is back in error, to be resent with the same transaction id or cancelled. A send that must upload
// first (`sendWithUploads`: files) shows its echo at once too, with the uploads' progress.

#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kit/alive.h"
#include "kit/cancellation.h"
#include "kit/completer.h"
#include "kit/clock.h"
#include "kit/notifier.h"
#include "kit/task_scope.h"
#include "kit/task.h"
#include "matrix/client_state.h"
#include "matrix/presence.h"
#include "matrix/store.h"
#include "matrix/stream.h"
#include "matrix/transport.h"
#include "matrix/uia.h"

namespace brelo::matrix {

struct Profile {
  std::string displayName;
  std::string avatarUrl;
};

// A page of events from the server: the parsed "chunk" (events that do not parse are left out)
// and the token of the next page ("" when there are no more).
struct RelationsPage {
  std::vector<Event> events;
  std::string nextBatch;
};

struct UploadedMedia {
  std::string contentUri;  // mxc://…
};

// Told as an upload's body goes out: the bytes written so far and the body's size.
using UploadProgressFn = std::function<void(std::size_t sent, std::size_t total)>;

// The content of an event that needs uploads first (a file's message): it uploads (telling the
// progress, stopping when cancelled) and answers the content that refers to what it uploaded.
using ContentMaker = std::function<kit::Task<nlohmann::json>(UploadProgressFn progress, kit::Cancellation cancel)>;

// Where the uploads of an unsent event stand, while its content is not made yet.
struct PendingUploadState {
  bool uploading = false;  // false: in error (or restored after a restart), waiting for a resend
  std::size_t sent = 0;    // the bytes of the current upload written so far
  std::size_t total = 0;   // that upload's size (0 before it starts)
  // Set when the content cannot be made again (the file's bytes are gone or changed): why.
  std::string unavailable;
};

// A resend that cannot work: the bytes an unsent event must upload can no longer be read as they
// were (the file was removed, moved or changed).
class UploadSourceGone : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a restart needs of an unsent file to upload it again: the maker of its content from the
// `source` kept with it. It throws UploadSourceGone when the source can no longer be used.
using ContentRemaker = std::function<ContentMaker(const std::string& roomId, const nlohmann::json& source)>;

// An upload's progress, as `Client::uploadProgress` tells it.
struct UploadProgressEvent {
  std::string roomId;
  std::string transactionId;
};

struct MediaBytes {
  std::string contentType;
  std::string bytes;
};

// The sync loop's state, one struct per phase.
struct SyncIdle {};
struct SyncRunning {
  int syncsDone = 0;
};
struct SyncBackingOff {
  int attempt = 0;
  std::chrono::milliseconds wait{0};
  std::string lastError;  // the error code or the network error's message
};
struct SyncStopped {
  std::string reason;  // "" when stopped by the program
};
using SyncLoopState = std::variant<SyncIdle, SyncRunning, SyncBackingOff, SyncStopped>;

struct ClientOptions {
  std::string deviceDisplayName = "Brelo (Linux)";
  std::int64_t syncTimeoutMs = 30'000;
  int timelineLimit = 50;
  // Transient send failures (network, 5xx, rate limits) are retried this long before the
  // send fails.
  std::chrono::milliseconds sendRetryWindow{60'000};
  std::chrono::milliseconds maxSyncBackoff{30'000};
  // The largest /sync answer read; a larger one fails the sync with kAnswerTooLarge (the loop
  // reports it in its back-off state).
  std::size_t maxSyncAnswerBytes = std::size_t(256) << 20;
  // The largest media read: an attachment (the 50 MiB a file may weigh when sent, with room for
  // what its encryption and a server's framing may add) and a thumbnail. Reading stops there and
  // the download fails with kAnswerTooLarge: a hostile server cannot fill the memory.
  std::size_t maxMediaBytes = (std::size_t(50) << 20) + (std::size_t(1) << 20);
  std::size_t maxThumbnailBytes = std::size_t(8) << 20;
  kit::Clock* clock = nullptr;  // the current clock when null
};

// A room whose timeline something shows (a conversation, a game) keeps every event it loaded or
// paged back; the timelines of the other rooms let go, after each sync, of what the room list
// does not read (`trimForRoomList`: the store keeps it and paging back reads it again). A hold
// lasts as long as its handle; several may hold one room. Main thread only, like the client;
// a handle may outlive the client.
class TimelineHold {
 public:
  TimelineHold() = default;
  TimelineHold(TimelineHold&& other) noexcept = default;
  TimelineHold& operator=(TimelineHold&& other) noexcept;
  TimelineHold(const TimelineHold&) = delete;
  TimelineHold& operator=(const TimelineHold&) = delete;
  ~TimelineHold() { release(); }

  const std::string& roomId() const { return _roomId; }
  void release();

 private:
  friend class Client;
  using Counts = std::map<std::string, int, std::less<>>;
  TimelineHold(std::shared_ptr<Counts> counts, std::string roomId);
  std::weak_ptr<Counts> _counts;
  std::string _roomId;
};

// Where the encryption layer plugs into sync processing. An answer is processed in this order:
// its next_batch is checked (an answer without one is refused before anything changes); the
// stage receives the to-device events, device list changes and key counts, and writes what it
// must keep into the batch of the answer; `prepareRoomEvents` does its long work on the answer's
// room events (decryption) off the main thread, and is awaited; then, in the same turn of the
// main loop, every room event goes through `roomEvent` (which only takes what was prepared)
// before the room model sees it; the model is updated; the batch with the answer's token is
// committed in one transaction; only then are the listeners told. A stage that throws refuses
// the whole answer: nothing is applied or saved, and the same answer is asked for again.
class SyncStage {
 public:
  virtual ~SyncStage() = default;
  virtual void receivePreamble(const SyncPreamble& preamble, StoreBatch& batch) = 0;
  // The answer's room events, before any of them is processed: work that would stall the main
  // thread is done here, on a worker. The answer lives until the task ends. Does nothing by default.
  virtual kit::Task<void> prepareRoomEvents(const nlohmann::json& answer);
  // The event to keep in the room (the same, a decrypted one), or nothing to drop it.
  virtual std::optional<Event> roomEvent(const Event& event) = 0;
};

class Client {
 public:
  explicit Client(std::unique_ptr<Store> store = nullptr, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // --- Session -------------------------------------------------------------------------------
  // Asks /versions at `baseUrl` and takes it as the homeserver; notes authenticated media.
  kit::Task<void> checkHomeserver(std::string baseUrl);
  const std::string& homeserver() const { return _transport.homeserver(); }
  void setHomeserver(std::string baseUrl);
  // What /versions said of authenticated media, also for a restored session (it is stored);
  // unknown, media tries the authenticated paths first.
  bool supportsAuthenticatedMedia() const { return _authenticatedMedia.value_or(false); }

  // Password login with the device display name; "device_id" is sent when one is known.
  kit::Task<void> login(std::string user, std::string password);
  // Registration walking the user-interactive stages m.login.registration_token and
  // m.login.dummy (at most five requests). Throws MatrixError: the server's own errors, or
  // kStageRefused (message: the stage) when a stage sent was not completed, kStagesUnsupported
  // when no flow has only those stages, kRegistrationLoop after five requests.
  static constexpr const char* kStageRefused = "BRELO_STAGE_REFUSED";
  static constexpr const char* kStagesUnsupported = "BRELO_STAGES_UNSUPPORTED";
  static constexpr const char* kRegistrationLoop = "BRELO_REGISTRATION_LOOP";
  kit::Task<void> registerAccount(std::string username, std::string password, std::string registrationToken);
  // Ends the session on the server, then clears the local session and store whatever the
  // server said; the server's error (if any) is rethrown after the local clean-up.
  kit::Task<void> logout();
  // Restores the stored session and account without a sync; false when there is none, or when
  // the server ended it (then the homeserver and the device id are kept for the next login).
  bool restoreSession();
  bool isLoggedIn() const { return _transport.hasAccessToken(); }
  const std::string& userId() const { return _state.userId(); }
  const std::string& deviceId() const { return _state.deviceId(); }
  // Told whenever the login state changes.
  kit::ChangeNotifier& loginState() { return _loginState; }

  // An operation on the account that may need user-interactive authentication: `make` builds
  // the request, with the authentication data when given (null the first time). Each 401 with
  // flows raises a UiaRequest on `uiaRequests`; an answered stage sends the request again (at
  // most five times), a cancelled one throws the server's error.
  kit::Task<nlohmann::json> callWithUserInteractiveAuth(std::function<Request(const nlohmann::json* auth)> make);
  Stream<std::shared_ptr<UiaRequest>> uiaRequests;

  kit::Task<std::string> whoami();
  kit::Task<Profile> getProfile(std::string userId);
  // The raw value of one profile field; MatrixError M_NOT_FOUND when unset.
  kit::Task<nlohmann::json> getProfileField(std::string userId, std::string field);
  kit::Task<void> setProfileField(std::string field, nlohmann::json value);
  kit::Task<void> setDisplayName(std::string name);
  kit::Task<void> setPresence(std::string presence);
  // The presence the sync requests announce ("online", "offline", "unavailable").
  void setSyncPresence(std::string presence) { _syncPresence = std::move(presence); }
  const std::string& syncPresence() const { return _syncPresence; }
  // The latest presence known of a user (from sync or a fetch), or none.
  std::optional<UserPresence> cachedPresence(const std::string& userId) const;
  // The cached presence, else the server's (kept in the cache); throws the server's error.
  kit::Task<UserPresence> fetchPresence(std::string userId);

  // --- Sync ----------------------------------------------------------------------------------
  // One sync request, applied to the state and kept in the store. Syncs never overlap: a call
  // made while one runs waits for it to end, then asks from its token.
  kit::Task<SyncChanges> syncOnce(std::int64_t timeoutMs);
  // The encryption stage of sync processing (null: none). Borrowed; it must outlive the client
  // or be removed first.
  void setSyncStage(SyncStage* stage) { _syncStage = stage; }
  // Turns the content of an event for an encrypted room into its m.room.encrypted content (the
  // encryption layer sets it; null: sends into encrypted rooms are refused).
  using RoomEncryptor =
      std::function<kit::Task<nlohmann::json>(std::string roomId, std::string type, nlohmann::json content)>;
  void setRoomEncryptor(RoomEncryptor encryptor) { _roomEncryptor = std::move(encryptor); }
  // Whether sends into encrypted rooms can be encrypted (an encryptor is set).
  bool canEncryptRooms() const { return static_cast<bool>(_roomEncryptor); }
  // A token of the client's life, for work that waits outside it (a worker) and must not touch
  // the client once it is gone.
  kit::AliveToken lifeToken() { return _life.token(); }
  // The loop: long polls one after the other, backing off on errors (1 s doubling up to the
  // maximum); stops on an unknown token or `stopSync`. An unknown token with soft_logout keeps
  // the account and the device for a new login; without it the device is gone, and the stored
  // account and the device id are dropped too.
  void startSync();
  void stopSync();
  const SyncLoopState& syncLoopState() const { return _loopState; }
  // Completes after the next sync is processed; kit::TimeoutError after `limit`.
  kit::Task<void> waitForNextSync(std::chrono::milliseconds limit);
  // Completes once the room is joined (at once when it already is); kit::TimeoutError after
  // `limit`.
  kit::Task<void> waitUntilJoined(std::string roomId, std::chrono::milliseconds limit);

  Stream<SyncChanges> syncDone;
  Stream<Event> timelineEvents;      // new remote events of every room and our local echoes
  Stream<std::string> timelineChanged;  // a room's timeline changed (echo states, history, redactions)
  Stream<Event> toDeviceEvents;
  Stream<Event> accountDataEvents;
  Stream<Event> presenceEvents;
  Stream<UserPresence> presenceChanged;  // after a sync, the presence of each user it told of
  Stream<std::string> typingChanged;    // room id
  Stream<std::string> receiptsChanged;  // room id

  // --- Rooms ---------------------------------------------------------------------------------
  ClientState& state() { return _state; }
  const ClientState& state() const { return _state; }
  Room* room(const std::string& roomId) { return _state.room(roomId); }
  // Rooms in the room list's order.
  std::vector<Room*> sortedRooms();

  kit::Task<std::string> createRoom(nlohmann::json body);
  kit::Task<std::string> joinRoom(std::string roomIdOrAlias);
  kit::Task<std::string> resolveAlias(std::string alias);
  kit::Task<void> leaveRoom(std::string roomId);
  // Forgets a left room: on the server, then here and in the store.
  kit::Task<void> forgetRoom(std::string roomId);
  kit::Task<void> invite(std::string roomId, std::string userId);
  kit::Task<void> kick(std::string roomId, std::string userId, std::optional<std::string> reason = std::nullopt);
  kit::Task<void> ban(std::string roomId, std::string userId, std::optional<std::string> reason = std::nullopt);
  // Fetches the full member list once (lazy-loaded members otherwise) and keeps it.
  kit::Task<void> loadMembers(std::string roomId);
  kit::Task<void> setTyping(std::string roomId, bool typing, std::int64_t timeoutMs);
  // Moves the read marker and the read receipt to `eventId`.
  kit::Task<void> setReadMarker(std::string roomId, std::string eventId);
  kit::Task<void> setAccountData(std::string type, nlohmann::json content);
  kit::Task<void> setRoomAccountData(std::string roomId, std::string type, nlohmann::json content);
  kit::Task<void> addTag(std::string roomId, std::string tag, std::optional<double> order = std::nullopt);
  kit::Task<void> removeTag(std::string roomId, std::string tag);
  // Adds or removes the room in m.direct for `userId` (removal: from every user).
  kit::Task<void> setDirect(std::string roomId, std::optional<std::string> userId);
  kit::Task<void> sendState(std::string roomId, std::string type, std::string stateKey, nlohmann::json content);
  // The direct chat with `userId`: the joined one when there is one, else a pending invitation
  // joined, else a new room (preset trusted_private_chat, marked direct, the user invited) that
  // is recorded in m.direct. `initialState` is added to a new room's creation.
  kit::Task<std::string> startDirectChat(std::string userId, nlohmann::json initialState);
  kit::Task<std::string> startDirectChat(std::string userId);

  // --- Timeline ------------------------------------------------------------------------------
  std::string newTransactionId();
  // Sends an event of `type` with a local echo; answers the event id. Into a room with
  // m.room.encryption state it fails at once with MatrixError kEncryptionUnavailable (no echo):
  // nothing goes out in clear.
  kit::Task<std::string> sendEvent(std::string roomId, std::string type, nlohmann::json content,
                                   std::string transactionId = {});
  // An m.room.message, made a reply to `replyTo` (with the fallback) when given.
  kit::Task<std::string> sendMessage(std::string roomId, nlohmann::json content, std::string transactionId = {},
                                     std::optional<Event> replyTo = std::nullopt);
  // Text typed by the user (commands, Markdown and mentions read as `typedTextContent` and
  // `addMentions` say), as an edit of `editOf` or a reply to `replyTo`.
  kit::Task<std::string> sendText(std::string roomId, std::string text, std::optional<std::string> editOf = std::nullopt,
                                  std::optional<Event> replyTo = std::nullopt);
  kit::Task<std::string> sendReaction(std::string roomId, std::string eventId, std::string key);
  // Sends an event whose content needs uploads first. The echo appears at once with `echoContent`
  // (what can be shown before the uploads end), sending; `make` then uploads, telling its progress
  // (`uploadState`, `uploadProgress`), and its content replaces the echo's before the event leaves
  // like `sendEvent`'s. A failed upload leaves the echo in error and fails the task; `resend` runs
  // `make` again (a send that failed after its uploads only sends the event again: nothing is
  // uploaded or sent twice). `source` is kept with the unsent echo in the store until the uploads
  // are done, so that after a restart the echo comes back in error with a maker of its content
  // made again from it (`setContentRemaker`). Refuses like `sendEvent` into an encrypted room
  // without an encryptor.
  // `onResent`, when given, is told the event id if a later `resend` in this run is what sends it
  // (the first attempt's caller learns it from the task).
  kit::Task<std::string> sendWithUploads(std::string roomId, std::string type, nlohmann::json echoContent,
                                         ContentMaker make, nlohmann::json source, std::string transactionId = {},
                                         std::function<void(const std::string& eventId)> onResent = {});
  // How the content of an unsent event restored with a source is made again. Set by the layer that
  // made it (files); echoes restored before it is set are checked when it is.
  void setContentRemaker(ContentRemaker remaker);
  // The uploads of an unsent event whose content is not made yet; none for any other event.
  std::optional<PendingUploadState> uploadState(const std::string& roomId, const std::string& transactionId) const;
  // Told when an upload's progress or state changes (at most once per whole percent).
  Stream<UploadProgressEvent> uploadProgress;
  // Sends again an echo in error, with the same transaction id (uploading again first when its
  // uploads had not ended).
  kit::Task<std::string> resend(std::string roomId, std::string transactionId);
  // Drops an unsent echo (sending or error); uploads under way stop.
  bool cancelSend(const std::string& roomId, const std::string& transactionId);
  kit::Task<void> redact(std::string roomId, std::string eventId, std::optional<std::string> reason = std::nullopt);
  // Keeps the room's whole loaded timeline while the handle lives (see TimelineHold).
  TimelineHold holdTimeline(std::string roomId);
  bool isTimelineHeld(std::string_view roomId) const;
  // Requests one page of older history; answers how many events it added.
  kit::Task<int> paginateBack(std::string roomId, int limit);
  // One page of /messages read backwards from `from` ("" = the room's newest end), without
  // touching the timeline: the events newest first and the token of older ones ("" at the start).
  kit::Task<RelationsPage> fetchMessages(std::string roomId, std::string from, int limit);
  // The event from the timeline, else from the server; none on any failure.
  kit::Task<std::optional<Event>> eventById(std::string roomId, std::string eventId);
  kit::Task<RelationsPage> relations(std::string roomId, std::string eventId, std::string relType,
                                     std::string from = {}, int limit = 100);
  // Pages back through the room's history until `match` finds `wanted` events or the start
  // is reached (at most `maxPages` requests); answers the matches, newest first.
  kit::Task<std::vector<Event>> searchHistory(std::string roomId, std::function<bool(const Event&)> match,
                                              std::size_t wanted, int maxPages);

  // --- Media ---------------------------------------------------------------------------------
  kit::Task<UploadedMedia> upload(std::string bytes, std::string contentType, std::string fileName);
  // The same, telling its progress as the bytes go out, and stopped by `cancel` too.
  kit::Task<UploadedMedia> upload(std::string bytes, std::string contentType, std::string fileName,
                                  UploadProgressFn progress, kit::Cancellation cancel = {});
  // Media larger than the client's bound (`maxMediaBytes`, `maxThumbnailBytes`) fail with
  // MatrixError kAnswerTooLarge, read no further than the bound.
  kit::Task<MediaBytes> download(std::string mxcUri);
  kit::Task<MediaBytes> thumbnail(std::string mxcUri, int width, int height, std::string method = "scale");

  Transport& transport() { return _transport; }
  Store& store() { return *_store; }

 private:
  kit::Clock& clock() const;
  void startSession(const nlohmann::json& loginAnswer);
  void clearSession();
  kit::Task<std::string> ensureFilter();
  void publish(const SyncChanges& changes);
  // Trims the timelines no one holds to what the room list reads. What `changes` just brought
  // stays until the next sync: work on it (decryption on a worker) may still be under way.
  void trimUnheldTimelines(const SyncChanges& changes);
  SyncChanges processSync(const nlohmann::json& answer, StoreBatch stageBatch);
  void releaseSyncSlot();
  void refuseIfEncrypted(const std::string& roomId, const std::string& type) const;
  // Unsent messages are kept in the store until the server takes them or the user drops them,
  // and come back at start in error, for resending with their transaction id.
  static bool keepsWhenUnsent(const Event& echo);
  void keepPendingSend(const Event& echo, std::string upload = {});
  void dropPendingSend(const std::string& roomId, const std::string& transactionId);
  void restorePendingSends();
  // Makes the content of an event sent with uploads, then sends it.
  kit::Task<std::string> uploadThenDeliver(std::string roomId, std::string type, std::string transactionId);
  void tellUpload(const std::string& roomId, const std::string& transactionId);
  struct PendingUpload;
  // Asks the remaker for the maker of a restored upload's content (or notes why there is none).
  void remakeContent(const std::string& roomId, PendingUpload& upload);
  struct PendingUpload {
    std::string source;  // JSON text
    ContentMaker make;  // none after a restart until the remaker gives one
    PendingUploadState state;
    kit::Cancellation cancel;
    int toldPercent = -1;
  };
  using UploadKey = std::pair<std::string, std::string>;  // room id, transaction id
  std::map<UploadKey, PendingUpload> _uploads;
  // What a resend that sends the event tells (see `sendWithUploads`); dropped with the echo.
  std::map<UploadKey, std::function<void(const std::string&)>> _onResent;
  ContentRemaker _contentRemaker;
  void saveAuthenticatedMedia();
  kit::Task<std::string> deliver(std::string roomId, std::string type, std::string transactionId,
                                 nlohmann::json content);
  kit::Task<void> syncLoop(std::uint64_t generation);
  kit::Task<MediaBytes> fetchMedia(std::string mxcUri, std::function<Request(const MxcUri&, bool)> make,
                                   std::size_t maxBytes);

  std::unique_ptr<Store> _store;
  ClientOptions _options;
  Transport _transport;
  ClientState _state;
  kit::ChangeNotifier _loginState;
  std::optional<bool> _authenticatedMedia;
  std::string _syncPresence = "offline";
  std::map<std::string, UserPresence> _presence;
  SyncLoopState _loopState = SyncIdle{};
  std::uint64_t _loopGeneration = 0;
  kit::Cancellation _loopCancel;
  std::uint64_t _txnCounter = 0;
  SyncStage* _syncStage = nullptr;
  RoomEncryptor _roomEncryptor;
  std::shared_ptr<TimelineHold::Counts> _heldTimelines = std::make_shared<TimelineHold::Counts>();
  // What a failed commit did not save: the model holds it already (the same answer asked again
  // adds nothing new to it), so it goes with the next commit. Nothing is trimmed meanwhile.
  std::optional<StoreBatch> _unsaved;
  bool _syncBusy = false;
  std::uint64_t _syncTickets = 0;
  std::deque<std::pair<std::uint64_t, kit::Completer<void>>> _syncWaiters;
  // Every task of the client holds a token of this life: it ends first in the destructor, which
  // cancels the requests and waits in flight; no task touches the client after a wait without
  // checking it.
  kit::Alive _life;
  // The tasks the client starts itself (the sync loop): destroyed where they wait when the client
  // goes. Declared last, so destroyed first.
  kit::TaskScope _tasks;
};

}  // namespace brelo::matrix
