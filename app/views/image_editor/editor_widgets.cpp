#include "views/image_editor/editor_widgets.h"

#include <gtkmm/box.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/stylecontext.h>

namespace brelo::editor {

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
  if (active) button->get_style_context()->add_class("active");
  return button;
}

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
  button->get_style_context()->add_class(prominent ? "editor-done" : "editor-bar");
  return button;
}

void installEditorStyle() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  auto css = Gtk::CssProvider::create();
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
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
}

}  // namespace brelo::editor
