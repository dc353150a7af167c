/*
 * Turns instants into calendar dates and RFC 3339 text and back. fromCivil folds date, time of day
 * and offset into Unix seconds by way of a day count from 1970-01-01, and civil splits them out
 * again for the formatter. Parsing runs from text to checked Civil fields to fromCivil, with one
 * reader behind both Time and OffsetTime. The arithmetic rests on nanos_ staying in [0, 1e9), so
 * times before 1970 are a rounded-down second plus a non-negative fraction.
 */
#include "pkg/timeutil/time.h"
#include "pkg/timeutil/offset_time.h"

#include <time.h>

#include <limits>

#include "pkg/strconv/strconv.h"

namespace korvand::timeutil {

namespace {

// 128-bit intermediates keep nanosecond sums exact across the whole range.
__extension__ typedef __int128 Wide;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86400;

// Rounds toward minus infinity where plain division rounds toward zero, so instants before 1970
// fall in the right second and day. floorDiv(-1, 86400) is -1 with floorMod 86399, the last second
// of the day before the epoch.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t floorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
}

int64_t clampToInt64(Wide v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // The year is counted from March so that the leap day comes last and month lengths follow one
  // formula; January and February belong to the year before. 2021-03-01 gives era 5, yoe 21, doy 0
  // and doe 7670, hence 5 * 146097 + 7670 - 719468 = 18687 days.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& year, int& month, int& day) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 would otherwise give year 400 instead of 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2);
}

bool leapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

void appendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

Time Time::fromUnix(int64_t sec, int64_t nsec) {
  Time t;
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    sec += floorDiv(nsec, kNanosPerSecond);
    nsec = floorMod(nsec, kNanosPerSecond);
  }
  t.seconds_ = sec;
  t.nanos_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::fromUnixNanos(int64_t ns) { return fromUnix(floorDiv(ns, kNanosPerSecond), floorMod(ns, kNanosPerSecond)); }

Time Time::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return fromUnix(ts.tv_sec, ts.tv_nsec);
}

Time Time::fromCivil(const Civil& c, int offsetSeconds) {
  // Only the month needs folding into the year, as months differ in length; excess days, hours,
  // minutes and seconds simply add up. Month 0 gives index -1, which is December of the year
  // before.
  const int64_t monthIndex = static_cast<int64_t>(c.month) - 1;
  const int64_t year = c.year + floorDiv(monthIndex, 12);
  const int month = static_cast<int>(floorMod(monthIndex, 12)) + 1;
  const int64_t days = daysFromCivil(year, month, 1) + (c.day - 1);
  // A clock east of UTC is ahead of it, so its offset is subtracted: 01:00 at +3600 is 00:00 UTC.
  const int64_t seconds = days * kSecondsPerDay + int64_t{c.hour} * 3600 + int64_t{c.minute} * 60 + c.second -
                          offsetSeconds;
  return fromUnix(seconds, c.nanos);
}

int64_t Time::unixNanos() const { return clampToInt64(static_cast<Wide>(seconds_) * kNanosPerSecond + nanos_); }

Time Time::add(int64_t ns) const {
  const Wide total = static_cast<Wide>(seconds_) * kNanosPerSecond + nanos_ + ns;
  Wide sec = total / kNanosPerSecond;
  Wide nsec = total % kNanosPerSecond;
  // Division truncates, so a total before 1970 can leave a negative remainder: the epoch plus -1
  // ns gives 0 and -1, corrected to second -1 and 999999999 ns.
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  }
  Time t;
  t.seconds_ = clampToInt64(sec);
  t.nanos_ = static_cast<int32_t>(nsec);
  return t;
}

int64_t Time::sub(Time other) const {
  return clampToInt64(static_cast<Wide>(seconds_ - other.seconds_) * kNanosPerSecond + (nanos_ - other.nanos_));
}

