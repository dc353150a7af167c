// The local-zone text forms of a point in time. The zone is the process's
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

// The local zone's abbreviation at instant `t` ("CET", "CEST"), or empty
// when the C library knows none.
std::string localZoneAbbreviation(Time t);

// The readable form of `t` as seen `offsetSeconds` east of UTC:
// "2021-07-02 00:30:00.0000005 +0200 CEST" (the fraction as in RFC 3339
// text). The zone's name is "UTC" for a zero offset, the local zone's
// abbreviation when the offset is the local zone's at that instant, and
// otherwise the offset again ("+0530 +0530").
std::string formatReadable(Time t, int offsetSeconds);

}  // namespace korvand::timeutil
