#pragma once
// What a message bubble shows, as pure functions of its events: the caption of a media missive,
// the text of the bubble, the one card its kind asks for, the mention test, the footer's time
// and delivery mark, and which link targets a bubble may open. No widget here: the bubble view
// (screens/chat/message_bubble.h) draws what these decide.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "matrix/event.h"

namespace brelo {

// The caption of a media missive: the trimmed body when the content holds a text "filename",
// and the trimmed body is neither empty nor that file name; otherwise none.
std::optional<std::string> captionOf(const matrix::Event& event);

// Torn: the event carries the redaction that removed it. Sealed: still encrypted here.
bool isTorn(const matrix::Event& event);
bool isSealed(const matrix::Event& event);
// Neither torn nor sealed, and an image, video, audio, file or sticker.
bool isMediaMissive(const matrix::Event& display);

// The bubble's text: "Missive déchirée", the sealed text, else the plain-text rendering
// (a formatted body turned into text, else the body without its reply fallback).
std::string bubbleText(const matrix::Event& display);

// The one card of a missive, the first kind whose test holds (the object kinds only for an
// event that is not torn).
enum class BubbleCard {
  journal,
  mapPin,
  partavo,
  chess,
  chifoumi,
  chifoumiDuel,
  wheel,
  wheelSpin,
  poll,
  checklist,
  media,
  location,
  tornOrSealed,
  enigma,
  text,
};
BubbleCard bubbleCardOf(const matrix::Event& display);

// Whether a missive of someone else names `myUserId`: in the display content's m.mentions
// user_ids, else by a permalink of the user in its formatted body. Never for one's own missive
// nor without a user id.
bool mentionsUser(const matrix::Event& display, std::string_view myUserId, bool isMine);

// "HH:MM" of a time in milliseconds, local time.
std::string bubbleTime(std::int64_t ms);

// The delivery mark at the end of the footer.
enum class Delivery { none, failed, sending, read, arrived };
Delivery deliveryOf(const matrix::Event& display, const matrix::Event& source, bool isMine, bool readByOthers);

// The footer's words before the time ("↪ transférée · ", "réécrite · "), in order.
bool isForwarded(const matrix::Event& display);

// A link target a bubble may open: http, https and mailto links, and Matrix links (matrix.to
// and the matrix: scheme); anything else (javascript:, data:, file:, relative paths, links
// with spaces or control characters) is refused, so a received body can never make the
// application run or open something else.
bool isSafeLinkTarget(std::string_view target);

// The in-reply-to event id of a display event that is not torn ("" when none).
std::string replyTargetOf(const matrix::Event& display);

}  // namespace brelo

namespace brelo {

// The swipe-to-reply gesture of a bubble, on touch and stylus input (a mouse never swipes):
// the offset follows the drag, clamped to 0 … 1.3 × the threshold; reaching the threshold arms
// it, falling below disarms it; the end of an armed drag replies once.
class SwipeToReply {
 public:
  static constexpr double kThreshold = 64;
  static constexpr double kMaxOffset = kThreshold * 1.3;

  // The drag moved by `dx` since its last update; true when it just became armed (the haptic
  // click's moment).
  bool moveBy(double dx);
  // The drag ended: true when the reply must run. The offset returns to 0, disarmed.
  bool end();
  // The drag was cancelled: back to rest without replying.
  void cancel();

  double offset() const { return _offset; }
  bool armed() const { return _armed; }
  // The reply icon's opacity (progress 0 … 1) and scale (0.6 … 1).
  double progress() const;
  double iconScale() const { return 0.6 + 0.4 * progress(); }

 private:
  double _offset = 0;
  bool _armed = false;
};

}  // namespace brelo
