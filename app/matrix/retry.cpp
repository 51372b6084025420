/*
 * Works out how long to wait before a failed request is tried again. parseRetryAfter() turns a
 * header into milliseconds, either from plain seconds or through httpDate(), which splits a date
 * into words and tells its three forms apart mainly by their count. delay() takes such a wait, or
 * doubles its own first wait with each further failure, and applies the cap, so a huge parsed
 * value can be handed to it as it is.
 */
#include "matrix/retry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <string>
#include <vector>

namespace brelo::matrix {

std::optional<std::chrono::milliseconds> RetryPolicy::delay(int failures, std::optional<std::int64_t> serverWaitMs) const {
  if (failures < 1) failures = 1;
  // Checked before the server's wait, which therefore cannot buy another try: with maxRetries 3,
  // the fourth failure gives nothing.
  if (maxRetries >= 0 && failures > maxRetries) return std::nullopt;
  if (serverWaitMs && *serverWaitMs >= 0) return std::min(std::chrono::milliseconds(*serverWaitMs), cap);
  // With first at 1000, the third failure shifts by 2 and waits 4000; the sixth comes to 32000 and
  // is cut to a cap of 30000. The shift stops at 20, so the factor stays near a million however
  // long the failures go on.
  const int shift = std::min(failures - 1, 20);
  auto wait = first * (std::int64_t(1) << shift);
  return std::min<std::chrono::milliseconds>(wait, cap);
}

namespace {

int monthIndex(std::string_view name) {
  static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (months[i] == name) return i;
  return -1;
}

bool number(std::string_view text, int& out) {
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// A second of 60 passes, as in a leap second; timegm() carries it into the next minute.
bool clock(std::string_view text, std::tm& tm) {
  // "HH:MM:SS"
  return text.size() == 8 && text[2] == ':' && text[5] == ':' && number(text.substr(0, 2), tm.tm_hour) &&
         number(text.substr(3, 2), tm.tm_min) && number(text.substr(6, 2), tm.tm_sec) && tm.tm_hour < 24 &&
         tm.tm_min < 60 && tm.tm_sec < 61;
}

// A run of spaces is one break, so asctime's padded day ("Nov  6") still gives five words. The
// views point into `text`.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::optional<std::int64_t> httpDate(std::string_view text) {
  std::tm tm{};
  auto w = words(text);
  if (w.size() == 6 && w[0].size() == 4 && w[0][3] == ',' && w[5] == "GMT") {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    tm.tm_mon = monthIndex(w[2]);
    if (!number(w[1], tm.tm_mday) || tm.tm_mon < 0 || !number(w[3], tm.tm_year) || !clock(w[4], tm)) return {};
    tm.tm_year -= 1900;
  } else if (w.size() == 4 && !w[0].empty() && w[0].back() == ',' && w[3] == "GMT") {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    auto d = w[1];
    if (d.size() != 9 || d[2] != '-' || d[6] != '-') return {};
    tm.tm_mon = monthIndex(d.substr(3, 3));
    if (!number(d.substr(0, 2), tm.tm_mday) || tm.tm_mon < 0 || !number(d.substr(7, 2), tm.tm_year) ||
        !clock(w[2], tm))
      return {};
    // tm_year counts from 1900: 94 stays 1994, while 25 becomes 125, that is 2025.
    if (tm.tm_year < 70) tm.tm_year += 100;
  } else if (w.size() == 5) {
    // asctime: "Sun Nov  6 08:49:37 1994"
    tm.tm_mon = monthIndex(w[1]);
    if (tm.tm_mon < 0 || !number(w[2], tm.tm_mday) || !clock(w[3], tm) || !number(w[4], tm.tm_year)) return {};
    tm.tm_year -= 1900;
  } else {
    return {};
  }
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_year < 70 || tm.tm_year > 1100) return {};
  // timegm() takes the fields as UTC, whatever the local time zone.
  return static_cast<std::int64_t>(timegm(&tm)) * 1000;
}

}  // namespace

std::optional<std::int64_t> parseRetryAfter(std::string_view header, std::int64_t nowUnixMs) {
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
  if (header.empty()) return std::nullopt;
  if (header.front() >= '0' && header.front() <= '9') {
    std::int64_t seconds = 0;
    auto r = std::from_chars(header.data(), header.data() + header.size(), seconds);
    if (r.ec != std::errc() || r.ptr != header.data() + header.size()) return std::nullopt;
    // Saturates, since the multiplication below would overflow.
    if (seconds > INT64_MAX / 1000) return INT64_MAX;
    return seconds * 1000;
  }
  auto at = httpDate(header);
  if (!at) return std::nullopt;
  return std::max<std::int64_t>(0, *at - nowUnixMs);
}

}  // namespace brelo::matrix
