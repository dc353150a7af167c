/*
 * These tests pin down which token each kind of parameter value turns into when it is bound for
 * the parser. Values go through BindValue directly, or start as JSON text and pass through
 * ParseParams and BindParams, and the resulting token kind and text are compared with the expected
 * pair. A value that cannot be bound still yields a token, which carries the error message, so
 * successes and failures share the same tables.
 */
#include "korvanql/params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvand::korvanql {
namespace {

// What the parser would see of a bound value: the token kind and its text. The defaulted
// comparison lets a whole result be checked with one EXPECT_EQ.
struct Bound {
  Token tok;
  std::string text;
  bool operator==(const Bound&) const = default;
};

// Found by gtest when a comparison fails. PrintToString quotes and escapes the text, so an empty
// string or stray blank stays visible.
std::ostream& operator<<(std::ostream& os, const Bound& b) {
  return os << toString(b.tok) << "(" << static_cast<int64_t>(b.tok) << ") " << testing::PrintToString(b.text);
}

// Reads the result through TokenType and Text, the same two calls Parser::substitute makes. The
// result is dereferenced unchecked, so BindValue must return a value for failing input too.
Bound bound(const ParamValue& v) {
  const auto value = BindValue(v);
  return {value->TokenType(), value->Text()};
}

// Binding reports failure in-band: the token stays BOUNDPARAM and its text is the message.
Bound fails(const std::string& message) { return {Token::BOUNDPARAM, message}; }

ParamValue object(std::string key, ParamValue v) { return ParamValue{ParamValue::Object{{std::move(key), std::move(v)}}}; }
// The number stays text, so "4.0" and "4" remain different inputs, which a double could not keep
// apart.
ParamValue number(const char* text) { return ParamValue{JsonNumber{text}}; }
ParamValue text(const char* s) { return ParamValue{std::string(s)}; }

// The text of a JSON number decides its kind. With a decimal point it is read as a float, so "4.0"
// gives NUMBER "4" and "1.5e3" gives NUMBER "1500"; without one it is read as an integer, so "1e5"
// fails although it is a whole number. A C++ double is a NUMBER even when whole, and 1e21 is
// written out without an exponent.
TEST(BindValue, ByKind) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    ParamValue in;
    Bound want;
  } cases[] = {
      {number("42"), {Token::INTEGER, "42"}},
      {number("-7"), {Token::INTEGER, "-7"}},
      {number("4.2"), {Token::NUMBER, "4.2"}},
      {number("4.0"), {Token::NUMBER, "4"}},
      {number("1.5e3"), {Token::NUMBER, "1500"}},
      {number("1e5"), fails("strconv.ParseInt: parsing \"1e5\": invalid syntax")},
      {number("9223372036854775808"), fails("strconv.ParseInt: parsing \"9223372036854775808\": value out of range")},
      {number("1.0e999"), fails("strconv.ParseFloat: parsing \"1.0e999\": value out of range")},
      {ParamValue{3.0}, {Token::NUMBER, "3"}},
      {ParamValue{0.1}, {Token::NUMBER, "0.1"}},
      {ParamValue{1e21}, {Token::NUMBER, "1000000000000000000000"}},
      {ParamValue{std::nan("")}, {Token::NUMBER, "NaN"}},
      {ParamValue{inf}, {Token::NUMBER, "+Inf"}},
      {ParamValue{-inf}, {Token::NUMBER, "-Inf"}},
      {ParamValue{int64_t{5}}, {Token::INTEGER, "5"}},
      {ParamValue{INT64_MIN}, {Token::INTEGER, "-9223372036854775808"}},
      {ParamValue{true}, {Token::TRUE, ""}},
      {ParamValue{false}, {Token::FALSE, ""}},
      {text("cpu"), {Token::STRING, "cpu"}},
      {ParamValue{JsonNull{}}, fails("unable to bind parameter with type null")},
      {ParamValue{ParamValue::Array{}}, fails("unable to bind parameter with type array")},
  };
  for (const auto& c : cases) EXPECT_EQ(bound(c.in), c.want);
}

