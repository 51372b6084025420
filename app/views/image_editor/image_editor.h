#pragma once
// The image editor: a full-screen page opened on the bytes of one picture, with its tools, undo
// and redo. Completed, it closes with the edited picture as JPEG bytes (quality 100, transparent
// parts on white, scaled down to fit within 2000 × 2000); left otherwise, with nothing.
//
//   auto jpeg = co_await nav.push<std::string>(std::make_unique<editor::ImageEditor>(bytes, texts));

#include <gtkmm/box.h>
#include <gtkmm/drawingarea.h>

#include <memory>
#include <optional>
#include <string>

#include "kit/screen.h"
#include "views/image_editor/editor_texts.h"
#include "views/image_editor/editor_tool.h"

namespace brelo::editor {

enum class ToolKind { crop, paint, text, tune, filter, blur, emoji };

class ImageEditor : public kit::Screen {
 public:
  ImageEditor(std::string bytes, EditorTexts texts);
  ~ImageEditor() override;

  // Largest side of the picture edited (a larger one is scaled down when it is read) and of the
  // copy painted on screen.
  static constexpr int kWorkSide = 4000;
  static constexpr int kDisplaySide = 1600;
  static constexpr int kAnswerSide = 2000;

  bool willPop() override;

  // For tests and the review shots.
  bool ready() const { return _history.has_value() && !_busy; }
  const std::optional<std::string>& error() const { return _error; }
  Picture current() const { return _history ? _history->current() : Picture(); }
  EditorTool* tool() const { return _tool.get(); }
  CanvasGeometry geometry() const { return _geometry; }
  Gtk::Widget* canvas() const { return _canvas; }
  void openTool(ToolKind kind);

 protected:
  std::unique_ptr<Gtk::Widget> build() override;

 private:
  kit::Task<void> _load();
  kit::Task<void> _commitTool();
  kit::Task<void> _complete();
  kit::Task<void> _close();
  kit::Task<void> _showCurrent(bool undo);
  void _closeTool();
  std::unique_ptr<Gtk::Widget> _topBar();
  std::unique_ptr<Gtk::Widget> _mainTools();
  bool _draw(const Cairo::RefPtr<Cairo::Context>& cr);
  void _refreshControls();
  void _refreshBar();

  // Owned.
  std::string _bytes;
  EditorTexts _texts;
  std::optional<EditHistory> _history;
  Picture _display;
  std::optional<std::string> _error;
  std::optional<std::string> _busy;
  std::unique_ptr<EditorTool> _tool;
  bool _confirming = false;
  bool _pressed = false;
  CanvasGeometry _geometry;
  // Template widgets of the current build.
  Gtk::DrawingArea* _canvas = nullptr;
  Gtk::Box* _barSlot = nullptr;
  sigc::connection _refreshPending;
};

// The JPEG answer of the editor for a picture.
std::string editorAnswer(const Picture& picture);

}  // namespace brelo::editor
