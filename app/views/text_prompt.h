#pragma once
// `askText`: a dialog that asks for one line of text (a name, a password) and answers it.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>

#include <optional>
#include <string>

#include "kit/task.h"

namespace brelo {

namespace kit {
class Navigator;
}

struct AskTextOptions {
  std::optional<std::string> label;   // the field's label
  std::optional<std::string> helper;  // a line under the field
  std::string initialValue;
  bool obscure = false;               // typed text shown as "•", no spell checking
  bool barrierDismissible = true;     // a click outside closes it without answer
};

// Opens the dialog on `navigator` and answers the text as typed (not trimmed), or nothing when
// it was cancelled or dismissed. Trimming and the empty case are the caller's.
kit::Task<std::optional<std::string>> askText(kit::Navigator& navigator, std::string title, std::string actionLabel,
                                              AskTextOptions options = {});
// The same on the navigator that holds `context` (the root one when none does); nothing when
// there is no navigator at all.
kit::Task<std::optional<std::string>> askText(const Gtk::Widget& context, std::string title, std::string actionLabel,
                                              AskTextOptions options = {});

// The dialog's content: title, field, "Annuler" and the action button.
class TextPromptDialog : public Gtk::Box {
 public:
  TextPromptDialog(const std::string& title, const std::string& actionLabel, const AskTextOptions& options);

  Gtk::Entry& field() { return _field; }
  Gtk::Button& cancelButton() { return _cancel; }
  Gtk::Button& actionButton() { return _action; }

 private:
  void _answer();
  void _cancelled();

  Gtk::Label _title;
  Gtk::Label _label;
  Gtk::Entry _field;
  Gtk::Label _helper;
  Gtk::Box _buttons{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button _cancel;
  Gtk::Button _action;
};

}  // namespace brelo
