#pragma once
// The page on which a member writes a poll for a room: the question, an optional picture, two to
// twenty answers, the voting switches and "Lâcher le sondage". Drawn from `PollCreateModel`; it
// closes itself once the poll is sent.

#include <gtkmm.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/screen.h"
#include "screens/poll/poll_create_model.h"

namespace brelo::matrix {
class Client;
}

namespace brelo::poll {

class PollCreateScreen : public kit::Screen {
 public:
  // Posts in `roomId` through the client.
  PollCreateScreen(matrix::Client& client, std::string roomId);
  // Posts through `send` (tests).
  explicit PollCreateScreen(PollCreateModel::Send send);

  PollCreateModel& model() { return _model; }
  // For tests: what is on screen.
  Gtk::TextView* questionField() const { return _question; }
  const std::vector<Gtk::Entry*>& answerFields() const { return _fields; }
  const std::vector<Gtk::Button*>& removeButtons() const { return _removes; }
  Gtk::Button* addButton() const { return _add; }
  Gtk::Button* photoButton() const { return _photo; }
  Gtk::Button* removePhotoButton() const { return _removePhoto; }
  Gtk::Switch* anonymousSwitch() const { return _anonymous; }
  Gtk::Switch* hiddenSwitch() const { return _hidden; }
  Gtk::Switch* changeSwitch() const { return _change; }
  Gtk::Switch* multipleSwitch() const { return _multiple; }
  Gtk::Switch* pointsSwitch() const { return _points; }  // null while multiple is off
  Gtk::Button* sendButton() const { return _send; }
  Gtk::Label* errorLabel() const { return _error; }

 protected:
  std::unique_ptr<Gtk::Widget> build() override;

 private:
  void init();
  kit::Task<void> sendPoll();
  kit::Task<void> pickImage();
  Gtk::Switch* switchRow(Gtk::Box& column, const std::string& title, const std::string& subtitle, bool on,
                         void (PollCreateModel::*set)(bool), Gtk::Label** subtitleOut = nullptr, int indent = 0);

  PollCreateModel _model;
  kit::ListenerHandle _listen;
  // Widgets of the current build.
  Gtk::TextView* _question = nullptr;
  std::vector<Gtk::Entry*> _fields;
  std::vector<Gtk::Button*> _removes;
  Gtk::Button* _add = nullptr;
  Gtk::Button* _photo = nullptr;
  Gtk::Button* _removePhoto = nullptr;
  Gtk::Switch* _anonymous = nullptr;
  Gtk::Switch* _hidden = nullptr;
  Gtk::Switch* _change = nullptr;
  Gtk::Label* _changeSubtitle = nullptr;
  Gtk::Switch* _multiple = nullptr;
  Gtk::Switch* _points = nullptr;
  Gtk::Button* _send = nullptr;
  Gtk::Label* _error = nullptr;
  Glib::RefPtr<Gdk::Pixbuf> _preview;  // the chosen picture, 160 px high
  bool _building = false;
  // What the current build was made for: a change of these builds the page again.
  std::size_t _builtCount = 0;
  bool _builtSending = false;
  bool _builtMultiple = false;
  bool _builtPicture = false;
};

}  // namespace brelo::poll
