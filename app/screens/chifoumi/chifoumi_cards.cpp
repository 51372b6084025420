/*
 * Connects the chifoumi hand game to the conversation. Three live-show items build the views for
 * picking, answering and revealing, and two replays turn incoming challenge and play events into
 * those items after checking whom they concern. Two timeline cards draw the same events in the
 * conversation, and a click on them puts an item on the live show. Both cards listen for changes
 * in their room and gather them into one rebuild on the idle loop, each time looking the timeline
 * up again rather than keeping a pointer to it.
 */
#include "screens/chifoumi/chifoumi_cards.h"

#include "kit/clock.h"
#include "kit/navigator.h"
#include "l10n/tr.h"
#include "matrix/client.h"
#include "matrix/room.h"
#include "screens/chifoumi/chifoumi_views.h"
#include "screens/chifoumi/hand_art.h"
#include "screens/wheel/wheel_view.h"
#include "services/games/message_type.h"
#include "services/matrix_ops/matrix_ops.h"

namespace brelo::chifoumi {

using games::Hand;

namespace {

constexpr int kCardWidth = 230;

Gtk::Label* cardLabel(const std::string& text, std::initializer_list<const char*> classes) {
  auto* l = Gtk::manage(new Gtk::Label(text));
  l->set_xalign(0);
  l->set_line_wrap(true);
  // Breaks inside a word when it is too long for the line, so a long name cannot widen the card.
  l->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  l->set_max_width_chars(28);
  for (const char* c : classes) l->get_style_context()->add_class(c);
  return l;
}

// Deletes the children as well as removing them, so a caller that keeps pointers to them must
// reset those too (_play, _labels). get_children() returns its own list, which makes removing
// during the loop possible.
void clear(Gtk::Box& box) {
  for (Gtk::Widget* child : box.get_children()) {
    box.remove(*child);
    delete child;
  }
}

// The returned function owns its room id but only refers to the client, which must outlive it.
NameOf namesIn(matrix::Client& client, std::string roomId) {
  return [&client, roomId = std::move(roomId)](const std::string& id) { return ops::userName(client, roomId, id); };
}

// Null when the client has no such room; callers have to allow for that.
const matrix::Timeline* timelineOf(matrix::Client& client, const std::string& roomId) {
  const matrix::Room* room = client.room(roomId);
  return room ? &room->timeline() : nullptr;
}

}  // namespace

// --- Live items -------------------------------------------------------------------------------

std::unique_ptr<Gtk::Widget> ChifoumiPickItem::build(std::function<void()> onClose) {
  const std::string name = ops::userName(_client, _roomId, _opponent);
  // Local copies let the lambda below do without this, so the send does not depend on the item
  // staying alive.
  matrix::Client& client = _client;
  std::string roomId = _roomId, opponent = _opponent;
  auto onPick = [&client, roomId, opponent, onClose](Hand hand) -> kit::Task<void> {
    // A failed send raises to the picker, which shows its error line and gives the hands back.
    auto sent = co_await games::sendChallenge(client, roomId, opponent, hand);
    // An empty answer is turned into an exception, so the picker handles it the same way as a send
    // that threw. onClose() is reached only after a real send, and nothing follows it.
    if (!sent) throw std::runtime_error("the challenge was not sent");
    onClose();
  };
  return std::make_unique<ChifoumiPicker>(tr("Défi contre {v0}", {{"v0", name}}),
                                          tr("Ton coup reste scellé jusqu’à ce qu’il joue"), std::move(onPick),
                                          onClose);
}

std::unique_ptr<Gtk::Widget> ChifoumiInviteItem::build(std::function<void()> onClose) {
  return std::make_unique<ChifoumiAnswer>(_client, _roomId, _challenge, _inviting, std::move(onClose));
}

std::unique_ptr<Gtk::Widget> ChifoumiRevealItem::build(std::function<void()> onClose) {
  return std::make_unique<ChifoumiRevealView>(_client, _roomId, _challenge, _duel, std::move(onClose));
}

games::LiveReplay chifoumiChallengeReplay() {
  games::LiveReplay replay;
  replay.matches = [](const matrix::Event& event, const std::string& me) {
    if (games::messageType(event) != games::kChifoumiType) return false;
    auto challenge = games::ChifoumiChallenge::fromEvent(event);
    // The challenge must be aimed at me and come from someone else; one that a user launched
    // against themselves is ignored.
    return challenge && challenge->opponent == me && challenge->launcher != me;
  };
  replay.item = [](matrix::Client& client, matrix::Event event,
                   std::string) -> kit::Task<std::shared_ptr<games::LiveShowItem>> {
    // matches() answers only yes or no, so the event is read again here. The final true opens the
    // invitation before the answer.
    auto challenge = games::ChifoumiChallenge::fromEvent(event);
    if (!challenge) co_return nullptr;
    co_return std::make_shared<ChifoumiInviteItem>(client, event.roomId(), std::move(*challenge), true);
  };
  return replay;
}

games::LiveReplay chifoumiPlayReplay() {
  games::LiveReplay replay;
  replay.matches = [](const matrix::Event& event, const std::string& me) {
    if (games::messageType(event) != games::kChifoumiPlayType) return false;
    auto play = games::ChifoumiPlay::fromEvent(event);
    // This is only what the play claims about its launcher, a cheap first filter; the item below
    // checks it against the challenge.
    return play && play->launcher == me;
  };
  replay.item = [](matrix::Client& client, matrix::Event event,
                   std::string me) -> kit::Task<std::shared_ptr<games::LiveShowItem>> {
    auto play = games::ChifoumiPlay::fromEvent(event);
    if (!play) co_return nullptr;
    // The play says whose challenge it answers; only the challenge itself says so truly.
    auto challengeEvent = co_await ops::eventById(client, event.roomId(), play->challengeEventId);
    if (!challengeEvent) co_return nullptr;
    auto challenge = games::ChifoumiChallenge::fromEvent(*challengeEvent);
    // The challenge must be readable, launched by me and addressed to the very sender of this
    // play. An answer from a third member of the room is dropped here.
    if (!challenge || challenge->launcher != me || challenge->opponent != event.sender()) co_return nullptr;
    // answerOf() names the answer that counts. If that is another event, this one opens nothing;
    // if there is no timeline or no answer in it yet, the play goes through.
    if (const matrix::Timeline* timeline = timelineOf(client, event.roomId()))
      if (auto answer = games::answerOf(*challenge, *timeline); answer && answer->eventId() != event.eventId())
        co_return nullptr;  // a second answer never counts
    // The reveal view waits for this device's reveal of the sealed hand.
    co_return std::make_shared<ChifoumiRevealItem>(client, event.roomId(), event.eventId(), std::move(*challenge),
                                                   std::nullopt);
  };
  return replay;
}

// --- ChifoumiCard -----------------------------------------------------------------------------

ChifoumiCard::ChifoumiCard(matrix::Client& client, matrix::Event event, games::ChifoumiChallenge challenge,
                           const matrix::Timeline* timeline, games::LiveShow& show)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4), _client(client), _event(std::move(event)),
      _challenge(std::move(challenge)), _show(show) {
  wheel::installGameStyle();
  get_style_context()->add_class("chifoumi-card");
  // Fixes the minimum width and leaves the height to the content.
  set_size_request(kCardWidth, -1);
  set_halign(Gtk::ALIGN_START);
  auto* head = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
  for (Hand h : {Hand::pierre, Hand::plume, Hand::ciseaux}) head->pack_start(*Gtk::manage(new HandImage(h, 36)), false, false);
  auto* title = cardLabel(tr("Chifoumi"), {"game-label-large", "game-dim-70"});
  title->set_margin_start(6);
  head->pack_start(*title, false, false);
  pack_start(*head, false, false);
  // Only _body is emptied and refilled by build(); the head with the three hands and the title is
  // made once.
  pack_start(_body, false, false);
  const std::string roomId = _event.roomId();
  _changed = _client.timelineChanged.listen([this, roomId](const std::string& room) {
    if (room == roomId) schedule();
  });
  // The first build runs at once with the timeline handed in, so the card has its text before it
  // is shown. Later builds come through schedule().
  build(timeline);
  show_all();
}

