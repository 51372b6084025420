/*
 * Lets the user crop, turn and mirror a picture by hand or by button, with CropState doing the
 * geometry. Handle drags go through press(), drag() and release() and become one undo step at
 * release; buttons go through _change(), which records the step beforehand. Both paths then ask
 * the editor to refresh the canvas and the controls. Drawing uses the screen's copy turned and
 * mirrored, with the crop frame laid over it, and result() hands over the crop in fractions, so it
 * doesn't depend on the display's resolution.
 */
#include "views/image_editor/crop_tool.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/togglebutton.h>

#include <cmath>

#include "views/image_editor/editor_widgets.h"

namespace brelo::editor {

// The sizes are read from _context, since the base has already moved `context` away.
CropTool::CropTool(ToolContext context) : EditorTool(std::move(context)), _state(_context.picture.width(), _context.picture.height()), _pressedState(_state) {}

Picture CropTool::shown() const {
  const CropRotate& e = _state.edit();
  // Moving the crop changes neither turns nor mirror, so redraws during a drag reuse the picture
  // made here.
  if (!_shownCache || _shownTurns != e.quarterTurns || _shownFlip != e.flipHorizontal) {
    // Turned first, mirrored second, the order CropState counts on; swapping them would show a
    // different picture for odd turns.
    Picture p = rotateQuarters(_context.display, e.quarterTurns);
    if (e.flipHorizontal) p = flip(p, true);
    _shownCache = p;
    _shownTurns = e.quarterTurns;
    _shownFlip = e.flipHorizontal;
  }
  return _shownCache;
}

void CropTool::drawOver(cairo_t* cr, const CanvasGeometry& g) {
  const CropRotate& e = _state.edit();
  const double W = _state.turnedWidth(), H = _state.turnedHeight();
  const Point a = g.toWidget({e.x * W, e.y * H}), b = g.toWidget({(e.x + e.width) * W, (e.y + e.height) * H});
  const Point pa = g.toWidget({0, 0}), pb = g.toWidget({W, H});
  cairo_save(cr);
  // The parts left out, dimmed.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  // The crop lies inside the picture's rectangle, so under the even-odd rule it is covered twice
  // and stays clear while the rest is dimmed.
  cairo_rectangle(cr, pa.x, pa.y, pb.x - pa.x, pb.y - pa.y);
  cairo_rectangle(cr, a.x, a.y, b.x - a.x, b.y - a.y);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.6);
  cairo_fill(cr);
  // Thirds, frame and corners.
  cairo_set_source_rgba(cr, 1, 1, 1, 0.45);
  cairo_set_line_width(cr, 1);
  for (int i = 1; i < 3; ++i) {
    const double x = a.x + (b.x - a.x) * i / 3, y = a.y + (b.y - a.y) * i / 3;
    cairo_move_to(cr, x, a.y);
    cairo_line_to(cr, x, b.y);
    cairo_move_to(cr, a.x, y);
    cairo_line_to(cr, b.x, y);
  }
  cairo_stroke(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 2);
  cairo_rectangle(cr, a.x, a.y, b.x - a.x, b.y - a.y);
  cairo_stroke(cr);
  cairo_set_line_width(cr, 5);
  // Half a side at most, so the arms of two corners never cross on a small crop.
  const double arm = std::min({18.0, (b.x - a.x) / 2, (b.y - a.y) / 2});
  for (const Point c : {a, Point{b.x, a.y}, Point{a.x, b.y}, b}) {
    // Each arm points inward. The exact comparison works because the corners are built from the
    // very coordinates of `a` and `b`.
    const double sx = c.x == a.x ? 1 : -1, sy = c.y == a.y ? 1 : -1;
    cairo_move_to(cr, c.x + sx * arm, c.y);
    cairo_line_to(cr, c.x, c.y);
    cairo_line_to(cr, c.x, c.y + sy * arm);
  }
  cairo_stroke(cr);
  cairo_restore(cr);
}

