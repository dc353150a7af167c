/*
 * Converts between signed nanosecond counts and duration text. Both directions work on an unsigned
 * magnitude and deal with the sign last, because the most negative count has a magnitude of 2^63,
 * which int64_t cannot hold. Parsing eats a view from the front, one number and unit per turn,
 * with each digit reader shortening the view it is given. Formatting fills a fixed buffer from its
 * end backwards, so the smallest unit goes in first and each helper returns the new start.
 */
#include "pkg/timeutil/duration.h"
#include "pkg/strconv/strconv.h"

#include <string>

namespace korvand::timeutil {

namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration

Error invalid(std::string_view text) { return Error::message("time: invalid duration " + std::string(text)); }

// Reads leading digits; false when the value passes 2^63.
bool leadingInt(std::string_view& s, uint64_t& value) {
  std::size_t i = 0;
  uint64_t x = 0;
  for (; i < s.size() && strconv::isDigit(s[i]); ++i) {
    // Checked before multiplying so that x * 10 cannot wrap. At x = 922337203685477580 a next
    // digit 8 gives exactly 2^63 and passes, while 9 still fits in uint64_t and is refused below.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  // With no digits this stores 0, leaves s alone and succeeds, so the caller compares sizes to
  // learn whether a number was there.
  value = x;
  s.remove_prefix(i);
  return true;
}

// Reads the digits after a point. Digits past what fits are consumed but
// ignored: they cannot change the nanosecond result.
void leadingFraction(std::string_view& s, uint64_t& value, double& scale) {
  std::size_t i = 0;
  uint64_t x = 0;
  double sc = 1;
  bool overflow = false;
  for (; i < s.size() && strconv::isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    // Value and scale advance together, so value / scale stays the fraction. Leading zeros grow
    // only the scale, which may pass any 64-bit integer and is therefore a double.
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    sc *= 10;
  }
  value = x;
  scale = sc;
  s.remove_prefix(i);
}

// The whole unit must match, case included; 0 marks an unknown one and must be tested before
// dividing by the result.
uint64_t unitFactor(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") return static_cast<uint64_t>(kMicrosecond);
  if (unit == "ms") return static_cast<uint64_t>(kMillisecond);
  if (unit == "s") return static_cast<uint64_t>(kSecond);
  if (unit == "m") return static_cast<uint64_t>(kMinute);
  if (unit == "h") return static_cast<uint64_t>(kHour);
  return 0;
}

// Writes v / 10^precision's fraction, trailing zeros dropped (and the point
// too when nothing is left), into the tail of buf; returns the new start and
// leaves the integer part in v.
std::size_t putFraction(char* buf, std::size_t w, uint64_t& v, int precision) {
  bool print = false;
  // For v = 1500 and precision 3 the two zeros are skipped, then "5" and the point are written and
  // v is left at 1.
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t putInt(char* buf, std::size_t w, uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Result<int64_t> parseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" pass too; other numbers need a unit.
  if (s == "0") return 0;
  if (s.empty()) return fail(invalid(text));
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || strconv::isDigit(s[0]))) return fail(invalid(text));
    const std::size_t before = s.size();
    uint64_t whole = 0;
    if (!leadingInt(s, whole)) return fail(invalid(text));
    const bool hadWhole = before != s.size();
    uint64_t fraction = 0;
    double scale = 1;
    bool hadFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t atFraction = s.size();
      leadingFraction(s, fraction, scale);
      hadFraction = atFraction != s.size();
    }
    // Digits on one side of the point are enough: "5.s" and ".5s" pass, ".s" does not.
    if (!hadWhole && !hadFraction) return fail(invalid(text));
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !strconv::isDigit(s[i])) ++i;
    if (i == 0) return fail(Error::message("time: missing unit in duration " + std::string(text)));
    const std::string_view unit = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t factor = unitFactor(unit);
    if (factor == 0) {
      return fail(Error::message("time: unknown unit " + std::string(unit) + " in duration " + std::string(text)));
    }
    // Dividing first keeps the product from wrapping: for hours the quotient is 2562047, so
    // 3000000h stops here.
    if (whole > kLimit / factor) return fail(invalid(text));
    uint64_t part = whole * factor;
    if (fraction > 0) {
      // A double keeps nanosecond accuracy here: the fraction of the largest
      // unit is below 3.6e12 ns.
      part += static_cast<uint64_t>(static_cast<double>(fraction) * (static_cast<double>(factor) / scale));
      if (part > kLimit) return fail(invalid(text));
    }
    total += part;
    if (total > kLimit) return fail(invalid(text));
  }
  // Two's complement negation in unsigned arithmetic; a total of 2^63 becomes INT64_MIN. Without
  // the minus sign that same total is one too many.
  if (negative) return static_cast<int64_t>(~total + 1);
  if (total > kLimit - 1) return fail(invalid(text));
  return static_cast<int64_t>(total);
}

void appendDuration(std::string& out, int64_t nanoseconds) {
  // The longest text, that of INT64_MIN, takes 25 bytes.
  char buf[32];
  std::size_t w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(nanoseconds);
  const bool negative = nanoseconds < 0;
  if (negative) u = ~u + 1;
  if (u < static_cast<uint64_t>(kSecond)) {
    int precision = 0;
    buf[--w] = 's';
    if (u == 0) {
      out += "0s";
      return;
    } else if (u < static_cast<uint64_t>(kMicrosecond)) {
      buf[--w] = 'n';
    } else if (u < static_cast<uint64_t>(kMillisecond)) {
      precision = 3;
      buf[--w] = '\xb5';  // U+00B5 micro sign, written back to front
      buf[--w] = '\xc2';
    } else {
      precision = 6;
      buf[--w] = 'm';
    }
    w = putFraction(buf, w, u, precision);
    w = putInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Taking nine digits off leaves whole seconds in u. For 90.5 s this writes ".5", then 30, and
    // the remaining 1 becomes the minutes: "1m30.5s".
    w = putFraction(buf, w, u, 9);
    w = putInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = putInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = putInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  out.append(buf + w, sizeof buf - w);
}

std::string formatDuration(int64_t nanoseconds) {
  std::string out;
  appendDuration(out, nanoseconds);
  return out;
}

}  // namespace korvand::timeutil
