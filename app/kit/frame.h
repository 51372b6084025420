#pragma once
// Waiting for the window to draw: `co_await kit::afterNextFrame(widget)` resumes on the main
// context right after the next frame of `widget`'s window is painted. A widget that is not
// realized has no frames: the wait then ends after the current main-loop turn.

#include <gtkmm/widget.h>

#include "kit/task.h"

namespace brelo::kit {

Task<void> afterNextFrame(Gtk::Widget& widget);

}  // namespace brelo::kit
