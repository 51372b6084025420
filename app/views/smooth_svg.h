#pragma once
// A picture drawn from the process-wide SVG cache at four times the device pixels, painted from
// the entry's copy scaled down to the device pixels of this size (shared by every view of it).
// Shows an empty size × size box until its image is ready.

#include <gtkmm/drawingarea.h>

#include <memory>

#include "theme/svg_picture.h"

namespace brelo {

class SmoothSvg : public Gtk::DrawingArea {
 public:
  SmoothSvg(PictureSource source, bool darkTable, double size, bool clipCircle = false);
  ~SmoothSvg() override;

  // A new picture: the view takes a fresh cache entry for it.
  void setPicture(PictureSource source, bool darkTable, bool clipCircle = false);
  double size() const { return _size; }
  // The entry currently shown (for tests: two views of one picture share it).
  const std::shared_ptr<CachedPicture>& entry() const { return _entry; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_screen_changed(const Glib::RefPtr<Gdk::Screen>& previous) override;

 private:
  void _request();

  // owned
  PictureSource _source;
  bool _darkTable;
  bool _clipCircle;
  double _size;
  int _px = 0;
  std::shared_ptr<CachedPicture> _entry;
  // Shared with the cache's ready callbacks, which must not touch a destroyed view.
  std::shared_ptr<SmoothSvg*> _self;
};

}  // namespace brelo
