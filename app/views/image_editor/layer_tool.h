#pragma once
// Tools that lay texts or emoji on the picture: each layer is moved with a drag, turned and
// grown with the handle at its corner, and removed; the text tool writes, aligns, colours and
// sizes texts, the emoji tool picks emoji from a searchable catalogue.

#include <gtkmm/entry.h>

#include "views/image_editor/editor_tool.h"

namespace brelo::editor {

class LayerTool : public EditorTool {
 public:
  explicit LayerTool(ToolContext context);

  void drawOver(cairo_t* cr, const CanvasGeometry& g) override;
  void press(Point p, double radius) override;
  void drag(Point p) override;
  void release(Point p) override;
  std::string tooltipAt(Point p, double radius) const override;

  bool canUndo() const override { return _steps.canUndo(); }
  bool canRedo() const override { return _steps.canRedo(); }
  void undo() override;
  void redo() override;
  std::optional<Edit> result() const override;

  const std::vector<Layer>& layers() const { return _layers; }
  std::optional<std::size_t> selected() const { return _selected; }
  // Adds a layer at the middle of the picture and selects it.
  void add(Layer layer);
  void removeSelected();

 protected:
  // Remembers the layers before a change, for undo.
  void remember();
  Layer* selectedLayer() { return _selected ? &_layers[*_selected] : nullptr; }
  // A button removing the selected layer, named "brelo-editor-layer-remove".
  Gtk::Widget* removeButton();
  // The default size of a new layer, in picture pixels.
  double defaultSize() const;

  std::vector<Layer> _layers;
  std::optional<std::size_t> _selected;
  Gtk::Widget* _remove = nullptr;  // of the controls on show

 private:
  enum class Hold { none, move, turn };
  UndoSteps<std::vector<Layer>> _steps;
  Hold _hold = Hold::none;
  Point _grab;
  Layer _before;
  bool _moved = false;
};

class TextTool : public LayerTool {
 public:
  explicit TextTool(ToolContext context);

  std::unique_ptr<Gtk::Widget> controls() override;
  std::string backText() const override { return _context.texts.text.back; }
  std::string doneText() const override { return _context.texts.text.done; }
  std::string undoText() const override { return _context.texts.main.undo; }
  std::string redoText() const override { return _context.texts.main.redo; }

 private:
  Colour _colour{1, 1, 1};
  TextAlign _align = TextAlign::center;
  TextBackground _background = TextBackground::none;
  bool _typing = false;
};

class EmojiTool : public LayerTool {
 public:
  explicit EmojiTool(ToolContext context);

  std::unique_ptr<Gtk::Widget> controls() override;
  std::string backText() const override { return _context.texts.main.cancel; }
  std::string doneText() const override { return _context.texts.main.done; }
  std::string undoText() const override { return _context.texts.main.undo; }
  std::string redoText() const override { return _context.texts.main.redo; }

 private:
  void _fillGrid();

  std::string _query;
  std::string _category;
  Gtk::Widget* _grid = nullptr;
};

}  // namespace brelo::editor
