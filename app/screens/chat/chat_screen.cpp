#include "screens/chat/chat_screen.h"

#include "services/keys/sealed_keys.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "kit/curves.h"
#include "kit/errors.h"
#include "kit/frame.h"
#include "kit/navigator.h"
#include "kit/reversed_list.h"
#include "kit/snack_bar.h"
#include "l10n/langue.h"
#include "l10n/tr.h"
#include "matrix/client.h"
#include "matrix/log.h"
#include "matrix/room.h"
#include "matrix/timeline.h"
#include "services/local_store/local_store.h"
#include "services/push/push_service.h"
#include "services/session/matrix_service.h"
#include "views/chat_icons.h"
#include "views/message_bubble.h"
#include "views/pelsot_backdrop.h"
#include "views/pelsot_loader.h"
#include "views/reactions.h"
#include "views/reply_cache.h"
#include "views/window_lifecycle.h"

namespace brelo {
namespace {

using namespace std::chrono_literals;

constexpr int kFirstLoad = 300;        // events read from what the store keeps at the start
constexpr int kFewMissives = 30;       // fewer listed missives than this ask for more at once
constexpr int kTopUp = 100;            // events per history request of the loaders and jumps
constexpr int kScrollPage = 30;        // events per request when the top is reached
constexpr int kWholeHistoryPasses = 40;
constexpr int kJumpPasses = 30;
constexpr int kBuildAheadPixels = 600;  // rows built ahead beyond either edge of the view
constexpr std::size_t kBuildAheadRows = 8;
constexpr gint64 kUpdateSpacingUs = 16'000;  // at most one update of the rows a frame

double easeOutCubic(double t) {
  const double u = 1 - t;
  return 1 - u * u * u;
}

void mix(std::uint64_t& seed, std::uint64_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }
std::uint64_t hashOf(const std::string& text) { return std::hash<std::string>{}(text); }

// The identity of a row across the echo's replacement by the server's copy.
std::string keyOf(const matrix::Event& event) {
  const std::string txn = event.transactionId();
  return txn.empty() ? event.eventId() : "txn:" + txn;
}

bool isMessageLike(const matrix::Event& e) {
  return e.type() == "m.room.message" || e.type() == "m.room.encrypted" || e.type() == "m.sticker";
}

}  // namespace

ChatScreen::ChatScreen(MatrixService& session, std::string roomId, bool embeddedInCall)
    : _session(session), _roomId(std::move(roomId)), _embeddedInCall(embeddedInCall) {
  installChatStyle();
  set_name("brelo-chat-screen");
  _myUserId = client().userId();
  _timelineHold = client().holdTimeline(_roomId);
  _today = chat::today();
  // 1. The room's draft waits for the composer.
  _pendingDraft = chat::Drafts::take(_roomId);
  // 2. The room is the one on screen; its desktop notification goes.
  PushService& push = PushService::instance();
  push.openRoomId = _roomId;
  kit::spawn(push.cancelRoom(_roomId), "notification du perchoir");
  rebuild();
  // 3. The timeline loads; nothing waits for it.
  start(loadTimeline(), "fil du perchoir");
  // 6. Back in the foreground, the read marker follows.
  _lifecycle = std::make_unique<WindowLifecycle>(GTK_WIDGET(gobj()), [this](Lifecycle state) {
    if (state == Lifecycle::resumed && _loaded) markRead();
  });
  // 8. After every sync: typing members, receipts, member count and presence.
  _syncSub = client().syncDone.listen([this](const matrix::SyncChanges&) { scheduleUpdate(); });
  // 9. Missives of others arriving while away from the newest end.
  _eventSub = client().timelineEvents.listen([this](const matrix::Event& e) { onArrival(e); });
  // Replied missives fetched later show in their quotes.
  _replies = ReplyCache::instance().changed().addListener([this] { scheduleUpdate(); });
  // A missive hidden for me leaves the timeline at once.
  _keptChanged = LocalStore::instance().revision.addListener([this] { scheduleUpdate(); });
  // 10. The members, for mentions.
  if (matrix::Room* r = room(); r && !r->isDirect()) start(loadMembers(), "membres du perchoir");
}

ChatScreen::~ChatScreen() {
  _pendingUpdate.disconnect();
  _windowFocus.disconnect();
  _refocus.disconnect();
  // 1. This room is no longer on screen (unless another screen took its place).
  PushService& push = PushService::instance();
  if (push.openRoomId == _roomId) push.openRoomId.reset();
  // 2. Subscriptions and timers go with their members.
  _timelineChanged.reset();
  _timelineEvents.reset();
  _syncSub.reset();
  _eventSub.reset();
  // 3. The draft: what the composer holds, or the draft it never got.
  if (_composer.text) {
    chat::Drafts::leave(_roomId, _composer.text(), _composer.editing && _composer.editing());
  } else if (_pendingDraft) {
    chat::Drafts::leave(_roomId, *_pendingDraft, false);
  }
  if (auto* parent = _page.get_parent()) static_cast<Gtk::Container*>(parent)->remove(_page);
  if (_pageWrapper)
    if (auto* parent = _pageWrapper->get_parent()) static_cast<Gtk::Container*>(parent)->remove(*_pageWrapper);
}

matrix::Client& ChatScreen::client() const { return _session.client(); }
matrix::Room* ChatScreen::room() const { return _session.client().room(_roomId); }

bool ChatScreen::inForeground() const { return _lifecycle && _lifecycle->state() == Lifecycle::resumed; }

void ChatScreen::mountComposer(ComposerHooks hooks) {
  _composer = std::move(hooks);
  if (_pendingDraft && _composer.setText) {
    _composer.setText(*_pendingDraft);
    _pendingDraft.reset();
  }
}

bool ChatScreen::focusComposer() { return _composer.focus && _composer.focus(); }

bool ChatScreen::on_focus(Gtk::DirectionType direction) {
  if (_composerOnEntry && !get_focus_child() && focusComposer()) {
    _composerOnEntry = false;
    return true;
  }
  return kit::Screen::on_focus(direction);
}

void ChatScreen::on_map() {
  kit::Screen::on_map();
  _windowFocus.disconnect();
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel()))
    _windowFocus = window->signal_set_focus().connect([this](Gtk::Widget* focus) { onWindowFocus(focus); });
}

