/*
 * Keeps one conversation's state in step with the client and tells its listeners when to draw
 * again. start() spawns the first load, which reads the store, turns on the timeline listeners,
 * marks the room read and then sets off the walk through older history. Later history requests,
 * from the loaders, jumps and scrolling, share _historyRunning so that one runs at a time. Row
 * indices hold only until the next refresh().
 */
#include "screens/chat/chat_model.h"

#include <algorithm>
#include <utility>

#include "matrix/log.h"
#include "matrix/room.h"
#include "matrix/timeline.h"

namespace brelo {
namespace {

bool isMessageLike(const matrix::Event& e) {
  return e.type() == "m.room.message" || e.type() == "m.room.encrypted" || e.type() == "m.sticker";
}

}  // namespace

ChatModel::ChatModel(matrix::Client& client, std::string roomId, Links links, kit::Clock& clock)
    : _client(client), _roomId(std::move(roomId)), _links(std::move(links)), _clock(clock) {
  _myUserId = _client.userId();
  _timelineHold = _client.holdTimeline(_roomId);
  _today = chat::today();
  // After every sync: typing members, receipts, member count and presence.
  _syncDone = _client.syncDone.listen([this](const matrix::SyncChanges&) { _changed.notifyListeners(); });
  // Missives of others arriving while away from the newest end.
  _arrivals = _client.timelineEvents.listen([this](const matrix::Event& e) { onArrival(e); });
}

ChatModel::~ChatModel() {
  // Ended while every member is still alive, since the suspended steps use them.
  _steps.end();
  _life.end();
}

matrix::Room* ChatModel::room() const { return _client.room(_roomId); }

void ChatModel::start() {
  _steps.spawn(loadTimeline(), "fil du perchoir");
  if (matrix::Room* r = room(); r && !r->isDirect()) _steps.spawn(loadMembers(), "membres du perchoir");
}

chat::RowFlags ChatModel::flagsOf(std::size_t i) const {
  // _direct and _readTime date from the same refresh() as the rows, so the flags agree with them.
  return chat::rowFlags(_rows, i, _myUserId, _direct, _readTime);
}

std::optional<std::size_t> ChatModel::indexOf(const std::string& eventId) const {
  for (std::size_t i = 0; i < _rows.size(); ++i)
    if (_rows[i].eventId() == eventId) return i;
  return std::nullopt;
}

void ChatModel::refresh() {
  matrix::Room* r = room();
  if (!_loaded || !r) return;
  _direct = r->isDirect();
  const std::vector<const matrix::Event*> events = r->timeline().eventsNewestFirst();
  // Missives hidden for me on this device are left out (expired disappearing missives are not
  // known here yet).
  chat::RowFilter filter;
  if (_links.hidden) filter.dropped = _links.hidden;
  _rows = chat::listedRows(events, filter);
  _readTime = chat::readTime(events, *r, _myUserId);
  _today = chat::today();
}

kit::Task<void> ChatModel::loadTimeline() {
  // Up to kFirstLoad events from what the store keeps, without asking the server.
  for (;;) {
    matrix::Room* r = room();
    if (!r) break;
    const matrix::Timeline& t = r->timeline();
    if (!t.olderKept() || t.remoteCount() >= static_cast<std::size_t>(kFirstLoad)) break;
    // Asks for no more than what is missing: with 250 events loaded, min(100, 300 - 250) requests
    // 50.
    auto added = co_await kit::attempt(
        _client.paginateBack(_roomId, std::min(kTopUp, kFirstLoad - static_cast<int>(t.remoteCount()))));
    // A failure or an empty page ends the loop, which could otherwise repeat the same request
    // forever.
    if (!added || *added <= 0) break;
  }
  // Set before refresh() and markRead(), which both return at once while it is false. The timeline
  // listeners come only now, so the pages of the first load do not each trigger an update.
  _loaded = true;
  _timelineChanged = _client.timelineChanged.listen([this](const std::string& id) {
    if (id == _roomId) onTimelineUpdate();
  });
  _timelineEvents = _client.timelineEvents.listen([this](const matrix::Event& e) {
    if (e.roomId() == _roomId) onTimelineUpdate();
  });
  refresh();
  _loadedNow.notifyListeners();
  markRead();
  // The keys of sealed missives are asked again (at most once an hour each).
  askSealedKeys();
  if (matrix::Room* r = room()) {
    // Counts messages, not events: 300 loaded events may be mostly state changes. With 12 messages
    // among them, 100 more events are asked for without waiting.
    int missives = 0;
    for (const matrix::Event* e : r->timeline().eventsNewestFirst())
      if (isMessageLike(*e)) ++missives;
    // Ignored when it fails: the loaders and the scroll ask again.
    if (missives < kFewMissives && r->timeline().canPaginateBack()) _steps.spawn(topUp(kTopUp), "historique");
  }
  _steps.spawn(loadWholeHistory(), "tout l’historique");
}

// Swallows the failure that requestHistory() throws, so a spawned top-up ends quietly.
kit::Task<void> ChatModel::topUp(int count) { (void)co_await kit::attempt(requestHistory(count)); }

kit::Task<int> ChatModel::requestHistory(int count) {
  matrix::Room* r = room();
  if (_historyRunning || !r || !r->timeline().canPaginateBack()) co_return 0;
  _historyRunning = true;
  _changed.notifyListeners();
  // attempt() holds the failure as a value, so the flag is cleared and the listeners told before
  // it is thrown again. Left set, the flag would block every later request.
  auto added = co_await kit::attempt(_client.paginateBack(_roomId, count));
  _historyRunning = false;
  _changed.notifyListeners();
  if (!added) std::rethrow_exception(added.failure());
  co_return *added;
}

kit::Task<ChatModel::HistoryStep> ChatModel::historyPass() {
  matrix::Room* r = room();
  if (!r || !r->timeline().canPaginateBack()) co_return HistoryStep::ended;
  // Another request is running: waiting uses up one of the caller's passes, so no loop here can
  // wait without end.
  if (_historyRunning) {
    co_await kit::sleepFor(kHistoryRetry, _clock);
    co_return HistoryStep::waited;
  }
  auto added = co_await kit::attempt(requestHistory(kTopUp));
  // A page that brought nothing still counts as fetched; the end of history is found by
  // canPaginateBack() on the next pass.
  co_return added ? HistoryStep::fetched : HistoryStep::ended;
}

kit::Task<void> ChatModel::loadWholeHistory() {
  co_await kit::sleepFor(kWholeHistoryDelay, _clock);
  // At most 40 requests of 100, so about 4000 events, fewer when some passes only waited.
  for (int pass = 0; pass < kWholeHistoryPasses; ++pass) {
    const HistoryStep step = co_await historyPass();
    if (step == HistoryStep::ended) break;
  }
  // Also set after a failure or when the passes run out: it says this loader has finished, not
  // that the room's first event was reached.
  _historyComplete = true;
  _changed.notifyListeners();
}

kit::Task<std::optional<std::size_t>> ChatModel::seek(std::string eventId, std::function<kit::Task<void>()> afterPage) {
  // The rows are searched before each pass, so an event already listed costs no request. The
  // search reads _rows, which is why `afterPage` has to refresh them: without that, a fetched
  // event would not be found.
  for (int pass = 0; pass < kJumpPasses && !indexOf(eventId); ++pass) {
    const HistoryStep step = co_await historyPass();
    if (step == HistoryStep::ended) break;
    if (step == HistoryStep::waited) continue;
    co_await afterPage();
  }
  co_return indexOf(eventId);
}

kit::Task<void> ChatModel::loadMembers() {
  // Without them, no mention suggestions.
  auto loaded = co_await kit::attempt(_client.loadMembers(_roomId));
  if (!loaded) co_return;
  // Looked up again after the wait, during which the client may have dropped the room.
  matrix::Room* r = room();
  if (!r) co_return;
  _members.clear();
  for (const std::string& id : r->members({matrix::Membership::Join}))
    if (id != _myUserId) _members.push_back(id.empty() ? "@unknown:unknown" : id);
}

void ChatModel::onTimelineUpdate() {
  _changed.notifyListeners();
  markRead();
  askSealedKeys();
}

void ChatModel::askSealedKeys(bool force) {
  matrix::Room* r = room();
  if (!r || !_links.askKeys) return;
  std::vector<matrix::Event> events;
  for (const matrix::Event* e : r->timeline().eventsNewestFirst()) events.push_back(*e);
  _links.askKeys(*r, events, force);
}

void ChatModel::markRead() {
  if (!_loaded || !inForeground()) return;
  matrix::Room* r = room();
  if (!r) return;
  const matrix::Event* target = r->timeline().newest([](const matrix::Event& e) { return chat::marksRead(e); });
  if (!target || _lastReadMarker == target->eventId()) return;
  // Recorded before the request is sent, so updates arriving meanwhile do not send the same marker
  // twice.
  _lastReadMarker = target->eventId();
  _steps.spawn(sendReadMarker(*_lastReadMarker), "accusé de lecture");
}

// Takes the id by value, as _lastReadMarker may move on while this is suspended.
kit::Task<void> ChatModel::sendReadMarker(std::string eventId) {
  auto said = co_await kit::attempt(_client.setReadMarker(_roomId, eventId));
  if (!said) matrix::log(matrix::LogLevel::Warning, "Accusé de lecture refusé : " + kit::errorText(said.failure()));
}

void ChatModel::onArrival(const matrix::Event& event) {
  if (!chat::isArrival(event, _roomId, _myUserId) || !inForeground()) return;
  // The arrival sound waits for the sound effects.
  if (_awayFromLatest) {
    ++_newWhileAway;
    _overlays.notifyListeners();
  }
}

void ChatModel::scrolled(double offset, double maxOffset) {
  const bool away = offset > chat::kAwayOffset;
  // Listeners are told only when the threshold is crossed, not at each scroll step.
  if (away != _awayFromLatest) {
    _awayFromLatest = away;
    if (!away) _newWhileAway = 0;
    _overlays.notifyListeners();
  }
  matrix::Room* r = room();
  // Ignored when it fails: the next scroll asks again.
  if (_loaded && r && offset >= maxOffset - chat::kHistoryTriggerDistance && r->timeline().canPaginateBack() &&
      !_historyRunning)
    _steps.spawn(topUp(kScrollPage), "historique au défilement");
}

void ChatModel::showDayOf(std::optional<std::size_t> oldestVisible) {
  std::optional<chat::LocalDay> day;
  // The index comes from the view and may be older than the rows: index 12 with 10 rows left is
  // read as 9.
  if (oldestVisible && !_rows.empty())
    day = chat::localDayOf(_rows[std::min(*oldestVisible, _rows.size() - 1)].originServerTs());
  // The timer hides the label but keeps its day, so visibility is tested too; otherwise scrolling
  // again within the same day would not bring the label back.
  if (day != _stickyDay || !_stickyVisible) {
    _stickyDay = day;
    _stickyVisible = day.has_value();
    _overlays.notifyListeners();
  }
  _stickyTimer = _clock.after(kStickyDayShown, [this] {
    _stickyVisible = false;
    _overlays.notifyListeners();
  });
}

void ChatModel::highlight(std::string eventId) {
  _highlighted = std::move(eventId);
  // Replacing the timer gives a new highlight its full time, whatever was left of the previous
  // one. `changed` is told when the highlight goes, not when it starts.
  _highlightTimer = _clock.after(kHighlightShown, [this] {
    _highlighted.reset();
    _changed.notifyListeners();
  });
}

void ChatModel::setReplyTo(std::optional<matrix::Event> event) {
  // A copy of its own, so rebuilding the rows does not touch the reply target; an empty value
  // clears it.
  _replyTo = std::move(event);
  _replyChanged.notifyListeners();
}

}  // namespace brelo
