/*
 * Mirrors the show's current item into the window slot. A listener runs _update on changes, which
 * compares the item with _shown, builds its view and hands it to the slot, or clears the slot.
 */
#include "views/live_layer.h"

#include <gtkmm/widget.h>

#include <exception>

#include "kit/task.h"
#include "kit/window_layers.h"
#include "services/games/live_show.h"

namespace brelo {

LiveLayer::LiveLayer(kit::Slot& slot) : LiveLayer(slot, games::LiveShow::instance()) {}

LiveLayer::LiveLayer(kit::Slot& slot, games::LiveShow& show) : _slot(slot), _show(show) {
  _listener = _show.current.addListener([this] { _update(); });
  // The listener reports later changes; this picks up an item already on show.
  _update();
}

LiveLayer::~LiveLayer() {
  // Dropped first, so no notification reaches a layer being destroyed.
  _listener.reset();
  if (_shown) _slot.clear();
}

void LiveLayer::_update() {
  const std::shared_ptr<games::LiveShowItem>& item = _show.current.value();
  if (item == _shown) return;
  _shown = item;
  if (!item) {
    _slot.clear();
    return;
  }
  std::unique_ptr<Gtk::Widget> view;
  try {
    games::LiveShow* show = &_show;
    view = item->build([show] { show->close(); });
  } catch (const std::exception&) {
    kit::detail::reportUncaught(std::current_exception(), "spectacle");
  }
  if (!view) {
    // An item without a view would cover the window with nothing: end the show.
    _slot.clear();
    // Reset before close(): should closing notify the listener with a null item, the nested
    // _update finds nothing to do.
    _shown = nullptr;
    _show.close();
    return;
  }
  view->show_all();
  _slot.set(std::move(view));
}

}  // namespace brelo
