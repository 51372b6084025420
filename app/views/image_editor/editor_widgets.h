#pragma once
// Small widgets of the image editor, on its dark page.

#include <gtkmm/button.h>

#include <functional>
#include <string>
#include <vector>

#include "views/image_editor/edits.h"

namespace brelo::editor {

// A managed button with an icon above its label, named for tests.
Gtk::Button* toolButton(const std::string& iconName, const std::string& label, const std::string& name);
// A managed pill button with a label, lit when `active`.
Gtk::Button* chipButton(const std::string& label, bool active, const std::string& name);
// A managed icon button with a tooltip.
Gtk::Button* iconButton(const std::string& iconName, const std::string& tooltip, const std::string& name);
// A managed text button (the bars' Done, Back).
Gtk::Button* barButton(const std::string& label, const std::string& name, bool prominent = false);

// A managed row of colour swatches (the palette below), the chosen one ringed; `pick` is told
// the colour clicked. Named "brelo-editor-colour-<i>".
Gtk::Widget* colourRow(const std::string& tooltip, Colour chosen, std::function<void(Colour)> pick);
const std::vector<Colour>& editorPalette();

// A managed horizontal slider with its label, told every change of value.
Gtk::Widget* labelledScale(const std::string& label, const std::string& tooltip, double min, double max, double value,
                           const std::string& name, std::function<void(double)> changed);

// The editor's style sheet, installed once on the default screen.
void installEditorStyle();

}  // namespace brelo::editor
