/*
 * Holds the settings of a whole-picture adjustment together with a preview picture made from them.
 * The base class keeps the preview and the pending main-loop connection, while each derived tool
 * keeps its own values and overrides preview() to apply them to the screen's copy. The canvas
 * reads the outcome through shown(); result() gives the edit separately. Tuning has its own undo
 * steps, whereas filter and blur inherit the answer that nothing can be undone or redone.
 */
#pragma once
// Tools that change the whole picture: tuning (brightness, contrast), colour filters and blur.
// Each shows its effect live on the screen's copy and commits one edit.

#include <glibmm/main.h>

#include <chrono>

#include "views/image_editor/editor_tool.h"

namespace brelo::editor {

// Shows `apply(display)` once the controls settle, recomputed at most once per idle.
class PreviewTool : public EditorTool {
 public:
  explicit PreviewTool(ToolContext context) : EditorTool(std::move(context)) {}
  // A callback still queued must not run on a destroyed tool. Disconnecting an empty connection
  // does nothing, so a tool that never refreshed can go the same way.
  ~PreviewTool() override { _pending.disconnect(); }
  // Until a first preview exists the plain screen copy stands in, so the canvas has a picture as
  // soon as the tool opens.
  Picture shown() const override { return _preview ? _preview : _context.display; }

 protected:
  virtual Picture preview(const Picture& display) const = 0;
  void refresh();

 private:
  Picture _preview;
  sigc::connection _pending;
};

class TuneTool : public PreviewTool {
 public:
  explicit TuneTool(ToolContext context) : PreviewTool(std::move(context)) {}
  std::unique_ptr<Gtk::Widget> controls() override;
  bool canUndo() const override { return _steps.canUndo(); }
  bool canRedo() const override { return _steps.canRedo(); }
  void undo() override;
  void redo() override;
  std::string backText() const override { return _context.texts.tune.back; }
  std::string doneText() const override { return _context.texts.tune.done; }
  std::string undoText() const override { return _context.texts.tune.undo; }
  std::string redoText() const override { return _context.texts.tune.redo; }
  std::optional<Edit> result() const override;
  void set(double brightness, double contrast);

 protected:
  Picture preview(const Picture& display) const override;

 private:
  void _changing();
  Tune _tune;
  UndoSteps<Tune> _steps;
  std::chrono::steady_clock::time_point _lastChange{};
};

class FilterTool : public PreviewTool {
 public:
  explicit FilterTool(ToolContext context);
  std::unique_ptr<Gtk::Widget> controls() override;
  std::string backText() const override { return _context.texts.filter.back; }
  std::string doneText() const override { return _context.texts.filter.done; }
  // The filter texts hold no undo or redo wording, so both come from the main set; blur does the
  // same.
  std::string undoText() const override { return _context.texts.main.undo; }
  std::string redoText() const override { return _context.texts.main.redo; }
  std::optional<Edit> result() const override;
  void choose(std::string name);

 protected:
  Picture preview(const Picture& display) const override;

 private:
  std::string _name = "None";
  Picture _thumbnail;
};

class BlurTool : public PreviewTool {
 public:
  explicit BlurTool(ToolContext context) : PreviewTool(std::move(context)) {}
  std::unique_ptr<Gtk::Widget> controls() override;
  std::string backText() const override { return _context.texts.blur.back; }
  std::string doneText() const override { return _context.texts.blur.done; }
  std::string undoText() const override { return _context.texts.main.undo; }
  std::string redoText() const override { return _context.texts.main.redo; }
  std::optional<Edit> result() const override;
  void set(double amount);

 protected:
  Picture preview(const Picture& display) const override;

 private:
  double _amount = 0;
};

}  // namespace brelo::editor
