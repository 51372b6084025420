/*
 * Draws one poll of a room as a card on which the user can vote, change the vote or close the
 * poll. Timeline news goes through schedule(), which recounts the votes on an idle turn; model
 * news uses the tally already held. Both end in refresh(), which asks the model for a look,
 * rebuilds the widgets only when that look has another shape, and lets apply() write the values
 * in. Models are found through a map of weak pointers, so a card made again for the same poll can
 * carry on with the same model.
 */
#include "screens/poll/poll_card.h"

#include <cmath>
#include <map>

#include "kit/main_loop.h"
#include "kit/navigator.h"
#include "l10n/tr.h"
#include "matrix/client.h"
#include "matrix/room.h"
#include "services/matrix_ops/matrix_ops.h"
#include "views/choice_dialog.h"

namespace brelo::poll {

namespace {

constexpr int kCardWidth = 240;

// The flags stand in the order bold, small, muted, so (false, true, true) gives a small faint
// line. Wrapping may break inside a word, so that one long word does not widen the card. Small
// scales the font by 0.85: 10 pt becomes 8.5 pt.
Gtk::Label* cardLabel(const std::string& text, bool bold = false, bool small = false, bool muted = false) {
  auto* l = Gtk::manage(new Gtk::Label(text));
  l->set_xalign(0);
  l->set_line_wrap(true);
  l->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  l->set_max_width_chars(28);
  Pango::AttrList attrs;
  if (bold) {
    auto weight = Pango::Attribute::create_attr_weight(Pango::WEIGHT_BOLD);
    attrs.insert(weight);
  }
  if (small) {
    auto scale = Pango::Attribute::create_attr_scale(0.85);
    attrs.insert(scale);
  }
  l->set_attributes(attrs);
  if (muted) l->set_opacity(0.7);
  return l;
}

// Returns null for a row without a mark; apply() then clears the image instead.
const char* markIcon(PollRowLook::Mark mark) {
  switch (mark) {
    case PollRowLook::Mark::box:
      return "checkbox-symbolic";
    case PollRowLook::Mark::boxTicked:
      return "checkbox-checked-symbolic";
    case PollRowLook::Mark::radio:
      return "radio-symbolic";
    case PollRowLook::Mark::radioTicked:
      return "radio-checked-symbolic";
    case PollRowLook::Mark::counted:
      return "emblem-ok-symbolic";
    case PollRowLook::Mark::none:
      break;
  }
  return nullptr;
}

// What decides which widgets a build holds; values that change within one shape are set in place.
std::string shapeOf(const PollCardLook& look) {
  // The header and tags are here as text because only build() writes them. Each row adds six
  // digits: a row with a mark, a result and a tap handler but no bar, names or slider gives
  // "110001". Ticking a box keeps its first digit at 1, so only the icon is changed.
  std::string s = look.header + "|" + look.tags + "|";
  for (const auto& r : look.rows)
    s += std::string(1, char('0' + int(r.mark != PollRowLook::Mark::none))) + char('0' + int(r.result.has_value())) +
         char('0' + int(r.bar.has_value())) + char('0' + int(r.names.has_value())) +
         char('0' + int(r.slider.has_value())) + char('0' + int(r.tappable));
  s += "|" + std::to_string(look.pointsLine.has_value()) + std::to_string(look.hiddenNote) +
       std::to_string(look.voteLabel.has_value()) + std::to_string(look.cancel) + std::to_string(look.change) +
       std::to_string(look.close);
  return s;
}

// The models of the polls whose cards exist (or existed a turn ago), by client, room and event.
std::map<std::string, std::weak_ptr<PollCardModel>>& liveModels() {
  static std::map<std::string, std::weak_ptr<PollCardModel>> models;
  return models;
}

// Returns the model still alive for this user and poll, or makes one. When one is found, the poll
// passed in is not used. Expired entries are swept on each call, so the map does not grow with
// every poll ever shown.
std::shared_ptr<PollCardModel> modelFor(const matrix::Event& event, const tools::Poll& poll, const std::string& me) {
  auto& models = liveModels();
  std::erase_if(models, [](const auto& entry) { return entry.second.expired(); });
  const std::string key = me + "\n" + event.roomId() + "\n" + event.eventId();
  if (auto kept = models[key].lock()) return kept;
  auto made = std::make_shared<PollCardModel>(poll, event.sender(), me);
  models[key] = made;
  return made;
}

}  // namespace

PollCard::PollCard(matrix::Client& client, matrix::Event event, tools::Poll poll)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6),
      _client(client),
      _event(std::move(event)),
      _model(modelFor(_event, poll, ops::ownUserId(client).value_or(""))) {
  get_style_context()->add_class("poll-card");
  set_size_request(kCardWidth, -1);
  const std::string roomId = _event.roomId(), eventId = _event.eventId();
  // An event matters here only if it relates to this poll; the listener below has just a room id
  // to go by, so it recounts on each change of this room.
  _added = _client.timelineEvents.listen([this, roomId, eventId](const matrix::Event& e) {
    if (e.roomId() == roomId && e.relationTargetView() == eventId) schedule();
  });
  _changed = _client.timelineChanged.listen([this, roomId](const std::string& room) {
    if (room == roomId) schedule();
  });
  // A model change needs no new count: the card is refreshed from the tally it already has.
  _listen = _model->addListener([this] {
    showFailure();
    refresh();
  });
  // Counted at once, not through schedule(), so that the first build already has the votes. A room
  // the client does not know gives an empty tally.
  _tally = [&] {
    const matrix::Room* room = _client.room(_event.roomId());
    return room ? tools::tallyIn(room->timeline(), _event, _model->poll()) : tools::PollTally{};
  }();
  refresh();
}

