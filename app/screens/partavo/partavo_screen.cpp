/*
 * Shows one group on two tabs, its expenses and its balances, and opens the editor to add or
 * change an expense. Versions reach `_model` by the fetch in `load()`, by live events and from the
 * room's timeline, and are merged there by event id. A change in the model schedules a rebuild,
 * and `build()` makes the widgets anew from the model. A saved expense is sent without being put
 * in the model by `edit()`; it shows once it comes back as an event.
 */
#include "screens/partavo/partavo_screen.h"

#include <algorithm>
#include <cstdlib>

#include "kit/navigator.h"
#include "l10n/tr.h"
#include "matrix/client.h"
#include "matrix/room.h"
#include "screens/partavo/expense_edit_screen.h"
#include "screens/partavo/partavo_style.h"
#include "services/matrix_ops/matrix_ops.h"
#include "services/tools/tool_events.h"
#include "services/tools/tool_room_ops.h"
#include "views/pelsot_icon.h"
#include "views/pelsot_loader.h"

namespace brelo::partavo {

namespace {

// The text is taken literally, not as markup, so a title or name holding "<" or "&" shows as
// typed. The attributes have no range and so cover the whole text. The label is managed: the
// container it is packed in owns it.
Gtk::Label* label(const std::string& text, bool bold = false, double scale = 1.0, const char* style = nullptr) {
  auto* l = Gtk::manage(new Gtk::Label(text));
  l->set_xalign(0);
  Pango::AttrList attrs;
  if (bold) {
    auto a = Pango::Attribute::create_attr_weight(Pango::WEIGHT_BOLD);
    attrs.insert(a);
  }
  if (scale != 1.0) {
    auto a = Pango::Attribute::create_attr_scale(scale);
    attrs.insert(a);
  }
  l->set_attributes(attrs);
  if (style) l->get_style_context()->add_class(style);
  return l;
}

// A bar filled to `fraction` in the colour of `style`.
class BalanceBar : public Gtk::DrawingArea {
 public:
  BalanceBar(double fraction, bool owed) : _fraction(std::clamp(fraction, 0.0, 1.0)), _owed(owed) {
    // A width of -1 sets no minimum, so the row decides the width; only the height of 8 is asked
    // for.
    set_size_request(-1, 8);
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double w = get_allocated_width(), h = get_allocated_height();
    Gdk::RGBA c;
    // The owed colour is fixed. The other is the theme's `error` colour, with a fixed red when the
    // theme defines none.
    if (_owed) c.set("#3E9A84");
    else if (!get_style_context()->lookup_color("error", c)) c.set("#B3261E");
    // A pale track over the full width comes first, then the solid part on top: at a width of 200
    // and a fraction of 0.25, the solid part is 50 wide. A fraction of 0 leaves only the track.
    cr->set_source_rgba(c.get_red(), c.get_green(), c.get_blue(), 0.15);
    cr->rectangle(0, 0, w, h);
    cr->fill();
    cr->set_source_rgba(c.get_red(), c.get_green(), c.get_blue(), 1.0);
    cr->rectangle(0, 0, w * _fraction, h);
    cr->fill();
    return true;
  }

