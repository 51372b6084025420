/*
 * Builds one message row of the conversation from a `BubbleModel` and answers the gestures made on
 * it. The constructor packs the parts from top to bottom: sender, quote, card, upload progress,
 * footer and retry line. They sit in an event frame that carries the gestures, while the reactions
 * go below it in the outer column. After construction, `showReactions` and `showUpload` refresh
 * their own part in place. A swipe keeps its state in `_swipe`, which the drag handlers advance
 * and `applySwipe` turns into a margin and an icon. The day pill at the end shares the same
 * stylesheet.
 */
#include "screens/chat/message_bubble.h"

#include <gdkmm/screen.h>

#include <nlohmann/json.hpp>

#include "kit/widget_tree.h"
#include "l10n/tr.h"
#include "matrix/client.h"
#include "matrix/room.h"
#include "matrix/timeline.h"
#include "screens/chess/chess_card.h"
#include "screens/chifoumi/chifoumi_cards.h"
#include "screens/enigma/enigma_card.h"
#include "screens/wheel/wheel_cards.h"
#include "screens/checklist/checklist_card.h"
#include "screens/partavo/partavo_card.h"
#include "screens/poll/poll_card.h"
#include "services/games/chess_service.h"
#include "services/games/wheel_service.h"
#include "views/chat_icons.h"
#include "views/emoji_text.h"
#include "views/missive_preview.h"
#include "views/pelsot_icon.h"
#include "views/reaction_views.h"
#include "views/reply_cache.h"

