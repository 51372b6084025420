#pragma once
// The form on which a member sets up a PelsotWheel for a room: the preview dial, the question,
// the choices, the switch "On peut relancer la roue" and "Poser la roue". Drawn from
// `WheelCreateModel`; it closes itself once the wheel is sent.

#include <gtkmm.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/screen.h"
#include "screens/wheel/wheel_create_model.h"

namespace brelo::matrix {
class Client;
}

namespace brelo::wheel {

class WheelDial;

class WheelCreateScreen : public kit::Screen {
 public:
  // Posts in `roomId` through the client.
  WheelCreateScreen(matrix::Client& client, std::string roomId);
  // Posts through `send` (tests).
  explicit WheelCreateScreen(WheelCreateModel::Send send);

  WheelCreateModel& model() { return _model; }
  // For tests: what is on screen.
  WheelDial* preview() const { return _preview; }
  Gtk::Entry* questionField() const { return _question; }
  const std::vector<Gtk::Entry*>& optionFields() const { return _fields; }
  const std::vector<Gtk::Button*>& removeButtons() const { return _removes; }
  Gtk::Button* addButton() const { return _add; }
  Gtk::Switch* respinSwitch() const { return _switch; }
  Gtk::Button* sendButton() const { return _send; }
  Gtk::Label* errorLabel() const { return _error; }

 protected:
  std::unique_ptr<Gtk::Widget> build() override;

 private:
  void init();
  kit::Task<void> sendWheel();

  WheelCreateModel _model;
  kit::ListenerHandle _listen;
  // Widgets of the current build.
  WheelDial* _preview = nullptr;
  Gtk::Entry* _question = nullptr;
  std::vector<Gtk::Entry*> _fields;
  std::vector<Gtk::Button*> _removes;
  Gtk::Button* _add = nullptr;
  Gtk::Switch* _switch = nullptr;
  Gtk::Label* _switchSubtitle = nullptr;
  Gtk::Button* _send = nullptr;
  Gtk::Label* _error = nullptr;
  bool _building = false;
  std::size_t _builtCount = 0;
  bool _builtSending = false;
};

}  // namespace brelo::wheel
