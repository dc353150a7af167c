// Points in time with nanosecond precision: seconds since the Unix epoch and
// nanoseconds within the second, wide enough for the year 1. The
// default-constructed value is the zero time, 0001-01-01T00:00:00Z, which
// stands for "unset" throughout the metadata. A Time is a plain value:
// copy it freely, use it from any thread. Local-zone text lives in
// local.h so that this header stays light.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::timeutil {

// A broken-down date and time of day in some fixed offset from UTC.
struct Civil {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanos = 0;
};

class Time {
 public:
  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  Time() = default;

  static Time fromUnixNanos(int64_t ns);
  // `nsec` outside [0, 1e9) carries into the seconds.
  static Time fromUnix(int64_t sec, int64_t nsec);
  static Time now();  // wall clock
  // The instant at which a clock `offsetSeconds` east of UTC shows `civil`.
  // Out-of-range fields carry over (month 13 is January of the next year).
  static Time fromCivil(const Civil& civil, int offsetSeconds = 0);

  // Saturates at the int64 limits for instants before 1677 or after 2262,
  // the zero time included.
  int64_t unixNanos() const;
  int64_t unixSeconds() const { return seconds_; }
  int32_t nanos() const { return nanos_; }
  bool isZero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }

  Time add(int64_t ns) const;
  // this - other in nanoseconds, saturating at the int64 limits.
  int64_t sub(Time other) const;
  // Rounds down to a multiple of `d` counted from the zero time; `d` <= 0
  // returns the time unchanged.
  Time truncate(int64_t d) const;

  bool before(Time other) const { return *this < other; }
  bool after(Time other) const { return *this > other; }
  auto operator<=>(const Time&) const = default;

  // The date and time of day as seen `offsetSeconds` east of UTC.
  Civil civil(int offsetSeconds = 0) const;

  // "2006-01-02T15:04:05Z" and "2006-01-02T15:04:05.999999999Z" (fraction
  // without trailing zeros, none when zero), in UTC.
  std::string rfc3339() const;
  std::string rfc3339Nano() const;

  // YYYY-MM-DDTHH:MM:SS, an optional fraction, then "Z" or ±hh:mm.
  static Result<Time> parseRFC3339(std::string_view text);

 private:
  int64_t seconds_ = kZeroUnixSeconds;
  int32_t nanos_ = 0;  // [0, 1e9)
};

// RFC 3339 text of `t` as seen `offsetSeconds` east of UTC: "Z" for a zero
// offset, else ±hh:mm (seconds of the offset are not shown). `nano` adds the
// fraction of the second without trailing zeros.
std::string formatRFC3339(Time t, int offsetSeconds, bool nano);
void appendRFC3339(std::string& out, Time t, int offsetSeconds, bool nano);

}  // namespace korvand::timeutil
