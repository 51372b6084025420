#pragma once
// Small widgets of the image editor, on its dark page.

#include <gtkmm/button.h>

#include <string>

namespace brelo::editor {

// A managed button with an icon above its label, named for tests.
Gtk::Button* toolButton(const std::string& iconName, const std::string& label, const std::string& name);
// A managed pill button with a label, lit when `active`.
Gtk::Button* chipButton(const std::string& label, bool active, const std::string& name);
// A managed icon button with a tooltip.
Gtk::Button* iconButton(const std::string& iconName, const std::string& tooltip, const std::string& name);
// A managed text button (the bars' Done, Back).
Gtk::Button* barButton(const std::string& label, const std::string& name, bool prominent = false);

// The editor's style sheet, installed once on the default screen.
void installEditorStyle();

}  // namespace brelo::editor
