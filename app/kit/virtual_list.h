#pragma once
// A long list that builds widgets only for the rows in view, all of one height, and binds the
// same widgets again to other rows as the list scrolls. The caller gives a factory of row
// widgets and a binder that shows row `index` in a widget; the list never holds the data.
//
//   kit::VirtualList list(72, [] { return std::make_unique<RoomTile>(); },
//                         [&](Gtk::Widget& w, std::size_t i) { static_cast<RoomTile&>(w).show(rows[i]); });
//   list.setCount(rows.size());

#include <gtkmm.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace brelo::kit {

class VirtualList : public Gtk::ScrolledWindow {
 public:
  using Factory = std::function<std::unique_ptr<Gtk::Widget>()>;
  using Binder = std::function<void(Gtk::Widget& row, std::size_t index)>;

  VirtualList(int rowHeight, Factory make, Binder bind);
  ~VirtualList() override;

  // The number of rows; the rows in view are bound again.
  void setCount(std::size_t count);
  std::size_t count() const { return _count; }
  // Binds every row in view again (their data changed).
  void refresh();
  // Scrolls so that row `index` is at the top, as far as the list's end allows.
  void scrollToIndex(std::size_t index);
  // The rows in view, [first, last).
  std::pair<std::size_t, std::size_t> visibleRange() const;
  // How many row widgets exist (at most the rows in view and one more).
  std::size_t builtRows() const { return _slots.size(); }
  // The row a widget shows now, if it shows one.
  std::optional<std::size_t> indexOf(const Gtk::Widget& row) const;
  // Emitted when the rows in view change (scroll, resize, count).
  sigc::signal<void>& signalVisibleRowsChanged() { return _visibleChanged; }

 private:
  struct Slot {
    std::unique_ptr<Gtk::Widget> widget;
    std::optional<std::size_t> index;
  };
  void layoutRows(bool rebindAll);

  int _rowHeight;
  Factory _make;
  Binder _bind;
  std::size_t _count = 0;
  int _width = 0;
  std::pair<std::size_t, std::size_t> _shown{0, 0};
  Gtk::Layout _layout;
  std::vector<Slot> _slots;
  sigc::signal<void> _visibleChanged;
  sigc::connection _reallocate;
};

}  // namespace brelo::kit
