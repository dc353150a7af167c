/*
 * Turns doubles into their shortest round-trip decimal text. shortestDigits splits a number into
 * sign, digits and the position of the decimal point, and the two formatters lay these out, after
 * specialValue has dealt with NaN and the infinities. One picks exponent form by magnitude, the
 * other never does.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "pkg/strconv/strconv.h"

namespace korvand::strconv {

ShortestDigits shortestDigits(double v) {
  ShortestDigits out;
  out.negative = std::signbit(v);
  if (v == 0) {
    out.digits = "0";
    out.pointPosition = 1;
    return out;
  }
  // Scientific notation from to_chars is the shortest round-trip form:
  // "d.ddde±xx"; the digits and exponent are taken apart from there.
  char buffer[64];
  // The sign is already recorded, so the absolute value keeps a minus out of the digits.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(v), std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');
  for (const char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  // One digit stands before the point in scientific form: 1.25e+01 gives digits 125 and position
  // 2, meaning 12.5.
  out.pointPosition = exponent + 1;
  return out;
}

namespace {

bool specialValue(double v, std::string& out) {
  if (std::isnan(v)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out = v > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

// Digits 12 at position -3 give 0.00012, digits 15 at position 4 give 1500, and digits 125 at
// position 2 give 12.5.
void appendPlain(std::string& out, const ShortestDigits& d) {
  const int count = static_cast<int>(d.digits.size());
  if (d.pointPosition <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.pointPosition), '0');
    out += d.digits;
  } else if (d.pointPosition >= count) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.pointPosition - count), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.pointPosition));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.pointPosition));
  }
}

}  // namespace

std::string formatFloat(double v) {
  std::string out;
  if (specialValue(v, out)) return out;
  const ShortestDigits d = shortestDigits(v);
  if (d.negative) out.push_back('-');
  const int exponent = d.pointPosition - 1;
  // So 0.0001 and 999999 stay plain, while 0.00001 becomes 1e-05 and 1000000 becomes 1e+06.
  if (exponent < -4 || exponent >= 6) {
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out.push_back('0');
    out += std::to_string(magnitude);
    return out;
  }
  appendPlain(out, d);
  return out;
}

std::string formatFloatPlain(double v) {
  std::string out;
  if (specialValue(v, out)) return out;
  const ShortestDigits d = shortestDigits(v);
  if (d.negative) out.push_back('-');
  appendPlain(out, d);
  return out;
}

}  // namespace korvand::strconv
