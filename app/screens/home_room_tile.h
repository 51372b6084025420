#pragma once
// One row of the home's room list: the picture (the mascot for the nest and the claims room, the
// room's avatar, inside the partner's presence for a direct chat); title and preview; the time
// and the unread badge, or "Se percher" for an invitation. The list recycles rows: `show` binds
// one to another room.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>

#include <functional>
#include <memory>
#include <string>

#include "screens/home_screen_model.h"
#include "views/emoji_text.h"

namespace brelo {

namespace matrix {
class Client;
}

class HomeRoomTile : public Gtk::EventBox {
  enum class Kind { none, nest, claims, direct, group };

 public:
  // `join`: "Se percher" with the room's id; `open`: a click on the row of a room that is not
  // an invitation.
  HomeRoomTile(matrix::Client& client, std::function<void(const std::string&)> join,
               std::function<void(const std::string&)> open);
  ~HomeRoomTile() override;

  void show(const RoomRow& row);
  // The leading picture, for tests.
  Gtk::Widget* picture() { return _picture.get(); }

 private:
  void showPicture();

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

}  // namespace brelo