 private:
  double _fraction;
  bool _owed;
};

}  // namespace

PartavoScreen::PartavoScreen(matrix::Client& client, matrix::Event root, tools::Partavo group)
    : _client(client), _model(std::move(root), std::move(group), ops::ownUserId(client).value_or("")) {
  installPartavoStyle();
  set_name("brelo-partavo");
  // Connected before the first look at the timeline, so what that look stores also goes through
  // the usual rebuild path.
  _listen = _model.addListener([this] { scheduleRebuild(); });
  // Versions sent by anyone while the page is open, our own echoes included.
  const std::string roomId = _model.root().roomId(), rootId = _model.root().eventId();
  // A room carries other messages and may hold several groups, so room, event type and the group's
  // root id must all match. The two ids are captured as copies.
  _live = _client.timelineEvents.listen([this, roomId, rootId](const matrix::Event& e) {
    if (e.roomId() == roomId && e.type() == tools::kExpenseType && e.relationTargetView() == rootId) _model.store(e);
  });
  // In an encrypted room a version arrives sealed and is opened later in the timeline: what the
  // timeline then holds of the group is taken too (by event id, so nothing counts twice).
  _changed = _client.timelineChanged.listen([this, roomId](const std::string& room) {
    if (room == roomId) takeFromTimeline();
  });
  // The timeline is read before the first build: versions already known there show at once, and
  // the loader appears only when there are none. The fetch then brings in the rest.
  takeFromTimeline();
  rebuild();
  start(load(), "partavo.charger");
}

PartavoScreen::~PartavoScreen() = default;

void PartavoScreen::takeFromTimeline() {
  const matrix::Room* r = _client.room(_model.root().roomId());
  // The client may not have the room; the page then relies on the fetch and the live events.
  if (!r) return;
  // This runs at each change of the room's timeline, most of which may have nothing to do with the
  // group. The `holds()` test stops known versions from being stored again, which would notify and
  // rebuild the page for nothing.
  for (const auto& e : ops::relatedEvents(_model.root(), r->timeline(), tools::kReference))
    if (e.type() == tools::kExpenseType && !_model.holds(e)) _model.store(e);
}

// Used for the first load, the retry button and the pull from the top. `attempt` hands a failure
// back as a value, so both outcomes end the loading state.
kit::Task<void> PartavoScreen::load() {
  _model.startLoad();
  auto fetched = co_await kit::attempt(tools::fetchExpenseEvents(_client, _model.root()));
  if (fetched) _model.loaded(*fetched);
  else _model.loadFailed(tools::failureText(fetched.failure()));
}

// The expense is taken by value because the coroutine waits while the editor is open, and a
// rebuild in that time destroys the row button whose handler held it.
kit::Task<void> PartavoScreen::edit(std::optional<tools::Expense> expense) {
  kit::Navigator* nav = navigator();
  if (!nav) co_return;
  // Worked out before `expense` is moved into the editor below. A new expense may always be
  // edited; for an existing one the editor still opens, with `may` telling it whether changes are
  // allowed.
  const bool may = !expense || _model.canEdit(*expense);
  auto result = co_await nav->push<tools::Expense>(
      std::make_unique<ExpenseEditScreen>(_model.group(), std::move(expense), _model.myParticipant(), may));
  // Nothing came back from the editor, so there is nothing to send.
  if (!result) co_return;
  // The version shows through the live events: first the echo, then the sent event.
  auto sent = co_await kit::attempt(tools::unowned(tools::sendExpense(_client, _model.root(), std::move(*result))));
  // The navigator is asked for again because sending takes time and the pointer fetched at the
  // start may no longer apply; without one the message is dropped.
  if (!sent)
    if (kit::Navigator* n = navigator())
      n->showSnack(tr("Dépense non envoyée : {e}", {{"e", tools::failureText(sent.failure())}}));
}

std::unique_ptr<Gtk::Widget> PartavoScreen::build() {
  // These point to widgets of the previous build, which this one replaces. The branches below fill
  // only some of them, so a pointer not reset would outlive its widget.
  _expenseRows.clear();
  _balanceAmounts.clear();
  _transferLines.clear();
  _total = nullptr;
  _square = nullptr;
  _retry = nullptr;
  _tabs = nullptr;
  const int wanted = _tab;  // the tab shown stays across builds

  auto overlay = std::make_unique<Gtk::Overlay>();
  auto* page = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  overlay->add(*page);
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
  auto* title = Gtk::manage(new Gtk::Label(tools::validText(_model.group().title)));
  title->get_style_context()->add_class("title-large");
  title->set_ellipsize(Pango::ELLIPSIZE_END);
  bar->pack_start(*title, Gtk::PACK_SHRINK);
  page->pack_start(*bar, Gtk::PACK_SHRINK);

  // The loader and the error page appear only while no version is stored. During a reload, or
  // after one that failed, the list already known stays visible.
  if (_model.loading() && _model.eventCount() == 0) {
    page->pack_start(*Gtk::manage(new CenteredPelsotLoader(Glib::ustring(tr("Calcul des comptes…")))), true, true);
  } else if (_model.error() && _model.eventCount() == 0) {
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12));
    box->set_valign(Gtk::ALIGN_CENTER);
    box->set_halign(Gtk::ALIGN_CENTER);
    auto* text = label(*_model.error());
    text->set_line_wrap(true);
    text->set_justify(Gtk::JUSTIFY_CENTER);
    text->set_max_width_chars(40);
    box->pack_start(*text, false, false);
    _retry = Gtk::manage(new Gtk::Button(tr("Réessayer")));
    // `load()` clears the error first, so the page goes back to the loader.
    _retry->signal_clicked().connect([this] { start(load(), "partavo.charger"); });
    _retry->set_halign(Gtk::ALIGN_CENTER);
    box->pack_start(*_retry, false, false);
    page->pack_start(*box, true, true);
  } else {
    // Reached also when loading ended with no versions at all; the first tab then shows its empty
    // message.
    const auto expenses = _model.expenses();
    _tabs = Gtk::manage(new Gtk::Notebook());
    // `release()` gives up the unique pointer and `manage` leaves the page to the notebook, so it
    // has a single owner.
    _tabs->append_page(*Gtk::manage(expensesPage(expenses).release()), tr("Dépenses"));
    _tabs->append_page(*Gtk::manage(balancesPage().release()), tr("Équilibres"));
    page->pack_start(*_tabs, true, true);
  }

  _add = Gtk::manage(new Gtk::Button());
  auto* inner = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  inner->pack_start(*Gtk::manage(new Gtk::Image("list-add-symbolic", Gtk::ICON_SIZE_BUTTON)), false, false);
  inner->pack_start(*Gtk::manage(new Gtk::Label(tr("Dépense"))), false, false);
  _add->add(*inner);
  _add->get_style_context()->add_class("filled");
  _add->set_halign(Gtk::ALIGN_END);
  _add->set_valign(Gtk::ALIGN_END);
  _add->set_margin_end(16);
  _add->set_margin_bottom(16);
  _add->signal_clicked().connect([this] { start(edit(std::nullopt), "partavo.depense"); });
  // The button lies over the page in each state, so an expense can be added even while loading or
  // after a failure.
  overlay->add_overlay(*_add);
  overlay->show_all();
  if (_tabs) {
    // Done after `show_all()`, as a notebook does not switch to a page that is still hidden. The
    // handler is connected last, so the switches made while building do not overwrite `_tab`.
    _tabs->set_current_page(wanted);
    _tabs->signal_switch_page().connect([this](Gtk::Widget*, guint n) { _tab = static_cast<int>(n); });
  }
  return overlay;
}

