/*
 * Shows a room's calls while its older history is still being fetched. The constructor draws what
 * the timeline already holds and starts load(), which asks for page after page; new events and
 * each page schedule a rebuild. build() makes the whole page again from list(), which derives the
 * records from the timeline each time, so no list is stored that could go stale. What lasts
 * between rebuilds is the filter, the loading flag and the request count.
 */
#include "screens/calls/call_log_screen.h"

#include "kit/clock.h"
#include "kit/navigator.h"
#include "l10n/tr.h"
#include "matrix/client.h"
#include "services/calls/call_service.h"

namespace brelo::calls {

CallLogScreen::CallLogScreen(matrix::Client& client, std::string roomId) : _client(client), _roomId(std::move(roomId)) {
  set_name("brelo-call-log");
  // The client reports changes of any room by id, so those of other rooms are passed over.
  // Listening starts before load(), so that changes during the loading are not missed.
  _changes = _client.timelineChanged.listen([this](const std::string& id) {
    if (id == _roomId) scheduleRebuild();
  });
  rebuild();
  start(load(), "journal des appels");
}

kit::Task<void> CallLogScreen::load() {
  co_await kit::ownedBy(alive());
  // At most 60 requests of 100 events, thus 6000 events asked for, which bounds the loading in a
  // very long room.
  while (_requests < kMaxRequests) {
    // Looked up again by id on each turn rather than kept across the co_await, during which the
    // room may change or go.
    matrix::Room* room = _client.room(_roomId);
    if (!room || !room->timeline().canPaginateBack()) break;
    // Counted before the reply, so a failed request counts too.
    ++_requests;
    auto page = co_await kit::attempt(_client.paginateBack(_roomId, kPageSize));
    if (!page) break;  // a failed request ends the loading with what came
    scheduleRebuild();
  }
  // Set on every way out of the loop, be it the end of the history, the limit, a missing room or a
  // failure. The rebuild then takes the spinner away and allows the "no calls" text.
  _loading = false;
  rebuild();
}

CallLogList CallLogScreen::list() const {
  std::vector<matrix::Event> events;
  if (matrix::Room* room = _client.room(_roomId))
    for (const matrix::Event* e : room->timeline().eventsNewestFirst())
      if (callIdOf(*e)) events.push_back(*e);
  std::vector<CallRecord> records;
  for (auto& [id, record] : callRecordsOf(events)) records.push_back(record);
  return callLogList(std::move(records), _filter, _client.userId(), kit::Clock::current().wallNowMs());
}

void CallLogScreen::choose(CallLogFilter filter) {
  // Set before the rebuild, because build() reads it both for the rows and for the pressed chip.
  _filter = filter;
  rebuild();
}

void CallLogScreen::callBack(bool video) {
  if (auto* nav = navigator()) nav->popUntilFirst();
  const std::string roomId = _roomId;
  kit::spawn(CallService::instance().startCall(roomId, video ? matrix::voip::CallKind::Video : matrix::voip::CallKind::Voice),
             "rappel");
}

std::unique_ptr<Gtk::Widget> CallLogScreen::build() {
  auto page = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  page->set_margin_start(16);
  page->set_margin_end(16);
  page->set_margin_top(12);
  auto* title = Gtk::manage(new Gtk::Label(tr("Journal des appels")));
  title->set_name("brelo-call-log-title");
  title->set_halign(Gtk::ALIGN_START);
  title->get_style_context()->add_class("title");
  page->pack_start(*title, Gtk::PACK_SHRINK);

  // Computed once per build, so the counts on the chips and the rows below come from the same
  // list.
  const CallLogList shown = list();
  const std::string me = _client.userId();
  const std::int64_t now = kit::Clock::current().wallNowMs();
  matrix::Room* room = _client.room(_roomId);
  // An unknown room counts as not direct, and its rows get no call-back button.
  const bool direct = room && room->directPartner();

  auto* chips = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  for (CallLogFilter f : {CallLogFilter::all, CallLogFilter::audio, CallLogFilter::video, CallLogFilter::missed}) {
    auto* chip = Gtk::manage(new Gtk::ToggleButton(callLogChip(f, shown.counts)));
    // Set before the click handler is connected, so that setting it cannot call choose() and start
    // a rebuild inside this one.
    chip->set_active(f == _filter);
    chip->set_name("brelo-call-log-chip");
    // A toggle button flips by itself when clicked, even when it is the active one. The rebuild
    // sets all four from _filter again, which keeps exactly one pressed.
    chip->signal_clicked().connect([this, f] { choose(f); });
    chips->pack_start(*chip, Gtk::PACK_SHRINK);
  }
  auto* chipScroll = Gtk::manage(new Gtk::ScrolledWindow());
  // The chips scroll sideways when the window is too narrow for them, but never up and down.
  chipScroll->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_NEVER);
  chipScroll->add(*chips);
  page->pack_start(*chipScroll, Gtk::PACK_SHRINK);

