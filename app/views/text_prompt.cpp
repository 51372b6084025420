/*
 * Builds a one-line text dialog and turns its closing into the result of a coroutine. The askText
 * functions find a navigator, show the dialog as a modal route and wait; the dialog's buttons pop
 * that route, with the text for an answer and without a value for a cancel. The dialog keeps no
 * result of its own.
 */
#include "views/text_prompt.h"

#include <any>

#include "kit/navigator.h"
#include "l10n/tr.h"

namespace brelo {

TextPromptDialog::TextPromptDialog(const std::string& title, const std::string& actionLabel,
                                   const AskTextOptions& options)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8) {
  // At least 320 wide; -1 leaves the height to the content.
  set_size_request(320, -1);
  set_border_width(24);  // inside the dialog's rounded card
  _title.set_text(title);
  _title.set_xalign(0);
  _title.set_line_wrap(true);
  _title.get_style_context()->add_class("dialog-title");
  pack_start(_title, Gtk::PACK_SHRINK);
  if (options.label) {
    _label.set_text(*options.label);
    _label.set_xalign(0);
    _label.get_style_context()->add_class("field-label");
    _label.set_margin_top(8);
    pack_start(_label, Gtk::PACK_SHRINK);
  }
  _field.set_text(options.initialValue);
  // A hidden field also turns off spell checking and emoji hints, which suit a sentence but not a
  // password.
  if (options.obscure) {
    _field.set_visibility(false);
    _field.set_invisible_char(U'•');
    _field.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
    _field.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_NO_EMOJI);
  } else {
    _field.set_input_hints(Gtk::INPUT_HINT_SPELLCHECK | Gtk::INPUT_HINT_UPPERCASE_SENTENCES);
  }
  pack_start(_field, Gtk::PACK_SHRINK);
  if (options.helper) {
    _helper.set_text(*options.helper);
    _helper.set_xalign(0);
    _helper.set_line_wrap(true);
    _helper.get_style_context()->add_class("field-helper");
    pack_start(_helper, Gtk::PACK_SHRINK);
  }
  _cancel.set_label(tr("Annuler"));
  _cancel.get_style_context()->add_class("text");
  _action.set_label(actionLabel);
  _action.get_style_context()->add_class("filled");
  _buttons.set_halign(Gtk::ALIGN_END);
  _buttons.set_margin_top(16);
  _buttons.pack_start(_cancel, Gtk::PACK_SHRINK);
  _buttons.pack_start(_action, Gtk::PACK_SHRINK);
  pack_start(_buttons, Gtk::PACK_SHRINK);

  _cancel.signal_clicked().connect([this] { _cancelled(); });
  _action.signal_clicked().connect([this] { _answer(); });
  // Enter in the field answers just as the action button does.
  _field.signal_activate().connect([this] { _answer(); });
  // Focused at once.
  signal_map().connect([this] { _field.grab_focus(); });
  show_all_children();
}

void TextPromptDialog::_answer() {
  // The field's Glib::ustring is converted to std::string, the type askText names in showDialog.
  // An empty field still answers, with an empty string, which differs from the missing value of a
  // cancel. Outside a navigator nothing happens.
  if (auto* navigator = kit::Navigator::of(*this)) navigator->popRouteOf(*this, std::string(_field.get_text()));
}

void TextPromptDialog::_cancelled() {
  if (auto* navigator = kit::Navigator::of(*this)) navigator->popRouteOf(*this);
}

// The strings and options are taken by value, so they stay valid in the coroutine frame while the
// dialog is open.
kit::Task<std::optional<std::string>> askText(kit::Navigator& navigator, std::string title, std::string actionLabel,
                                              AskTextOptions options) {
  auto dialog = std::make_unique<TextPromptDialog>(title, actionLabel, options);
  kit::ModalOptions modal;
  modal.barrierDismissible = options.barrierDismissible;
  co_return co_await navigator.showDialog<std::string>(std::move(dialog), modal);
}

kit::Task<std::optional<std::string>> askText(const Gtk::Widget& context, std::string title, std::string actionLabel,
                                              AskTextOptions options) {
  kit::Navigator* navigator = kit::Navigator::of(context);
  if (!navigator) navigator = kit::Navigator::root();
  // With no navigator to show it on, the caller gets the same empty result as for a cancel.
  if (!navigator) co_return std::nullopt;
  co_return co_await askText(*navigator, std::move(title), std::move(actionLabel), std::move(options));
}

}  // namespace brelo
