/*
 * Converts epoch milliseconds to local dates with a time zone cached for the process.
 * `localDateTime` asks `localZone` for a reference; a mutex guards the cached zone and the values
 * that tell whether it is out of date.
 */
#include "kit/local_time.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace brelo::kit {
namespace {

struct ZoneFile {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t modifiedNs = -1;
  bool operator==(const ZoneFile&) const = default;
};

ZoneFile zoneFile() {
  struct stat info {};
  if (stat("/etc/localtime", &info) != 0) return {};
  return {info.st_dev, info.st_ino, std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

std::mutex zoneMutex;
GTimeZone* zone = nullptr;
std::string zoneVariable;
bool zoneVariableSet = false;
ZoneFile zoneIdentity;
gint64 zoneCheckedUs = 0;

// The local zone (a new reference), read again when TZ or the zone file changed.
GTimeZone* localZone() {
  std::lock_guard lock(zoneMutex);
  const char* variable = std::getenv("TZ");
  bool stale = !zone || (variable != nullptr) != zoneVariableSet || (variable && zoneVariable != variable);
  const gint64 nowUs = g_get_monotonic_time();
  if (!stale && nowUs - zoneCheckedUs >= G_USEC_PER_SEC) {
    zoneCheckedUs = nowUs;
    stale = !(zoneFile() == zoneIdentity);
  }
  if (stale) {
    if (zone) g_time_zone_unref(zone);
    // Read before the zone is loaded: a file replaced in between then differs at the next check
    // and is loaded again.
    zoneIdentity = zoneFile();
    zoneCheckedUs = nowUs;
    zoneVariableSet = variable != nullptr;
    zoneVariable = variable ? variable : "";
    zone = g_time_zone_new_local();
  }
  return g_time_zone_ref(zone);
}

}  // namespace

GDateTime* localDateTime(std::int64_t ms) {
  // Division truncates toward zero, so negatives are rounded down by hand: -1 gives -(1000 / 1000)
  // = -1, and -1000 gives -(1999 / 1000) = -1.
  const std::int64_t seconds = ms >= 0 ? ms / 1000 : -((999 - ms) / 1000);
  GDateTime* utc = g_date_time_new_from_unix_utc(seconds);
  if (!utc) return nullptr;
  GTimeZone* local = localZone();
  GDateTime* out = g_date_time_to_timezone(utc, local);
  g_time_zone_unref(local);
  g_date_time_unref(utc);
  return out;
}

}  // namespace brelo::kit
