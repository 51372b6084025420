#pragma once
// One tool of the image editor while it is open: what the canvas shows, what a press, a drag and
// a release on the picture do, its own controls, its own undo and redo, and the edit it commits.

#include <gtkmm/widget.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "views/image_editor/edits.h"
#include "views/image_editor/editor_texts.h"

namespace brelo::editor {

// Where the picture lies on the canvas: widget = origin + picture pixel × scale, with the
// picture's pixels those of the full picture being edited.
struct CanvasGeometry {
  double scale = 1, originX = 0, originY = 0;
  int pictureWidth = 0, pictureHeight = 0;

  Point toPicture(double wx, double wy) const { return {(wx - originX) / scale, (wy - originY) / scale}; }
  Point toWidget(Point p) const { return {originX + p.x * scale, originY + p.y * scale}; }
};

// What a tool reads of the editor.
struct ToolContext {
  const EditorTexts& texts;
  Picture picture;   // the full picture the tool works on
  Picture display;   // the same, scaled down for the screen
  std::function<void()> redraw;           // the canvas again
  std::function<void()> controlsChanged;  // the tool's controls and buttons again
  std::function<void()> barsChanged;      // only the buttons of the bar (undo, redo) again
};

// A tool's own undo and redo: the whole state before each step. A new step forgets what could be
// redone.
template <class State>
class UndoSteps {
 public:
  bool canUndo() const { return !_undo.empty(); }
  bool canRedo() const { return !_redo.empty(); }
  // `before`, the state a step starts from, can be gone back to.
  void remember(State before) {
    _undo.push_back(std::move(before));
    _redo.clear();
  }
  // `now` goes one step back (false when there is none); it can be redone.
  bool undo(State& now) { return _move(_undo, _redo, now); }
  // `now` goes one undone step forward again (false when there is none).
  bool redo(State& now) { return _move(_redo, _undo, now); }

 private:
  static bool _move(std::vector<State>& from, std::vector<State>& to, State& now) {
    if (from.empty()) return false;
    to.push_back(std::move(now));
    now = std::move(from.back());
    from.pop_back();
    return true;
  }
  std::vector<State> _undo, _redo;
};

class EditorTool {
 public:
  explicit EditorTool(ToolContext context) : _context(std::move(context)) {}
  virtual ~EditorTool() = default;

  // The picture the canvas shows (of the display's resolution) and the size it stands for.
  virtual Picture shown() const { return _context.display; }
  virtual int shownWidth() const { return _context.picture.width(); }
  virtual int shownHeight() const { return _context.picture.height(); }
  // Drawn over the picture, in widget coordinates through `geometry`.
  virtual void drawOver(cairo_t*, const CanvasGeometry&) {}

  // Input on the canvas, in picture pixels; `radius` is a pointer's reach in picture pixels.
  virtual void press(Point, double /*radius*/) {}
  virtual void drag(Point) {}
  virtual void release(Point) {}

  // The tooltip of what lies at `p` (a handle), or empty.
  virtual std::string tooltipAt(Point, double /*radius*/) const { return {}; }

  // The tool's controls below the picture.
  virtual std::unique_ptr<Gtk::Widget> controls() = 0;

  virtual bool canUndo() const { return false; }
  virtual bool canRedo() const { return false; }
  virtual void undo() {}
  virtual void redo() {}
  // The texts of its buttons: Back, Done, Undo, Redo.
  virtual std::string backText() const = 0;
  virtual std::string doneText() const = 0;
  virtual std::string undoText() const = 0;
  virtual std::string redoText() const = 0;

  // The edit to commit on Done, or none when it would change nothing.
  virtual std::optional<Edit> result() const = 0;
  bool changed() const { return result().has_value(); }

 protected:
  ToolContext _context;
};

}  // namespace brelo::editor
