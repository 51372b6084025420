#include "views/max_width_column.h"

#include <algorithm>

namespace brelo {

MaxWidthColumn::MaxWidthColumn(int maxWidth, int spacing)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, spacing), _maxWidth(maxWidth) {}

void MaxWidthColumn::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::Box::get_preferred_width_vfunc(minimum, natural);
  // Wrapping labels and entries need little; the column is as wide as allowed when it can be.
  natural = std::max(minimum, _maxWidth);
}

}  // namespace brelo