  if (_loading) {
    auto* line = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    auto* spinner = Gtk::manage(new Gtk::Spinner());
    spinner->start();
    line->pack_start(*spinner, Gtk::PACK_SHRINK);
    line->pack_start(*Gtk::manage(new Gtk::Label(tr("Chargement de l’historique…"))), Gtk::PACK_SHRINK);
    page->pack_start(*line, Gtk::PACK_SHRINK);
  }

  auto* rows = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
  for (const auto& row : shown.rows) {
    // callLogList() fills exactly one of the two fields in a row. Leaving the turn here is what
    // makes reading row.record below valid.
    if (row.dayHeader) {
      auto* header = Gtk::manage(new Gtk::Label(*row.dayHeader));
      header->set_halign(Gtk::ALIGN_START);
      header->set_margin_top(8);
      header->get_style_context()->add_class("dim-label");
      rows->pack_start(*header, Gtk::PACK_SHRINK);
      continue;
    }
    const CallRecord& r = *row.record;
    const bool missed = r.isMissedFor(me, now);
    auto* line = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12));
    line->set_name("brelo-call-log-row");
    auto* badge = Gtk::manage(new Gtk::Image());
    badge->set_from_icon_name(r.v ? "camera-web-symbolic" : "call-start-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
    if (missed) badge->get_style_context()->add_class("error");
    line->pack_start(*badge, Gtk::PACK_SHRINK);
    auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
    auto* label = Gtk::manage(new Gtk::Label(r.label(me, now)));
    label->set_halign(Gtk::ALIGN_START);
    if (missed) {
      label->get_style_context()->add_class("error");
      // The label becomes markup only to be bold, so its text is escaped: a "&" or "<" in it would
      // otherwise be parsed as markup.
      label->set_markup("<b>" + Glib::Markup::escape_text(r.label(me, now)) + "</b>");
    }
    auto* sub = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
    auto* direction = Gtk::manage(new Gtk::Image());
    const CallIcon icon = r.icon(me, now);
    direction->set_from_icon_name(icon == CallIcon::made               ? "go-up-symbolic"
                                  : icon == CallIcon::received         ? "go-down-symbolic"
                                  : icon == CallIcon::ended            ? "call-stop-symbolic"
                                                                       : "call-missed-symbolic",
                                  Gtk::ICON_SIZE_MENU);
    if (missed) direction->get_style_context()->add_class("error");
    sub->pack_start(*direction, Gtk::PACK_SHRINK);
    auto* subtitle = Gtk::manage(new Gtk::Label(callLogSubtitle(r)));
    subtitle->get_style_context()->add_class("dim-label");
    sub->pack_start(*subtitle, Gtk::PACK_SHRINK);
    texts->pack_start(*label, Gtk::PACK_SHRINK);
    texts->pack_start(*sub, Gtk::PACK_SHRINK);
    line->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
    if (direct) {
      auto* back = Gtk::manage(new Gtk::Button());
      back->set_name("brelo-call-log-back");
      auto* icon2 = Gtk::manage(new Gtk::Image());
      icon2->set_from_icon_name(r.v ? "camera-web-symbolic" : "call-start-symbolic", Gtk::ICON_SIZE_BUTTON);
      back->set_image(*icon2);
      back->get_style_context()->add_class("flat");
      back->set_tooltip_text(r.v ? tr("Rappeler en vidéo") : tr("Rappeler"));
      // Copied, since r belongs to the local list that is gone once build() returns, while the
      // button lives on.
      const bool video = r.v;
      back->signal_clicked().connect([this, video] { callBack(video); });
      line->pack_start(*back, Gtk::PACK_SHRINK);
    }
    rows->pack_start(*line, Gtk::PACK_SHRINK);
  }
  // Held back while loading, when older pages may still bring calls. It also appears when the
  // chosen filter lets nothing through.
  if (shown.rows.empty() && !_loading) {
    auto* none = Gtk::manage(new Gtk::Label(tr("Aucun appel ici pour l’instant.")));
    none->set_name("brelo-call-log-empty");
    none->set_vexpand(true);
    rows->pack_start(*none, Gtk::PACK_EXPAND_WIDGET);
  }
  auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll->add(*rows);
  page->pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
  page->show_all();
  return page;
}

}  // namespace brelo::calls
