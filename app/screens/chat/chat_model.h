#pragma once
// The conversation of one room without widgets: the rows of its timeline and the facts each row
// is drawn from, the loading of the timeline and of its history, the members for mentions, the
// read marker, the count of missives that came while the user was away from the newest end,
// the highlighted missive of a jump, the floating day label, and the reply target.
//
// The conversation screen owns one and draws it; tests drive it without a display. The model's
// rows change only in `refresh()`, which the screen calls at most once a frame when `changed`
// fires (many syncs may arrive between two frames). Its steps end with it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/alive.h"
#include "kit/clock.h"
#include "kit/notifier.h"
#include "kit/task.h"
#include "kit/task_scope.h"
#include "matrix/client.h"
#include "matrix/event.h"
#include "matrix/stream.h"
#include "screens/chat/chat_rows.h"

namespace brelo::matrix {
class Room;
}

namespace brelo {

class ChatModel : public kit::Owner {
 public:
  // What the model asks of the services around it.
  struct Links {
    // A missive hidden for me on this device (left out of the rows); null: none is.
    std::function<bool(const matrix::Event&)> hidden;
    // Asks again for the missing keys of the loaded events (each at most once an hour unless
    // `force`); null: never asked.
    std::function<void(const matrix::Room&, const std::vector<matrix::Event>&, bool force)> askKeys;
    // Whether the conversation is in front of the user (the window shown and focused): the read
    // marker and the away count wait for it. Null: always.
    std::function<bool()> inForeground;
  };

  // How many events the loaders ask for and how often.
  static constexpr int kFirstLoad = 300;   // events read from what the store keeps at the start
  static constexpr int kFewMissives = 30;  // fewer loaded missives than this ask for more at once
  static constexpr int kTopUp = 100;       // events per history request of the loaders and jumps
  static constexpr int kScrollPage = 30;   // events per request when the top is reached
  static constexpr int kWholeHistoryPasses = 40;
  static constexpr int kJumpPasses = 30;
  static constexpr auto kWholeHistoryDelay = std::chrono::milliseconds(800);
  static constexpr auto kHistoryRetry = std::chrono::milliseconds(300);
  static constexpr auto kStickyDayShown = std::chrono::milliseconds(1500);
  static constexpr auto kHighlightShown = std::chrono::milliseconds(2400);

  ChatModel(matrix::Client& client, std::string roomId, Links links, kit::Clock& clock = kit::Clock::current());
  ~ChatModel();
  ChatModel(const ChatModel&) = delete;
  ChatModel& operator=(const ChatModel&) = delete;

  const std::string& roomId() const { return _roomId; }
  const std::string& myUserId() const { return _myUserId; }
  matrix::Client& client() const { return _client; }
  // The room, while the client knows it.
  matrix::Room* room() const;

  // Starts the model's work: the timeline's first load, then its history, and the members.
  void start();

  // --- The rows ----------------------------------------------------------------------------
  bool loaded() const { return _loaded; }
  // Newest first: the listed events (copies) as of the last `refresh()`.
  const std::vector<matrix::Event>& rows() const { return _rows; }
  // The flags of row `i` (sender line, last of run, mine, read by others).
  chat::RowFlags flagsOf(std::size_t i) const;
  bool daySeparatorAbove(std::size_t i) const { return chat::daySeparatorAbove(_rows, i); }
  const chat::LocalDay& today() const { return _today; }
  std::optional<std::size_t> indexOf(const std::string& eventId) const;
  // Computes the rows again from the room's timeline (and today's date).
  void refresh();
  // Told whenever the rows may have changed or a row's look did (a sync, a change of the
  // timeline, the history loader starting or ending, the highlight going): call `refresh()`.
  kit::ChangeNotifier& changed() { return _changed; }
  // Told once, when the first load is done, before the history is asked for.
  kit::ChangeNotifier& loadedNow() { return _loadedNow; }

  // --- History -----------------------------------------------------------------------------
  bool historyComplete() const { return _historyComplete; }
  bool requestingHistory() const { return _historyRunning; }
  // Pages back until the row of `eventId` is among the rows (at most kJumpPasses requests);
  // `afterPage` runs after each page that came, and must refresh the rows. Its index, or none.
  kit::Task<std::optional<std::size_t>> seek(std::string eventId, std::function<kit::Task<void>()> afterPage);

