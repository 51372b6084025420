#pragma once
// A vertical box at most `maxWidth` logical pixels wide: it asks for that width, and takes
// less when its parent has less to give, down to what its children need. (A size request
// would make the width a minimum instead.) Centre it in its parent with set_halign.

#include <gtkmm/box.h>

namespace brelo {

class MaxWidthColumn : public Gtk::Box {
 public:
  explicit MaxWidthColumn(int maxWidth, int spacing = 0);

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;

 private:
  int _maxWidth;
};

}  // namespace brelo