Time Time::truncate(int64_t d) const {
  if (d <= 0) return *this;
  // Counted from the zero time in 128 bits: the span since the year 1 does
  // not fit 64-bit nanoseconds.
  const Wide sinceZero =
      static_cast<Wide>(seconds_ - kZeroUnixSeconds) * kNanosPerSecond + static_cast<Wide>(nanos_);
  Wide remainder = sinceZero % d;
  // Before the year 1 the remainder is zero or negative. One nanosecond before the zero time with
  // a step of an hour, it becomes an hour less 1 ns, and the result lies a full hour before the
  // zero time.
  if (remainder < 0) remainder += d;
  return add(-static_cast<int64_t>(remainder));
}

Civil Time::civil(int offsetSeconds) const {
  const int64_t local = seconds_ + offsetSeconds;
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t secondOfDay = local - days * kSecondsPerDay;
  Civil c;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secondOfDay / 3600);
  c.minute = static_cast<int>(secondOfDay / 60 % 60);
  c.second = static_cast<int>(secondOfDay % 60);
  c.nanos = nanos_;
  return c;
}

void appendRFC3339(std::string& out, Time t, int offsetSeconds, bool nano) {
  const Civil c = t.civil(offsetSeconds);
  if (c.year < 0) {
    out.push_back('-');
    appendDigits(out, -c.year, 4);
  } else {
    appendDigits(out, c.year, 4);
  }
  out.push_back('-');
  appendDigits(out, c.month, 2);
  out.push_back('-');
  appendDigits(out, c.day, 2);
  out.push_back('T');
  appendDigits(out, c.hour, 2);
  out.push_back(':');
  appendDigits(out, c.minute, 2);
  out.push_back(':');
  appendDigits(out, c.second, 2);
  if (nano && c.nanos != 0) {
    char digits[9];
    int32_t v = c.nanos;
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    // Trailing zeros are dropped, so 500000000 shows as .5. The loop ends because a zero fraction
    // was ruled out above.
    int used = 9;
    while (digits[used - 1] == '0') --used;
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(used));
  }
  // Only UTC itself is "Z": a zone a few seconds off UTC is not UTC, and
  // shows as "+00:00" or "-00:00" since the text form has whole minutes only.
  if (offsetSeconds == 0) {
    out.push_back('Z');
    return;
  }
  // Truncation drops the seconds and decides the sign as well: 3208 shows as +00:53, and -59
  // leaves zero minutes and so a plus sign.
  const int offsetMinutes = offsetSeconds / 60;
  out.push_back(offsetMinutes < 0 ? '-' : '+');
  const int magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  appendDigits(out, magnitude / 60, 2);
  out.push_back(':');
  appendDigits(out, magnitude % 60, 2);
}

std::string formatRFC3339(Time t, int offsetSeconds, bool nano) {
  std::string out;
  appendRFC3339(out, t, offsetSeconds, nano);
  return out;
}

std::string Time::rfc3339() const { return formatRFC3339(*this, 0, false); }
std::string Time::rfc3339Nano() const { return formatRFC3339(*this, 0, true); }

namespace {

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Reads RFC 3339 text element by element; a failure names the element of
// the layout that did not match, as operators see it in error replies.
class RFC3339Reader {
 public:
  explicit RFC3339Reader(std::string_view text) : text_(text), rest_(text) {}

