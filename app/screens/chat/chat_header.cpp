/*
 * Lays out the header's widgets once, in the constructor, then rewrites their contents in
 * refresh() from the room as the client knows it at that moment. In a direct chat the presence
 * builder stores what it was told and calls refresh(), which turns it into text for
 * headerSubtitle(). The listener set by followUpdates() takes the same path.
 */
#include "screens/chat/chat_header.h"

#include "kit/navigator.h"
#include "l10n/tr.h"
#include "matrix/client.h"
#include "matrix/room.h"
#include "screens/chat/chat_header_model.h"
#include "theme/pelsot_pose.h"
#include "views/mxc_avatar.h"
#include "views/pelsot_icon.h"
#include "views/presence_builder.h"

namespace brelo {

ChatHeader::ChatHeader(matrix::Client& client, std::string roomId, Options options)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8), _client(client), _roomId(std::move(roomId)), _options(std::move(options)) {
  set_name("brelo-chat-header");
  set_margin_top(6);
  set_margin_bottom(6);
  set_margin_end(8);
  if (!_options.embeddedInCall) {
    _back.set_image_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON);
    _back.set_relief(Gtk::RELIEF_NONE);
    _back.set_valign(Gtk::ALIGN_CENTER);
    // The navigator is looked up at the click: while the header is being built it has no parent to
    // search from.
    _back.signal_clicked().connect([this] {
      if (auto* navigator = kit::Navigator::of(*this)) navigator->maybePop();
    });
    pack_start(_back, Gtk::PACK_SHRINK);
  } else {
    set_margin_start(12);
  }
  const matrix::Room* room = _client.room(_roomId);
  _avatar = std::make_unique<MxcAvatar>(_client, std::nullopt, room ? room->displayName() : "", 18.0,
                                        room && !room->isDirect(), false);
  _avatar->set_valign(Gtk::ALIGN_CENTER);
  pack_start(*_avatar, Gtk::PACK_SHRINK);
  _title.set_xalign(0);
  _title.set_ellipsize(Pango::ELLIPSIZE_END);
  _title.set_single_line_mode(true);
  _title.get_style_context()->add_class("title-small");
  _subtitle.set_xalign(0);
  _subtitle.set_ellipsize(Pango::ELLIPSIZE_END);
  _subtitle.set_single_line_mode(true);
  _subtitle.get_style_context()->add_class("on-surface-variant");
  _subtitle.get_style_context()->add_class("body-small");
  _sealed = std::make_unique<PelsotIcon>(PelsotPose::sealed, 16);
  // Keeps the show_all() below from revealing the mascot; its visibility is set by refresh()
  // alone.
  _sealed->set_no_show_all(true);
  _subtitleRow.pack_start(*_sealed, Gtk::PACK_SHRINK);
  _subtitleRow.pack_start(_subtitle, Gtk::PACK_EXPAND_WIDGET);
  _texts.set_valign(Gtk::ALIGN_CENTER);
  _texts.pack_start(_title, Gtk::PACK_SHRINK);
  _texts.pack_start(_subtitleRow, Gtk::PACK_SHRINK);
  pack_start(_texts, Gtk::PACK_EXPAND_WIDGET);
  show_all();
  // A direct chat follows its partner's presence: each change refreshes the subtitle.
  if (room && room->isDirect()) {
    // The builder is here for its callback, not its looks: the empty box is merely the widget it
    // must be given back. Dereferencing the partner relies on a direct room having one.
    _partner = std::make_unique<PresenceBuilder>(
        _client, *room->directPartner(), [this](const std::optional<matrix::UserPresence>& presence) {
          _presence = presence;
          refresh();
          return std::make_unique<Gtk::Box>();
        });
    _partner->set_no_show_all(true);
    pack_start(*_partner, Gtk::PACK_SHRINK);
  }
  refresh();
}

// Defined here, where the avatar, icon and presence classes are complete; the header only declares
// them, and unique_ptr needs the full type to delete.
ChatHeader::~ChatHeader() = default;

Gtk::Widget& ChatHeader::sealedMascot() { return *_sealed; }

void ChatHeader::followUpdates(kit::ChangeNotifier& updates) {
  _updates = updates.addListener([this] { refresh(); });
}

void ChatHeader::refresh() {
  const matrix::Room* room = _client.room(_roomId);
  // A room the client no longer knows leaves the last texts in place.
  if (!room) return;
  _title.set_text(room->displayName());
  std::string avatarUrl = room->avatarUrl();
  std::string key = avatarUrl + "\n" + room->displayName() + (room->isDirect() ? "\n1" : "\n0");
  // The avatar is set again only when its address, the name or the direct flag changed, not at
  // every sync. A group "Nid" without a picture gives "\nNid\n0"; the key is never empty, so the
  // first refresh always sets the avatar.
  if (key != _avatarKey) {
    _avatarKey = key;
    _avatar->set(avatarUrl.empty() ? std::nullopt : std::optional<std::string>(avatarUrl), room->displayName(),
                 !room->isDirect(), false);
  }
  std::string presence = room->isDirect() ? describePresence(_presence) : std::string();
  HeaderSubtitle line = headerSubtitle(*room, _client.userId(), _options.isNest, presence);
  _subtitle.set_text(line.text);
  _sealed->set_visible(line.sealedMascot);
}

}  // namespace brelo
