/*
 * Reads JSON members that may be missing or of the wrong type, and puts events in a repeatable
 * order for the folds. The typed readers go through one member lookup and answer nothing on a
 * mismatch, so the caller picks the default, as `Poll::fromEvent` does. `foldOrder` drops redacted
 * events and sorts the rest; `refersTo` then narrows that list to one root event, as
 * `PollTally::of` does. The other helpers tidy text, write base-36 numbers and parse days. Nothing
 * here keeps state between calls.
 */
#include "services/tools/tool_events.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace brelo::tools {

std::string messageType(const Event& event) {
  if (event.type() == "m.sticker") return "m.sticker";
  if (auto t = textAt(event.content(), "msgtype")) return *t;
  return "m.text";
}

// The result points into `object`: it is valid only while that JSON value lives and is not
// modified.
const nlohmann::json* memberOf(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> textAt(const nlohmann::json& object, std::string_view key) {
  const auto* v = memberOf(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> boolAt(const nlohmann::json& object, std::string_view key) {
  const auto* v = memberOf(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<double> numberAt(const nlohmann::json& object, std::string_view key) {
  const auto* v = memberOf(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<std::int64_t> asInteger(const nlohmann::json& value) {
  // The unsigned case comes first because `is_number_integer` is also true for unsigned numbers:
  // 2^63 would otherwise be read as a negative value.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

nlohmann::json referenceTo(std::string_view targetEventId) {
  return {{"rel_type", kReference}, {"event_id", targetEventId}};
}

bool refersTo(const Event& event, std::string_view targetEventId) {
  // An empty target matches nothing, so an event without a target id is not taken for a match.
  return !targetEventId.empty() && event.relationType() == kReference && event.relationTarget() == targetEventId;
}

bool foldsBefore(const Event& a, const Event& b) {
  if (a.originServerTs() != b.originServerTs()) return a.originServerTs() < b.originServerTs();
  return a.eventId() < b.eventId();
}

// The pointers lead into `events`, so the caller keeps that vector alive and unchanged while it
// uses the result.
std::vector<const Event*> foldOrder(const std::vector<Event>& events) {
  std::vector<const Event*> out;
  out.reserve(events.size());
  for (const Event& e : events)
    if (!e.isRedacted()) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](const Event* a, const Event* b) { return foldsBefore(*a, *b); });
  // Two copies of one id (a list built from two sources) count once: the first in fold order.
  std::unordered_set<std::string> seen;
  std::erase_if(out, [&](const Event* e) { return !seen.insert(e->eventId()).second; });
  return out;
}

}  // namespace brelo::tools

namespace brelo::tools {

namespace {
// The length of the white-space character at the start (or, with `back`, the end) of `s`; 0
// when there is none. UTF-8 spaces: U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000, U+FEFF.
std::size_t whiteAt(std::string_view s, bool back) {
  if (s.empty()) return 0;
  unsigned char c = back ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view kSpaces[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000", "\uFEFF"};
  // Each entry is one whole UTF-8 sequence, so the size returned (2 or 3 bytes) removes a full
  // character and never cuts one.
  for (auto sp : kSpaces)
    if (back ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
  return 0;
}
}  // namespace

std::string validText(std::string text) {
  // With an explicit length a zero byte also counts as invalid. It is replaced like the others, so
  // building `out` from a C string below loses nothing.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

std::string trimWhite(std::string_view text) {
  while (std::size_t n = whiteAt(text, false)) text.remove_prefix(n);
  while (std::size_t n = whiteAt(text, true)) text.remove_suffix(n);
  return std::string(text);
}

std::string base36(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // The body runs once even for 0, which gives "0". For 71: the remainder 35 gives "z", then 1
  // goes in front, so "1z".
  do {
    out.insert(out.begin(), kDigits[value % 36]);
    value /= 36;
  } while (value);
  return out;
}

}  // namespace brelo::tools

namespace brelo::tools {

std::optional<std::chrono::year_month_day> parseIsoDay(std::string_view text) {
  // The size test comes first, which keeps the fixed positions used below inside the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto digits = [&](std::size_t from, std::size_t count) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4);
  auto m = digits(5, 2);
  auto d = digits(8, 2);
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day day{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                  std::chrono::day(static_cast<unsigned>(*d))};
  // Digits alone do not make a day: 2024-02-29 passes here, 2023-02-29 does not.
  if (!day.ok()) return std::nullopt;
  return day;
}

}  // namespace brelo::tools
