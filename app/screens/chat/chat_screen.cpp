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
#include "screens/calls/call_line.h"
#include "services/calls/call_history.h"
#include "services/calls/call_service.h"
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
#include "screens/chat/message_bubble.h"
#include "views/pelsot_backdrop.h"
#include "views/pelsot_loader.h"
#include "views/reactions.h"
#include "views/reply_cache.h"
#include "views/window_lifecycle.h"

namespace brelo {
namespace {

using namespace std::chrono_literals;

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

}  // namespace

ChatModel::Links ChatScreen::modelLinks() {
  ChatModel::Links links;
  links.hidden = [](const matrix::Event& e) { return LocalStore::instance().isHidden(e.eventId()); };
  links.askKeys = [this](const matrix::Room& room, const std::vector<matrix::Event>& events, bool force) {
    SealedKeys::request(_session, room, events, force);
  };
  links.inForeground = [this] { return inForeground(); };
  return links;
}

ChatScreen::ChatScreen(MatrixService& session, std::string roomId, bool embeddedInCall)
    : _session(session),
      _roomId(std::move(roomId)),
      _embeddedInCall(embeddedInCall),
      _model(session.client(), _roomId, modelLinks()) {
  installChatStyle();
  set_name("brelo-chat-screen");
  // 1. The room's draft waits for the composer.
  _pendingDraft = chat::Drafts::take(_roomId);
  // 2. The room is the one on screen; its desktop notification goes.
  PushService& push = PushService::instance();
  _roomOnScreen = push.markRoomOnScreen(_roomId);
  kit::spawn(push.cancelRoom(_roomId), "notification du perchoir");
  rebuild();
  // The model's changes: its rows at most once a frame, its overlays at once.
  _modelChanged = _model.changed().addListener([this] { scheduleUpdate(); });
  _modelLoaded = _model.loadedNow().addListener([this] { onLoaded(); });
  _modelOverlays = _model.overlaysChanged().addListener([this] { updateOverlays(); });
  // 3. The timeline loads (nothing waits for it), and the members, for mentions.
  _model.start();
  // 6. Back in the foreground, the read marker follows.
  _lifecycle = std::make_unique<WindowLifecycle>(GTK_WIDGET(gobj()), [this](Lifecycle state) {
    if (state == Lifecycle::resumed) _model.markRead();
  });
  // Replied missives fetched later show in their quotes.
  _replies = ReplyCache::instance().changed().addListener([this] { scheduleUpdate(); });
  // A missive hidden for me leaves the timeline at once.
  _keptChanged = LocalStore::instance().revision.addListener([this] { scheduleUpdate(); });
}

ChatScreen::~ChatScreen() {
  _pendingUpdate.disconnect();
  _windowFocus.disconnect();
  _refocus.disconnect();
  // 1. This room is no longer on screen (unless another screen took its place).
  _roomOnScreen.reset();
  // 2. Subscriptions and timers go with their members.
  _modelChanged.reset();
  _modelLoaded.reset();
  _modelOverlays.reset();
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
    source.count = [this] { return _model.loaded() ? _model.rows().size() + 1 : std::size_t(0); };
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
      if (_model.stickyVisible()) updateStickyDay();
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
    if (!_model.awayFromLatest()) _latest.hide();
    _main.set_visible_child(_model.loaded() ? "list" : "loading");
  }
  return std::make_unique<PelsotBackdrop>(top);
}

std::string ChatScreen::rowKey(std::size_t index) const {
  if (index >= _model.rows().size()) return "\x01top";
  return keyOf(_model.rows()[index]);
}