  // --- Scrolling ---------------------------------------------------------------------------
  // The list's offset from the newest end and its largest offset: away past kAwayOffset (the
  // count of arrivals starts from nothing when the user comes back), and older history asked
  // for when the top is near.
  void scrolled(double offset, double maxOffset);
  bool awayFromLatest() const { return _awayFromLatest; }
  int newWhileAway() const { return _newWhileAway; }
  // The floating day label: the day of the oldest row in view (none: nothing in view) shows,
  // and hides kStickyDayShown after the last call.
  void showDayOf(std::optional<std::size_t> oldestVisible);
  const std::optional<chat::LocalDay>& stickyDay() const { return _stickyDay; }
  bool stickyVisible() const { return _stickyVisible; }
  // Told when the away state, its count or the day label changes.
  kit::ChangeNotifier& overlaysChanged() { return _overlays; }

  // --- The read marker, the highlight, the reply ----------------------------------------------
  // Moves the read marker to the newest confirmed event, once per event, while loaded and in
  // the foreground.
  void markRead();
  const std::optional<std::string>& lastReadMarker() const { return _lastReadMarker; }
  // Highlights a missive for kHighlightShown.
  void highlight(std::string eventId);
  const std::optional<std::string>& highlighted() const { return _highlighted; }
  bool isHighlighted(const matrix::Event& row) const { return _highlighted && *_highlighted == row.eventId(); }
  // Asks again for the keys of the loaded missives still sealed (`force`: now, whatever the
  // last request).
  void askSealedKeys(bool force = false);
  // The missive being answered.
  const std::optional<matrix::Event>& replyTo() const { return _replyTo; }
  void setReplyTo(std::optional<matrix::Event> event);
  kit::ChangeNotifier& replyChanged() { return _replyChanged; }

  // The joined members other than me (for mentions), once loaded.
  const std::vector<std::string>& members() const { return _members; }

 private:
  kit::Task<void> loadTimeline();
  kit::Task<void> loadWholeHistory();
  kit::Task<void> loadMembers();
  kit::Task<void> topUp(int count);
  kit::Task<int> requestHistory(int count);
  // One pass of the loaders that walk back through history: asks for older events, or waits
  // while another request runs; ended when the history is exhausted or a request failed.
  enum class HistoryStep { ended, waited, fetched };
  kit::Task<HistoryStep> historyPass();
  kit::Task<void> sendReadMarker(std::string eventId);
  void onTimelineUpdate();
  void onArrival(const matrix::Event& event);
  bool inForeground() const { return !_links.inForeground || _links.inForeground(); }

  matrix::Client& _client;
  std::string _roomId;
  Links _links;
  kit::Clock& _clock;
  std::string _myUserId;

  bool _loaded = false;
  std::vector<matrix::Event> _rows;
  std::optional<std::int64_t> _readTime;
  bool _direct = false;
  chat::LocalDay _today;
  bool _historyComplete = false;
  bool _historyRunning = false;
  bool _awayFromLatest = false;
  int _newWhileAway = 0;
  std::optional<std::string> _highlighted;
  std::optional<chat::LocalDay> _stickyDay;
  bool _stickyVisible = false;
  std::optional<std::string> _lastReadMarker;
  std::vector<std::string> _members;
  std::optional<matrix::Event> _replyTo;

  kit::ChangeNotifier _changed;
  kit::ChangeNotifier _loadedNow;
  kit::ChangeNotifier _overlays;
  kit::ChangeNotifier _replyChanged;
  kit::TimerHandle _stickyTimer;
  kit::TimerHandle _highlightTimer;
  // The room keeps every event it loaded or paged back, whatever the syncs (the client trims
  // the rooms no one holds).
  matrix::TimelineHold _timelineHold;
  matrix::Subscription _timelineChanged;
  matrix::Subscription _timelineEvents;
  matrix::Subscription _syncDone;
  matrix::Subscription _arrivals;
  // Last: the steps end before the members they use.
  kit::TaskScope _steps;
};

}  // namespace brelo