void ChatScreen::on_unmap() {
  _windowFocus.disconnect();
  _refocus.disconnect();
  _composerOnEntry = true;
  kit::Screen::on_unmap();
}

void ChatScreen::onWindowFocus(Gtk::Widget* focus) {
  if (focus) {
    if (focus->is_ancestor(*this)) _composerOnEntry = false;
    return;
  }
  // Looked at once the change is over: whoever cleared the focus (the navigator closing a
  // route, a wrap of the Tab order) may be about to set it again.
  _refocus.disconnect();
  _refocus = Glib::signal_idle().connect([this] {
    auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
    kit::Navigator* navigator = kit::Navigator::of(*this);
    Gtk::Widget* top = navigator ? navigator->topRoute() : nullptr;
    // Not under a sheet or a dialog: the keys belong to them.
    if (window && !window->get_focus() && get_mapped() && top && (top == this || is_ancestor(*top)))
      focusComposer();
    return false;
  });
}

void ChatScreen::setReplyTo(std::optional<matrix::Event> event) {
  _replyTo = std::move(event);
  _replyChanged.notifyListeners();
}

void ChatScreen::mountPageWrapper(std::unique_ptr<Gtk::Bin> wrapper) {
  if (auto* parent = _page.get_parent()) static_cast<Gtk::Container*>(parent)->remove(_page);
  _pageWrapper = std::move(wrapper);
  _pageWrapper->add(_page);
  _pageWrapper->show();
  rebuild();
}

