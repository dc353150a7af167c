// Time strings: recognising them and reading them as points in time. Local
// times are taken in a zone of the system's time-zone database; a local
// time that a zone skips or repeats resolves to its earliest instant.
#include <date/tz.h>
#include <re2/re2.h>

#include "korvanql/ast.h"

namespace korvand::korvanql {

namespace {

const re2::RE2& dateStringRegexp() {
  static const re2::RE2 pattern(R"(^\d{4}-\d{2}-\d{2}$)");
  return pattern;
}

const re2::RE2& dateTimeStringRegexp() {
  static const re2::RE2 pattern(R"(^\d{4}-\d{2}-\d{2}.+)");
  return pattern;
}

// Compiled during static initialisation, before callers run concurrently.
[[maybe_unused]] const bool kPatternsAtStart = (dateStringRegexp(), dateTimeStringRegexp(), true);

// A reader of fixed-layout date and time text.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool atEnd() const { return i_ == s_.size(); }
  bool literal(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Between `min` and `max` digits, as many as there are.
  bool number(int min, int max, int64_t& out, int* count = nullptr) {
    int n = 0;
    out = 0;
    while (n < max && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      out = out * 10 + (s_[i_] - '0');
      ++i_;
      ++n;
    }
    if (count != nullptr) *count = n;
    return n >= min;
  }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};


bool readDate(Cursor& c, timeutil::Civil& out) {
  int64_t year, month, day;
  if (!c.number(4, 4, year) || !c.literal('-') || !c.number(2, 2, month) || !c.literal('-') ||
      !c.number(2, 2, day)) {
    return false;
  }
  out.year = year;
  out.month = static_cast<int>(month);
  out.day = static_cast<int>(day);
  const date::year_month_day ymd{date::year{static_cast<int>(year)}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  return ymd.ok();
}

// Hours of one or two digits, two-digit minutes and seconds, and an
// optional fraction of one to nine digits.
bool readClock(Cursor& c, timeutil::Civil& out) {
  int64_t hour, minute, second;
  if (!c.number(1, 2, hour) || !c.literal(':') || !c.number(2, 2, minute) || !c.literal(':') ||
      !c.number(2, 2, second)) {
    return false;
  }
  if (hour > 23 || minute > 59 || second > 59) return false;
  out.hour = static_cast<int>(hour);
  out.minute = static_cast<int>(minute);
  out.second = static_cast<int>(second);
  out.nanos = 0;
  if (c.literal('.')) {
    int64_t fraction;
    int digits = 0;
    if (!c.number(1, 9, fraction, &digits)) return false;
    for (int i = digits; i < 9; ++i) fraction *= 10;
    out.nanos = static_cast<int32_t>(fraction);
  }
  return true;
}

// "Z" or ±hh:mm, in seconds east of UTC.
bool readOffset(Cursor& c, int& offset) {
  if (c.literal('Z')) {
    offset = 0;
    return true;
  }
  const char sign = c.peek();
  if (!c.literal('+') && !c.literal('-')) return false;
  int64_t hours, minutes;
  if (!c.number(2, 2, hours) || !c.literal(':') || !c.number(2, 2, minutes)) return false;
  if (hours > 23 || minutes > 59) return false;
  offset = static_cast<int>(hours * 3600 + minutes * 60);
  if (sign == '-') offset = -offset;
  return true;
}

// The instant at which a clock in `zone` (UTC when absent) shows `civil`.
Result<timeutil::Time> inZone(const timeutil::Civil& civil, const date::time_zone* zone) {
  if (zone == nullptr) return timeutil::Time::fromCivil(civil, 0);
  const date::local_days day{date::year_month_day{date::year{static_cast<int>(civil.year)},
                                                  date::month{static_cast<unsigned>(civil.month)},
                                                  date::day{static_cast<unsigned>(civil.day)}}};
  const date::local_seconds local =
      day + std::chrono::hours{civil.hour} + std::chrono::minutes{civil.minute} + std::chrono::seconds{civil.second};
  try {
    const date::sys_seconds instant = zone->to_sys(local, date::choose::earliest);
    return timeutil::Time::fromUnix(instant.time_since_epoch().count(), civil.nanos);
  } catch (const std::exception&) {
    return fail(ErrInvalidTime);
  }
}

}  // namespace

bool isDateString(std::string_view s) { return re2::RE2::PartialMatch(s, dateStringRegexp()); }

bool isDateTimeString(std::string_view s) { return re2::RE2::PartialMatch(s, dateTimeStringRegexp()); }

bool StringLiteral::IsTimeLiteral() const { return isDateTimeString(Val) || isDateString(Val); }

Result<std::unique_ptr<TimeLiteral>> StringLiteral::ToTimeLiteral(const date::time_zone* zone) const {
  timeutil::Civil civil;
  if (isDateTimeString(Val)) {
    // A local date and time in the zone ...
    Cursor local(Val);
    if (readDate(local, civil) && local.literal(' ') && readClock(local, civil) && local.atEnd()) {
      auto t = inZone(civil, zone);
      if (!t) return fail(t.error());
      return std::make_unique<TimeLiteral>(*t, zone);
    }
    // ... or RFC 3339, whose offset decides by itself.
    Cursor rfc(Val);
    int offset = 0;
    if (readDate(rfc, civil) && rfc.literal('T') && readClock(rfc, civil) && readOffset(rfc, offset) &&
        rfc.atEnd()) {
      return std::make_unique<TimeLiteral>(timeutil::Time::fromCivil(civil, offset), zone);
    }
    return fail(ErrInvalidTime);
  }
  if (isDateString(Val)) {
    Cursor day(Val);
    if (!readDate(day, civil)) return fail(ErrInvalidTime);
    auto t = inZone(civil, zone);
    if (!t) return fail(t.error());
    return std::make_unique<TimeLiteral>(*t, zone);
  }
  return fail(ErrInvalidTime);
}

}  // namespace korvand::korvanql
