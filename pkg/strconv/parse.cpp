#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "pkg/strconv/strconv.h"
#include "pkg/strconv/utf8.h"

namespace korvand::strconv {

namespace {

constexpr std::string_view kParseBool = "ParseBool";
constexpr std::string_view kParseInt = "ParseInt";
constexpr std::string_view kParseUint = "ParseUint";
constexpr std::string_view kParseFloat = "ParseFloat";

Error numError(std::string_view function, std::string_view input, const ErrorDef& kind) {
  return wrap(kind, fmt::format("strconv.{}: parsing {}", function, quote(input)));
}

Error numErrorText(std::string_view function, std::string_view input, std::string_view detail) {
  return errorf("strconv.{}: parsing {}: {}", function, quote(input), detail);
}

char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (or follow a base prefix), never lead,
// trail or double up.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The unsigned reading shared by both parsers; errors name `function` and
// `original` so that the signed parser reports its own input.
Result<uint64_t> readUnsigned(std::string_view s, int base, int bitSize, std::string_view function,
                              std::string_view original) {
  if (s.empty()) return fail(numError(function, original, ErrSyntax));
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return fail(numErrorText(function, original, fmt::format("invalid base {}", base)));
  }
  if (bitSize == 0) bitSize = 64;
  if (bitSize < 0 || bitSize > 64) {
    return fail(numErrorText(function, original, fmt::format("invalid bit size {}", bitSize)));
  }
  const uint64_t maxValue = bitSize == 64 ? UINT64_MAX : (uint64_t{1} << bitSize) - 1;
  const uint64_t cutoff = UINT64_MAX / static_cast<uint64_t>(base) + 1;  // first n for which n*base overflows
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    int digit;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = lower(c) - 'a' + 10;
    } else {
      return fail(numError(function, original, ErrSyntax));
    }
    if (digit >= base) return fail(numError(function, original, ErrSyntax));
    if (n >= cutoff) return fail(numError(function, original, ErrRange));
    n *= static_cast<uint64_t>(base);
    const uint64_t next = n + static_cast<uint64_t>(digit);
    if (next < n || next > maxValue) return fail(numError(function, original, ErrRange));
    n = next;
  }
  if (underscores && !underscoresOK(original)) return fail(numError(function, original, ErrSyntax));
  return n;
}

// Checks the decimal form [digits][.digits][e[sign]digits] with at least one
// mantissa digit, and works out whether the value is at least 1 in
// magnitude (its first significant digit stands left of the point), which
// tells an overflow from an underflow when the conversion is out of range.
// The exponent saturates, so any number of exponent digits is safe.
bool decimalShape(std::string_view s, bool& large) {
  std::size_t i = 0;
  bool seenDigit = false, seenNonZero = false, afterPoint = false;
  int64_t integerDigits = 0, leadingFractionZeros = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (isDigit(c)) {
      seenDigit = true;
      if (c != '0') seenNonZero = true;
      if (!afterPoint && seenNonZero) ++integerDigits;
      if (afterPoint && !seenNonZero) ++leadingFractionZeros;
    } else if (c == '.' && !afterPoint) {
      afterPoint = true;
    } else {
      break;
    }
  }
  if (!seenDigit) return false;
  int64_t exponent = 0;
  if (i < s.size()) {
    if (lower(s[i]) != 'e') return false;
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      negative = s[i] == '-';
      ++i;
    }
    if (i == s.size()) return false;
    for (; i < s.size(); ++i) {
      if (!isDigit(s[i])) return false;
      if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // The value is 0.d... x 10^(firstDigitPlace + exponent).
  const int64_t firstDigitPlace = integerDigits > 0 ? integerDigits : -leadingFractionZeros;
  large = firstDigitPlace + exponent > 0;
  return true;
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  auto fold = [](char32_t r) -> char32_t {
    if (r == 0x212A) return 'k';  // Kelvin sign
    if (r == 0x017F) return 's';  // long s
    return r >= U'A' && r <= U'Z' ? r + (U'a' - U'A') : r;
  };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const DecodedRune ra = decodeRune(a.substr(i));
    const DecodedRune rb = decodeRune(b.substr(j));
    const bool badA = ra.rune == kRuneError && ra.width == 1;
    const bool badB = rb.rune == kRuneError && rb.width == 1;
    if (badA || badB) {
      // Invalid bytes match only themselves.
      if (!(badA && badB) || a[i] != b[j]) return false;
    } else if (ra.rune != rb.rune) {
      // Only folds that land on ASCII letters are known here; two other
      // non-ASCII runes must be equal.
      if ((ra.rune >= 0x80 && rb.rune >= 0x80) || fold(ra.rune) != fold(rb.rune)) return false;
    }
    i += ra.width;
    j += rb.width;
  }
  return i == a.size() && j == b.size();
}

Result<double> parseFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equalFold(body, "inf") || equalFold(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equalFold(body, "nan") && body.size() == s.size()) return std::numeric_limits<double>::quiet_NaN();
  bool large = false;
  if (!decimalShape(body, large)) return fail(numError(kParseFloat, s, ErrSyntax));
  double value = 0;
  const auto result = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // The conversion leaves the value untouched when out of range; too small
    // a value reads as zero, only too large a value is an error.
    if (large) return fail(numError(kParseFloat, s, ErrRange));
    value = 0;
  } else if (result.ec != std::errc() || result.ptr != body.data() + body.size()) {
    return fail(numError(kParseFloat, s, ErrSyntax));
  }
  return negative ? -value : value;
}

Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return fail(numError(kParseBool, s, ErrSyntax));
}

Result<uint64_t> parseUint(std::string_view s, int base, int bitSize) {
  return readUnsigned(s, base, bitSize, kParseUint, s);
}

Result<int64_t> parseInt(std::string_view s, int base, int bitSize) {
  if (s.empty()) return fail(numError(kParseInt, s, ErrSyntax));
  std::string_view digits = s;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto magnitude = readUnsigned(digits, base, bitSize, kParseInt, s);
  if (!magnitude) return fail(std::move(magnitude.error()));
  if (bitSize == 0) bitSize = 64;
  const uint64_t limit = uint64_t{1} << (bitSize - 1);
  if (!negative && *magnitude >= limit) return fail(numError(kParseInt, s, ErrRange));
  if (negative && *magnitude > limit) return fail(numError(kParseInt, s, ErrRange));
  // Two's complement negation covers -limit without overflow.
  return negative ? static_cast<int64_t>(~*magnitude + 1) : static_cast<int64_t>(*magnitude);
}

}  // namespace korvand::strconv
