// Number parsing, quoting and float text in the exact forms that messages,
// logs and wire formats use. Parse errors read
//   strconv.ParseInt: parsing "abc": invalid syntax
// and wrap `ErrSyntax` or `ErrRange`, so callers can test the kind with
// `err.is(strconv::ErrRange)` and still pass the text on unchanged.
// Every function is pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::strconv {

inline const ErrorDef ErrSyntax{"invalid syntax"};
inline const ErrorDef ErrRange{"value out of range"};

// The %q form: the text in double quotes; printable runes are kept, a double
// quote and a backslash get a backslash, \a \b \f \n \r \t \v are escaped by
// letter, other control bytes and invalid UTF-8 bytes as \xhh, other
// unprintable runes as \uhhhh or \Uhhhhhhhh.
std::string quote(std::string_view s);
void appendQuoted(std::string& out, std::string_view s);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t r);

// True for the ASCII digits 0-9 only.
constexpr bool isDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

// True when `a` and `b` are equal ignoring letter case (Unicode simple
// case folding as far as it maps onto ASCII letters: the Kelvin sign folds
// to k, the long s to s). Invalid UTF-8 bytes match only themselves.
bool equalFold(std::string_view a, std::string_view b);

// Accepts 1 t T TRUE true True and 0 f F FALSE false False.
Result<bool> parseBool(std::string_view s);

// `base` 0 reads the base from the prefix (0x/0X, 0b/0B, 0o/0O, a leading 0
// for octal, else decimal) and then allows underscores between digits;
// otherwise 2..36. `bitSize` 0 means 64; the value must fit that width.
Result<int64_t> parseInt(std::string_view s, int base, int bitSize);
Result<uint64_t> parseUint(std::string_view s, int base, int bitSize);

// Decimal text with an optional sign, point and exponent ("-1.5",
// ".5e-3", "10"), and "NaN", "Inf", "+Inf", "-Inf", "Infinity" in any
// letter case. A value too large for a double is ErrRange; one too small
// reads as zero (or the nearest subnormal). Rounds to nearest.
Result<double> parseFloat(std::string_view s);

// Shortest decimal that reads back as `v`, laid out as %v prints a float:
// an exponent ("1e+06", "2.5e-05") when the decimal exponent is below -4 or
// at least 6 (in the shortest digits), plain decimal otherwise; "NaN",
// "+Inf", "-Inf".
std::string formatFloat(double v);

// Shortest decimal that reads back as `v`, never with an exponent
// ("1000000", "0.00001"); "NaN", "+Inf", "-Inf".
std::string formatFloatPlain(double v);

// The shortest round-trip digits of a finite `v`: `digits` without sign or
// point, value = 0.digits x 10^pointPosition. Zero gives "0" and 1.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int pointPosition = 0;
};
ShortestDigits shortestDigits(double v);

}  // namespace korvand::strconv
