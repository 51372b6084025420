#include "screens/home_room_list.h"

#include <chrono>

#include "kit/clock.h"
#include "kit/task.h"
#include "kit/virtual_list.h"
#include "l10n/tr.h"
#include "services/session/matrix_service.h"
#include "views/pelsot_icon.h"
#include "views/pelsot_loader.h"

namespace brelo {
namespace {

constexpr int kRowHeight = 72;

// One row: title and preview on the left; time and unread badge, or "Se percher", on the right.
class RoomTile : public Gtk::Box {
 public:
  explicit RoomTile(std::function<void(const std::string&)> join)
      : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12), _join(std::move(join)) {
    set_name("brelo-room-tile");
    set_border_width(12);
    for (auto* label : {&_title, &_subtitle}) {
      label->set_xalign(0);
      label->set_ellipsize(Pango::ELLIPSIZE_END);
      label->set_single_line_mode(true);
    }
    _title.set_name("brelo-room-title");
    _subtitle.set_name("brelo-room-preview");
    _subtitle.get_style_context()->add_class("on-surface-variant");
    _texts.pack_start(_title, Gtk::PACK_SHRINK);
    _texts.pack_start(_subtitle, Gtk::PACK_SHRINK);
    _texts.set_valign(Gtk::ALIGN_CENTER);
    _time.set_name("brelo-room-time");
    _time.get_style_context()->add_class("on-surface-variant");
    _badge.set_name("brelo-room-badge");
    _badge.get_style_context()->add_class("badge");
    _trailing.pack_start(_time, Gtk::PACK_SHRINK);
    _trailing.pack_start(_badge, Gtk::PACK_SHRINK);
    _trailing.set_valign(Gtk::ALIGN_CENTER);
    _perch.set_label(tr("Se percher"));
    _perch.set_name("brelo-room-join");
    _perch.set_valign(Gtk::ALIGN_CENTER);
    _perch.signal_clicked().connect([this] {
      _perch.set_sensitive(false);
      _join(_roomId);
    });
    pack_start(_texts, Gtk::PACK_EXPAND_WIDGET);
    pack_end(_perch, Gtk::PACK_SHRINK);
    pack_end(_trailing, Gtk::PACK_SHRINK);
    show_all();
  }

  void show(const RoomRow& row) {
    _roomId = row.roomId;
    const std::string title = Glib::Markup::escape_text(row.title);
    _title.set_markup(row.bold ? "<b>" + title + "</b>" : title);
    _subtitle.set_text(row.subtitle);
    _time.set_text(row.time);
    _badge.set_text(std::to_string(row.badge));
    _badge.set_visible(!row.invitation && row.badge > 0);
    _time.set_visible(!row.invitation);
    _perch.set_visible(row.invitation);
    _perch.set_sensitive(true);
  }

 private:
  std::function<void(const std::string&)> _join;
  std::string _roomId;
  Gtk::Box _texts{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Box _trailing{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label _title;
  Gtk::Label _subtitle;
  Gtk::Label _time;
  Gtk::Label _badge;
  Gtk::Button _perch;
};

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
  auto join = [this](const std::string& roomId) {
    // A failed join is not reported: the row stays an invitation.
    kit::spawn([](matrix::Client& client, std::string id) -> kit::Task<void> {
      try {
        co_await client.joinRoom(std::move(id));
      } catch (const std::exception&) {
      }
    }(_session.client(), roomId), "rejoindre un perchoir");
  };
  _list = std::make_unique<kit::VirtualList>(
      kRowHeight, [join] { return std::make_unique<RoomTile>(join); },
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
  _synced = _session.client().syncDone.listen([this](const matrix::SyncChanges&) { rebuild(); });
  // Events decrypted in place once their key arrives change previews between syncs.
  _timelineChanged = _session.client().timelineChanged.listen([this](const std::string&) { rebuild(); });
  rebuild();
}

HomeRoomList::~HomeRoomList() = default;

void HomeRoomList::rebuild() {
  matrix::Client& client = _session.client();
  std::vector<const matrix::Room*> sorted;
  for (matrix::Room* room : client.sortedRooms()) sorted.push_back(room);
  RoomListRules rules;
  rules.isVillage = [this](const matrix::Room& r) { return _session.isVillage(r); };
  rules.isNest = [this](const matrix::Room& r) { return _session.isNest(r); };
  rules.isFeedback = [this](const matrix::Room& r) { return _session.isFeedback(r); };
  rules.nestHidden = _session.nestHidden();
  _view = buildRoomList(sorted, rules, !client.state().nextBatch().empty(), std::chrono::duration_cast<std::chrono::milliseconds>(kit::Clock::current().wallNow().time_since_epoch()).count());
  switch (_view.state) {
    case RoomListView::State::Rooms: _stack.set_visible_child("rooms"); break;
    case RoomListView::State::Empty: _stack.set_visible_child("empty"); break;
    case RoomListView::State::Loading: _stack.set_visible_child("loading"); break;
  }
  _list->setCount(_view.rows.size());
}

void HomeRoomList::bindRow(Gtk::Widget& row, std::size_t index) {
  if (index < _view.rows.size()) static_cast<RoomTile&>(row).show(_view.rows[index]);
}

}  // namespace brelo
