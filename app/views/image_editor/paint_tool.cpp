/*
 * Turns pointer presses, drags and releases into painted marks kept in picture coordinates, and
 * draws them over the canvas. A press starts one pending mark, drags extend it, and the release
 * either drops it or adds it to the finished list, which is what undo, redo and the result work
 * on. The eraser takes another path through the same three calls and removes finished marks
 * directly. Drawing also records the zoom, which later presses and drags use to turn screen sizes
 * into picture pixels.
 */
#include "views/image_editor/paint_tool.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>

#include <cmath>

#include "views/image_editor/editor_widgets.h"

namespace brelo::editor {

namespace {

// The eraser would fall to freestyle here, but press() returns before asking for its kind.
ShapeKind kindOf(PaintTool::Mode mode) {
  switch (mode) {
    case PaintTool::Mode::arrow: return ShapeKind::arrow;
    case PaintTool::Mode::line: return ShapeKind::line;
    case PaintTool::Mode::circle: return ShapeKind::circle;
    case PaintTool::Mode::dashLine: return ShapeKind::dashLine;
    case PaintTool::Mode::blur: return ShapeKind::blur;
    case PaintTool::Mode::pixelate: return ShapeKind::pixelate;
    default: return ShapeKind::freestyle;
  }
}

// These kinds keep the whole path of the pointer; the others are defined by two points, the start
// and the latest position.
bool followsEveryPoint(ShapeKind kind) {
  return kind == ShapeKind::freestyle || kind == ShapeKind::blur || kind == ShapeKind::pixelate;
}

}  // namespace

PaintTool::PaintTool(ToolContext context) : EditorTool(std::move(context)) {}

void PaintTool::setMode(Mode mode) {
  _mode = mode;
  _context.controlsChanged();
}

void PaintTool::drawOver(cairo_t* cr, const CanvasGeometry& g) {
  // Kept for press(), drag() and release(), which get picture points but measure widths and
  // reaches in screen pixels.
  _scale = g.scale;
  cairo_save(cr);
  cairo_rectangle(cr, g.originX, g.originY, g.pictureWidth * g.scale, g.pictureHeight * g.scale);
  cairo_clip(cr);
  cairo_translate(cr, g.originX, g.originY);
  // From here on one unit is one picture pixel, so shapes are drawn with their stored coordinates
  // and widths unchanged.
  cairo_scale(cr, g.scale, g.scale);
  auto draw = [&](const Shape& s) {
    const Picture* effect = nullptr;
    if (s.kind == ShapeKind::blur) {
      // The effect picture is made when a first mark needs it and then kept, so later redraws
      // don't compute it again.
      if (!_blurred) _blurred = brushEffect(_context.display, ShapeKind::blur);
      effect = &_blurred;
    } else if (s.kind == ShapeKind::pixelate) {
      if (!_pixelated) _pixelated = brushEffect(_context.display, ShapeKind::pixelate);
      effect = &_pixelated;
    }
    drawShape(cr, s, EffectArea{effect, 0, 0, double(g.pictureWidth), double(g.pictureHeight)});
  };
  for (const Shape& s : _shapes) draw(s);
  // The pending mark is drawn last, on top, where it will also stand once release() appends it.
  if (_drawing) draw(*_drawing);
  cairo_restore(cr);
}

// Must run before _shapes changes, since undo brings back the list as it was at this call.
void PaintTool::_remember() {
  _steps.remember(_shapes);
}

void PaintTool::press(Point p, double radius) {
  if (_mode == Mode::eraser) {
    _erasing = true;
    drag(p);
    (void)radius;
    return;
  }
  Shape s;
  s.kind = kindOf(_mode);
  s.points = {p};
  s.colour = _colour;
  // The width is fixed when the mark starts: 6 on screen at a scale of 0.5 gives 12 picture
  // pixels. The floor on the scale avoids a division by zero.
  s.width = _screenWidth / std::max(_scale, 1e-6);
  s.opacity = _opacity;
  s.fill = _fill && s.kind == ShapeKind::circle;
  // Brushes are at least 24 screen pixels wide, whatever the slider says.
  if (s.kind == ShapeKind::blur || s.kind == ShapeKind::pixelate) s.width = std::max(s.width, 24 / std::max(_scale, 1e-6));
  _drawing = s;
  _context.redraw();
}

void PaintTool::drag(Point p) {
  if (_erasing) {
    // The topmost mark under the pointer goes.
    const double reach = 8 / std::max(_scale, 1e-6);
    // Later marks lie on top, so the search runs from the end. One call removes at most one mark,
    // and each removal is its own undo step.
    for (std::size_t i = _shapes.size(); i-- > 0;) {
      if (!shapeHit(_shapes[i], p, reach)) continue;
      _remember();
      _shapes.erase(_shapes.begin() + std::ptrdiff_t(i));
      _context.redraw();
      break;
    }
    return;
  }
  if (!_drawing) return;
  // The kind comes from the pending mark, not from _mode, so a mode changed during a drag doesn't
  // affect it.
  if (followsEveryPoint(_drawing->kind))
    _drawing->points.push_back(p);
  else
    _drawing->points = {_drawing->points.front(), p};
  _context.redraw();
}

void PaintTool::release(Point p) {
  if (_erasing) {
    _erasing = false;
    _context.controlsChanged();
    return;
  }
  if (!_drawing) return;
  // Takes in the last position; a plain click in freestyle thus holds the same point twice.
  drag(p);
  Shape s = std::move(*_drawing);
  _drawing.reset();
  // A line, an arrow or a circle of no length is not a mark; a dot of freestyle is.
  const Point a = s.points.front(), b = s.points.back();
  // Measured on screen: 5 picture pixels at a scale of 0.5 make 2.5, under 3, so the mark is
  // dropped. This comes before _remember(), so a dropped mark leaves no undo step.
  if (!followsEveryPoint(s.kind) && std::hypot(b.x - a.x, b.y - a.y) * _scale < 3) {
    _context.redraw();
    return;
  }
  _remember();
  _shapes.push_back(std::move(s));
  _context.redraw();
  _context.controlsChanged();
}

void PaintTool::undo() {
  if (!_steps.undo(_shapes)) return;
  _context.redraw();
  _context.controlsChanged();
}

void PaintTool::redo() {
  if (!_steps.redo(_shapes)) return;
  _context.redraw();
  _context.controlsChanged();
}

std::optional<Edit> PaintTool::result() const {
  // No marks means no edit; a mark still being drawn isn't counted.
  if (_shapes.empty()) return std::nullopt;
  return Edit{Paint{_shapes}};
}

std::unique_ptr<Gtk::Widget> PaintTool::controls() {
  const auto& t = _context.texts.paint;
  auto column = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  struct Entry {
    Mode mode;
    const char* icon;
    std::string label;
    const char* name;
  };
  const std::vector<Entry> modes{
      {Mode::freestyle, "document-edit-symbolic", t.freestyle, "brelo-editor-paint-freestyle"},
      {Mode::arrow, "go-next-symbolic", t.arrow, "brelo-editor-paint-arrow"},
      {Mode::line, "list-remove-symbolic", t.line, "brelo-editor-paint-line"},
      {Mode::circle, "media-record-symbolic", t.circle, "brelo-editor-paint-circle"},
      {Mode::dashLine, "view-more-horizontal-symbolic", t.dashLine, "brelo-editor-paint-dash"},
      {Mode::blur, "weather-fog-symbolic", t.blur, "brelo-editor-paint-blur"},
      {Mode::pixelate, "view-grid-symbolic", t.pixelate, "brelo-editor-paint-pixelate"},
      {Mode::eraser, "edit-clear-symbolic", t.eraser, "brelo-editor-paint-eraser"},
  };
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 2));
  row->set_halign(Gtk::ALIGN_CENTER);
  for (const auto& m : modes) {
    auto* b = toolButton(m.icon, m.label, m.name);
    if (m.mode == _mode) b->get_style_context()->add_class("active");
    // Copied for the handler, because the list of modes is gone by the time a button is clicked.
    const Mode mode = m.mode;
    b->signal_clicked().connect([this, mode] { setMode(mode); });
    row->pack_start(*b, Gtk::PACK_SHRINK);
  }
  const bool marks = _mode != Mode::eraser && _mode != Mode::blur && _mode != Mode::pixelate;
  if (marks) {
    column->pack_start(*colourRow(t.color, _colour, [this](Colour c) {
                         _colour = c;
                         _context.controlsChanged();
                       }),
                       Gtk::PACK_SHRINK);
    auto* settings = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12));
    settings->set_halign(Gtk::ALIGN_CENTER);
    // The sliders only store their value: it applies to the next mark, and finished marks keep
    // theirs.
    settings->pack_start(*labelledScale(t.lineWidth, t.strokeWidth, 2, 40, _screenWidth, "brelo-editor-paint-width",
                                        [this](double v) { _screenWidth = v; }),
                         Gtk::PACK_SHRINK);
    settings->pack_start(*labelledScale(t.opacity, t.changeOpacity, 0.1, 1, _opacity, "brelo-editor-paint-opacity",
                                        [this](double v) { _opacity = v; }),
                         Gtk::PACK_SHRINK);
    if (_mode == Mode::circle) {
      auto* fill = chipButton(t.fill, _fill, "brelo-editor-paint-fill");
      fill->set_tooltip_text(t.toggleFill);
      fill->signal_clicked().connect([this] {
        _fill = !_fill;
        _context.controlsChanged();
      });
      settings->pack_start(*fill, Gtk::PACK_SHRINK);
    }
    column->pack_start(*settings, Gtk::PACK_SHRINK);
  }
  column->pack_start(*row, Gtk::PACK_SHRINK);
  column->show_all();
  return column;
}

}  // namespace brelo::editor
