/*
 * Builds the form for a new group and sends the group to the room. The model holds the choices and
 * the sending state, and its notifications normally rebuild the whole page, so `build()` must
 * restore everything from the model and from `_extraText`, the unfinished name kept by the screen.
 * `_building` silences handlers while widgets are filled and also mutes the listener while the
 * title is typed. Sending goes through the callback handed to the model, and the page closes only
 * when `send()` reports success.
 */
#include "screens/partavo/partavo_create_screen.h"

#include "kit/navigator.h"
#include "l10n/tr.h"
#include "matrix/client.h"
#include "matrix/room.h"
#include "services/matrix_ops/matrix_ops.h"
#include "services/tools/tool_room_ops.h"
#include "theme/pelsot_theme.h"
#include "views/pelsot_icon.h"
#include "views/pelsot_loader.h"

namespace brelo::partavo {

namespace {

Gtk::Label* leftLabel(const std::string& text, const char* style = nullptr) {
  auto* l = Gtk::manage(new Gtk::Label(text));
  l->set_halign(Gtk::ALIGN_START);
  l->set_xalign(0);
  l->set_line_wrap(true);
  if (style) l->get_style_context()->add_class(style);
  return l;
}

// The joined members as the client knows them, in the room's order of members.
std::vector<RoomMember> joinedMembers(const matrix::Client& client, const std::string& roomId) {
  std::vector<RoomMember> out;
  for (auto& m : ops::joinedMembers(client, roomId)) out.push_back({std::move(m.userId), std::move(m.name)});
  return out;
}

}  // namespace

// The callback copies `_roomId` and not the parameter, which has already been moved from, so that
// member must be declared before `_model`. The client is held by reference and has to outlive the
// screen.
PartavoCreateScreen::PartavoCreateScreen(matrix::Client& client, std::string roomId)
    : _client(client),
      _roomId(std::move(roomId)),
      _model(
          [&client, room = _roomId](tools::Partavo group) -> kit::Task<void> {
            co_await tools::unowned(tools::sendPartavo(client, room, std::move(group)));
          },
          ops::ownUserId(client).value_or("")) {
  set_name("brelo-partavo-create");
  _listen = _model.addListener([this] {
    if (!_building) scheduleRebuild();
  });
  // The room's joined members as the client holds them; the list stays loading while it has
  // none (a room not synced yet).
  if (auto members = joinedMembers(_client, _roomId); !members.empty()) _model.setMembers(std::move(members));
  // The members are set before this first build, so a room already known shows its rows at once
  // instead of the loader.
  rebuild();
  signal_map().connect([this] {
    if (_title) _title->grab_focus();
  });
}

std::unique_ptr<Gtk::Widget> PartavoCreateScreen::build() {
  _building = true;
  _memberRows.clear();
  const bool sending = _model.sending();
  // Focus is read from the previous page's entries, so this must happen before `_title` and
  // `_extra` are pointed at new ones. Both are null on the first build.
  const bool titleFocused = _title && _title->has_focus();
  const bool extraFocused = _extra && _extra->has_focus();

  auto page = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  auto* bar = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  bar->set_border_width(8);
  auto* back = Gtk::manage(new Gtk::Button());
  back->set_image_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON);
  back->set_tooltip_text(tr("Retour"));
  back->get_style_context()->add_class("text");
  back->signal_clicked().connect([this] {
    if (auto* nav = navigator()) nav->maybePop();
  });
  bar->pack_start(*back, Gtk::PACK_SHRINK);
  auto* title = Gtk::manage(new Gtk::Label(tr("Nouveau partavo")));
  title->get_style_context()->add_class("title-large");
  bar->pack_start(*title, Gtk::PACK_SHRINK);
  page->pack_start(*bar, Gtk::PACK_SHRINK);

  auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  page->pack_start(*scroller, Gtk::PACK_EXPAND_WIDGET);
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
  column->set_border_width(16);
  scroller->add(*column);

