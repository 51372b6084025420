#pragma once
// Times shown to the user, in the local time zone. GLib's "local" constructors read the zone's
// file again for every date they make (two reads and stats per row of a long list); the zone is
// read here once, and again only when it changes: the TZ variable, or the identity of
// /etc/localtime (looked at no more than once a second).

#include <glib.h>

#include <cstdint>

namespace brelo::kit {

// The local date and time of `ms` milliseconds since the epoch (rounded down to the second, also
// before 1970); the caller unrefs it. Null only where GLib cannot represent the date.
GDateTime* localDateTime(std::int64_t ms);

}  // namespace brelo::kit
