/*
 * Edits text and emoji as a list of layers laid over the picture, kept in picture pixels and
 * scaled only for drawing. The shared base handles selection, dragging, undo steps and the final
 * edit, while the text and emoji tools add controls that create or change layers. A change is
 * recorded with remember() before it is made, as a step is a copy of the whole list. After it,
 * redraw() repaints the canvas, and controlsChanged() is added where buttons or fields must
 * follow, which replaces the widgets held in _remove and _grid.
 */
#include "views/image_editor/layer_tool.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <algorithm>
#include <cmath>

#include "views/image_editor/editor_widgets.h"
#include "views/image_editor/emoji_catalog.h"

namespace brelo::editor {

// --- Layers --------------------------------------------------------------------------------------

LayerTool::LayerTool(ToolContext context) : EditorTool(std::move(context)) {}

// A tenth of the shorter side, but at least 12: 4000 × 3000 gives 300, while 200 × 90 would give 9
// and so gets 12.
double LayerTool::defaultSize() const {
  return std::max(12.0, std::min(_context.picture.width(), _context.picture.height()) / 10.0);
}

// Must run before the layers change, or undo would bring back the changed list. It refreshes the
// bar and not the controls, so that typing is not interrupted.
void LayerTool::remember() {
  _steps.remember(_layers);
  if (_context.barsChanged) _context.barsChanged();
}

// Puts the layer in the middle, whatever centre it came with, and selects it. Being last in the
// list, it is drawn on top and found first by press(). The caller asks for new controls.
void LayerTool::add(Layer layer) {
  remember();
  layer.centre = {_context.picture.width() / 2.0, _context.picture.height() / 2.0};
  _layers.push_back(std::move(layer));
  _selected = _layers.size() - 1;
  _context.redraw();
}

void LayerTool::removeSelected() {
  if (!_selected) return;
  remember();
  _layers.erase(_layers.begin() + std::ptrdiff_t(*_selected));
  // The index would now name the next layer, or none, so the selection goes with the layer.
  _selected.reset();
  _context.redraw();
  _context.controlsChanged();
}

// Draws the layers in list order, then the marks of the selected one. The clip keeps what hangs
// over the picture's edge off the surrounding margin.
void LayerTool::drawOver(cairo_t* cr, const CanvasGeometry& g) {
  cairo_save(cr);
  cairo_rectangle(cr, g.originX, g.originY, g.pictureWidth * g.scale, g.pictureHeight * g.scale);
  cairo_clip(cr);
  cairo_translate(cr, g.originX, g.originY);
  cairo_scale(cr, g.scale, g.scale);
  for (const Layer& l : _layers) drawLayer(cr, l);
  if (_selected) {
    // The chosen layer's frame, and its rotate-and-scale handle.
    const Layer& l = _layers[*_selected];
    const LayerBox box = layerBox(l);
    cairo_save(cr);
    cairo_translate(cr, l.centre.x, l.centre.y);
    cairo_rotate(cr, l.rotation);
    // Divided by the scale so that the marks keep their size on screen: at scale 0.2 a dash of 30
    // picture pixels shows as 6.
    const double dash = 6 / g.scale;
    cairo_set_dash(cr, &dash, 1, 0);
    cairo_set_line_width(cr, 1.5 / g.scale);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.9);
    cairo_rectangle(cr, -box.width / 2, -box.height / 2, box.width, box.height);
    cairo_stroke(cr);
    cairo_restore(cr);
    // The handle is given in picture coordinates, so it is drawn after the frame's own turn has
    // been undone.
    const Point h = layerHandle(l);
    cairo_arc(cr, h.x, h.y, 9 / g.scale, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1.5 / g.scale);
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

// Finds what the mouse took hold of and keeps the layer as it was, for drag() to work from. The
// handle is tried before the layers, so it can be grabbed even where another layer covers it.
void LayerTool::press(Point p, double radius) {
  _hold = Hold::none;
  _moved = false;
  if (_selected) {
    const Point h = layerHandle(_layers[*_selected]);
    if (std::hypot(p.x - h.x, p.y - h.y) <= radius) {
      _hold = Hold::turn;
      _before = _layers[*_selected];
      _grab = p;
      return;
    }
  }
  std::optional<std::size_t> hit;
  // Goes from last to first, so the topmost layer under the point wins. The reach is a quarter of
  // the handle's: 5 screen pixels for the editor's 20.
  for (std::size_t i = _layers.size(); i-- > 0;)
    if (layerHit(_layers[i], p, radius / 4)) {
      hit = i;
      break;
    }
  // A press on empty ground gives no hit and so clears the selection. New controls are asked for
  // only when the selection differs.
  const bool changed = hit != _selected;
  _selected = hit;
  if (hit) {
    _hold = Hold::move;
    _before = _layers[*hit];
    _grab = p;
  }
  _context.redraw();
  if (changed) _context.controlsChanged();
}

std::string LayerTool::tooltipAt(Point p, double radius) const {
  if (!_selected) return {};
  const Point h = layerHandle(_layers[*_selected]);
  return std::hypot(p.x - h.x, p.y - h.y) <= radius ? _context.texts.layers.rotateScale : std::string();
}

// Works from the layer and point saved at the press and not from the last position, so small
// errors do not add up and going back to the start restores the layer.
void LayerTool::drag(Point p) {
  Layer* l = selectedLayer();
  if (!l || _hold == Hold::none) return;
  if (_hold == Hold::move) {
    l->centre = {_before.centre.x + p.x - _grab.x, _before.centre.y + p.y - _grab.y};
  } else {
    // Turned by the angle the handle went round the centre, grown by how far it went out.
    const Point c = _before.centre;
    // With the centre at (100, 100), a grab at (200, 100) moved to (100, 300) turns the layer by
    // 90 degrees and doubles the distance from 100 to 200, so size 30 becomes 60. The old distance
    // is at least 1 to avoid dividing by zero.
    const double a0 = std::atan2(_grab.y - c.y, _grab.x - c.x), a1 = std::atan2(p.y - c.y, p.x - c.x);
    const double d0 = std::max(1.0, std::hypot(_grab.x - c.x, _grab.y - c.y)), d1 = std::hypot(p.x - c.x, p.y - c.y);
    l->rotation = _before.rotation + (a1 - a0);
    l->fontSize = std::clamp(_before.fontSize * d1 / d0, 6.0, 4000.0);
  }
  _moved = true;
  _context.redraw();
}

void LayerTool::release(Point p) {
  if (_hold == Hold::none) return;
  drag(p);
  if (_moved && _selected) {
    // The layer as it was before the drag goes to the undo list.
    std::vector<Layer> before = _layers;
    // Steps hold whole lists, so the list from before the drag is remade by putting the one saved
    // layer back. The drag becomes a single step, however many moves it had.
    before[*_selected] = _before;
    _steps.remember(std::move(before));
    if (_context.barsChanged) _context.barsChanged();
  }
  _hold = Hold::none;
}

// Swaps in the previous list, or does nothing if there is none. The selection is dropped because
// its index may not exist in that list.
void LayerTool::undo() {
  if (!_steps.undo(_layers)) return;
  _selected.reset();
  _context.redraw();
  _context.controlsChanged();
}

void LayerTool::redo() {
  if (!_steps.redo(_layers)) return;
  _selected.reset();
  _context.redraw();
  _context.controlsChanged();
}

// Layers whose text was emptied are left out. If none remain there is no edit, and the editor
// closes the tool without a history step.
std::optional<Edit> LayerTool::result() const {
  Layers out;
  for (const Layer& l : _layers)
    if (!l.text.empty()) out.layers.push_back(l);
  if (out.layers.empty()) return std::nullopt;
  return Edit{out};
}

Gtk::Widget* LayerTool::removeButton() {
  auto* remove = toolButton("user-trash-symbolic", _context.texts.layers.remove, "brelo-editor-layer-remove");
  remove->set_sensitive(_selected.has_value());
  remove->signal_clicked().connect([this] { removeSelected(); });
  // Kept so that typing a new text can enable the button without rebuilding the controls around
  // the field. controls() makes a new button and pointer each time.
  _remove = remove;
  return remove;
}

// --- Text ----------------------------------------------------------------------------------------

TextTool::TextTool(ToolContext context) : LayerTool(std::move(context)) {}

// Builds the controls for the present selection: the field shows the chosen layer's text, and the
// edit button and size slider exist only with a layer chosen. New controls end the run of typing,
// so the next letter starts a new undo step.
std::unique_ptr<Gtk::Widget> TextTool::controls() {
  const auto& t = _context.texts.text;
  _typing = false;
  auto column = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  auto* entry = Gtk::manage(new Gtk::Entry());
  entry->set_name("brelo-editor-text-entry");
  entry->set_placeholder_text(t.enterText);
  entry->set_width_chars(36);
  entry->set_halign(Gtk::ALIGN_CENTER);
  // Filled before the handler is connected, so that showing the text does not count as typing.
  if (Layer* l = selectedLayer()) entry->set_text(l->text);
  entry->signal_changed().connect([this, entry] {
    const std::string text = entry->get_text();
    // One step covers a whole run of typing: entering "abc" fires this three times but records
    // once, and undo takes out all three letters.
    if (!_typing) {
      remember();
      _typing = true;
    }
    if (Layer* l = selectedLayer()) {
      l->text = text;
    } else {
      // The first letter with nothing selected makes the layer, and later ones change it, as it is
      // now selected. The controls are not rebuilt, since that would replace the field being typed
      // in.
      Layer layer;
      layer.text = text;
      layer.colour = _colour;
      layer.align = _align;
      layer.background = _background;
      layer.fontSize = defaultSize();
      _layers.push_back(layer);
      _layers.back().centre = {_context.picture.width() / 2.0, _context.picture.height() / 2.0};
      _selected = _layers.size() - 1;
      if (_remove) _remove->set_sensitive(true);
    }
    _context.redraw();
  });
  column->pack_start(*entry, Gtk::PACK_SHRINK);

  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 2));
  row->set_halign(Gtk::ALIGN_CENTER);
  auto* add = toolButton("list-add-symbolic", t.text, "brelo-editor-text-add");
  add->signal_clicked().connect([this] {
    // A new text: the field empties and the next letters make a new layer.
    _selected.reset();
    _context.controlsChanged();
  });
  const char* alignIcon = _align == TextAlign::left    ? "format-justify-left-symbolic"
                          : _align == TextAlign::right ? "format-justify-right-symbolic"
                                                       : "format-justify-center-symbolic";
  auto* align = toolButton(alignIcon, t.alignText, "brelo-editor-text-align");
  align->signal_clicked().connect([this] {
    // Goes from centre to left to right and back to centre. Without a selected layer it sets the
    // alignment of the next text and adds no step.
    _align = _align == TextAlign::center ? TextAlign::left : _align == TextAlign::left ? TextAlign::right : TextAlign::center;
    if (Layer* l = selectedLayer()) {
      remember();
      l->align = _align;
    }
    _context.redraw();
    _context.controlsChanged();
  });
  auto* background = toolButton(_background == TextBackground::none ? "format-text-bold-symbolic" : "view-paged-symbolic",
                                t.backgroundMode, "brelo-editor-text-background");
  background->signal_clicked().connect([this] {
    // Goes from none to solid to translucent and back to none, and is kept for the next text as
    // well.
    _background = _background == TextBackground::none    ? TextBackground::solid
                  : _background == TextBackground::solid ? TextBackground::translucent
                                                          : TextBackground::none;
    if (Layer* l = selectedLayer()) {
      remember();
      l->background = _background;
    }
    _context.redraw();
    _context.controlsChanged();
  });
  row->pack_start(*add, Gtk::PACK_SHRINK);
  if (_selected) {
    // Back to the chosen layer's words, all selected.
    auto* edit = toolButton("document-edit-symbolic", _context.texts.layers.edit, "brelo-editor-text-edit");
    // The field and this button belong to the same set of controls, so the pointer lasts as long
    // as the button.
    edit->signal_clicked().connect([entry] {
      entry->grab_focus();
      entry->select_region(0, -1);
    });
    row->pack_start(*edit, Gtk::PACK_SHRINK);
  }
  row->pack_start(*align, Gtk::PACK_SHRINK);
  row->pack_start(*background, Gtk::PACK_SHRINK);
  row->pack_start(*removeButton(), Gtk::PACK_SHRINK);
  column->pack_start(*colourRow(_context.texts.paint.color, _colour, [this](Colour c) {
                       _colour = c;
                       if (Layer* l = selectedLayer()) {
                         remember();
                         l->colour = c;
                       }
                       _context.redraw();
                       _context.controlsChanged();
                     }),
                     Gtk::PACK_SHRINK);
  if (Layer* l = selectedLayer()) {
    // The slider shows the size as a multiple of the default: with a default of 300, a layer of
    // size 450 stands at 1.5. Moving it only repaints, as new controls would replace the slider in
    // mid-drag.
    const double base = defaultSize();
    column->pack_start(*labelledScale(t.fontScale, t.fontScale, 0.3, 4, l->fontSize / base, "brelo-editor-text-size",
                                      [this, base](double v) {
                                        if (Layer* layer = selectedLayer()) layer->fontSize = base * v;
                                        _context.redraw();
                                      }),
                       Gtk::PACK_SHRINK);
  }
  column->pack_start(*row, Gtk::PACK_SHRINK);
  column->show_all();
  return column;
}