  // Checks the shape of the whole text before any range, so a bad month followed by junk is
  // reported as extra text. The chain stops at the first element that fails, and element_ then
  // still names it for mismatch().
  Result<OffsetTime> read() {
    Civil c;
    int offsetSeconds = 0;
    if (!number(4, c.year, "2006") || !literal("-") || !number(2, c.month, "01") || !literal("-") ||
        !number(2, c.day, "02") || !literal("T") || !number(2, c.hour, "15") || !literal(":") ||
        !number(2, c.minute, "04") || !literal(":") || !number(2, c.second, "05")) {
      return fail(mismatch());
    }
    // A dot without a digit after it is left unread, and zone() then refuses it.
    if (rest_.size() >= 2 && rest_[0] == '.' && strconv::isDigit(rest_[1])) {
      rest_.remove_prefix(1);
      int digits = 0;
      int32_t nanos = 0;
      while (!rest_.empty() && strconv::isDigit(rest_[0])) {
        // Digits past the ninth are consumed but dropped, not rounded; nine digits still fit an
        // int32_t.
        if (digits < 9) {
          nanos = nanos * 10 + (rest_[0] - '0');
          ++digits;
        }
        rest_.remove_prefix(1);
      }
      for (; digits < 9; ++digits) nanos *= 10;
      c.nanos = nanos;
    }
    if (!zone(offsetSeconds)) return fail(mismatch());
    if (!rest_.empty()) return fail(errorf("parsing time {}: extra text: {}", quoted(), strconv::quote(rest_)));
    if (c.month < 1 || c.month > 12) return fail(outOfRange("month"));
    // The month check has to come first, as daysIn uses the month as an index.
    if (c.day < 1 || c.day > daysIn(c.month, c.year)) return fail(outOfRange("day"));
    if (c.hour > 23) return fail(outOfRange("hour"));
    if (c.minute > 59) return fail(outOfRange("minute"));
    if (c.second > 59) return fail(outOfRange("second"));
    // Hours and minutes are checked apart because their sum hides a bad one: +00:60 would add up
    // to a plain 3600.
    if (offsetHours_ > 23 || offsetMinutes_ > 59) {
      return fail(errorf("parsing time {}: time zone offset out of range", quoted()));
    }
    return OffsetTime(Time::fromCivil(c, offsetSeconds), offsetSeconds);
  }

 private:
  // Takes exactly `width` digits. A failure leaves `value` and rest_ untouched, so the message
  // shows the element from its first character: "3-01T00:00:00Z" as "01".
  template <typename Int>
  bool number(int width, Int& value, std::string_view element) {
    element_ = element;
    if (rest_.size() < static_cast<std::size_t>(width)) return false;
    Int v = 0;
    for (int i = 0; i < width; ++i) {
      if (!strconv::isDigit(rest_[static_cast<std::size_t>(i)])) return false;
      v = static_cast<Int>(v * 10 + (rest_[static_cast<std::size_t>(i)] - '0'));
    }
    value = v;
    rest_.remove_prefix(static_cast<std::size_t>(width));
    return true;
  }

  bool literal(std::string_view text) {
    element_ = text;
    if (!rest_.starts_with(text)) return false;
    rest_.remove_prefix(text.size());
    return true;
  }

  bool zone(int& offsetSeconds) {
    element_ = "Z07:00";
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
      return true;
    }
    if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || rest_[3] != ':') return false;
    for (std::size_t i : {1u, 2u, 4u, 5u}) {
      if (!strconv::isDigit(rest_[i])) return false;
    }
    offsetHours_ = (rest_[1] - '0') * 10 + (rest_[2] - '0');
    offsetMinutes_ = (rest_[4] - '0') * 10 + (rest_[5] - '0');
    offsetSeconds = (offsetHours_ * 3600 + offsetMinutes_ * 60) * (rest_[0] == '-' ? -1 : 1);
    rest_.remove_prefix(6);
    return true;
  }

  std::string quoted() const { return strconv::quote(text_); }

  Error mismatch() const {
    return errorf("parsing time {} as {}: cannot parse {} as {}", quoted(), strconv::quote(kLayout),
                  strconv::quote(rest_), strconv::quote(element_));
  }

  Error outOfRange(std::string_view what) const {
    return errorf("parsing time {}: {} out of range", quoted(), what);
  }

  std::string_view text_;
  // The part not read yet; it shrinks from the front as elements match. Both views point into the
  // caller's text, which must outlive the reader.
  std::string_view rest_;
  std::string_view element_;
  int offsetHours_ = 0;
  int offsetMinutes_ = 0;
};

}  // namespace

Result<Time> Time::parseRFC3339(std::string_view text) {
  auto read = RFC3339Reader(text).read();
  if (!read) return fail(read.error());
  return read->time();
}

Result<OffsetTime> OffsetTime::parseRFC3339(std::string_view text) { return RFC3339Reader(text).read(); }



}  // namespace korvand::timeutil
