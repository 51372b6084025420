/*
 * Turns the client's sorted rooms into the rows the home screen draws. It drops the rooms that
 * must not show, puts the nests first, keeps the given order within each group, then fills each
 * row and picks the list's state. Each call works from its arguments alone.
 */
#include "screens/home_screen_model.h"

#include "l10n/tr.h"
#include "views/missive_preview.h"

namespace brelo {

// The order of the tests matters: an invitation returns before any event is read, and a nest whose
// latest event isn't a message shows its fixed text. A group room puts the sender's name before
// the preview, a direct one doesn't.
std::string roomPreview(const matrix::Room& room, bool nest) {
  if (room.membership() == matrix::Membership::Invite) return tr("Un contact t’invite à rejoindre son perchoir");
  const matrix::Event* latest = room.latestEvent();
  if (nest && (!latest || latest->type() != "m.room.message")) return tr("Tes notes, rien que pour toi");
  if (!latest) return "";
  if (room.isDirect()) return missivePreview(*latest);
  return room.userDisplayName(latest->sender()) + " : " + missivePreview(*latest);
}

RoomListView buildRoomList(const std::vector<const matrix::Room*>& sorted, const RoomListRules& rules,
                           bool hasSyncPosition, std::int64_t nowMs) {
  // An unset rule answers no, so empty rules leave an ordinary list.
  auto holds = [](const std::function<bool(const matrix::Room&)>& f, const matrix::Room& room) {
    return f && f(room);
  };
  std::vector<const matrix::Room*> nests;
  std::vector<const matrix::Room*> others;
  for (const matrix::Room* room : sorted) {
    if (!room || room->membership() == matrix::Membership::Leave || holds(rules.isVillage, *room)) continue;
    (holds(rules.isNest, *room) ? nests : others).push_back(room);
  }
  std::vector<const matrix::Room*> shown;
  // Hidden nests are left out altogether, since they were never put among the others.
  if (!rules.nestHidden) shown = nests;  // the nest on top, above invitations and favourites
  shown.insert(shown.end(), others.begin(), others.end());

  RoomListView view;
  for (const matrix::Room* room : shown) {
    RoomRow row;
    row.roomId = room->id();
    row.nest = holds(rules.isNest, *room);
    row.claims = holds(rules.isFeedback, *room);
    row.invitation = room->membership() == matrix::Membership::Invite;
    row.title = row.nest ? tr("Nid personnel 🪺") : room->displayName();
    row.bold = row.invitation || room->isUnread();
    if (room->isDirect()) row.partner = room->directPartner();
    row.avatarUrl = room->avatarUrl();
    row.subtitle = roomPreview(*room, row.nest);
    if (!row.invitation) row.time = formatRoomTime(room->sortTime(nowMs), nowMs);
    row.badge = room->notificationCount();
    view.rows.push_back(std::move(row));
  }
  // Rows win over the sync position: restored rooms show at once, and only an empty list needs to
  // tell loading from empty.
  if (!view.rows.empty())
    view.state = RoomListView::State::Rooms;
  else
    view.state = hasSyncPosition ? RoomListView::State::Empty : RoomListView::State::Loading;
  return view;
}

}  // namespace brelo
