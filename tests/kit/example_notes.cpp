/*
 * A notes service, a screen showing its list and a dialog asking for a new note. The service's
 * tasks wait on the injected clock, then replace the notifier's value. The screen watches that
 * notifier, so a stored note reaches the display without the screen handling it.
 */
#include "example_notes.h"

#include <gtkmm/label.h>

#include <stdexcept>

#include "kit/navigator.h"

namespace brelo::example {

using namespace std::chrono_literals;

kit::Task<void> NotesService::load() {
  co_await kit::sleepFor(300ms, _clock);
  notes.set({"Acheter du pain", "Appeler Basile"});
}

kit::Task<void> NotesService::add(std::string note) {
  co_await kit::sleepFor(100ms, _clock);
  if (note.empty()) throw std::invalid_argument("note vide");
  // Edits a copy and hands it back through set(), which notifies listeners when the value differs
  // from the old one.
  auto list = notes.value();
  list.push_back(std::move(note));
  notes.set(std::move(list));
}

NoteDialog::NoteDialog()
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 16), _buttons(Gtk::ORIENTATION_HORIZONTAL, 8), _cancel("Annuler"),
      _confirm("Valider") {
  set_margin_top(24);
  set_margin_bottom(24);
  set_margin_start(24);
  set_margin_end(24);
  pack_start(_entry, false, false);
  _buttons.set_halign(Gtk::ALIGN_END);
  _buttons.pack_start(_cancel, false, false);
  _buttons.pack_start(_confirm, false, false);
  pack_start(_buttons, false, false);
  // The dialog closes itself with its answer: the text, or nothing.
  _cancel.signal_clicked().connect([this] { kit::Navigator::of(*this)->pop(); });
  _confirm.signal_clicked().connect([this] { kit::Navigator::of(*this)->pop(std::string(_entry.get_text())); });
  // Enter goes through the confirm button, so both ways of answering share one handler.
  _entry.signal_activate().connect([this] { _confirm.clicked(); });
  show_all();
}

NotesScreen::NotesScreen(NotesService& service) : _service(service) {
  watch(_service.notes);
  // _loading is still true, so this content has the loading line and a disabled button.
  rebuild();
  start(load(), "notes.load");
}

std::unique_ptr<Gtk::Widget> NotesScreen::build() {
  auto column = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  _shown.clear();
  _shown.push_back(_loading ? "Chargement…" : std::to_string(_service.notes.value().size()) + " notes");
  for (const auto& note : _service.notes.value()) _shown.push_back("• " + note);
  for (const auto& line : _shown) {
    auto* label = Gtk::manage(new Gtk::Label(line));
    label->set_xalign(0);
    column->pack_start(*label, false, false);
  }
  // Each build makes a new button owned by its column, so _addButton must be set again here.
  _addButton = Gtk::manage(new Gtk::Button("Ajouter"));
  _addButton->set_sensitive(!_loading);
  _addButton->signal_clicked().connect([this] { start(askAndAdd(), "notes.add"); });
  column->pack_start(*_addButton, false, false);
  column->show_all();
  return column;
}

// Started in the screen's scope: when the screen closes during a wait, the step is destroyed
// there, so the code after a wait only ever runs on an open screen.
kit::Task<void> NotesScreen::load() {
  co_await _service.load();
  // The service set the notes while _loading was still true, so a rebuild from that change still
  // shows the loading line. This second rebuild shows the count and enables the button.
  _loading = false;
  rebuild();
}

kit::Task<void> NotesScreen::askAndAdd() {
  auto text = co_await navigator()->showDialog<std::string>(std::make_unique<NoteDialog>());
  // Cancelling gives no text and ends here. Confirming an empty field gives "", which is a value:
  // add() then throws and the message ends up in the snack bar.
  if (!text) co_return;
  std::string failure;
  try {
    co_await _service.add(*text);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Success needs nothing here: the service's notifier rebuilds the screen.
  if (!failure.empty()) navigator()->snackBar().showFailure("Note non ajoutée", failure);
}

}  // namespace brelo::example
