#pragma once
// The home screen's room list, without widgets: which rooms show, in which order, and what each
// row says. Recomputed from the client's sorted rooms at every rebuild; nothing is kept.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "matrix/room.h"

namespace brelo {

// What the session says of a room (MatrixService's special rooms).
struct RoomListRules {
  std::function<bool(const matrix::Room&)> isVillage;
  std::function<bool(const matrix::Room&)> isNest;
  std::function<bool(const matrix::Room&)> isFeedback;
  bool nestHidden = false;
};

struct RoomRow {
  std::string roomId;
  std::string title;              // "Nid personnel 🪺" for the nest, else the room's name
  bool bold = false;              // an invitation, or unread
  bool invitation = false;        // shows "Se percher"; the row itself does nothing
  bool nest = false;
  bool claims = false;
  std::optional<std::string> partner;  // a direct chat's partner (avatar with presence)
  std::string avatarUrl;          // the room's avatar
  std::string subtitle;           // one line, drawn as emoji text
  std::string time;               // of the latest event, as the order uses it ("" for an invitation)
  std::int64_t badge = 0;         // unread notifications; shown above zero
};

struct RoomListView {
  enum class State { Loading, Empty, Rooms };
  State state = State::Loading;
  std::vector<RoomRow> rows;
};

// `sorted`: the client's rooms in its order (invitations, favourites, low priority last, latest
// activity). `hasSyncPosition`: the client holds a sync token (first sync done, or restored).
RoomListView buildRoomList(const std::vector<const matrix::Room*>& sorted, const RoomListRules& rules,
                           bool hasSyncPosition, std::int64_t nowMs);

// A row's second line.
std::string roomPreview(const matrix::Room& room, bool nest);

}  // namespace brelo