PollCard::~PollCard() {
  _pending.disconnect();
  // The close question and the model's listener both use this card, and the model can outlive it,
  // so both are ended here along with the pending recount.
  _scope.end();
  _listen = {};
  // The model waits a turn, for the card made again in this poll's place to take it over.
  kit::postToMain([kept = _model] {});
}

void PollCard::showFailure() {
  if (auto failure = _model->takeFailure())
    if (kit::Navigator* nav = kit::Navigator::of(*this)) nav->showFailure(failure->first, failure->second);
}

// Many events can arrive in one burst, as when a timeline loads. While a recount is pending,
// further calls return at once, so ten votes cost one count, which reads the timeline as it stands
// when the idle handler runs.
void PollCard::schedule() {
  if (_pending.connected()) return;
  _pending = Glib::signal_idle().connect([this] {
    const matrix::Room* room = _client.room(_event.roomId());
    _tally = room ? tools::tallyIn(room->timeline(), _event, _model->poll()) : tools::PollTally{};
    refresh();
    return false;
  });
}

void PollCard::refresh() {
  const std::string roomId = _event.roomId();
  _look = _model->look(_tally, [this, &roomId](const std::string& id) { return ops::userName(_client, roomId, id); });
  const std::string shape = shapeOf(_look);
  // The first build is forced by the counter. After that, values such as a moved slider keep the
  // shape, so the widget under the user's pointer stays in place.
  if (_builds == 0 || shape != _builtShape) {
    _builtShape = shape;
    build();
  }
  apply();
}

