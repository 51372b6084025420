/*
 * Draws the passphrase form from the state of its model and hands the typed text to it. Enter and
 * the button both lead to _submit; the model then changes its state and notifies, and _rebuild
 * copies that state into widgets that are made once and kept.
 */
#include "screens/unlock_screen.h"

#include "l10n/tr.h"

namespace brelo {

UnlockScreen::UnlockScreen(UnlockModel::OpenWithPassphrase open, std::function<void()> unlocked)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), _model(std::move(open), std::move(unlocked)) {
  get_style_context()->add_class("background");
  _column.set_halign(Gtk::ALIGN_CENTER);
  _column.set_valign(Gtk::ALIGN_CENTER);
  _column.set_margin_start(24);
  _column.set_margin_end(24);
  _column.set_margin_top(24);
  _column.set_margin_bottom(24);

  // 56 logical pixels (an absolute size: points would grow it by the screen's resolution).
  _dove.set_text("🕊️");
  PangoAttrList* attributes = pango_attr_list_new();
  // The list takes over the attribute, and the label holds its own reference to the list, so the
  // unref below drops only ours.
  pango_attr_list_insert(attributes, pango_attr_size_new_absolute(56 * PANGO_SCALE));
  gtk_label_set_attributes(_dove.gobj(), attributes);
  pango_attr_list_unref(attributes);
  _title.set_text(tr("Brelo est verrouillé"));
  _title.set_justify(Gtk::JUSTIFY_CENTER);
  _title.get_style_context()->add_class("title-large");
  _fieldLabel.set_text(tr("Phrase de passe"));
  _fieldLabel.set_halign(Gtk::ALIGN_START);
  _fieldLabel.get_style_context()->add_class("field-label");
  _field.set_visibility(false);
  _field.set_invisible_char(U'•');
  _field.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  _field.set_activates_default(false);
  _errorLabel.set_halign(Gtk::ALIGN_START);
  _errorLabel.set_line_wrap(true);
  _errorLabel.get_style_context()->add_class("field-error");
  _buttonLabel.set_text(tr("Déverrouiller"));
  _spinner.set_size_request(20, 20);
  _buttonContent.set_halign(Gtk::ALIGN_CENTER);
  _buttonContent.pack_start(_buttonLabel, Gtk::PACK_SHRINK);
  _buttonContent.pack_start(_spinner, Gtk::PACK_SHRINK);
  _button.add(_buttonContent);
  _button.get_style_context()->add_class("filled");

  _column.pack_start(_dove, Gtk::PACK_SHRINK);
  _column.pack_start(_title, Gtk::PACK_SHRINK);
  _title.set_margin_top(12);
  _fieldLabel.set_margin_top(24);
  _column.pack_start(_fieldLabel, Gtk::PACK_SHRINK);
  _column.pack_start(_field, Gtk::PACK_SHRINK);
  _column.pack_start(_errorLabel, Gtk::PACK_SHRINK);
  _button.set_margin_top(16);
  _column.pack_start(_button, Gtk::PACK_SHRINK);
  pack_start(_column, Gtk::PACK_EXPAND_WIDGET);

  _field.signal_activate().connect([this] { _submit(); });
  _button.signal_clicked().connect([this] { _submit(); });
  _listening = _model.addListener([this] { _rebuild(); });
  show_all_children();
  // Must follow show_all_children, which also shows the spinner and the empty error label; this
  // call hides them again.
  _rebuild();
  // Focused when the screen opens.
  signal_map().connect([this] { _field.grab_focus(); });
}

// No check here: the model ignores an empty text and a second submit while busy.
void UnlockScreen::_submit() { _model.submit(_field.get_text()); }

void UnlockScreen::_rebuild() {
  const bool busy = _model.busy();
  _field.set_sensitive(!busy);
  _button.set_sensitive(!busy);
  _buttonLabel.set_visible(!busy);
  _spinner.set_visible(busy);
  if (busy) {
    _spinner.start();
  } else {
    _spinner.stop();
  }
  _errorLabel.set_text(_model.error().value_or(""));
  _errorLabel.set_visible(_model.error().has_value());
  _field.get_style_context()->remove_class("error");
  if (_model.error()) _field.get_style_context()->add_class("error");
  // The counter tells a new wrong passphrase from an ordinary redraw: the first one moves it from
  // 0 to 1, the field is emptied once, and later calls find 1 on both sides. An attempt that
  // failed with an exception leaves the counter alone, so the typed text stays.
  if (_model.clearedField() != _clearedSeen) {
    _clearedSeen = _model.clearedField();
    _field.set_text("");
    // Works only because the field was made sensitive again above: GTK gives no focus to an
    // insensitive widget.
    _field.grab_focus();
  }
}

}  // namespace brelo
