#pragma once
// Finding widgets of a given type, or a shown label by its text, under a widget: what the
// display tests of the screens look for before they click or read.

#include <gtkmm.h>

#include <string>
#include <vector>

#include "kit/widget_tree.h"

namespace brelo::testing {

// Every widget of type W under `top` (itself included), in tree order.
using kit::collect;

// The first widget of type W under `top`, or null.
template <class W>
W* find(Gtk::Widget* top) {
  std::vector<W*> found;
  collect(top, found);
  return found.empty() ? nullptr : found.front();
}

// The first mapped label under `top` showing exactly `text`, or null.
inline Gtk::Label* findLabel(Gtk::Widget* top, const std::string& text) {
  std::vector<Gtk::Label*> labels;
  collect(top, labels);
  for (auto* l : labels)
    if (l->get_mapped() && l->get_text() == text) return l;
  return nullptr;
}

}  // namespace brelo::testing
