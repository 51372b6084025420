#pragma once
// Helpers shared by the readers and folds of the shared tools: the message type as the tools
// read it, careful readers of JSON members written by other clients, and the one order in which
// every fold walks a set of events, so that two clients holding the same events reach the same
// state whatever order the events arrived in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/event.h"

namespace brelo::tools {

using matrix::Event;

// The relation every action event of a tool carries.
inline constexpr const char* kReference = "m.reference";

// The message type of an event as the tools read it: "m.sticker" for a sticker event, else the
// content's "msgtype" when it is a text, else "m.text".
std::string messageType(const Event& event);

// The member `key` of `object`, or null when `object` is not an object or has no such member.
const nlohmann::json* memberOf(const nlohmann::json& object, std::string_view key);
// The member as a text, when it is one.
std::optional<std::string> textAt(const nlohmann::json& object, std::string_view key);
// The member as a boolean, when it is one.
std::optional<bool> boolAt(const nlohmann::json& object, std::string_view key);
// The member as a finite number (integer or fraction), when it is one.
std::optional<double> numberAt(const nlohmann::json& object, std::string_view key);
// A JSON integer that fits a signed 64-bit integer (a fraction, even 2.0, is not one).
std::optional<std::int64_t> asInteger(const nlohmann::json& value);

// {"rel_type": "m.reference", "event_id": target}.
nlohmann::json referenceTo(std::string_view targetEventId);
// Whether `event` points to `targetEventId` with an m.reference relation.
bool refersTo(const Event& event, std::string_view targetEventId);

// The events a fold walks, in the one order every client agrees on: redacted events and second
// copies of one event id left out, then oldest origin server time first, equal times by event id.
std::vector<const Event*> foldOrder(const std::vector<Event>& events);

// "Earlier in fold order": origin server time, then event id.
bool foldsBefore(const Event& a, const Event& b);

}  // namespace brelo::tools

namespace brelo::tools {
// The text without white space around it (ASCII and Unicode spaces, line breaks included).
std::string trimWhite(std::string_view text);
// The text as valid UTF-8: the text itself when it is, else with each invalid byte replaced by
// U+FFFD (what screens show of a text written by another client).
std::string validText(std::string text);
// `value` written in base 36 with lower-case digits.
std::string base36(std::uint64_t value);
}  // namespace brelo::tools

#include <chrono>

namespace brelo::tools {
// A calendar day written as an ISO day, "YYYY-MM-DD" (four-digit year, two-digit month and day),
// when it names a real day; none otherwise.
std::optional<std::chrono::year_month_day> parseIsoDay(std::string_view text);
}  // namespace brelo::tools
