#include "pkg/timeutil/local.h"

#include <time.h>

#include <cstdint>
#include <mutex>

namespace korvand::timeutil {

static_assert(sizeof(time_t) == sizeof(int64_t), "time_t must hold every Time");

namespace {

// The local time of `t`; false for a year beyond the C library's range.
bool localTime(Time t, struct tm& broken) {
  // localtime_r need not read TZ itself; tzset once makes sure it has.
  static std::once_flag zoneLoaded;
  std::call_once(zoneLoaded, [] { tzset(); });
  const time_t seconds = static_cast<time_t>(t.unixSeconds());
  return localtime_r(&seconds, &broken) != nullptr;
}

// "+hhmm" or "-hhmm"; seconds of the offset are not shown.
void appendNumericOffset(std::string& out, int offsetSeconds) {
  int minutes = offsetSeconds / 60;
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  const int hours = minutes / 60;
  out.push_back(static_cast<char>('0' + hours / 10));
  out.push_back(static_cast<char>('0' + hours % 10));
  out.push_back(static_cast<char>('0' + minutes % 60 / 10));
  out.push_back(static_cast<char>('0' + minutes % 10));
}

}  // namespace

int localOffsetSeconds(Time t) {
  struct tm broken {};
  if (!localTime(t, broken)) return 0;
  return static_cast<int>(broken.tm_gmtoff);
}

std::string localZoneAbbreviation(Time t) {
  struct tm broken {};
  if (!localTime(t, broken) || broken.tm_zone == nullptr) return "";
  return broken.tm_zone;
}

std::string formatReadable(Time t, int offsetSeconds) {
  // The date, time and fraction are those of the RFC 3339 text, with a
  // blank for its "T" and without its zone.
  std::string out = formatRFC3339(t, offsetSeconds, true);
  out.erase(out.size() - (offsetSeconds == 0 ? 1 : 6));
  out[out.find('T')] = ' ';
  out.push_back(' ');
  appendNumericOffset(out, offsetSeconds);
  out.push_back(' ');
  if (offsetSeconds == 0) {
    out += "UTC";
  } else if (offsetSeconds == localOffsetSeconds(t)) {
    std::string name = localZoneAbbreviation(t);
    if (name.empty()) {
      appendNumericOffset(out, offsetSeconds);
    } else {
      out += name;
    }
  } else {
    appendNumericOffset(out, offsetSeconds);
  }
  return out;
}

std::string rfc3339Local(Time t) { return formatRFC3339(t, localOffsetSeconds(t), false); }
std::string rfc3339NanoLocal(Time t) { return formatRFC3339(t, localOffsetSeconds(t), true); }

}  // namespace korvand::timeutil