void PollCard::build() {
  ++_builds;
  // The old rows may hold the widget whose handler asked for this build: they are destroyed on
  // the next turn, not under that handler's feet.
  for (Gtk::Widget* child : get_children()) {
    remove(*child);
    kit::postToMain([child] { delete child; });
  }
  _rows.clear();
  _rowTexts.clear();
  _rowResults.clear();
  _rowMarks.clear();
  _rowBars.clear();
  _rowNames.clear();
  _sliders.clear();
  _sliderValues.clear();
  // These exist only in some shapes. They must be null when the new shape lacks them, since
  // apply() tests them before writing.
  _points = nullptr;
  _vote = _cancel = _change = _close = nullptr;

  _header = cardLabel(_look.header, false, true, true);
  pack_start(*_header, false, false);
  pack_start(*cardLabel(_look.question, true), false, false);
  if (!_look.tags.empty()) pack_start(*cardLabel(_look.tags, false, true, true), false, false);

  for (std::size_t i = 0; i < _look.rows.size(); ++i) {
    const PollRowLook& row = _look.rows[i];
    // A plain box has no window of its own to receive button events, so the row sits in an event
    // box.
    auto* tap = Gtk::manage(new Gtk::EventBox());
    tap->add_events(Gdk::BUTTON_RELEASE_MASK);
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
    box->set_margin_top(4);
    auto* line = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
    auto* mark = Gtk::manage(new Gtk::Image());
    mark->set_pixel_size(20);
    mark->set_size_request(20, 20);
    line->pack_start(*mark, false, false);
    auto* text = cardLabel(row.text);
    line->pack_start(*text, true, true);
    auto* result = cardLabel("", false, true);
    result->set_xalign(1);
    line->pack_start(*result, false, false);
    box->pack_start(*line, false, false);
    Gtk::DrawingArea* bar = nullptr;
    if (row.bar) {
      bar = Gtk::manage(new Gtk::DrawingArea());
      bar->set_size_request(-1, 6);
      // The share is read from the current look at each draw, by row index, so a new tally needs
      // only a redraw. The index is checked because the look is replaced before the rows are
      // rebuilt.
      bar->signal_draw().connect([this, bar, i](const Cairo::RefPtr<Cairo::Context>& cr) {
        const double w = bar->get_allocated_width(), h = bar->get_allocated_height();
        const double share = i < _look.rows.size() ? _look.rows[i].bar.value_or(0) : 0;
        const Gdk::RGBA c = bar->get_style_context()->get_color(bar->get_state_flags());
        // Fills a bar with round ends from the left edge. The radius is limited by half the width
        // too: at 6 pixels high, a 50-pixel bar gets radius 3, but a 4-pixel one gets 2, so its
        // two ends do not overlap.
        auto pill = [&](double width) {
          if (width <= 0) return;
          const double r = std::min(h / 2, width / 2);
          cr->begin_new_sub_path();
          cr->arc(width - r, h / 2, r, -M_PI / 2, M_PI / 2);
          cr->arc(r, h / 2, r, M_PI / 2, 3 * M_PI / 2);
          cr->close_path();
          cr->fill();
        };
        // A faint full-width track first, then the share over it in the same theme colour: 0.25 of
        // 200 pixels fills 50.
        cr->set_source_rgba(c.get_red(), c.get_green(), c.get_blue(), 0.15);
        pill(w);
        cr->set_source_rgba(c.get_red(), c.get_green(), c.get_blue(), 1.0);
        pill(w * std::clamp(share, 0.0, 1.0));
        return true;
      });
      box->pack_start(*bar, false, false);
    }
    Gtk::Label* names = nullptr;
    if (row.names) {
      names = cardLabel("", false, true, true);
      box->pack_start(*names, false, false);
    }
    if (row.slider) {
      auto* sliderRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
      auto* scale = Gtk::manage(new Gtk::Scale(Gtk::ORIENTATION_HORIZONTAL));
      scale->set_range(0, 100);
      scale->set_increments(5, 5);
      scale->set_draw_value(false);
      scale->set_hexpand(true);
      const std::string id = row.id;
      scale->signal_value_changed().connect([this, scale, id] {
        // apply() moves the slider too, which emits this same signal. Without the guard, values
        // shown from the model would be written back as if the user had set them.
        if (_applying) return;
        // The scale holds fractions, the model whole points: 42.6 is passed on as 43.
        _model->setPoints(id, static_cast<int>(std::lround(scale->get_value())));
      });
      sliderRow->pack_start(*scale, true, true);
      auto* value = cardLabel("", false, true);
      value->set_width_chars(3);
      value->set_xalign(1);
      sliderRow->pack_start(*value, false, false);
      box->pack_start(*sliderRow, false, false);
      _sliders.push_back(scale);
      _sliderValues.push_back(value);
    }
    tap->add(*box);
    // Being tappable is part of the shape, so a row that gains or loses it is rebuilt with or
    // without this handler. The id is copied, as the look it comes from is replaced on each
    // refresh.
    if (row.tappable) {
      const std::string id = row.id;
      tap->signal_button_release_event().connect([this, id](GdkEventButton* e) {
        if (e->button != 1) return false;
        _model->toggle(id);
        return true;
      });
    }
    pack_start(*tap, false, false);
    // Each row adds one entry to these six lists, null where it has no bar or names, so one index
    // serves them all. The slider lists hold only the rows that have one.
    _rows.push_back(tap);
    _rowTexts.push_back(text);
    _rowResults.push_back(result);
    _rowMarks.push_back(mark);
    _rowBars.push_back(bar);
    _rowNames.push_back(names);
  }

  if (_look.pointsLine) {
    _points = cardLabel("", false, true);
    pack_start(*_points, false, false);
  }
  if (_look.hiddenNote) pack_start(*cardLabel(tr("Les résultats s’afficheront après ton vote."), false, true, true), false, false);
  _voters = cardLabel("", false, true, true);
  pack_start(*_voters, false, false);

  auto* buttons = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
  if (_look.voteLabel) {
    _vote = Gtk::manage(new Gtk::Button(*_look.voteLabel));
    _vote->get_style_context()->add_class("tonal");
    _vote->signal_clicked().connect([this] {
      // The working vote is read at the click, not when the button was built, so later taps and
      // slider moves are included.
      _model->run(tools::sendVote(_client, _event, _model->working()), tr("Vote non envoyé"));
    });
    buttons->pack_start(*_vote, false, false);
  }
  if (_look.cancel) {
    _cancel = Gtk::manage(new Gtk::Button(tr("Annuler")));
    _cancel->get_style_context()->add_class("text");
    _cancel->signal_clicked().connect([this] { _model->cancelChange(); });
    buttons->pack_start(*_cancel, false, false);
  }
  if (_look.change) {
    _change = Gtk::manage(new Gtk::Button(tr("Changer mon vote")));
    _change->get_style_context()->add_class("text");
    _change->signal_clicked().connect([this] { _model->startChange(_tally); });
    buttons->pack_start(*_change, false, false);
  }
  if (_look.close) {
    _close = Gtk::manage(new Gtk::Button(tr("Clore")));
    _close->get_style_context()->add_class("text");
    // Only the question belongs to the card's scope and ends with the card; the closing itself is
    // handed to the model, like a vote.
    _close->signal_clicked().connect([this] { _scope.spawn(confirmClose(), "sondage.clore"); });
    buttons->pack_start(*_close, false, false);
  }
  pack_start(*buttons, false, false);
  show_all();
}

