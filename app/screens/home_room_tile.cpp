/*
 * Draws one row of the room list and is reused for other rooms. The constructor builds the widgets
 * and click handlers once; `show` stores the row in `_row`, fills the texts, then lets
 * `showPicture` keep or replace the picture. The handlers and the presence callback read `_row`
 * when they run, so after a rebind they act on the new room. `_kind` records which type of widget
 * `_picture` holds, and the casts rely on it.
 */
#include "screens/home_room_tile.h"

#include <glibmm/markup.h>

#include "l10n/tr.h"
#include "matrix/presence.h"
#include "views/mxc_avatar.h"
#include "views/pelsot_icon.h"
#include "views/presence_builder.h"

namespace brelo {

HomeRoomTile::HomeRoomTile(matrix::Client& client, std::function<void(const std::string&)> join,
                           std::function<void(const std::string&)> open)
    : _client(client), _join(std::move(join)), _open(std::move(open)) {
  set_name("brelo-room-tile");
  // The event box catches clicks without drawing a window of its own over the list's background.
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
  _perch.get_style_context()->add_class("tonal");
  // Switched off at the click so that a second one cannot start another join; the next `show`
  // switches it on again.
  _perch.signal_clicked().connect([this] {
    _perch.set_sensitive(false);
    _join(_row.roomId);
  });
  // A fixed minimum size keeps the texts in line from row to row, whichever picture is shown.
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
    // False lets the event go on to the parent widgets after the row has handled it.
    return false;
  });
}

HomeRoomTile::~HomeRoomTile() = default;

void HomeRoomTile::show(const RoomRow& row) {
  // Stored first, because `showPicture` reads `_row` and not the argument.
  _row = row;
  // The title goes into Pango markup, so a name such as "Thé & café" must become "Thé &amp; café";
  // a bare "&" would make the markup invalid.
  const std::string title = Glib::Markup::escape_text(row.title);
  _title.set_markup(row.bold ? "<b>" + title + "</b>" : title);
  _subtitle.setText(row.subtitle);
  _time.set_text(row.time);
  _badge.set_text(std::to_string(row.badge));
  // A count of zero hides the badge, as does an invitation, whose place at the right goes to the
  // join button.
  _badge.set_visible(!row.invitation && row.badge > 0);
  _time.set_visible(!row.invitation);
  _perch.set_visible(row.invitation);
  _perch.set_sensitive(true);
  showPicture();
}

void HomeRoomTile::showPicture() {
  // The first match wins: a nest or claims room with a partner still gets the mascot. `Kind::none`
  // does not come out of this choice; it marks a tile that has had no picture yet.
  const Kind kind = _row.nest ? Kind::nest : _row.claims ? Kind::claims : _row.partner ? Kind::direct : Kind::group;
  std::optional<std::string> avatar;
  if (!_row.avatarUrl.empty()) avatar = _row.avatarUrl;
  // The same kind of picture is bound again rather than made anew.
  if (kind == _kind && _picture) {
    // Equal kinds guarantee the widget's type, which the static casts need. The two mascot
    // pictures do not depend on the room and are left alone.
    if (kind == Kind::group) static_cast<MxcAvatar&>(*_picture).set(avatar, _row.title, true, false);
    if (kind == Kind::direct) {
      auto& builder = static_cast<PresenceBuilder&>(*_picture);
      // Another partner moves the builder to that user. The same partner may have a new avatar or
      // title, so the face inside is updated in place.
      if (builder.userId() != *_row.partner) builder.setUserId(*_row.partner);
      else if (auto* face = dynamic_cast<MxcAvatar*>(builder.child()))
        face->set(avatar, _row.title, false, builder.presence() &&
                                                 builder.presence()->kind == matrix::UserPresence::Kind::online);
    }
    return;
  }
  // Taken out of its box before `_picture` is reassigned, which destroys the old widget.
  if (_picture) _leading.remove(*_picture);
  _kind = kind;
  switch (kind) {
    case Kind::none:
      // No picture at all: the old one only leaves.
      _picture.reset();
      return;
    case Kind::nest: _picture = std::make_unique<PelsotIcon>(PelsotPose::standing, 40); break;
    case Kind::claims: _picture = std::make_unique<PelsotIcon>(PelsotPose::megaphone, 40); break;
    case Kind::group: _picture = std::make_unique<MxcAvatar>(_client, avatar, _row.title, 20, true, false); break;
    case Kind::direct:
      // The partner's dot is lit while they are online; the builder reads the row bound now.
      _picture = std::make_unique<PresenceBuilder>(
          _client, *_row.partner, [this](const std::optional<matrix::UserPresence>& presence) {
            std::optional<std::string> url;
            if (!_row.avatarUrl.empty()) url = _row.avatarUrl;
            // An unknown presence counts as offline, so the dot stays dark.
            const bool online = presence && presence->kind == matrix::UserPresence::Kind::online;
            return std::make_unique<MxcAvatar>(_client, url, _row.title, 20, false, online);
          });
      break;
  }
  _picture->set_valign(Gtk::ALIGN_CENTER);
  _leading.pack_start(*_picture, Gtk::PACK_EXPAND_WIDGET);
  _picture->show();
}

}  // namespace brelo
