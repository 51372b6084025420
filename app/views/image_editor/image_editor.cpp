/*
 * Runs the editing page as a set of states held in a few members: waiting for the picture, failed,
 * choosing a tool, inside a tool, or busy with a worker. _load() decodes the bytes into _history,
 * openTool() hands the current picture to a tool, and _commitTool() turns that tool's result into
 * a new history step. Heavy picture work runs on a worker over copies, with _busy set meanwhile,
 * and _display holds the smaller copy that _draw() paints. rebuild() then makes new widgets from
 * the state, so widget pointers belong to one build.
 */
#include "views/image_editor/image_editor.h"

#include <gdk/gdk.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/spinner.h>
#include <gtkmm/tooltip.h>

#include <algorithm>
#include <cmath>

#include "kit/errors.h"
#include "kit/navigator.h"
#include "kit/worker.h"
#include "l10n/tr.h"
#include "views/image_editor/adjust_tools.h"
#include "views/image_editor/crop_tool.h"
#include "views/image_editor/layer_tool.h"
#include "views/image_editor/paint_tool.h"
#include "views/image_editor/editor_widgets.h"

namespace brelo::editor {

namespace {

// A dialog body asking whether to leave and lose the changes: true to leave.
std::unique_ptr<Gtk::Widget> closeDialog(const EditorTexts::Dialogs& t) {
  auto body = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  body->set_name("brelo-editor-close-dialog");
  body->get_style_context()->add_class("editor-dialog");
  body->set_size_request(340, -1);
  auto* title = Gtk::manage(new Gtk::Label(t.closeTitle));
  title->get_style_context()->add_class("title-large");
  title->set_xalign(0);
  auto* text = Gtk::manage(new Gtk::Label(t.closeMessage));
  text->set_line_wrap(true);
  text->set_max_width_chars(44);
  text->set_xalign(0);
  auto* buttons = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  buttons->set_halign(Gtk::ALIGN_END);
  auto* stay = Gtk::manage(new Gtk::Button(t.cancel));
  stay->set_name("brelo-editor-close-stay");
  stay->get_style_context()->add_class("text");
  auto* leave = Gtk::manage(new Gtk::Button(t.ok));
  leave->set_name("brelo-editor-close-leave");
  leave->get_style_context()->add_class("filled");
  // The body is handed over to the dialog after this, so the buttons keep a plain pointer. They
  // are its children and cannot outlive it. The popped value is what _close() receives from
  // showDialog.
  Gtk::Box* raw = body.get();
  stay->signal_clicked().connect([raw] { kit::Navigator::of(*raw)->pop(false); });
  leave->signal_clicked().connect([raw] { kit::Navigator::of(*raw)->pop(true); });
  buttons->pack_start(*stay, Gtk::PACK_SHRINK);
  buttons->pack_start(*leave, Gtk::PACK_SHRINK);
  body->pack_start(*title, Gtk::PACK_SHRINK);
  body->pack_start(*text, Gtk::PACK_SHRINK);
  body->pack_start(*buttons, Gtk::PACK_SHRINK);
  body->show_all();
  return body;
}

// A picture made on a worker, with its copy scaled for the screen; or why it failed.
struct Rendered {
  // Empty when the job failed. Callers test this and not the failure text, which may itself be
  // empty.
  std::optional<std::pair<Picture, Picture>> pictures;
  std::string failure;
};

// Turns a failed job into a value, so that callers can clear _busy and rebuild on one path. The
// job must return the full picture first and its screen copy second.
template <class Job>
kit::Task<Rendered> renderOnWorker(Job job) {
  Rendered out;
  try {
    out.pictures = co_await kit::onWorker(std::move(job));
  } catch (const kit::Cancelled&) {
    // Cancellation is passed on before the general handler can turn it into a failure message.
    throw;
  } catch (const std::exception& e) {
    out.failure = e.what();
  }
  co_return out;
}

}  // namespace

// _complete() runs this on a worker, so it must use nothing but its argument.
std::string editorAnswer(const Picture& picture) { return encodeJpeg(picture, ImageEditor::kAnswerSide); }

ImageEditor::ImageEditor(std::string bytes, EditorTexts texts) : _bytes(std::move(bytes)), _texts(std::move(texts)) {
  set_name("brelo-image-editor");
  installEditorStyle();
  get_style_context()->add_class("image-editor");
  // Built once before loading starts: with neither _history nor _error set, build() shows the
  // waiting spinner.
  rebuild();
  start(_load(), "éditeur d’images");
}

// The idle callback holds a bare `this`, so it must not fire after the page is gone.
ImageEditor::~ImageEditor() { _refreshPending.disconnect(); }

// Ends with either _error or _history set, and build() chooses the page's content from these two.
// The encoded bytes are moved out of the member, as they are not needed once decoded.
kit::Task<void> ImageEditor::_load() {
  std::string bytes = std::move(_bytes);
  _bytes.clear();
  std::optional<std::string> failure;
  Picture picture, display;
  try {
    // The job holds its own copy of the bytes and touches no member, since it runs off the main
    // thread. Both sizes are made there so that the main thread has no scaling to do.
    auto job = [bytes] {
      Picture p = decodePicture(bytes, kWorkSide);
      return std::make_pair(p, fitWithin(p, kDisplaySide, kDisplaySide));
    };
    auto loaded = co_await kit::onWorker(std::move(job));
    picture = loaded.first;
    display = loaded.second;
  } catch (const PictureError& e) {
    failure = e.what();
  } catch (const std::bad_alloc&) {
    failure = tr("Cette image est trop grande.");
  } catch (const kit::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    _error = *failure;
  } else {
    _history.emplace(picture);
    _display = display;
  }
  rebuild();
}

// Does nothing until a picture is loaded or while a worker runs. The tool gets the history's
// current picture and the screen copy, then build() shows its controls in place of the tool row.
void ImageEditor::openTool(ToolKind kind) {
  if (!_history || _busy) return;
  // The three callbacks go from cheapest to widest in the tool's hands: repaint the canvas,
  // rebuild the page when idle, or replace the top bar alone. _canvas is tested because build()
  // clears it while the page is being remade.
  ToolContext context{_texts, _history->current(), _display, [this] { if (_canvas) _canvas->queue_draw(); },
                      [this] { _refreshControls(); }, [this] { _refreshBar(); }};
  switch (kind) {
    case ToolKind::crop:
      _tool = std::make_unique<CropTool>(std::move(context));
      break;
    case ToolKind::paint:
      _tool = std::make_unique<PaintTool>(std::move(context));
      break;
    case ToolKind::text:
      _tool = std::make_unique<TextTool>(std::move(context));
      break;
    case ToolKind::tune:
      _tool = std::make_unique<TuneTool>(std::move(context));
      break;
    case ToolKind::filter:
      _tool = std::make_unique<FilterTool>(std::move(context));
      break;
    case ToolKind::blur:
      _tool = std::make_unique<BlurTool>(std::move(context));
      break;
    case ToolKind::emoji:
      _tool = std::make_unique<EmojiTool>(std::move(context));
      break;
  }
  rebuild();
}

// Drops the tool without asking for its result, so its changes are lost and the history stays as
// it was. _pressed is cleared so that a drag under way does not carry on into the next tool.
void ImageEditor::_closeTool() {
  _tool.reset();
  _pressed = false;
  rebuild();
}

void ImageEditor::_refreshControls() {
  // Asked from the tool's own buttons: built again once the click is over.
  if (!_refreshPending) {
    // A live connection marks a rebuild as already queued, so several requests in a row lead to
    // one rebuild. Returning false makes the callback run once.
    _refreshPending = Glib::signal_idle().connect([this] {
      rebuild();
      return false;
    });
  }
}

// Replaces the bar and leaves canvas and controls alone. A text field in the controls thus keeps
// its focus and cursor while the undo buttons change state.
void ImageEditor::_refreshBar() {
  if (!_barSlot) return;
  for (auto* child : _barSlot->get_children()) _barSlot->remove(*child);
  auto bar = _topBar();
  bar->show_all();
  // release() gives up the unique_ptr's ownership and manage() passes it to the container, which
  // then destroys the bar when it is removed.
  _barSlot->pack_start(*Gtk::manage(bar.release()), Gtk::PACK_EXPAND_WIDGET);
}

// Applies the open tool's edit to the current picture. The tool is closed only after the worker
// succeeds.
kit::Task<void> ImageEditor::_commitTool() {
  if (!_tool || _busy) co_return;
  std::optional<Edit> edit = _tool->result();
  // No result means nothing to apply: the tool closes and no undo step is added.
  if (!edit) {
    _closeTool();
    co_return;
  }
  // _busy is both the lock that other actions test and the text shown over the canvas, so it is
  // set before the first wait.
  _busy = _texts.main.applying;
  rebuild();
  Picture before = _history->current();
  Edit applied = *edit;
  // Works on copies, so the tool and the history are not touched from the worker.
  auto job = [before, applied] {
    Picture after = applyEdit(before, applied);
    return std::make_pair(after, fitWithin(after, kDisplaySide, kDisplaySide));
  };
  auto [rendered, failure] = co_await renderOnWorker(std::move(job));
  _busy.reset();
  if (!rendered) {
    // The tool stays open with what the user did, to try again or go back.
    rebuild();
    if (auto* nav = navigator()) nav->showFailure(tr("Retouche impossible"), failure);
    co_return;
  }
  // The edit is stored with its finished picture, and _display is replaced in the same turn so
  // that the canvas and the history show the same step.
  _history->push(std::move(applied), rendered->first);
  _display = rendered->second;
  _tool.reset();
  rebuild();
}

// Moves one step through the history, then makes the picture for that step. It is refused while a
// tool is open, since the tool was given the picture of the present step.
kit::Task<void> ImageEditor::_showCurrent(bool undo) {
  if (!_history || _busy || _tool) co_return;
  if (undo)
    _history->undo();
  else
    _history->redo();
  _busy = _texts.dialogs.pleaseWait;
  rebuild();
  Picture original = _history->original(), current = _history->current();
  std::vector<Edit> edits = _history->appliedEdits();
  auto job = [original, current, edits] {
    // The history may have no picture kept for this step. It is then made again from the original
    // by applying the edits up to here.
    Picture shown = current ? current : renderTo(original, edits);
    return std::make_pair(shown, fitWithin(shown, kDisplaySide, kDisplaySide));
  };
  auto [rendered, failure] = co_await renderOnWorker(std::move(job));
  _busy.reset();
  // The history moved before the picture was made, so a failure has to move it back, or it would
  // stand at a step that _display does not show.
  if (!rendered) {
    // Back to the step shown before.
    if (undo)
      _history->redo();
    else
      _history->undo();
    rebuild();
    if (auto* nav = navigator()) nav->showFailure(tr("Retouche impossible"), failure);
    co_return;
  }
  // Gives the history the picture of its new step: _draw() takes its size from there and
  // openTool() passes it to the next tool.
  _history->setCurrent(rendered->first);
  _display = rendered->second;
  rebuild();
}

// Encodes the current picture and closes the page with the result. On failure the page stays open
// with its history intact.
kit::Task<void> ImageEditor::_complete() {
  if (!_history || _busy) co_return;
  _busy = _texts.main.applying;
  rebuild();
  Picture current = _history->current();
  auto job = [current] { return editorAnswer(current); };
  std::optional<std::string> jpeg;
  std::optional<std::string> failure;
  try {
    jpeg = co_await kit::onWorker(std::move(job));
  } catch (const kit::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  _busy.reset();
  if (!jpeg) {
    rebuild();
    if (auto* nav = navigator()) nav->showFailure(tr("Retouche impossible"), failure.value_or(""));
    co_return;
  }
  // No rebuild on this path, as the page is leaving.
  if (auto* nav = navigator()) nav->popRouteOf(*this, *jpeg);
}

// Leaves without an answer, asking first if the history has changes. _confirming spans the wait,
// so a second request does not open a second dialog.
kit::Task<void> ImageEditor::_close() {
  if (_confirming) co_return;
  auto* nav = navigator();
  if (!nav) co_return;
  if (_history && _history->changed()) {
    _confirming = true;
    kit::ModalOptions options{.barrierDismissible = true};
    std::optional<bool> leave = co_await nav->showDialog<bool>(closeDialog(_texts.dialogs), options);
    _confirming = false;
    // Dismissing the dialog by clicking outside gives no value, which counts as staying.
    if (!leave.value_or(false)) co_return;
  }
  nav->popRouteOf(*this);
}

// Decides what a back request does, from the innermost state outwards: ignored while busy or
// asking, then closes an open tool, then asks about unsaved changes. The page may go at once when
// none of these holds.
bool ImageEditor::willPop() {
  if (_busy || _confirming) return false;
  if (_tool) {
    _closeTool();
    return false;
  }
  if (_history && _history->changed()) {
    // The question takes time and this answer cannot wait, so the pop is refused now and _close()
    // does it later if the user agrees.
    start(_close(), "éditeur d’images : quitter");
    return false;
  }
  return true;
}

// Makes the bar for the present state: the tool's own back, undo, redo and done, or the page's
// close with undo, redo and done once a picture is loaded. Sensitivity is fixed when the bar is
// built, so a change in the undo state needs a new bar.
std::unique_ptr<Gtk::Widget> ImageEditor::_topBar() {
  auto bar = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  bar->set_border_width(8);
  auto* spacer = Gtk::manage(new Gtk::Box());
  if (_tool) {
    auto* back = barButton(_tool->backText(), "brelo-editor-tool-back");
    back->signal_clicked().connect([this] { _closeTool(); });
    auto* undo = iconButton("edit-undo-symbolic", _tool->undoText(), "brelo-editor-tool-undo");
    undo->set_sensitive(_tool->canUndo());
    undo->signal_clicked().connect([this] {
      _tool->undo();
      // Deferred, because rebuilding here would destroy the button whose click is still being
      // handled.
      _refreshControls();
    });
    auto* redo = iconButton("edit-redo-symbolic", _tool->redoText(), "brelo-editor-tool-redo");
    redo->set_sensitive(_tool->canRedo());
    redo->signal_clicked().connect([this] {
      _tool->redo();
      _refreshControls();
    });
    auto* done = barButton(_tool->doneText(), "brelo-editor-tool-done", true);
    done->signal_clicked().connect([this] { start(_commitTool(), "éditeur d’images : outil"); });
    bar->pack_start(*back, Gtk::PACK_SHRINK);
    bar->pack_start(*spacer, Gtk::PACK_EXPAND_WIDGET);
    bar->pack_start(*undo, Gtk::PACK_SHRINK);
    bar->pack_start(*redo, Gtk::PACK_SHRINK);
    bar->pack_start(*done, Gtk::PACK_SHRINK);
  } else {
    auto* close = iconButton("window-close-symbolic", _texts.main.cancel, "brelo-editor-close");
    close->signal_clicked().connect([this] { start(_close(), "éditeur d’images : quitter"); });
    bar->pack_start(*close, Gtk::PACK_SHRINK);
    bar->pack_start(*spacer, Gtk::PACK_EXPAND_WIDGET);
    // While loading or after a failure there is no history, and close is the one button offered.
    if (_history) {
      auto* undo = iconButton("edit-undo-symbolic", _texts.main.undo, "brelo-editor-undo");
      undo->set_sensitive(_history->canUndo() && !_busy);
      undo->signal_clicked().connect([this] { start(_showCurrent(true), "éditeur d’images : annuler"); });
      auto* redo = iconButton("edit-redo-symbolic", _texts.main.redo, "brelo-editor-redo");
      redo->set_sensitive(_history->canRedo() && !_busy);
      redo->signal_clicked().connect([this] { start(_showCurrent(false), "éditeur d’images : rétablir"); });
      auto* done = barButton(_texts.main.done, "brelo-editor-done", true);
      done->set_sensitive(!_busy);
      done->signal_clicked().connect([this] { start(_complete(), "éditeur d’images : terminé"); });
      bar->pack_start(*undo, Gtk::PACK_SHRINK);
      bar->pack_start(*redo, Gtk::PACK_SHRINK);
      bar->pack_start(*done, Gtk::PACK_SHRINK);
    }
  }
  return bar;
}

std::unique_ptr<Gtk::Widget> ImageEditor::_mainTools() {
  auto row = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  row->set_halign(Gtk::ALIGN_CENTER);
  struct Entry {
    ToolKind kind;
    const char* icon;
    std::string label;
    const char* name;
  };
  const std::vector<Entry> entries{
      {ToolKind::crop, "edit-cut-symbolic", _texts.crop.cropRotate, "brelo-editor-tool-crop"},
      {ToolKind::paint, "document-edit-symbolic", _texts.paint.paint, "brelo-editor-tool-paint"},
      {ToolKind::text, "insert-text-symbolic", _texts.text.text, "brelo-editor-tool-text"},
      {ToolKind::tune, "display-brightness-symbolic", _texts.tune.tune, "brelo-editor-tool-tune"},
      {ToolKind::filter, "applications-graphics-symbolic", _texts.filter.filter, "brelo-editor-tool-filter"},
      {ToolKind::blur, "weather-fog-symbolic", _texts.blur.blur, "brelo-editor-tool-blur"},
      {ToolKind::emoji, "face-smile-symbolic", _texts.emoji.emoji, "brelo-editor-tool-emoji"},
  };
  for (const auto& e : entries) {
    auto* button = toolButton(e.icon, e.label, e.name);
    button->set_sensitive(!_busy);
    // Copied for the handler, since the entries are gone when this method returns.
    const ToolKind kind = e.kind;
    button->signal_clicked().connect([this, kind] { openTool(kind); });
    row->pack_start(*button, Gtk::PACK_SHRINK);
  }
  return row;
}

// Fits the picture in the canvas and records the placement in _geometry, which the mouse handlers
// use to turn canvas points into picture points.
bool ImageEditor::_draw(const Cairo::RefPtr<Cairo::Context>& context) {
  cairo_t* cr = context->cobj();
  const int aw = _canvas->get_allocated_width(), ah = _canvas->get_allocated_height();
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  Picture shown = _tool ? _tool->shown() : _display;
  // Sizes are those of the full picture, not of the smaller copy being painted, so that _geometry
  // maps to full picture pixels.
  const int w = _tool ? _tool->shownWidth() : (_history ? _history->current().width() : 0);
  const int h = _tool ? _tool->shownHeight() : (_history ? _history->current().height() : 0);
  if (!shown || w <= 0 || h <= 0) return true;
  const double margin = 16;
  // For a canvas of 1032 × 632 and a picture of 4000 × 3000, the sides give 0.25 and 0.2, so the
  // scale is 0.2 and the origin (116, 16). The floor keeps the scale above zero on a tiny canvas,
  // as the handlers divide by it.
  const double scale = std::max(1e-6, std::min((aw - 2 * margin) / w, (ah - 2 * margin) / h));
  _geometry = CanvasGeometry{scale, (aw - w * scale) / 2, (ah - h * scale) / 2, w, h};
  cairo_save(cr);
  cairo_translate(cr, _geometry.originX, _geometry.originY);
  // Stretches the copy to the full picture's place: at scale 0.2, a copy 1600 wide for a picture
  // 4000 wide is drawn at 0.5.
  cairo_scale(cr, scale * w / shown.width(), scale * h / shown.height());
  cairo_set_source_surface(cr, shown.surface(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  // Restored first, because drawOver() expects canvas coordinates and applies the geometry itself.
  cairo_restore(cr);
  if (_tool) _tool->drawOver(cr, _geometry);
  return true;
}

// Makes the whole page from the present state. The old canvas pointer is cleared first, and a
// queued rebuild is dropped because this build already shows what it was for.
std::unique_ptr<Gtk::Widget> ImageEditor::build() {
  _canvas = nullptr;
  _refreshPending.disconnect();
  auto column = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  column->get_style_context()->add_class("image-editor");
  // A fixed slot around the bar lets _refreshBar() change it without a new build.
  _barSlot = Gtk::manage(new Gtk::Box());
  _barSlot->pack_start(*Gtk::manage(_topBar().release()), Gtk::PACK_EXPAND_WIDGET);
  column->pack_start(*_barSlot, Gtk::PACK_SHRINK);
  if (_error) {
    auto* message = Gtk::manage(new Gtk::Label(*_error));
    message->set_name("brelo-editor-error");
    message->set_line_wrap(true);
    column->pack_start(*message, Gtk::PACK_EXPAND_WIDGET);
  } else if (!_history) {
    auto* waiting = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12));
    waiting->set_valign(Gtk::ALIGN_CENTER);
    auto* spinner = Gtk::manage(new Gtk::Spinner());
    spinner->start();
    waiting->pack_start(*spinner, Gtk::PACK_SHRINK);
    waiting->pack_start(*Gtk::manage(new Gtk::Label(_texts.main.initialize)), Gtk::PACK_SHRINK);
    column->pack_start(*waiting, Gtk::PACK_EXPAND_WIDGET);
  } else {
    auto* overlay = Gtk::manage(new Gtk::Overlay());
    _canvas = Gtk::manage(new Gtk::DrawingArea());
    _canvas->set_name("brelo-editor-canvas");
    // Motion is reported only while the left button is held, which is all that dragging needs.
    _canvas->add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::BUTTON1_MOTION_MASK);
    _canvas->signal_draw().connect(sigc::mem_fun(*this, &ImageEditor::_draw));
    _canvas->set_has_tooltip(true);
    _canvas->signal_query_tooltip().connect(
        [this](int x, int y, bool, const Glib::RefPtr<Gtk::Tooltip>& tooltip) {
          if (!_tool) return false;
          // The reach is 20 screen pixels turned into picture pixels: 100 of them at scale 0.2.
          // press() gets the same reach.
          const std::string text = _tool->tooltipAt(_geometry.toPicture(x, y), 20 / _geometry.scale);
          if (text.empty()) return false;
          tooltip->set_text(text);
          return true;
        });
    _canvas->signal_button_press_event().connect([this](GdkEventButton* e) {
      // The type test drops the extra events GTK sends for double and triple clicks, so one
      // physical press reaches the tool once.
      if (e->button != 1 || e->type != GDK_BUTTON_PRESS || !_tool || _busy) return false;
      _pressed = true;
      _tool->press(_geometry.toPicture(e->x, e->y), 20 / _geometry.scale);
      _canvas->queue_draw();
      return true;
    });
    _canvas->signal_motion_notify_event().connect([this](GdkEventMotion* e) {
      // A drag counts only if its press was given to a tool.
      if (!_pressed || !_tool) return false;
      _tool->drag(_geometry.toPicture(e->x, e->y));
      return true;
    });
    _canvas->signal_button_release_event().connect([this](GdkEventButton* e) {
      if (e->button != 1 || !_pressed) return false;
      _pressed = false;
      if (_tool) _tool->release(_geometry.toPicture(e->x, e->y));
      return true;
    });
    overlay->add(*_canvas);
    // The veil lies over the canvas, so the picture stays in view behind the message while a
    // worker runs.
    if (_busy) {
      auto* veil = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12));
      veil->set_name("brelo-editor-busy");
      veil->get_style_context()->add_class("editor-busy");
      auto* inner = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12));
      inner->set_valign(Gtk::ALIGN_CENTER);
      inner->set_vexpand(true);
      auto* spinner = Gtk::manage(new Gtk::Spinner());
      spinner->start();
      inner->pack_start(*spinner, Gtk::PACK_SHRINK);
      inner->pack_start(*Gtk::manage(new Gtk::Label(*_busy)), Gtk::PACK_SHRINK);
      veil->pack_start(*inner, Gtk::PACK_EXPAND_WIDGET);
      overlay->add_overlay(*veil);
    }
    column->pack_start(*overlay, Gtk::PACK_EXPAND_WIDGET);
    auto controls = _tool ? _tool->controls() : _mainTools();
    controls->set_margin_bottom(12);
    controls->set_margin_top(8);
    column->pack_start(*Gtk::manage(controls.release()), Gtk::PACK_SHRINK);
  }
  column->show_all();
  return column;
}

}  // namespace brelo::editor