// Writes the current look into the widgets build() made, and can run any number of times on them.
// Whatever one look sets, the next must be able to undo, which is why bold, icons and the error
// class are handled in both directions.
void PollCard::apply() {
  _applying = true;
  std::size_t slider = 0;
  for (std::size_t i = 0; i < _look.rows.size() && i < _rowTexts.size(); ++i) {
    const PollRowLook& row = _look.rows[i];
    Pango::AttrList attrs;
    if (row.winner) {
      auto weight = Pango::Attribute::create_attr_weight(Pango::WEIGHT_BOLD);
      attrs.insert(weight);
    }
    // An empty list takes the bold off again when a row is no longer the winner.
    _rowTexts[i]->set_attributes(attrs);
    _rowTexts[i]->set_text(row.text);
    // A winner with the result "3" shows "🏆 3". A row with neither is hidden, as show_all() in
    // build() had made its label visible.
    std::string result = row.winner ? "🏆 " : "";
    result += row.result.value_or("");
    _rowResults[i]->set_text(result);
    _rowResults[i]->set_visible(!result.empty());
    if (const char* icon = markIcon(row.mark)) _rowMarks[i]->set_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
    else _rowMarks[i]->clear();
    _rowMarks[i]->set_pixel_size(20);
    if (_rowBars[i]) _rowBars[i]->queue_draw();
    if (_rowNames[i]) _rowNames[i]->set_text(row.names.value_or(""));
    // Sliders have their own index, which moves only on rows that have one: if row 0 had none, row
    // 1's slider would be number 0.
    if (row.slider && slider < _sliders.size()) {
      _sliders[slider]->set_value(*row.slider);
      _sliderValues[slider]->set_text(std::to_string(*row.slider));
      ++slider;
    }
  }
  if (_points && _look.pointsLine) {
    _points->set_text(*_look.pointsLine);
    auto ctx = _points->get_style_context();
    if (_look.pointsLineError) ctx->add_class("field-error");
    else ctx->remove_class("field-error");
  }
  if (_voters) _voters->set_text(_look.voters);
  // The label's text is not part of the shape, only its presence, so it is renewed here.
  if (_vote) {
    _vote->set_label(_look.voteLabel.value_or(""));
    _vote->set_sensitive(_look.voteEnabled);
  }
  if (_change) _change->set_sensitive(_look.changeEnabled);
  if (_close) _close->set_sensitive(_look.closeEnabled);
  _applying = false;
}

kit::Task<void> PollCard::confirmClose() {
  kit::Navigator* nav = kit::Navigator::of(*this);
  // With no navigator above the card the question cannot be asked, and the poll stays open.
  if (!nav) co_return;
  std::vector<DialogChoice> choices;
  choices.push_back(DialogChoice{tr("Annuler"), std::nullopt, false});
  choices.push_back(DialogChoice{tr("Clore"), std::string("yes"), true});
  auto answer = co_await askChoice(*nav, tr("Clore le sondage ?"),
                                   tr("Plus personne ne pourra voter, et tout le monde verra les résultats."), choices);
  // Only "yes" goes on. The cancel choice carries no value, which does not compare equal to it.
  if (answer != std::optional<std::string>("yes")) co_return;
  _model->run(tools::closePoll(_client, _event), tr("Impossible de clore"));
}

}  // namespace brelo::poll