std::unique_ptr<Gtk::Widget> ChatScreen::build() {
  // The skeleton is built once; later changes update it in place (see `update`).
  Gtk::Widget& top = _pageWrapper ? static_cast<Gtk::Widget&>(*_pageWrapper) : _page;
  if (auto* parent = top.get_parent()) static_cast<Gtk::Container*>(parent)->remove(top);
  if (!_list) {
    // The stand-in header: the back button and the room's name, until the header view is
    // mounted in its slot.
    auto* bar = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    bar->set_border_width(8);
    if (!_embeddedInCall) {
      auto* back = Gtk::manage(new Gtk::Button());
      back->set_name("brelo-chat-back");
      back->set_image_from_icon_name("go-previous-symbolic");
      back->set_tooltip_text(tr("Retour"));
      back->get_style_context()->add_class("text");
      back->signal_clicked().connect([this] {
        if (auto* nav = navigator()) nav->maybePop();
      });
      bar->pack_start(*back, Gtk::PACK_SHRINK);
    }
    matrix::Room* r = room();
    _title.set_text(r ? r->displayName() : _roomId);
    _title.set_ellipsize(Pango::ELLIPSIZE_END);
    _title.set_xalign(0);
    _title.get_style_context()->add_class("title-small");
    bar->pack_start(_title, Gtk::PACK_EXPAND_WIDGET);
    _headerSlot.pack_start(*bar, Gtk::PACK_SHRINK);

    kit::ReversedList::Source source;
    source.count = [this] { return _loaded ? _rows.size() + 1 : std::size_t(0); };
    source.key = [this](std::size_t i) { return rowKey(i); };
    source.stamp = [this](std::size_t i) { return rowStamp(i); };
    source.build = [this](std::size_t i) { return buildRow(i); };
    _list = std::make_unique<kit::ReversedList>(std::move(source), 64, 8, 8);
    // Bubbles are built between frames a little beyond the view, so that a scrolled frame only
    // moves the rows.
    _list->setBuildAhead(kBuildAheadPixels, kBuildAheadRows);
    _list->get_style_context()->add_class("chat-list");
    _list->signalScrolled().connect([this] { onScroll(); });
    _list->signalVisibleRowsChanged().connect([this] {
      if (_stickyVisible) updateStickyDay();
    });

    // The floating day label: top centre, letting pointer events through.
    _stickyLabel.get_style_context()->add_class("day-pill");
    _stickyBox.pack_start(_stickyLabel, Gtk::PACK_SHRINK);
    _sticky.add(_stickyBox);
    _sticky.set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_CROSSFADE);
    _sticky.set_transition_duration(200);
    _sticky.set_halign(Gtk::ALIGN_CENTER);
    _sticky.set_valign(Gtk::ALIGN_START);
    _sticky.set_margin_top(8);
    _sticky.set_reveal_child(false);

    // Back to the latest missives: bottom right, with the count of those that came meanwhile.
    auto* arrows = Gtk::manage(new ChatIcon(ChatIconKind::doubleDown, 22));
    _latestButton.add(*arrows);
    _latestButton.set_name("brelo-chat-latest");
    _latestButton.set_tooltip_text(tr("Revenir aux dernières missives"));
    // A click leaves the focus where it was (the composer): the button goes once pressed.
    _latestButton.set_focus_on_click(false);
    _latestButton.get_style_context()->add_class("latest-button");
    _latestButton.signal_clicked().connect([this] { scrollToBottom(); });
    _latestBadge.get_style_context()->add_class("latest-badge");
    _latestBadge.set_halign(Gtk::ALIGN_END);
    _latestBadge.set_valign(Gtk::ALIGN_START);
    _latestBadge.set_no_show_all(true);
    _latestOverlay.add(_latestButton);
    _latestOverlay.add_overlay(_latestBadge);
    _latestOverlay.set_overlay_pass_through(_latestBadge, true);
    _latest.add(_latestOverlay);
    _latest.set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_CROSSFADE);
    _latest.set_transition_duration(180);
    _latest.set_halign(Gtk::ALIGN_END);
    _latest.set_valign(Gtk::ALIGN_END);
    _latest.set_margin_end(16);
    _latest.set_margin_bottom(16);
    _latest.set_reveal_child(false);
    _latest.property_child_revealed().signal_changed().connect([this] {
      if (!_latest.get_reveal_child() && !_latest.get_child_revealed()) _latest.hide();
    });

    _overlay.add(*_list);
    _overlay.add_overlay(_sticky);
    _overlay.set_overlay_pass_through(_sticky, true);
    _overlay.add_overlay(_latest);

    _main.add(*Gtk::manage(new CenteredPelsotLoader()), "loading");
    _main.add(_overlay, "list");
    _page.pack_start(_headerSlot, Gtk::PACK_SHRINK);
    _page.pack_start(_bannerSlot, Gtk::PACK_SHRINK);
    _page.pack_start(_main, Gtk::PACK_EXPAND_WIDGET);
    _page.pack_start(_composerSlot, Gtk::PACK_SHRINK);
    _page.show_all();
    _latestBadge.hide();
    if (!_awayFromLatest) _latest.hide();
    _main.set_visible_child(_loaded ? "list" : "loading");
  }
  return std::make_unique<PelsotBackdrop>(top);
}