namespace brelo {
namespace {

// Whether the point (x, y) of `top` lies on a widget that answers a long press itself (a
// checklist's line, whose long press removes it): the bubble's own long press then stays quiet.
bool ownsLongPress(Gtk::Widget& top, double x, double y) {
  // Every widget under `top` is tested, not just the deepest one at the point, so a marked
  // container also answers for a press on one of its children.
  std::vector<Gtk::Widget*> all;
  kit::collect(&top, all);
  for (Gtk::Widget* w : all) {
    // A hidden widget can keep an old allocation, so unmapped ones are passed over before their
    // bounds are looked at.
    if (!w->get_mapped() || !w->get_data(kit::kOwnLongPress)) continue;
    int wx = 0, wy = 0;
    if (!top.translate_coordinates(*w, static_cast<int>(x), static_cast<int>(y), wx, wy)) continue;
    // The right and bottom edges are excluded: a widget 100 px wide owns x from 0 to 99.
    if (wx >= 0 && wy >= 0 && wx < w->get_allocated_width() && wy < w->get_allocated_height()) return true;
  }
  return false;
}

// The constructor picks the classes: `mine` or `theirs` for the colours, `last` for the one tight
// corner, bottom right for one's own and bottom left for the others'. `.bubble label` makes texts
// inherit the bubble's colour; rules with two classes, such as `.bubble .sender`, are more
// specific and still win over it.
constexpr const char* kChatCss = R"(
.bubble-row { background-color: transparent; transition: background-color 400ms ease-in-out; }
.bubble-row.highlighted { background-color: alpha(@primary, 0.18); }
.bubble { border-radius: 16px; padding: 8px 12px; }
.bubble.mine { background-color: @primary_container; color: @on_primary_container; }
.bubble.theirs { background-color: mix(@surface, @on_surface, 0.12); color: @on_surface; }
.bubble.mine.last { border-radius: 16px 16px 4px 16px; }
.bubble.theirs.last { border-radius: 16px 16px 16px 4px; }
.bubble.mentioned { border: 2px solid #E8762B; }
.bubble label { color: inherit; }
.bubble.mine .secondary { color: alpha(@on_primary_container, 0.7); }
.bubble.theirs .secondary { color: alpha(@on_surface, 0.7); }
.bubble .footer { font-size: 8pt; }
.bubble .sender { font-weight: bold; color: @primary; }
.bubble .torn { font-style: italic; }
.bubble .delivery-read { color: @secondary; }
.bubble .delivery-failed, .bubble .retry { color: @error; }
.bubble .retry { font-weight: bold; }
.bubble .upload-gone { color: @error; }
.bubble progressbar.upload trough { min-height: 4px; border-radius: 2px; border: none; }
.bubble.mine progressbar.upload trough { background-color: alpha(@on_primary_container, 0.15); }
.bubble.theirs progressbar.upload trough { background-color: alpha(@on_surface, 0.15); }
.bubble progressbar.upload progress { min-height: 4px; border-radius: 2px; border: none; background-color: @primary; }
.bubble .quote { border-left: 3px solid @primary; padding: 4px 8px; min-width: 120px; border-radius: 4px; }
.bubble.mine .quote { background-color: alpha(@on_primary_container, 0.08); }
.bubble.theirs .quote { background-color: alpha(@on_surface, 0.08); }
.bubble.mine .quote-text { color: alpha(@on_primary_container, 0.8); }
.bubble.theirs .quote-text { color: alpha(@on_surface, 0.8); }
.bubble .quote-sender { font-weight: bold; color: @primary; }
.reply-swipe-icon { color: @primary; }
.day-pill { background-color: alpha(@surface_variant, 0.92); color: @on_surface_variant; border-radius: 999px;
  padding: 3px 12px; font-size: 9pt; font-weight: 500; }
.latest-button { background-image: none; background-color: @secondary_container; color: @on_secondary_container;
  border-radius: 999px; min-width: 40px; min-height: 40px; padding: 0; border: none;
  box-shadow: 0 2px 6px alpha(black, 0.25); }
.latest-badge { background-color: @primary; color: @on_primary; border-radius: 999px; padding: 0 5px;
  font-size: 8pt; font-weight: bold; }
.chat-list { background-color: transparent; }
)";

// The label is managed, so the container it is packed into owns it. A caller that keeps the
// pointer may use it only while that container holds the label.
Gtk::Label* label(const std::string& text, std::initializer_list<const char*> classes = {}) {
  auto* l = Gtk::manage(new Gtk::Label(text));
  l->set_xalign(0);
  for (const char* c : classes) l->get_style_context()->add_class(c);
  return l;
}

// The replied missive as its latest version.
matrix::Event latestVersion(const matrix::Event& target, const matrix::Timeline* timeline) {
  // The timeline's own copy comes first, since `displayEvent` works from what the timeline holds.
  // An answered missive outside the timeline falls back to the edit bundled with it, and one with
  // neither is shown as it stands.
  if (timeline)
    if (const matrix::Event* kept = timeline->find(target.eventId())) return timeline->displayEvent(*kept);
  if (auto edit = target.bundledEdit()) return target.withReplacement(*edit);
  return target;
}

}  // namespace

// With no screen yet, this returns without setting `installed`, so a later call tries again. Once
// it succeeds, further calls cost one test, which lets each bubble and day pill call it.
void installChatStyle() {
  static bool installed = false;
  if (installed) return;
  auto screen = Gdk::Screen::get_default();
  if (!screen) return;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(kChatCss);
  // One step above the application priority, so these rules win over providers added at that
  // priority, whatever the order in which they were installed.
  Gtk::StyleContext::add_provider_for_screen(screen, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  installed = true;
}

// The builders below read `_model` and append to the box they are given, so the order of the calls
// is the order on screen.
MessageBubble::MessageBubble(BubbleModel model) : _model(std::move(model)) {
  installChatStyle();
  set_name("brelo-bubble");
  set_visible_window(true);
  get_style_context()->add_class("bubble-row");
  if (_model.highlighted) get_style_context()->add_class("highlighted");
  const bool mine = _model.isMine;
  // The margins are the column's own: a horizontal box around it would measure its texts again
  // at their narrowest width each time it is allocated.
  _column.set_margin_start(mine ? 64 : 12);
  // The 64 px side is the one away from the edge the bubble leans on. `applySwipe` computes the
  // start margin again from the same 64 and 12, so a change here must be made there too.
  _column.set_margin_end(mine ? 12 : 64);
  _column.set_margin_top(_model.showSender ? 8 : 2);
  _column.set_margin_bottom(_model.lastOfRun ? 6 : 1);
  _column.set_halign(mine ? Gtk::ALIGN_END : Gtk::ALIGN_START);

  auto frameStyle = _content.get_style_context();
  frameStyle->add_class("bubble");
  frameStyle->add_class(mine ? "mine" : "theirs");
  if (_model.lastOfRun) frameStyle->add_class("last");
  _mentioned = mentionsUser(_model.event, _model.myUserId, mine);
  if (_mentioned) frameStyle->add_class("mentioned");
  _content.set_halign(mine ? Gtk::ALIGN_END : Gtk::ALIGN_START);

  // 1. The sender line.
  if (_model.showSender && !mine) {
    // Without a room to look the name up in, the sender's id stands in for it.
    const std::string name =
        _model.room ? _model.room->userDisplayName(_model.event.sender()) : _model.event.sender();
    _sender = label(name, {"sender"});
    _content.pack_start(*_sender, Gtk::PACK_SHRINK);
  }
  // 2. The quote of the missive it answers. (3. The claim badge waits for the claims desk.)
  buildQuote(_content, mine ? "mine" : "theirs");
  // 4. The card, with the upload's progress of a file being sent.
  buildCard(_content);
  buildUpload(_content);
  // 5. The footer, 6. the retry line.
  buildFooter(_content);

  _frame.add(_content);
  // The frame draws nothing and only gathers events. The gestures hang on it and not on the row,
  // so a press in the empty margin beside the bubble starts none of them.
  _frame.set_visible_window(false);
  _frame.set_halign(mine ? Gtk::ALIGN_END : Gtk::ALIGN_START);
  _column.pack_start(_frame, Gtk::PACK_SHRINK);
  showReactions();
  add(_column);

  if (_model.onLongPress) {
    _longPress = Gtk::GestureLongPress::create(_frame);
    // Before the selectable texts, which would take the press for a selection otherwise; a
    // press that moves is a selection and no long press.
    _longPress->set_propagation_phase(Gtk::PHASE_CAPTURE);
    _longPress->signal_pressed().connect([this](double x, double y) {
      // A press on a widget with its own long press is left to that widget; otherwise one press
      // would set off both actions.
      if (_model.onLongPress && !ownsLongPress(_frame, x, y)) _model.onLongPress();
    });
  }
  if (_model.onSecondaryTap) {
    _rightClick = Gtk::GestureMultiPress::create(_frame);
    _rightClick->set_button(GDK_BUTTON_SECONDARY);
    _rightClick->set_propagation_phase(Gtk::PHASE_CAPTURE);
    _rightClick->signal_pressed().connect([this](int, double, double) {
      // Claiming the press keeps it from the selectable text underneath, which would open its own
      // context menu on a right click.
      _rightClick->set_state(Gtk::EVENT_SEQUENCE_CLAIMED);
      if (_model.onSecondaryTap) _model.onSecondaryTap(selectedText());
    });
  }
  if (_model.onSwipeReply) {
    // Touch and stylus only: a mouse never swipes.
    _drag = Gtk::GestureDrag::create(_frame);
    _drag->set_touch_only(true);
    _drag->signal_drag_begin().connect([this](double, double) { _lastDragX = 0; });
    _drag->signal_drag_update().connect([this](double x, double) { dragUpdate(x); });
    _drag->signal_drag_end().connect([this](double, double) { dragEnd(); });
    // A drag the toolkit takes away is no reply: the swipe is dropped and the bubble put back
    // without `onSwipeReply`.
    _drag->signal_cancel().connect([this](GdkEventSequence*) {
      _swipe.cancel();
      applySwipe();
    });
  }
  show_all();
  // `show_all` has just shown the icon as well, but it belongs to a swipe under way; `applySwipe`
  // brings it back once the offset is above 0.
  if (_replyIcon) _replyIcon->hide();
}

MessageBubble::~MessageBubble() = default;

// Brings the chips in line with `_model.reactions`: none left removes them, existing chips are
// updated in place, and the first reactions create them. The pointer is cleared on removal because
// the widget is gone by then, and a later call has to create a new one.
void MessageBubble::showReactions() {
  if (_model.reactions.empty()) {
    if (_reactions) _column.remove(*_reactions);  // managed: destroyed
    _reactions = nullptr;
    return;
  }
  // Until the missive is sent, a tap on a chip does nothing.
  std::function<void(std::string)> onReact = _model.onReact;
  if (!onReact) onReact = [](std::string) {};
  if (_reactions) {
    _reactions->set(_model.reactions, onReact, _model.isMine);
    return;
  }
  // Beside the bubble, not inside it: the chips take part in neither its long press nor its
  // right click.
  _reactions = Gtk::manage(new ReactionChips(_model.reactions, onReact, _model.isMine));
  // The column adds its own spacing between children, so it is taken off here to leave a gap of 3
  // px in all: with a spacing of 2 the margin is 1.
  _reactions->set_margin_top(3 - _column.get_spacing());
  _column.pack_start(*_reactions, Gtk::PACK_SHRINK);
  // When the first reaction comes after construction, the constructor's `show_all` is long past,
  // so the chips have to be shown here.
  _reactions->show();
}

// The gesture gives the distance from where the drag began, while `moveBy` takes the step since
// the last update. Offsets of 10, 25 and 20 become steps of 10, 15 and -5.
void MessageBubble::dragUpdate(double offsetX) {
  const double dx = offsetX - _lastDragX;
  _lastDragX = offsetX;
  if (_swipe.moveBy(dx))
    if (auto display = get_display()) display->beep();  // the nearest to a haptic click here
  applySwipe();
}

// `end` settles the swipe and says whether it counts as a reply, so it comes before `applySwipe`,
// which reads the settled state. The callback runs last, when the bubble has already been laid out
// for it.
void MessageBubble::dragEnd() {
  const bool reply = _swipe.end();
  _lastDragX = 0;
  applySwipe();
  if (reply && _model.onSwipeReply) _model.onSwipeReply();
}

void MessageBubble::applySwipe() {
  // The bubble follows the finger; at rest it is back in its place.
  _column.set_margin_start((_model.isMine ? 64 : 12) + static_cast<int>(_swipe.offset()));
  if (_replyIcon) {
    _replyIcon->set_visible(_swipe.offset() > 0);
    _replyIcon->set_opacity(_swipe.progress());
  }
}

// A message that answers nothing gets no quote. Otherwise the quote is always built, even when the
// answered missive is not known, so that `_quote` has something to show.
void MessageBubble::buildQuote(Gtk::Box& column, const std::string&) {
  const std::string target = replyTargetOf(_model.event);
  if (target.empty()) return;
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  box->get_style_context()->add_class("quote");
  // The ellipsis stays, with no sender line, when there is no client or while the lookup is not
  // done. A finished lookup either found no target, which gets its own text, or gives the sender
  // and a preview.
  std::string preview = "…";
  std::string sender;
  if (_model.client) {
    const ReplyCache::Entry& entry = ReplyCache::instance().lookup(*_model.client, _model.event);
    if (entry.done && !entry.target) {
      preview = tr("Missive introuvable");
    } else if (entry.done) {
      const matrix::Event& replied = *entry.target;
      sender = _model.room ? _model.room->userDisplayName(replied.sender()) : replied.sender();
      preview = missivePreview(latestVersion(replied, _model.timeline));
    }
  }
  if (!sender.empty()) box->pack_start(*label(sender, {"quote-sender"}), Gtk::PACK_SHRINK);
  _quote = label(preview, {"quote-text"});
  _quote->set_line_wrap(true);
  _quote->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  // The limit of two lines takes effect only because the label both wraps and ellipsizes; without
  // either setting the quote could take another height.
  _quote->set_lines(2);
  _quote->set_ellipsize(Pango::ELLIPSIZE_END);
  _quote->set_max_width_chars(60);
  box->pack_start(*_quote, Gtk::PACK_SHRINK);
  column.pack_start(*box, Gtk::PACK_SHRINK);
}

// A card case packs its own widget and returns. When the client is missing or the event does not
// parse as that card, the case breaks with the plain text instead, and the lines after the switch
// show it. A bubble with a real card therefore leaves `_texts` empty, and `text` and
// `selectedText` answer nothing for it.
void MessageBubble::buildCard(Gtk::Box& column) {
  const BubbleCard card = bubbleCardOf(_model.event);
  std::string text;
  bool italic = false;
  std::optional<std::string> caption;
  switch (card) {
    case BubbleCard::chess:
      if (_model.client) {
        if (auto game = games::ChessGame::fromEvent(_model.event)) {
          column.pack_start(*Gtk::manage(new ChessCard(*_model.client, _model.event, *game, _model.timeline)),
                            Gtk::PACK_SHRINK);
          return;
        }
      }
      text = bubbleText(_model.event);
      break;
    case BubbleCard::chifoumi:
      if (_model.client)
        if (auto challenge = games::ChifoumiChallenge::fromEvent(_model.event)) {
          column.pack_start(*Gtk::manage(new chifoumi::ChifoumiCard(*_model.client, _model.event, *challenge,
                                                                    _model.timeline)),
                            Gtk::PACK_SHRINK);
          return;
        }
      text = bubbleText(_model.event);
      break;
    case BubbleCard::chifoumiDuel:
      if (_model.client)
        if (auto play = games::ChifoumiPlay::fromEvent(_model.event)) {
          column.pack_start(*Gtk::manage(new chifoumi::ChifoumiDuelCard(*_model.client, _model.event, *play)),
                            Gtk::PACK_SHRINK);
          return;
        }
      text = bubbleText(_model.event);
      break;
    case BubbleCard::wheel:
      if (_model.client)
        if (auto wheel = games::Wheel::fromEvent(_model.event)) {
          column.pack_start(*Gtk::manage(new wheel::WheelCard(*_model.client, _model.event, *wheel, _model.timeline)),
                            Gtk::PACK_SHRINK);
          return;
        }
      text = bubbleText(_model.event);
      break;
    case BubbleCard::wheelSpin:
      if (_model.client)
        if (auto spin = games::WheelSpin::fromEvent(_model.event)) {
          column.pack_start(*Gtk::manage(new wheel::WheelSpinCard(*_model.client, _model.event, *spin)),
                            Gtk::PACK_SHRINK);
          return;
        }
      text = bubbleText(_model.event);
      break;
    case BubbleCard::poll:
      if (_model.client) {
        if (auto poll = tools::Poll::fromEvent(_model.event)) {
          column.pack_start(*Gtk::manage(new poll::PollCard(*_model.client, _model.event, *poll)), Gtk::PACK_SHRINK);
          return;
        }
      }
      text = bubbleText(_model.event);
      break;
    case BubbleCard::checklist:
      if (_model.client) {
        if (auto list = tools::Checklist::fromEvent(_model.event)) {
          column.pack_start(*Gtk::manage(new checklist::ChecklistCard(*_model.client, _model.event, *list)),
                            Gtk::PACK_SHRINK);
          return;
        }
      }
      text = bubbleText(_model.event);
      break;
    case BubbleCard::partavo:
      if (_model.client) {
        if (auto group = tools::Partavo::fromEvent(_model.event)) {
          column.pack_start(*Gtk::manage(new partavo::PartavoCard(*_model.client, _model.event, *group)),
                            Gtk::PACK_SHRINK);
          return;
        }
      }
      text = bubbleText(_model.event);
      break;
    case BubbleCard::enigma:
      // This card needs neither a client nor a successful parse: it is built in every case and
      // given the plain text along with the event.
      column.pack_start(*Gtk::manage(new enigma::EnigmaCard(_model.event, bubbleText(_model.event))), Gtk::PACK_SHRINK);
      return;
    case BubbleCard::media:
      // The attachment view waits for its part; its one-line preview stands in its place.
      text = missivePreview(_model.event);
      caption = captionOf(_model.event);
      italic = true;
      break;
    case BubbleCard::tornOrSealed:
      text = bubbleText(_model.event);
      italic = true;
      break;
    default:
      // Text, and meanwhile the plain-text fallback of the game, tool, map, location and
      // Enigma cards.
      text = bubbleText(_model.event);
      break;
  }
  auto make = [&](const std::string& t, bool slanted) {
    auto* view = Gtk::manage(new EmojiText(t));
    if (slanted) view->get_style_context()->add_class("torn");
    if (Gtk::Label* l = view->label()) {
      // The text can be selected with the pointer but takes no keyboard focus, so moving the focus
      // through the conversation does not stop at every text.
      l->set_selectable(true);
      l->set_can_focus(false);
      l->set_max_width_chars(80);
    }
    // `text` and `selectedText` go through this list in order, so the main text has to be added
    // before the caption.
    _texts.push_back(view);
    column.pack_start(*view, Gtk::PACK_SHRINK);
  };
  make(text, italic);
  if (caption) make(*caption, false);
}

// Works on `sourceEvent`, whose transaction id is the key to the upload. An event that is no local
// echo, or one the client holds no upload for, adds nothing here.
void MessageBubble::buildUpload(Gtk::Box& column) {
  const matrix::Event& source = _model.sourceEvent;
  if (!_model.client || !source.isLocalEcho() || source.transactionId().empty()) return;
  const auto state = _model.client->uploadState(source.roomId(), source.transactionId());
  if (!state) return;
  // An upload that stopped with its bytes still available adds no line here. The notice is only
  // for the case where `unavailable` is filled in.
  if (!state->uploading) {
    // In error: a retry uploads again, unless the bytes are gone.
    if (state->unavailable.empty()) return;
    _gone = label(tr("Fichier introuvable : il ne peut plus être renvoyé."), {"upload-gone"});
    _gone->set_line_wrap(true);
    _gone->set_max_width_chars(40);
    column.pack_start(*_gone, Gtk::PACK_SHRINK);
    return;
  }
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  _uploadBar = Gtk::manage(new Gtk::ProgressBar());
  _uploadBar->get_style_context()->add_class("upload");
  _uploadBar->set_size_request(160, -1);
  _uploadLabel = label("", {"secondary", "footer"});
  box->pack_start(*_uploadBar, Gtk::PACK_SHRINK);
  box->pack_start(*_uploadLabel, Gtk::PACK_SHRINK);
  column.pack_start(*box, Gtk::PACK_SHRINK);
  // Fills the bar and its label straight away, so an upload already half done does not show an
  // empty bar until the next progress event.
  showUpload();
  // Only this bubble follows the bytes; the conversation rebuilds it when the echo changes state.
  const std::string roomId = source.roomId();
  // The listener holds copies of both ids and compares them on each event, since the client
  // announces the progress of its other uploads through the same stream.
  const std::string transactionId = source.transactionId();
  _uploadWatch = _model.client->uploadProgress.listen([this, roomId, transactionId](const matrix::UploadProgressEvent& e) {
    if (e.roomId == roomId && e.transactionId == transactionId) showUpload();
  });
}

void MessageBubble::showUpload() {
  if (!_uploadBar || !_model.client) return;
  const matrix::Event& source = _model.sourceEvent;
  const auto state = _model.client->uploadState(source.roomId(), source.transactionId());
  // Once the upload is over or gone, the last figures stay as they are.
  if (!state || !state->uploading) return;
  // Multiplied before dividing, so the fraction is not lost: 1,500,000 of 4,000,000 bytes gives
  // 37. A total of zero counts as 0 % and is never divided by. The bar is set from this whole
  // number too, so it agrees with the label.
  const int percent = state->total ? static_cast<int>(state->sent * 100 / state->total) : 0;
  _uploadBar->set_fraction(percent / 100.0);
  _uploadLabel->set_text(tr("Envoi… {v0} %", {{"v0", std::to_string(percent)}}));
}

// Packs the small marks in reading order: pin, forwarded, edited, time, then the delivery mark.
// The box has no spacing, because the separating dots are part of the texts themselves; a new
// label has to bring its own.
void MessageBubble::buildFooter(Gtk::Box& column) {
  _footer = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
  _footer->set_halign(Gtk::ALIGN_END);
  auto add = [&](const std::string& text, std::initializer_list<const char*> classes) {
    Gtk::Label* l = label(text, classes);
    l->get_style_context()->add_class("secondary");
    l->get_style_context()->add_class("footer");
    _footer->pack_start(*l, Gtk::PACK_SHRINK);
    return l;
  };
  if (_model.pinned) {
    Gtk::Label* pin = add("📌", {});
    pin->set_tooltip_text(tr("Missive épinglée"));
  }
  if (isForwarded(_model.event)) add("↪ " + tr("transférée · "), {});
  if (_model.edited) add(tr("réécrite · "), {});
  add(bubbleTime(_model.event.originServerTs()), {});
  // Kept in a field as well as drawn. `Delivery::none` leaves `mark` null, and the footer then
  // ends with the time.
  _delivery = deliveryOf(_model.event, _model.sourceEvent, _model.isMine, _model.readByOthers);
  Gtk::Widget* mark = nullptr;
  switch (_delivery) {
    case Delivery::failed: {
      auto* icon = Gtk::manage(new ChatIcon(ChatIconKind::errorOutline, 14));
      icon->get_style_context()->add_class("delivery-failed");
      mark = icon;
      break;
    }
    case Delivery::sending: mark = Gtk::manage(new PelsotIcon(PelsotPose::flying, 18)); break;
    case Delivery::read: {
      auto* icon = Gtk::manage(new ChatIcon(ChatIconKind::envelopeOpen, 16));
      icon->get_style_context()->add_class("delivery-read");
      icon->set_tooltip_text(tr("Missive lue"));
      mark = icon;
      break;
    }
    case Delivery::arrived: {
      auto* icon = Gtk::manage(new ChatIcon(ChatIconKind::envelopeClosed, 16));
      icon->get_style_context()->add_class("secondary");
      icon->set_tooltip_text(tr("Missive arrivée"));
      mark = icon;
      break;
    }
    case Delivery::none: break;
  }
  if (mark) {
    mark->set_margin_start(4);
    _footer->pack_start(*mark, Gtk::PACK_SHRINK);
  }
  column.pack_start(*_footer, Gtk::PACK_SHRINK);
  // The retry line depends on the callback alone, not on the delivery state worked out above:
  // whoever fills the model decides when a retry is offered.
  if (_model.onRetry) {
    auto* button = Gtk::manage(new Gtk::EventBox());
    button->set_name("brelo-bubble-retry");
    button->add(*label(tr("Non remise · touche pour renvoyer"), {"retry"}));
    button->signal_button_release_event().connect([this](GdkEventButton* e) {
      if (e->button == GDK_BUTTON_PRIMARY && _model.onRetry) _model.onRetry();
      // The release of any button ends here and does not go on to the parents, though only the
      // primary button sends again.
      return true;
    });
    _retry = button;
    column.pack_start(*button, Gtk::PACK_SHRINK);
  }
}

// A media message with a caption gives its preview and caption on two lines. The line break is
// added only when something precedes it, so an empty first text leaves no blank line.
std::string MessageBubble::text() const {
  std::string out;
  for (const EmojiText* t : _texts) {
    if (!out.empty()) out += "\n";
    out += t->text();
  }
  return out;
}

std::string MessageBubble::footerText() const {
  std::string out;
  if (!_footer) return out;
  // Children that are not labels are skipped; the others are joined without a separator, as their
  // texts already hold the dots.
  for (Gtk::Widget* child : _footer->get_children())
    if (auto* l = dynamic_cast<Gtk::Label*>(child)) out += l->get_text();
  return out;
}

std::string MessageBubble::quoteText() const { return _quote ? std::string(_quote->get_text()) : std::string(); }

std::string MessageBubble::selectedText() const {
  for (EmojiText* t : _texts) {
    Gtk::Label* l = t->label();
    int start = 0, end = 0;
    // The bounds count characters, not bytes, so the cut is made on a `ustring`: in "été", a
    // selection from 1 to 2 gives "t", where a cut by bytes would split the first letter. The
    // first text with a selection that is not empty wins.
    if (l && l->get_selection_bounds(start, end) && end > start) return Glib::ustring(l->get_text()).substr(start, end - start);
  }
  return {};
}

// Installs the stylesheet itself, since a pill may be created before any bubble.
DaySeparator::DaySeparator(std::string text) : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0) {
  installChatStyle();
  set_name("brelo-day-separator");
  _label.set_text(text);
  _label.get_style_context()->add_class("day-pill");
  set_halign(Gtk::ALIGN_CENTER);
  set_margin_top(8);
  set_margin_bottom(4);
  pack_start(_label, Gtk::PACK_SHRINK);
  show_all();
}

}  // namespace brelo
