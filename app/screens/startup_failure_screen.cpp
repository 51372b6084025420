/*
 * Shows a fixed page with a title, the cause, the log path and one button, all filled in once by
 * the constructor. Nothing is redrawn later; the only way out of the page is the click, which runs
 * the caller's callback.
 */
#include "screens/startup_failure_screen.h"

#include "l10n/tr.h"

namespace brelo {

StartupFailureScreen::StartupFailureScreen(const std::string& cause, const std::string& logPath,
                                           std::function<void()> onQuit)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), _onQuit(std::move(onQuit)) {
  get_style_context()->add_class("background");
  _column.set_halign(Gtk::ALIGN_CENTER);
  _column.set_valign(Gtk::ALIGN_CENTER);
  _column.set_margin_start(24);
  _column.set_margin_end(24);
  _title.set_text(tr("Brelo n’a pas pu démarrer"));
  _title.get_style_context()->add_class("title-large");
  _title.set_line_wrap(true);
  // Plain text, never markup: the cause may quote a path or a server's words.
  _cause.set_text(cause);
  _cause.set_line_wrap(true);
  _cause.set_selectable(true);
  _cause.set_xalign(0);
  // The path goes in through the {chemin} placeholder, so a translation can place it where its
  // sentence needs it.
  _log.set_text(tr("Journal technique : {chemin}", {{"chemin", logPath}}));
  _log.set_line_wrap(true);
  _log.set_selectable(true);
  _log.set_xalign(0);
  _log.get_style_context()->add_class("on-surface-variant");
  _quit.set_label(tr("Quitter"));
  _quit.get_style_context()->add_class("filled");
  _quit.set_margin_top(12);
  _quit.signal_clicked().connect([this] {
    // Calling an empty std::function throws std::bad_function_call, so without a callback the
    // click does nothing.
    if (_onQuit) _onQuit();
  });
  _column.pack_start(_title, Gtk::PACK_SHRINK);
  _column.pack_start(_cause, Gtk::PACK_SHRINK);
  _column.pack_start(_log, Gtk::PACK_SHRINK);
  _column.pack_start(_quit, Gtk::PACK_SHRINK);
  // The column gets the whole area, and its centre alignments keep it in the middle.
  pack_start(_column, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
  // The button takes the focus, so the selectable texts are not shown selected.
  signal_map().connect([this] { _quit.grab_focus(); });
}

}  // namespace brelo
