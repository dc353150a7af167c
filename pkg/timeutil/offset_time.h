// A point in time with the offset east of UTC of the clock that wrote it,
// for records shown back to operators in the zone they came in. A plain
// value like Time; a Time converts to the same instant at UTC.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/timeutil/time.h"

namespace korvand::timeutil {

class OffsetTime {
 public:
  OffsetTime() = default;
  OffsetTime(Time t, int offsetSeconds = 0) : time_(t), offset_(offsetSeconds) {}  // NOLINT: implicit on purpose

  Time time() const { return time_; }
  int offsetSeconds() const { return offset_; }
  bool isZero() const { return time_.isZero(); }

  // RFC 3339 text with the fraction and the kept offset.
  std::string rfc3339Nano() const { return formatRFC3339(time_, offset_, true); }
  // As Time::parseRFC3339, keeping the offset of the text ("Z": zero).
  static Result<OffsetTime> parseRFC3339(std::string_view text);

  // Equal when instant and offset are.
  bool operator==(const OffsetTime&) const = default;

 private:
  Time time_;
  int offset_ = 0;
};

}  // namespace korvand::timeutil
