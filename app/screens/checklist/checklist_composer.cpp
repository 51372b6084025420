/*
 * Draws the panel from its model and passes edits back to it. A notification from the model leads
 * either to build(), which remakes the rows when the number of lines or the sending state has
 * changed, or to update(), which only adjusts the send and remove buttons. While a build runs,
 * _building silences the listener and the handlers that write to the model. Focus moves wait for
 * an idle turn, so that they look up their field among the rows then on screen.
 */
#include "screens/checklist/checklist_composer.h"

#include "kit/main_loop.h"
#include "kit/navigator.h"
#include "l10n/tr.h"
#include "theme/pelsot_theme.h"
#include "views/pelsot_icon.h"
#include "views/pelsot_loader.h"

namespace brelo::checklist {

namespace {
constexpr int kLineMaxLength = 120;
}

ChecklistComposer::ChecklistComposer(ChecklistComposerModel::Send onSend, std::function<void()> onClose)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4), _model(std::move(onSend)), _onClose(std::move(onClose)) {
  set_name("brelo-checklist-composer");
  get_style_context()->add_class("checklist-composer");
  auto css = Gtk::CssProvider::create();
  css->load_from_data("#brelo-checklist-composer { background-color: @surface_variant; padding: 8px 8px 12px 8px; }");
  get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // Typing changes neither the count nor the sending state, so it takes the update() path and the
  // field being typed in survives with its cursor.
  _listen = _model.addListener([this] {
    if (_building) return;
    if (_model.lines().size() != _builtCount || _model.sending() != _builtSending) build();
    else update();
  });
  build();
  // After the panel's first frame the focus goes to the first line.
  signal_map().connect([this] { focusLine(0); });
}

// The idle callback and a running send both use this panel, so both are stopped before its members
// go.
ChecklistComposer::~ChecklistComposer() {
  _focusLater.disconnect();
  _scope.end();
}

void ChecklistComposer::focusLine(std::size_t index) {
  // A newer request replaces the one still waiting, so only the last line asked for takes the
  // focus.
  _focusLater.disconnect();
  _focusLater = Glib::signal_idle().connect([this, index] {
    // The index is checked when the callback runs, because a rebuild in between may have left
    // fewer fields. Returning false makes the callback run once.
    if (index < _fields.size()) _fields[index]->grab_focus();
    return false;
  });
}

