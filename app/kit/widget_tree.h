#pragma once
// Walking a widget tree: every widget of a given type under a widget. The conversation finds
// its bubbles this way, and the display tests what they click or read.

#include <gtkmm.h>

#include <vector>

namespace brelo::kit {

// Every widget of type W under `top` (itself included), in tree order.
template <class W>
void collect(Gtk::Widget* top, std::vector<W*>& out) {
  if (!top) return;
  if (auto* w = dynamic_cast<W*>(top)) out.push_back(w);
  if (auto* c = dynamic_cast<Gtk::Container*>(top))
    for (auto* child : c->get_children()) collect(child, out);
}

// The key of the widget data that marks a widget as answering a long press itself (a
// checklist's line inside a bubble): a long press of an ancestor (the missive's actions) does not
// fire over it.
inline constexpr const char* kOwnLongPress = "brelo-own-long-press";

}  // namespace brelo::kit
