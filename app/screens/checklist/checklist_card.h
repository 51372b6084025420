#pragma once
// The checklist's card inside its bubble: the label with the count of ticked lines, every line
// with its tick and who ticked it, and, for members allowed to, ticking by a tap, removing by a
// long press (or a right click) and adding lines in place. Each action shows at once as pending
// and is reconciled with the state rebuilt from the room's timeline when its event is there.

#include <gtkmm.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/task_scope.h"
#include "matrix/event.h"
#include "matrix/stream.h"
#include "screens/checklist/checklist_models.h"

namespace brelo::matrix {
class Client;
}

namespace brelo::checklist {

class ChecklistCard : public Gtk::Box {
 public:
  ChecklistCard(matrix::Client& client, matrix::Event event, tools::Checklist checklist);
  ~ChecklistCard() override;

  ChecklistCardModel& model() { return *_model; }
  const ChecklistCardLook& look() const { return _look; }
  const tools::ChecklistState& state() const { return _state; }
  // For tests: the rows of the visible lines (tap targets), the add button and the new line field.
  const std::vector<Gtk::Widget*>& lineRows() const { return _lineRows; }
  Gtk::Button* addButton() const { return _add; }
  Gtk::Entry* newLineField() const { return _field; }

 private:
  void schedule();
  void refresh();
  void build();
  kit::Task<void> confirmRemove(std::string id, std::string text);
  void submit(const std::string& text);

  matrix::Client& _client;
  matrix::Event _event;
  // Shared with the cards of the same list: the conversation makes a bubble again whenever
  // something it shows changes, and the pending changes must survive that.
  std::shared_ptr<ChecklistCardModel> _model;
  tools::ChecklistState _state;
  ChecklistCardLook _look;
  std::vector<Gtk::Widget*> _lineRows;
  Gtk::Button* _add = nullptr;
  Gtk::Entry* _field = nullptr;
  std::string _fieldText;  // what the new line field holds across builds
  bool _focusField = false;
  sigc::connection _pending;
  sigc::connection _hold;  // a press held on a line, until it becomes a long press
  std::string _pressed;    // the line pressed
  kit::ListenerHandle _listen;
  matrix::Subscription _added;
  matrix::Subscription _changed;
  kit::TaskScope _scope;  // last
};

}  // namespace brelo::checklist
