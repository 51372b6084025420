/*
 * Makes the buttons, colour swatches and sliders the editor's tools are built from, and the style
 * sheet that gives them their look. Each helper sets a widget name and hands back a managed
 * widget, which the caller must pack into a container that will then own it. Looks come from style
 * classes set here and matched by the rules in installEditorStyle(), so a class name must change
 * in both places. Active chips and ringed swatches are fixed when built; showing another choice
 * means building them again.
 */
#include "views/image_editor/editor_widgets.h"

#include <gtkmm/box.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/scale.h>
#include <gtkmm/stylecontext.h>

#include <cmath>

namespace brelo::editor {

// The icon sits above the label in a box of its own, and the label doubles as the tooltip.
Gtk::Button* toolButton(const std::string& iconName, const std::string& label, const std::string& name) {
  auto* button = Gtk::manage(new Gtk::Button());
  button->set_name(name);
  button->get_style_context()->add_class("editor-tool");
  button->set_relief(Gtk::RELIEF_NONE);
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  auto* icon = Gtk::manage(new Gtk::Image());
  icon->set_from_icon_name(iconName, Gtk::ICON_SIZE_LARGE_TOOLBAR);
  auto* text = Gtk::manage(new Gtk::Label(label));
  box->pack_start(*icon, Gtk::PACK_SHRINK);
  box->pack_start(*text, Gtk::PACK_SHRINK);
  button->add(*box);
  button->set_tooltip_text(label);
  return button;
}

Gtk::Button* chipButton(const std::string& label, bool active, const std::string& name) {
  auto* button = Gtk::manage(new Gtk::Button(label));
  button->set_name(name);
  button->get_style_context()->add_class("editor-chip");
  // Adds to "editor-chip" instead of replacing it, since the active rule matches both classes and
  // changes only the colours.
  if (active) button->get_style_context()->add_class("active");
  return button;
}

// Shows no text, so the tooltip is the one place where its purpose is spelled out.
Gtk::Button* iconButton(const std::string& iconName, const std::string& tooltip, const std::string& name) {
  auto* button = Gtk::manage(new Gtk::Button());
  button->set_name(name);
  button->get_style_context()->add_class("editor-icon");
  button->set_relief(Gtk::RELIEF_NONE);
  auto* icon = Gtk::manage(new Gtk::Image());
  icon->set_from_icon_name(iconName, Gtk::ICON_SIZE_LARGE_TOOLBAR);
  button->add(*icon);
  button->set_tooltip_text(tooltip);
  return button;
}

Gtk::Button* barButton(const std::string& label, const std::string& name, bool prominent) {
  auto* button = Gtk::manage(new Gtk::Button(label));
  button->set_name(name);
  // One class or the other, never both: "editor-done" is the filled white button, "editor-bar" the
  // flat one.
  button->get_style_context()->add_class(prominent ? "editor-done" : "editor-bar");
  return button;
}

const std::vector<Colour>& editorPalette() {
  static const std::vector<Colour> palette{
      {1, 1, 1},          {0, 0, 0},          {0.90, 0.16, 0.20}, {0.98, 0.55, 0.10}, {0.99, 0.85, 0.15},
      {0.20, 0.70, 0.30}, {0.15, 0.75, 0.85}, {0.16, 0.38, 0.90}, {0.55, 0.25, 0.80}, {0.95, 0.45, 0.70},
  };
  return palette;
}

// The chosen colour is found by equality with a palette entry, so one from outside the palette
// leaves every swatch with the thin ring.
Gtk::Widget* colourRow(const std::string& tooltip, Colour chosen, std::function<void(Colour)> pick) {
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 2));
  row->set_halign(Gtk::ALIGN_CENTER);
  int i = 0;
  for (const Colour& c : editorPalette()) {
    auto* button = Gtk::manage(new Gtk::Button());
    // Numbered by place in the palette, so reordering the colours also moves the names.
    button->set_name("brelo-editor-colour-" + std::to_string(i++));
    button->get_style_context()->add_class("editor-icon");
    button->set_relief(Gtk::RELIEF_NONE);
    button->set_tooltip_text(tooltip);
    auto* swatch = Gtk::manage(new Gtk::DrawingArea());
    swatch->set_size_request(22, 22);
    const bool ringed = c == chosen;
    // Captures by value, because drawing happens long after this loop and its variables are gone.
    swatch->signal_draw().connect([c, ringed](const Cairo::RefPtr<Cairo::Context>& cr) {
      cr->arc(11, 11, 8, 0, 2 * M_PI);
      cr->set_source_rgb(c.r, c.g, c.b);
      // Keeps the circle as the current path, so that stroke() below can draw the ring along it.
      cr->fill_preserve();
      cr->set_source_rgba(1, 1, 1, ringed ? 1 : 0.5);
      cr->set_line_width(ringed ? 3 : 1);
      cr->stroke();
      return true;
    });
    button->add(*swatch);
    button->signal_clicked().connect([pick, c] { pick(c); });
    row->pack_start(*button, Gtk::PACK_SHRINK);
  }
  return row;
}

