#pragma once
// The panel in which a member writes a new checklist, in place of the conversation's composer:
// an optional title, the lines typed one after the other with Enter, the chip "Les autres peuvent
// cocher" and the send button. Drawn from `ChecklistComposerModel`.

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <vector>

#include "kit/task_scope.h"
#include "screens/checklist/checklist_models.h"

namespace brelo::checklist {

class ChecklistComposer : public Gtk::Box {
 public:
  // `onSend` posts the checklist (raises its failure); `onClose` returns to the message composer.
  ChecklistComposer(ChecklistComposerModel::Send onSend, std::function<void()> onClose);
  ~ChecklistComposer() override;

  ChecklistComposerModel& model() { return _model; }
  // For tests: what is on screen.
  Gtk::Entry* titleField() const { return _title; }
  const std::vector<Gtk::Entry*>& lineFields() const { return _fields; }
  const std::vector<Gtk::Button*>& removeButtons() const { return _removes; }  // null where none shows
  Gtk::ToggleButton* othersChip() const { return _chip; }
  Gtk::Button* sendButton() const { return _send; }
  Gtk::Button* closeButton() const { return _close; }

 private:
  void build();
  void update();
  void focusLine(std::size_t index);
  kit::Task<void> send();

  ChecklistComposerModel _model;
  std::function<void()> _onClose;
  kit::ListenerHandle _listen;
  Gtk::Entry* _title = nullptr;
  std::vector<Gtk::Entry*> _fields;
  std::vector<Gtk::Button*> _removes;
  Gtk::ScrolledWindow* _scroller = nullptr;
  Gtk::ToggleButton* _chip = nullptr;
  Gtk::Button* _send = nullptr;
  Gtk::Button* _close = nullptr;
  bool _building = false;
  std::size_t _builtCount = 0;
  bool _builtSending = false;
  sigc::connection _focusLater;
  kit::TaskScope _scope;  // last
};

}  // namespace brelo::checklist
