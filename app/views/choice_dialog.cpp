/*
 * Builds a question dialog and turns the clicked button into the result of a coroutine.
 * askChoice() hands the dialog to the navigator and waits; a click pops the dialog's route with
 * the answer, or with none, and the waiting caller resumes with it.
 */
#include "views/choice_dialog.h"

#include "kit/navigator.h"

namespace brelo {

ChoiceDialog::ChoiceDialog(const std::string& title, const std::string& text, const std::vector<DialogChoice>& choices)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12) {
  set_name("brelo-choice-dialog");
  set_border_width(24);
  set_size_request(320, -1);
  _title.set_text(title);
  _title.set_xalign(0);
  _title.set_line_wrap(true);
  _title.get_style_context()->add_class("dialog-title");
  pack_start(_title, Gtk::PACK_SHRINK);
  _text.set_text(text);
  _text.set_xalign(0);
  _text.set_line_wrap(true);
  _text.set_max_width_chars(44);
  pack_start(_text, Gtk::PACK_SHRINK);
  _buttons.set_halign(Gtk::ALIGN_END);
  _buttons.set_margin_top(12);
  for (const DialogChoice& choice : choices) {
    auto* button = Gtk::manage(new Gtk::Button(choice.label));
    button->get_style_context()->add_class(choice.emphasised ? "filled" : "text");
    // Copied for the handler, which runs long after the caller's list of choices may be gone.
    std::optional<std::string> answer = choice.answer;
    button->signal_clicked().connect([this, answer] {
      // Looked up at the click, because the dialog has no place under a navigator while it is
      // being constructed.
      auto* navigator = kit::Navigator::of(*this);
      if (!navigator) return;
      if (answer) {
        navigator->popRouteOf(*this, *answer);
      } else {
        navigator->popRouteOf(*this);
      }
    });
    _buttons.pack_start(*button, Gtk::PACK_SHRINK);
    _buttonList.push_back(button);
  }
  pack_start(_buttons, Gtk::PACK_SHRINK);
  show_all_children();
}

// The first match wins when labels repeat; an unknown label gives null.
Gtk::Button* ChoiceDialog::button(const std::string& label) const {
  for (Gtk::Button* b : _buttonList)
    if (b->get_label() == label) return b;
  return nullptr;
}

kit::Task<std::optional<std::string>> askChoice(kit::Navigator& navigator, std::string title, std::string text,
                                                std::vector<DialogChoice> choices) {
  // The parameters are taken by value, so the coroutine owns them whenever its body runs.
  auto dialog = std::make_unique<ChoiceDialog>(title, text, choices);
  co_return co_await navigator.showDialog<std::string>(std::move(dialog));
}

}  // namespace brelo