std::string ChatScreen::rowKey(std::size_t index) const {
  if (index >= _rows.size()) return "\x01top";
  return keyOf(_rows[index]);
}

std::uint64_t ChatScreen::rowStamp(std::size_t index) const {
  std::uint64_t seed = 0;
  if (index >= _rows.size()) return _historyRunning ? 1 : 2;
  const matrix::Event& source = _rows[index];
  const matrix::Room* r = room();
  const matrix::Event display = r ? r->timeline().displayEvent(source) : source;
  mix(seed, hashOf(display.eventId()));
  mix(seed, hashOf(display.type()));
  mix(seed, static_cast<std::uint64_t>(display.status()));
  mix(seed, static_cast<std::uint64_t>(source.status()));
  mix(seed, display.isRedacted());
  const chat::RowFlags flags = chat::rowFlags(_rows, index, _myUserId, _direct, _readTime);
  mix(seed, flags.showSender | flags.lastOfRun << 1 | flags.readByOthers << 2 | flags.isMine << 3);
  mix(seed, _highlighted && *_highlighted == source.eventId());
  mix(seed, chat::daySeparatorAbove(_rows, index));
  mix(seed, static_cast<std::uint64_t>(_today.year * 400 + _today.month * 32 + _today.day));
  if (!display.inReplyTo().empty()) mix(seed, ReplyCache::instance().revision());
  if (r)
    for (const ReactionSummary& s : reactionsOf(source, *r)) {
      mix(seed, hashOf(s.key));
      for (const std::string& name : s.names) mix(seed, hashOf(name));
      mix(seed, s.mine ? hashOf(s.mine->eventId()) : 0);
    }
  return seed;
}

