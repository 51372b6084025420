/*
 * Turns the drag signals of an overlay into three steps, `dragEntered`, `dragLeft` and `dropped`,
 * which show or hide a panel and pass the dropped files on. `setAccepting` opens the gate: it
 * registers the drop target, and `_accepting` is read again at each entry and drop. The panel's
 * visibility follows `_dragging`, and the two change together in `_setDragging`. Dropped URIs go
 * through `droppedFiles` before the handler sees them. Inner widgets that take drops themselves
 * need `passFilesThrough`, or they keep the drag.
 */
#include "screens/chat/file_drop_area.h"

#include "l10n/tr.h"
#include "screens/chat/file_drop.h"
#include "theme/pelsot_pose.h"
#include "views/pelsot_icon.h"

namespace brelo {
namespace {

void installDropStyle() {
  static bool done = false;
  if (done) return;
  done = true;
  auto css = Gtk::CssProvider::create();
  css->load_from_data(R"(
.drop-panel { background-color: alpha(@primary_container, 0.85); border: 2px solid @primary; border-radius: 24px; }
.drop-panel label { color: @on_primary_container; font-weight: bold; }
)");
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

FileDropArea::FileDropArea(std::string roomName, FilesHandler onFiles) : _onFiles(std::move(onFiles)) {
  installDropStyle();
  set_name("brelo-file-drop");
  _icon = std::make_unique<PelsotIcon>(PelsotPose::send, 64);
  _icon->set_halign(Gtk::ALIGN_CENTER);
  _text.set_line_wrap(true);
  _text.set_justify(Gtk::JUSTIFY_CENTER);
  _panel.get_style_context()->add_class("drop-panel");
  _panel.set_margin_start(16);
  _panel.set_margin_end(16);
  _panel.set_margin_top(16);
  _panel.set_margin_bottom(16);
  auto* centre = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12));
  centre->set_valign(Gtk::ALIGN_CENTER);
  centre->set_vexpand(true);
  centre->pack_start(*_icon, Gtk::PACK_SHRINK);
  centre->pack_start(_text, Gtk::PACK_SHRINK);
  _panel.pack_start(*centre, Gtk::PACK_EXPAND_WIDGET);
  _panel.show_all();
  // The children are shown first, then the panel is shut out of `show_all`: a parent's `show_all`
  // would otherwise uncover it with no drag under way. After that `set_visible` on the panel alone
  // is enough.
  _panel.set_no_show_all(true);
  _panel.hide();
  add_overlay(_panel);
  set_overlay_pass_through(_panel, true);
  setRoomName(roomName);

  signal_drag_motion().connect(
      [this](const Glib::RefPtr<Gdk::DragContext>&, int, int, guint) {
        // Motion comes again and again during one drag; the test on `_dragging` shows the panel on
        // the first one only.
        if (_accepting && !_dragging) dragEntered();
        return false;  // the toolkit answers the motion
      },
      false);
  signal_drag_leave().connect([this](const Glib::RefPtr<Gdk::DragContext>&, guint) { dragLeft(); });
  signal_drag_data_received().connect([this](const Glib::RefPtr<Gdk::DragContext>& context, int, int,
                                             const Gtk::SelectionData& data, guint, guint time) {
    std::vector<std::string> uris;
    for (const auto& uri : data.get_uris()) uris.push_back(uri);
    context->drag_finish(!uris.empty(), false, time);
    dropped(uris);
  });
}

FileDropArea::~FileDropArea() = default;

namespace {

bool offersFiles(GdkDragContext* context) {
  static const GdkAtom uriList = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uriList) return true;
  return false;
}

// Before the widget's own handler: a drag of files is not its own, so the toolkit goes on to the
// widget's parents (the area).
gboolean leaveFilesToParent(GtkWidget* widget, GdkDragContext* context, gint, gint, guint, gpointer signal) {
  if (!offersFiles(context)) return FALSE;
  g_signal_stop_emission_by_name(widget, static_cast<const char*>(signal));
  return FALSE;
}

}  // namespace

void FileDropArea::passFilesThrough(Gtk::Widget& inner) {
  // One handler serves both signals, so each connection passes the name of the signal to stop as
  // its data.
  g_signal_connect(inner.gobj(), "drag-motion", G_CALLBACK(leaveFilesToParent), const_cast<char*>("drag-motion"));
  g_signal_connect(inner.gobj(), "drag-drop", G_CALLBACK(leaveFilesToParent), const_cast<char*>("drag-drop"));
}

void FileDropArea::setRoomName(const std::string& name) {
  _text.set_text(tr("Lâche ici pour l’envoyer à {name}", {{"name", name}}));
}

// An unchanged value returns early, so the target is not registered twice. Switching off in the
// middle of a drag also hides the panel, without waiting for a leave.
void FileDropArea::setAccepting(bool accepting) {
  if (accepting == _accepting) return;
  _accepting = accepting;
  if (accepting) {
    std::vector<Gtk::TargetEntry> targets{Gtk::TargetEntry("text/uri-list", Gtk::TargetFlags(0), 0)};
    drag_dest_set(targets, Gtk::DEST_DEFAULT_ALL, Gdk::ACTION_COPY);
  } else {
    drag_dest_unset();
    _setDragging(false);
  }
}

void FileDropArea::_setDragging(bool dragging) {
  _dragging = dragging;
  _panel.set_visible(dragging);
}

void FileDropArea::dragEntered() {
  if (_accepting) _setDragging(true);
}

void FileDropArea::dragLeft() { _setDragging(false); }

// The panel goes first, whatever follows. A folder and a regular file dropped together reach the
// handler as one path; a folder alone does not call it.
void FileDropArea::dropped(const std::vector<std::string>& uris) {
  _setDragging(false);
  if (!_accepting) return;
  auto files = droppedFiles(uris);
  if (!files.empty() && _onFiles) _onFiles(std::move(files));
}

}  // namespace brelo