Gtk::Widget* labelledScale(const std::string& label, const std::string& tooltip, double min, double max, double value,
                           const std::string& name, std::function<void(double)> changed) {
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  auto* text = Gtk::manage(new Gtk::Label(label));
  // A fixed minimum width lets the sliders of several rows start at the same place, as long as the
  // labels fit in it.
  text->set_size_request(110, -1);
  text->set_xalign(0);
  auto* scale = Gtk::manage(new Gtk::Scale(Gtk::ORIENTATION_HORIZONTAL));
  scale->set_name(name);
  // The range goes before the value, because GTK clamps a value to the range in force and a new
  // scale's range is empty.
  scale->set_range(min, max);
  scale->set_value(value);
  scale->set_draw_value(false);
  scale->set_size_request(260, -1);
  scale->set_tooltip_text(tooltip);
  // Connected after set_value(), so building the row doesn't report a change the user never made.
  // The handler belongs to the scale it points to and goes with it.
  scale->signal_value_changed().connect([scale, changed] { changed(scale->get_value()); });
  row->pack_start(*text, Gtk::PACK_SHRINK);
  row->pack_start(*scale, Gtk::PACK_EXPAND_WIDGET);
  row->set_halign(Gtk::ALIGN_CENTER);
  return row;
}

// Adds the style sheet once for the whole screen, and later calls return at once. GTK must have
// opened its display before the first call, since the default screen is needed here.
void installEditorStyle() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  auto css = Gtk::CssProvider::create();
  // Labels get their white from a rule of their own, so a button's dark text colour would not
  // reach them. That is why the active chip and the done button each have a second rule for their
  // label. Apart from the dialog's, the rules apply only inside `.image-editor` or `.photo-send`,
  // so a container needs one of those classes.
  css->load_from_data(R"(
    .image-editor, .photo-send { background-color: #000000; color: #ffffff; }
    .image-editor label, .photo-send label { color: #ffffff; }
    .image-editor button.editor-tool, .image-editor button.editor-icon,
    .photo-send button.editor-icon { color: #ffffff; background: none; border: none; box-shadow: none;
      padding: 6px 10px; border-radius: 12px; }
    .image-editor button.editor-tool:hover, .image-editor button.editor-icon:hover,
    .photo-send button.editor-icon:hover { background-color: rgba(255,255,255,0.12); }
    .image-editor button.editor-tool:disabled, .image-editor button.editor-icon:disabled { opacity: 0.35; }
    .image-editor button.editor-tool.active { background-color: rgba(255,255,255,0.22); }
    .image-editor button.editor-chip { color: #ffffff; background: rgba(255,255,255,0.10); border: none;
      box-shadow: none; border-radius: 16px; padding: 4px 12px; }
    .image-editor button.editor-chip.active { background: #ffffff; color: #000000; }
    .image-editor button.editor-chip.active label { color: #000000; }
    .image-editor button.editor-bar { color: #ffffff; background: none; border: none; box-shadow: none; }
    .image-editor button.editor-done { color: #000000; background: #ffffff; border: none; box-shadow: none;
      border-radius: 18px; padding: 4px 16px; font-weight: bold; }
    .image-editor button.editor-done label { color: #000000; }
    .image-editor .editor-busy { background-color: rgba(0,0,0,0.6); }
    .image-editor entry, .photo-send textview, .photo-send textview text { color: #ffffff; }
    .photo-send .caption-pill { background-color: rgba(255,255,255,0.14); border-radius: 22px; padding: 8px 14px; }
    .photo-send .caption-pill textview, .photo-send .caption-pill textview text { background-color: transparent; }
    .editor-dialog { padding: 20px; }
  )");
  // One above the usual application priority, so these rules win over other style sheets the
  // application adds at that level. The screen keeps its own reference to the provider after `css`
  // goes.
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
}

}  // namespace brelo::editor