std::unique_ptr<Gtk::Widget> ChatScreen::buildRow(std::size_t index) {
  auto box = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  if (index >= _rows.size()) {
    // The extra row at the very top: the loader while history is requested, else a gap.
    if (_historyRunning) {
      auto* loader = Gtk::manage(new PelsotLoader(32));
      loader->set_halign(Gtk::ALIGN_CENTER);
      loader->set_margin_top(8);
      loader->set_margin_bottom(8);
      box->pack_start(*loader, Gtk::PACK_SHRINK);
    } else {
      box->set_size_request(-1, 16);
    }
    box->show_all();
    return box;
  }
  const matrix::Event& source = _rows[index];
  matrix::Room* r = room();
  if (chat::daySeparatorAbove(_rows, index)) {
    const std::string label =
        chat::dayLabel(chat::localDayOf(source.originServerTs()), _today, Langue::english());
    box->pack_start(*Gtk::manage(new DaySeparator(label)), Gtk::PACK_SHRINK);
  }
  if (source.type() == "m.call.invite") {
    // The call line needs the call records of the calls' part; without a record the row is
    // empty.
    box->show_all();
    return box;
  }
  const chat::RowFlags flags = chat::rowFlags(_rows, index, _myUserId, _direct, _readTime);
  BubbleModel model{r ? r->timeline().displayEvent(source) : source, source};
  model.isMine = flags.isMine;
  model.readByOthers = flags.readByOthers;
  model.edited = model.event.eventId() != source.eventId();
  model.showSender = flags.showSender;
  model.lastOfRun = flags.lastOfRun;
  model.highlighted = _highlighted && *_highlighted == source.eventId();
  model.client = &client();
  model.room = r;
  model.timeline = r ? &r->timeline() : nullptr;
  model.myUserId = _myUserId;
  {
    // The message actions: a long press, the retry line of a failed send and a right click
    // (with the text selected in the timeline) open the sheet.
    matrix::Event target = source;
    matrix::Event shown = model.event;
    model.onLongPress = [this, target, shown] { openActions(target, shown, {}); };
    model.onSecondaryTap = [this, target, shown](std::string) { openActions(target, shown, selection()); };
    if (source.status() == matrix::SendStatus::Error)
      model.onRetry = [this, target, shown] { openActions(target, shown, {}); };
    if (source.status() == matrix::SendStatus::Synced && !source.isRedacted())
      model.onSwipeReply = [this, target] { _startReply(target); };
  }
  if (r) model.reactions = reactionsOf(source, *r);
  if (source.status() == matrix::SendStatus::Sent || source.status() == matrix::SendStatus::Synced) {
    // The change of my reaction goes on when the screen closes.
    matrix::Event target = source;
    model.onReact = [c = &client(), target](std::string key) { kit::spawn(toggleReaction(*c, target, key), "réaction"); };
  }
  box->pack_start(*Gtk::manage(new MessageBubble(std::move(model))), Gtk::PACK_SHRINK);
  box->show_all();
  return box;
}

void ChatScreen::scheduleUpdate() {
  if (_pendingUpdate.connected()) return;
  auto run = [this] {
    update();
    return false;
  };
  // Syncs may follow each other faster than frames: one update a frame is enough, and the rest
  // of the time between frames goes to the bubbles built ahead of the view.
  const gint64 wait = _lastUpdateUs + kUpdateSpacingUs - g_get_monotonic_time();
  if (wait > 0)
    _pendingUpdate = Glib::signal_timeout().connect(run, static_cast<unsigned>((wait + 999) / 1000), G_PRIORITY_HIGH_IDLE + 5);
  else
    _pendingUpdate = Glib::signal_idle().connect(run, G_PRIORITY_HIGH_IDLE + 5);
}

void ChatScreen::update() {
  _pendingUpdate.disconnect();
  _lastUpdateUs = g_get_monotonic_time();
  matrix::Room* r = room();
  if (r) _title.set_text(r->displayName());
  if (!_loaded || !r) return;
  _direct = r->isDirect();
  const std::vector<const matrix::Event*> events = r->timeline().eventsNewestFirst();
  // Missives hidden for me on this device are left out (expired disappearing missives are not
  // known here yet).
  const LocalStore& kept = LocalStore::instance();
  _rows = chat::listedRows(events, {[&kept](const matrix::Event& e) { return kept.isHidden(e.eventId()); }});
  _readTime = chat::readTime(events, *r, _myUserId);
  _today = chat::today();
  _list->reload();
  updateLatestButton();
  _updated.notifyListeners();
}

