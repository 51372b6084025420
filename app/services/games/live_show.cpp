#include "services/games/live_show.h"

#include "kit/services.h"
#include <algorithm>
#include <exception>

#include "kit/clock.h"
#include "services/games/game_prefs.h"
#include "services/matrix_ops/matrix_ops.h"

namespace brelo::games {

LiveShow& LiveShow::instance() {
  return kit::serviceOr<LiveShow>([]() -> LiveShow& {
    // Lives as long as the process: the start-up's client outlives every window.
    static LiveShow* show = new LiveShow(GamePrefs::sealed());
    return *show;
  });
}

LiveShow::LiveShow(GamePrefs& prefs) : _prefs(prefs), _replayTasks(std::make_unique<kit::TaskScope>()) {}

LiveShow::~LiveShow() { stop(); }

void LiveShow::show(std::shared_ptr<LiveShowItem> item) {
  std::optional<std::string> id = item ? item->eventId() : std::nullopt;
  current.set(std::move(item));
  if (id) _tasks.spawn(_markSeen(std::move(*id)), "spectacle");
}

void LiveShow::close() { current.set(nullptr); }

bool LiveShow::isSeen(std::string_view eventId) const { return _seen.count(std::string(eventId)) > 0; }

kit::Task<void> LiveShow::_markSeen(std::string eventId) {
  if (!_seen.insert(eventId).second) co_return;
  _order.push_back(eventId);
  seenCount.set(seenCount.value() + 1);
  // The newest ids go to disk, oldest first; memory keeps every id of the run.
  std::vector<std::string> kept(_order.end() - static_cast<std::ptrdiff_t>(std::min(_order.size(), kKeptSeen)),
                                _order.end());
  try {
    co_await _prefs.writeList(kSeenKey, std::move(kept));
  } catch (const kit::Cancelled&) {
    throw;
  } catch (const std::exception&) {
    // The store is unreachable: the set in memory is enough for this run.
  }
}

kit::Task<void> LiveShow::init(matrix::Client& client) {
  std::optional<std::vector<std::string>> stored;
  bool read = false;
  try {
    stored = co_await _prefs.readList(kSeenKey);
    read = true;
  } catch (const kit::Cancelled&) {
    throw;
  } catch (const std::exception&) {
    // The seen set stays as it was; the subscription is made all the same.
  }
  if (read) {
    _seen.clear();
    _order.clear();
    for (std::string& id : stored.value_or(std::vector<std::string>{}))
      if (_seen.insert(id).second) _order.push_back(std::move(id));
  }
  stop();
  _client = &client;
  _subscription = ops::liveEvents(client, [this](const matrix::Event& event) { onLiveEvent(event); });
}

void LiveShow::stop() {
  _subscription.reset();
  // Replays under way end with the subscription: they use its client.
  _replayTasks = std::make_unique<kit::TaskScope>();
  _client = nullptr;
}

void LiveShow::addReplay(LiveReplay replay) { _replays.push_back(std::move(replay)); }

void LiveShow::onLiveEvent(const matrix::Event& event) {
  if (!_client) return;
  // Cheap tests first: sender, window, age, slot, seen set.
  const std::string& me = _client->userId();
  if (me.empty() || event.sender() == me) return;
  if (!foreground) return;
  if (kit::Clock::current().wallNowMs() - event.originServerTs() > kFreshMs) return;
  if (current.value() || isSeen(event.eventId())) return;
  for (const LiveReplay& replay : _replays) {
    if (!replay.matches || !replay.matches(event, me)) continue;
    _replayTasks->spawn(_onEvent(replay, event, me), "spectacle");
    return;
  }
}

kit::Task<void> LiveShow::_onEvent(LiveReplay replay, matrix::Event event, std::string me) {
  // The replay is a copy held by this step, so its function (and a coroutine's captures) lives
  // as long as the step.
  if (!_client || !replay.item) co_return;
  std::shared_ptr<LiveShowItem> item = co_await replay.item(*_client, event, me);
  // Another item may have been put on show while this one was made.
  if (item && !current.value()) show(std::move(item));
}

}  // namespace brelo::games
