#pragma once
// The form on which a member creates a shared expense group for a room: its name, its main
// currency, who takes part (the room's members, people typed by name) and whether everybody may
// edit every expense. Drawn from `PartavoCreateModel`; it closes itself once the group is sent.

#include <gtkmm.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/screen.h"
#include "screens/partavo/partavo_models.h"

namespace brelo::matrix {
class Client;
}

namespace brelo::partavo {

class PartavoCreateScreen : public kit::Screen {
 public:
  PartavoCreateScreen(matrix::Client& client, std::string roomId);

  PartavoCreateModel& model() { return _model; }
  // For tests: what is on screen.
  Gtk::Entry* titleField() const { return _title; }
  Gtk::ComboBoxText* currencyList() const { return _currency; }
  const std::vector<Gtk::CheckButton*>& memberRows() const { return _memberRows; }
  Gtk::Entry* extraField() const { return _extra; }
  Gtk::Button* addExtraButton() const { return _addExtra; }
  Gtk::Switch* editSwitch() const { return _switch; }
  Gtk::Button* sendButton() const { return _send; }
  Gtk::Label* errorLabel() const { return _error; }

 protected:
  std::unique_ptr<Gtk::Widget> build() override;

 private:
  kit::Task<void> sendGroup();

  matrix::Client& _client;
  std::string _roomId;
  PartavoCreateModel _model;
  kit::ListenerHandle _listen;
  std::string _extraText;
  Gtk::Entry* _title = nullptr;
  Gtk::ComboBoxText* _currency = nullptr;
  std::vector<Gtk::CheckButton*> _memberRows;
  Gtk::Entry* _extra = nullptr;
  Gtk::Button* _addExtra = nullptr;
  Gtk::Switch* _switch = nullptr;
  Gtk::Button* _send = nullptr;
  Gtk::Label* _error = nullptr;
  bool _building = false;
};

}  // namespace brelo::partavo