// The idle callback captures this, so one still waiting must not run after the card is gone.
ChifoumiCard::~ChifoumiCard() { _pending.disconnect(); }

void ChifoumiCard::schedule() {
  // Several changes before the loop is idle lead to a single build. The callback returns false to
  // remove itself, which lets the next change schedule again.
  if (_pending.connected()) return;
  _pending = Glib::signal_idle().connect([this] {
    build(timelineOf(_client, _event.roomId()));
    return false;
  });
}

void ChifoumiCard::build(const matrix::Timeline* timeline) {
  // Takes the timeline's present copy of the event when there is one; otherwise the last known
  // copy is kept.
  if (timeline)
    if (const matrix::Event* now = timeline->find(_event.eventId())) _event = *now;
  const std::string me = ops::ownUserId(_client).value_or("");
  ChallengeCardState state = challengeCardState(_event, _challenge, timeline, me, namesIn(_client, _event.roomId()),
                                                kit::Clock::current().wallNowMs());
  // When nothing visible changed, the widgets stay, and with them a button that may be under the
  // pointer. Anything new that the card displays must join this comparison, or its changes will
  // not be drawn. _built lets the first build through even if the state equals the default one.
  if (_built && state.sentence == _state.sentence && state.expiredLine == _state.expiredLine &&
      state.showPlay == _state.showPlay)
    return;
  _state = std::move(state);
  _built = true;
  clear(_body);
  // The button it pointed to was deleted by clear(), and a new one is made only if the state asks
  // for it.
  _play = nullptr;
  _body.pack_start(*cardLabel(_state.sentence, {"game-card-bold"}), false, false);
  if (_state.expiredLine) _body.pack_start(*cardLabel(*_state.expiredLine, {"game-label-medium", "game-dim-70"}), false, false);
  if (_state.showPlay) {
    _play = Gtk::manage(new Gtk::Button(tr("Jouer")));
    _play->get_style_context()->add_class("suggested-action");
    _play->set_halign(Gtk::ALIGN_START);
    _play->set_margin_top(8);
    _play->signal_clicked().connect([this] {
      // The false skips the invitation, since the user has already chosen to play by clicking.
      _show.show(std::make_shared<ChifoumiInviteItem>(_client, _event.roomId(), _challenge, false));
    });
    _body.pack_start(*_play, false, false);
  }
  _body.show_all();
}

