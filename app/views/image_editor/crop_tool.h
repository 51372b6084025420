/*
 * Connects canvas input and buttons to a CropState and keeps its undo history. The current state
 * is the single source for the shown size, the overlay and the committed edit, while the pressed
 * copies last from one press to its release. The turned picture is cached, and the cache is
 * mutable because shown() is const.
 */
#pragma once
// The crop and rotate tool: turn, mirror, pick a ratio and drag the crop's corners and sides.

#include "views/image_editor/crop_rules.h"
#include "views/image_editor/editor_tool.h"

namespace brelo::editor {

class CropTool : public EditorTool {
 public:
  explicit CropTool(ToolContext context);

  Picture shown() const override;
  // The size of the full picture once turned, not of the screen's copy, so that presses and the
  // crop share the same pixels.
  int shownWidth() const override { return _state.turnedWidth(); }
  int shownHeight() const override { return _state.turnedHeight(); }
  void drawOver(cairo_t* cr, const CanvasGeometry& g) override;
  void press(Point p, double radius) override;
  void drag(Point p) override;
  void release(Point p) override;
  std::unique_ptr<Gtk::Widget> controls() override;

  bool canUndo() const override { return _steps.canUndo(); }
  bool canRedo() const override { return _steps.canRedo(); }
  void undo() override;
  void redo() override;
  std::string backText() const override { return _context.texts.crop.back; }
  std::string doneText() const override { return _context.texts.crop.done; }
  std::string undoText() const override { return _context.texts.crop.undo; }
  std::string redoText() const override { return _context.texts.crop.redo; }
  std::optional<Edit> result() const override;

  const CropState& state() const { return _state; }

 private:
  void _change(const std::function<void()>& fn);

  // Must stay declared before _pressedState, which the constructor copies from it.
  CropState _state;
  UndoSteps<CropState> _steps;
  CropState _pressedState;  // the state a drag of a handle starts from
  CropHandle _held = CropHandle::none;
  CropRotate _pressedEdit;
  Point _pressedAt;
  bool _ratiosShown = false;
  mutable Picture _shownCache;
  mutable int _shownTurns = -1;
  mutable bool _shownFlip = false;
};

}  // namespace brelo::editor
