#pragma once
// One missive of the conversation as a bubble: the sender line, the quote of the missive it
// answers, the card of its kind, the footer of marks and time with the delivery mark, and the
// retry line of a failed send. The bubble holds no state: the conversation builds it again
// whenever what it shows changes. What it decides comes from views/bubble_rules.h.
//
// The chess card shows for a chess challenge (screens/chess/chess_card.h), the wheel's cards for
// a wheel and a spin (screens/wheel/wheel_cards.h), chifoumi's for a challenge and a play
// (screens/chifoumi/chifoumi_cards.h), the poll card for a poll (screens/poll/poll_card.h), the
// checklist card for a checklist (screens/checklist/checklist_card.h), the expense group card for
// a shared expense group (screens/partavo/partavo_card.h), the Enigma
// card for an Enigma missive (screens/enigma/enigma_card.h).
// Waiting on later parts: the claim badge of the claims desk,
// the tool, map, location and attachment cards (the bubble shows their text
// fallback meanwhile), link previews, and the disappearing-missive countdown in the footer.

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "matrix/event.h"
#include "matrix/stream.h"
#include "views/bubble_rules.h"
#include "views/reactions.h"

namespace brelo::matrix {
class Client;
class Room;
class Timeline;
}  // namespace brelo::matrix

namespace brelo {

class EmojiText;
class ReactionChips;

// Built from its first two fields; every other member has its empty value written out (`{}`),
// so that a model built that way says nothing is missing.
struct BubbleModel {
  matrix::Event event;        // the display event: the missive as last edited
  matrix::Event sourceEvent;  // the missive as it came
  // The reactions to the missive (`reactionsOf`) and the toggle of mine, null while the missive
  // is not sent.
  std::vector<ReactionSummary> reactions{};
  std::function<void(std::string)> onReact{};
  bool isMine = false;
  bool readByOthers = false;
  bool edited = false;
  bool showSender = false;
  bool lastOfRun = false;
  bool highlighted = false;
  bool pinned = false;
  std::function<void()> onRetry{};                    // set only when the send failed
  std::function<void()> onLongPress{};                // may be null
  std::function<void(std::string)> onSecondaryTap{};  // with the selected text; may be null
  std::function<void()> onSwipeReply{};               // set only for sent, untorn missives
  // What the bubble reads around it: the client (reply fetches), the room (names), the
  // timeline (the replied missive's latest version), and who I am.
  matrix::Client* client = nullptr;
  const matrix::Room* room = nullptr;
  const matrix::Timeline* timeline = nullptr;
  std::string myUserId{};
};

class MessageBubble : public Gtk::EventBox {
 public:
  explicit MessageBubble(BubbleModel model);
  ~MessageBubble() override;

  const BubbleModel& model() const { return _model; }
  // For tests and the selection: the labels as shown.
  std::string text() const;
  std::string footerText() const;
  Gtk::Widget* retryLine() const { return _retry; }
  // While a file's upload runs: its bar and its text ("Envoi… 42 %"); null otherwise.
  Gtk::ProgressBar* uploadBar() const { return _uploadBar; }
  std::string uploadText() const { return _uploadLabel ? std::string(_uploadLabel->get_text()) : std::string(); }
  // The line of a failed file that cannot be sent again (its bytes are gone); null otherwise.
  Gtk::Label* goneLine() const { return _gone; }
  bool showsSender() const { return _sender != nullptr; }
  std::string quoteText() const;
  Delivery delivery() const { return _delivery; }
  // The reactions row under the bubble; null when no reaction counts.
  ReactionChips* reactions() const { return _reactions; }
  bool mentioned() const { return _mentioned; }
  // The plain text selected in the bubble's labels ("" when none).
  std::string selectedText() const;
  // Feeds a touch drag (tests without a touch screen).
  SwipeToReply& swipe() { return _swipe; }
  void dragUpdate(double offsetX);
  void dragEnd();

 private:
  void buildQuote(Gtk::Box& column, const std::string& colourClass);
  void buildCard(Gtk::Box& column);
  void buildFooter(Gtk::Box& column);
  // The upload's bar of a file being sent, or the line of one whose bytes are gone.
  void buildUpload(Gtk::Box& column);
  void showUpload();
  // The reactions row of the model, 3 px under the bubble (made, changed or taken away).
  void showReactions();
  void applySwipe();

  BubbleModel _model;
  Delivery _delivery = Delivery::none;
  bool _mentioned = false;
  Gtk::Box _column{Gtk::ORIENTATION_VERTICAL, 3};
  Gtk::EventBox _frame;
  Gtk::Box _content{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label* _sender = nullptr;
  Gtk::Label* _quote = nullptr;
  Gtk::Box* _footer = nullptr;
  Gtk::Widget* _retry = nullptr;
  Gtk::Widget* _replyIcon = nullptr;
  ReactionChips* _reactions = nullptr;
  Gtk::ProgressBar* _uploadBar = nullptr;
  Gtk::Label* _uploadLabel = nullptr;
  Gtk::Label* _gone = nullptr;
  matrix::Subscription _uploadWatch;
  std::vector<EmojiText*> _texts;  // the card's text and the caption
  Glib::RefPtr<Gtk::GestureLongPress> _longPress;
  Glib::RefPtr<Gtk::GestureMultiPress> _rightClick;
  Glib::RefPtr<Gtk::GestureDrag> _drag;
  SwipeToReply _swipe;
  double _lastDragX = 0;
};

// The pill-shaped label of a day above its oldest loaded missive.
class DaySeparator : public Gtk::Box {
 public:
  explicit DaySeparator(std::string label);
  std::string label() const { return _label.get_text(); }

 private:
  Gtk::Label _label;
};

// The conversation's styles (bubbles, pills, the floating button); installed once.
void installChatStyle();

}  // namespace brelo
