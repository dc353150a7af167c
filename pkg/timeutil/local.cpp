#include "pkg/timeutil/local.h"

#include <time.h>

#include <cstdint>
#include <mutex>

namespace korvand::timeutil {

static_assert(sizeof(time_t) == sizeof(int64_t), "time_t must hold every Time");

int localOffsetSeconds(Time t) {
  // localtime_r need not read TZ itself; tzset once makes sure it has.
  static std::once_flag zoneLoaded;
  std::call_once(zoneLoaded, [] { tzset(); });
  const time_t seconds = static_cast<time_t>(t.unixSeconds());
  struct tm broken {};
  if (localtime_r(&seconds, &broken) == nullptr) return 0;  // year beyond the C library's range
  return static_cast<int>(broken.tm_gmtoff);
}

std::string rfc3339Local(Time t) { return formatRFC3339(t, localOffsetSeconds(t), false); }
std::string rfc3339NanoLocal(Time t) { return formatRFC3339(t, localOffsetSeconds(t), true); }

}  // namespace korvand::timeutil
