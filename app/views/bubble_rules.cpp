/*
 * Turns a message event into what its bubble needs: text, card, caption, time, delivery mark and
 * reply target. These functions keep no state, and several test for a torn event first, so that a
 * redacted event is settled before its content is read. SwipeToReply is the stateful part: drag
 * updates feed moveBy(), and end() or cancel() closes the gesture and resets it for the next one.
 */
#include "views/bubble_rules.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "l10n/tr.h"
#include "matrix/content.h"
#include "matrix/json_read.h"
#include "services/games/chess_service.h"
#include "services/games/chifoumi_service.h"
#include "services/games/wheel_service.h"
#include "services/tools/checklist_service.h"
#include "services/tools/journal_service.h"
#include "services/tools/map_service.h"
#include "services/tools/partavo_service.h"
#include "services/tools/poll_service.h"

namespace brelo {
namespace {

// Blank text gives an empty string, since the second loop stops where the first one ended.
std::string trimmed(std::string_view text) {
  // The bytes go through unsigned char because std::isspace is undefined for negative values,
  // which UTF-8 bytes can be where char is signed.
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  std::size_t begin = 0, end = text.size();
  while (begin < end && blank(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && blank(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

// The message type as bubbles read it: a sticker event is a sticker whatever its content says.
std::string messageType(const matrix::Event& event) {
  if (event.type() == "m.sticker") return "m.sticker";
  return event.msgtype();
}

}  // namespace

std::optional<std::string> captionOf(const matrix::Event& event) {
  const std::string* fileName = matrix::stringPtrAt(event.content(), "filename");
  if (!fileName) return std::nullopt;
  std::string body = trimmed(event.body());
  // With the file name "a.jpg", a body of " a.jpg " gives no caption, while "Sunset" is returned
  // as one.
  if (body.empty() || body == *fileName) return std::nullopt;
  return body;
}

bool isTorn(const matrix::Event& event) { return event.isRedacted(); }
bool isSealed(const matrix::Event& event) { return event.type() == "m.room.encrypted"; }

bool isMediaMissive(const matrix::Event& display) {
  if (isTorn(display) || isSealed(display)) return false;
  static constexpr std::array<std::string_view, 5> kinds{"m.image", "m.video", "m.audio", "m.file", "m.sticker"};
  const std::string type = messageType(display);
  return std::find(kinds.begin(), kinds.end(), type) != kinds.end();
}

std::string bubbleText(const matrix::Event& display) {
  // Torn is tested before sealed, so an encrypted event that was redacted reads as torn.
  if (isTorn(display)) return tr("Missive déchirée");
  if (isSealed(display)) return tr("🔒 Missive scellée (clé absente de cet appareil)");
  return matrix::plainText(display);
}

// The order of the tests is the priority: an event that several kinds accept gets the first card.
// The object kinds come before media and text, or an object whose message type is also a plain one
// would lose its card.
BubbleCard bubbleCardOf(const matrix::Event& display) {
  const bool torn = isTorn(display);
  if (!torn) {
    if (tools::Journal::fromEvent(display)) return BubbleCard::journal;
    if (tools::MapPin::fromEvent(display)) return BubbleCard::mapPin;
    if (tools::Partavo::fromEvent(display)) return BubbleCard::partavo;
    if (games::ChessGame::fromEvent(display)) return BubbleCard::chess;
    if (games::ChifoumiChallenge::fromEvent(display)) return BubbleCard::chifoumi;
    if (games::ChifoumiPlay::fromEvent(display)) return BubbleCard::chifoumiDuel;
    if (games::Wheel::fromEvent(display)) return BubbleCard::wheel;
    if (games::WheelSpin::fromEvent(display)) return BubbleCard::wheelSpin;
    if (tools::Poll::fromEvent(display)) return BubbleCard::poll;
    if (tools::Checklist::fromEvent(display)) return BubbleCard::checklist;
  }
  // A torn image fails this test and the next, then lands on tornOrSealed.
  if (isMediaMissive(display)) return BubbleCard::media;
  if (!torn && messageType(display) == "m.location") return BubbleCard::location;
  if (torn || isSealed(display)) return BubbleCard::tornOrSealed;
  const nlohmann::json& content = display.content();
  // A null value under this key counts as absent, and the missive stays a text.
  if (auto it = content.find("fr.levarlette.enigma"); it != content.end() && !it->is_null()) return BubbleCard::enigma;
  return BubbleCard::text;
}

bool mentionsUser(const matrix::Event& display, std::string_view myUserId, bool isMine) {
  if (isMine || myUserId.empty()) return false;
  const nlohmann::json& content = display.content();
  // A list that is missing, malformed or without the user does not settle the question; the
  // formatted body is still searched.
  if (const nlohmann::json* mentions = matrix::objectAt(content, "m.mentions"))
    if (const nlohmann::json* ids = matrix::arrayAt(*mentions, "user_ids"))
      for (const auto& id : *ids)
        if (id.is_string() && id.get_ref<const std::string&>() == myUserId) return true;
  const std::string* html = matrix::stringPtrAt(content, "formatted_body");
  if (!html) return false;
  // Links write the id as it stands or percent-encoded; both name the user.
  for (const std::string& link : {"https://matrix.to/#/" + std::string(myUserId), matrix::permalink(myUserId)}) {
    // The link must end with the id: "@me:s" is not named by a link to "@me:s.example".
    for (std::size_t at = html->find(link); at != std::string::npos; at = html->find(link, at + 1)) {
      const std::size_t next = at + link.size();
      // For "@me:s", a link going on with ".example" has '.' next and is passed over, while a
      // closing quote or a "?" query counts as the end. After a miss the search resumes one
      // character later, so a later full link is still found.
      if (next == html->size() || std::string_view("\"'?<>& ").find((*html)[next]) != std::string_view::npos) return true;
    }
  }
  return false;
}

std::string bubbleTime(std::int64_t ms) {
  // GLib returns null for a time it cannot represent, hence the dashes. The division drops the
  // milliseconds: 3661000 becomes 3661 s, shown as 01:01 when local time is UTC.
  GDateTime* t = g_date_time_new_from_unix_local(ms / 1000);
  if (!t) return "--:--";
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", g_date_time_get_hour(t), g_date_time_get_minute(t));
  g_date_time_unref(t);
  return text;
}

Delivery deliveryOf(const matrix::Event& display, const matrix::Event& source, bool isMine, bool readByOthers) {
  using matrix::SendStatus;
  // Either event can carry the trouble, and failure outranks sending: a display event still
  // sending over a failed source is marked failed. Both tests come before isMine, so they apply to
  // any missive.
  if (display.status() == SendStatus::Error || source.status() == SendStatus::Error) return Delivery::failed;
  if (display.status() == SendStatus::Sending || source.status() == SendStatus::Sending) return Delivery::sending;
  if (!isMine) return Delivery::none;
  return readByOthers ? Delivery::read : Delivery::arrived;
}

bool isForwarded(const matrix::Event& display) { return matrix::boolAt(display.content(), "fr.levarlette.forwarded", false); }

bool isSafeLinkTarget(std::string_view target) {
  // The limit is in bytes, not characters.
  if (target.empty() || target.size() > 4096) return false;
  if (!g_utf8_validate(target.data(), static_cast<gssize>(target.size()), nullptr)) return false;
  // Bytes from 0x80 up pass, so non-ASCII letters are accepted once the UTF-8 check has succeeded.
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>' || c == '\\') return false;
  // The scheme is what stands before the first colon; without a colon the target is relative and
  // refused.
  auto colon = target.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(target.substr(0, colon));
  // Schemes ignore case, so "HTTPS" must compare equal to "https".
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view rest = target.substr(colon + 1);
  if (scheme == "http" || scheme == "https") {
    // An address with a host: "//" then at least one character that starts the host.
    if (rest.size() < 3 || rest.substr(0, 2) != "//") return false;
    char first = rest[2];
    return first != '/' && first != '?' && first != '#';
  }
  if (scheme == "mailto") return rest.size() > 0 && rest.find('@') != std::string_view::npos;
  if (scheme == "matrix") return rest.size() > 2 && rest.find("//") != 0;
  return false;
}

std::string replyTargetOf(const matrix::Event& display) {
  if (isTorn(display)) return {};
  return display.inReplyTo();
}

}  // namespace brelo

namespace brelo {

// Returns true only on the crossing, not while the drag stays armed. Moves of 50, 20 and 10 give
// offsets 50, 70 and 80, and only the second returns true; a move of -20 then gives 60 and
// disarms, so the threshold can be crossed again. Clamping at 83.2 keeps an overlong drag from
// needing an equally long way back.
bool SwipeToReply::moveBy(double dx) {
  _offset = std::clamp(_offset + dx, 0.0, kMaxOffset);
  if (_offset >= kThreshold && !_armed) {
    _armed = true;
    return true;
  }
  if (_offset < kThreshold && _armed) _armed = false;
  return false;
}

bool SwipeToReply::end() {
  // Read before cancel(), which clears it.
  const bool reply = _armed;
  cancel();
  return reply;
}

void SwipeToReply::cancel() {
  _offset = 0;
  _armed = false;
}

// An offset of 32 gives 0.5; past the threshold the value stays at 1 although the offset can still
// grow.
double SwipeToReply::progress() const { return std::clamp(_offset / kThreshold, 0.0, 1.0); }

}  // namespace brelo
