#pragma once
// What the call log of a room lists, decided without widgets: the records of its calls newest
// first, grouped by day, through a filter, and the counts of each filter.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/calls/call_history.h"

namespace brelo::calls {

enum class CallLogFilter { all, audio, video, missed };

struct CallLogCounts {
  std::size_t all = 0, audio = 0, video = 0, missed = 0;
};

struct CallLogRow {
  std::optional<std::string> dayHeader;  // a header row, or
  std::optional<CallRecord> record;      // a call
};

struct CallLogList {
  CallLogCounts counts;
  std::vector<CallLogRow> rows;
};

// "Aujourd’hui", "Hier", else "07/03/2025" (local midnights compared).
std::string callLogDay(std::int64_t ms, std::int64_t nowMs);
// The invite's local time ("HH:MM"), then " · " and the duration when the call has one.
std::string callLogSubtitle(const CallRecord& record);
// The chip's text: its label, " (", the count and ")".
std::string callLogChip(CallLogFilter filter, const CallLogCounts& counts);
bool passes(const CallRecord& record, CallLogFilter filter, const std::string& me, std::int64_t nowMs);
// The records with a known invite time, newest first, through the filter, with day headers.
CallLogList callLogList(std::vector<CallRecord> records, CallLogFilter filter, const std::string& me, std::int64_t nowMs);

}  // namespace brelo::calls
