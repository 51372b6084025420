#pragma once
// `askChoice`: a dialog with a title, a text and a row of buttons, each answering a word or
// nothing (a cancel button); dismissing it answers nothing. The questions before a lasting
// change ("Déchirer cette missive ?") are asked with it.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <optional>
#include <string>
#include <vector>

#include "kit/task.h"

namespace brelo {

namespace kit {
class Navigator;
}

struct DialogChoice {
  std::string label;
  std::optional<std::string> answer;  // none: the button closes the dialog without an answer
  bool emphasised = false;            // the button drawn filled (the main answer)
};

class ChoiceDialog : public Gtk::Box {
 public:
  ChoiceDialog(const std::string& title, const std::string& text, const std::vector<DialogChoice>& choices);

  Gtk::Label& title() { return _title; }
  Gtk::Label& text() { return _text; }
  // The buttons, in the order of the choices.
  const std::vector<Gtk::Button*>& buttons() const { return _buttonList; }
  Gtk::Button* button(const std::string& label) const;

 private:
  Gtk::Label _title;
  Gtk::Label _text;
  Gtk::Box _buttons{Gtk::ORIENTATION_HORIZONTAL, 8};
  std::vector<Gtk::Button*> _buttonList;
};

kit::Task<std::optional<std::string>> askChoice(kit::Navigator& navigator, std::string title, std::string text,
                                                std::vector<DialogChoice> choices);

}  // namespace brelo
