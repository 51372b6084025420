#pragma once
// The home's room list: the rows of `buildRoomList` in the kit's virtualised list, rebuilt after
// every sync the client announces and every timeline change (a message decrypted in place once
// its key arrives); the empty placeholder once a sync position is held, else the loader. An
// invitation's "Se percher" joins the room.

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>

#include "matrix/stream.h"
#include "screens/home_screen_model.h"

namespace brelo {

class MatrixService;
namespace kit {
class VirtualList;
}

class HomeRoomList : public Gtk::Box {
 public:
  explicit HomeRoomList(MatrixService& session);
  ~HomeRoomList() override;

  // Recomputes the rows from the client's rooms.
  void rebuild();
  const RoomListView& view() const { return _view; }
  kit::VirtualList& list() { return *_list; }
  // Told with a room's id when its row (not an invitation's) is clicked.
  std::function<void(const std::string&)> onOpen;

 private:
  void bindRow(Gtk::Widget& row, std::size_t index);

  MatrixService& _session;
  RoomListView _view;
  Gtk::Stack _stack;
  std::unique_ptr<kit::VirtualList> _list;
  std::unique_ptr<Gtk::Widget> _empty;
  std::unique_ptr<Gtk::Widget> _loading;
  matrix::Subscription _synced;
  matrix::Subscription _timelineChanged;
};

}  // namespace brelo
