#pragma once
// Travel journals: the journal read from its root message, one version of a day read from its
// event, the contents of the root, day and day-photo events, the folds that give the current
// days and each day's photos, the random ids of days and expenses, and the two date writers.
//
// Every member may add, edit and delete days; each day event carries a whole version of one day
// and every client folds all versions in time order.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/event.h"
#include "services/tools/pin_category.h"

namespace brelo::tools {

inline constexpr const char* kJournalType = "fr.levarlette.journal";
inline constexpr const char* kJournalDayType = "fr.levarlette.journal.day";

struct Journal {
  std::string title;                 // may be empty when read from a peer
  std::optional<std::string> start;  // departure day, ISO day

  // The journal carried by an event; none for anything that is not a readable journal root,
  // a redacted one included.
  static std::optional<Journal> fromEvent(const matrix::Event& event);
  nlohmann::json toJson() const;
  // The content of the root message (its body through `tr`).
  nlohmann::json content() const;
  friend bool operator==(const Journal&, const Journal&) = default;
};

struct JournalPlace {
  std::string name;
  PinCategory category;

  nlohmann::json toJson() const;
  friend bool operator==(const JournalPlace&, const JournalPlace&) = default;
};

// One version of one day.
struct JournalDay {
  std::string dayId;  // the day's identity across versions
  std::int64_t number = 0;  // "Jour {n}"; not unique
  std::optional<std::string> date;  // ISO day
  std::string title;
  std::vector<JournalPlace> places;
  std::string report;
  bool deleted = false;

  // One version read from a day event's content; none when it does not read.
  static std::optional<JournalDay> fromContent(const nlohmann::json& content);
  // The day keys of the event's content ("date" only when set, "deleted" only when true).
  nlohmann::json toJson() const;
  // The version that deletes this day: same id and number, nothing else.
  JournalDay deletion() const;
  friend bool operator==(const JournalDay&, const JournalDay&) = default;
};

// The content of the event carrying `day` for the journal `rootEventId`.
nlohmann::json journalDayContent(std::string_view rootEventId, const JournalDay& day);
// The extra content merged into a day photo's image message.
nlohmann::json journalPhotoExtra(std::string_view rootEventId, std::string_view dayId);

// The current days, smallest number first (equal numbers in the order the days first
// appeared). Versions are walked by origin server time, equal times by event id; a readable
// version replaces what is held for its day, whoever sent it. Events that are not day versions
// are passed over.
std::vector<JournalDay> resolveDays(const std::vector<matrix::Event>& events);

// The day id of a day photo, or none.
std::optional<std::string> photoDay(const matrix::Event& event);
// Day id → that day's photo events, each list oldest first (equal times by event id).
std::map<std::string, std::vector<matrix::Event>> photosByDay(const std::vector<matrix::Event>& events);

// 12 characters of "0-9a-z", each drawn from the secure random generator.
std::string newJournalId();

// "04/07/2025" for the ISO day "2025-07-04"; the empty text for none or anything else.
std::string journalDate(const std::optional<std::string>& isoDay);
// "2025-07-04": the year unpadded, month and day on two digits.
std::string isoDate(const std::chrono::year_month_day& date);

}  // namespace brelo::tools
