/*
 * Draws the form for one expense from the model and feeds edits back into it. Field handlers call
 * model setters; the model's listener then updates the texts in place or, when the page needs
 * different rows, schedules a rebuild, which it decides by comparing `shape()` with the shape last
 * built. `_building` is true while the code itself writes to widgets, so that those writes are not
 * taken for the user's edits. The date and delete dialogs run as coroutines that end by changing
 * the model or by popping the page with a result. Saving pops the page too, with the expense the
 * model returns.
 */
#include "screens/partavo/expense_edit_screen.h"

#include <chrono>
#include <ctime>

#include "kit/navigator.h"
#include "l10n/tr.h"
#include "screens/partavo/partavo_style.h"
#include "services/tools/tool_events.h"
#include "views/choice_dialog.h"

namespace brelo::partavo {

namespace {

using namespace std::chrono;

// The label is managed, so the container it is packed into owns it and callers keep only a plain
// pointer. `halign` places the widget and `xalign` the text inside it, which is why callers that
// want the right edge override both.
Gtk::Label* leftLabel(const std::string& text, const char* style = nullptr) {
  auto* l = Gtk::manage(new Gtk::Label(text));
  l->set_halign(Gtk::ALIGN_START);
  l->set_xalign(0);
  l->set_line_wrap(true);
  if (style) l->get_style_context()->add_class(style);
  return l;
}

// Today in local time.
year_month_day today() {
  // `tm_year` counts from 1900 and `tm_mon` from 0, while chrono wants the real year and months
  // from 1: 9 March 2025 arrives as 125, 2, 9 and leaves as 2025, 3, 9.
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  return year_month_day{year(local.tm_year + 1900), month(static_cast<unsigned>(local.tm_mon + 1)),
                        day(static_cast<unsigned>(local.tm_mday))};
}

std::string vanishText(const std::string& title) {
  return tr("« {title} » disparaîtra des comptes.", {{"title", title}});
}

}  // namespace

ExpenseEditScreen::ExpenseEditScreen(tools::Partavo group, std::optional<tools::Expense> expense,
                                     std::optional<std::string> myParticipant, bool mayEdit)
    : _model(std::move(group), std::move(expense), std::move(myParticipant), mayEdit, today()) {
  installPartavoStyle();
  set_name("brelo-expense-edit");
  // Notifications that come while widgets are being filled are dropped; `build()` ends with
  // `update()`, which reads the model again. Otherwise a change that keeps the shape only
  // refreshes texts, so the entry being typed in survives.
  _listen = _model.addListener([this] {
    if (_building) return;
    if (shape() != _builtShape) scheduleRebuild();
    else update();
  });
  rebuild();
  // Focus waits for the map signal because the entry is not on screen during construction. Only a
  // new expense gets it; an existing one opens without a caret in the title.
  signal_map().connect([this] {
    if (_model.isNew() && _title) _title->grab_focus();
  });
}

// Sums up what decides which rows exist: one letter for a foreign or main currency, then one digit
// per participant in group order. A foreign expense among three people with the second left out
// gives "f101". Anything else that adds or removes a row must be added here, or the listener will
// not rebuild for it.
std::string ExpenseEditScreen::shape() const {
  std::string s = _model.foreign() ? "f" : "m";
  for (const auto& p : _model.group().participants) s += _model.included(p.id) ? '1' : '0';
  return s;
}

Gtk::CheckButton* ExpenseEditScreen::includedBox(const std::string& id) const {
  auto it = _boxes.find(id);
  return it == _boxes.end() ? nullptr : it->second;
}

// Null for an unknown id and also for a participant who is not included, since `build()` makes a
// share field only for those who are.
Gtk::Entry* ExpenseEditScreen::shareField(const std::string& id) const {
  auto it = _shares.find(id);
  return it == _shares.end() ? nullptr : it->second;
}

std::unique_ptr<Gtk::Widget> ExpenseEditScreen::build() {
  _building = true;
  _builtShape = shape();
  // These maps and pointers still refer to the previous page's widgets. The ones cleared here
  // belong to rows this build may leave out, and `update()` and the accessors take null or absence
  // to mean that the row does not exist.
  _boxes.clear();
  _shares.clear();
  _shareMoney.clear();
  _rate = nullptr;
  _converted = nullptr;
  _equal = _save = _delete = nullptr;
  const bool may = _model.mayEdit();
  const tools::Partavo& group = _model.group();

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
  auto* title = Gtk::manage(new Gtk::Label(_model.pageTitle()));
  title->get_style_context()->add_class("title-large");
  bar->pack_start(*title, Gtk::PACK_SHRINK);
  // The button exists only for an expense already recorded that the member may change; in the
  // other cases `_delete` stays null.
  if (!_model.isNew() && may) {
    _delete = Gtk::manage(new Gtk::Button());
    _delete->set_image_from_icon_name("user-trash-symbolic", Gtk::ICON_SIZE_BUTTON);
    _delete->set_tooltip_text(tr("Supprimer"));
    _delete->get_style_context()->add_class("text");
    _delete->signal_clicked().connect([this] { start(confirmDelete(), "depense.supprimer"); });
    bar->pack_end(*_delete, Gtk::PACK_SHRINK);
  }
  page->pack_start(*bar, Gtk::PACK_SHRINK);

  auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  page->pack_start(*scroller, Gtk::PACK_EXPAND_WIDGET);
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
  column->set_border_width(16);
  scroller->add(*column);

  if (!may) column->pack_start(*leftLabel(tr("Seul celui qui a ajouté cette dépense peut la modifier."), "outline-text"), Gtk::PACK_SHRINK);

  column->pack_start(*leftLabel(tr("Pour quoi ?"), "field-label"), Gtk::PACK_SHRINK);
  _title = Gtk::manage(new Gtk::Entry());
  _title->set_text(_model.title());
  _title->set_placeholder_text(tr("Courses, essence, restaurant…"));
  _title->set_input_hints(Gtk::INPUT_HINT_UPPERCASE_SENTENCES);
  _title->set_sensitive(may);
  _title->signal_changed().connect([this] {
    if (!_building) _model.setTitle(_title->get_text());
  });
  column->pack_start(*_title, Gtk::PACK_SHRINK);

  // The amount (three fifths) and the currency (two fifths).
  auto* amountRow = Gtk::manage(new Gtk::Grid());
  // Equal columns are what turn the spans of 3 and 2 below into fractions of the width; otherwise
  // each column would be sized by its content.
  amountRow->set_column_homogeneous(true);
  amountRow->set_column_spacing(8);
  auto* amountBox = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  amountBox->pack_start(*leftLabel(tr("Montant"), "field-label"), Gtk::PACK_SHRINK);
  _amount = Gtk::manage(new Gtk::Entry());
  _amount->set_text(_model.amount());
  _amount->set_input_purpose(Gtk::INPUT_PURPOSE_NUMBER);
  _amount->set_sensitive(may);
  _amount->signal_changed().connect([this] {
    if (!_building) _model.setAmount(_amount->get_text());
  });
  amountBox->pack_start(*_amount, Gtk::PACK_SHRINK);
  amountRow->attach(*amountBox, 0, 0, 3, 1);
  auto* currencyBox = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  // A blank label in the same style takes the height of the amount's label, so the list lines up
  // with the entry beside it.
  currencyBox->pack_start(*leftLabel(" ", "field-label"), Gtk::PACK_SHRINK);
  _currency = Gtk::manage(new Gtk::ComboBoxText());
  for (const auto& c : tools::currencies()) _currency->append(c.code, c.code);
  // A currency read from another client that the list does not hold is still shown.
  if (!_currency->set_active_id(_model.currency())) {
    _currency->append(_model.currency(), _model.currency());
    _currency->set_active_id(_model.currency());
  }
  _currency->set_sensitive(may);
  // A new currency can change `foreign()` and with it the shape, in which case the listener
  // rebuilds the page to add or drop the rate row.
  _currency->signal_changed().connect([this] {
    if (!_building) _model.setCurrency(_currency->get_active_id());
  });
  currencyBox->pack_start(*_currency, Gtk::PACK_SHRINK);
  amountRow->attach(*currencyBox, 3, 0, 2, 1);
  column->pack_start(*amountRow, Gtk::PACK_SHRINK);

  if (_model.foreign()) {
    column->pack_start(*leftLabel(_model.rateLabel(), "field-label"), Gtk::PACK_SHRINK);
    _rate = Gtk::manage(new Gtk::Entry());
    _rate->set_text(_model.rate());
    _rate->set_input_purpose(Gtk::INPUT_PURPOSE_NUMBER);
    _rate->set_sensitive(may);
    _rate->signal_changed().connect([this] {
      if (!_building) _model.setRate(_rate->get_text());
    });
    column->pack_start(*_rate, Gtk::PACK_SHRINK);
    // Left empty here: `update()`, called at the end of the build, fills it or hides it.
    _converted = leftLabel("", "on-surface-variant");
    column->pack_start(*_converted, Gtk::PACK_SHRINK);
  }

  // The day and the payer.
  auto* dayRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  _dateButton = Gtk::manage(new Gtk::Button());
  auto* dateInner = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  dateInner->pack_start(*Gtk::manage(new Gtk::Image("x-office-calendar-symbolic", Gtk::ICON_SIZE_BUTTON)), false, false);
  dateInner->pack_start(*Gtk::manage(new Gtk::Label(dayText(_model.date()))), false, false);
  _dateButton->add(*dateInner);
  _dateButton->set_sensitive(may);
  _dateButton->signal_clicked().connect([this] { start(pickDate(), "depense.date"); });
  dayRow->pack_start(*_dateButton, false, false);
  auto* payerBox = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  payerBox->pack_start(*leftLabel(tr("Payé par"), "field-label"), Gtk::PACK_SHRINK);
  _payer = Gtk::manage(new Gtk::ComboBoxText());
  for (const auto& p : group.participants) _payer->append(p.id, tools::validText(p.name));
  // Rows are keyed by participant id, so two people with the same name stay distinct. A payer who
  // matches no row leaves the list without a selection; no row is added as is done for the
  // currency.
  _payer->set_active_id(_model.payer());
  _payer->set_sensitive(may);
  _payer->signal_changed().connect([this] {
    if (!_building) _model.setPayer(_payer->get_active_id());
  });
  payerBox->pack_start(*_payer, Gtk::PACK_SHRINK);
  dayRow->pack_start(*payerBox, true, true);
  column->pack_start(*dayRow, Gtk::PACK_SHRINK);

  // Who shares it.
  auto* forRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  forRow->set_margin_top(8);
  forRow->pack_start(*leftLabel(tr("Pour qui ?"), "title-small"), true, true);
  if (may) {
    _equal = Gtk::manage(new Gtk::Button(tr("Parts égales")));
    _equal->get_style_context()->add_class("text");
    // Nothing is written to the fields here; `update()` copies the model's shares into them.
    _equal->signal_clicked().connect([this] { _model.splitEqually(); });
    forRow->pack_start(*_equal, false, false);
  }
  column->pack_start(*forRow, Gtk::PACK_SHRINK);
  for (const auto& p : group.participants) {
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    auto* box = Gtk::manage(new Gtk::CheckButton());
    box->set_active(_model.included(p.id));
    box->set_sensitive(may);
    // The handlers below outlive this loop, so they keep their own copy of the id instead of a
    // reference into the model's group.
    const std::string id = p.id;
    // A toggle flips this participant's digit in `shape()`, so the page is rebuilt and the share
    // field appears or goes away.
    box->signal_toggled().connect([this, box, id] {
      if (!_building) _model.setIncluded(id, box->get_active());
    });
    row->pack_start(*box, false, false);
    auto* name = leftLabel(tools::validText(p.name));
    name->set_line_wrap(false);
    name->set_ellipsize(Pango::ELLIPSIZE_END);
    row->pack_start(*name, true, true);
    _boxes[id] = box;
    if (_model.included(id)) {
      auto* shareBox = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
      auto* line = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 2));
      auto* field = Gtk::manage(new Gtk::Entry());
      field->set_width_chars(7);
      field->set_alignment(1.0);
      field->set_input_purpose(Gtk::INPUT_PURPOSE_NUMBER);
      field->set_text(_model.share(id));
      field->set_sensitive(may);
      field->signal_changed().connect([this, field, id] {
        if (!_building) _model.setShare(id, field->get_text());
      });
      line->pack_start(*field, false, false);
      line->pack_start(*Gtk::manage(new Gtk::Label("%")), false, false);
      shareBox->pack_start(*line, false, false);
      auto* money = leftLabel("", "on-surface-variant");
      money->set_halign(Gtk::ALIGN_END);
      money->set_xalign(1);
      shareBox->pack_start(*money, false, false);
      row->pack_start(*shareBox, false, false);
      // Both maps are filled together. `update()` walks `_shares` and looks up the same id in
      // `_shareMoney` without a check, so an entry in the first needs its partner in the second.
      _shares[id] = field;
      _shareMoney[id] = money;
    }
    column->pack_start(*row, Gtk::PACK_SHRINK);
  }
  _total = leftLabel("");
  _total->set_halign(Gtk::ALIGN_END);
  column->pack_start(*_total, Gtk::PACK_SHRINK);
  _error = leftLabel("", "field-error");
  column->pack_start(*_error, Gtk::PACK_SHRINK);
  if (may) {
    _save = Gtk::manage(new Gtk::Button(_model.isNew() ? tr("Ajouter la dépense") : tr("Enregistrer")));
    _save->get_style_context()->add_class("filled");
    _save->set_margin_top(8);
    // The page closes only if the model gives back an expense, which becomes the page's result.
    // Without one it stays open with its input.
    _save->signal_clicked().connect([this] {
      if (auto expense = _model.save())
        if (auto* nav = navigator()) nav->pop(*expense);
    });
    column->pack_start(*_save, Gtk::PACK_SHRINK);
  }
  // `show_all()` has to come before `update()`, which hides the conversion and error lines when
  // they have no text; the other way round they would be shown again.
  page->show_all();
  _building = false;
  update();
  return page;
}