kit::Task<void> ChatScreen::loadTimeline() {
  // Up to 300 events from what the store keeps, without asking the server.
  for (;;) {
    matrix::Room* r = room();
    if (!r) break;
    const matrix::Timeline& t = r->timeline();
    if (!t.olderKept() || t.remoteCount() >= static_cast<std::size_t>(kFirstLoad)) break;
    int added = 0;
    try {
      added = co_await client().paginateBack(_roomId, std::min(kTopUp, kFirstLoad - static_cast<int>(t.remoteCount())));
    } catch (const kit::Cancelled&) {
      throw;
    } catch (const std::exception&) {
      added = 0;
    }
    if (added <= 0) break;
  }
  _loaded = true;
  auto onUpdate = [this] { onTimelineUpdate(); };
  _timelineChanged = client().timelineChanged.listen([this, onUpdate](const std::string& id) {
    if (id == _roomId) onUpdate();
  });
  _timelineEvents = client().timelineEvents.listen([this, onUpdate](const matrix::Event& e) {
    if (e.roomId() == _roomId) onUpdate();
  });
  _main.set_visible_child("list");
  update();
  markRead();
  // 4. The keys of sealed missives are asked again (at most once an hour each).
  askSealedKeys();
  matrix::Room* r = room();
  if (r) {
    int missives = 0;
    for (const matrix::Event* e : r->timeline().eventsNewestFirst())
      if (isMessageLike(*e)) ++missives;
    if (missives < kFewMissives && r->timeline().canPaginateBack())
      start(
          [this]() -> kit::Task<void> {
            try {
              co_await requestHistory(kTopUp);
            } catch (const kit::Cancelled&) {
              throw;
            } catch (const std::exception&) {
              // Ignored: the loaders and the scroll ask again.
            }
          },
          "historique");
  }
  start(loadWholeHistory(), "tout l’historique");
}

kit::Task<int> ChatScreen::requestHistory(int count) {
  matrix::Room* r = room();
  if (_historyRunning || !r || !r->timeline().canPaginateBack()) co_return 0;
  _historyRunning = true;
  scheduleUpdate();
  std::exception_ptr failure;
  int added = 0;
  try {
    added = co_await client().paginateBack(_roomId, count);
  } catch (...) {
    failure = std::current_exception();
  }
  _historyRunning = false;
  scheduleUpdate();
  if (failure) std::rethrow_exception(failure);
  co_return added;
}

kit::Task<ChatScreen::HistoryStep> ChatScreen::historyPass() {
  matrix::Room* r = room();
  if (!r || !r->timeline().canPaginateBack()) co_return HistoryStep::ended;
  if (_historyRunning) {
    co_await kit::sleepFor(300ms);
    co_return HistoryStep::waited;
  }
  bool failed = false;
  try {
    co_await requestHistory(kTopUp);
  } catch (const kit::Cancelled&) {
    throw;
  } catch (const std::exception&) {
    failed = true;
  }
  co_return failed ? HistoryStep::ended : HistoryStep::fetched;
}

kit::Task<void> ChatScreen::loadWholeHistory() {
  co_await kit::sleepFor(800ms);
  for (int pass = 0; pass < kWholeHistoryPasses; ++pass) {
    const HistoryStep step = co_await historyPass();
    if (step == HistoryStep::ended) break;
  }
  _historyComplete = true;
  scheduleUpdate();
}

kit::Task<void> ChatScreen::loadMembers() {
  try {
    co_await client().loadMembers(_roomId);
  } catch (const kit::Cancelled&) {
    throw;
  } catch (const std::exception&) {
    co_return;  // no mention suggestions
  }
  matrix::Room* r = room();
  if (!r) co_return;
  _members.clear();
  for (const std::string& id : r->members({matrix::Membership::Join}))
    if (id != _myUserId) _members.push_back(id.empty() ? "@unknown:unknown" : id);
}

void ChatScreen::onTimelineUpdate() {
  scheduleUpdate();
  markRead();
  askSealedKeys();
}

void ChatScreen::askSealedKeys() {
  matrix::Room* r = room();
  if (!r) return;
  std::vector<matrix::Event> events;
  for (const matrix::Event* e : r->timeline().eventsNewestFirst()) events.push_back(*e);
  SealedKeys::request(_session, *r, events);
}

void ChatScreen::markRead() {
  if (!_loaded || !inForeground()) return;
  matrix::Room* r = room();
  if (!r) return;
  const matrix::Event* target = r->timeline().newest([](const matrix::Event& e) { return chat::marksRead(e); });
  if (!target || _lastReadMarker == target->eventId()) return;
  const std::string id = target->eventId();
  _lastReadMarker = id;
  start(
      [this, id]() -> kit::Task<void> {
        std::string failure;
        try {
          co_await client().setReadMarker(_roomId, id);
        } catch (const kit::Cancelled&) {
          throw;
        } catch (const std::exception& e) {
          failure = e.what();
        }
        if (!failure.empty()) matrix::log(matrix::LogLevel::Warning, "Accusé de lecture refusé : " + failure);
      },
      "accusé de lecture");
}