  column->pack_start(*leftLabel(tr("Nom du partavo"), "field-label"), Gtk::PACK_SHRINK);
  _title = Gtk::manage(new Gtk::Entry());
  _title->set_text(_model.title());
  _title->set_placeholder_text(tr("Week-end à Deauville"));
  _title->set_input_hints(Gtk::INPUT_HINT_UPPERCASE_SENTENCES);
  _title->set_sensitive(!sending);
  _title->signal_changed().connect([this] {
    if (_building) return;
    // With the flag up the listener skips its rebuild, which would otherwise replace the entry
    // under the caret at each key.
    _building = true;  // typing changes nothing else on the page
    _model.setTitle(_title->get_text());
    _building = false;
  });
  column->pack_start(*_title, Gtk::PACK_SHRINK);

  column->pack_start(*leftLabel(tr("Devise principale"), "field-label"), Gtk::PACK_SHRINK);
  _currency = Gtk::manage(new Gtk::ComboBoxText());
  for (const auto& c : tools::currencies()) _currency->append(c.code, std::string(c.code) + " (" + c.symbol + ")");
  _currency->set_active_id(_model.currency());
  _currency->set_sensitive(!sending);
  _currency->signal_changed().connect([this] {
    if (!_building) _model.setCurrency(_currency->get_active_id());
  });
  column->pack_start(*_currency, Gtk::PACK_SHRINK);