void ChecklistComposer::build() {
  _building = true;
  // These two values are what the listener compares with to decide on the next rebuild.
  _builtCount = _model.lines().size();
  _builtSending = _model.sending();
  const bool sending = _model.sending();
  // The old rows may hold the widget whose handler asked for this build: they are destroyed on
  // the next turn, not under that handler's feet.
  for (Gtk::Widget* child : get_children()) {
    remove(*child);
    kit::postToMain([child] { delete child; });
  }
  // The pointers still lead to the old rows, which are about to be deleted, so they are dropped
  // before new ones are added.
  _fields.clear();
  _removes.clear();

  // 1. The title row.
  auto* top = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  top->pack_start(*Gtk::manage(new Gtk::Image("view-list-bullet-symbolic", Gtk::ICON_SIZE_BUTTON)), false, false);
  _title = Gtk::manage(new Gtk::Entry());
  _title->set_text(_model.title());
  _title->set_placeholder_text(tr("Titre de la liste (facultatif)"));
  _title->set_has_frame(false);
  _title->set_input_hints(Gtk::INPUT_HINT_UPPERCASE_SENTENCES);
  _title->set_sensitive(!sending);
  {
    Pango::AttrList attrs;
    auto weight = Pango::Attribute::create_attr_weight(Pango::WEIGHT_BOLD);
    attrs.insert(weight);
    _title->set_attributes(attrs);
  }
  _title->signal_changed().connect([this] {
    if (!_building) _model.setTitle(_title->get_text());
  });
  // Enter in the title moves to the first line. Nothing is rebuilt here, so the focus can move at
  // once.
  _title->signal_activate().connect([this] {
    if (!_fields.empty()) _fields[0]->grab_focus();
  });
  top->pack_start(*_title, true, true);
  _close = Gtk::manage(new Gtk::Button());
  _close->set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
  _close->set_tooltip_text(tr("Abandonner la liste"));
  _close->get_style_context()->add_class("text");
  _close->set_sensitive(!sending);
  _close->signal_clicked().connect([this] {
    if (_onClose) _onClose();
  });
  top->pack_start(*_close, false, false);
  pack_start(*top, false, false);

  // 2. The lines; the list scrolls once it reaches 35 % of the window's height.
  _scroller = Gtk::manage(new Gtk::ScrolledWindow());
  _scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  _scroller->set_propagate_natural_height(true);
  // The build made by the constructor runs before the panel sits in a window, so 900 stands in and
  // the list may grow to 315 pixels. Later builds use the real height, taken as at least 200: a
  // window of 800 gives 280.
  int windowHeight = 900;
  if (auto* w = dynamic_cast<Gtk::Window*>(get_toplevel())) windowHeight = std::max(w->get_allocated_height(), 200);
  _scroller->set_max_content_height(windowHeight * 35 / 100);
  auto* list = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  for (std::size_t i = 0; i < _model.lines().size(); ++i) {
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
    auto* box = Gtk::manage(new Gtk::Image("checkbox-symbolic", Gtk::ICON_SIZE_BUTTON));
    box->set_pixel_size(22);
    row->pack_start(*box, false, false);
    auto* field = Gtk::manage(new Gtk::Entry());
    field->set_text(_model.lines()[i]);
    field->set_has_frame(false);
    field->set_max_length(kLineMaxLength);
    field->set_input_hints(Gtk::INPUT_HINT_UPPERCASE_SENTENCES);
    if (i == 0) field->set_placeholder_text(tr("Première ligne, Entrée pour la suivante"));
    field->set_sensitive(!sending);
    // The index captured by a row's handlers stays right because each change in the number of
    // lines rebuilds the rows with new indexes.
    field->signal_changed().connect([this, i, field] {
      if (!_building) _model.setLine(i, field->get_text());
    });
    field->signal_activate().connect([this, i] {
      // At the maximum number of lines, or during a send, there is no new line and the focus stays
      // where it is.
      if (auto at = _model.newLineAfter(i)) focusLine(*at);
    });
    // Backspace in an empty field removes the line and moves the focus, unless it is the only
    // line. The handler is connected to run before the entry's own, and true keeps the key from
    // going further.
    field->signal_key_press_event().connect(
        [this, i, field](GdkEventKey* e) {
          if (e->keyval != GDK_KEY_BackSpace || !field->get_text().empty() || _model.lines().size() <= 1) return false;
          const std::size_t next = _model.remove(i);
          focusLine(next);
          return true;
        },
        false);
    row->pack_start(*field, true, true);
    Gtk::Button* remove = nullptr;
    remove = Gtk::manage(new Gtk::Button());
    remove->set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_MENU);
    remove->set_tooltip_text(tr("Retirer la ligne"));
    remove->get_style_context()->add_class("text");
    remove->set_sensitive(!sending);
    remove->signal_clicked().connect([this, i] { focusLine(_model.remove(i)); });
    row->pack_start(*remove, false, false);
    list->pack_start(*row, false, false);
    _fields.push_back(field);
    _removes.push_back(remove);
  }
  _scroller->add(*list);
  pack_start(*_scroller, false, false);

  // 3. The chip and the send button.
  auto* bottom = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  _chip = Gtk::manage(new Gtk::ToggleButton(tr("Les autres peuvent cocher")));
  _chip->get_style_context()->add_class("chip");
  _chip->set_active(_model.othersCanCheck());
  _chip->set_sensitive(!sending);
  _chip->signal_toggled().connect([this] {
    if (!_building) _model.setOthersCanCheck(_chip->get_active());
  });
  bottom->pack_start(*_chip, false, false);
  _send = Gtk::manage(new Gtk::Button());
  _send->set_tooltip_text(tr("Poser la liste"));
  _send->get_style_context()->add_class("text");
  if (sending) _send->add(*Gtk::manage(new PelsotLoader(36)));
  else _send->add(*Gtk::manage(new PelsotIcon(PelsotPose::send, 44)));
  _send->signal_clicked().connect([this] { _scope.spawn(send(), "liste.poser"); });
  bottom->pack_end(*_send, false, false);
  pack_start(*bottom, false, false);

  show_all();
  _building = false;
  // This must follow show_all(), which would otherwise reveal the remove buttons that update()
  // hides.
  update();
}

void ChecklistComposer::update() {
  // Typing rebuilds nothing: the send button and the remove buttons follow the text.
  for (std::size_t i = 0; i < _removes.size(); ++i) _removes[i]->set_visible(_model.removable(i));
  if (_send) {
    // Sending is refused while a send runs or while each line is blank; the button is then dimmed
    // as well as disabled.
    const bool enabled = _model.canSend();
    _send->set_sensitive(enabled);
    _send->set_opacity(enabled ? 1.0 : 0.4);
  }
}

// On success the panel asks to be closed and touches nothing of its own afterwards, since closing
// may destroy it. On failure the model has already left the sending state and kept the text, so
// only the message remains to be shown.
kit::Task<void> ChecklistComposer::send() {
  const bool sent = co_await _model.send();
  if (sent) {
    if (_onClose) _onClose();
    co_return;
  }
  if (_model.failure())
    if (kit::Navigator* nav = kit::Navigator::of(*this)) nav->showSnack(*_model.failure());
}

}  // namespace brelo::checklist
