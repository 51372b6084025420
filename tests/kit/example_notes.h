#pragma once
// A small service and its screen, written the way the application's are (see
// docs/architecture/kit.md). The tests drive them under a display.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/clock.h"
#include "kit/notifier.h"
#include "kit/screen.h"
#include "kit/task.h"

namespace brelo::example {

// The service: holds the state in notifiers, does its work in tasks, knows no widget.
class NotesService {
 public:
  explicit NotesService(kit::Clock& clock) : _clock(clock) {}

  kit::ValueNotifier<std::vector<std::string>> notes;

  // Stands for a request: 300 ms, then the stored notes.
  kit::Task<void> load();
  // 100 ms; an empty note is refused.
  kit::Task<void> add(std::string note);

 private:
  kit::Clock& _clock;
};

// The dialog body: a field and two buttons that close the dialog with the text or without.
class NoteDialog : public Gtk::Box {
 public:
  NoteDialog();
  Gtk::Entry& entry() { return _entry; }
  Gtk::Button& confirm() { return _confirm; }
  Gtk::Button& cancel() { return _cancel; }

 private:
  Gtk::Entry _entry;
  Gtk::Box _buttons;
  Gtk::Button _cancel;
  Gtk::Button _confirm;
};

// The screen: rebuilt from the service's state, its steps started in its own task scope.
class NotesScreen : public kit::Screen {
 public:
  explicit NotesScreen(NotesService& service);

  Gtk::Button* addButton() const { return _addButton; }
  std::vector<std::string> shownLines() const { return _shown; }

 protected:
  std::unique_ptr<Gtk::Widget> build() override;

 private:
  kit::Task<void> load();
  kit::Task<void> askAndAdd();

  NotesService& _service;  // borrowed: services outlive screens
  bool _loading = true;
  Gtk::Button* _addButton = nullptr;  // inside the current content
  std::vector<std::string> _shown;
};

}  // namespace brelo::example