std::unique_ptr<Gtk::Widget> PartavoScreen::expensesPage(const std::vector<tools::Expense>& expenses) {
  const std::string& main = _model.group().currency;
  auto scroller = std::make_unique<Gtk::ScrolledWindow>();
  // With no horizontal scrolling the rows must fit the width, which is what makes long titles end
  // in an ellipsis.
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  // Pulling the list down past its top reloads it.
  scroller->signal_edge_overshot().connect([this](Gtk::PositionType edge) {
    // The signal can fire several times in one pull; `startLoad()` raises the flag, and further
    // ones are ignored until the load ends.
    if (edge == Gtk::POS_TOP && !_model.loading()) start(load(), "partavo.charger");
  });
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
  column->set_border_width(12);
  auto* totalRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  totalRow->pack_start(*label(tr("Total des dépenses")), true, true);
  // The sum is in the main currency, whatever currency each expense was paid in.
  _total = label(tools::formatCents(_model.total(), main), true);
  totalRow->pack_start(*_total, false, false);
  column->pack_start(*totalRow, false, false);
  column->pack_start(*Gtk::manage(new Gtk::Separator()), false, false);
  if (expenses.empty()) {
    auto* empty = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
    empty->set_margin_top(32);
    empty->pack_start(*Gtk::manage(new PelsotIcon(PelsotPose::standing, 72)), false, false);
    auto* text = label(tr("Aucune dépense pour l’instant.\nTouche « Dépense » pour en ajouter une."));
    text->set_justify(Gtk::JUSTIFY_CENTER);
    // Both settings are needed: `justify` centres the two lines against each other, `xalign`
    // centres the block in its space.
    text->set_xalign(0.5);
    empty->pack_start(*text, false, false);
    column->pack_start(*empty, false, false);
  }
  for (const auto& e : expenses) {
    auto* button = Gtk::manage(new Gtk::Button());
    button->get_style_context()->add_class("text");
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
    auto* badge = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
    badge->get_style_context()->add_class("date-badge");
    badge->set_valign(Gtk::ALIGN_CENTER);
    const auto day = e.day();
    auto* dayLabel = label(std::to_string(static_cast<unsigned>(day.day())), false, 0.8);
    dayLabel->set_xalign(0.5);
    auto* monthLabel = label(shortMonth(static_cast<unsigned>(day.month())), false, 0.8);
    monthLabel->set_xalign(0.5);
    badge->pack_start(*dayLabel, true, true);
    badge->pack_start(*monthLabel, true, true);
    row->pack_start(*badge, false, false);
    auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
    auto* title = label(tools::validText(e.title));
    title->set_ellipsize(Pango::ELLIPSIZE_END);
    texts->pack_start(*title, false, false);
    texts->pack_start(*label(tr("Payé par {v0}", {{"v0", _model.who(e.payer)}}), false, 0.85, "on-surface-variant"), false,
                      false);
    row->pack_start(*texts, true, true);
    auto* amounts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
    auto* own = label(tools::formatMoney(e.amount, e.currency), true);
    own->set_xalign(1);
    amounts->pack_start(*own, false, false);
    // The second amount appears only for an expense in another currency; otherwise it would repeat
    // the first.
    if (e.currency != main) {
      auto* converted = label(tools::formatMoney(e.value(), main), false, 0.8, "on-surface-variant");
      converted->set_xalign(1);
      amounts->pack_start(*converted, false, false);
    }
    row->pack_start(*amounts, false, false);
    button->add(*row);
    // The handler holds its own copy of `e`, because the list belongs to `build()` and is gone by
    // the time of the click.
    button->signal_clicked().connect([this, e] { start(edit(e), "partavo.depense"); });
    column->pack_start(*button, false, false);
    _expenseRows.push_back(button);
  }
  scroller->add(*column);
  return scroller;
}

