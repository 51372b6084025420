/*
 * Shows a long list with a few recycled row widgets placed by hand in a scrolled layout.
 * Scrolling, resizing and a new count all end in `layoutRows`, which derives the rows in view from
 * the adjustment, binds and places their slots, and hides the rest. The slots and the last range
 * shown are the only record of what is on screen, and `indexOf` and `visibleRange` read them.
 */
#include "kit/virtual_list.h"

#include <algorithm>
#include <cmath>

namespace brelo::kit {

// The height is raised to at least 1 because `layoutRows` divides by it.
VirtualList::VirtualList(int rowHeight, Factory make, Binder bind)
    : _rowHeight(std::max(1, rowHeight)), _make(std::move(make)), _bind(std::move(bind)) {
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  add(_layout);
  _layout.show();
  auto adjustment = get_vadjustment();
  adjustment->signal_value_changed().connect([this] { layoutRows(false); });
  adjustment->signal_changed().connect([this] { layoutRows(false); });
  signal_size_allocate().connect([this](Gtk::Allocation& a) {
    if (a.get_width() != _width) {
      _width = a.get_width();
      for (auto& slot : _slots) slot.widget->set_size_request(_width, _rowHeight);
      _layout.set_size(static_cast<guint>(std::max(_width, 1)), static_cast<guint>(_count) * _rowHeight);
    }
    layoutRows(false);
  });
}

VirtualList::~VirtualList() {
  _reallocate.disconnect();
  // The layout is declared before the slots and so outlives them: each row leaves it before its
  // slot frees the widget.
  for (auto& slot : _slots) _layout.remove(*slot.widget);
}

void VirtualList::setCount(std::size_t count) {
  _count = count;
  _layout.set_size(static_cast<guint>(std::max(_width, 1)), static_cast<guint>(_count) * _rowHeight);
  layoutRows(true);
}

void VirtualList::refresh() { layoutRows(true); }

void VirtualList::scrollToIndex(std::size_t index) {
  auto adjustment = get_vadjustment();
  double top = static_cast<double>(std::min(index, _count)) * _rowHeight;
  double maxTop = std::max(0.0, static_cast<double>(_count) * _rowHeight - adjustment->get_page_size());
  // `set_value` clamps to the upper bound less the page, so a bound left from a shorter list would
  // stop the scroll early.
  adjustment->set_upper(std::max(adjustment->get_upper(), static_cast<double>(_count) * _rowHeight));
  adjustment->set_value(std::min(top, maxTop));
  layoutRows(false);
}

std::pair<std::size_t, std::size_t> VirtualList::visibleRange() const { return _shown; }

std::optional<std::size_t> VirtualList::indexOf(const Gtk::Widget& row) const {
  for (const auto& slot : _slots)
    if (slot.widget.get() == &row) return slot.index;
  return std::nullopt;
}

void VirtualList::layoutRows(bool rebindAll) {
  auto adjustment = get_vadjustment();
  const double top = std::max(0.0, adjustment->get_value());
  double page = adjustment->get_page_size();
  if (page <= 0) page = get_allocated_height();
  // With rows of 72, a top of 100 and a page of 300, first is 1 and last is ceil(400 / 72) = 6:
  // rows 1 to 5, partly visible ones included.
  std::size_t first = std::min(_count, static_cast<std::size_t>(top / _rowHeight));
  std::size_t last = std::min(_count, static_cast<std::size_t>(std::ceil((top + page) / _rowHeight)));
  if (last < first) last = first;
  const std::size_t needed = last - first;
  // Rows are created only when more are in view than ever before, then reused: row `index`
  // always goes to slot `index % slots`, so a scroll by one row rebinds one widget.
  bool grown = false;
  while (_slots.size() < needed) {
    Slot slot{_make(), std::nullopt};
    slot.widget->set_size_request(_width, _rowHeight);
    _layout.put(*slot.widget, 0, 0);
    _slots.push_back(std::move(slot));
    grown = true;
  }
  std::vector<bool> used(_slots.size(), false);
  for (std::size_t index = first; index < last; ++index) {
    const std::size_t s = index % _slots.size();
    Slot& slot = _slots[s];
    used[s] = true;
    // Growth changes the modulo: from 5 to 6 slots, row 5 moves from slot 0 to slot 5.
    if (rebindAll || grown || slot.index != index) {
      slot.index = index;
      _bind(*slot.widget, index);
    }
    _layout.move(*slot.widget, 0, static_cast<int>(index) * _rowHeight);
    slot.widget->show();
  }
  for (std::size_t s = 0; s < _slots.size(); ++s)
    if (!used[s]) {
      // Forgetting the row makes `indexOf` skip this hidden widget and forces a new bind when it
      // is used again.
      _slots[s].index.reset();
      _slots[s].widget->hide();
    }
  // Rows moved while the list itself is being laid out (the adjustment changes then) would keep
  // their old places until the next layout: ask for one once the current pass is over.
  if (!_reallocate.connected())
    _reallocate = Glib::signal_idle().connect([this] {
      _layout.queue_resize();
      return false;
    });
  const std::pair<std::size_t, std::size_t> shown{first, last};
  if (shown != _shown || rebindAll) {
    // Stored before the signal, so handlers calling `visibleRange` get the new range.
    _shown = shown;
    _visibleChanged.emit();
  }
}

}  // namespace brelo::kit
