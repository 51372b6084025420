/*
 * Builds the form that asks for a passphrase twice and keeps it in step with its model. Enter or
 * the button sends both texts to the model through _submit(); the model checks them, starts the
 * creation and notifies, and _rebuild() then copies its busy state and error into the widgets. The
 * click handlers change no widget themselves, so what is shown follows from the model alone.
 */
#include "screens/passphrase_start_screen.h"

#include "l10n/tr.h"

namespace brelo {

namespace {

// Takes the accessible name from the label's text as it is now, so the label must have its text
// before this is called; a text set later would not reach that name.
void passwordField(Gtk::Entry& field, Gtk::Label& label) {
  field.set_visibility(false);
  field.set_invisible_char(U'•');
  field.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  // The label names the field for assistive technologies too (its relation and its name).
  label.set_mnemonic_widget(field);
  atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(field.gobj())), label.get_text().c_str());
  label.set_halign(Gtk::ALIGN_START);
  label.get_style_context()->add_class("field-label");
}

}  // namespace

PassphraseStartScreen::PassphraseStartScreen(PassphraseStartModel::Create create, std::function<void()> opened,
                                             std::function<void()> quit)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), _model(std::move(create), std::move(opened), std::move(quit)) {
  get_style_context()->add_class("background");
  _column.set_halign(Gtk::ALIGN_CENTER);
  _column.set_valign(Gtk::ALIGN_CENTER);
  _column.set_margin_start(24);
  _column.set_margin_end(24);
  _column.set_margin_top(24);
  _column.set_margin_bottom(24);

  _title.set_text(tr("Le trousseau de l’ordinateur ne répond pas"));
  _title.set_line_wrap(true);
  _title.set_justify(Gtk::JUSTIFY_CENTER);
  _title.get_style_context()->add_class("title-large");
  _body.set_text(tr("Brelo range d’habitude sa clé dans le trousseau de ta session, qui n’est pas disponible ici. "
                    "Protège plutôt Brelo par une phrase de passe : elle te sera demandée à chaque ouverture."));
  _body.set_line_wrap(true);
  _body.set_xalign(0);
  _fieldLabel.set_text(tr("Phrase de passe"));
  passwordField(_field, _fieldLabel);
  _helper.set_text(tr("Au moins 8 caractères. Sans elle, rien ne s’ouvre : note-la bien."));
  _helper.set_line_wrap(true);
  _helper.set_xalign(0);
  _helper.get_style_context()->add_class("field-helper");
  _againLabel.set_text(tr("La même, une seconde fois"));
  passwordField(_again, _againLabel);
  _errorLabel.set_halign(Gtk::ALIGN_START);
  _errorLabel.set_line_wrap(true);
  _errorLabel.get_style_context()->add_class("field-error");
  _buttonLabel.set_text(tr("Protéger par une phrase de passe"));
  _spinner.set_size_request(20, 20);
  _buttonContent.set_halign(Gtk::ALIGN_CENTER);
  _buttonContent.pack_start(_buttonLabel, Gtk::PACK_SHRINK);
  _buttonContent.pack_start(_spinner, Gtk::PACK_SHRINK);
  _button.add(_buttonContent);
  _button.get_style_context()->add_class("filled");
  _quit.set_label(tr("Quitter"));
  _quit.get_style_context()->add_class("text");

  _column.pack_start(_title, Gtk::PACK_SHRINK);
  _body.set_margin_top(12);
  _column.pack_start(_body, Gtk::PACK_SHRINK);
  _fieldLabel.set_margin_top(24);
  _column.pack_start(_fieldLabel, Gtk::PACK_SHRINK);
  _column.pack_start(_field, Gtk::PACK_SHRINK);
  _column.pack_start(_helper, Gtk::PACK_SHRINK);
  _againLabel.set_margin_top(12);
  _column.pack_start(_againLabel, Gtk::PACK_SHRINK);
  _column.pack_start(_again, Gtk::PACK_SHRINK);
  _column.pack_start(_errorLabel, Gtk::PACK_SHRINK);
  _button.set_margin_top(16);
  _column.pack_start(_button, Gtk::PACK_SHRINK);
  _column.pack_start(_quit, Gtk::PACK_SHRINK);
  pack_start(_column, Gtk::PACK_EXPAND_WIDGET);

  // Enter in the first field only moves on to the second; Enter there submits, like the button.
  _field.signal_activate().connect([this] { _again.grab_focus(); });
  _again.signal_activate().connect([this] { _submit(); });
  _button.signal_clicked().connect([this] { _submit(); });
  _quit.signal_clicked().connect([this] { _model.quit(); });
  _listening = _model.addListener([this] { _rebuild(); });
  show_all_children();
  // show_all_children() has just shown the spinner and the empty error label as well. This call
  // must come after it, to hide what the model's state does not ask for.
  _rebuild();
  // During construction the box is in no window yet, so the focus can only be taken once it is
  // mapped.
  signal_map().connect([this] { _field.grab_focus(); });
}

// Both fields keep their text, so after an error the user can correct it instead of typing
// everything again.
void PassphraseStartScreen::_submit() { _model.submit(_field.get_text(), _again.get_text()); }

// While busy nothing can be typed, sent or quit. The button's label and spinner take turns:
// exactly one of them is visible.
void PassphraseStartScreen::_rebuild() {
  const bool busy = _model.busy();
  _field.set_sensitive(!busy);
  _again.set_sensitive(!busy);
  _button.set_sensitive(!busy);
  _quit.set_sensitive(!busy);
  _buttonLabel.set_visible(!busy);
  _spinner.set_visible(busy);
  if (busy) {
    _spinner.start();
  } else {
    _spinner.stop();
  }
  _errorLabel.set_text(_model.error().value_or(""));
  _errorLabel.set_visible(_model.error().has_value());
}

}  // namespace brelo