  auto* heading = leftLabel(tr("Participants"), "title-small");
  heading->set_margin_top(12);
  column->pack_start(*heading, Gtk::PACK_SHRINK);
  // An empty list is taken as not loaded yet, so the loader stays until a notification brings
  // members and a rebuild.
  if (_model.members().empty()) {
    auto* loader = Gtk::manage(new PelsotLoader(32));
    loader->set_halign(Gtk::ALIGN_START);
    column->pack_start(*loader, Gtk::PACK_SHRINK);
  }
  for (const auto& member : _model.members()) {
    auto* check = Gtk::manage(new Gtk::CheckButton(_model.memberLabel(member)));
    check->set_active(_model.isSelected(member.userId));
    check->set_sensitive(!sending);
    // The handler outlives the loop, so it keeps a copy of the id and not a reference into the
    // model's list.
    const std::string id = member.userId;
    check->signal_toggled().connect([this, check, id] {
      if (!_building) _model.setSelected(id, check->get_active());
    });
    column->pack_start(*check, Gtk::PACK_SHRINK);
    _memberRows.push_back(check);
  }
  if (!_model.extras().empty()) {
    auto* chips = Gtk::manage(new Gtk::FlowBox());
    chips->set_selection_mode(Gtk::SELECTION_NONE);
    for (const auto& name : _model.extras()) {
      auto* chip = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 2));
      chip->get_style_context()->add_class("chip");
      chip->pack_start(*Gtk::manage(new Gtk::Label(name)), false, false);
      auto* del = Gtk::manage(new Gtk::Button());
      del->set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_MENU);
      del->get_style_context()->add_class("text");
      del->set_tooltip_text(tr("Retirer"));
      // The name is captured by value because removing it changes the very list that the loop
      // variable refers into.
      del->signal_clicked().connect([this, name] { _model.removeExtra(name); });
      chip->pack_start(*del, false, false);
      chips->add(*chip);
    }
    column->pack_start(*chips, Gtk::PACK_SHRINK);
  }
  auto* extraRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
  _extra = Gtk::manage(new Gtk::Entry());
  _extra->set_text(_extraText);
  _extra->set_placeholder_text(tr("Ajouter quelqu’un qui n’est pas ici"));
  _extra->set_input_hints(Gtk::INPUT_HINT_UPPERCASE_WORDS);
  _extra->set_sensitive(!sending);
  // The unfinished name goes into `_extraText` and not into the model, so typing causes no
  // rebuild; when something else does, the new entry is filled from it.
  _extra->signal_changed().connect([this] { _extraText = _extra->get_text(); });
  // Shared by Enter and the button. The model gets the name before it is cleared, and both copies
  // are emptied: the entry for the page on screen, `_extraText` for the next build. The field is
  // emptied whether or not the model took the name.
  auto add = [this] {
    _model.addExtra(_extraText);
    _extraText.clear();
    if (_extra) _extra->set_text("");
  };
  _extra->signal_activate().connect(add);
  extraRow->pack_start(*_extra, true, true);
  _addExtra = Gtk::manage(new Gtk::Button());
  _addExtra->set_image_from_icon_name("contact-new-symbolic", Gtk::ICON_SIZE_BUTTON);
  _addExtra->set_tooltip_text(tr("Ajouter"));
  _addExtra->set_sensitive(!sending);
  _addExtra->signal_clicked().connect(add);
  extraRow->pack_start(*_addExtra, false, false);
  column->pack_start(*extraRow, Gtk::PACK_SHRINK);

  auto* divider = Gtk::manage(new Gtk::Separator());
  divider->set_margin_top(8);
  column->pack_start(*divider, Gtk::PACK_SHRINK);
  auto* switchRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  texts->pack_start(*leftLabel(tr("Tout le monde peut modifier les dépenses")), Gtk::PACK_SHRINK);
  texts->pack_start(*leftLabel(_model.editSubtitle(), "on-surface-variant"), Gtk::PACK_SHRINK);
  switchRow->pack_start(*texts, true, true);
  _switch = Gtk::manage(new Gtk::Switch());
  _switch->set_active(_model.editableByAll());
  _switch->set_valign(Gtk::ALIGN_CENTER);
  // `Gtk::Switch` has no toggled signal, so the handler follows its `active` property. The
  // subtitle above depends on the same setting and is renewed by the rebuild.
  _switch->property_active().signal_changed().connect([this] {
    if (!_building) _model.setEditableByAll(_switch->get_active());
  });
  switchRow->pack_start(*_switch, false, false);
  column->pack_start(*switchRow, Gtk::PACK_SHRINK);

  _error = leftLabel(_model.error().value_or(""), "field-error");
  column->pack_start(*_error, Gtk::PACK_SHRINK);
  _send = Gtk::manage(new Gtk::Button());
  auto* sendInner = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  if (sending)
    sendInner->pack_start(*Gtk::manage(new PelsotLoader(24, ActiveTheme::scheme().primary)), Gtk::PACK_SHRINK);
  else
    sendInner->pack_start(*Gtk::manage(new PelsotIcon(PelsotPose::send, 28)), Gtk::PACK_SHRINK);
  sendInner->pack_start(*Gtk::manage(new Gtk::Label(tr("Ouvrir le partavo"))), Gtk::PACK_SHRINK);
  sendInner->set_halign(Gtk::ALIGN_CENTER);
  _send->add(*sendInner);
  _send->get_style_context()->add_class("filled");
  _send->set_margin_top(12);
  // While a send is running the rebuilt button is inactive, so a second click cannot start another
  // one.
  _send->set_sensitive(!sending);
  _send->signal_clicked().connect([this] { start(sendGroup(), "partavo.ouvrir"); });
  column->pack_start(*_send, Gtk::PACK_SHRINK);

  page->show_all();
  // `show_all()` has just shown every widget, so the error line is hidden again afterwards when
  // there is no error.
  _error->set_visible(_model.error().has_value());
  // The field typed in keeps the keys across a build.
  if (titleFocused) _title->signal_map().connect([field = _title] { field->grab_focus(); });
  if (extraFocused) _extra->signal_map().connect([field = _extra] { field->grab_focus(); });
  _building = false;
  return page;
}

// A send that does not succeed leaves the page open with its input. The navigator is fetched after
// the wait, so it reflects where the page is by then; the pop carries no result.
kit::Task<void> PartavoCreateScreen::sendGroup() {
  const bool sent = co_await _model.send();
  if (sent)
    if (auto* nav = navigator()) nav->pop();
}

}  // namespace brelo::partavo
