#pragma once
// The pushing bird of the wheel game: faces left and leans forward as `lean` goes 0 → 1.

#include <gtkmm/drawingarea.h>

#include <memory>

#include "theme/svg_picture.h"

namespace brelo {

class PelsotPusher : public Gtk::DrawingArea {
 public:
  PelsotPusher(double lean, double size);
  ~PelsotPusher() override;
  void setLean(double lean);
  double lean() const { return _lean; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  double _lean;
  double _size;
  std::shared_ptr<CachedPicture> _bird;
  std::shared_ptr<PelsotPusher*> _self;
};

}  // namespace brelo
