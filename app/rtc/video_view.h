#pragma once
// Draws the newest video frame of a call, scaled to fit and centred (or cropped to fill), on the
// widget's background when there is none yet.

#include <gtkmm/drawingarea.h>

#include "rtc/rtc_types.h"

namespace brelo::rtc {

class VideoView : public Gtk::DrawingArea {
 public:
  enum class Fit { Contain, Cover };
  explicit VideoView(Fit fit = Fit::Contain);

  void showFrame(const VideoFrame& frame);
  void clear();
  bool hasFrame() const { return static_cast<bool>(_frame.pixels); }
  const VideoFrame& frame() const { return _frame; }
  // Mirrors horizontally (the local camera's own view).
  void setMirrored(bool mirrored);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  Fit _fit;
  bool _mirrored = false;
  VideoFrame _frame;
};

}  // namespace brelo::rtc