// Looks only at labels placed directly in _body: the title in the head and the button's caption
// are not part of the text.
std::string ChifoumiCard::text() const {
  std::string out;
  for (const Gtk::Widget* child : _body.get_children())
    if (auto* l = dynamic_cast<const Gtk::Label*>(child)) {
      if (!out.empty()) out += '\n';
      out += l->get_text();
    }
  return out;
}

// --- ChifoumiDuelCard -------------------------------------------------------------------------

ChifoumiDuelCard::ChifoumiDuelCard(matrix::Client& client, matrix::Event event, games::ChifoumiPlay play,
                                   games::LiveShow& show)
    : _client(client), _event(std::move(event)), _play(std::move(play)), _show(show) {
  wheel::installGameStyle();
  get_style_context()->add_class("game-card-tap");
  set_size_request(kCardWidth, -1);
  set_halign(Gtk::ALIGN_START);
  // The box catches clicks without a visible window of its own, so it paints no background behind
  // the card.
  set_visible_window(false);
  add_events(Gdk::BUTTON_RELEASE_MASK);
  signal_button_release_event().connect([this](GdkEventButton* e) {
    // Only the primary button opens the reveal; returning false lets other buttons go on to
    // further handlers.
    if (e->button != 1) return false;
    reveal();
    return true;
  });
  add(_column);
  const std::string roomId = _event.roomId();
  _changed = _client.timelineChanged.listen([this, roomId](const std::string& room) {
    if (room == roomId) schedule();
  });
  // The card's state depends on isSeen(), so it must be worked out again when the live show's seen
  // count changes, even if the timeline did not.
  _seen = _show.seenCount.addListener([this] { schedule(); });
  build();
  show_all();
}

// Drops a waiting rebuild, whose callback uses this.
ChifoumiDuelCard::~ChifoumiDuelCard() { _pending.disconnect(); }

void ChifoumiDuelCard::schedule() {
  if (_pending.connected()) return;
  _pending = Glib::signal_idle().connect([this] {
    build();
    return false;
  });
}