// --- Emoji ---------------------------------------------------------------------------------------

EmojiTool::EmojiTool(ToolContext context) : LayerTool(std::move(context)) {}

// Fills the grid from the search if there is one, whatever the category, and otherwise from the
// chosen category or, with none chosen, from the whole catalog. Without a grid it does nothing.
void EmojiTool::_fillGrid() {
  auto* flow = dynamic_cast<Gtk::FlowBox*>(_grid);
  if (!flow) return;
  for (auto* child : flow->get_children()) flow->remove(*child);
  std::vector<EmojiEntry> shown;
  if (!_query.empty()) {
    shown = searchEmoji(_query);
  } else {
    for (const auto& c : emojiCatalog())
      if (_category.empty() || c.name == _category) shown.insert(shown.end(), c.entries.begin(), c.entries.end());
  }
  int i = 0;
  for (const auto& e : shown) {
    auto* b = Gtk::manage(new Gtk::Button(std::string(e.emoji)));
    b->set_name("brelo-editor-emoji-" + std::to_string(i++));
    b->get_style_context()->add_class("editor-icon");
    b->set_relief(Gtk::RELIEF_NONE);
    b->set_tooltip_text(std::string(e.words));
    // The handler keeps its own copy of the emoji, as the list of shown entries ends with this
    // call.
    const std::string emoji(e.emoji);
    b->signal_clicked().connect([this, emoji] {
      Layer l;
      l.text = emoji;
      l.emoji = true;
      // Half as large again as a text: 450 where the default is 300.
      l.fontSize = defaultSize() * 1.5;
      add(l);
      // add() only repaints, and the remove button has to become active for the new layer.
      _context.controlsChanged();
    });
    flow->add(*b);
  }
  flow->show_all();
}

