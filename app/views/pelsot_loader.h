#pragma once
// The pecking bird shown while something loads, and its centred form with a label.

#include <gtkmm/box.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/label.h>

#include <memory>
#include <optional>

#include "kit/notifier.h"
#include "theme/palette.h"
#include "theme/svg_picture.h"

namespace brelo {

class PelsotLoader : public Gtk::DrawingArea {
 public:
  explicit PelsotLoader(double size = 56, std::optional<Rgb> color = {});
  ~PelsotLoader() override;

  // The cycle position 0 … 1 last drawn (for tests).
  double position() const { return _position; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;
  void on_unmap() override;

 private:
  void _layers();
  void _label();

  double _size;
  std::optional<Rgb> _color;
  double _position = 0;
  gint64 _start = -1;
  guint _tick = 0;
  std::shared_ptr<CachedPicture> _grains, _middle, _bird;
  std::shared_ptr<PelsotLoader*> _self;
  kit::ListenerHandle _language;  // the accessible label follows the language
};

// A 56 px loader, centred, with an optional label 12 px under it; takes only the height it needs.
class CenteredPelsotLoader : public Gtk::Box {
 public:
  explicit CenteredPelsotLoader(std::optional<Glib::ustring> label = {});

 private:
  PelsotLoader _loader;
  std::unique_ptr<Gtk::Label> _label;
};

}  // namespace brelo