std::unique_ptr<Gtk::Widget> PartavoScreen::balancesPage() {
  const std::string& main = _model.group().currency;
  // Bars, amounts and transfers all use this one table, so the two halves of the page cannot
  // disagree.
  const tools::Balances table = _model.balances();
  tools::Cents largest = 0;
  // The largest balance, sign ignored, sets the scale: with 30, -20 and -10 the bars fill to 1,
  // about 0.67 and about 0.33.
  for (const auto& entry : table) largest = std::max(largest, entry.cents < 0 ? -entry.cents : entry.cents);
  auto scroller = std::make_unique<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
  column->set_border_width(12);
  // Rows follow the group's participants, so their order is that of the group and not that of the
  // table.
  for (const auto& p : _model.group().participants) {
    const tools::Cents cents = tools::balanceOf(table, p.id);
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    auto* name = label(_model.who(p.id), true);
    name->set_ellipsize(Pango::ELLIPSIZE_END);
    name->set_width_chars(10);
    name->set_max_width_chars(14);
    row->pack_start(*name, false, false);
    // When all balances are 0 there is no scale, and dividing would give 0/0; the bars are then
    // left empty.
    const double fraction = largest == 0 ? 0.0 : static_cast<double>(cents < 0 ? -cents : cents) / static_cast<double>(largest);
    // A balance of exactly 0 counts on the owed side, for the bar as for the amount's style below.
    auto* bar = Gtk::manage(new BalanceBar(fraction, cents >= 0));
    bar->set_valign(Gtk::ALIGN_CENTER);
    row->pack_start(*bar, true, true);
    auto* amount = label(tools::formatCents(cents, main), true, 1.0, cents >= 0 ? "owed-text" : "error-text");
    amount->set_xalign(1);
    row->pack_start(*amount, false, false);
    column->pack_start(*row, false, false);
    _balanceAmounts.push_back(amount);
  }
  column->pack_start(*Gtk::manage(new Gtk::Separator()), false, false);
  column->pack_start(*label(tr("Pour équilibrer"), false, 1.0, "title-small"), false, false);
  const auto transfers = tools::settle(table);
  // No transfer to make means everybody is even; the loop below then adds nothing.
  if (transfers.empty()) {
    _square = label(tr("Tout le monde est quitte. 🕊️"));
    column->pack_start(*_square, false, false);
  }
  for (const auto& t : transfers) {
    auto* card = Gtk::manage(new Gtk::Frame());
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    row->set_border_width(10);
    row->pack_start(*Gtk::manage(new Gtk::Image("go-next-symbolic", Gtk::ICON_SIZE_BUTTON)), false, false);
    auto* who = label(_model.who(t.from) + " → " + _model.who(t.to));
    row->pack_start(*who, true, true);
    auto* amount = label(tools::formatCents(t.cents, main), true);
    row->pack_start(*amount, false, false);
    card->add(*row);
    column->pack_start(*card, false, false);
    // Two labels are pushed per transfer, so transfer `i` has its names at `2 * i` and its amount
    // at `2 * i + 1`.
    _transferLines.push_back(who);
    _transferLines.push_back(amount);
  }
  scroller->add(*column);
  return scroller;
}

}  // namespace brelo::partavo
