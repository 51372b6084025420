#pragma once
// The live show: one game moment at a time over the whole window (a friend's wheel spin playing
// out, a chifoumi challenge to answer, a duel's reveal, the hand picker of a new challenge), and
// the set of events already put on show, so that none plays twice.
//
//   LiveShow& live = LiveShow::instance();
//   live.show(std::make_shared<MyItem>(...));   // replaces whatever is on show
//   live.current.addListener(...);               // the layer (views/live_layer.h) draws it
//   live.isSeen(eventId);                        // cards keep an outcome hidden until seen
//
// The live replay: `init(client)` reads the seen set back from the preferences ("pelsotwheel_seen",
// the newest 300 ids, oldest first) and follows the client's live events. A fresh event of a
// friend (not the user's own, the window in front, at most 20 s old, nothing on show, not seen)
// is offered to the registered replays in order (`addReplay`); the first whose `matches` holds
// builds the item, which is shown unless another took the slot meanwhile. The games register
// their replays (wheel spin, chifoumi challenge, chifoumi play) at start-up.
//
// Everything runs on the main loop. `show` does not wait for the preference write.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kit/notifier.h"
#include "kit/task.h"
#include "kit/task_scope.h"
#include "matrix/event.h"
#include "matrix/stream.h"

namespace Gtk {
class Widget;
}

namespace brelo::matrix {
class Client;
}

namespace brelo::games {

class GamePrefs;

// One moment to show over the whole window.
class LiveShowItem {
 public:
  virtual ~LiveShowItem() = default;
  // The event the item replays or answers; none for an item that stands for no event yet (the
  // picker of a new challenge, the user's own spin just sent).
  virtual std::optional<std::string> eventId() const = 0;
  // The full-window view of the item, made afresh for each showing; `onClose` ends the show.
  virtual std::unique_ptr<Gtk::Widget> build(std::function<void()> onClose) = 0;
};

// One kind of friend's fresh event that the live replay plays.
struct LiveReplay {
  // A cheap test: whether the event is of this kind for the user `me` (a wheel spin; a challenge
  // to me; a play answering my challenge). The first replay that matches takes the event.
  std::function<bool(const matrix::Event& event, const std::string& me)> matches;
  // The item to show (may wait, e.g. to verify a duel); null shows nothing.
  std::function<kit::Task<std::shared_ptr<LiveShowItem>>(matrix::Client& client, matrix::Event event,
                                                         std::string me)>
      item;
};

class LiveShow {
 public:
  static constexpr const char* kSeenKey = "pelsotwheel_seen";
  static constexpr std::size_t kKeptSeen = 300;
  // An event older than this (local time minus its origin time) is not replayed.
  static constexpr std::int64_t kFreshMs = 20000;

  // The process's live show, on the sealed preferences.
  static LiveShow& instance();
  explicit LiveShow(GamePrefs& prefs);
  ~LiveShow();
  LiveShow(const LiveShow&) = delete;
  LiveShow& operator=(const LiveShow&) = delete;

  // The item on show; null when nothing is.
  kit::ValueNotifier<std::shared_ptr<LiveShowItem>> current;
  // Raised by one each time an event id enters the seen set (views rebuild on it).
  kit::ValueNotifier<int> seenCount{0};

  // Puts `item` on show, replacing what was; marks its event seen (the write runs on its own).
  void show(std::shared_ptr<LiveShowItem> item);
  // Ends the show; nothing when nothing is on show.
  void close();
  bool isSeen(std::string_view eventId) const;
  // The seen ids in the order they were first shown.
  const std::vector<std::string>& seenIds() const { return _order; }

  // Reads the seen set back from the preferences (left as it was when they fail), then follows
  // `client`'s live events, replacing an earlier subscription. `client` must outlive the
  // subscription (`stop` or another `init` ends it).
  kit::Task<void> init(matrix::Client& client);
  // Ends the subscription to the client's events.
  void stop();
  // The replays, tried in the order added.
  void addReplay(LiveReplay replay);
  void clearReplays() { _replays.clear(); }

  // Whether the application is in front (its window shown and not minimised); the start-up sets
  // it from the window's lifecycle. Nothing replays while it is false.
  bool foreground = false;

  // One live event, as the subscription hands it (exposed for tests).
  void onLiveEvent(const matrix::Event& event);

 private:
  kit::Task<void> _markSeen(std::string eventId);
  kit::Task<void> _onEvent(LiveReplay replay, matrix::Event event, std::string me);

  GamePrefs& _prefs;
  matrix::Client* _client = nullptr;
  std::unordered_set<std::string> _seen;
  std::vector<std::string> _order;
  std::vector<LiveReplay> _replays;
  matrix::Subscription _subscription;
  // Last: their tasks use the members above. Replays end with the subscription (`stop`).
  std::unique_ptr<kit::TaskScope> _replayTasks;
  kit::TaskScope _tasks;
};

}  // namespace brelo::games
