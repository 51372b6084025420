/*
 * Shows the home's conversations and keeps them up to date. A finished sync or a changed timeline
 * asks for a rebuild at idle; the rebuild turns the client's rooms into `_view`, picks the stack
 * page from its state and gives the list its new row count. The virtual list makes tiles through
 * one callback and fills them through `bindRow`, which reads `_view`. `_view` must therefore be
 * replaced before the count is set.
 */
#include "screens/home_room_list.h"

#include <chrono>

#include "kit/clock.h"
#include "kit/task.h"
#include "kit/virtual_list.h"
#include "l10n/tr.h"
#include "screens/home_room_tile.h"
#include "services/session/matrix_service.h"
#include "views/pelsot_icon.h"
#include "views/pelsot_loader.h"

namespace brelo {
namespace {

// One height for all rows. A tile's borders and its picture area take 12 + 41 + 12 = 65 of these
// pixels.
constexpr int kRowHeight = 72;

// The placeholder of an empty list.
std::unique_ptr<Gtk::Widget> emptyRooms() {
  auto box = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  box->set_name("brelo-empty-rooms");
  box->set_halign(Gtk::ALIGN_CENTER);
  box->set_valign(Gtk::ALIGN_CENTER);
  box->pack_start(*Gtk::manage(new PelsotIcon(PelsotPose::standing, 120)), Gtk::PACK_SHRINK);
  auto* heading = Gtk::manage(new Gtk::Label(tr("Aucune conversation pour l’instant")));
  heading->get_style_context()->add_class("title");
  auto* hint = Gtk::manage(new Gtk::Label(tr("Lance ta première discussion avec le bouton en bas !")));
  hint->set_justify(Gtk::JUSTIFY_CENTER);
  hint->get_style_context()->add_class("on-surface-variant");
  box->pack_start(*heading, Gtk::PACK_SHRINK);
  box->pack_start(*hint, Gtk::PACK_SHRINK);
  box->show_all();
  return box;
}

}  // namespace

HomeRoomList::HomeRoomList(MatrixService& session) : Gtk::Box(Gtk::ORIENTATION_VERTICAL), _session(session) {
  set_name("brelo-room-list");
  // The coroutine lambda captures nothing and gets the client and the id as parameters: parameters
  // live in the coroutine's frame, while captures would go with the temporary lambda at the first
  // suspension.
  auto join = [this](const std::string& roomId) {
    // A failed join is not reported: the row stays an invitation.
    kit::spawn([](matrix::Client& client, std::string id) -> kit::Task<void> {
      try {
        co_await client.joinRoom(std::move(id));
      } catch (const std::exception&) {
      }
    }(_session.client(), roomId), "rejoindre un perchoir");
  };
  // `onOpen` is read at the click, not copied here, so the owner can set it after the list is
  // constructed.
  auto open = [this](const std::string& roomId) {
    if (onOpen) onOpen(roomId);
  };
  _list = std::make_unique<kit::VirtualList>(
      kRowHeight, [this, join, open] { return std::make_unique<HomeRoomTile>(_session.client(), join, open); },
      [this](Gtk::Widget& row, std::size_t index) { bindRow(row, index); });
  _empty = emptyRooms();
  _loading = std::make_unique<CenteredPelsotLoader>(tr("Chargement des conversations…"));
  _stack.add(*_list, "rooms");
  _stack.add(*_empty, "empty");
  _stack.add(*_loading, "loading");
  _list->show();
  _loading->show();
  pack_start(_stack, Gtk::PACK_EXPAND_WIDGET);
  _stack.show();
  _synced = _session.client().syncDone.listen([this](const matrix::SyncChanges&) { scheduleRebuild(); });
  // Events decrypted in place once their key arrives change previews between syncs.
  _timelineChanged = _session.client().timelineChanged.listen([this](const std::string&) { scheduleRebuild(); });
  // Rows are computed straight away, so the right stack page is chosen before the first sync tells
  // anything.
  rebuild();
}

// An idle rebuild still waiting must not run on a destroyed list.
HomeRoomList::~HomeRoomList() { _pendingRebuild.disconnect(); }

void HomeRoomList::scheduleRebuild() {
  // A rebuild already waiting will read the newest state anyway: ten changes told before the loop
  // is idle still cost one rebuild.
  if (_pendingRebuild.connected()) return;
  // Before the frame's layout and drawing (GTK's resize and redraw run at lower priorities).
  _pendingRebuild = Glib::signal_idle().connect(sigc::mem_fun(*this, &HomeRoomList::rebuildScheduled),
                                                G_PRIORITY_HIGH_IDLE);
}

// Returning false removes the idle source, so it runs once per request.
bool HomeRoomList::rebuildScheduled() {
  rebuild();
  return false;
}

void HomeRoomList::rebuild() {
  // A direct call does the work of the waiting one, which is dropped rather than run a second
  // time.
  _pendingRebuild.disconnect();
  ++_rebuilds;
  matrix::Client& client = _session.client();
  std::vector<const matrix::Room*> sorted;
  for (matrix::Room* room : client.sortedRooms()) sorted.push_back(room);
  RoomListRules rules;
  rules.isVillage = [this](const matrix::Room& r) { return _session.isVillage(r); };
  rules.isNest = [this](const matrix::Room& r) { return _session.isNest(r); };
  rules.isFeedback = [this](const matrix::Room& r) { return _session.isFeedback(r); };
  rules.nestHidden = _session.nestHidden();
  // A non-empty `nextBatch` means a sync position is held, which is how an empty account is told
  // from one still loading. The last argument is the wall clock in milliseconds since the epoch.
  _view = buildRoomList(sorted, rules, !client.state().nextBatch().empty(), std::chrono::duration_cast<std::chrono::milliseconds>(kit::Clock::current().wallNow().time_since_epoch()).count());
  switch (_view.state) {
    case RoomListView::State::Rooms: _stack.set_visible_child("rooms"); break;
    case RoomListView::State::Empty: _stack.set_visible_child("empty"); break;
    case RoomListView::State::Loading: _stack.set_visible_child("loading"); break;
  }
  _list->setCount(_view.rows.size());
}

void HomeRoomList::bindRow(Gtk::Widget& row, std::size_t index) {
  // An index past the end of the current rows leaves the tile as it was. The cast holds because
  // the list's factory makes nothing but `HomeRoomTile`.
  if (index < _view.rows.size()) static_cast<HomeRoomTile&>(row).show(_view.rows[index]);
}

}  // namespace brelo
