/*
 * Holds the quoting, hexadecimal, UTF-8, number and case-folding functions to exact results,
 * mostly through tables of inputs and wanted outputs. checkTable runs the tables of both integer
 * parsers and compares whole error texts, so the wording of a message is part of what is tested.
 * The random tests write a value as text and read it back, from generators with fixed seeds, so
 * that a failure comes up again on the next run. The tests share no state and may run in any
 * order.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "pkg/strconv/hex.h"
#include "pkg/strconv/strconv.h"
#include "pkg/strconv/utf8.h"

namespace korvand::strconv {
namespace {

// ---- Quoting -------------------------------------------------------------

TEST(Quote, Table) {
  struct Case {
    // A std::string and not a C string, because one input holds a NUL; that case passes its
    // length, 5, or the text would end after "nul".
    std::string in;
    std::string want;
  };
  // The wanted texts are raw strings where an escape is expected, so \x1b there is four
  // characters. Where the rune must come through unchanged they are ordinary strings holding the
  // same bytes as the input.
  const Case cases[] = {
      {"", R"("")"},
      {"(", R"("(")"},
      {"10.0.0.1:8088", R"("10.0.0.1:8088")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                // é is printable
      {"1.5\xc2\xb5s", "\"1.5\xc2\xb5s\""},              // µ is printable
      {"\xe2\x98\xba", "\"\xe2\x98\xba\""},              // ☺
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},      // 😀
      {"\xc2\xa0", R"("\u00a0")"},                      // no-break space is not printable
      {"\xc2\xad", R"("\u00ad")"},                      // soft hyphen (format character)
      {"\xe2\x80\xa8", R"("\u2028")"},                  // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},                  // byte-order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},          // language tag
      {"\xff", R"("\xff")"},                            // invalid byte
      {"a\xc3", R"("a\xc3")"},                          // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},            // encoded surrogate is invalid
      {"\xc0\xaf", R"("\xc0\xaf")"},                    // overlong slash
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},              // a real U+FFFD is printable
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// appendQuoted adds to what the string already holds, so a caller can build a longer message in
// one buffer.
TEST(Quote, AppendKeepsPrefix) {
  std::string out = "x=";
  appendQuoted(out, "a\"b");
  EXPECT_EQ(out, R"(x="a\"b")");
}

// ---- Hexadecimal -----------------------------------------------------------

TEST(HexEncode, BytesWithAndWithoutSeparator) {
  struct Case {
    std::string bytes;
    char separator;
    std::string_view table;
    std::string want;
  };
  // In "\x0a\x01p" the letter p stands for the byte 0x70. It is no hexadecimal digit and so ends
  // the \x01 escape before it; a digit in its place would be read as part of that escape.
  const Case cases[] = {
      {"", '\0', kLowerHexDigits, ""},
      {"", ' ', kLowerHexDigits, ""},
      {std::string("\x00\x0f\xf0\xff", 4), '\0', kLowerHexDigits, "000ff0ff"},
      {"\x0a\x01p", ' ', kLowerHexDigits, "0a 01 70"},  // no separator before the first byte or after the last
      {"\xab", ' ', kLowerHexDigits, "ab"},
      {"\xab\xcd", ' ', kUpperHexDigits, "AB CD"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexEncode(c.bytes, c.separator, c.table), c.want) << c.want;
}

TEST(HexDecode, ReadsPairsOfEitherCaseBetweenSpacesAndRefusesTheRest) {
  struct Case {
    std::string text;
    // An empty string is a successful reading of no bytes and differs from nullopt, which means
    // the text was refused.
    std::optional<std::string> want;
  };
  // The refusals take different ways through hexDecode: "abc" reads ab and then finds no partner
  // for c, "a b" meets the space where the low digit belongs, and "10,20" reads one byte before
  // the comma fails as a high digit. The NUL in the last case needs the explicit length 2 to be
  // part of the text.
  const Case cases[] = {
      {"", ""},
      {"  \n", ""},
      {"000ff0ff", std::string("\x00\x0f\xf0\xff", 4)},
      {"0a 01 70", "\x0a\x01p"},
      {" AB\tcD\r\n", "\xab\xcd"},
      {"9", std::nullopt},          // a byte of one digit
      {"abc", std::nullopt},
      {"a b", std::nullopt},        // a space inside a byte
      {"0g", std::nullopt},
      {"0x10", std::nullopt},
      {"10,20", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hexDecode(c.text), c.want);
  }
  // Every byte reads back from its dump, with and without separators.
  std::string all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(hexDecode(hexEncode(all)), all);
  EXPECT_EQ(hexDecode(hexEncode(all, ' ', kUpperHexDigits)), all);
}

TEST(AppendHex, PadsToTheDigitsAndKeepsTheLowestOnes) {
  std::string out = "\\u";
  // Four digits mean shifts of 12, 8, 4 and 0, which pick 0, 0, e and 9 out of 0xe9. The prefix
  // already in the string stays.
  appendHex(out, 0xe9, 4);
  EXPECT_EQ(out, "\\u00e9");
  out.clear();
  appendHex(out, 0x1234, 2);  // only the two lowest digits
  EXPECT_EQ(out, "34");
  out.clear();
  appendHex(out, 0xe0001, 8, kUpperHexDigits);
  EXPECT_EQ(out, "000E0001");
}

TEST(IsPrint, RangeEdges) {
  // Space and ~ are the two ends of the printable ASCII range, which isPrint answers by comparison
  // alone. The values from 0x80 up go through the range table.
  EXPECT_TRUE(isPrint(' '));
  EXPECT_TRUE(isPrint('~'));
  EXPECT_FALSE(isPrint(0x1F));
  EXPECT_FALSE(isPrint(0x85));
  EXPECT_TRUE(isPrint(0xA1));
  EXPECT_TRUE(isPrint(0x4E2D));  // CJK
  EXPECT_FALSE(isPrint(0xD800));
  EXPECT_FALSE(isPrint(0xE000));  // private use
  EXPECT_FALSE(isPrint(0x10FFFF));
}

TEST(UTF8, DecodeAndValidate) {
  EXPECT_EQ(decodeRune("\xc2\xb5").rune, U'\u00B5');
  EXPECT_EQ(decodeRune("\xc2\xb5").width, 2u);
  // A width of 1 is how decodeRune reports an invalid sequence, so that the caller steps over one
  // byte and tries again. These four bytes would spell 0x110000, the first value past the Unicode
  // range.
  EXPECT_EQ(decodeRune("\xf4\x90\x80\x80").width, 1u);  // above U+10FFFF
  EXPECT_EQ(decodeRune("\xe0\x80\xaf").width, 1u);      // overlong
  EXPECT_TRUE(validUTF8("plain \xce\xbcs"));
  EXPECT_FALSE(validUTF8("bad \xce"));
  std::string out;
  appendRune(out, 0x1F600);
  // A surrogate has no UTF-8 form; appendRune writes U+FFFD in its place, the last three bytes of
  // the wanted text.
  appendRune(out, 0xD800);
  EXPECT_EQ(out, "\xf0\x9f\x98\x80\xef\xbf\xbd");
}

// ---- Booleans -------------------------------------------------------------

TEST(ParseBool, TwelveSpellings) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(s), true) << s;
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parseBool(s), false) << s;
  // "tRUE" is refused because parseBool compares with fixed spellings and does not fold case; "
  // true" shows that blanks are not trimmed.
  for (const char* s : {"", "yes", "tRUE", "2", " true"}) {
    auto r = parseBool(s);
    ASSERT_FALSE(r) << s;
    EXPECT_TRUE(r.error().is(ErrSyntax));
  }
  EXPECT_EQ(parseBool("yes").error().str(), R"(strconv.ParseBool: parsing "yes": invalid syntax)");
}

// ---- Integers -------------------------------------------------------------

// Each case holds input, base, bit size, the wanted value and the wanted
// error text (nullptr for success).
template <typename Case, std::size_t N, typename Parse>
void checkTable(const Case (&cases)[N], Parse parse) {
  // A failed ASSERT returns from this helper only: the remaining rows are skipped, but the calling
  // test goes on with the lines after its call.
  for (const auto& c : cases) {
    auto r = parse(c.in, c.base, c.bits);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().str();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().str(), c.error);
    }
  }
}

TEST(ParseUint, Table) {
  struct Case {
    const char* in;
    int base;
    int bits;
    // Rows that expect an error put 0 here; checkTable does not look at it for them.
    uint64_t want;
    const char* error;  // nullptr for success
  };
  // Twenty nines followed by x give a range error, not a syntax error, because the digits overflow
  // before the x is reached. With base 0, "0x" alone is too short for a prefix and is read as
  // octal, where x is no digit. "zz" in base 36 is 35 * 36 + 35 = 1295, and "100" in base 16 is
  // 256, one more than 8 bits hold.
  const Case cases[] = {
      {"0", 10, 64, 0, nullptr},
      {"4294967295", 10, 32, 4294967295u, nullptr},
      {"4294967296", 10, 32, 0, R"(strconv.ParseUint: parsing "4294967296": value out of range)"},
      {"18446744073709551615", 10, 64, UINT64_MAX, nullptr},
      {"18446744073709551616", 10, 64, 0, R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"99999999999999999999x", 10, 64, 0, R"(strconv.ParseUint: parsing "99999999999999999999x": value out of range)"},
      {"abc", 10, 64, 0, R"(strconv.ParseUint: parsing "abc": invalid syntax)"},
      {"", 10, 64, 0, R"(strconv.ParseUint: parsing "": invalid syntax)"},
      {"-1", 10, 64, 0, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"+1", 10, 64, 0, R"(strconv.ParseUint: parsing "+1": invalid syntax)"},
      {"0x1F", 10, 64, 0, R"(strconv.ParseUint: parsing "0x1F": invalid syntax)"},
      {"1_000", 10, 64, 0, R"(strconv.ParseUint: parsing "1_000": invalid syntax)"},
      {"0x1F", 0, 64, 31, nullptr},
      {"0X1f", 0, 64, 31, nullptr},
      {"0b101", 0, 64, 5, nullptr},
      {"0B101", 0, 64, 5, nullptr},
      {"0o17", 0, 64, 15, nullptr},
      {"0O17", 0, 64, 15, nullptr},
      {"017", 0, 64, 15, nullptr},
      {"0", 0, 64, 0, nullptr},
      {"1_000_000", 0, 64, 1000000, nullptr},
      {"0x_1F", 0, 64, 31, nullptr},
      {"0_17", 0, 64, 15, nullptr},
      {"_1", 0, 64, 0, R"(strconv.ParseUint: parsing "_1": invalid syntax)"},
      {"1_", 0, 64, 0, R"(strconv.ParseUint: parsing "1_": invalid syntax)"},
      {"1__0", 0, 64, 0, R"(strconv.ParseUint: parsing "1__0": invalid syntax)"},
      {"0x", 0, 64, 0, R"(strconv.ParseUint: parsing "0x": invalid syntax)"},
      {"08", 0, 64, 0, R"(strconv.ParseUint: parsing "08": invalid syntax)"},
      {"0b2", 0, 64, 0, R"(strconv.ParseUint: parsing "0b2": invalid syntax)"},
      {"zz", 36, 64, 1295, nullptr},
      {"ff", 16, 8, 255, nullptr},
      {"100", 16, 8, 0, R"(strconv.ParseUint: parsing "100": value out of range)"},
      {"1", 1, 64, 0, R"(strconv.ParseUint: parsing "1": invalid base 1)"},
      {"1", 37, 64, 0, R"(strconv.ParseUint: parsing "1": invalid base 37)"},
      {"1", 10, 65, 0, R"(strconv.ParseUint: parsing "1": invalid bit size 65)"},
      {"1", 10, 0, 1, nullptr},
  };
  checkTable(cases, parseUint);
  // The table compares texts only; these two check that the kind can also be tested through is().
  EXPECT_TRUE(parseUint("4294967296", 10, 32).error().is(ErrRange));
  EXPECT_TRUE(parseUint("abc", 10, 32).error().is(ErrSyntax));
}

TEST(ParseInt, Table) {
  struct Case {
    const char* in;
    int base;
    int bits;
    int64_t want;
    const char* error;
  };
  // The negative side reaches one further than the positive: with 8 bits the limit is 128, so
  // "-128" passes while "128" and "-129" fail. The error texts show the signed input under the
  // name ParseInt, even where the shared unsigned reader found the fault, as for "-" or the twenty
  // nines.
  const Case cases[] = {
      {"-42", 10, 64, -42, nullptr},
      {"+42", 10, 64, 42, nullptr},
      {"9223372036854775807", 10, 64, INT64_MAX, nullptr},
      {"-9223372036854775808", 10, 64, INT64_MIN, nullptr},
      {"9223372036854775808", 10, 64, 0, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 10, 64, 0, R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"-99999999999999999999", 10, 64, 0, R"(strconv.ParseInt: parsing "-99999999999999999999": value out of range)"},
      {"127", 10, 8, 127, nullptr},
      {"128", 10, 8, 0, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"-128", 10, 8, -128, nullptr},
      {"-129", 10, 8, 0, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      {"-", 10, 64, 0, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"", 10, 64, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"--1", 10, 64, 0, R"(strconv.ParseInt: parsing "--1": invalid syntax)"},
      {"1.5", 10, 64, 0, R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {"-0x10", 0, 64, -16, nullptr},
      {"-1_000", 0, 64, -1000, nullptr},
      {"-_1", 0, 64, 0, R"(strconv.ParseInt: parsing "-_1": invalid syntax)"},
      {"12", 1, 64, 0, R"(strconv.ParseInt: parsing "12": invalid base 1)"},
      {"1", 10, -1, 0, R"(strconv.ParseInt: parsing "1": invalid bit size -1)"},
      {"\x01", 10, 64, 0, R"(strconv.ParseInt: parsing "\x01": invalid syntax)"},
  };
  checkTable(cases, parseInt);
}

// Random values written in every base (and with prefixes) read back equal;
// the same text one past the width's limit is refused as out of range.
TEST(ParseInt, RoundTripFuzz) {
  std::mt19937_64 rng(12345);
  // Digits come out lowest first, so each is inserted at the front. The do-while form makes zero
  // come out as "0" and not as an empty string, which the parsers refuse.
  auto toBase = [](uint64_t v, int base) {
    std::string s;
    do {
      s.insert(s.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % static_cast<uint64_t>(base)]);
      v /= static_cast<uint64_t>(base);
    } while (v != 0);
    return s;
  };
  for (int i = 0; i < 5000; ++i) {
    // Widths run from 1 to 64 and, below, bases from 2 to 36.
    const int bits = 1 + static_cast<int>(rng() % 64);
    // Shifting a 64-bit value by 64 is undefined, so the full width has its own case.
    const uint64_t mask = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
    const uint64_t u = rng() & mask;
    const int base = 2 + static_cast<int>(rng() % 35);
    ASSERT_EQ(parseUint(toBase(u, base), base, bits), u) << u << " base " << base;
    ASSERT_EQ(parseUint("0x" + toBase(u, 16), 0, bits), u);
    ASSERT_EQ(parseUint("0b" + toBase(u, 2), 0, bits), u);
    ASSERT_EQ(parseUint("0" + toBase(u, 8), 0, bits), u);
    // At 64 bits mask + 1 would wrap to 0, a valid value. For a narrower width it is the first
    // value that does not fit, such as 256 for 8 bits.
    if (bits < 64) {
      auto over = parseUint(toBase(mask + 1, base), base, bits);
      ASSERT_FALSE(over);
      ASSERT_TRUE(over.error().is(ErrRange));
    }
    const int64_t signedValue = static_cast<int64_t>(rng());
    ASSERT_EQ(parseInt(std::to_string(signedValue), 10, 64), signedValue);
    // Underscores every third digit are accepted with base 0.
    std::string plain = std::to_string(u);
    std::string grouped;
    for (std::size_t k = 0; k < plain.size(); ++k) {
      // Counting from the right end puts the groups where thousands separators go: for "1234567"
      // the test holds at k = 1 and k = 4, giving "1_234_567".
      if (k > 0 && (plain.size() - k) % 3 == 0) grouped.push_back('_');
      grouped.push_back(plain[k]);
    }
    if (plain.size() > 1) {
      // Base 0 reads the text as decimal here, since std::to_string writes no leading zero for a
      // number of several digits.
      ASSERT_EQ(parseUint(grouped, 0, 64), u) << grouped;
    }
  }
}

// ---- Floats ---------------------------------------------------------------

TEST(FormatFloat, Table) {
  struct Case {
    double in;
    const char* general;
    // A null pointer leaves the plain form of that row unchecked.
    const char* plain;
  };
  // The pairs around the switch of layout matter most: 0.0001 has the decimal exponent -4 and
  // stays plain, 0.00001 has -5 and gets one; 100000 has 5 and stays plain, 1e6 has 6 and gets
  // one. The sum 0.1 + 0.2 needs all 17 digits to read back as the same double.
  const Case cases[] = {
      {0.0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1.0, "1", "1"},
      {5.0, "5", "5"},
      {1.5, "1.5", "1.5"},
      {0.1, "0.1", "0.1"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {2.5e-05, "2.5e-05", "0.000025"},
      {100000.0, "100000", "100000"},
      {1e6, "1e+06", "1000000"},
      {123456789.0, "1.23456789e+08", "123456789"},
      {1e21, "1e+21", "1000000000000000000000"},
      {1e100, "1e+100", nullptr},
      {-3.25, "-3.25", "-3.25"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {5e-324, "5e-324", nullptr},
      {1.7976931348623157e308, "1.7976931348623157e+308", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatFloat(c.in), c.general);
    if (c.plain != nullptr) {
      EXPECT_EQ(formatFloatPlain(c.in), c.plain);
    }
  }
  EXPECT_EQ(formatFloat(std::nan("")), "NaN");
  EXPECT_EQ(formatFloat(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(formatFloatPlain(-std::numeric_limits<double>::infinity()), "-Inf");
  // Shortest digits padded with zeros, not the exact binary value.
  EXPECT_EQ(formatFloatPlain(1e100), "1" + std::string(100, '0'));
}

TEST(FormatFloat, RoundTripFuzz) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    static_assert(sizeof v == sizeof bits);
    // Random bit patterns spread over the whole range of exponents, subnormals included, which
    // random numbers from an interval would hardly reach. The copy reinterprets the bits without
    // breaking the aliasing rules.
    std::memcpy(&v, &bits, sizeof v);
    // NaN is not equal to itself, so the comparison below could not hold for it. The words for NaN
    // and the infinities are checked in the table test.
    if (!std::isfinite(v)) continue;
    // strtod serves as a reader independent of parseFloat, so a mistake shared by our writer and
    // reader would still show.
    ASSERT_EQ(std::strtod(formatFloat(v).c_str(), nullptr), v) << formatFloat(v);
    ASSERT_EQ(std::strtod(formatFloatPlain(v).c_str(), nullptr), v) << formatFloatPlain(v);
  }
}

TEST(ParseFloat, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* in;
    double want;
  };
  // "1e-400" is out of range for the conversion, but its first digit stands at place 1 - 400 =
  // -399, so it counts as too small and reads as zero. The row with the very long exponent checks
  // that the exponent saturates and does not overflow.
  const Case accepted[] = {
      {"0", 0.0},       {"1.5", 1.5},     {"-2.25", -2.25}, {"+3", 3.0},
      {".5", 0.5},      {"5.", 5.0},      {"1e5", 1e5},     {"1.5E-3", 1.5e-3},
      {"+Inf", inf},    {"-Inf", -inf},   {"inf", inf},     {"Infinity", inf},
      {"1e-310", 1e-310},                  // subnormal
      {"1e-400", 0.0},  {"-1e-400", -0.0},  // underflow is no error
      {"0.000000000000000000000000000001e-999999999999999999999", 0.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"9223372036854775808", 9223372036854775808.0},
  };
  for (const auto& c : accepted) {
    auto got = parseFloat(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
    // The comparison above holds -0.0 and 0.0 equal; only the sign bit shows that "-1e-400" kept
    // its minus.
    EXPECT_EQ(std::signbit(*got), std::signbit(c.want)) << c.in;
  }
  EXPECT_TRUE(std::isnan(*parseFloat("NaN")));

  struct Failure {
    const char* in;
    const ErrorDef* kind;
    const char* text;
  };
  // "0x10" fails since the mantissa ends at x and only an exponent may follow it. "+NaN" fails
  // because NaN is accepted without a sign only. "1e400" has its first digit at place 1 + 400 =
  // 401, hence an overflow. The last row lies just beyond the largest double, closer to it than
  // rounding can bring back.
  const Failure refused[] = {
      {"", &ErrSyntax, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"abc", &ErrSyntax, "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"1e", &ErrSyntax, "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {".", &ErrSyntax, "strconv.ParseFloat: parsing \".\": invalid syntax"},
      {"1.2.3", &ErrSyntax, "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {"0x10", &ErrSyntax, "strconv.ParseFloat: parsing \"0x10\": invalid syntax"},
      {"+NaN", &ErrSyntax, "strconv.ParseFloat: parsing \"+NaN\": invalid syntax"},
      {" 1", &ErrSyntax, "strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {"1e400", &ErrRange, "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"-1.7976931348623159e308", &ErrRange,
       "strconv.ParseFloat: parsing \"-1.7976931348623159e308\": value out of range"},
  };
  for (const auto& c : refused) {
    auto got = parseFloat(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_TRUE(got.error().is(*c.kind)) << c.in;
    EXPECT_EQ(got.error().text(), c.text);
  }
}

// What the plain float text writes, the float reader takes back exactly.
TEST(ParseFloat, ReadsBackPlainText) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    auto back = parseFloat(formatFloatPlain(v));
    ASSERT_TRUE(back) << formatFloatPlain(v);
    // Unlike the strtod test this one skips nothing: NaN and the infinities must read back from
    // their words too, and NaN needs its own check as it equals nothing.
    if (std::isnan(v)) {
      ASSERT_TRUE(std::isnan(*back));
    } else {
      ASSERT_EQ(*back, v) << formatFloatPlain(v);
    }
  }
}

TEST(IsDigit, AsciiDigitsOnly) {
  for (char c : std::string_view("0123456789")) EXPECT_TRUE(isDigit(c)) << c;
  // / and : are the direct neighbours of 0 and 9 in ASCII. The bytes above 0x7F may turn into very
  // large values where char is signed, and must be refused either way.
  for (char c : std::string_view("/:a \xb2\xd9")) EXPECT_FALSE(isDigit(c)) << c;
  EXPECT_FALSE(isDigit(U'\u0663'));  // an Arabic-Indic digit is no ASCII digit
}

// The one case-insensitive comparison: the JSON record readers' keys and
// the float words ("Inf", "NaN") both go through it.
TEST(EqualFold, Cases) {
  EXPECT_TRUE(equalFold("tcpAddr", "TCPADDR"));
  EXPECT_TRUE(equalFold("", ""));
  // The shorter text runs out first, and the final check that both were read to their ends makes
  // the result false.
  EXPECT_FALSE(equalFold("tcpAddr", "tcpAdd"));
  EXPECT_FALSE(equalFold("a", "b"));
  EXPECT_FALSE(equalFold("[", "{"));  // not letters: no folding across 0x20
  // The Kelvin sign takes three bytes and k one, so the two texts match at different lengths;
  // comparing sizes up front would break this.
  EXPECT_TRUE(equalFold("\xe2\x84\xaaind", "kind"));  // Kelvin sign
  EXPECT_TRUE(equalFold("\xc5\xbfize", "SIZE"));      // long s
  EXPECT_TRUE(equalFold("caf\xc3\xa9", "CAF\xc3\xa9"));
  EXPECT_FALSE(equalFold("\xff", "\xfe"));
  EXPECT_FALSE(equalFold("@", "`"));  // 0x40 and 0x60 differ only in the case bit, and are no letters
}

}  // namespace
}  // namespace korvand::strconv
