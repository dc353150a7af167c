// The local-zone text form of a point in time. The zone is the process's
// local time zone as the C library reads it (TZ, else /etc/localtime).
// Safe to call from any thread.
#pragma once

#include <string>

#include "pkg/timeutil/time.h"

namespace korvand::timeutil {

// Seconds east of UTC of the local zone at instant `t`.
int localOffsetSeconds(Time t);

// RFC 3339 text in the local zone: "2021-03-01T01:00:00+01:00", "Z" when the
// local offset is zero.
std::string rfc3339Local(Time t);
std::string rfc3339NanoLocal(Time t);

}  // namespace korvand::timeutil