void ChifoumiDuelCard::build() {
  const matrix::Timeline* timeline = timelineOf(_client, _event.roomId());
  std::optional<matrix::Event> challengeEvent;
  // The challenge may not be in the loaded timeline; the optional then stays empty and
  // duelCardState() works without it.
  if (timeline)
    if (const matrix::Event* c = timeline->find(_play.challengeEventId)) challengeEvent = *c;
  const std::string me = ops::ownUserId(_client).value_or("");
  _state = duelCardState(
      _event, challengeEvent, timeline, me, namesIn(_client, _event.roomId()),
      [this](const std::string& id) { return _show.isSeen(id); }, kit::Clock::current().wallNowMs());
  clear(_column);
  // Must go with clear(): the labels listed here have just been deleted, and text() would read
  // them.
  _labels.clear();
  // Records each label in display order for text(). The "contre" between the hands is packed
  // directly, so it does not appear there.
  auto add = [this](Gtk::Label* l) {
    _labels.push_back(l);
    _column.pack_start(*l, false, false);
  };
  // The hands are drawn only when a duel is there to read them from; an open form without one
  // falls to the plain texts below.
  if (_state.form == DuelCardState::Form::open && _state.duel) {
    auto* hands = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
    hands->pack_start(*Gtk::manage(new HandImage(_state.duel->launcherHand, 44)), false, false);
    auto* versus = cardLabel("contre", {"game-dim-70"});
    versus->set_margin_start(6);
    versus->set_margin_end(6);
    hands->pack_start(*versus, false, false);
    hands->pack_start(*Gtk::manage(new HandImage(_state.duel->opponentHand, 44)), false, false);
    _column.pack_start(*hands, false, false);
    add(cardLabel(_state.subtitle, {"game-label-medium", "game-dim-70"}));
    add(cardLabel(_state.verdict, {"game-card-bold"}));
    add(cardLabel(_state.link, {"game-label-large", "game-dim-70"}));
  } else {
    add(cardLabel(_state.title, {"game-card-bold"}));
    // Empty texts get no label, which avoids blank rows in the column and blank lines in text().
    if (!_state.subtitle.empty()) add(cardLabel(_state.subtitle, {"game-label-medium", "game-dim-70"}));
    if (!_state.link.empty()) add(cardLabel(_state.link, {"game-label-large", "game-card-link"}));
  }
  _column.show_all();
}

std::string ChifoumiDuelCard::text() const {
  std::string out;
  for (Gtk::Label* l : _labels) {
    if (!out.empty()) out += '\n';
    out += l->get_text();
  }
  return out;
}

namespace {

// The duel is checked and put on the live show whatever becomes of the card that asked (the
// conversation may build its bubbles again meanwhile).
kit::Task<void> openReveal(matrix::Client& client, matrix::Event play, games::ChifoumiPlay read,
                           std::optional<games::ChifoumiChallenge> challenge, DuelCardState::Form form,
                           games::LiveShow& show) {
  // The event, the play and the challenge are held by value, so they last across the waits below
  // even if the card is destroyed. The client and the live show are references and must outlive
  // this task.
  const std::string roomId = play.roomId();
  const matrix::Timeline* timeline = timelineOf(client, roomId);
  // Noted before any wait: it tells whether the room's timeline already held the challenge, which
  // decides if verifiedDuel() is given that timeline or null.
  const bool loaded = timeline && timeline->find(read.challengeEventId);
  if (!challenge) {
    if (auto e = co_await ops::eventById(client, roomId, read.challengeEventId))
      challenge = games::ChifoumiChallenge::fromEvent(*e);
  }
  // Holds only if the challenge was found, names the sender of this play as its opponent and is
  // the one the play refers to. Everything below that uses *challenge relies on it.
  const bool answers = challenge && challenge->opponent == play.sender() && challenge->eventId == read.challengeEventId;
  // Neither form has a finished duel to verify, so the item is shown without one.
  if (answers && (form == DuelCardState::Form::waiting || form == DuelCardState::Form::expired)) {
    // The reveal view waits for the launcher's reveal, or shows the duel expired.
    show.show(std::make_shared<ChifoumiRevealItem>(client, roomId, play.eventId(), *challenge, std::nullopt));
    co_return;
  }
  std::optional<games::ChifoumiDuel> duel;
  // The timeline is looked up again because the pointer taken at the start may no longer be valid
  // after the wait.
  if (answers) duel = co_await games::verifiedDuel(client, play, loaded ? timelineOf(client, roomId) : nullptr);
  if (duel) {
    show.show(std::make_shared<ChifoumiRevealItem>(client, roomId, play.eventId(), *challenge, std::move(duel)));
  } else if (kit::Navigator* nav = kit::Navigator::root()) {
    // Reached both when the play does not answer the challenge and when the verification gives no
    // duel. Without a root navigator nothing is shown.
    nav->showSnack(tr("Ce duel ne colle pas avec le défi."));
  }
}

}  // namespace

void ChifoumiDuelCard::reveal() {
  // Hands over copies of the card's present state, so a rebuild during the task does not change
  // what it works on.
  kit::spawn(openReveal(_client, _event, _play, _state.challenge, _state.form, _show), "chifoumi.revoir");
}

}  // namespace brelo::chifoumi
