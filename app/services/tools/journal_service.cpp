/*
 * Reads and writes the events of a travel journal and folds them into the current days and their
 * photos. Day events and photos carry a relation to the root message and a day id, and the folds
 * group by that day id alone. They do not look at the relation, so the caller must pass the events
 * of a single journal. Both folds start from foldOrder, which makes the result independent of
 * arrival order.
 */
#include "services/tools/journal_service.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "l10n/tr.h"
#include "platform/sealed_blob.h"
#include "services/tools/tool_events.h"

namespace brelo::tools {

std::optional<Journal> Journal::fromEvent(const matrix::Event& event) {
  if (textAt(event.content(), "msgtype") != std::optional<std::string>(kJournalType)) return std::nullopt;
  if (event.isRedacted()) return std::nullopt;
  const auto* object = memberOf(event.content(), kJournalType);
  if (!object || !object->is_object()) return std::nullopt;
  auto title = textAt(*object, "title");
  if (!title) return std::nullopt;
  Journal journal{std::move(*title), textAt(*object, "start")};
  // An empty start counts as none, so toJson leaves the key out; whether the text is a real date
  // is not checked here.
  if (journal.start && journal.start->empty()) journal.start.reset();
  return journal;
}

nlohmann::json Journal::toJson() const {
  nlohmann::json out = {{"title", title}};
  if (start) out["start"] = *start;
  return out;
}

nlohmann::json Journal::content() const {
  return {{"msgtype", kJournalType},
          {"body", tr("📔 Carnet de voyage « {title} » (à ouvrir dans Brelo)", {{"title", title}})},
          {kJournalType, toJson()}};
}

nlohmann::json JournalPlace::toJson() const { return {{"name", name}, {"category", category.name()}}; }

std::optional<JournalDay> JournalDay::fromContent(const nlohmann::json& content) {
  auto dayId = textAt(content, "day_id");
  const auto* number = memberOf(content, "number");
  auto n = number ? asInteger(*number) : std::nullopt;
  // Id and number are required because resolveDays groups by one and sorts by the other; the
  // remaining fields fall back to empty.
  if (!dayId || !n) return std::nullopt;
  JournalDay day;
  day.dayId = std::move(*dayId);
  day.number = *n;
  day.date = textAt(content, "date");
  if (day.date && day.date->empty()) day.date.reset();
  day.title = textAt(content, "title").value_or("");
  day.report = textAt(content, "report").value_or("");
  if (const auto* places = memberOf(content, "places"); places && places->is_array()) {
    for (const auto& element : *places) {
      auto name = textAt(element, "name");
      if (!name) continue;
      day.places.push_back({std::move(*name), PinCategory::byName(memberOf(element, "category"))});
    }
  }
  // Only an explicit true deletes; a missing key leaves the day standing.
  day.deleted = boolAt(content, "deleted") == std::optional<bool>(true);
  return day;
}

nlohmann::json JournalDay::toJson() const {
  nlohmann::json placeList = nlohmann::json::array();
  for (const auto& p : places) placeList.push_back(p.toJson());
  nlohmann::json out = {{"day_id", dayId}, {"number", number}};
  if (date) out["date"] = *date;
  out["title"] = title;
  out["places"] = placeList;
  out["report"] = report;
  if (deleted) out["deleted"] = true;
  return out;
}

// The number has to stay, because fromContent refuses a version without one and the deletion would
// then be passed over.
JournalDay JournalDay::deletion() const {
  JournalDay gone;
  gone.dayId = dayId;
  gone.number = number;
  gone.deleted = true;
  return gone;
}

nlohmann::json journalDayContent(std::string_view rootEventId, const JournalDay& day) {
  nlohmann::json content = day.toJson();
  content["m.relates_to"] = referenceTo(rootEventId);
  content["body"] = tr("📔 Jour {n}", {{"n", day.number}});
  return content;
}

// The root message uses this same key for its own object; the message type tells them apart, as
// photoDay accepts only "m.image" and Journal::fromEvent only the journal type.
nlohmann::json journalPhotoExtra(std::string_view rootEventId, std::string_view dayId) {
  return {{"m.relates_to", referenceTo(rootEventId)}, {kJournalType, {{"day_id", dayId}}}};
}

std::vector<JournalDay> resolveDays(const std::vector<matrix::Event>& events) {
  std::vector<JournalDay> held;  // in order of first appearance
  std::unordered_map<std::string, std::size_t> byId;
  for (const auto* e : foldOrder(events)) {
    if (e->type() != kJournalDayType) continue;
    auto day = JournalDay::fromContent(e->content());
    if (!day) continue;
    // held.size() is the place a new day is about to take. For a known id emplace changes nothing
    // and answers the place already held, so a newer version keeps the day's first position.
    auto [it, fresh] = byId.emplace(day->dayId, held.size());
    if (fresh)
      held.push_back(std::move(*day));
    else
      held[it->second] = std::move(*day);
  }
  // Deleted days go only after the walk: erasing earlier would shift the places in byId, and a
  // later version could no longer bring the day back where it stood.
  std::erase_if(held, [](const JournalDay& d) { return d.deleted; });
  // Numbers may repeat, so the sort must be stable: A (2), B (1), then A again (1) gives A before
  // B.
  std::stable_sort(held.begin(), held.end(), [](const JournalDay& a, const JournalDay& b) { return a.number < b.number; });
  return held;
}

std::optional<std::string> photoDay(const matrix::Event& event) {
  if (messageType(event) != "m.image" || event.isRedacted()) return std::nullopt;
  const auto* object = memberOf(event.content(), kJournalType);
  if (!object || !object->is_object()) return std::nullopt;
  return textAt(*object, "day_id");
}

// Day ids are not compared with the current days, so photos of a deleted day still have an entry.
std::map<std::string, std::vector<matrix::Event>> photosByDay(const std::vector<matrix::Event>& events) {
  std::map<std::string, std::vector<matrix::Event>> out;
  for (const auto* e : foldOrder(events))
    if (auto day = photoDay(*e)) out[*day].push_back(*e);
  return out;
}

std::string newJournalId() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  while (out.size() < 12) {
    // Bytes of 252 or more are drawn again, so that each of the 36 digits is equally likely.
    for (auto byte : sealed::randomBytes(16)) {
      // 252 is 7 × 36; keeping 252 to 255 would give the digits 0 to 3 an eighth chance each. A
      // batch of 16 bytes leaves four to spare, and the outer loop draws another when more are
      // refused.
      if (byte >= 252 || out.size() == 12) continue;
      out += kDigits[byte % 36];
    }
  }
  return out;
}

std::string journalDate(const std::optional<std::string>& isoDay) {
  if (!isoDay) return "";
  auto day = parseIsoDay(*isoDay);
  if (!day) return "";
  char out[32];
  std::snprintf(out, sizeof out, "%02u/%02u/%d", static_cast<unsigned>(day->day()),
                static_cast<unsigned>(day->month()), static_cast<int>(day->year()));
  return out;
}

// The date is written as given, without checking that it exists: 30 February 2025 gives
// "2025-02-30".
std::string isoDate(const std::chrono::year_month_day& date) {
  char out[32];
  std::snprintf(out, sizeof out, "%d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return out;
}

}  // namespace brelo::tools
