/*
 * Turns call records into the rows and counts of the call log, with no widgets and no state of its
 * own. callLogList() drops undated records, sorts, counts, then filters and inserts day headers,
 * using passes() and callLogDay(). Days are compared as local calendar dates, not as spans of 24
 * hours.
 */
#include "screens/calls/call_log_model.h"

#include <glib.h>

#include <algorithm>

#include "l10n/tr.h"

namespace brelo::calls {

namespace {

// The caller owns the result and must unref it; null means the time is out of range or could not
// be converted.
GDateTime* localOf(std::int64_t ms) {
  GDateTime* utc = g_date_time_new_from_unix_utc(ms / 1000);
  if (!utc) return nullptr;
  GDateTime* local = g_date_time_to_local(utc);
  g_date_time_unref(utc);
  return local;
}

std::string formatted(std::int64_t ms, const char* format) {
  GDateTime* t = localOf(ms);
  if (!t) return {};
  gchar* text = g_date_time_format(t, format);
  std::string out = text ? text : "";
  g_free(text);
  g_date_time_unref(t);
  return out;
}

// Days since the epoch of the local date (so that two dates compare by whole days).
std::int64_t localDay(std::int64_t ms) {
  GDateTime* t = localOf(ms);
  if (!t) return 0;
  GDate* date = g_date_new_dmy(g_date_time_get_day_of_month(t), GDateMonth(g_date_time_get_month(t)),
                               GDateYear(g_date_time_get_year(t)));
  // A running day number, so a subtraction works across months and years.
  const std::int64_t julian = g_date_get_julian(date);
  g_date_free(date);
  g_date_time_unref(t);
  return julian;
}

}  // namespace

std::string callLogDay(std::int64_t ms, std::int64_t nowMs) {
  // A call at 23:59 seen at 00:01 gives 1, "Hier", though two minutes passed. A call dated after
  // today gives a negative number and gets its full date.
  const std::int64_t days = localDay(nowMs) - localDay(ms);
  if (days == 0) return tr("Aujourd’hui");
  if (days == 1) return tr("Hier");
  return formatted(ms, "%d/%m/%Y");
}

std::string callLogSubtitle(const CallRecord& record) {
  std::string text = record.s ? formatted(*record.s, "%H:%M") : std::string();
  if (auto d = record.duration()) text += " · " + formatCallDuration(*d);
  return text;
}

std::string callLogChip(CallLogFilter filter, const CallLogCounts& c) {
  switch (filter) {
    case CallLogFilter::all: return tr("Tous") + " (" + std::to_string(c.all) + ")";
    case CallLogFilter::audio: return tr("📞 Audio") + " (" + std::to_string(c.audio) + ")";
    case CallLogFilter::video: return tr("📹 Vidéo") + " (" + std::to_string(c.video) + ")";
    case CallLogFilter::missed: return tr("📵 Manqués") + " (" + std::to_string(c.missed) + ")";
  }
  return {};
}

bool passes(const CallRecord& record, CallLogFilter filter, const std::string& me, std::int64_t nowMs) {
  switch (filter) {
    case CallLogFilter::all: return true;
    case CallLogFilter::audio: return !record.v;
    case CallLogFilter::video: return record.v;
    case CallLogFilter::missed: return record.isMissedFor(me, nowMs);
  }
  return false;
}

CallLogList callLogList(std::vector<CallRecord> records, CallLogFilter filter, const std::string& me, std::int64_t nowMs) {
  // Must come first: the sort and the day headers read *r.s unchecked.
  std::erase_if(records, [](const CallRecord& r) { return !r.s; });
  // Calls with the same time keep their incoming order.
  std::stable_sort(records.begin(), records.end(), [](const CallRecord& a, const CallRecord& b) { return *a.s > *b.s; });
  CallLogList out;
  // Counted before the filter, so each chip keeps its total whichever is chosen. Five records with
  // three audio calls give two video calls; a missed call counts in its medium too.
  out.counts.all = records.size();
  for (const auto& r : records) {
    if (!r.v) ++out.counts.audio;
    if (r.isMissedFor(me, nowMs)) ++out.counts.missed;
  }
  out.counts.video = out.counts.all - out.counts.audio;
  std::string lastDay;
  for (const auto& r : records) {
    if (!passes(r, filter, me, nowMs)) continue;
    const std::string day = callLogDay(*r.s, nowMs);
    // Comes after the filter, so a day whose calls are all filtered out gets no header.
    if (day != lastDay) out.rows.push_back({day, std::nullopt});
    lastDay = day;
    out.rows.push_back({std::nullopt, r});
  }
  return out;
}

}  // namespace brelo::calls
