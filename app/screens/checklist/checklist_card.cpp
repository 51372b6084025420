/*
 * Draws a checklist message as a card and turns taps, long presses and typed lines into events
 * sent to the room. Timeline signals go through `schedule`, which reads `_state` anew, then
 * `refresh` and `build`; a change in the model goes straight to `build`. Each build replaces all
 * child widgets, so focus, typed text and the press in progress are kept in the card. The model is
 * shared through a table of weak references, so a card made again for the same event can take over
 * the former one's model.
 */
#include "screens/checklist/checklist_card.h"

#include <map>
#include <memory>

#include "kit/main_loop.h"
#include "kit/navigator.h"
#include "kit/widget_tree.h"
#include "l10n/tr.h"
#include "matrix/client.h"
#include "matrix/room.h"
#include "services/matrix_ops/matrix_ops.h"
#include "services/tools/tool_events.h"
#include "services/tools/tool_room_ops.h"

namespace brelo::checklist {

namespace {

constexpr int kCardWidth = 260;
constexpr int kLineMaxLength = 120;

Gtk::Label* cardLabel(const std::string& text, bool bold = false, double scale = 1.0, bool muted = false,
                      bool struck = false) {
  auto* l = Gtk::manage(new Gtk::Label(text));
  l->set_xalign(0);
  l->set_line_wrap(true);
  l->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  l->set_max_width_chars(30);
  Pango::AttrList attrs;
  if (bold) {
    auto a = Pango::Attribute::create_attr_weight(Pango::WEIGHT_BOLD);
    attrs.insert(a);
  }
  if (scale != 1.0) {
    auto a = Pango::Attribute::create_attr_scale(scale);
    attrs.insert(a);
  }
  if (struck) {
    auto a = Pango::Attribute::create_attr_strikethrough(true);
    attrs.insert(a);
  }
  l->set_attributes(attrs);
  if (muted) l->set_opacity(0.7);
  return l;
}

Gtk::Image* icon(const char* name, int size, bool muted) {
  auto* i = Gtk::manage(new Gtk::Image(name, Gtk::ICON_SIZE_BUTTON));
  i->set_pixel_size(size);
  if (muted) i->set_opacity(0.7);
  return i;
}

// The models of the checklists whose cards exist (or existed a turn ago), by user, room and event.
std::shared_ptr<ChecklistCardModel> modelFor(const matrix::Event& event, const tools::Checklist& list,
                                             const std::string& me) {
  static std::map<std::string, std::weak_ptr<ChecklistCardModel>> models;
  // The table holds weak pointers, so it keeps no model alive; dead entries are cleared at each
  // call.
  std::erase_if(models, [](const auto& entry) { return entry.second.expired(); });
  const std::string key = me + "\n" + event.roomId() + "\n" + event.eventId();
  // `models[key]` makes an empty entry for a new key: `lock` then gives null and the entry is
  // filled below. When a model is found here, `list` is not used.
  if (auto kept = models[key].lock()) return kept;
  auto made = std::make_shared<ChecklistCardModel>(list, event.sender(), me);
  models[key] = made;
  return made;
}

}  // namespace

ChecklistCard::ChecklistCard(matrix::Client& client, matrix::Event event, tools::Checklist checklist)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4),
      _client(client),
      _event(std::move(event)),
      _model(modelFor(_event, checklist, ops::ownUserId(client).value_or(""))) {
  get_style_context()->add_class("checklist-card");
  set_size_request(kCardWidth, -1);
  const std::string roomId = _event.roomId(), eventId = _event.eventId();
  _added = _client.timelineEvents.listen([this, roomId, eventId](const matrix::Event& e) {
    if (e.roomId() == roomId && e.relationTargetView() == eventId) schedule();
  });
  _changed = _client.timelineChanged.listen([this, roomId](const std::string& room) {
    if (room == roomId) schedule();
  });
  // A model change leaves the timeline as it was, so the card is built from the `_state` it
  // already has.
  _listen = _model->addListener([this] {
    if (auto failure = _model->takeFailure())
      if (kit::Navigator* nav = kit::Navigator::of(*this)) nav->showSnack(*failure);
    build();
  });
  const matrix::Room* room = _client.room(_event.roomId());
  // Without the room, the card starts from the items in the message itself.
  _state = room ? tools::checklistStateIn(room->timeline(), _event, _model->checklist())
                : tools::ChecklistState{_model->checklist().items, {}};
  refresh();
}

