#pragma once
// The painting tool: freestyle, arrow, line, circle and dash line marks in a colour, a width and
// an opacity (circles filled or not), blur and pixelate brushes, and an eraser that takes marks
// away.

#include "views/image_editor/editor_tool.h"

namespace brelo::editor {

class PaintTool : public EditorTool {
 public:
  explicit PaintTool(ToolContext context);

  // The eraser is a mode of the tool, not a mark.
  enum class Mode { freestyle, arrow, line, circle, dashLine, blur, pixelate, eraser };

  void drawOver(cairo_t* cr, const CanvasGeometry& g) override;
  void press(Point p, double radius) override;
  void drag(Point p) override;
  void release(Point p) override;
  std::unique_ptr<Gtk::Widget> controls() override;

  bool canUndo() const override { return _steps.canUndo(); }
  bool canRedo() const override { return _steps.canRedo(); }
  void undo() override;
  void redo() override;
  std::string backText() const override { return _context.texts.paint.back; }
  std::string doneText() const override { return _context.texts.paint.done; }
  std::string undoText() const override { return _context.texts.paint.undo; }
  std::string redoText() const override { return _context.texts.paint.redo; }
  std::optional<Edit> result() const override;

  // Screen pixels of a mark's width, for the slider.
  void setMode(Mode mode);
  const std::vector<Shape>& shapes() const { return _shapes; }

 private:
  void _remember();

  std::vector<Shape> _shapes;
  UndoSteps<std::vector<Shape>> _steps;
  std::optional<Shape> _drawing;
  bool _erasing = false;
  Mode _mode = Mode::freestyle;
  Colour _colour{0.90, 0.16, 0.20};
  double _screenWidth = 6;  // on screen; turned into picture pixels when a mark starts
  double _opacity = 1;
  bool _fill = false;
  double _scale = 1;        // screen pixels per picture pixel, from the last draw
  mutable Picture _blurred, _pixelated;
};

}  // namespace brelo::editor
