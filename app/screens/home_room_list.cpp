#include "screens/home_room_list.h"

#include <chrono>

#include "kit/clock.h"
#include "kit/task.h"
#include "kit/virtual_list.h"
#include "l10n/tr.h"
#include "services/session/matrix_service.h"
#include "views/emoji_text.h"
#include "views/mxc_avatar.h"
#include "views/pelsot_icon.h"
#include "views/presence_builder.h"
#include "views/pelsot_loader.h"

namespace brelo {
namespace {

constexpr int kRowHeight = 72;

// One row: the picture; title and preview; time and unread badge, or "Se percher". Rows are
// recycled by the list: `show` binds one to another room.
class RoomTile : public Gtk::EventBox {
  enum class Kind { none, nest, claims, direct, group };

 public:
  RoomTile(matrix::Client& client, std::function<void(const std::string&)> join,
           std::function<void(const std::string&)> open)
      : _client(client), _join(std::move(join)), _open(std::move(open)) {
    set_name("brelo-room-tile");
    set_visible_window(false);
    _box.set_border_width(12);
    _title.set_xalign(0);
    _title.set_ellipsize(Pango::ELLIPSIZE_END);
    _title.set_single_line_mode(true);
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
    _badge.set_halign(Gtk::ALIGN_END);
    _trailing.pack_start(_time, Gtk::PACK_SHRINK);
    _trailing.pack_start(_badge, Gtk::PACK_SHRINK);
    _trailing.set_valign(Gtk::ALIGN_CENTER);
    _perch.set_label(tr("Se percher"));
    _perch.set_name("brelo-room-join");
    _perch.set_valign(Gtk::ALIGN_CENTER);
    _perch.signal_clicked().connect([this] {
      _perch.set_sensitive(false);
      _join(_row.roomId);
    });
    _leading.set_size_request(41, 41);
    _leading.set_valign(Gtk::ALIGN_CENTER);
    _box.pack_start(_leading, Gtk::PACK_SHRINK);
    _box.pack_start(_texts, Gtk::PACK_EXPAND_WIDGET);
    _box.pack_end(_perch, Gtk::PACK_SHRINK);
    _box.pack_end(_trailing, Gtk::PACK_SHRINK);
    add(_box);
    show_all();
    signal_button_release_event().connect([this](GdkEventButton* event) {
      // An invitation's row does nothing; its button joins.
      if (event->button == GDK_BUTTON_PRIMARY && !_row.invitation && _open) _open(_row.roomId);
      return false;
    });
  }

  void show(const RoomRow& row) {
    _row = row;
    const std::string title = Glib::Markup::escape_text(row.title);
    _title.set_markup(row.bold ? "<b>" + title + "</b>" : title);
    _subtitle.setText(row.subtitle);
    _time.set_text(row.time);
    _badge.set_text(std::to_string(row.badge));
    _badge.set_visible(!row.invitation && row.badge > 0);
    _time.set_visible(!row.invitation);
    _perch.set_visible(row.invitation);
    _perch.set_sensitive(true);
    showPicture();
  }

  // The leading picture, for tests.
  Gtk::Widget* picture() { return _picture.get(); }

 private:
  void showPicture() {
    const Kind kind = _row.nest ? Kind::nest : _row.claims ? Kind::claims : _row.partner ? Kind::direct : Kind::group;
    std::optional<std::string> avatar;
    if (!_row.avatarUrl.empty()) avatar = _row.avatarUrl;
    // The same kind of picture is bound again rather than made anew.
    if (kind == _kind && _picture) {
      if (kind == Kind::group) static_cast<MxcAvatar&>(*_picture).set(avatar, _row.title, true, false);
      if (kind == Kind::direct) {
        auto& builder = static_cast<PresenceBuilder&>(*_picture);
        if (builder.userId() != *_row.partner) builder.setUserId(*_row.partner);
        else if (auto* face = dynamic_cast<MxcAvatar*>(builder.child()))
          face->set(avatar, _row.title, false, builder.presence() &&
                                                   builder.presence()->kind == matrix::UserPresence::Kind::online);
      }
      return;
    }
    if (_picture) _leading.remove(*_picture);
    _kind = kind;
    switch (kind) {
      case Kind::nest: _picture = std::make_unique<PelsotIcon>(PelsotPose::standing, 40); break;
      case Kind::claims: _picture = std::make_unique<PelsotIcon>(PelsotPose::megaphone, 40); break;
      case Kind::group: _picture = std::make_unique<MxcAvatar>(_client, avatar, _row.title, 20, true, false); break;
      case Kind::direct:
        // The partner's dot is lit while they are online; the builder reads the row bound now.
        _picture = std::make_unique<PresenceBuilder>(
            _client, *_row.partner, [this](const std::optional<matrix::UserPresence>& presence) {
              std::optional<std::string> url;
              if (!_row.avatarUrl.empty()) url = _row.avatarUrl;
              const bool online = presence && presence->kind == matrix::UserPresence::Kind::online;
              return std::make_unique<MxcAvatar>(_client, url, _row.title, 20, false, online);
            });
        break;
    }
    _picture->set_valign(Gtk::ALIGN_CENTER);
    _leading.pack_start(*_picture, Gtk::PACK_EXPAND_WIDGET);
    _picture->show();
  }

  matrix::Client& _client;
  std::function<void(const std::string&)> _join;
  std::function<void(const std::string&)> _open;
  RoomRow _row;
  Gtk::Box _box{Gtk::ORIENTATION_HORIZONTAL, 12};
  Gtk::Box _leading{Gtk::ORIENTATION_HORIZONTAL, 0};
  Gtk::Box _texts{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Box _trailing{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label _title;
  EmojiText _subtitle{"", {}, 1};
  Gtk::Label _time;
  Gtk::Label _badge;
  Gtk::Button _perch;
  Kind _kind = Kind::none;
  std::unique_ptr<Gtk::Widget> _picture;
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
  auto open = [this](const std::string& roomId) {
    if (onOpen) onOpen(roomId);
  };
  _list = std::make_unique<kit::VirtualList>(
      kRowHeight, [this, join, open] { return std::make_unique<RoomTile>(_session.client(), join, open); },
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
