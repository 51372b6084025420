/*
 * Turns a room's loaded events into rows and what surrounds them, and holds unsent texts between
 * visits. listedRows copies and orders the events; daySeparatorAbove and rowFlags expect rows in
 * that order, newest first, so row i + 1 is the older neighbour and i - 1 the newer. The time
 * found by readTime is passed on to rowFlags, which compares it with my own rows. Days are
 * compared in the local time zone. Apart from the drafts map, no function here keeps state between
 * calls.
 */
#include "screens/chat/chat_rows.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <unordered_set>

#include "l10n/tr.h"
#include "matrix/room.h"

namespace brelo::chat {

bool isListedType(const matrix::Event& event) {
  const std::string& type = event.type();
  return type == "m.room.message" || type == "m.room.encrypted" || type == "m.sticker" || type == "m.call.invite";
}

bool isChild(const matrix::Event& event) {
  const std::string rel = event.relationType();
  return rel == "m.reference" || rel == "m.replace" || rel == "m.annotation";
}

std::vector<matrix::Event> listedRows(const std::vector<const matrix::Event*>& newestFirst,
                                             const RowFilter& filter) {
  std::vector<matrix::Event> rows;
  bool anyFailed = false;
  for (const matrix::Event* e : newestFirst) {
    if (!isListedType(*e) || isChild(*e)) continue;
    if (filter.dropped && filter.dropped(*e)) continue;
    // Set after the filters, so a failed event that gets no row does not trigger the sort.
    if (e->status() == matrix::SendStatus::Error) anyFailed = true;
    rows.push_back(*e);
  }
  // A failed echo stays after every remote event in the timeline, however old it is: ordered by
  // time, it goes back where it was written.
  if (anyFailed)
    std::stable_sort(rows.begin(), rows.end(), [](const matrix::Event& a, const matrix::Event& b) {
      // Newest first: a failed echo of time 100 listed before remote events of times 300 and 50
      // ends up between them.
      return a.originServerTs() > b.originServerTs();
    });
  return rows;
}

LocalDay localDayOf(std::int64_t ms) {
  // Integer division rounds toward zero, so a negative time with a remainder needs one second
  // less: -1 ms gives second -1, still on the day before the epoch in UTC, where plain division
  // would give 0.
  GDateTime* t = g_date_time_new_from_unix_local(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  // GLib returns null for a time outside its range; the day is then 0/0/0, and two such days
  // compare equal.
  if (!t) return {};
  LocalDay d{g_date_time_get_year(t), g_date_time_get_month(t), g_date_time_get_day_of_month(t)};
  g_date_time_unref(t);
  return d;
}

LocalDay today() {
  GDateTime* t = g_date_time_new_now_local();
  LocalDay d{g_date_time_get_year(t), g_date_time_get_month(t), g_date_time_get_day_of_month(t)};
  g_date_time_unref(t);
  return d;
}

namespace {

// Days since a fixed origin (the proleptic Gregorian calendar), for calendar differences.
std::int64_t dayNumber(const LocalDay& d) {
  // Howard Hinnant's days_from_civil.
  const int y = d.year - (d.month <= 2 ? 1 : 0);
  // An era is 400 years, 146097 days. The division is rounded down for negative years too, which
  // keeps the year of the era below within 0 to 399.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The year is counted from March (0) to February (11), so a leap day comes last and shifts no
  // other month.
  const unsigned mp = static_cast<unsigned>(d.month > 2 ? d.month - 3 : d.month + 9);
  // The fraction gives the days before the month: 0 for March, 31 for April, 61 for May.
  const unsigned doy = (153 * mp + 2) / 5 + static_cast<unsigned>(d.day) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 counts as year 1969: era 4, year 369, day 306, so 584388 + 135080 - 719468 = 0.
  return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::string dayLabel(const LocalDay& day, const LocalDay& now, bool english) {
  // Negative for a day after now, which then gets a full date like an older one.
  const std::int64_t between = dayNumber(now) - dayNumber(day);
  if (between == 0) return tr("Aujourd’hui");
  if (between == 1) return tr("Hier");
  static constexpr std::array<const char*, 7> frDays{"lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi", "dimanche"};
  static constexpr std::array<const char*, 7> enDays{"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  static constexpr std::array<const char*, 12> frMonths{"janvier", "février", "mars",      "avril",   "mai",      "juin",
                                                        "juillet", "août",    "septembre", "octobre", "novembre", "décembre"};
  static constexpr std::array<const char*, 12> enMonths{"January", "February", "March",     "April",   "May",      "June",
                                                        "July",    "August",   "September", "October", "November", "December"};
  // Day 0 of the count was a Thursday (1970-01-01); Monday is index 0.
  const std::int64_t n = dayNumber(day);
  // The remainder can be negative, hence the + 7: day -1 gives (-1 + 7 + 3) % 7 = 2, a Wednesday.
  const int weekday = static_cast<int>(((n % 7) + 7 + 3) % 7);
  // The clamp keeps the index inside the arrays even for the empty day, whose month is 0.
  const int month = std::clamp(day.month, 1, 12) - 1;
  std::string text = english ? std::string(enDays[weekday]) + ", " + enMonths[month] + " " + std::to_string(day.day)
                             : std::string(frDays[weekday]) + " " + std::to_string(day.day) + " " + frMonths[month];
  if (day.year != now.year) text += " " + std::to_string(day.year);
  return text;
}

bool daySeparatorAbove(const std::vector<matrix::Event>& rows, std::size_t i) {
  if (i >= rows.size()) return false;
  if (i + 1 >= rows.size()) return true;
  return !(localDayOf(rows[i].originServerTs()) == localDayOf(rows[i + 1].originServerTs()));
}

std::optional<std::int64_t> readTime(const std::vector<const matrix::Event*>& newestFirst, const matrix::Room& room,
                                     std::string_view myUserId) {
  std::unordered_set<std::string> read;
  for (const auto& [user, at] : room.readReceipts())
    if (user != myUserId) read.insert(at.first);
  if (read.empty()) return std::nullopt;
  // The first match is the newest one; receipts on events outside this list match nothing.
  for (const matrix::Event* e : newestFirst)
    if (read.count(e->eventId())) return e->originServerTs();
  return std::nullopt;
}

RowFlags rowFlags(const std::vector<matrix::Event>& rows, std::size_t i, std::string_view myUserId,
                  bool directChat, std::optional<std::int64_t> readTime) {
  RowFlags flags;
  if (i >= rows.size()) return flags;
  const matrix::Event& e = rows[i];
  flags.isMine = !myUserId.empty() && e.sender() == myUserId;
  flags.showSender = !directChat && (i + 1 >= rows.size() || rows[i + 1].sender() != e.sender());
  flags.lastOfRun = i == 0 || rows[i - 1].sender() != e.sender();
  // Times are compared, not ids: with a read time of 2000, my row of 1500 counts as read and that
  // of 2500 does not.
  flags.readByOthers = flags.isMine && readTime && e.originServerTs() <= *readTime;
  return flags;
}

bool marksRead(const matrix::Event& event) {
  return event.status() == matrix::SendStatus::Synced && event.eventId().rfind('$', 0) == 0;
}

const matrix::Event* readMarkerTarget(const std::vector<const matrix::Event*>& newestFirst) {
  for (const matrix::Event* e : newestFirst)
    if (marksRead(*e)) return e;
  return nullptr;
}

bool isArrival(const matrix::Event& event, std::string_view roomId, std::string_view myUserId) {
  if (event.roomId() != roomId || event.sender() == myUserId) return false;
  const std::string& type = event.type();
  // Narrower than isListedType: a call invitation gets a row but is no arrival.
  if (type != "m.room.message" && type != "m.room.encrypted" && type != "m.sticker") return false;
  return !isChild(event);
}

int sealedMissiveCount(const std::vector<matrix::Event>& events,
                       const std::function<bool(const matrix::Event&)>& lacksKey) {
  std::unordered_set<std::string> missives;
  for (const auto& e : events) {
    if (!lacksKey(e)) continue;
    const std::string rel = e.relationType();
    const std::string target = e.relationTarget();
    // The set merges equal ids: a sealed $a, its sealed edit and a sealed reaction to $b make two.
    // Without a target, the event counts under its own id.
    missives.insert((rel == "m.annotation" || rel == "m.replace") && !target.empty() ? target : e.eventId());
  }
  return static_cast<int>(missives.size());
}

int jumpDurationMs(double distance) {
  // The sign is dropped, so both directions take equally long: 600 pixels give 300 ms, and from
  // 4200 on it stays at 900.
  double ms = std::abs(distance) / 6.0 + 200.0;
  return static_cast<int>(std::lround(std::clamp(ms, 250.0, 900.0)));
}

std::map<std::string, std::string>& Drafts::map() {
  static std::map<std::string, std::string> drafts;
  return drafts;
}

std::optional<std::string> Drafts::take(const std::string& roomId) {
  auto it = map().find(roomId);
  if (it == map().end()) return std::nullopt;
  // Moved out before the erase destroys the entry; a second take finds nothing until leave stores
  // a text again.
  std::string text = std::move(it->second);
  map().erase(it);
  return text;
}

void Drafts::leave(const std::string& roomId, const std::string& text, bool editing) {
  // An empty text counts as blank too. The unsigned char matters: std::isspace is undefined for
  // negative values, which UTF-8 bytes can be as plain char.
  const bool blank = std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
  if (editing || blank)
    map().erase(roomId);
  else
    map()[roomId] = text;
}

std::optional<std::string> Drafts::peek(const std::string& roomId) {
  auto it = map().find(roomId);
  if (it == map().end()) return std::nullopt;
  return it->second;
}

}  // namespace brelo::chat
