#pragma once
// The live show's layer: draws the item of `LiveShow::current` in the window's live-show slot,
// which covers the whole window above pages, dialogs and calls and takes all input while set
// (kit/window_layers.h). Each new item gets a fresh view (built by the item, with `close` of the
// show as its way out), even one of the same kind as the item before; the replaced view goes
// with its state. While nothing is on show the slot is empty and takes no space.

#include <memory>

#include "kit/notifier.h"

namespace brelo::kit {
class Slot;
}

namespace brelo::games {
class LiveShow;
class LiveShowItem;
}  // namespace brelo::games

namespace brelo {

class LiveLayer {
 public:
  explicit LiveLayer(kit::Slot& slot);
  LiveLayer(kit::Slot& slot, games::LiveShow& show);
  ~LiveLayer();
  LiveLayer(const LiveLayer&) = delete;
  LiveLayer& operator=(const LiveLayer&) = delete;

  // The item whose view the slot holds (null when empty).
  const std::shared_ptr<games::LiveShowItem>& shown() const { return _shown; }

 private:
  void _update();

  kit::Slot& _slot;
  games::LiveShow& _show;
  std::shared_ptr<games::LiveShowItem> _shown;
  kit::ListenerHandle _listener;
};

}  // namespace brelo
