/*
 * Runs three picture tools, tune, filter and blur, on one pattern: controls() builds widgets whose
 * callbacks change a stored setting, refresh() schedules a new preview, and result() gives the
 * edit to keep, or none when the setting is neutral. Tune also records undo steps, taken before a
 * change is applied. The callbacks hold the tool by plain pointer, so it has to outlive its
 * controls.
 */
#include "views/image_editor/adjust_tools.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gdkmm/general.h>

#include <cmath>

#include "views/image_editor/editor_widgets.h"

namespace brelo::editor {

using namespace std::chrono_literals;

void PreviewTool::refresh() {
  // At most one idle callback waits at a time, and it reads the settings when it runs: three
  // changes before the loop is idle cost one preview, made from the third.
  if (_pending.connected()) return;
  _pending = Glib::signal_idle().connect([this] {
    _preview = preview(_context.display);
    _context.redraw();
    // Removes the idle source, so that the next refresh() can schedule again.
    return false;
  });
}

// --- Tune ----------------------------------------------------------------------------------------

void TuneTool::_changing() {
  // A change after a pause starts a new step of the tool's undo.
  const auto now = std::chrono::steady_clock::now();
  // The pause is measured from the previous change, not from the start of the step: after a pause,
  // changes at 0, 300 and 600 ms share one step, and one at 1100 ms starts another.
  if (now - _lastChange > 400ms) {
    _steps.remember(_tune);
    if (_context.barsChanged) _context.barsChanged();
  }
  _lastChange = now;
}

// The bounds are wider than those of the sliders, and no undo step is recorded here; that is left
// to _changing().
void TuneTool::set(double brightness, double contrast) {
  _tune.brightness = std::clamp(brightness, -1.0, 1.0);
  _tune.contrast = std::clamp(contrast, -1.0, 1.0);
  refresh();
}

void TuneTool::undo() {
  if (!_steps.undo(_tune)) return;
  refresh();
  // The sliders get their positions only when controls() builds them, so a value changed from
  // elsewhere must be announced.
  _context.controlsChanged();
}

void TuneTool::redo() {
  if (!_steps.redo(_tune)) return;
  refresh();
  _context.controlsChanged();
}

Picture TuneTool::preview(const Picture& display) const { return tune(display, _tune.brightness, _tune.contrast); }

std::optional<Edit> TuneTool::result() const {
  // Both values must be near zero for no edit: 0.004 with 0 gives none, while 0.004 with 0.2 gives
  // an edit holding both.
  if (std::abs(_tune.brightness) < 0.005 && std::abs(_tune.contrast) < 0.005) return std::nullopt;
  return Edit{_tune};
}

std::unique_ptr<Gtk::Widget> TuneTool::controls() {
  const auto& t = _context.texts.tune;
  auto column = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  // Contrast stops short of 1, where it would be a hard threshold.
  column->pack_start(*labelledScale(t.brightness, t.brightness, -0.5, 0.5, _tune.brightness, "brelo-editor-tune-brightness",
                                    [this](double v) {
                                      // Runs before set(), or the step would remember the new
                                      // value instead of the old one.
                                      _changing();
                                      set(v, _tune.contrast);
                                    }),
                     Gtk::PACK_SHRINK);
  column->pack_start(*labelledScale(t.contrast, t.contrast, -0.6, 0.6, _tune.contrast, "brelo-editor-tune-contrast",
                                    [this](double v) {
                                      _changing();
                                      set(_tune.brightness, v);
                                    }),
                     Gtk::PACK_SHRINK);
  column->show_all();
  return column;
}

// --- Filters -------------------------------------------------------------------------------------

FilterTool::FilterTool(ToolContext context) : PreviewTool(std::move(context)) {
  // Made once, so that the row of buttons filters a small picture instead of the whole display
  // picture for each filter.
  _thumbnail = fitWithin(_context.display, 64, 64);
}

void FilterTool::choose(std::string name) {
  _name = std::move(name);
  refresh();
  // The mark of the active filter is set only while the row is built, so a new choice has to be
  // announced.
  _context.controlsChanged();
}

Picture FilterTool::preview(const Picture& display) const { return applyFilter(display, _name); }

std::optional<Edit> FilterTool::result() const {
  // The filter of this name stands for the unchanged picture.
  if (_name == "None") return std::nullopt;
  return Edit{Filter{_name}};
}

std::unique_ptr<Gtk::Widget> FilterTool::controls() {
  auto scroller = std::make_unique<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_NEVER);
  // The row scrolls sideways only, so the scroller must ask for the full height of the buttons.
  scroller->set_propagate_natural_height(true);
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
  row->set_halign(Gtk::ALIGN_CENTER);
  for (const auto& f : filters()) {
    const std::string name(f.name);
    auto* button = Gtk::manage(new Gtk::Button());
    button->set_name("brelo-editor-filter-" + name);
    button->get_style_context()->add_class("editor-tool");
    if (name == _name) button->get_style_context()->add_class("active");
    button->set_relief(Gtk::RELIEF_NONE);
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
    Picture thumb = applyFilter(_thumbnail, name);
    auto* image = Gtk::manage(new Gtk::DrawingArea());
    image->set_size_request(thumb.width(), thumb.height());
    // The closure holds its own Picture, since the local one is gone by the time GTK draws.
    image->signal_draw().connect([thumb](const Cairo::RefPtr<Cairo::Context>& cr) {
      cairo_set_source_surface(cr->cobj(), thumb.surface(), 0, 0);
      cairo_paint(cr->cobj());
      return true;
    });
    box->pack_start(*image, Gtk::PACK_SHRINK);
    box->pack_start(*Gtk::manage(new Gtk::Label(name)), Gtk::PACK_SHRINK);
    button->add(*box);
    button->signal_clicked().connect([this, name] { choose(name); });
    row->pack_start(*button, Gtk::PACK_SHRINK);
  }
  scroller->add(*row);
  scroller->show_all();
  return scroller;
}

// --- Blur ----------------------------------------------------------------------------------------

void BlurTool::set(double amount) {
  _amount = std::clamp(amount, 0.0, 1.0);
  refresh();
}

Picture BlurTool::preview(const Picture& display) const {
  // The radius depends on the dimensions of the picture given as well as on the amount, which is a
  // share from 0 to 1.
  return blur(display, blurRadius(_amount, display.width(), display.height()));
}

std::optional<Edit> BlurTool::result() const {
  // A slider left at or very near 0 adds no edit.
  if (_amount < 0.01) return std::nullopt;
  return Edit{Blur{_amount}};
}

std::unique_ptr<Gtk::Widget> BlurTool::controls() {
  auto column = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  const auto& t = _context.texts.blur;
  column->pack_start(*labelledScale(t.blur, t.blur, 0, 1, _amount, "brelo-editor-blur-amount", [this](double v) { set(v); }),
                     Gtk::PACK_SHRINK);
  column->show_all();
  return column;
}

}  // namespace brelo::editor