// Keeps the crop for measuring the drag and the whole state for undo; a press that holds nothing
// leaves the undo copy alone.
void CropTool::press(Point p, double radius) {
  _held = _state.handleAt(p, radius);
  _pressedEdit = _state.edit();
  _pressedAt = p;
  if (_held != CropHandle::none) _pressedState = _state;
}

void CropTool::drag(Point p) {
  if (_held == CropHandle::none) return;
  _state.moveHandle(_held, _pressedEdit, p.x - _pressedAt.x, p.y - _pressedAt.y);
  _context.redraw();
}

void CropTool::release(Point p) {
  if (_held == CropHandle::none) return;
  // Takes in the last position while the handle is still held, as drag() returns at once when
  // nothing is.
  drag(p);
  _held = CropHandle::none;
  // A drag that changed nothing is no step.
  if (_pressedState.edit() != _state.edit()) _steps.remember(_pressedState);
  _context.controlsChanged();
}

// Remembers before running `fn`, because undo needs the state the step started from.
void CropTool::_change(const std::function<void()>& fn) {
  _steps.remember(_state);
  fn();
  _context.redraw();
  _context.controlsChanged();
}

void CropTool::undo() {
  // Swaps the whole CropState, so the chosen ratio and its name come back along with the crop.
  if (!_steps.undo(_state)) return;
  _context.redraw();
  _context.controlsChanged();
}

void CropTool::redo() {
  if (!_steps.redo(_state)) return;
  _context.redraw();
  _context.controlsChanged();
}

std::optional<Edit> CropTool::result() const {
  CropRotate e = _state.edit();
  if (e.isIdentity()) return std::nullopt;
  return Edit{e};
}

std::unique_ptr<Gtk::Widget> CropTool::controls() {
  const auto& t = _context.texts.crop;
  auto column = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  if (_ratiosShown) {
    auto* ratios = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
    ratios->set_halign(Gtk::ALIGN_CENTER);
    for (const auto& r : cropRatios()) {
      auto* chip = chipButton(std::string(r.name), r.name == _state.ratioName(), "brelo-editor-ratio-" + std::string(r.name));
      // A view into cropRatios(), whose names are string literals, so the click handler can keep
      // it after this loop ends.
      const std::string_view name = r.name;
      chip->signal_clicked().connect([this, name] { _change([this, name] { _state.setRatio(name); }); });
      ratios->pack_start(*chip, Gtk::PACK_SHRINK);
    }
    column->pack_start(*ratios, Gtk::PACK_SHRINK);
  }
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
  row->set_halign(Gtk::ALIGN_CENTER);
  auto* rotate = toolButton("object-rotate-right-symbolic", t.rotate, "brelo-editor-rotate");
  rotate->signal_clicked().connect([this] { _change([this] { _state.rotate(); }); });
  auto* mirror = toolButton("object-flip-horizontal-symbolic", t.flip, "brelo-editor-flip");
  mirror->signal_clicked().connect([this] { _change([this] { _state.flip(); }); });
  auto* ratio = toolButton("zoom-fit-best-symbolic", t.ratio, "brelo-editor-ratio");
  // Opening the ratio row isn't an edit and leaves no undo step; the flag lives in the tool so
  // that controls built again still show the row.
  ratio->signal_clicked().connect([this] {
    _ratiosShown = !_ratiosShown;
    _context.controlsChanged();
  });
  auto* reset = toolButton("edit-undo-symbolic", t.reset, "brelo-editor-reset");
  // A ratio can be set while the edit is still the identity: "Original" on an untouched picture
  // keeps the full crop, yet there is a ratio to clear.
  reset->set_sensitive(!_state.edit().isIdentity() || _state.ratio().has_value());
  reset->signal_clicked().connect([this] { _change([this] { _state.reset(); }); });
  for (auto* b : {rotate, mirror, ratio, reset}) row->pack_start(*b, Gtk::PACK_SHRINK);
  column->pack_start(*row, Gtk::PACK_SHRINK);
  column->show_all();
  return column;
}

}  // namespace brelo::editor