// Rebuilt on each change of category or selection, so the query and category live in members and
// are put back here.
std::unique_ptr<Gtk::Widget> EmojiTool::controls() {
  auto column = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  auto* top = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  top->set_halign(Gtk::ALIGN_CENTER);
  auto* search = Gtk::manage(new Gtk::Entry());
  search->set_name("brelo-editor-emoji-search");
  search->set_placeholder_text(_context.texts.emoji.search);
  search->set_icon_from_icon_name("edit-find-symbolic");
  // Set before connecting, because the handler would otherwise fill the grid of the previous
  // controls.
  search->set_text(_query);
  search->signal_changed().connect([this, search] {
    _query = search->get_text();
    // Refills the grid alone, so the search field keeps its focus between letters.
    _fillGrid();
  });
  top->pack_start(*search, Gtk::PACK_SHRINK);
  top->pack_start(*removeButton(), Gtk::PACK_SHRINK);
  column->pack_start(*top, Gtk::PACK_SHRINK);
  auto* categories = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
  categories->set_halign(Gtk::ALIGN_CENTER);
  for (const auto& c : emojiCatalog()) {
    const std::string name(c.name);
    // The chip's number is its distance from the first category, so the loop variable must stay a
    // reference into the catalog.
    auto* chip = chipButton(name, name == _category, "brelo-editor-emoji-category-" + std::to_string(&c - &emojiCatalog()[0]));
    chip->signal_clicked().connect([this, name] {
      // Clicking the chosen category again clears it and shows the emoji of every category.
      _category = _category == name ? std::string() : name;
      _context.controlsChanged();
    });
    categories->pack_start(*chip, Gtk::PACK_SHRINK);
  }
  // The categories scroll sideways on a narrow window rather than widen it.
  auto* categoryScroller = Gtk::manage(new Gtk::ScrolledWindow());
  categoryScroller->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_NEVER);
  // Takes the height of the chips themselves, as this scroller does not scroll vertically.
  categoryScroller->set_propagate_natural_height(true);
  categoryScroller->add(*categories);
  column->pack_start(*categoryScroller, Gtk::PACK_SHRINK);
  auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->set_min_content_height(96);
  auto* flow = Gtk::manage(new Gtk::FlowBox());
  flow->set_selection_mode(Gtk::SELECTION_NONE);
  flow->set_max_children_per_line(16);
  flow->set_min_children_per_line(8);
  flow->set_homogeneous(true);
  scroller->add(*flow);
  // Set before the first fill, which finds the grid through this pointer.
  _grid = flow;
  _fillGrid();
  column->pack_start(*scroller, Gtk::PACK_SHRINK);
  column->show_all();
  return column;
}

}  // namespace brelo::editor