ChecklistCard::~ChecklistCard() {
  // The idle and the hold timer capture the card and belong to the main loop, so they are cut
  // before it goes.
  _pending.disconnect();
  _hold.disconnect();
  // The model waits a turn, for the card made again in this list's place to take it over.
  kit::postToMain([kept = _model] {});
  _scope.end();
}

void ChecklistCard::schedule() {
  // Ten events in one sync lead to one rebuild: while the idle is connected, further calls return.
  // The state is read when it runs, so it covers them all.
  if (_pending.connected()) return;
  _pending = Glib::signal_idle().connect([this] {
    const matrix::Room* room = _client.room(_event.roomId());
    if (room) _state = tools::checklistStateIn(room->timeline(), _event, _model->checklist());
    refresh();
    return false;
  });
}

void ChecklistCard::refresh() {
  _model->reconcile(_state);
  build();
}

void ChecklistCard::build() {
  const std::string roomId = _event.roomId();
  ChecklistCardLook look =
      _model->look(_state, [this, &roomId](const std::string& id) { return ops::userName(_client, roomId, id); });
  const bool fieldHadFocus = _field && _field->has_focus();
  // Read before the rows are taken out: a sync may rebuild the card in the middle of typing.
  if (_field) _fieldText = _field->get_text();
  _look = std::move(look);
  // The old rows may hold the widget whose handler asked for this build: they are destroyed on
  // the next turn, not under that handler's feet.
  for (Gtk::Widget* child : get_children()) {
    remove(*child);
    kit::postToMain([child] { delete child; });
  }
  // These point into the rows just removed. `_field` stays null unless the adding row is made
  // below, and other code tests for that.
  _lineRows.clear();
  _add = nullptr;
  _field = nullptr;
  const bool can = _look.canCheck;

  auto* header = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  header->pack_start(*icon("view-list-bullet-symbolic", 20, false), false, false);
  header->pack_start(*cardLabel(_look.label, true), true, true);
  auto* count = cardLabel(_look.count, false, 0.85, true);
  header->pack_start(*count, false, false);
  pack_start(*header, false, false);

  for (const auto& line : _look.lines) {
    auto* tap = Gtk::manage(new Gtk::EventBox());
    tap->add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
    row->pack_start(*icon(line.ticked ? "checkbox-checked-symbolic" : "checkbox-symbolic", 22, !can), false, false);
    auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
    texts->pack_start(*cardLabel(line.text, false, 1.0, line.ticked, line.ticked), false, false);
    if (line.tickedBy) texts->pack_start(*cardLabel(*line.tickedBy, false, 0.8, true), false, false);
    row->pack_start(*texts, true, true);
    tap->add(*row);
    if (can) {
      const std::string id = line.id, text = line.text;
      // A tap ticks; a press held half a second (or a right click) asks to remove the line. The
      // hold is timed by the card, not the row: the row may be made again meanwhile. The mark
      // keeps the bubble's own long press (the missive's actions) off the line.
      tap->set_data(kit::kOwnLongPress, tap);
      tap->signal_button_press_event().connect([this, id, text](GdkEventButton* e) {
        // GTK sends an extra double-press event after the second plain press; that one has already
        // started its hold, so the extra is swallowed.
        if (e->type != GDK_BUTTON_PRESS) return true;
        _hold.disconnect();
        if (e->button == 3) {
          _scope.spawn(confirmRemove(id, text), "liste.retirer");
          return true;
        }
        if (e->button != 1) return false;
        // The line's ID, not its widget, links press and release, so a row made again in between
        // still matches.
        _pressed = id;
        _hold = Glib::signal_timeout().connect(
            [this, id, text] {
              _pressed.clear();
              _scope.spawn(confirmRemove(id, text), "liste.retirer");
              return false;
            },
            500);
        return true;
      });
      tap->signal_button_release_event().connect([this, id](GdkEventButton* e) {
        // A release after 200 ms finds the hold running and ticks; after 700 ms the hold has fired
        // and cleared `_pressed`, so nothing is ticked.
        if (e->button != 1 || _pressed != id || !_hold.connected()) return true;
        _hold.disconnect();
        _pressed.clear();
        // Both arguments are worked out before `sendTick` runs, so the model and the event carry
        // the same new value: a ticked line sends false.
        _model->sendTick(id, !_model->ticked(_state, id), tools::sendCheck(_client, _event, id, !_model->ticked(_state, id)));
        return true;
      });
    }
    pack_start(*tap, false, false);
    _lineRows.push_back(tap);
  }
  // Pending lines get no handlers and no place in `_lineRows`, so they can be neither ticked nor
  // removed here.
  for (const auto& text : _look.pending) {
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
    row->pack_start(*icon("checkbox-symbolic", 22, true), false, false);
    row->pack_start(*cardLabel(text, false, 1.0, true), true, true);
    pack_start(*row, false, false);
  }
  if (_look.adding) {
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
    row->pack_start(*icon("checkbox-symbolic", 22, true), false, false);
    _field = Gtk::manage(new Gtk::Entry());
    _field->set_has_frame(false);
    _field->set_max_length(kLineMaxLength);
    _field->set_placeholder_text(tr("Nouvelle ligne, Entrée pour la suivante"));
    _field->set_input_hints(Gtk::INPUT_HINT_UPPERCASE_SENTENCES);
    _field->set_text(_fieldText);
    _field->signal_activate().connect([this] { submit(_field->get_text()); });
    // Leaving the field while it is blank closes it.
    _field->signal_focus_out_event().connect([this](GdkEventFocus*) {
      // `setAdding` can rebuild the card, which must not happen inside the field's own event,
      // hence the idle. It holds the model, not the card, which may be gone by then.
      if (_field && tools::trimWhite(std::string(_field->get_text())).empty())
        Glib::signal_idle().connect_once([model = _model] { model->setAdding(false); });
      return false;
    });
    row->pack_start(*_field, true, true);
    pack_start(*row, false, false);
  } else if (_look.addButton) {
    _add = Gtk::manage(new Gtk::Button());
    auto* inner = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
    inner->pack_start(*icon("list-add-symbolic", 18, false), false, false);
    inner->pack_start(*Gtk::manage(new Gtk::Label(tr("Ajouter une ligne"))), false, false);
    _add->add(*inner);
    _add->get_style_context()->add_class("text");
    _add->set_halign(Gtk::ALIGN_START);
    _add->signal_clicked().connect([this] {
      // Set before `setAdding`, whose change reaches `build` through the listener: the field then
      // opens empty and takes the focus.
      _fieldText.clear();
      _focusField = true;
      _model->setAdding(true);
    });
    pack_start(*_add, false, false);
  }
  if (_look.rule) pack_start(*cardLabel(*_look.rule, false, 0.8, true), false, false);
  show_all();
  // Grabbing the focus selects the whole text, and the next key would replace it; position -1 puts
  // the cursor at the end instead.
  if (_field && (_focusField || fieldHadFocus)) {
    _focusField = false;
    _field->grab_focus();
    _field->set_position(-1);
  }
}