// Refreshes what can change without a new row. It clears `_building` on the way out whatever it
// was before, so it must not be called in the middle of another guarded stretch; `build()` calls
// it last.
void ExpenseEditScreen::update() {
  _building = true;
  if (_converted) {
    auto line = _model.convertedLine();
    _converted->set_text(line.value_or(""));
    _converted->set_visible(line.has_value());
  }
  for (auto& [id, field] : _shares) {
    // A field is written only when it differs from the model. The one being typed in normally
    // matches already and keeps its caret, while shares changed by the model itself are copied in.
    if (field->get_text() != _model.share(id)) field->set_text(_model.share(id));
    _shareMoney[id]->set_text(_model.shareMoney(id));
  }
  if (_total) {
    // The weight is given no range, so it covers the whole text whatever its length.
    Pango::AttrList attrs;
    auto weight = Pango::Attribute::create_attr_weight(Pango::WEIGHT_BOLD);
    attrs.insert(weight);
    _total->set_attributes(attrs);
    _total->set_text(_model.totalLine());
    auto ctx = _total->get_style_context();
    // The label lives through many updates and keeps its classes, so the opposite one is taken off
    // first; otherwise both colours would apply after the total turns from right to wrong.
    ctx->remove_class(_model.totalWrong() ? "primary-text" : "error-text");
    ctx->add_class(_model.totalWrong() ? "error-text" : "primary-text");
  }
  if (_error) {
    _error->set_text(_model.error().value_or(""));
    _error->set_visible(_model.error().has_value());
  }
  _building = false;
}