std::uint64_t ChatScreen::rowStamp(std::size_t index) const {
  std::uint64_t seed = 0;
  if (index >= _model.rows().size()) return _model.requestingHistory() ? 1 : 2;
  const matrix::Event& source = _model.rows()[index];
  const matrix::Room* r = room();
  const matrix::Event display = r ? r->timeline().displayEvent(source) : source;
  mix(seed, hashOf(display.eventId()));
  mix(seed, hashOf(display.type()));
  mix(seed, static_cast<std::uint64_t>(display.status()));
  mix(seed, static_cast<std::uint64_t>(source.status()));
  mix(seed, display.isRedacted());
  const chat::RowFlags flags = _model.flagsOf(index);
  mix(seed, flags.showSender | flags.lastOfRun << 1 | flags.readByOthers << 2 | flags.isMine << 3);
  mix(seed, _model.isHighlighted(source));
  mix(seed, _model.daySeparatorAbove(index));
  const chat::LocalDay& today = _model.today();
  mix(seed, static_cast<std::uint64_t>(today.year * 400 + today.month * 32 + today.day));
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
  if (index >= _model.rows().size()) {
    // The extra row at the very top: the loader while history is requested, else a gap.
    if (_model.requestingHistory()) {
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
  const matrix::Event& source = _model.rows()[index];
  matrix::Room* r = room();
  if (_model.daySeparatorAbove(index)) {
    const std::string label =
        chat::dayLabel(chat::localDayOf(source.originServerTs()), _model.today(), Langue::english());
    box->pack_start(*Gtk::manage(new DaySeparator(label)), Gtk::PACK_SHRINK);
  }
  if (source.type() == "m.call.invite") {
    // The call line of the call's record; without a record the row is empty. In a direct chat it
    // calls back.
    if (auto record = CallHistory::instance().recordOf(source)) {
      std::function<void(bool)> callBack;
      if (r && r->isDirect()) callBack = [this](bool video) { _call(video); };
      box->pack_start(*Gtk::manage(new calls::CallLine(*record, client().userId(), std::move(callBack))),
                      Gtk::PACK_SHRINK);
    }
    box->show_all();
    return box;
  }
  const chat::RowFlags flags = _model.flagsOf(index);
  BubbleModel model{r ? r->timeline().displayEvent(source) : source, source};
  model.isMine = flags.isMine;
  model.readByOthers = flags.readByOthers;
  model.edited = model.event.eventId() != source.eventId();
  model.showSender = flags.showSender;
  model.lastOfRun = flags.lastOfRun;
  model.highlighted = _model.isHighlighted(source);
  model.client = &client();
  model.room = r;
  model.timeline = r ? &r->timeline() : nullptr;
  model.myUserId = _model.myUserId();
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
  if (!_model.loaded() || !r) return;
  _model.refresh();
  _list->reload();
  updateOverlays();
  _updated.notifyListeners();
}

void ChatScreen::onLoaded() {
  _main.set_visible_child("list");
  update();
}

void ChatScreen::onScroll() {
  updateStickyDay();
  _model.scrolled(_list->offset(), _list->maxOffset());
}

void ChatScreen::updateStickyDay() {
  std::optional<std::size_t> oldest;
  const auto [first, last] = _list->visibleRange();
  if (last > first) oldest = last - 1;
  _model.showDayOf(oldest);
}

std::string ChatScreen::stickyLabelText() const { return _stickyLabel.get_text(); }

void ChatScreen::updateOverlays() {
  // Faded out, the button leaves its place, so clicks there reach the missives under it.
  if (_model.awayFromLatest()) _latest.show();
  _latest.set_reveal_child(_model.awayFromLatest());
  _latestBadge.set_text(std::to_string(_model.newWhileAway()));
  _latestBadge.set_visible(_model.newWhileAway() > 0);
  if (const auto& day = _model.stickyDay(); day && _model.stickyVisible())
    _stickyLabel.set_text(chat::dayLabel(*day, _model.today(), Langue::english()));
  _sticky.set_reveal_child(_model.stickyVisible());
}

void ChatScreen::scrollToBottom() {
  if (_list->offset() > chat::kFarOffset) _list->jumpTo(chat::kFarJumpTo);
  start(_list->animateTo(0, 350, easeOutCubic), "retour aux dernières missives");
}

kit::Task<void> ChatScreen::jumpToEvent(std::string eventId) {
  if (!_model.loaded()) co_return;
  update();
  const std::optional<std::size_t> index = co_await _model.seek(eventId, [this]() -> kit::Task<void> {
    update();
    co_await kit::afterNextFrame(*this);
  });
  if (!index) {
    if (auto* nav = navigator()) nav->showSnack(tr("Missive introuvable dans le fil"));
    co_return;
  }
  _model.highlight(eventId);
  update();
  co_await _list->animateToIndex(*index, chat::jumpDurationMs, kit::curves::easeInOutCubic);
}

}  // namespace brelo
