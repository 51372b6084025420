/*
 * Groups the editor's wording by tool, with the English text as each string's default value. A
 * plain default-built object is thus the complete English set, and the French one is the same
 * object with strings replaced. Tools reach their group through the reference in ToolContext.
 */
#pragma once
// The visible texts of the image editor, tool by tool. The editor's own texts are English;
// the French set replaces some of them and keeps the others in English.

#include <string>

namespace brelo::editor {

// ToolContext refers to this object without copying it, so it must outlive the tools that were
// given it.
struct EditorTexts {
  struct Paint {
    std::string paint = "Paint", freestyle = "Freestyle", arrow = "Arrow", line = "Line", circle = "Circle",
                dashLine = "Dash line", blur = "Blur", pixelate = "Pixelate", eraser = "Eraser",
                lineWidth = "Line width", toggleFill = "Toggle fill", changeOpacity = "Change opacity",
                opacity = "Opacity", color = "Color", strokeWidth = "Stroke Width", fill = "Fill", cancel = "Cancel",
                undo = "Undo", redo = "Redo", done = "Done", back = "Back", more = "More";
  } paint;
  // `ok` confirms closing and `cancel` keeps the editor open, which is why the French set can word
  // them as "Quitter" and "Rester".
  struct Dialogs {
    std::string pleaseWait = "Please wait...", closeTitle = "Close Image Editor?",
                closeMessage = "Are you sure you want to close the Image Editor? Your changes will not be saved.",
                ok = "OK", cancel = "Cancel";
  } dialogs;
  struct LayerTexts {
    std::string remove = "Remove", edit = "Edit", rotateScale = "Rotate and Scale";
  } layers;
  struct Text {
    std::string enterText = "Enter text", text = "Text", done = "Done", back = "Back", alignText = "Align text",
                fontScale = "Font scale", backgroundMode = "Background mode", more = "More";
  } text;
  // Without undo and redo strings; FilterTool takes those from `main`, and BlurTool does likewise.
  struct FilterTexts {
    std::string filter = "Filter", back = "Back", done = "Done";
  } filter;
  // Has its own undo and redo, which TuneTool shows, so changing those in `main` doesn't reach it.
  struct TuneTexts {
    std::string tune = "Tune", back = "Back", done = "Done", brightness = "Brightness", contrast = "Contrast",
                undo = "Undo", redo = "Redo";
  } tune;
  struct BlurTexts {
    std::string blur = "Blur", back = "Back", done = "Done";
  } blur;
  struct Emoji {
    std::string emoji = "Emoji", search = "Search";
  } emoji;
  struct Crop {
    std::string cropRotate = "Crop/ Rotate", rotate = "Rotate", flip = "Flip", ratio = "Ratio", back = "Back",
                cancel = "Cancel", done = "Done", reset = "Reset", undo = "Undo", redo = "Redo", more = "More";
  } crop;
  struct Main {
    std::string applying = "Changes are being applied", initialize = "Initialize Editor", cancel = "Cancel",
                undo = "Undo", redo = "Redo", done = "Done", remove = "Remove";
  } main;

  // The editor's own texts.
  static EditorTexts english() { return {}; }
  // The French texts, the others left in English.
  static EditorTexts french();
};

}  // namespace brelo::editor