// The texts are taken by value because the coroutine goes on after the caller's strings are gone.
kit::Task<void> ChecklistCard::confirmRemove(std::string id, std::string text) {
  kit::Navigator* nav = kit::Navigator::of(*this);
  if (!nav) co_return;
  auto sheet = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  sheet->set_border_width(12);
  auto* row = Gtk::manage(new Gtk::Button());
  row->set_name("brelo-checklist-remove");
  auto* inner = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12));
  inner->pack_start(*Gtk::manage(new Gtk::Image("user-trash-symbolic", Gtk::ICON_SIZE_BUTTON)), false, false);
  inner->pack_start(*Gtk::manage(new Gtk::Label(tr("Retirer « {text} »", {{"text", text}}))), false, false);
  row->add(*inner);
  row->get_style_context()->add_class("text");
  row->signal_clicked().connect([nav] { nav->pop(std::string("remove")); });
  sheet->pack_start(*row, false, false);
  sheet->show_all();
  // Only the button pops with a value; a sheet closed another way gives no answer, and the line
  // stays.
  auto answer = co_await nav->showSheet<std::string>(std::move(sheet), kit::ModalOptions{true, true});
  if (!answer) co_return;
  _model->sendRemoval(id, tools::removeChecklistItem(_client, _event, id));
}

void ChecklistCard::submit(const std::string& text) {
  auto line = _model->adding(text);
  if (!line) return;
  // Both copies are cleared before sending: `build` reads the field back into `_fieldText`, so a
  // rebuild would otherwise bring the sent line back.
  _fieldText.clear();
  if (_field) _field->set_text("");
  _focusField = true;
  _model->sendAddition(*line, tools::addChecklistItem(_client, _event, *line));
}

}  // namespace brelo::checklist