void ChatScreen::onArrival(const matrix::Event& event) {
  if (!chat::isArrival(event, _roomId, _myUserId) || !inForeground()) return;
  // The arrival sound waits for the sound effects.
  if (_awayFromLatest) {
    ++_newWhileAway;
    updateLatestButton();
  }
}

void ChatScreen::onScroll() {
  updateStickyDay();
  const double offset = _list->offset();
  const bool away = offset > chat::kAwayOffset;
  if (away != _awayFromLatest) {
    _awayFromLatest = away;
    if (!away) _newWhileAway = 0;
    updateLatestButton();
  }
  matrix::Room* r = room();
  if (_loaded && r && offset >= _list->maxOffset() - chat::kHistoryTriggerDistance &&
      r->timeline().canPaginateBack() && !_historyRunning)
    start(
        [this]() -> kit::Task<void> {
          try {
            co_await requestHistory(kScrollPage);
          } catch (const kit::Cancelled&) {
            throw;
          } catch (const std::exception&) {
            // Ignored: the next scroll asks again.
          }
        },
        "historique au défilement");
}

void ChatScreen::updateStickyDay() {
  std::optional<chat::LocalDay> day;
  const auto [first, last] = _list->visibleRange();
  if (!_rows.empty() && last > first) {
    const std::size_t index = std::min(last - 1, _rows.size() - 1);
    day = chat::localDayOf(_rows[index].originServerTs());
  }
  if (day != _stickyDay || !_stickyVisible) {
    _stickyDay = day;
    _stickyVisible = day.has_value();
    if (day) _stickyLabel.set_text(chat::dayLabel(*day, _today, Langue::english()));
    _sticky.set_reveal_child(_stickyVisible);
  }
  _stickyTimer = kit::Clock::current().after(1500ms, [this] {
    _stickyVisible = false;
    _sticky.set_reveal_child(false);
  });
}

std::string ChatScreen::stickyLabelText() const { return _stickyLabel.get_text(); }

void ChatScreen::updateLatestButton() {
  // Faded out, the button leaves its place, so clicks there reach the missives under it.
  if (_awayFromLatest) _latest.show();
  _latest.set_reveal_child(_awayFromLatest);
  _latestBadge.set_text(std::to_string(_newWhileAway));
  _latestBadge.set_visible(_newWhileAway > 0);
}

void ChatScreen::scrollToBottom() {
  if (_list->offset() > chat::kFarOffset) _list->jumpTo(chat::kFarJumpTo);
  start(_list->animateTo(0, 350, easeOutCubic), "retour aux dernières missives");
}

kit::Task<void> ChatScreen::jumpToEvent(std::string eventId) {
  if (!_loaded) co_return;
  auto indexOf = [this, &eventId]() -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < _rows.size(); ++i)
      if (_rows[i].eventId() == eventId) return i;
    return std::nullopt;
  };
  update();
  for (int pass = 0; pass < kJumpPasses && !indexOf(); ++pass) {
    const HistoryStep step = co_await historyPass();
    if (step == HistoryStep::ended) break;
    if (step == HistoryStep::waited) continue;
    update();
    co_await kit::afterNextFrame(*this);
  }
  const std::optional<std::size_t> index = indexOf();
  if (!index) {
    if (auto* nav = navigator()) nav->showSnack(tr("Missive introuvable dans le fil"));
    co_return;
  }
  _highlighted = eventId;
  _highlightTimer = kit::Clock::current().after(2400ms, [this] {
    _highlighted.reset();
    scheduleUpdate();
  });
  update();
  co_await _list->animateToIndex(*index, chat::jumpDurationMs, kit::curves::easeInOutCubic);
}

}  // namespace brelo