// An object with exactly one entry names the wanted kind in its key, and keys are case-sensitive:
// "Ident" is unknown. The key overrules the number's own form in one direction only: "number"
// turns 5 into NUMBER "5", but "integer" refuses 5.0. An integer duration counts nanoseconds, so
// 3600000000000 becomes "1h".
TEST(BindValue, ObjectsChooseTheKind) {
  struct Case {
    ParamValue in;
    Bound want;
  } cases[] = {
      {object("identifier", text("cpu")), {Token::IDENT, "cpu"}},
      {object("ident", text("my db")), {Token::IDENT, "my db"}},
      {object("ident", number("1")), fails("identifier must be a string value")},
      {object("regex", text("^c.*")), {Token::REGEX, "^c.*"}},
      {object("regex", ParamValue{true}), fails("regex literal must be a string value")},
      {object("number", number("5")), {Token::NUMBER, "5"}},
      {object("float", number("2.5")), {Token::NUMBER, "2.5"}},
      {object("float", ParamValue{int64_t{-3}}), {Token::NUMBER, "-3"}},
      {object("number", text("5")), fails("number literal must be a float value")},
      {object("integer", number("5")), {Token::INTEGER, "5"}},
      {object("int", number("-5")), {Token::INTEGER, "-5"}},
      {object("integer", text("5")), fails("integer literal must be an integer value")},
      {object("integer", number("5.0")), fails("integer literal must be an integer value")},
      {object("integer", number("1e5")), fails("strconv.ParseInt: parsing \"1e5\": invalid syntax")},
      {object("string", text("x")), {Token::STRING, "x"}},
      {object("string", number("1")), fails("string literal must be a string value")},
      {object("duration", number("3600000000000")), {Token::DURATIONVAL, "1h"}},
      {object("duration", text("90m")), {Token::DURATIONVAL, "90m"}},
      // Duration text is read only when the parser meets it.
      {object("duration", text("xyz")), {Token::DURATIONVAL, "xyz"}},
      {object("duration", ParamValue{1.5}), fails("duration literal must be a string or integer value")},
      {object("bool", ParamValue{true}), fails("unknown bind object type: bool")},
      {object("Ident", text("cpu")), fails("unknown bind object type: Ident")},
      {ParamValue{ParamValue::Object{}}, fails("bound object parameter value must have exactly one entry")},
      {ParamValue{ParamValue::Object{{"ident", text("a")}, {"string", text("b")}}},
       fails("bound object parameter value must have exactly one entry")},
  };
  for (const auto& c : cases) EXPECT_EQ(bound(c.in), c.want);
}

// Numbers keep their JSON text, so they take the paths of the number text.
TEST(BindValue, FromJson) {
  auto params = ParseParams(R"({"i": 42, "f": 4.2, "whole": 4.0, "e": 1e5, "big": 9223372036854775808,
      "huge": 18446744073709551616, "neg": -9223372036854775808, "s": "cpu", "b": true, "n": null,
      "l": [1, 2], "id": {"identifier": "cpu"}, "d": {"duration": 3600000000000}, "twice": 1, "twice": "x"})");
  // Stops the test here on failure, because the next line dereferences params.
  ASSERT_TRUE(params) << params.error().text();
  const BoundParams b = BindParams(*params);
  auto get = [&b](const char* name) { return Bound{b.at(name)->TokenType(), b.at(name)->Text()}; };
  EXPECT_EQ(get("i"), (Bound{Token::INTEGER, "42"}));
  EXPECT_EQ(get("f"), (Bound{Token::NUMBER, "4.2"}));
  EXPECT_EQ(get("whole"), (Bound{Token::NUMBER, "4"}));
  EXPECT_EQ(get("e"), fails("strconv.ParseInt: parsing \"1e5\": invalid syntax"));
  EXPECT_EQ(get("big"), fails("strconv.ParseInt: parsing \"9223372036854775808\": value out of range"));
  // This is 2^64, too large even for an unsigned 64-bit integer, yet the message still shows every
  // digit because the number was never converted on the way.
  EXPECT_EQ(get("huge"), fails("strconv.ParseInt: parsing \"18446744073709551616\": value out of range"));
  // The smallest int64_t is accepted, while its positive counterpart, "big", is one past the
  // largest.
  EXPECT_EQ(get("neg"), (Bound{Token::INTEGER, "-9223372036854775808"}));
  EXPECT_EQ(get("s"), (Bound{Token::STRING, "cpu"}));
  EXPECT_EQ(get("b"), (Bound{Token::TRUE, ""}));
  EXPECT_EQ(get("n"), fails("unable to bind parameter with type null"));
  EXPECT_EQ(get("l"), fails("unable to bind parameter with type array"));
  EXPECT_EQ(get("id"), (Bound{Token::IDENT, "cpu"}));
  EXPECT_EQ(get("d"), (Bound{Token::DURATIONVAL, "1h"}));
  // For a duplicate key the later entry wins, with its own kind: the string "x" replaces the
  // number 1.
  EXPECT_EQ(get("twice"), (Bound{Token::STRING, "x"}));
}

TEST(BindValue, JsonThatIsNoObjectIsRefused) {
  // Valid JSON whose top level is not an object is refused just like empty, truncated or malformed
  // text.
  for (const char* bad : {"", "[1]", "42", "{\"a\":", "{\"a\" 1}", "nul"}) {
    EXPECT_FALSE(ParseParams(bad)) << bad;
  }
  // With 100000 open brackets the call must return a failure and not exhaust the stack. The modest
  // nesting below shows that depth as such is allowed.
  std::string deep(100000, '[');
  EXPECT_FALSE(ParseParams("{\"a\":" + deep));
  auto nested = ParseParams(R"({"a": {"b": {"c": [[[]]]}}})");
  EXPECT_TRUE(nested);
}

}  // namespace
}  // namespace korvand::korvanql
