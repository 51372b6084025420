/*
 * Builds short display strings from a room event, a byte count or a pair of timestamps, keeping no
 * state between calls. The event preview is a cascade of early returns: deleted and encrypted
 * events first, then the application's own objects, then standard media, and the plain text when
 * nothing else matched. An object's reader that returns nothing lets the event fall through to the
 * later tests. Sizes and dates are formatted by hand, with the language choosing the size's unit
 * and decimal separator.
 */
#include "views/missive_preview.h"

#include <glib.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "kit/local_time.h"
#include "l10n/langue.h"
#include "l10n/tr.h"
#include "matrix/content.h"
#include "matrix/json_read.h"
#include "services/games/chess_service.h"
#include "services/games/wheel_service.h"
#include "services/tools/checklist_service.h"
#include "services/tools/journal_service.h"
#include "services/tools/map_service.h"
#include "services/tools/partavo_service.h"
#include "services/tools/poll_service.h"

namespace brelo {
namespace {

// The message type as previews read it: a sticker is one whatever its content says, and an
// event without a message type is a text.
std::string messageType(const matrix::Event& event) {
  if (event.type() == "m.sticker") return "m.sticker";
  return event.msgtype();
}

// The event's own text; an edit shows its new content.
std::string plainBody(const matrix::Event& event) {
  if (event.relationType() == "m.replace") {
    const auto& content = event.content();
    // An edit without an object under m.new_content has nothing to substitute, so it falls through
    // to the event's own text below.
    if (auto it = content.find("m.new_content"); it != content.end() && it->is_object())
      return matrix::plainText(event.withReplacement(event));
  }
  return matrix::plainText(event);
}

}  // namespace

// The first match wins, so the order carries meaning: redaction is tested before any content is
// read, and the specific readers come before the general message types.
std::string missivePreview(const matrix::Event& event) {
  using matrix::stringAt;
  const std::string& type = event.type();
  const nlohmann::json& content = event.content();
  if (event.isRedacted()) return tr("Missive déchirée");
  if (type == "m.room.encrypted") return tr("🔒 Missive scellée");
  if (type == "m.reaction") return tr("A réagi {emoji}", {{"emoji", event.annotationKey()}});
  if (type == "fr.levarlette.poll.response") return tr("📊 A voté");
  if (type == "fr.levarlette.poll.end") return tr("📊 Sondage clos");
  if (auto poll = tools::Poll::fromEvent(event)) return "📊 " + poll->question;
  if (auto checklist = tools::Checklist::fromEvent(event)) return "\u2611\uFE0F " + checklist->label();
  if (type == "fr.levarlette.group_call.ring") return tr("📞 Appel de groupe");
  if (type == "fr.levarlette.call.upgrade") return tr("📞 L’appel passe à plusieurs");
  if (type == "fr.levarlette.checklist.check") {
    auto checked = content.find("checked");
    // The type is checked before the read because get<bool>() throws on any other JSON type; an
    // absent or non-boolean value counts as unchecked.
    bool isChecked = checked != content.end() && checked->is_boolean() && checked->get<bool>();
    return isChecked ? tr("\u2611\uFE0F A coché") : tr("\u2610 A décoché");
  }
  if (type == "fr.levarlette.checklist.edit") {
    // An object under "add" marks an added line; any other edit is shown as a removal.
    if (auto add = content.find("add"); add != content.end() && add->is_object())
      return tr("\u2611\uFE0F Ligne ajoutée : {text}", {{"text", stringAt(*add, "text")}});
    return tr("\u2611\uFE0F Ligne retirée");
  }
  if (auto wheel = games::Wheel::fromEvent(event)) return "🎡 " + wheel->label();
  // Resolved once for the tests below, which mix it with `type`: some objects are told apart by
  // their message type, others by the event type itself.
  const std::string msgtype = messageType(event);
  if (msgtype == "fr.levarlette.wheel.spin") return tr("🎡 Un PelsotWheel a été lancé");
  if (msgtype == "fr.levarlette.chifoumi") return tr("✊ Défi au chifoumi !");
  if (msgtype == "fr.levarlette.chifoumi.play") return tr("✊ Chifoumi joué");
  if (type == "fr.levarlette.chifoumi.rematch") return tr("✊ Revanche !");
  if (auto partavo = tools::Partavo::fromEvent(event)) return "💶 " + partavo->title;
  if (games::ChessGame::fromEvent(event)) return tr("\u265F\uFE0F Défi aux échecs !");
  if (type == "fr.levarlette.chess.move") {
    std::string san = stringAt(content, "san");
    // Looked up again to test the value's type: a missing or non-string move shows "…" instead of
    // leaving a gap in the sentence.
    auto it = content.find("san");
    return tr("\u265F\uFE0F A joué {san}", {{"san", it != content.end() && it->is_string() ? san : "…"}});
  }
  if (type == "fr.levarlette.chess.action") {
    auto it = content.find("action");
    std::optional<std::string_view> action;
    // The view points into the string held by the event's content, hence get_ref rather than a
    // copy, which would leave it dangling. Without a string it stays empty and chessActionPreview
    // decides the text.
    if (it != content.end() && it->is_string()) action = it->get_ref<const std::string&>();
    return games::chessActionPreview(action);
  }
  if (auto journal = tools::Journal::fromEvent(event)) return "📔 " + journal->title;
  if (type == "fr.levarlette.journal.day") return tr("📔 Carnet de voyage");
  if (auto pin = tools::MapPin::fromEvent(event)) return std::string(pin->category.emoji()) + " " + pin->title;
  if (type == "fr.levarlette.partavo.expense") return tr("💶 Dépense");
  if (msgtype == "m.image") return "📷 Photo";
  if (msgtype == "m.video") return tr("🎬 Vidéo");
  if (msgtype == "m.audio") return "🎵 Audio";
  if (msgtype == "m.file") {
    auto it = content.find("filename");
    // The filename is preferred because the body of a Matrix file message may hold a caption;
    // without a string filename the body is shown.
    return "📎 " + (it != content.end() && it->is_string() ? it->get<std::string>() : event.body());
  }
  if (msgtype == "m.sticker") return tr("\U0001F3F7\uFE0F Autocollant");
  if (msgtype == "m.location") return tr("📍 Position");
  return plainBody(event);
}

std::string formatSize(std::optional<std::int64_t> bytes) {
  if (!bytes) return "";
  const bool english = Langue::english();
  const std::int64_t n = *bytes;
  // The unit is chosen from the exact byte count, before rounding: 1023 gives "1023 o", 1024 gives
  // "1 Ko".
  if (n < 1024) return std::to_string(n) + (english ? " B" : " o");
  // Rounded to the nearest, halves away from zero.
  if (n >= 1024 * 1024) {
    // Rounding to whole tenths before splitting lets a carry reach the integer part: 1.96 MiB
    // gives 19.6, then 20, shown as "2,0 Mo". Printing the digits separately keeps the separator
    // tied to the application's language, not the C locale.
    double tenths = std::round(static_cast<double>(n) / (1024.0 * 1024.0) * 10.0);
    char text[64];
    std::snprintf(text, sizeof text, "%.0f%c%d", std::floor(tenths / 10.0), english ? '.' : ',',
                  static_cast<int>(std::fmod(tenths, 10.0)));
    return std::string(text) + (english ? " MB" : " Mo");
  }
  // 1536 bytes give 1.5 and so "2 Ko"; 1048575 bytes round up to "1024 Ko", as they are still
  // under the megabyte threshold.
  auto kib = static_cast<std::int64_t>(std::round(static_cast<double>(n) / 1024.0));
  return std::to_string(kib) + (english ? " KB" : " Ko");
}

std::string formatRoomTime(std::int64_t timeMs, std::int64_t nowMs) {
  GDateTime* time = kit::localDateTime(timeMs);
  GDateTime* now = kit::localDateTime(nowMs);
  std::string text;
  // If either time could not be built, the text stays empty.
  if (time && now) {
    char buffer[16];
    // The year is compared too, since the same day number comes back every year.
    const bool today = g_date_time_get_year(time) == g_date_time_get_year(now) &&
                       g_date_time_get_day_of_year(time) == g_date_time_get_day_of_year(now);
    if (today)
      std::snprintf(buffer, sizeof buffer, "%02d:%02d", g_date_time_get_hour(time), g_date_time_get_minute(time));
    else
      std::snprintf(buffer, sizeof buffer, "%02d/%02d", g_date_time_get_day_of_month(time), g_date_time_get_month(time));
    text = buffer;
  }
  // Both objects are owned here and released on every path; g_date_time_unref does not accept
  // null, hence the tests.
  if (time) g_date_time_unref(time);
  if (now) g_date_time_unref(now);
  return text;
}

}  // namespace brelo