kit::Task<void> ExpenseEditScreen::pickDate() {
  kit::Navigator* nav = navigator();
  if (!nav) co_return;
  // The accepted days run from 1 January 2000 to 365 days after today, both included: on 10 March
  // 2025 the last one is 10 March 2026. The calendar widget does not enforce this, so the check
  // comes after the choice.
  const sys_days first = sys_days(year_month_day(year(2000), January, day(1)));
  const sys_days last = sys_days(today()) + days(365);
  auto content = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  content->set_border_width(12);
  auto* calendar = Gtk::manage(new Gtk::Calendar());
  const year_month_day d = _model.date();
  // `Gtk::Calendar` counts months from 0 and chrono from 1, so March goes in as 2 here and the OK
  // handler adds the 1 back. The month is set first so that the day is marked in the right one.
  calendar->select_month(static_cast<unsigned>(d.month()) - 1, static_cast<int>(d.year()));
  calendar->select_day(static_cast<unsigned>(d.day()));
  content->pack_start(*calendar, false, false);
  auto* buttons = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  buttons->set_halign(Gtk::ALIGN_END);
  auto* cancel = Gtk::manage(new Gtk::Button(tr("Annuler")));
  cancel->get_style_context()->add_class("text");
  cancel->signal_clicked().connect([nav] { nav->pop(); });
  auto* ok = Gtk::manage(new Gtk::Button(tr("OK")));
  ok->get_style_context()->add_class("filled");
  // The date is read before the pop, which closes the dialog holding the calendar.
  ok->signal_clicked().connect([nav, calendar] {
    unsigned y = 0, m = 0, dd = 0;
    calendar->get_date(y, m, dd);
    nav->pop(year_month_day{year(static_cast<int>(y)), month(m + 1), day(dd)});
  });
  buttons->pack_start(*cancel, false, false);
  buttons->pack_start(*ok, false, false);
  content->pack_start(*buttons, false, false);
  content->show_all();
  auto picked = co_await nav->showDialog<year_month_day>(std::move(content));
  // Cancelling pops no value and leaves `picked` empty. A calendar with no day selected reports
  // day 0, which `ok()` rejects.
  if (!picked || !picked->ok()) co_return;
  // Days outside the picker's range are not taken.
  if (sys_days(*picked) < first || sys_days(*picked) > last) co_return;
  _model.setDate(*picked);
  // The date button's text is made in `build()`, and neither `shape()` nor `update()` looks at the
  // day, so the page is rebuilt explicitly.
  rebuild();
}

kit::Task<void> ExpenseEditScreen::confirmDelete() {
  kit::Navigator* nav = navigator();
  // The deleting version is taken before the question is asked, so the title shown in the dialog
  // and the expense popped afterwards are the same one.
  auto deleting = _model.deletion();
  if (!nav || !deleting) co_return;
  std::vector<DialogChoice> choices;
  // Cancel carries no value and deleting carries "yes". The test below compares with a filled
  // optional, so an empty answer differs from it and ends the coroutine.
  choices.push_back(DialogChoice{tr("Annuler"), std::nullopt, false});
  choices.push_back(DialogChoice{tr("Supprimer"), std::string("yes"), true});
  auto answer = co_await askChoice(*nav, tr("Supprimer la dépense ?"),
                                   vanishText(deleting->title), choices);
  if (answer != std::optional<std::string>("yes")) co_return;
  // The deleting version leaves as the page's result, by the same way as a saved expense.
  nav->pop(*deleting);
}

}  // namespace brelo::partavo
