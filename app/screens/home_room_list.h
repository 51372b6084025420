#pragma once
// The home's room list: the rows of `buildRoomList` in the kit's virtualised list, rebuilt after
// the syncs the client announces and the timeline changes (a message decrypted in place once its
// key arrives); the empty placeholder once a sync position is held, else the loader. Changes are
// gathered until the main loop is idle, before the next frame, and the rows rebuilt once for all
// of them: a sync that changed a thousand rooms costs one rebuild, not a thousand. An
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

  // Recomputes the rows from the client's rooms now.
  void rebuild();
  // How many times the rows were recomputed.
  std::size_t rebuilds() const { return _rebuilds; }
  const RoomListView& view() const { return _view; }
  kit::VirtualList& list() { return *_list; }
  // Told with a room's id when its row (not an invitation's) is clicked.
  std::function<void(const std::string&)> onOpen;

 private:
  void bindRow(Gtk::Widget& row, std::size_t index);
  // Rebuilds once the main loop is idle, once for every change told meanwhile.
  void scheduleRebuild();
  bool rebuildScheduled();

  MatrixService& _session;
  RoomListView _view;
  Gtk::Stack _stack;
  std::unique_ptr<kit::VirtualList> _list;
  std::unique_ptr<Gtk::Widget> _empty;
  std::unique_ptr<Gtk::Widget> _loading;
  matrix::Subscription _synced;
  matrix::Subscription _timelineChanged;
  sigc::connection _pendingRebuild;
  std::size_t _rebuilds = 0;
};

}  // namespace brelo
