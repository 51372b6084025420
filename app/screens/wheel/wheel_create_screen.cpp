/*
 * Builds the form from the model and keeps the two in step. An edit goes from the widget's signal
 * to a model setter, whose notification comes back to the listener set up in init. The listener
 * either has the whole page made again or updates a few widgets in place. _building breaks the
 * loop between the two sides while widgets are being filled, and _builtCount and _builtSending
 * tell the listener which state the current widgets were made for.
 */
#include "screens/wheel/wheel_create_screen.h"

#include "kit/navigator.h"
#include "l10n/tr.h"
#include "matrix/client.h"
#include "screens/wheel/wheel_view.h"
#include "theme/pelsot_theme.h"
#include "views/pelsot_icon.h"
#include "views/pelsot_loader.h"

namespace brelo::wheel {

// The client is held by reference and must outlive every send. The room id is copied into the
// closure, which the model keeps, so the coroutine can still read it after a wait.
WheelCreateScreen::WheelCreateScreen(matrix::Client& client, std::string roomId)
    : _model([&client, roomId](games::Wheel wheel) -> kit::Task<void> {
        co_await games::sendWheel(client, roomId, std::move(wheel));
      }) {
  init();
}

WheelCreateScreen::WheelCreateScreen(WheelCreateModel::Send send) : _model(std::move(send)) { init(); }

// Both constructors end here: the listener is in place before the first page is made.
void WheelCreateScreen::init() {
  installGameStyle();
  set_name("brelo-wheel-create");
  _listen = _model.addListener([this] {
    if (_building) return;
    // A new field, a removed one or the send's state: the page is made again. Otherwise only
    // what follows the text changes in place, so the field being typed in keeps the keys.
    if (_model.options().size() != _builtCount || _model.sending() != _builtSending) {
      // Focus is read before the rebuild because build() empties _fields.
      int focused = -1;
      for (std::size_t i = 0; i < _fields.size(); ++i)
        if (_fields[i]->has_focus()) focused = static_cast<int>(i);
      // This too must come before the rebuild, which overwrites _builtCount.
      const bool added = _model.options().size() > _builtCount;
      rebuild();
      // A new field takes the focus, otherwise the same index gets it back. If the third of three
      // fields had it and a row goes, index 2 no longer exists and no field is focused.
      if (added && !_fields.empty()) _fields.back()->grab_focus();
      else if (focused >= 0 && static_cast<std::size_t>(focused) < _fields.size()) _fields[static_cast<std::size_t>(focused)]->grab_focus();
      return;
    }
    if (_preview) _preview->setOptions(_model.previewOptions());
    for (std::size_t i = 0; i < _fields.size(); ++i) _fields[i]->set_placeholder_text(_model.hint(i));
    if (_switchSubtitle) _switchSubtitle->set_text(_model.respinSubtitle());
    if (_error) {
      _error->set_visible(_model.error().has_value());
      _error->set_text(_model.error().value_or(""));
    }
  });
  rebuild();
}

// Makes a whole new page from the model's current state and points the member pointers at its
// widgets. Those pointers own nothing: managed widgets belong to their containers, and the page
// goes to the caller. Nobody may keep a widget pointer across a rebuild.
std::unique_ptr<Gtk::Widget> WheelCreateScreen::build() {
  // Until this is cleared at the end, the text and switch handlers and the model's listener do
  // nothing.
  _building = true;
  _builtCount = _model.options().size();
  _builtSending = _model.sending();
  // The old entries point into the previous page, and the loop below appends to the list.
  _fields.clear();
  _removes.clear();
  const bool sending = _model.sending();

  auto page = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  // The title bar.
  auto* bar = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  bar->set_margin_start(8);
  bar->set_margin_end(8);
  bar->set_margin_top(8);
  bar->set_margin_bottom(8);
  auto* back = Gtk::manage(new Gtk::Button());
  back->set_image_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON);
  back->set_tooltip_text(tr("Retour"));
  back->get_style_context()->add_class("text");
  back->signal_clicked().connect([this] {
    if (auto* nav = navigator()) nav->maybePop();
  });
  bar->pack_start(*back, Gtk::PACK_SHRINK);
  auto* title = Gtk::manage(new Gtk::Label(tr("Nouvelle PelsotWheel")));
  title->get_style_context()->add_class("title-large");
  bar->pack_start(*title, Gtk::PACK_SHRINK);
  page->pack_start(*bar, Gtk::PACK_SHRINK);

  auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
  // No horizontal scrolling: the content has to fit the width, and long forms scroll downwards.
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  page->pack_start(*scroller, Gtk::PACK_EXPAND_WIDGET);
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  column->set_margin_start(16);
  column->set_margin_end(16);
  column->set_margin_top(16);
  column->set_margin_bottom(16);
  scroller->add(*column);

  // 1. The preview.
  _preview = Gtk::manage(new WheelDial(_model.previewOptions(), 200));
  column->pack_start(*_preview, Gtk::PACK_SHRINK);

  // 2. The question.
  auto* qLabel = Gtk::manage(new Gtk::Label(tr("Question (facultatif)")));
  qLabel->set_halign(Gtk::ALIGN_START);
  qLabel->set_margin_top(16);
  qLabel->get_style_context()->add_class("field-label");
  column->pack_start(*qLabel, Gtk::PACK_SHRINK);
  _question = Gtk::manage(new Gtk::Entry());
  // The text is set before the handler is connected, so filling the field is not taken for typing.
  _question->set_text(_model.question());
  _question->set_placeholder_text(tr("Qui fait la vaisselle ?"));
  _question->set_input_hints(Gtk::INPUT_HINT_UPPERCASE_SENTENCES);
  _question->set_sensitive(!sending);
  _question->signal_changed().connect([this] {
    if (!_building) _model.setQuestion(_question->get_text());
  });
  column->pack_start(*_question, Gtk::PACK_SHRINK);

  // 3. The choices.
  auto* heading = Gtk::manage(new Gtk::Label(tr("Choix sur la roue")));
  heading->set_halign(Gtk::ALIGN_START);
  heading->set_margin_top(16);
  heading->set_margin_bottom(8);
  heading->get_style_context()->add_class("title-small");
  column->pack_start(*heading, Gtk::PACK_SHRINK);
  auto* list = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
  column->pack_start(*list, Gtk::PACK_SHRINK);
  for (std::size_t i = 0; i < _model.options().size(); ++i) {
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
    auto* field = Gtk::manage(new Gtk::Entry());
    field->set_text(_model.options()[i]);
    field->set_placeholder_text(_model.hint(i));
    field->set_input_hints(Gtk::INPUT_HINT_UPPERCASE_SENTENCES);
    field->set_sensitive(!sending);
    // The index captured here stays right because any change in the number of options makes all
    // the rows again.
    field->signal_changed().connect([this, i, field] {
      if (_building) return;
      const std::string text = field->get_text();
      // The listener runs inside this call if the text changed. The option count is the same, so
      // it updates in place and this field survives.
      _model.setOption(i, text);
      // Past 40 characters as seen, the field keeps the first 40.
      if (i < _model.options().size() && _model.options()[i] != text) {
        // set_text emits the changed signal again; the flag keeps this handler from running inside
        // itself. The model says nothing when the cut text equals the stored one, which is why the
        // field compares for itself.
        _building = true;
        field->set_text(_model.options()[i]);
        // Position -1 puts the cursor at the end, where set_text would otherwise leave it at the
        // start.
        field->set_position(-1);
        _building = false;
      }
    });
    row->pack_start(*field, Gtk::PACK_EXPAND_WIDGET);
    _fields.push_back(field);
    // Either every row has a remove button or none has, so _removes is empty or matches _fields
    // index by index. With two fields left there is none.
    if (_model.canRemove()) {
      auto* remove = Gtk::manage(new Gtk::Button());
      remove->set_image_from_icon_name("list-remove-symbolic", Gtk::ICON_SIZE_BUTTON);
      remove->set_tooltip_text(tr("Retirer"));
      remove->get_style_context()->add_class("text");
      remove->set_sensitive(!sending);
      remove->signal_clicked().connect([this, i] { _model.removeOption(i); });
      row->pack_start(*remove, Gtk::PACK_SHRINK);
      _removes.push_back(remove);
    }
    list->pack_start(*row, Gtk::PACK_SHRINK);
  }
  // At 20 options no button is made, and without this reset the pointer would still name the
  // previous page's button.
  _add = nullptr;
  // The count is tested rather than canAdd(), which is also false during a send: the button then
  // stays in place, greyed.
  if (_model.options().size() < kWheelMaxOptions) {
    _add = Gtk::manage(new Gtk::Button());
    auto* inner = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
    inner->pack_start(*Gtk::manage(new Gtk::Image("list-add-symbolic", Gtk::ICON_SIZE_BUTTON)), Gtk::PACK_SHRINK);
    inner->pack_start(*Gtk::manage(new Gtk::Label(_model.addLabel())), Gtk::PACK_SHRINK);
    _add->add(*inner);
    _add->get_style_context()->add_class("text");
    _add->set_halign(Gtk::ALIGN_START);
    _add->set_margin_top(8);
    _add->set_sensitive(!sending);
    _add->signal_clicked().connect([this] { _model.addOption(); });
    column->pack_start(*_add, Gtk::PACK_SHRINK);
  }

