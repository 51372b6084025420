/*
 * Drives one account's traffic with a Matrix homeserver: login, the sync loop, sends with uploads,
 * history paging and media. Network methods are coroutines that take a token of the client's life
 * and, where they go on to use members after a wait, check it first, because the client may be
 * gone by then. A sync answer passes from syncOnce to processSync, which applies it to the
 * in-memory state and commits it to the store, then to publish, which tells the listeners. A send
 * first puts a local echo in the timeline and the store, uploads what it has to, and ends in
 * deliver, which retries. startSession or restoreSession must have set the identity and the access
 * token before calls that name the user.
 */
#include "matrix/client.h"

#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "kit/completer.h"
#include "kit/errors.h"
#include "kit/main_loop.h"
#include "matrix/content.h"
#include "matrix/json_parse.h"
#include "matrix/json_read.h"
#include "matrix/log.h"
#include "matrix/matrix_error.h"
#include "matrix/retry.h"
#include "matrix/store_sync.h"

namespace brelo::matrix {
namespace {

// An empty value counts as missing. The error carries status 200 because the HTTP exchange itself
// succeeded; for `key` "user_id" and `what` "login answer" it reads "login answer without
// user_id".
std::string requireString(const nlohmann::json& o, const char* key, const char* what) {
  std::string v = stringAt(o, key);
  if (v.empty()) throw MatrixError(200, MatrixError::kBadResponse, std::string(what) + " without " + key);
  return v;
}

std::string trimmed(const std::string& s) {
  // For " ab\n" b is 1 and e is 2, so two characters from index 1 are kept. A string of blanks
  // alone has no first index and must return early: substr would throw for npos.
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Fails `done` with kit::TimeoutError when `limit` passes first. The wait needs no second task,
// so nothing is left running once it ends either way.
kit::TimerHandle failAfter(kit::Clock& clock, std::chrono::milliseconds limit, kit::Completer<void> done) {
  // The callback owns a copy of the completer, and `mutable` lets it call fail() on that copy.
  // Callers keep the returned handle in a local next to the wait.
  return clock.after(limit, [done]() mutable { done.fail(std::make_exception_ptr(kit::TimeoutError())); });
}

}  // namespace

// A null store is replaced by one in memory, so the methods below use _store without testing it.
Client::Client(std::unique_ptr<Store> store, ClientOptions options)
    : _store(store ? std::move(store) : std::make_unique<MemoryStore>()), _options(std::move(options)) {
  // Read from the member, since the parameter has been moved from by now.
  _transport.setClock(_options.clock);
}

Client::~Client() {
  // Ends every task's life first: their requests and sleeps are cancelled, and each stops at its
  // next check without touching what is destroyed below.
  _life.end();
  stopSync();
}

// Without a clock in the options the current one is looked up at each call, not fixed when the
// client is built.
kit::Clock& Client::clock() const { return _options.clock ? *_options.clock : kit::Clock::current(); }

// --- Session ----------------------------------------------------------------------------------

void Client::setHomeserver(std::string baseUrl) { _transport.setHomeserver(std::move(baseUrl)); }

// Points the transport at the server before asking it, and leaves it there if the request fails. A
// good answer settles which media path fetchMedia tries first.
kit::Task<void> Client::checkHomeserver(std::string baseUrl) {
  kit::AliveToken alive = _life.token();
  _transport.setHomeserver(baseUrl);
  nlohmann::json answer = co_await _transport.call(api::versions(), alive.cancellation());
  alive.check();
  // An answer with neither sign below records a definite no, which differs from the unset state:
  // fetchMedia then goes straight to the legacy path.
  bool authenticated = false;
  if (auto it = answer.find("versions"); it != answer.end() && it->is_array())
    for (const auto& v : *it)
      if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        // v1.11 and later serve media behind the access token.
        if (s.rfind("v1.", 0) == 0 && s.size() > 3) {
          // The minor version is compared as a number: "v1.12" gives 12 and counts, "v1.9" gives 9
          // and does not, although as text "9" sorts after "11". stoi throws for something like
          // "v1.x", and that entry is passed over.
          try {
            if (std::stoi(s.substr(3)) >= 11) authenticated = true;
          } catch (...) {
          }
        }
      }
  // The second sign is a feature flag, which a server can set while its version list stops below
  // v1.11. The type is tested first because get<bool>() throws on anything but a boolean.
  if (auto it = answer.find("unstable_features"); it != answer.end() && it->is_object())
    if (auto f = it->find("org.matrix.msc3916.stable"); f != it->end() && f->is_boolean() && f->get<bool>())
      authenticated = true;
  _authenticatedMedia = authenticated;
  // Before login there is no session to save it with; startSession writes it later, once the store
  // belongs to the right user.
  if (isLoggedIn()) saveAuthenticatedMedia();
}

void Client::saveAuthenticatedMedia() {
  // Unset writes nothing, so restoreSession finds no value and leaves the question open as well.
  if (!_authenticatedMedia) return;
  StoreBatch batch;
  batch.values["authenticated_media"] = *_authenticatedMedia ? "1" : "0";
  _store->commit(batch);
}

void Client::startSession(const nlohmann::json& answer) {
  // The three fields are read before anything changes: an incomplete answer throws and leaves the
  // earlier session as it was.
  std::string userId = requireString(answer, "user_id", "login answer");
  std::string token = requireString(answer, "access_token", "login answer");
  std::string deviceId = requireString(answer, "device_id", "login answer");
  // Compared with the stored session, not with _state, as the store can hold another user's data
  // that was not restored into this client. This has to come before saveSession, or it would wipe
  // the new session too.
  if (auto previous = _store->loadSession(); previous && previous->userId != userId) _store->clear();
  // The same user logging in again keeps rooms and sync token. For another user the batch waiting
  // in _unsaved goes too, or the next commit would write the old account's changes into the new
  // one's store.
  if (_state.userId() != userId) {
    _state = ClientState();
    _unsaved.reset();
  }
  _state.setIdentity(userId, deviceId);
  _transport.setAccessToken(token);
  _store->saveSession(StoredSession{_transport.homeserver(), userId, deviceId, token});
  // Written again here because the store may just have been cleared.
  saveAuthenticatedMedia();
  log(LogLevel::Info, "session started");
  // Told last, so that listeners find the identity, the token and the stored session in place.
  _loginState.notifyListeners();
}

void Client::clearSession() {
  // The loop is stopped before the state it works on is replaced.
  stopSync();
  _transport.setAccessToken({});
  _state = ClientState();
  _presence.clear();
  _unsaved.reset();
  // Cancelled before the entries go, since the handles live in them. An uploadThenDeliver still
  // waiting then misses its entry and ends as cancelled.
  for (auto& [key, upload] : _uploads) upload.cancel.cancel();
  _uploads.clear();
  _onResent.clear();
  _store->clear();
  // stopSync leaves a loop that ran as stopped; after a logout it reads as idle, like one that was
  // not started.
  _loopState = SyncIdle{};
  _loginState.notifyListeners();
}

kit::Task<void> Client::login(std::string user, std::string password) {
  nlohmann::json body = {{"type", "m.login.password"},
                         {"identifier", {{"type", "m.id.user"}, {"user", user}}},
                         {"password", password},
                         {"initial_device_display_name", _options.deviceDisplayName},
                         {"refresh_token", false}};
  // A device id is present after a soft logout, so the same device logs in again. An empty one is
  // left out and the server assigns a new one.
  if (!_state.deviceId().empty()) body["device_id"] = _state.deviceId();
  Request request = api::login(body);
  body = nullptr;
  password.clear();
  kit::AliveToken alive = _life.token();
  nlohmann::json answer = co_await _transport.call(std::move(request), alive.cancellation());
  alive.check();
  startSession(answer);
}

// Walks the server's interactive authentication without asking the user. With a flow of
// registration token, then dummy, the first request has no auth and gets a 401 with a session; the
// second sends the token and gets a 401 listing it as completed; the third sends dummy and gets
// the account.
kit::Task<void> Client::registerAccount(std::string username, std::string password, std::string registrationToken) {
  kit::AliveToken alive = _life.token();
  nlohmann::json auth;
  std::string tried;
  // Bounds the exchange to five requests, should the server go on asking.
  for (int round = 0; round < 5; ++round) {
    nlohmann::json body = {{"username", username},
                           {"password", password},
                           {"initial_device_display_name", _options.deviceDisplayName},
                           {"refresh_token", false}};
    if (!auth.is_null()) body["auth"] = auth;
    Request request = api::registerAccount(body);
    std::optional<MatrixError> failure;
    try {
      nlohmann::json answer = co_await _transport.call(std::move(request), alive.cancellation());
      alive.check();
      startSession(answer);
      co_return;
    } catch (const MatrixError& e) {
      failure = e;
    }
    alive.check();
    const MatrixError& e = *failure;
    // An ordinary refusal, such as a username already taken, goes to the caller as the server sent
    // it; what passes carries flows and a session to go on with.
    if (!e.isUserInteractive() || (e.httpStatus() != 401 && e.httpStatus() != 0)) throw e;
    auto completed = e.uiaCompleted();
    auto done = [&](const std::string& stage) {
      return std::find(completed.begin(), completed.end(), stage) != completed.end();
    };
    // The stage sent last must by now be among the completed ones. If it is not, the server
    // refused it, and sending the same again would change nothing. The error names the stage and
    // keeps the server's body.
    if (!tried.empty() && !done(tried))
      throw MatrixError(e.httpStatus(), kStageRefused, tried, std::nullopt, std::make_shared<const nlohmann::json>(e.body()));
    std::optional<std::vector<std::string>> flow;
    for (const auto& f : e.uiaFlows()) {
      // The first flow made up entirely of these two stages is taken, and one that also wants a
      // captcha is passed over. The test for an empty flow is needed because all_of is true for no
      // elements and flow->back() below needs one.
      bool handled = !f.empty() && std::all_of(f.begin(), f.end(), [](const std::string& s) {
        return s == "m.login.registration_token" || s == "m.login.dummy";
      });
      if (handled) {
        flow = f;
        break;
      }
    }
    if (!flow) throw MatrixError(e.httpStatus(), kStagesUnsupported, "", std::nullopt, std::make_shared<const nlohmann::json>(e.body()));
    std::string stage;
    // Stages go in the flow's order, one per request, starting at the first that is not completed.
    for (const auto& s : *flow)
      if (!done(s)) {
        stage = s;
        break;
      }
    // With every stage done and the server still asking, the last one is repeated so that auth has
    // a type; the round limit ends this if it does not help.
    if (stage.empty()) stage = flow->back();
    // The session ties this request to the stages already completed on the server.
    auth = {{"type", stage}, {"session", e.uiaSession()}};
    // A token pasted with spaces or a line break around it would otherwise not match.
    if (stage == "m.login.registration_token") auth["token"] = trimmed(registrationToken);
    tried = stage;
  }
  // Reached when the fifth request too was answered with a demand for authentication.
  throw MatrixError(0, kRegistrationLoop, "");
}

// Ends the session here even if the server cannot be reached: other failures are held back until
// the local data is gone. A cancellation leaves at once and clears nothing.
kit::Task<void> Client::logout() {
  kit::AliveToken alive = _life.token();
  std::exception_ptr failure;
  try {
    co_await _transport.call(api::logout(), alive.cancellation());
  } catch (const kit::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  alive.check();
  clearSession();
  // The caller still learns that the server may not have ended the session, though this client has
  // forgotten it.
  if (failure) std::rethrow_exception(failure);
}

// Works from the store alone, without the network. True means that there is a token to go on with;
// false can still leave a homeserver and identity set for the next login.
bool Client::restoreSession() {
  auto session = _store->loadSession();
  if (!session || session->userId.empty()) return false;
  // syncLoop stores such sessions: with the device id after a soft logout, with an empty one when
  // the server ended the device, in which case login sends no id.
  if (session->accessToken.empty()) {
    // A session the server ended: logged out, but the next login takes the same device again.
    _state = ClientState(session->userId, session->deviceId);
    _transport.setHomeserver(session->homeserver);
    return false;
  }
  _state = ClientState(session->userId, session->deviceId);
  _unsaved.reset();
  _transport.setHomeserver(session->homeserver);
  _transport.setAccessToken(session->accessToken);
  // A missing value leaves the question open, and fetchMedia then tries the authenticated path
  // first.
  if (auto media = _store->value("authenticated_media"); media && !media->empty()) _authenticatedMedia = *media == "1";
  // Per room only what the room list shows; a room's older events come from the store as it
  // pages back.
  restoreAccount(_state, _store->load(kRestoredEvents), _store.get());
  // After restoreAccount, because a kept send whose room is not in the state is thrown away.
  restorePendingSends();
  _loginState.notifyListeners();
  return true;
}

// Repeats a request with the auth a listener of uiaRequests supplies. `make` is called once per
// round, with null in the first, and has to build a fresh request each time because the request is
// moved into the transport.
kit::Task<nlohmann::json> Client::callWithUserInteractiveAuth(std::function<Request(const nlohmann::json* auth)> make) {
  kit::AliveToken alive = _life.token();
  std::optional<nlohmann::json> auth;
  for (int round = 0; round < 5; ++round) {
    Request request = make(auth ? &*auth : nullptr);
    // The error is copied out of the handler because C++ allows no co_await inside a catch block,
    // and the user's answer is awaited below.
    std::optional<MatrixError> failure;
    try {
      co_return co_await _transport.call(std::move(request), alive.cancellation());
    } catch (const MatrixError& e) {
      failure = e;
    }
    alive.check();
    // Errors other than a 401 that asks for interactive authentication end the call unchanged.
    if (!failure->isUserInteractive() || failure->httpStatus() != 401) throw *failure;
    // Shared so that a listener can keep it and answer long after emit() has returned.
    auto uia = std::make_shared<UiaRequest>(failure->uiaSession(),
                                            uiaNextStages(failure->uiaFlows(), failure->uiaCompleted()));
    uiaRequests.emit(uia);
    // Nobody kept the request to answer it later: nothing will.
    if (uia->state() == UiaRequest::State::waitingForUser && uia.use_count() == 1) uia->cancel();
    std::string answer = co_await uia->answer();
    alive.check();
    // An empty answer means that nobody will authenticate: the caller gets the server's own
    // refusal.
    if (answer.empty()) throw *failure;
    // The answer has to be JSON text; anything else makes parse throw to the caller.
    auth = nlohmann::json::parse(answer);
  }
  throw MatrixError(0, MatrixError::kBadResponse, "user-interactive authentication did not end");
}

// What follows the wait uses locals alone, so the token serves here just to cancel the request.
// The simple calls below follow the same pattern.
kit::Task<std::string> Client::whoami() {
  kit::AliveToken alive = _life.token();
  nlohmann::json answer = co_await _transport.call(api::whoami(), alive.cancellation());
  co_return requireString(answer, "user_id", "whoami answer");
}

kit::Task<Profile> Client::getProfile(std::string userId) {
  kit::AliveToken alive = _life.token();
  nlohmann::json answer = co_await _transport.call(api::getProfile(userId), alive.cancellation());
  Profile p;
  // A name or avatar the user has not set comes back as an empty string, not as an error.
  p.displayName = stringAt(answer, "displayname");
  p.avatarUrl = stringAt(answer, "avatar_url");
  co_return p;
}

kit::Task<nlohmann::json> Client::getProfileField(std::string userId, std::string field) {
  kit::AliveToken alive = _life.token();
  nlohmann::json answer = co_await _transport.call(api::getProfileField(userId, field), alive.cancellation());
  auto it = answer.find(field);
  // An answer without the field is reported like a server's 404, so callers have one case to
  // handle.
  if (it == answer.end()) throw MatrixError(404, "M_NOT_FOUND", "no such profile field");
  // A value the bounded reader could not keep whole is not handed on.
  if (!isWhole(*it)) throw MatrixError(200, MatrixError::kBadResponse, "unreadable profile field");
  co_return *it;
}

// Changes nothing locally; the user id is read before the wait, while the client is there.
kit::Task<void> Client::setProfileField(std::string field, nlohmann::json value) {
  kit::AliveToken alive = _life.token();
  co_await _transport.call(api::setProfileField(userId(), field, value), alive.cancellation());
}

kit::Task<void> Client::setDisplayName(std::string name) {
  kit::AliveToken alive = _life.token();
  co_await _transport.call(api::setProfileField(userId(), "displayname", name), alive.cancellation());
}

kit::Task<void> Client::setPresence(std::string presence) {
  kit::AliveToken alive = _life.token();
  co_await _transport.call(api::setPresence(userId(), presence), alive.cancellation());
}

// Returns a copy, so the result stays valid when a later sync replaces the entry.
std::optional<UserPresence> Client::cachedPresence(const std::string& userId) const {
  auto it = _presence.find(userId);
  if (it == _presence.end()) return std::nullopt;
  return it->second;
}

// A cached presence is returned without asking the server; the syncs are what keep it current.
kit::Task<UserPresence> Client::fetchPresence(std::string userId) {
  if (auto cached = cachedPresence(userId)) co_return *cached;
  kit::AliveToken alive = _life.token();
  Request request = api::getPresence(userId);
  nlohmann::json answer = co_await _transport.call(std::move(request), alive.cancellation());
  alive.check();
  UserPresence presence = presenceFromContent(userId, answer, clock().wallNowMs());
  // A sync may have told a newer one while the request ran.
  if (auto newer = cachedPresence(userId)) co_return *newer;
  _presence.insert_or_assign(userId, presence);
  co_return presence;
}

// --- Sync -------------------------------------------------------------------------------------

kit::Task<std::string> Client::ensureFilter() {
  // A stored id is used as it is, whatever timelineLimit is now; a new filter is made once the
  // store has been cleared.
  if (auto stored = _store->value("filter_id"); stored && !stored->empty()) co_return *stored;
  kit::AliveToken alive = _life.token();
  nlohmann::json filter = {
      {"room",
       {{"state", {{"lazy_load_members", true}}},
        {"timeline", {{"limit", _options.timelineLimit}, {"lazy_load_members", true}}}}}};
  // The sync request takes either a filter id or the filter itself as JSON, so this text can stand
  // in for an id.
  std::string inlineFilter = filter.dump();
  std::string id;
  // A refusal by the server alone falls back to the inline filter. A network failure passes
  // through and fails the sync, which the loop then retries.
  try {
    // Cancelled with the loop and with the client, so that it never resumes into a client that is gone.
    LinkedCancellation cancel{_loopCancel, alive.cancellation()};
    nlohmann::json answer = co_await _transport.call(api::createFilter(userId(), filter), cancel.token());
    id = stringAt(answer, "filter_id");
  } catch (const MatrixError& e) {
    log(LogLevel::Warning, "filter refused (" + e.errcode() + "); sending it inline");
  }
  alive.check();
  // The inline form is not stored, so the next sync tries again to get an id.
  if (id.empty()) co_return inlineFilter;
  StoreBatch batch;
  batch.values["filter_id"] = id;
  _store->commit(batch);
  co_return id;
}

// The one sync slot: held by one sync at a time, handed straight to the next waiter in line so
// that a loop calling again at once cannot overtake it.
void Client::releaseSyncSlot() {
  // With nobody in line the slot becomes free. Otherwise _syncBusy stays true while the slot
  // changes hands, so a newcomer in between still has to queue.
  if (_syncWaiters.empty()) {
    _syncBusy = false;
    return;
  }
  // Taken out of the line before it is completed, so that whatever complete() runs sees the line
  // without it.
  kit::Completer<void> next = std::move(_syncWaiters.front().second);
  _syncWaiters.pop_front();
  next.complete();
}

namespace {

// A sync's claim on the slot, released however the sync ends (or its frame is dropped while it
// waits), unless the client is gone by then.
struct SyncTurn {
  kit::AliveToken alive;
  std::function<void()> release;
  std::function<void()> leaveLine;
  // Set for a sync that had to queue. Once completed, the slot is this sync's even though its
  // coroutine may not have resumed yet.
  std::optional<kit::Completer<void>> handed;
  bool holding = false;
  ~SyncTurn() {
    if (!alive) return;
    // Three ends are told apart: holding the slot, or handed it without having resumed, passes it
    // on; still queued leaves the line; neither does nothing. Without the handed case a frame
    // dropped just after its turn came would keep the slot busy for good.
    if (holding || (handed && handed->isCompleted())) release();
    else if (handed) leaveLine();
  }
};

}  // namespace

// Runs one whole sync: waits for the slot, asks, applies, saves and publishes. It may be called
// beside the loop, as the slot keeps two syncs from applying answers to the same token.
kit::Task<SyncChanges> Client::syncOnce(std::int64_t timeoutMs) {
  kit::AliveToken alive = _life.token();
  // Identifies this waiter in the line, so that leaveLine can remove exactly its entry.
  const std::uint64_t ticket = ++_syncTickets;
  // Made before the first wait, so its destructor covers every later exit, by return, by exception
  // or by the frame being dropped.
  SyncTurn turn{alive, [this] { releaseSyncSlot(); },
                [this, ticket] { std::erase_if(_syncWaiters, [ticket](const auto& w) { return w.first == ticket; }); },
                std::nullopt, false};
  if (_syncBusy) {
    turn.handed.emplace();
    _syncWaiters.emplace_back(ticket, *turn.handed);
    co_await turn.handed->wait();
    turn.holding = true;
    alive.check();
  } else {
    _syncBusy = true;
    turn.holding = true;
  }
  // Done while holding the slot, so two first syncs do not each create a filter.
  std::string filter = co_await ensureFilter();
  alive.check();
  api::SyncParams params;
  // Read after the waits above, so it is the token the sync before this one left.
  params.since = _state.nextBatch();
  params.filter = filter;
  // Without a token the full state is wanted at once; with one the server may hold the request
  // until something happens or timeoutMs passes.
  params.timeoutMs = params.since.empty() ? 0 : timeoutMs;
  params.setPresence = _syncPresence;
  // Either source ends the request: stopSync through the loop's cancellation, the destructor
  // through the client's life.
  LinkedCancellation cancel{_loopCancel, alive.cancellation()};
  Request request = api::sync(params);
  request.maxAnswerBytes = _options.maxSyncAnswerBytes;
  nlohmann::json answer = co_await _transport.call(std::move(request), cancel.token());
  alive.check();
  // Nothing changes for an answer that gives no token to go on from.
  const std::string* next = stringPtrAt(answer, "next_batch");
  if (!next || next->empty()) throw MatrixError(200, MatrixError::kBadResponse, "sync answer without next_batch");
  // Checked before anything is applied, since the token is kept in the state and sent with each
  // later sync.
  if (next->size() > kMaxSyncTokenBytes)
    throw MatrixError(200, MatrixError::kBadResponse, "sync answer with a next_batch too long to send back");
  // To-device events and device lists first: the encryption stage learns its keys before any
  // room event needs them, and what it keeps goes into the answer's own transaction. Then its
  // long work on the room events, off the main thread.
  StoreBatch stageBatch;
  // The pointer is copied so that after the wait it can be compared with _syncStage, which may
  // have been replaced or removed.
  if (SyncStage* stage = _syncStage) {
    stage->receivePreamble(readSyncPreamble(answer), stageBatch);
    co_await stage->prepareRoomEvents(answer);
    alive.check();
    // A stage removed meanwhile took the preamble: the same answer is asked again.
    if (_syncStage != stage) throw std::runtime_error("the sync stage changed while the answer was prepared");
  }
  // There is no wait between applying the answer and committing it, so no other coroutine sees the
  // state ahead of the store.
  SyncChanges changes = processSync(answer, std::move(stageBatch));
  // Comes after the commit: when saving throws, listeners hear nothing of this answer.
  publish(changes);
  // After the listeners: what they read of this answer was there for them.
  if (alive) trimUnheldTimelines(changes);
  co_return changes;
}

// The default has nothing to prepare; a stage overrides it when it has slow work to do ahead of
// roomEvent.
kit::Task<void> SyncStage::prepareRoomEvents(const nlohmann::json&) { co_return; }

// Applies the answer to the model, gathers what the model, the stage and an earlier failed save
// want written, and commits that as one batch.
SyncChanges Client::processSync(const nlohmann::json& answer, StoreBatch stageBatch) {
  RoomEventStage roomStage;
  // Without a stage the function stays empty. The lambda captures the pointer itself, so it keeps
  // to the same stage during the whole apply.
  if (_syncStage) roomStage = [stage = _syncStage](const Event& e) { return stage->roomEvent(e); };
  // Taken before applySync moves the state on to the answer's token; the failure path below needs
  // the old one.
  const std::string previousToken = _state.nextBatch();
  SyncChanges changes = _state.applySync(answer, roomStage);
  if (changes.droppedEvents > 0)
    log(LogLevel::Warning, std::to_string(changes.droppedEvents) + " unreadable event(s) dropped from a sync");

  StoreBatch batch = batchForSync(_state, changes);
  redactKeptTargets(_state, changes, *_store, batch);
  // For a key present in both, the stage's value wins. Rooms are appended instead, so one room can
  // appear twice and the order of the list matters.
  for (auto& [key, value] : stageBatch.values) batch.values.insert_or_assign(key, std::move(value));
  for (auto& [type, content] : stageBatch.accountData) batch.accountData.insert_or_assign(type, std::move(content));
  for (auto& room : stageBatch.rooms) batch.rooms.push_back(std::move(room));
  if (_unsaved) {
    // What an earlier answer changed first, then this one's changes over it.
    StoreBatch merged = std::move(*_unsaved);
    // An older token is replaced only if this batch brings one, so the merged batch carries the
    // latest.
    if (batch.syncToken) merged.syncToken = std::move(batch.syncToken);
    for (auto& [key, value] : batch.values) merged.values.insert_or_assign(key, std::move(value));
    for (auto& [type, content] : batch.accountData) merged.accountData.insert_or_assign(type, std::move(content));
    for (auto& room : batch.rooms) merged.rooms.push_back(std::move(room));
    batch = std::move(merged);
    // Emptied here because the handler below stores the merged batch again if the commit fails.
    // After two failures A and B are waiting together, and the third attempt writes A, B and C.
    _unsaved.reset();
  }
  try {
    _store->commit(batch);
  } catch (...) {
    // Not saved: ask for the same answer again rather than skip past it, and save what the model
    // took of it with the next commit.
    _state.setNextBatch(previousToken);
    _unsaved = std::move(batch);
    throw;
  }
  return changes;
}

// Shortens the timelines of rooms nobody holds to what the room list needs, leaving the older
// events to be read from the store again.
void Client::trimUnheldTimelines(const SyncChanges& changes) {
  // While a save is outstanding, some events may exist in memory alone, and trimming would lose
  // them.
  if (_unsaved) return;
  std::size_t dropped = 0;
  for (Room* room : _state.rooms()) {
    if (room->timeline().remoteCount() <= kRestoredEvents || isTimelineHeld(room->id())) continue;
    // The lowest position this sync added to the room: for additions at 12, 10 and 11 it is 10. It
    // stays unset for a room the sync did not touch, and is passed on as a bound for the trim.
    std::optional<std::int64_t> keepFrom;
    if (auto touched = changes.rooms.find(room->id()); touched != changes.rooms.end())
      for (const auto& [pos, e] : touched->second.timeline.added)
        if (!keepFrom || pos < *keepFrom) keepFrom = pos;
    dropped += trimForRoomList(*room, kRestoredEvents, keepFrom);
  }
  if (dropped > 0) log(LogLevel::Verbose, std::to_string(dropped) + " event(s) of rooms not shown left to the store");
}

// Holds add up per room: the entry starts at zero and each hold adds one. The counts are
// referenced weakly, so a hold can outlive the client.
TimelineHold::TimelineHold(std::shared_ptr<Counts> counts, std::string roomId)
    : _counts(counts), _roomId(std::move(roomId)) {
  ++(*counts)[_roomId];
}

TimelineHold& TimelineHold::operator=(TimelineHold&& other) noexcept {
  // Without this test a self-assignment would give up the very hold it is meant to keep. Otherwise
  // the hold on the old room is released before the new one is taken over.
  if (this != &other) {
    release();
    _counts = std::move(other._counts);
    _roomId = std::move(other._roomId);
    // The source must no longer count, or the same hold would be released twice.
    other._counts.reset();
  }
  return *this;
}

// Resetting the pointer first makes a second call do nothing, and a failed lock means that the
// client and its counts are gone. Of two holds the first release takes 2 to 1 and the second
// erases the entry; it must not linger at zero, because isTimelineHeld tests for presence alone.
void TimelineHold::release() {
  auto counts = _counts.lock();
  _counts.reset();
  if (!counts) return;
  if (auto it = counts->find(_roomId); it != counts->end() && --it->second <= 0) counts->erase(it);
}

TimelineHold Client::holdTimeline(std::string roomId) { return TimelineHold(_heldTimelines, std::move(roomId)); }

bool Client::isTimelineHeld(std::string_view roomId) const { return _heldTimelines->count(roomId) > 0; }

void Client::publish(const SyncChanges& changes) {
  // A listener may destroy the client: stop as soon as it is gone.
  kit::AliveToken alive = _life.token();
  // The streams report a listener that throws and still tell the others.
  auto tell = [&](auto& stream, const auto& value, const char*) {
    if (alive) stream.emit(value);
  };
  for (const auto& e : changes.accountData) tell(accountDataEvents, e, "account data");
  for (const auto& e : changes.presence) {
    UserPresence presence = presenceFromContent(e.sender(), e.content(), clock().wallNowMs());
    _presence.insert_or_assign(presence.userId, presence);
    tell(presenceEvents, e, "presence");
    tell(presenceChanged, presence, "presence");
  }
  for (const auto& e : changes.toDevice) tell(toDeviceEvents, e, "to-device events");
  for (const auto& e : changes.timeline) tell(timelineEvents, e, "timeline events");
  for (const auto& [roomId, rc] : changes.rooms)
    if (!rc.timeline.empty()) tell(timelineChanged, roomId, "timeline changes");
  for (const auto& roomId : changes.typingRooms) tell(typingChanged, roomId, "typing");
  for (const auto& roomId : changes.receiptRooms) tell(receiptsChanged, roomId, "receipts");
  // Sent last, so that those waiting on it, such as waitUntilJoined, continue after the narrower
  // streams have been told.
  tell(syncDone, changes, "sync");
}

// Does nothing while a loop runs or backs off; from idle or stopped it starts a new one. It
// returns at once and the loop runs as a task.
void Client::startSync() {
  if (std::holds_alternative<SyncRunning>(_loopState) || std::holds_alternative<SyncBackingOff>(_loopState)) return;
  _loopCancel = kit::Cancellation::create();
  // An earlier loop that is still unwinding sees a number other than its own and ends without
  // touching the new loop's state.
  auto generation = ++_loopGeneration;
  _loopState = SyncRunning{};
  _tasks.spawn(syncLoop(generation), "matrix sync loop");
}

// Asks the loop to end and does not wait for it. An idle client stays idle; any other state
// becomes stopped.
void Client::stopSync() {
  // Raised before the cancel, so that a loop woken by it already finds itself out of date.
  ++_loopGeneration;
  _loopCancel.cancel();
  _loopCancel = kit::Cancellation();
  if (!std::holds_alternative<SyncIdle>(_loopState)) _loopState = SyncStopped{};
}

kit::Task<void> Client::syncLoop(std::uint64_t generation) {
  kit::AliveToken alive = _life.token();
  // A copy of its own, because a stop and a new start replace the member while this loop may still
  // be sleeping.
  kit::Cancellation loopCancel = _loopCancel;
  // The life is tested first: with the client gone, reading _loopGeneration would touch freed
  // memory.
  auto current = [&] { return alive.alive() && generation == _loopGeneration; };
  int failures = 0;
  while (current()) {
    // The handlers below just note what happened. The waiting and the state changes come after
    // them, since co_await is not allowed in a catch block.
    std::string failure;
    bool sessionGone = false;
    bool softLogout = false;
    try {
      co_await syncOnce(_options.syncTimeoutMs);
      if (!current()) co_return;
      failures = 0;
      // The count goes on while the loop stays healthy, 4 becoming 5. After a back-off the state
      // is another type, so it starts again at 1.
      int done = std::holds_alternative<SyncRunning>(_loopState) ? std::get<SyncRunning>(_loopState).syncsDone : 0;
      _loopState = SyncRunning{done + 1};
      continue;
    } catch (const kit::Cancelled&) {
      // No state is set here: stopSync has already done so.
      co_return;
    } catch (const MatrixError& e) {
      failure = e.errcode();
      // Retrying cannot help once the server no longer knows the token, so this ends the loop
      // instead of backing off.
      sessionGone = e.errcode() == "M_UNKNOWN_TOKEN";
      softLogout = e.isSoftLogout();
    } catch (const kit::GlibError& e) {
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!current()) co_return;
    if (sessionGone) {
      _loopState = SyncStopped{failure};
      _transport.setAccessToken({});
      if (softLogout) {
        // The server wants a new login on the same device: everything stays, the dead token is
        // not restored at the next start.
        log(LogLevel::Warning, "sync stopped: the session must log in again");
        if (auto stored = _store->loadSession()) {
          stored->accessToken.clear();
          _store->saveSession(*stored);
        }
      } else {
        // The device is gone on the server: what was kept for it goes, and its id with it (a
        // device id reused with new keys would break other users' trust in it).
        log(LogLevel::Warning, "sync stopped: the session was ended by the server");
        // Both are copied first, because the store and the state they come from are emptied next.
        // The session saved afterwards has neither device nor token, so a restart comes up logged
        // out but knows server and user.
        std::string homeserver = _transport.homeserver();
        std::string user = _state.userId();
        _store->clear();
        _store->saveSession(StoredSession{homeserver, user, "", ""});
        _state = ClientState(user, "");
        _unsaved.reset();
      }
      // Comes after both branches, so listeners read the final state and can offer a login.
      _loginState.notifyListeners();
      co_return;
    }
    ++failures;
    RetryPolicy policy = kSyncRetry;
    // The option can shorten the longest pause but not lengthen it beyond the policy's own cap.
    policy.cap = std::min(policy.cap, std::chrono::duration_cast<std::chrono::milliseconds>(_options.maxSyncBackoff));
    // The failure count is already at least 1 here. The result is used untested, so kSyncRetry
    // must give a delay for every count.
    auto wait = *policy.delay(failures);
    log(LogLevel::Warning, "sync failed (" + failure + "); next try in " + std::to_string(wait.count()) + " ms");
    _loopState = SyncBackingOff{failures, wait, failure};
    LinkedCancellation cancel{loopCancel, alive.cancellation()};
    // Wakes early when the loop is stopped or the client ends, instead of sleeping out the pause.
    co_await sleepCancellable(clock(), wait, cancel.token());
    alive.check();
  }
}

// Ends with the first sync that finishes after the call, or with a timeout. It starts no sync
// itself, so without a running loop or another syncOnce the limit decides.
kit::Task<void> Client::waitForNextSync(std::chrono::milliseconds limit) {
  kit::Completer<void> done;
  Subscription sub = syncDone.listen([done](const SyncChanges&) mutable { done.complete(); });
  kit::TimerHandle timer = failAfter(clock(), limit, done);
  co_await done.wait();
}

// joinRoom returns when the server has accepted, but the state shows the room as joined only once
// a sync brings it; this bridges the gap.
kit::Task<void> Client::waitUntilJoined(std::string roomId, std::chrono::milliseconds limit) {
  // Looks the room up on each call, as it may not exist yet at the first one.
  auto joined = [this, roomId] {
    const Room* r = _state.room(roomId);
    return r && r->membership() == Membership::Join;
  };
  // The join may already have been synced, and then no later sync has to come.
  if (joined()) co_return;
  kit::Completer<void> done;
  Subscription sub = syncDone.listen([done, joined](const SyncChanges&) mutable {
    if (joined()) done.complete();
  });
  kit::TimerHandle timer = failAfter(clock(), limit, done);
  co_await done.wait();
}

// --- Rooms ------------------------------------------------------------------------------------

std::vector<Room*> Client::sortedRooms() {
  auto rooms = _state.rooms();
  sortRooms(rooms, clock().wallNowMs());
  return rooms;
}

// Gives back the id alone. The room reaches the state with a later sync, so callers that need it
// there use waitUntilJoined.
kit::Task<std::string> Client::createRoom(nlohmann::json body) {
  kit::AliveToken alive = _life.token();
  nlohmann::json answer = co_await _transport.call(api::createRoom(body), alive.cancellation());
  co_return requireString(answer, "room_id", "createRoom answer");
}

kit::Task<std::string> Client::joinRoom(std::string roomIdOrAlias) {
  kit::AliveToken alive = _life.token();
  nlohmann::json answer = co_await _transport.call(api::join(roomIdOrAlias), alive.cancellation());
  co_return requireString(answer, "room_id", "join answer");
}

kit::Task<std::string> Client::resolveAlias(std::string alias) {
  kit::AliveToken alive = _life.token();
  nlohmann::json answer = co_await _transport.call(api::resolveAlias(alias), alive.cancellation());
  co_return requireString(answer, "room_id", "alias answer");
}

// The local membership is not changed here; that comes with the sync that reports the leave.
kit::Task<void> Client::leaveRoom(std::string roomId) {
  kit::AliveToken alive = _life.token();
  co_await _transport.call(api::leave(roomId), alive.cancellation());
}

// The server is asked first, so a refusal leaves the room untouched here. After that the state,
// the pending uploads, the waiting callbacks and the stored copy go together.
kit::Task<void> Client::forgetRoom(std::string roomId) {
  kit::AliveToken alive = _life.token();
  co_await _transport.call(api::forget(roomId), alive.cancellation());
  alive.check();
  _state.forgetRoom(roomId);
  // Cancelled while the entry still exists. The upload's coroutine then finds no entry and ends as
  // cancelled instead of sending into the forgotten room.
  std::erase_if(_uploads, [&](const auto& entry) {
    if (entry.first.first != roomId) return false;
    entry.second.cancel.cancel();
    return true;
  });
  std::erase_if(_onResent, [&](const auto& entry) { return entry.first.first == roomId; });
  RoomChanges gone;
  gone.forgotten = true;
  _store->commit(batchForRoom(_state, roomId, gone));
  timelineChanged.emit(roomId);
}

kit::Task<void> Client::invite(std::string roomId, std::string userId) {
  kit::AliveToken alive = _life.token();
  co_await _transport.call(api::invite(roomId, userId), alive.cancellation());
}

kit::Task<void> Client::kick(std::string roomId, std::string userId, std::optional<std::string> reason) {
  kit::AliveToken alive = _life.token();
  co_await _transport.call(api::kick(roomId, userId, reason), alive.cancellation());
}

kit::Task<void> Client::ban(std::string roomId, std::string userId, std::optional<std::string> reason) {
  kit::AliveToken alive = _life.token();
  co_await _transport.call(api::ban(roomId, userId, reason), alive.cancellation());
}

kit::Task<void> Client::loadMembers(std::string roomId) {
  kit::AliveToken alive = _life.token();
  // The list as of our sync token; members whose state a sync changes meanwhile keep the newer.
  std::optional<std::string> at;
  if (!_state.nextBatch().empty()) at = _state.nextBatch();
  // A snapshot from before the request: a member whose event id differs afterwards was changed by
  // a sync in the meantime.
  auto before = _state.memberEventIds(roomId);
  nlohmann::json answer = co_await _transport.call(api::members(roomId, at), alive.cancellation());
  alive.check();
  RoomChanges changes = _state.applyMembers(roomId, answer, &before);
  _store->commit(batchForRoom(_state, roomId, changes));
}

kit::Task<void> Client::setTyping(std::string roomId, bool typing, std::int64_t timeoutMs) {
  kit::AliveToken alive = _life.token();
  co_await _transport.call(api::typing(roomId, userId(), typing, timeoutMs), alive.cancellation());
}

// Passes one event for both positions of the request, the fully-read marker and the read receipt.
kit::Task<void> Client::setReadMarker(std::string roomId, std::string eventId) {
  kit::AliveToken alive = _life.token();
  co_await _transport.call(api::readMarkers(roomId, eventId, eventId), alive.cancellation());
}

// The local copy is left alone and follows with the next sync, unlike in setDirect.
kit::Task<void> Client::setAccountData(std::string type, nlohmann::json content) {
  kit::AliveToken alive = _life.token();
  co_await _transport.call(api::setAccountData(userId(), type, content), alive.cancellation());
}

kit::Task<void> Client::setRoomAccountData(std::string roomId, std::string type, nlohmann::json content) {
  kit::AliveToken alive = _life.token();
  co_await _transport.call(api::setRoomAccountData(userId(), roomId, type, content), alive.cancellation());
}

kit::Task<void> Client::addTag(std::string roomId, std::string tag, std::optional<double> order) {
  kit::AliveToken alive = _life.token();
  co_await _transport.call(api::putTag(userId(), roomId, tag, order), alive.cancellation());
}

kit::Task<void> Client::removeTag(std::string roomId, std::string tag) {
  kit::AliveToken alive = _life.token();
  co_await _transport.call(api::deleteTag(userId(), roomId, tag), alive.cancellation());
}

// The server replaces m.direct as a whole, so the full map is rebuilt from the local copy. With
// room !r and partner @b, {"@a":["!r"],"@b":["!r","!s"]} becomes {"@b":["!s","!r"]}. Without a
// partner the room is just taken out.
kit::Task<void> Client::setDirect(std::string roomId, std::optional<std::string> partner) {
  nlohmann::json content = nlohmann::json::object();
  if (const Event* direct = _state.accountData("m.direct")) content = direct->content();
  // Removed from every user's list first, so the room ends up under one partner and not twice in
  // the same list.
  for (auto& [user, rooms] : content.items())
    if (rooms.is_array()) rooms.erase(std::remove(rooms.begin(), rooms.end(), nlohmann::json(roomId)), rooms.end());
  // erase() returns the next element, which is why the loop header has no increment. Values that
  // are not lists are left as they came.
  for (auto it = content.begin(); it != content.end();)
    it = it->is_array() && it->empty() ? content.erase(it) : std::next(it);
  if (partner) {
    // For a new partner operator[] creates a null, which then becomes a list.
    auto& list = content[*partner];
    if (!list.is_array()) list = nlohmann::json::array();
    list.push_back(roomId);
  }
  kit::AliveToken alive = _life.token();
  co_await _transport.call(api::setAccountData(userId(), "m.direct", content), alive.cancellation());
  alive.check();
  // Set locally without waiting for the sync, so that a second setDirect soon after builds on this
  // map instead of overwriting it with an older one.
  if (auto e = Event::parseBasic({{"type", "m.direct"}, {"content", content}})) _state.setAccountData(*e);
}

kit::Task<void> Client::sendState(std::string roomId, std::string type, std::string stateKey, nlohmann::json content) {
  kit::AliveToken alive = _life.token();
  co_await _transport.call(api::sendState(roomId, type, stateKey, content), alive.cancellation());
}

kit::Task<std::string> Client::startDirectChat(std::string partner) {
  nlohmann::json none = nlohmann::json::array();
  co_return co_await startDirectChat(std::move(partner), std::move(none));
}

// Prefers a joined room with the partner, then an invitation from a room with them, and creates a
// new room only when there is neither.
kit::Task<std::string> Client::startDirectChat(std::string partner, nlohmann::json initialState) {
  std::string invited;
  for (Room* room : sortedRooms()) {
    if (room->directPartner() != partner) continue;
    if (room->membership() == Membership::Join) co_return room->id();
    // Just the first invitation in list order is remembered; the search goes on, since a joined
    // room further down is better.
    if (room->membership() == Membership::Invite && invited.empty()) invited = room->id();
  }
  if (!invited.empty()) co_return co_await joinRoom(invited);
  nlohmann::json body = {{"preset", "trusted_private_chat"}, {"is_direct", true}, {"invite", {partner}}};
  if (initialState.is_array() && !initialState.empty()) body["initial_state"] = initialState;
  kit::AliveToken alive = _life.token();
  std::string roomId = co_await createRoom(body);
  alive.check();
  // is_direct in the request only flags the invitation, so our own m.direct list has to be written
  // separately.
  co_await setDirect(roomId, partner);
  co_return roomId;
}

// --- Timeline ---------------------------------------------------------------------------------

std::string Client::newTransactionId() {
  // Seeded once per thread. The counter separates ids made in the same millisecond; the time and
  // the random part separate those of another run or client, whose counter also starts low. A
  // result looks like "brelo1700000000000.3.48213".
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return "brelo" + std::to_string(clock().wallNowMs()) + "." + std::to_string(++_txnCounter) + "." +
         std::to_string(rng() % 1000000);
}

void Client::refuseIfEncrypted(const std::string& roomId, const std::string& type) const {
  const Room* room = _state.room(roomId);
  // A room not yet in the state passes, as nothing is known of its encryption. Status 0 in the
  // error says that no server answer is behind it.
  if (room && room->isEncrypted() && !_roomEncryptor)
    throw MatrixError(0, MatrixError::kEncryptionUnavailable,
                      "this room is encrypted and Brelo cannot encrypt messages yet: nothing was sent (" + type + ")");
}

bool Client::keepsWhenUnsent(const Event& echo) {
  // A verification step belongs to a flow that lives in memory only: sent again after a restart
  // it would answer nothing. Every other event is the user's and comes back.
  return !echo.type().starts_with("m.key.verification.");
}

// An empty `upload` marks an event ready to go as it is; otherwise it is the JSON its uploads can
// be made again from. restorePendingSends tells the two apart by that.
void Client::keepPendingSend(const Event& echo, std::string upload) {
  if (!keepsWhenUnsent(echo)) return;
  StoreBatch batch;
  batch.pendingSends.push_back({echo.roomId(), echo.transactionId(), std::string(echo.text()), std::move(upload)});
  try {
    _store->commit(batch);
  } catch (const std::exception& e) {
    // The send goes on; only a restart before it ends would lose the event.
    log(LogLevel::Warning, std::string("an unsent event could not be kept: ") + e.what());
  }
}

// Used once an event has been sent or cancelled. A failed commit is just logged: the event would
// come back in error after a restart, and its resend would use the same transaction id.
void Client::dropPendingSend(const std::string& roomId, const std::string& transactionId) {
  StoreBatch batch;
  batch.sentTransactions.emplace_back(roomId, transactionId);
  try {
    _store->commit(batch);
  } catch (const std::exception& e) {
    log(LogLevel::Warning, std::string("a sent message could not be struck from the unsent ones: ") + e.what());
  }
}

void Client::restorePendingSends() {
  // Entries that cannot come back are gathered here and struck in one commit after the loop, so
  // they are not looked at again at each start.
  StoreBatch gone;
  for (const auto& kept : _store->pendingSends()) {
    Room* room = _state.room(kept.roomId);
    auto echo = Event::fromText(kept.json, kept.roomId);
    // Only our own event of a room we still have, under the transaction id it was kept with.
    if (!room || !echo || echo->sender() != userId() || echo->transactionId() != kept.transactionId ||
        room->timeline().echo(kept.transactionId)) {
      gone.sentTransactions.emplace_back(kept.roomId, kept.transactionId);
      continue;
    }
    // Whether it reached the server is unknown: the user resends it with the same transaction id,
    // which the server answers with the first event if it had it.
    echo->setStatus(SendStatus::Error);
    room->timeline().addEcho(std::move(*echo));
    if (!kept.upload.empty()) {
      // Its uploads had not ended: a resend makes them again from what was kept.
      PendingUpload& upload = _uploads[{kept.roomId, kept.transactionId}];
      upload.source = kept.upload;
      // With no remaker yet the entry waits without a maker, and setContentRemaker takes it up
      // later.
      if (_contentRemaker) remakeContent(kept.roomId, upload);
    }
  }
  if (gone.sentTransactions.empty()) return;
  try {
    _store->commit(gone);
  } catch (const std::exception& e) {
    log(LogLevel::Warning, std::string("unreadable unsent events could not be dropped: ") + e.what());
  }
}

// Ends with either a maker or a reason in `unavailable`. Both are cleared first, so nothing of an
// earlier attempt is left; unreadable JSON, a remaker that throws and one that returns nothing all
// end as a reason.
void Client::remakeContent(const std::string& roomId, PendingUpload& upload) {
  upload.make = nullptr;
  upload.state.unavailable.clear();
  try {
    nlohmann::json source = nlohmann::json::parse(upload.source);
    upload.make = _contentRemaker(roomId, source);
    if (!upload.make) upload.state.unavailable = "nothing can upload this file again";
  } catch (const std::exception& e) {
    upload.state.unavailable = e.what();
  }
  if (!upload.state.unavailable.empty())
    log(LogLevel::Warning, "an unsent file cannot be sent again: " + upload.state.unavailable);
}

// Also takes up the uploads restored before there was a remaker, so it can be called before or
// after restoreSession.
void Client::setContentRemaker(ContentRemaker remaker) {
  _contentRemaker = std::move(remaker);
  if (!_contentRemaker) return;
  for (auto& [key, upload] : _uploads)
    if (!upload.make && upload.state.unavailable.empty()) remakeContent(key.first, upload);
}

// Empty once the uploads are done, because uploadThenDeliver removes the entry then, even if the
// event itself is still being sent.
std::optional<PendingUploadState> Client::uploadState(const std::string& roomId, const std::string& transactionId) const {
  auto it = _uploads.find({roomId, transactionId});
  if (it == _uploads.end()) return std::nullopt;
  return it->second.state;
}

// Carries ids alone; listeners read the figures through uploadState.
void Client::tellUpload(const std::string& roomId, const std::string& transactionId) {
  uploadProgress.emit(UploadProgressEvent{roomId, transactionId});
}

// Shows the event at once with `echoContent`, then runs `make` to upload and produce the real
// content. `source` lets the uploads be made again after a restart, and `onResent` is for a caller
// whose first attempt failed.
kit::Task<std::string> Client::sendWithUploads(std::string roomId, std::string type, nlohmann::json echoContent,
                                               ContentMaker make, nlohmann::json source, std::string transactionId,
                                               std::function<void(const std::string&)> onResent) {
  // Both refusals come before the echo, so a send that cannot start leaves nothing in the timeline
  // or the store.
  refuseIfEncrypted(roomId, type);
  if (!make) throw std::invalid_argument("sendWithUploads: no content maker");
  if (transactionId.empty()) transactionId = newTransactionId();
  Room& room = _state.ensureRoom(roomId);
  Event echo = Event::localEcho(roomId, userId(), type, echoContent, transactionId, clock().wallNowMs());
  room.timeline().addEcho(echo);
  // Made before the listeners hear of the echo: one of them may call cancelSend, which removes the
  // entry, and uploadThenDeliver takes its absence as a cancellation.
  PendingUpload& upload = _uploads[{roomId, transactionId}];
  upload.source = source.is_null() ? std::string() : source.dump();
  upload.make = std::move(make);
  // Without a source there is nothing to make it again from after a restart: kept as an event
  // whose uploads cannot be made again, so that it still comes back (in error, saying so).
  keepPendingSend(echo, upload.source.empty() ? std::string("{}") : upload.source);
  kit::AliveToken alive = _life.token();
  timelineEvents.emit(echo);
  if (alive) timelineChanged.emit(roomId);
  alive.check();
  // Built before the call below moves both strings away.
  const UploadKey key{roomId, transactionId};
  // Registered before the attempt. If that throws, the erase after it is skipped and the callback
  // stays for resend(), which passes it the event id.
  if (onResent) _onResent[key] = std::move(onResent);
  std::string eventId = co_await uploadThenDeliver(std::move(roomId), std::move(type), std::move(transactionId));
  // Sent by this first attempt: its caller has the id.
  if (alive) _onResent.erase(key);
  co_return eventId;
}

// Shared by the first send and by resend: uploads, puts the real content into the echo and hands
// over to deliver. A failure keeps the entry, so a resend starts the uploads again.
kit::Task<std::string> Client::uploadThenDeliver(std::string roomId, std::string type, std::string transactionId) {
  kit::AliveToken alive = _life.token();
  const UploadKey key{roomId, transactionId};
  auto found = _uploads.find(key);
  // Dropped already (a listener of the echo cancelled it): nothing leaves.
  if (found == _uploads.end()) throw kit::Cancelled();
  PendingUpload& upload = found->second;
  upload.state.uploading = true;
  upload.state.sent = 0;
  upload.state.total = 0;
  // No real percentage equals -1, so the first report is told even at 0.
  upload.toldPercent = -1;
  // A fresh one for each attempt, since the one from an earlier attempt may have been cancelled.
  upload.cancel = kit::Cancellation::create();
  tellUpload(roomId, transactionId);

  // Captures the key and looks the entry up on each call, because a report can arrive after the
  // entry, or the client, is gone.
  auto progress = [this, alive, key](std::size_t sent, std::size_t total) {
    if (!alive) return;
    auto it = _uploads.find(key);
    if (it == _uploads.end()) return;
    PendingUploadState& state = it->second.state;
    state.sent = sent;
    state.total = total;
    // Whole percents, with a guard against a total of 0. Of 2048 bytes, 512 and 520 both give 25
    // and are told once; 533 gives 26 and is told again. The byte counts in the state are updated
    // either way.
    const int percent = total ? static_cast<int>(sent * 100 / total) : 0;
    if (percent == it->second.toldPercent) return;
    it->second.toldPercent = percent;
    tellUpload(key.first, key.second);
  };

  std::exception_ptr failure;
  std::optional<nlohmann::json> content;
  try {
    if (!upload.make) {
      if (!upload.state.unavailable.empty()) throw UploadSourceGone(upload.state.unavailable);
      throw UploadSourceGone("nothing can upload this file again yet");
    }
    // The frame keeps its own copies, so the running maker survives the entry being erased while
    // it works.
    ContentMaker make = upload.make;
    kit::Cancellation cancel = upload.cancel;
    content = co_await make(progress, cancel);
  } catch (...) {
    failure = std::current_exception();
  }
  // The client may be gone: nothing of it is touched then.
  alive.check();
  // Looked up again, as a cancel, a logout or a forgotten room may have removed it during the
  // wait.
  found = _uploads.find(key);
  Room* room = _state.room(roomId);
  // Decided before the failure is looked at, so an upload that failed because it was cancelled is
  // not shown as an error.
  const bool cancelled = found == _uploads.end() || !room || !room->timeline().echo(transactionId);
  if (cancelled) {
    // Dropped by the user meanwhile: nothing leaves.
    throw kit::Cancelled();
  }
  if (failure) {
    found->second.state.uploading = false;
    try {
      std::rethrow_exception(failure);
    } catch (const UploadSourceGone& e) {
      found->second.state.unavailable = e.what();
    } catch (...) {
    }
    // The error status is what resend() asks for before it takes the event again.
    room->timeline().markError(transactionId);
    tellUpload(roomId, transactionId);
    timelineChanged.emit(roomId);
    log(LogLevel::Warning, "an upload failed: the event was not sent");
    std::rethrow_exception(failure);
  }
  // The uploads are done: the echo takes the real content, and from now on it is kept (and sent
  // again) as any unsent event, without uploading anything again.
  _uploads.erase(found);
  room->timeline().replaceEchoContent(transactionId, *content);
  if (const Event* echo = room->timeline().echo(transactionId)) keepPendingSend(*echo);
  tellUpload(roomId, transactionId);
  timelineChanged.emit(roomId);
  co_return co_await deliver(std::move(roomId), std::move(type), std::move(transactionId), std::move(*content));
}

// The encryption check comes before the echo, so a refused event leaves no trace. A transaction id
// that is given is used as it is, and an empty one is replaced by a new one.
kit::Task<std::string> Client::sendEvent(std::string roomId, std::string type, nlohmann::json content,
                                         std::string transactionId) {
  refuseIfEncrypted(roomId, type);
  if (transactionId.empty()) transactionId = newTransactionId();
  // Creates the room if it is unknown, so that the echo has a timeline even before a sync has
  // brought the room.
  Room& room = _state.ensureRoom(roomId);
  Event echo = Event::localEcho(roomId, userId(), type, content, transactionId, clock().wallNowMs());
  room.timeline().addEcho(echo);
  // Kept before the request leaves, so an event cut off by a restart comes back.
  keepPendingSend(echo);
  kit::AliveToken alive = _life.token();
  timelineEvents.emit(echo);
  if (alive) timelineChanged.emit(roomId);
  alive.check();
  co_return co_await deliver(roomId, type, transactionId, std::move(content));
}

// Every send of a timeline event goes through here, so no send can go around the encryption check.
kit::Task<std::string> Client::deliver(std::string roomId, std::string type, std::string transactionId,
                                       nlohmann::json content) {
  kit::AliveToken alive = _life.token();
  // One deadline for all attempts, counted from the first.
  auto deadline = clock().now() + _options.sendRetryWindow;
  int attempt = 0;
  while (true) {
    std::exception_ptr failure;
    bool transient = false;
    std::optional<std::int64_t> retryAfter;
    try {
      // The room may have turned encrypted while this send waited to try again.
      refuseIfEncrypted(roomId, type);
      // Copied for each attempt while `type` and `content` stay plain, so a retry encrypts afresh,
      // also when the room became encrypted after the first attempt.
      std::string sentType = type;
      nlohmann::json sent = content;
      if (const Room* room = _state.room(roomId); room && room->isEncrypted()) {
        sent = co_await _roomEncryptor(roomId, type, content);
        alive.check();
        sentType = "m.room.encrypted";
      }
      // Every attempt uses the same transaction id, so the server recognises a repeat whose first
      // answer was lost and does not post the event twice.
      nlohmann::json answer =
          co_await _transport.call(api::sendEvent(roomId, sentType, transactionId, sent), alive.cancellation());
      alive.check();
      std::string eventId = requireString(answer, "event_id", "send answer");
      // Looked up again after the waits, because the room may have been forgotten meanwhile.
      if (Room* room = _state.room(roomId)) room->timeline().markSent(transactionId, eventId);
      // Struck only once the server has given an event id; until then a restart has to bring the
      // event back.
      dropPendingSend(roomId, transactionId);
      timelineChanged.emit(roomId);
      co_return eventId;
    } catch (const kit::Cancelled&) {
      // `transient` stays false: if the client still lives, the event is marked failed rather than
      // tried again.
      failure = std::current_exception();
    } catch (const MatrixError& e) {
      failure = std::current_exception();
      transient = e.isTransient();
      retryAfter = e.retryAfterMs();
    } catch (const kit::GlibError&) {
      failure = std::current_exception();
      // Errors from GLib, such as a lost connection, say nothing against the event itself, so they
      // are worth another try.
      transient = true;
    } catch (...) {
      failure = std::current_exception();
    }
    // The client may be gone: nothing of it is touched then.
    alive.check();
    ++attempt;
    auto wait = *kSendRetry.delay(attempt, retryAfter);
    // Tries again only if the next attempt would start within the window. With 60 s allowed, 50 s
    // gone and a pause of 16 s, it gives up now instead of sleeping past the deadline.
    if (transient && clock().now() + wait < deadline) {
      log(LogLevel::Info, "send failed, trying again in " + std::to_string(wait.count()) + " ms");
      co_await sleepCancellable(clock(), wait, alive.cancellation());
      alive.check();
      continue;
    }
    // The kept copy stays in the store, so the event can be resent now or after a restart.
    if (Room* room = _state.room(roomId)) room->timeline().markError(transactionId);
    timelineChanged.emit(roomId);
    log(LogLevel::Warning, "send failed for good");
    std::rethrow_exception(failure);
  }
}

kit::Task<std::string> Client::sendMessage(std::string roomId, nlohmann::json content, std::string transactionId,
                                           std::optional<Event> replyTo) {
  if (replyTo) content = replyContent(*replyTo, std::move(content), userId());
  co_return co_await sendEvent(std::move(roomId), "m.room.message", std::move(content), std::move(transactionId));
}

kit::Task<std::string> Client::sendText(std::string roomId, std::string text, std::optional<std::string> editOf,
                                        std::optional<Event> replyTo) {
  nlohmann::json content = typedTextContent(text);
  // Mentions are added to the plain content first, so that the edit or reply is built from content
  // that has them. An edit wins when both are given, and an unknown room adds none.
  if (const Room* room = _state.room(roomId)) addMentions(content, *room, userId());
  if (editOf) {
    content = editContent(*editOf, std::move(content));
  } else if (replyTo) {
    content = replyContent(*replyTo, std::move(content), userId());
  }
  co_return co_await sendEvent(std::move(roomId), "m.room.message", std::move(content));
}

kit::Task<std::string> Client::sendReaction(std::string roomId, std::string eventId, std::string key) {
  nlohmann::json content = {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", eventId}, {"key", key}}}};
  co_return co_await sendEvent(std::move(roomId), "m.reaction", std::move(content));
}

// Takes only an echo in error, which also refuses a second resend while the first is running,
// since markSending changes the status. The transaction id stays the same.
kit::Task<std::string> Client::resend(std::string roomId, std::string transactionId) {
  Room* room = _state.room(roomId);
  const Event* echo = room ? room->timeline().echo(transactionId) : nullptr;
  if (!echo || echo->status() != SendStatus::Error)
    throw std::invalid_argument("resend: no failed message with this transaction id");
  refuseIfEncrypted(roomId, echo->type());
  // Copied out of the echo before the status change, the listeners and the waits, after which the
  // pointer may no longer be good.
  std::string type = echo->type();
  nlohmann::json content = echo->content();
  room->timeline().markSending(transactionId);
  timelineChanged.emit(roomId);
  const UploadKey key{roomId, transactionId};
  // Whether something waits for this resend is known before it starts, as the first send keeps it.
  const bool awaited = _onResent.contains(key);
  kit::AliveToken alive = _life.token();
  std::string eventId;
  // An entry means that uploads are still to be made; without one the echo already has its final
  // content.
  if (_uploads.contains(key)) {
    eventId = co_await uploadThenDeliver(std::move(roomId), std::move(type), std::move(transactionId));
  } else {
    eventId = co_await deliver(std::move(roomId), std::move(type), std::move(transactionId), std::move(content));
  }
  if (!awaited) co_return eventId;
  alive.check();
  // Looked up again, since a cancel or logout during the send may have removed it.
  if (auto told = _onResent.find(key); told != _onResent.end()) {
    // Moved out and erased before the call, so it runs once and may itself change the map. Its
    // failure is only logged, because the event has been sent and the caller must get the id.
    auto tell = std::move(told->second);
    _onResent.erase(told);
    try {
      tell(eventId);
    } catch (const std::exception& e) {
      log(LogLevel::Warning, std::string("what follows a resent file failed: ") + e.what());
    }
  }
  co_return eventId;
}

// False when there is no such echo or it has already been sent. An upload in progress is
// cancelled, and its coroutine then finds echo and entry gone and sends nothing.
bool Client::cancelSend(const std::string& roomId, const std::string& transactionId) {
  Room* room = _state.room(roomId);
  const Event* echo = room ? room->timeline().echo(transactionId) : nullptr;
  if (!echo || echo->status() == SendStatus::Sent) return false;
  room->timeline().removeEcho(transactionId);
  if (auto upload = _uploads.find({roomId, transactionId}); upload != _uploads.end()) {
    upload->second.cancel.cancel();
    _uploads.erase(upload);
  }
  _onResent.erase({roomId, transactionId});
  dropPendingSend(roomId, transactionId);
  timelineChanged.emit(roomId);
  return true;
}

// Makes no echo and is not retried; the timeline changes when a sync brings the redaction.
kit::Task<void> Client::redact(std::string roomId, std::string eventId, std::optional<std::string> reason) {
  kit::AliveToken alive = _life.token();
  co_await _transport.call(api::redact(roomId, eventId, newTransactionId(), reason), alive.cancellation());
}

// Adds one page of older events and returns how many came in. Zero means that there is nothing
// older, that the page was empty, or that another call was faster.
kit::Task<int> Client::paginateBack(std::string roomId, int limit) {
  Room* room = _state.room(roomId);
  if (!room || !room->timeline().canPaginateBack()) co_return 0;
  if (room->timeline().olderKept()) {
    // Older events the store keeps come first, without the server.
    RoomChanges kept;
    const std::size_t before = room->timeline().remoteCount();
    // A limit of zero or less becomes 1 before the cast, which would turn -1 into a huge count.
    kept.timeline = loadKeptHistory(_state, *_store, roomId, static_cast<std::size_t>(std::max(limit, 1)));
    const std::size_t read = room->timeline().remoteCount() - before;
    // What was read came from the store and needs no saving; only events altered by the loading
    // are written back.
    if (!kept.timeline.changed.empty()) {
      RoomChanges rewritten;
      rewritten.timeline.changed = kept.timeline.changed;
      _store->commit(batchForRoom(_state, roomId, rewritten));
    }
    timelineChanged.emit(roomId);
    co_return static_cast<int>(read);
  }
  // Remembered to recognise a page that came too late. Of two calls from the same token, the first
  // to finish moves it on, and the second drops its answer instead of adding the events twice.
  std::string from = room->timeline().backToken();
  nlohmann::json filter = {{"lazy_load_members", true}};
  kit::AliveToken alive = _life.token();
  nlohmann::json answer =
      co_await _transport.call(api::messages(roomId, from, 'b', limit, filter.dump()), alive.cancellation());
  alive.check();
  room = _state.room(roomId);
  if (!room || room->timeline().backToken() != from) co_return 0;  // another page came first
  int dropped = 0;
  TimelineDelta delta = _state.applyHistory(roomId, answer, &dropped);
  RoomChanges changes;
  changes.timeline = delta;
  // Saved before the listeners are told, so the store already has the page and the new token when
  // they react.
  _store->commit(batchForRoom(_state, roomId, changes));
  timelineChanged.emit(roomId);
  co_return static_cast<int>(delta.added.size());
}

// Leaves the timeline and the store alone. Events that cannot be parsed are skipped, and an empty
// nextBatch means that the server named no further page.
kit::Task<RelationsPage> Client::fetchMessages(std::string roomId, std::string from, int limit) {
  kit::AliveToken alive = _life.token();
  nlohmann::json answer = co_await _transport.call(api::messages(roomId, from, 'b', limit), alive.cancellation());
  RelationsPage page;
  if (auto it = answer.find("chunk"); it != answer.end() && it->is_array())
    for (const auto& raw : *it)
      if (auto e = Event::parse(raw, roomId)) page.events.push_back(*e);
  page.nextBatch = stringAt(answer, "end");
  co_return page;
}

// Looks in the timeline first, then asks the server. Failures other than a cancellation come back
// as no event, and a fetched event is not added to the timeline.
kit::Task<std::optional<Event>> Client::eventById(std::string roomId, std::string eventId) {
  if (Room* room = _state.room(roomId))
    if (const Event* e = room->timeline().find(eventId)) co_return *e;
  std::optional<Event> found;
  kit::AliveToken alive = _life.token();
  try {
    nlohmann::json answer = co_await _transport.call(api::event(roomId, eventId), alive.cancellation());
    found = Event::parse(answer, roomId);
  } catch (const kit::Cancelled&) {
    throw;
  } catch (...) {
    found.reset();
  }
  co_return found;
}

kit::Task<RelationsPage> Client::relations(std::string roomId, std::string eventId, std::string relType,
                                           std::string from, int limit) {
  kit::AliveToken alive = _life.token();
  nlohmann::json answer = co_await _transport.call(api::relations(roomId, eventId, relType, from, limit), alive.cancellation());
  RelationsPage page;
  if (auto it = answer.find("chunk"); it != answer.end() && it->is_array())
    for (const auto& raw : *it)
      if (auto e = Event::parse(raw, roomId)) page.events.push_back(*e);
  // This endpoint names its paging token next_batch, where the messages endpoint says "end".
  page.nextBatch = stringAt(answer, "next_batch");
  co_return page;
}

kit::Task<std::vector<Event>> Client::searchHistory(std::string roomId, std::function<bool(const Event&)> match,
                                                    std::size_t wanted, int maxPages) {
  // Goes through the whole timeline anew and returns copies, since the pointers may not survive
  // the next page or a sync.
  auto collect = [&] {
    std::vector<Event> found;
    if (Room* room = _state.room(roomId))
      for (const Event* e : room->timeline().eventsNewestFirst())
        if (match(*e)) found.push_back(*e);
    return found;
  };
  kit::AliveToken alive = _life.token();
  // The pages read stay while the search goes on, whatever the syncs in between.
  TimelineHold hold = holdTimeline(roomId);
  // The matches are counted before each page, so no request is made when the timeline already
  // holds enough.
  for (int page = 0; page < maxPages && collect().size() < wanted; ++page) {
    Room* room = _state.room(roomId);
    if (!room || !room->timeline().canPaginateBack()) break;
    co_await paginateBack(roomId, 100);
    alive.check();
  }
  auto found = collect();
  // The matches are newest first, so the cut takes the oldest: of 23 found with 20 wanted, the
  // last 3 go.
  if (found.size() > wanted) found.erase(found.begin() + static_cast<std::ptrdiff_t>(wanted), found.end());
  co_return found;
}

// --- Media ------------------------------------------------------------------------------------

kit::Task<UploadedMedia> Client::upload(std::string bytes, std::string contentType, std::string fileName) {
  co_return co_await upload(std::move(bytes), std::move(contentType), std::move(fileName), nullptr);
}

kit::Task<UploadedMedia> Client::upload(std::string bytes, std::string contentType, std::string fileName,
                                        UploadProgressFn progress, kit::Cancellation cancel) {
  kit::AliveToken alive = _life.token();
  // Ends the upload with the client or at the caller's wish; being a local, it lives until the
  // request is over.
  LinkedCancellation linked{alive.cancellation(), cancel};
  Request request = api::upload(std::move(bytes), contentType, fileName);
  request.onBodySent = std::move(progress);
  nlohmann::json answer = co_await _transport.call(std::move(request), linked.token());
  alive.check();
  UploadedMedia media;
  media.contentUri = requireString(answer, "content_uri", "upload answer");
  co_return media;
}

namespace {

MediaBytes mediaOf(RawResponse raw, std::size_t maxBytes) {
  // An answer over the limit becomes an error, so that a cut-off body is not taken for the whole
  // file.
  if (raw.tooLarge) {
    log(LogLevel::Warning, "a media answer larger than " + std::to_string(maxBytes) + " bytes was refused");
    throw MatrixError(static_cast<int>(raw.status), MatrixError::kAnswerTooLarge,
                      "the media is larger than " + std::to_string(maxBytes) + " bytes");
  }
  return MediaBytes{std::move(raw.contentType), std::move(raw.body)};
}

}  // namespace

// `make` builds the request for either path, chosen by its flag, and may be called twice. An
// address that does not parse throws before anything is sent.
kit::Task<MediaBytes> Client::fetchMedia(std::string mxcUri, std::function<Request(const MxcUri&, bool)> make,
                                         std::size_t maxBytes) {
  auto mxc = parseMxc(mxcUri);
  if (!mxc) throw std::invalid_argument("not a media address");
  kit::AliveToken alive = _life.token();
  auto request = [&](bool authenticated) {
    Request r = make(*mxc, authenticated);
    // Set here so that both paths have the same limit, whatever `make` does.
    r.maxAnswerBytes = maxBytes;
    return r;
  };
  // Authenticated media unless the server is known to lack it (legacy paths may be frozen).
  if (_authenticatedMedia.value_or(true)) {
    // Stays empty when the server does not know the authenticated path, which leads on to the
    // legacy request. Other errors, such as media not found, are thrown on, as the old path is no
    // remedy for them.
    std::optional<RawResponse> raw;
    try {
      raw = co_await _transport.callRaw(request(true), alive.cancellation());
    } catch (const MatrixError& e) {
      // A server that does not know the authenticated path answers it as an unknown endpoint.
      if (!(e.errcode() == "M_UNRECOGNIZED" || e.httpStatus() == 405)) throw;
    }
    alive.check();
    // Outside the try block, so an error about size goes to the caller and is not examined as a
    // sign of a missing endpoint.
    if (raw) co_return mediaOf(std::move(*raw), maxBytes);
  }
  RawResponse raw = co_await _transport.callRaw(request(false), alive.cancellation());
  co_return mediaOf(std::move(raw), maxBytes);
}

// The request makers are named variables: g++ 12 destroys twice a temporary built inside a
// co_await expression.
kit::Task<MediaBytes> Client::download(std::string mxcUri) {
  std::function<Request(const MxcUri&, bool)> make = [](const MxcUri& m, bool auth) { return api::download(m, auth); };
  co_return co_await fetchMedia(std::move(mxcUri), std::move(make), _options.maxMediaBytes);
}

kit::Task<MediaBytes> Client::thumbnail(std::string mxcUri, int width, int height, std::string method) {
  // The size and method are captured by value, because the maker runs inside fetchMedia's
  // coroutine and may be called a second time after a wait.
  std::function<Request(const MxcUri&, bool)> make = [width, height, method](const MxcUri& m, bool auth) {
    return api::thumbnail(m, width, height, method, auth);
  };
  co_return co_await fetchMedia(std::move(mxcUri), std::move(make), _options.maxThumbnailBytes);
}

}  // namespace brelo::matrix
