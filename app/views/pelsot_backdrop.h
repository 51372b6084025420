#pragma once
// The page background of the room list and the conversation: the theme's background colour
// with the mascot pattern over it, and the page's scaffold on top (given a transparent
// background by its caller).

#include <gtkmm/box.h>

#include <memory>

#include "theme/svg_picture.h"

namespace brelo {

class PelsotBackdrop : public Gtk::Box {
 public:
  explicit PelsotBackdrop(Gtk::Widget& scaffold);
  ~PelsotBackdrop() override;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  void _tile();

  std::shared_ptr<CachedPicture> _pattern;
  std::shared_ptr<PelsotBackdrop*> _self;
};

}  // namespace brelo