  // 4. The divider and the switch.
  auto* divider = Gtk::manage(new Gtk::Separator());
  divider->set_margin_top(12);
  divider->set_margin_bottom(12);
  column->pack_start(*divider, Gtk::PACK_SHRINK);
  auto* switchRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  auto* switchTitle = Gtk::manage(new Gtk::Label(tr("On peut relancer la roue")));
  switchTitle->set_halign(Gtk::ALIGN_START);
  _switchSubtitle = Gtk::manage(new Gtk::Label(_model.respinSubtitle()));
  _switchSubtitle->set_halign(Gtk::ALIGN_START);
  _switchSubtitle->set_line_wrap(true);
  _switchSubtitle->get_style_context()->add_class("on-surface-variant");
  texts->pack_start(*switchTitle, Gtk::PACK_SHRINK);
  texts->pack_start(*_switchSubtitle, Gtk::PACK_SHRINK);
  switchRow->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  _switch = Gtk::manage(new Gtk::Switch());
  _switch->set_active(_model.respin());
  _switch->set_valign(Gtk::ALIGN_CENTER);
  // Neither the option count nor the sending state changes here, so the listener only refreshes
  // the subtitle and its neighbours and the switch is not replaced.
  _switch->property_active().signal_changed().connect([this] {
    if (!_building) _model.setRespin(_switch->get_active());
  });
  switchRow->pack_start(*_switch, Gtk::PACK_SHRINK);
  column->pack_start(*switchRow, Gtk::PACK_SHRINK);

  // 5. The error and the send button.
  _error = Gtk::manage(new Gtk::Label(_model.error().value_or("")));
  _error->set_halign(Gtk::ALIGN_START);
  _error->set_margin_top(8);
  _error->set_line_wrap(true);
  _error->get_style_context()->add_class("field-error");
  column->pack_start(*_error, Gtk::PACK_SHRINK);
  _send = Gtk::manage(new Gtk::Button());
  auto* sendInner = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  // The icon and the loader can be chosen once per build, because a change of the sending state
  // makes the page again.
  if (sending)
    sendInner->pack_start(*Gtk::manage(new PelsotLoader(24, ActiveTheme::scheme().primary)), Gtk::PACK_SHRINK);
  else
    sendInner->pack_start(*Gtk::manage(new PelsotIcon(PelsotPose::send, 28)), Gtk::PACK_SHRINK);
  sendInner->pack_start(*Gtk::manage(new Gtk::Label(tr("Poser la roue"))), Gtk::PACK_SHRINK);
  sendInner->set_halign(Gtk::ALIGN_CENTER);
  _send->add(*sendInner);
  _send->get_style_context()->add_class("filled");
  _send->set_margin_top(16);
  _send->set_sensitive(!sending);
  _send->signal_clicked().connect([this] { start(sendWheel(), "roue.poser"); });
  column->pack_start(*_send, Gtk::PACK_SHRINK);

  // show_all also shows the error label, so its visibility has to be set afterwards, or an empty
  // label would take up room.
  page->show_all();
  _error->set_visible(_model.error().has_value());
  _building = false;
  return page;
}

// Closes the page only after a successful send. On false there is nothing left to do: where the
// model refused the form or the post failed, it has already set its error and notified the
// listener.
kit::Task<void> WheelCreateScreen::sendWheel() {
  const bool sent = co_await _model.send();
  // Closed meanwhile, the screen ended this step at the wait.
  if (sent)
    if (auto* nav = navigator()) nav->pop();
}

}  // namespace brelo::wheel
