#include <fmt/core.h>

#include "pkg/strconv/strconv.h"

namespace korvand::strconv {

namespace {

constexpr std::string_view kParseBool = "ParseBool";
constexpr std::string_view kParseInt = "ParseInt";
constexpr std::string_view kParseUint = "ParseUint";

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

}  // namespace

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
