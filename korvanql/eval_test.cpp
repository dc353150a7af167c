/*
 * Checks run-time evaluation and constant folding against tables of expected results, and then
 * against each other. Table rows become small trees; evaluation results are compared by kind and
 * value, folding results by their printed text. A recording valuer logs its requests in one list,
 * so the order of lookups, calls and zone queries can be asserted. The closing tests cross extreme
 * literals with a list of operators, fold random trees and compare what both forms evaluate to,
 * and run trees thousands of levels deep on a worker thread's stack.
 */
#include "korvanql/eval.h"

#include <date/tz.h>
#include <re2/re2.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "korvanql/testing/ast.h"

namespace korvand::korvanql {
namespace {

using namespace korvand::korvanql::testing;
using timeutil::Civil;
using timeutil::Time;
using K = Datum::Kind;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// These helpers fix the kind of an expected value in the table rows: I(1) and U(1) hold the same
// number but are different results to same().
Datum I(int64_t v) { return Datum(v); }
Datum U(uint64_t v) { return Datum(v); }
Datum F(double v) { return Datum(v); }
Datum S(const char* v) { return textDatum(v); }
Datum B(bool v) { return Datum(v); }
Datum N() { return Datum(); }
Datum D(int64_t ns) { return Datum(Duration{ns}); }
// Each call compiles a new object, and same() compares expressions by pointer, so two RX("a") are
// not the same value.
Datum RX(const char* p) { return Datum(std::make_shared<const re2::RE2>(p)); }
Datum T(int64_t year) { return Datum(Time::fromCivil(Civil{year, 1, 1, 0, 0, 0, 0})); }

// Same kind and value; NaN equals NaN, and zeros must agree in sign.
bool same(const Datum& a, const Datum& b) {
  // Must come first: once the kinds agree, the accessors below can read both sides without
  // std::get throwing.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::None: return true;
    case K::Float:
      if (std::isnan(a.asFloat()) || std::isnan(b.asFloat())) return std::isnan(a.asFloat()) && std::isnan(b.asFloat());
      // 0.0 == -0.0 is true, so the sign bits are compared as well. This is what makes the row 1 /
      // -0.0 insist on a positive zero.
      return a.asFloat() == b.asFloat() && std::signbit(a.asFloat()) == std::signbit(b.asFloat());
    case K::Integer: return a.asInteger() == b.asInteger();
    case K::Unsigned: return a.asUnsigned() == b.asUnsigned();
    case K::String: return a.asString() == b.asString();
    case K::Boolean: return a.asBoolean() == b.asBoolean();
    case K::Regex: return a.asRegex() == b.asRegex();
    case K::Time: return a.asTime() == b.asTime();
    case K::Duration: return a.asDuration() == b.asDuration();
  }
  return false;
}

std::string show(const Datum& v) {
  switch (v.kind()) {
    case K::None: return "none";
    case K::Float: return "float " + std::to_string(v.asFloat());
    case K::Integer: return "integer " + std::to_string(v.asInteger());
    case K::Unsigned: return "unsigned " + std::to_string(v.asUnsigned());
    case K::String: return "string " + v.asString();
    case K::Boolean: return v.asBoolean() ? "true" : "false";
    case K::Regex: return "regex";
    case K::Time: return "time " + v.asTime().rfc3339Nano();
    case K::Duration: return "duration " + std::to_string(v.asDuration());
  }
  return "?";
}

// ---- Evaluation -------------------------------------------------------------------

struct EvalCase {
  Datum lhs;
  Token op;
  Datum rhs;
  // N() here asserts that there is no value, which differs from B(false): an operator without a
  // rule gives the first for arithmetic and the second for a comparison.
  Datum want;
  bool integerFloatDivision = false;
};

// Evaluates l OP r with both operands coming from the valuer; a None
// operand is a name the valuer does not know.
void expectEvaluates(const std::vector<EvalCase>& cases) {
  for (const auto& c : cases) {
    // Declared before the valuer, which keeps a pointer to it, and rebuilt for each row so that no
    // operand leaks into the next one.
    ValueMap values;
    if (!c.lhs.isNone()) values.emplace("l", c.lhs);
    if (!c.rhs.isNone()) values.emplace("r", c.rhs);
    MapValuer valuer(&values);
    const auto e = bin(c.op, ref("l"), ref("r"));
    const Datum got = ValuerEval{&valuer, c.integerFloatDivision}.Eval(e.get());
    EXPECT_TRUE(same(got, c.want)) << show(c.lhs) << " " << toString(c.op) << " " << show(c.rhs) << " gave "
                                   << show(got) << ", want " << show(c.want);
  }
}

// The rows go through the right-hand kinds in turn: integer, unsigned, float, then kinds without a
// rule. The rows ending in true switch on float division, which changes 7 / 2 from 3 to 3.5 but
// leaves the modulo an integer.
TEST(Eval, LeftInteger) {
  // Division truncates towards zero (-7 / 2 is -3) and the remainder keeps the sign of the
  // dividend (-7 % 3 is -1, 7 % -3 is 1). Beside an unsigned operand -1 is taken as 2^64 - 1, so
  // -1 / 2 is UINT64_MAX / 2 and -1 + 1 wraps to 0, yet the ordering operators still treat it as
  // negative.
  expectEvaluates({
      {I(7), Token::DIV, I(2), I(3)},
      {I(7), Token::DIV, I(2), F(3.5), true},
      {I(7), Token::DIV, I(0), I(0)},
      {I(7), Token::DIV, I(0), F(0), true},
      {I(7), Token::MOD, I(0), I(0)},
      {I(7), Token::MOD, I(0), I(0), true},
      {I(-7), Token::MOD, I(3), I(-1)},
      {I(7), Token::MOD, I(-3), I(1)},
      {I(-7), Token::DIV, I(2), I(-3)},
      {I(INT64_MIN), Token::DIV, I(-1), I(INT64_MIN)},
      {I(INT64_MIN), Token::MOD, I(-1), I(0)},
      {I(INT64_MAX), Token::ADD, I(1), I(INT64_MIN)},
      {I(INT64_MIN), Token::SUB, I(1), I(INT64_MAX)},
      {I(INT64_MAX), Token::MUL, I(2), I(-2)},
      {I(5), Token::BITWISE_AND, I(3), I(1)},
      {I(5), Token::BITWISE_OR, I(3), I(7)},
      {I(5), Token::BITWISE_XOR, I(3), I(6)},
      {I(-8), Token::BITWISE_AND, I(12), I(8)},
      {I(2), Token::LT, I(3), B(true)},
      {I(3), Token::GTE, I(3), B(true)},
      {I(-1), Token::LT, U(5), B(true)},
      {I(-1), Token::LTE, U(0), B(true)},
      {I(-1), Token::GT, U(5), B(false)},
      {I(-1), Token::EQ, U(5), B(false)},
      {I(-1), Token::EQ, U(UINT64_MAX), B(true)},
      {I(5), Token::GTE, U(5), B(true)},
      {I(3), Token::ADD, U(4), U(7)},
      {I(-1), Token::ADD, U(1), U(0)},
      {I(-1), Token::BITWISE_AND, U(5), U(5)},
      {I(-1), Token::DIV, U(2), U(UINT64_MAX / 2)},
      {I(7), Token::DIV, U(0), U(0)},
      {I(7), Token::MOD, U(0), U(0)},
      {I(1), Token::ADD, F(2.5), F(3.5)},
      {I(1), Token::DIV, F(0), F(0)},
      {I(1), Token::DIV, F(-0.0), F(0)},
      {I(1), Token::MOD, F(0), F(kNaN)},
      {I(-7), Token::MOD, F(2), F(-1)},
      {I(2), Token::LT, F(2.5), B(true)},
      {I(1), Token::BITWISE_AND, F(2), N()},
      {I(1), Token::AND, I(1), N()},
      {I(1), Token::EQREGEX, RX("1"), N()},
      {I(1), Token::EQ, S("1"), B(false)},
      {I(1), Token::ADD, S("1"), N()},
      {I(1), Token::ADD, N(), N()},
      {I(1), Token::NEQ, N(), B(false)},
  });
}

// A negative right side follows the same split: 5 > -1 is true by sign, while arithmetic uses the
// bits, so 5 + -1 wraps to 4, 7 / -1 is 7 / (2^64 - 1) = 0, and 5 ^ -1 flips each bit of 5. Adding
// 0.0 to UINT64_MAX gives 2^64 because a double cannot hold 2^64 - 1.
TEST(Eval, LeftUnsigned) {
  expectEvaluates({
      {U(5), Token::GT, I(-1), B(true)},
      {U(5), Token::GTE, I(-1), B(true)},
      {U(5), Token::LT, I(-1), B(false)},
      {U(5), Token::EQ, I(5), B(true)},
      {U(UINT64_MAX), Token::EQ, I(-1), B(true)},
      {U(0), Token::SUB, U(1), U(UINT64_MAX)},
      {U(UINT64_MAX), Token::ADD, U(1), U(0)},
      {U(7), Token::DIV, U(2), U(3)},
      {U(7), Token::DIV, U(0), U(0)},
      {U(7), Token::MOD, U(0), U(0)},
      {U(7), Token::DIV, I(-1), U(0)},
      {U(7), Token::MOD, I(0), U(0)},
      {U(5), Token::ADD, I(-1), U(4)},
      {U(5), Token::BITWISE_AND, U(3), U(1)},
      {U(5), Token::BITWISE_XOR, I(-1), U(~uint64_t{5})},
      {U(5), Token::BITWISE_AND, F(1), N()},
      {U(5), Token::ADD, F(0.5), F(5.5)},
      {U(uint64_t{1} << 63), Token::GT, F(0), B(true)},
      {U(UINT64_MAX), Token::ADD, F(0), F(18446744073709551616.0)},
      {U(1), Token::DIV, F(0), F(0)},
      {U(1), Token::OR, U(1), N()},
      {U(1), Token::LT, S("x"), B(false)},
  });
}

// A zero divisor gives 0 for division but NaN for modulo, even when the zero is an integer,
// because it is converted to a float first. -7.5 % 2 is -7.5 + 6 = -1.5. With a NaN operand != is
// true and the other comparisons listed are false.
TEST(Eval, LeftFloat) {
  expectEvaluates({
      {F(1), Token::DIV, I(0), F(0)},
      {F(1.5), Token::MOD, I(0), F(kNaN)},
      {F(-7.5), Token::MOD, F(2), F(-1.5)},
      {F(kInf), Token::MOD, F(1), F(kNaN)},
      {F(1), Token::MOD, F(kInf), F(1)},
      {F(1), Token::MOD, F(kNaN), F(kNaN)},
      {F(1), Token::DIV, F(kNaN), F(kNaN)},
      {F(kNaN), Token::NEQ, F(kNaN), B(true)},
      {F(kNaN), Token::EQ, F(kNaN), B(false)},
      {F(kNaN), Token::LT, F(1), B(false)},
      {F(kNaN), Token::GTE, F(1), B(false)},
      {F(-0.0), Token::EQ, F(0.0), B(true)},
      {F(1), Token::BITWISE_AND, I(1), N()},
      {F(1), Token::ADD, U(2), F(3)},
      {F(0.5), Token::MUL, I(4), F(2)},
      {F(1), Token::ADD, S("x"), N()},
      {F(1), Token::EQ, S("x"), B(false)},
      {F(1), Token::AND, F(1), N()},
      {F(1), Token::LT, N(), B(false)},
  });
}

// Beside a boolean, a right side of another present kind makes the logical operators false, even
// true OR 'x'. An absent side is replaced by false only when the other side is a boolean; with two
// absent sides AND has no value and = is false.
TEST(Eval, LeftBooleanAndAbsent) {
  expectEvaluates({
      {B(true), Token::ADD, I(1), N()},
      {B(true), Token::LT, B(false), B(false)},
      {B(true), Token::BITWISE_AND, I(1), B(false)},
      {B(true), Token::BITWISE_XOR, B(false), B(true)},
      {B(true), Token::AND, B(true), B(true)},
      {B(true), Token::AND, B(false), B(false)},
      {B(false), Token::OR, B(true), B(true)},
      {B(true), Token::BITWISE_OR, B(false), B(true)},
      {B(true), Token::EQ, B(true), B(true)},
      {B(true), Token::NEQ, B(false), B(true)},
      {B(true), Token::OR, S("x"), B(false)},
      {B(true), Token::EQREGEX, RX("x"), N()},
      // An unknown name next to a boolean is false.
      {N(), Token::EQ, B(false), B(true)},
      {N(), Token::OR, B(true), B(true)},
      {N(), Token::AND, B(true), B(false)},
      {B(true), Token::AND, N(), B(false)},
      {B(false), Token::EQ, N(), B(true)},
      {N(), Token::EQ, I(1), B(false)},
      {N(), Token::NEQ, I(1), B(false)},
      {N(), Token::ADD, I(1), N()},
      {N(), Token::AND, N(), N()},
      {N(), Token::EQ, N(), B(false)},
  });
}

// Strings support equality and regex matching here but no ordering or concatenation, so 'a' < 'b'
// is false and 'a' + 'b' has no value. Times and durations have no rule at all on the left, so
// even two equal times compare as not equal.
TEST(Eval, LeftStringAndOtherKinds) {
  expectEvaluates({
      {S("a"), Token::ADD, S("b"), N()},
      {S("a"), Token::LT, S("b"), B(false)},
      {S("a"), Token::EQ, S("a"), B(true)},
      {S("a"), Token::NEQ, S("b"), B(true)},
      {S("a"), Token::EQ, I(1), B(false)},
      {S("abc"), Token::EQREGEX, RX("b"), B(true)},
      {S("abc"), Token::EQREGEX, RX("^b"), B(false)},
      {S("abc"), Token::EQREGEX, S("b"), B(false)},
      {S("abc"), Token::NEQREGEX, RX("z"), B(true)},
      {S("abc"), Token::NEQREGEX, RX("b"), B(false)},
      {S("abc"), Token::NEQREGEX, S("z"), B(false)},
      {S("a"), Token::AND, B(true), N()},
      {D(1), Token::ADD, D(2), N()},
      {D(1), Token::LT, D(2), B(false)},
      {T(2000), Token::EQ, T(2000), B(false)},
      {T(2000), Token::SUB, D(1), N()},
      {RX("a"), Token::EQ, RX("a"), B(false)},
  });
}

TEST(Eval, LiteralsAndOtherNodes) {
  // The null map makes each name unknown, so the results below come from the literals alone.
  auto eval = [](const ExprPtr& e) { return Eval(e.get(), nullptr); };
  EXPECT_TRUE(same(eval(integer(1)), I(1)));
  EXPECT_TRUE(same(eval(std::make_unique<UnsignedLiteral>(3)), U(3)));
  EXPECT_TRUE(same(eval(paren(paren(str("x")))), S("x")));
  auto re = regex("a+");
  const Datum v = eval(re);
  ASSERT_EQ(v.kind(), K::Regex);
  EXPECT_EQ(v.asRegex(), nodeAs<RegexLiteral>(re.get())->Val);  // the same object
  // A literal without a compiled expression gives no value, not a regex Datum around a null
  // pointer.
  EXPECT_TRUE(eval(std::make_unique<RegexLiteral>()).isNone());
  // Durations and times become values only through a valuer.
  EXPECT_TRUE(same(eval(bin(Token::ADD, duration(1), duration(2))), N()));
  // Both duration literals evaluate to none, so the operator decides alone: the sum above has no
  // value, whereas a comparison without a rule is false.
  EXPECT_TRUE(same(eval(bin(Token::LT, duration(1), duration(2))), B(false)));
  EXPECT_TRUE(same(eval(bin(Token::LT, std::make_unique<TimeLiteral>(), std::make_unique<TimeLiteral>())), B(false)));
  EXPECT_TRUE(eval(std::make_unique<NilLiteral>()).isNone());
  EXPECT_TRUE(eval(std::make_unique<Wildcard>()).isNone());
  EXPECT_TRUE(eval(nullptr).isNone());
  EXPECT_TRUE(eval(call("now")).isNone());

  // The type cast of a reference plays no part.
  const ValueMap values{{"x", I(3)}, {"db.rp.m", S("dotted")}, {"empty", N()}};
  EXPECT_TRUE(same(Eval(ref("x", DataType::String).get(), &values), I(3)));
  EXPECT_TRUE(same(Eval(ref("db.rp.m").get(), &values), S("dotted")));
  // A key stored without a value is found, with no value.
  MapValuer valuer(&values);
  const auto found = valuer.Value("empty");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->isNone());
  EXPECT_FALSE(valuer.Value("missing").has_value());
  EXPECT_FALSE(MapValuer(nullptr).Value("x").has_value());
  EXPECT_TRUE(Eval(ref("empty").get(), &values).isNone());
}

// Records every call the evaluator or the folder makes.
class RecordingValuer final : public CallValuer, public ZoneValuer {
 public:
  // One override serves both bases, because CallValuer and ZoneValuer share a single Valuer
  // through virtual inheritance.
  std::optional<Datum> Value(std::string_view name) override {
    events.push_back("value " + std::string(name));
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Datum> Call(std::string_view name, const std::vector<Datum>& args) override {
    events.push_back("call " + std::string(name));
    // Copies the arguments, since the reference belongs to the caller and the tests inspect them
    // after evaluation has finished.
    calls.push_back(args);
    const auto it = answers.find(name);
    if (it == answers.end()) return std::nullopt;
    return it->second;
  }
  const date::time_zone* Zone() override {
    events.push_back("zone");
    return zone;
  }

  ValueMap values;
  // Looked up by function name alone: f answers the same whatever its arguments are, and a name
  // that is missing here gives nullopt.
  ValueMap answers;
  const date::time_zone* zone = nullptr;
  // Shared by the three overrides, so it shows how lookups, calls and zone queries interleave. It
  // grows until the valuer is destroyed.
  std::vector<std::string> events;
  std::vector<std::vector<Datum>> calls;
};

// Flattens the log into one string, so a failed comparison prints the whole sequence instead of a
// single element.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

TEST(Eval, CallsAndTheOrderOfValuerCalls) {
  RecordingValuer valuer;
  valuer.values = {{"a", I(1)}, {"c", I(5)}};
  valuer.answers = {{"f", I(10)}, {"one", I(1)}};
  // f answers 10 and c is 5, hence 15. The arguments cover the three cases a function can receive:
  // a known value, an unknown name and a literal without a run-time value.
  const auto e = bin(Token::ADD, call("f", ref("a"), ref("b"), duration(5)), ref("c"));
  const Datum v = ValuerEval{&valuer, false}.Eval(e.get());
  EXPECT_TRUE(same(v, I(15)));
  // Each reference once, the call after its arguments; evaluation never asks the zone.
  EXPECT_EQ(joined(valuer.events), "value a, value b, call f, value c");
  ASSERT_EQ(valuer.calls.size(), 1u);
  ASSERT_EQ(valuer.calls[0].size(), 3u);
  EXPECT_TRUE(same(valuer.calls[0][0], I(1)));
  EXPECT_TRUE(valuer.calls[0][1].isNone());
  // The duration literal still takes its place in the argument list, as none, so the positions of
  // the arguments do not shift.
  EXPECT_TRUE(valuer.calls[0][2].isNone());

  // EvalBool: only the boolean true is true.
  const ValuerEval withValuer{&valuer, false};
  // The call answers the integer 1, and a non-zero number does not count as true.
  EXPECT_FALSE(withValuer.EvalBool(call("one").get()));
  EXPECT_TRUE(withValuer.EvalBool(bin(Token::EQ, ref("a"), integer(1)).get()));
  EXPECT_FALSE(withValuer.EvalBool(str("true").get()));
  EXPECT_FALSE(withValuer.EvalBool(nullptr));
  EXPECT_TRUE(withValuer.Eval(call("unknown").get()).isNone());

  // Without a CallValuer a call has no value and its arguments are not evaluated.
  class Counting final : public Valuer {
   public:
    std::optional<Datum> Value(std::string_view) override {
      ++count;
      return I(1);
    }
    int count = 0;
  } counting;
  const ValuerEval withCounting{&counting, false};
  EXPECT_TRUE(withCounting.Eval(call("f", ref("x"), integer(1)).get()).isNone());
  // A count of 0 proves that the argument x was skipped and not merely evaluated and thrown away.
  EXPECT_EQ(counting.count, 0);
  const auto binary = bin(Token::ADD, ref("x"), ref("y"));
  // Enters below the tree walk with the binary node itself: both names give 1, so the sum is 2
  // after exactly two lookups.
  EXPECT_TRUE(same(withCounting.evalBinaryExpr(*nodeAs<BinaryExpr>(binary.get())), I(2)));
  EXPECT_EQ(counting.count, 2);
}

// ---- Folding -------------------------------------------------------------------------

ExprPtr timeLit(int64_t year, int month, int day, int hour = 0) {
  return std::make_unique<TimeLiteral>(Time::fromCivil(Civil{year, month, day, hour, 0, 0, 0}));
}
ExprPtr u(uint64_t v) { return std::make_unique<UnsignedLiteral>(v); }
ExprPtr nil() { return std::make_unique<NilLiteral>(); }
ExprPtr boolean(bool v) { return std::make_unique<BooleanLiteral>(v); }

// Duration literals count nanoseconds, so these units are nanosecond counts too.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kHour = 3600 * kSecond;

struct FoldCase {
  ExprPtr in;
  // The printed form of the folded tree. It reveals a float by its decimals (3.500 against 3), but
  // a signed and an unsigned 5 print alike.
  std::string want;
};

// Each case is folded with the same valuer, so its log accumulates over the whole table. Without a
// valuer, names and calls stay in the tree.
void expectFolds(std::vector<FoldCase>& cases, Valuer* valuer = nullptr) {
  for (auto& c : cases) {
    const std::string before = c.in->String();
    const auto got = Reduce(c.in.get(), valuer);
    // A fatal check, because the result is dereferenced next. It leaves this helper only, so the
    // cases after it are skipped while the calling test goes on.
    ASSERT_NE(got, nullptr) << before;
    EXPECT_EQ(got->String(), c.want) << before;
    EXPECT_EQ(c.in->String(), before) << "folding changed its input";
  }
}

TEST(Reduce, IntegerAndNumberLiterals) {
  std::vector<FoldCase> cases;
  cases.push_back({bin(Token::ADD, integer(1), integer(2)), "3"});
  cases.push_back({paren(bin(Token::ADD, integer(1), integer(2))), "3"});
  cases.push_back({paren(paren(bin(Token::ADD, ref("a"), integer(1)))), "a + 1"});
  // Doubled parentheses shrink to one pair and not to none, because the inner sum is an operand
  // here; at the root, as in the case above, they vanish entirely.
  cases.push_back({bin(Token::ADD, paren(paren(bin(Token::ADD, ref("a"), integer(1)))), integer(1)), "(a + 1) + 1"});
  cases.push_back({paren(paren(ref("a"))), "a"});
  // Folding divides two integers as floats, unlike Eval with a map, where 7 / 2 is 3. Tests that
  // compare the two therefore switch on IntegerFloatDivision.
  cases.push_back({bin(Token::DIV, integer(7), integer(2)), "3.500"});
  cases.push_back({bin(Token::DIV, integer(7), integer(0)), "0.000"});
  cases.push_back({bin(Token::MOD, integer(7), integer(0)), "0"});
  cases.push_back({bin(Token::MOD, integer(INT64_MIN), integer(-1)), "0"});
  cases.push_back({bin(Token::ADD, integer(INT64_MAX), integer(1)), "-9223372036854775808"});
  cases.push_back({bin(Token::DIV, number(7.5), integer(0)), "0.000"});
  cases.push_back({bin(Token::MOD, number(7.5), integer(0)), "NaN"});
  cases.push_back({bin(Token::BITWISE_AND, integer(5), integer(3)), "1"});
  cases.push_back({bin(Token::LT, integer(2), integer(3)), "true"});
  // As left number, as left unsigned.
  cases.push_back({bin(Token::ADD, integer(1), number(2.5)), "3.500"});
  // Floats have no bitwise rule, so the operation stays. The integer has already been converted,
  // which is why 1 prints as 1.000.
  cases.push_back({bin(Token::BITWISE_AND, integer(1), number(2.5)), "1.000 & 2.500"});
  cases.push_back({bin(Token::LT, integer(-1), u(5)), "true"});
  cases.push_back({bin(Token::GTE, integer(-1), u(5)), "false"});
  // The operation stays unfolded, but the -1 is rewritten as the unsigned number with the same
  // bits, 2^64 - 1. The ordering cases above were settled by the sign before this conversion.
  cases.push_back({bin(Token::BITWISE_AND, integer(-1), u(5)), "18446744073709551615 & 5"});
  cases.push_back({bin(Token::ADD, integer(-1), u(2)), "1"});
  cases.push_back({bin(Token::ADD, number(1.5), u(2)), "3.500"});
  cases.push_back({bin(Token::BITWISE_AND, number(1.5), u(2)), "1.500 & 2.000"});
  cases.push_back({bin(Token::EQREGEX, number(1.5), regex("x")), "1.500 =~ /x/"});
  expectFolds(cases);
}

TEST(Reduce, UnsignedLiterals) {
  std::vector<FoldCase> cases;
  // Bitwise operators on unsigned literals are kept, whereas evaluation computes 1 for this tree.
  // The value is unchanged, since evaluating the kept tree still gives 1.
  cases.push_back({bin(Token::BITWISE_AND, u(5), u(3)), "5 & 3"});
  cases.push_back({bin(Token::SUB, u(5), u(6)), "18446744073709551615"});
  cases.push_back({bin(Token::DIV, u(5), u(0)), "0"});
  cases.push_back({bin(Token::MOD, u(5), u(0)), "0"});
  cases.push_back({bin(Token::GT, u(5), u(4)), "true"});
  cases.push_back({bin(Token::LT, u(5), integer(-1)), "false"});
  cases.push_back({bin(Token::GT, u(5), integer(-1)), "true"});
  cases.push_back({bin(Token::ADD, u(5), integer(-1)), "4"});
  cases.push_back({bin(Token::BITWISE_OR, u(5), integer(-1)), "5 | 18446744073709551615"});
  cases.push_back({bin(Token::ADD, u(5), number(0.5)), "5.500"});
  // An unsigned literal beside nil stays as it is, in contrast to an integer or float, which folds
  // to false there.
  cases.push_back({bin(Token::EQ, u(5), nil()), "5 = nil"});
  expectFolds(cases);
}

TEST(Reduce, BooleanShortcutsAndNil) {
  std::vector<FoldCase> cases;
  cases.push_back({bin(Token::AND, boolean(true), ref("x")), "x"});
  cases.push_back({bin(Token::AND, ref("x"), boolean(true)), "x"});
  // The constant decides the result, so x disappears without its value being known.
  cases.push_back({bin(Token::OR, ref("x"), boolean(true)), "true"});
  cases.push_back({bin(Token::OR, boolean(false), ref("x")), "x"});
  cases.push_back({bin(Token::AND, boolean(false), ref("x")), "false"});
  // The integer 1 does not count as true, so there is no constant boolean to shorten around and
  // the expression stays.
  cases.push_back({bin(Token::AND, ref("x"), integer(1)), "x AND 1"});
  cases.push_back({bin(Token::AND, boolean(true), integer(1)), "1"});  // the other side need not be a boolean
  cases.push_back({bin(Token::BITWISE_XOR, boolean(true), boolean(false)), "true"});
  cases.push_back({bin(Token::LT, boolean(true), boolean(false)), "true < false"});
  cases.push_back({bin(Token::EQ, boolean(true), integer(1)), "true = 1"});
  // With nil on the right, a boolean folds to false even under an arithmetic operator. The
  // duration, integer, number and time cases below do the same.
  cases.push_back({bin(Token::ADD, boolean(true), nil()), "false"});
  cases.push_back({bin(Token::EQ, nil(), integer(1)), "false"});
  // With nil on the left the operator matters: the comparison above folds to false, but arithmetic
  // is kept.
  cases.push_back({bin(Token::ADD, nil(), integer(1)), "nil + 1"});
  cases.push_back({bin(Token::MUL, duration(kSecond), nil()), "false"});
  cases.push_back({bin(Token::MUL, integer(1), nil()), "false"});
  cases.push_back({bin(Token::MUL, number(1), nil()), "false"});
  cases.push_back({bin(Token::MUL, timeLit(2000, 1, 1), nil()), "false"});
  cases.push_back({bin(Token::NEQ, str("a"), nil()), "false"});
  // A string beside nil folds for the comparison above but not for addition, so strings differ
  // from the numeric kinds here.
  cases.push_back({bin(Token::ADD, str("a"), nil()), "'a' + nil"});
  // A null right operand must survive folding; it prints as nothing after the operator.
  cases.push_back({bin(Token::EQ, ref("x"), ExprPtr()), "x = "});
  cases.push_back({bin(Token::EQREGEX, str("abc"), regex("b")), "'abc' =~ /b/"});
  expectFolds(cases);
}

TEST(Reduce, StringsDurationsAndTimes) {
  std::vector<FoldCase> cases;
  cases.push_back({bin(Token::ADD, str("abc"), str("def")), "'abcdef'"});
  cases.push_back({bin(Token::LT, str("abc"), str("def")), "'abc' < 'def'"});
  // The two texts differ, but both read as the same instant, and the instants are compared. Plain
  // texts such as 'abc' and 'def' have no ordering and stay.
  cases.push_back({bin(Token::EQ, str("2000-01-01T00:00:00Z"), str("2000-01-01 00:00:00")), "true"});
  cases.push_back({bin(Token::NEQ, str("2000-01-01T00:00:00Z"), str("2000-01-01 00:00:00")), "false"});
  cases.push_back({bin(Token::EQ, str("2000-01-01"), str("2000-02-30")), "false"});  // read fails: the texts decide
  cases.push_back({bin(Token::SUB, str("2000-01-02"), str("2000-01-01")), "1d"});
  cases.push_back({bin(Token::LT, str("2000-01-01"), str("2000-01-02")), "true"});
  cases.push_back({bin(Token::LT, str("2000-01-01"), str("later")), "'2000-01-01' < 'later'"});
  cases.push_back({bin(Token::SUB, str("2000-01-01"), duration(kHour)), "'1999-12-31T23:00:00Z'"});
  cases.push_back({bin(Token::LT, str("2000-01-01"), timeLit(2000, 1, 2)), "true"});
  // An integer beside a date counts nanoseconds, and the result is a time.
  cases.push_back({bin(Token::ADD, str("2000-01-01"), integer(5)), "'2000-01-01T00:00:00.000000005Z'"});
  cases.push_back({bin(Token::ADD, str("abc"), integer(5)), "'abc' + 5"});
  // The factor is cut to an integer before multiplying: 1.5 becomes 1, so 10s stays 10s.
  cases.push_back({bin(Token::MUL, duration(10 * kSecond), number(1.5)), "10s"});
  cases.push_back({bin(Token::DIV, duration(10 * kSecond), number(0.0)), "0s"});
  // 0.5 is cut to 0, and a zero divisor gives 0s. In the next case -2.9 becomes -2, so the result
  // is -5s.
  cases.push_back({bin(Token::DIV, duration(10 * kSecond), number(0.5)), "0s"});
  cases.push_back({bin(Token::DIV, duration(10 * kSecond), number(-2.9)), "-5s"});
  cases.push_back({bin(Token::DIV, duration(10 * kSecond), integer(0)), "0s"});
  cases.push_back({bin(Token::DIV, duration(INT64_MIN), integer(-1)), "-9223372036854775808ns"});
  cases.push_back({bin(Token::MUL, duration(kSecond), number(kNaN)), "0s"});  // INT64_MIN * 1e9 wraps to 0
  cases.push_back({bin(Token::ADD, duration(kSecond), duration(kSecond)), "2s"});
  cases.push_back({bin(Token::GT, duration(kSecond), duration(kSecond)), "false"});
  cases.push_back({bin(Token::MOD, duration(kSecond), duration(kSecond)), "1s % 1s"});
  cases.push_back({bin(Token::ADD, duration(kHour), str("2000-01-01")), "'2000-01-01T01:00:00Z'"});
  // A span can be added to a date from either side, but taking a date away from a span has no
  // meaning and is kept.
  cases.push_back({bin(Token::SUB, duration(kHour), str("2000-01-01")), "1h - '2000-01-01'"});
  cases.push_back({bin(Token::ADD, duration(kHour), str("abc")), "1h + 'abc'"});
  cases.push_back({bin(Token::ADD, duration(kHour), timeLit(2000, 1, 1)), "'2000-01-01T01:00:00Z'"});
  // Here the integer is read as a point in time, 1 ns after the start of 1970, and the span moves
  // it by 10 s.
  cases.push_back({bin(Token::ADD, integer(1), duration(10 * kSecond)), "'1970-01-01T00:00:10.000000001Z'"});
  cases.push_back({bin(Token::SUB, integer(0), duration(kSecond)), "'1969-12-31T23:59:59Z'"});
  cases.push_back({bin(Token::ADD, integer(1), timeLit(2000, 1, 1)), "'2000-01-01T00:00:00.000000001Z'"});
  cases.push_back({bin(Token::SUB, integer(1), timeLit(2000, 1, 1)), "1 - '2000-01-01T00:00:00Z'"});
  cases.push_back({bin(Token::ADD, integer(kSecond), str("2000-01-01")), "'2000-01-01T00:00:01Z'"});
  cases.push_back({bin(Token::ADD, timeLit(2000, 1, 1), integer(5)), "'2000-01-01T00:00:00.000000005Z'"});
  cases.push_back({bin(Token::MUL, timeLit(2000, 1, 1), integer(5)), "'2000-01-01T00:00:00Z' * 5"});
  cases.push_back({bin(Token::SUB, timeLit(2000, 1, 1), str("1999-12-31")), "1d"});
  cases.push_back({bin(Token::SUB, timeLit(2000, 1, 1), duration(kHour)), "'1999-12-31T23:00:00Z'"});
  // Subtracting -2^63 ns moves the time forward by 2^63 ns, about 292 years. The span cannot
  // simply be negated, because +2^63 does not fit into int64_t.
  cases.push_back({bin(Token::SUB, timeLit(2000, 1, 1), duration(INT64_MIN)), "'2292-04-10T23:47:16.854775808Z'"});
  cases.push_back({bin(Token::GTE, timeLit(2000, 1, 1), timeLit(2000, 1, 1)), "true"});
  cases.push_back({bin(Token::ADD, timeLit(2000, 1, 1), timeLit(2000, 1, 1)),
                   "'2000-01-01T00:00:00Z' + '2000-01-01T00:00:00Z'"});
  // Differences beyond int64 are held at the limits.
  cases.push_back({bin(Token::SUB, timeLit(9999, 1, 1), timeLit(1, 1, 1)), "9223372036854775807ns"});
  cases.push_back({bin(Token::SUB, timeLit(1, 1, 1), timeLit(9999, 1, 1)), "-9223372036854775808ns"});
  expectFolds(cases);
}

TEST(Reduce, ZoneFromTheValuer) {
  RecordingValuer valuer;
  valuer.zone = date::locate_zone("Europe/Berlin");
  std::vector<FoldCase> cases;
  // Midnight in Berlin in winter is one hour ahead of UTC, so the instant lies at 23:00 on the day
  // before. The zero span is there to turn the text into a time.
  cases.push_back({bin(Token::ADD, duration(0), str("2000-01-01")), "'1999-12-31T23:00:00Z'"});
  // The text ending in Z keeps its own zone, and the valuer's zone applies to the other one: 01:00
  // in Berlin is 00:00 UTC.
  cases.push_back({bin(Token::EQ, str("2000-01-01T00:00:00Z"), str("2000-01-01 01:00:00")), "true"});
  expectFolds(cases, &valuer);
  // One query per folded binary expression, even though the second case reads two dates.
  EXPECT_EQ(joined(valuer.events), "zone, zone");
}

TEST(Reduce, VariablesCallsAndTheOrderOfValuerCalls) {
  RecordingValuer valuer;
  valuer.values = {{"a", I(2)}, {"b", I(3)}, {"c", F(1.5)}, {"n", U(7)}, {"none", N()}, {"d", D(kSecond)},
                   {"t", Datum(Time::fromCivil(Civil{2000, 1, 1, 0, 0, 0, 0}))}};
  valuer.answers = {{"f", I(10)}, {"g", S("text")}};
  const auto e = bin(Token::ADD, call("f", ref("a")), bin(Token::MUL, ref("b"), ref("c")));
  const auto folded = Reduce(e.get(), &valuer);
  // f gives 10 and 3 * 1.5 is 4.5, so the sum is 14.5.
  EXPECT_EQ(folded->String(), "14.500");
  // The zone is asked once for each of the two binary nodes, after the operands beneath them have
  // been folded.
  EXPECT_EQ(joined(valuer.events), "value a, call f, value b, value c, zone, zone");

  std::vector<FoldCase> cases;
  cases.push_back({ref("n"), "nil"});  // an unsigned value has no literal
  cases.push_back({ref("none"), "nil"});
  cases.push_back({bin(Token::EQ, ref("n"), integer(1)), "false"});
  cases.push_back({bin(Token::ADD, ref("n"), integer(1)), "nil + 1"});
  cases.push_back({bin(Token::EQ, u(1), ref("n")), "1 = nil"});
  cases.push_back({ref("d", DataType::String), "1s"});  // whatever the cast says
  cases.push_back({ref("t"), "'2000-01-01T00:00:00Z'"});
  // An unresolved reference is rebuilt with its type cast intact.
  cases.push_back({ref("unknown", DataType::Float), "unknown::float"});
  cases.push_back({call("g", duration(10 * kSecond), integer(1)), "'text'"});
  // The arguments are folded although the call itself stays, and the parenthesised sum becomes a
  // bare 2.
  cases.push_back({call("f", ref("unknown"), paren(bin(Token::ADD, integer(1), integer(1)))), "f(unknown, 2)"});
  cases.push_back({call("h", integer(1)), "h(1)"});
  cases.push_back({std::make_unique<Wildcard>(), "*"});
  expectFolds(cases, &valuer);
  // f(10s, 1) receives no value and the integer 1; a call with a
  // non-literal argument is not asked.
  ASSERT_EQ(valuer.calls.size(), 3u);
  // The index counts from the first fold in this test: calls[0] is f(a), and calls[1] is g with a
  // duration, which arrives as none, and the integer 1.
  EXPECT_TRUE(valuer.calls[1][0].isNone());
  EXPECT_TRUE(same(valuer.calls[1][1], I(1)));
  EXPECT_EQ(valuer.calls[2].size(), 1u);  // h(1)

  // With no valuer, references and calls stay and dates read in UTC.
  std::vector<FoldCase> none;
  none.push_back({bin(Token::ADD, ref("a"), call("now")), "a + now()"});
  // The same expression as in the Berlin case, now read in UTC, so it stays at midnight.
  none.push_back({bin(Token::ADD, duration(0), str("2000-01-01")), "'2000-01-01T00:00:00Z'"});
  expectFolds(none);
  EXPECT_EQ(Reduce(nullptr, nullptr), nullptr);
}

TEST(Reduce, HelpersAndStringSetSlice) {
  EXPECT_EQ(asLiteral(I(1))->String(), "1");
  EXPECT_EQ(asLiteral(F(1))->String(), "1.000");
  EXPECT_EQ(asLiteral(S("x"))->String(), "'x'");
  EXPECT_EQ(asLiteral(B(true))->String(), "true");
  EXPECT_EQ(asLiteral(D(kSecond))->String(), "1s");
  EXPECT_EQ(asLiteral(T(2000))->String(), "'2000-01-01T00:00:00Z'");
  EXPECT_EQ(asLiteral(U(1))->String(), "nil");
  EXPECT_EQ(asLiteral(RX("x"))->String(), "nil");
  EXPECT_EQ(asLiteral(N())->String(), "nil");
  EXPECT_TRUE(isLiteral(nil().get()));
  // Regex and nil count as literals, although asLiteral produces no regex literal and turns such a
  // value into nil.
  EXPECT_TRUE(isLiteral(regex("x").get()));
  EXPECT_FALSE(isLiteral(ref("x").get()));
  EXPECT_FALSE(isLiteral(nullptr));
  EXPECT_TRUE(isTrueLiteral(boolean(true).get()));
  EXPECT_FALSE(isTrueLiteral(integer(1).get()));
  EXPECT_TRUE(isFalseLiteral(boolean(false).get()));
  EXPECT_FALSE(isFalseLiteral(nullptr));

  const std::set<std::string> set{"b", "a", "B"};
  // Upper case sorts before lower case in byte order, so B comes before a.
  EXPECT_EQ(stringSetSlice(&set), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(stringSetSlice(nullptr).empty());
  const std::set<std::string> empty;
  EXPECT_TRUE(stringSetSlice(&empty).empty());
}

// ---- Extremes and cross-checks ---------------------------------------------------------

std::vector<ExprPtr> extremeLiterals() {
  std::vector<ExprPtr> out;
  // INT64_MIN with -1 is the pair whose quotient exceeds int64_t, and INT64_MIN + 1 is the
  // neighbour for which it still fits.
  for (int64_t v : {INT64_MIN, INT64_MIN + 1, int64_t{-1}, int64_t{0}, int64_t{1}, INT64_MAX}) out.push_back(integer(v));
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{1} << 63, UINT64_MAX}) out.push_back(u(v));
  // 9.3e18 lies just above INT64_MAX (about 9.22e18) but below 2^64, while 1e300, the infinities
  // and NaN fit no integer type. They exercise the conversion of a factor or divisor beside a
  // duration.
  for (double v : {0.0, -0.0, 0.5, -0.5, kInf, -kInf, kNaN, 1e300, -1e300, 9.3e18}) out.push_back(number(v));
  for (int64_t v : {INT64_MIN, int64_t{-1}, int64_t{0}, INT64_MAX}) out.push_back(duration(v));
  out.push_back(timeLit(1, 1, 1));
  out.push_back(timeLit(9999, 12, 31, 23));
  out.push_back(str("0001-01-01"));
  out.push_back(str("9999-12-31 23:59:59.999999999"));
  out.push_back(str("x"));
  out.push_back(boolean(true));
  out.push_back(nil());
  return out;
}

// The two regex operators are left out, as the literals above include no regular expression.
const Token kOperators[] = {Token::ADD, Token::SUB, Token::MUL, Token::DIV, Token::MOD, Token::BITWISE_AND,
                            Token::BITWISE_OR, Token::BITWISE_XOR, Token::AND, Token::OR, Token::EQ, Token::NEQ,
                            Token::LT, Token::LTE, Token::GT, Token::GTE};

// The kinds for which folding computes what evaluation computes.
bool foldsLikeEvaluation(NodeType t) {
  // Strings, times and durations are excluded because folding computes with them where evaluation
  // has no rule: 1s + 1s folds to 2s but evaluates to nothing. Nil is excluded as well.
  return t == NodeType::IntegerLiteral || t == NodeType::UnsignedLiteral || t == NodeType::NumberLiteral ||
         t == NodeType::BooleanLiteral;
}

TEST(Extremes, EveryOperatorOnEveryPairIsClean) {
  // 31 literals paired with each other under 16 operators make 15,376 trees. Each pair must
  // evaluate and fold to something printable; the comparison of results below covers a subset.
  const auto values = extremeLiterals();
  for (const auto& l : values) {
    for (const auto& r : values) {
      for (const Token op : kOperators) {
        // The tree takes over its operands, so the literals are cloned and stay usable for the
        // next operator.
        const auto e = bin(op, CloneExpr(l.get()), CloneExpr(r.get()));
        // Float division is switched on to match folding; otherwise 1 / -1 would be an integer
        // here and a float there. No valuer is needed, as the trees hold no names.
        const Datum direct = ValuerEval{nullptr, true}.Eval(e.get());
        const auto folded = Reduce(e.get(), nullptr);
        ASSERT_NE(folded, nullptr);
        EXPECT_FALSE(folded->String().empty());
        // Needed because true AND 1 folds to 1, whereas evaluation gives false for it.
        const bool bothBool = l->type() == NodeType::BooleanLiteral && r->type() == NodeType::BooleanLiteral;
        // AND and OR shorten around a boolean whatever the other side is;
        // elsewhere the numeric and boolean kinds fold as they evaluate.
        if (foldsLikeEvaluation(l->type()) && foldsLikeEvaluation(r->type()) &&
            ((op != Token::AND && op != Token::OR) || bothBool)) {
          // The folded tree is evaluated and not read as a literal, because some operations, such
          // as bitwise ones on unsigned numbers, remain in it.
          const Datum again = ValuerEval{nullptr, true}.Eval(folded.get());
          EXPECT_TRUE(same(direct, again)) << e->String() << " folded to " << folded->String() << ": "
                                           << show(direct) << " against " << show(again);
        }
      }
    }
  }
}

// Random literal-only trees over the kinds and operators for which folding
// and evaluation agree: evaluating the folded tree gives what evaluating the
// tree gives.
class TreeMaker {
 public:
  // A fixed seed fixes the sequence of random numbers. The trees may still differ between
  // compilers, because C++ leaves open which of two sibling subtrees draws first.
  explicit TreeMaker(uint64_t seed) : rng_(seed) {}

  ExprPtr numeric(int depth) {
    // Depth 0 forces a literal, which ends the recursion; above that one draw in three stops
    // early, so the shapes vary. Depth 4 gives at most 16 leaves.
    if (depth == 0 || pick(3) == 0) return numericLiteral();
    static const Token ops[] = {Token::ADD, Token::SUB, Token::MUL, Token::DIV, Token::MOD,
                                Token::BITWISE_AND, Token::BITWISE_OR, Token::BITWISE_XOR};
    ExprPtr e = bin(ops[pick(std::size(ops))], numeric(depth - 1), numeric(depth - 1));
    return pick(4) == 0 ? paren(std::move(e)) : std::move(e);
  }

  ExprPtr logical(int depth) {
    if (depth == 0 || pick(4) == 0) return boolean(pick(2) == 0);
    static const Token comparisons[] = {Token::EQ, Token::NEQ, Token::LT, Token::LTE, Token::GT, Token::GTE};
    // These join logical subtrees only, so both sides are booleans. A number beside AND or OR
    // would be shortened by folding and break the agreement.
    static const Token connectives[] = {Token::AND, Token::OR, Token::BITWISE_AND, Token::BITWISE_OR,
                                        Token::BITWISE_XOR, Token::EQ, Token::NEQ};
    // The comparison drops into numeric trees, which mix arithmetic, NaN and infinities into the
    // logical ones.
    if (pick(2) == 0) return bin(comparisons[pick(std::size(comparisons))], numeric(depth - 1), numeric(depth - 1));
    return bin(connectives[pick(std::size(connectives))], logical(depth - 1), logical(depth - 1));
  }

 private:
  // Draws an index below n, which must not be zero.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  ExprPtr numericLiteral() {
    static const int64_t ints[] = {INT64_MIN, -7, -1, 0, 1, 2, 3, 7, INT64_MAX};
    static const uint64_t uints[] = {0, 1, 5, uint64_t{1} << 63, UINT64_MAX};
    static const double floats[] = {0.0, -0.0, 0.5, -2.5, 3.0, kInf, -kInf, kNaN};
    switch (pick(3)) {
      case 0: return integer(ints[pick(std::size(ints))]);
      case 1: return u(uints[pick(std::size(uints))]);
      default: return number(floats[pick(std::size(floats))]);
    }
  }

  std::mt19937_64 rng_;
};

TEST(CrossCheck, FoldingAgreesWithEvaluation) {
  TreeMaker make(2026);
  for (int i = 0; i < 3000; ++i) {
    const ExprPtr tree = i % 2 == 0 ? make.numeric(4) : make.logical(4);
    const auto folded = Reduce(tree.get(), nullptr);
    const Datum want = ValuerEval{nullptr, true}.Eval(tree.get());
    const Datum got = ValuerEval{nullptr, true}.Eval(folded.get());
    // Stops at the first disagreement, so its message shows one tree and not thousands.
    ASSERT_TRUE(same(want, got)) << tree->String() << " folded to " << folded->String() << ": " << show(want)
                                 << " against " << show(got);
  }
}

TEST(DeepTrees, EvaluationAndFoldingOnADefaultStack) {
  // Runs on a thread because its stack has the platform's default size whatever the main thread
  // has. Building, cloning, printing and destroying the trees take place on that stack too.
  std::thread worker([] {
    ExprPtr chain = integer(0);
    // Makes 9,999 additions nested to the left, so with x = 1 the sum is 9999.
    for (int i = 1; i < 10'000; ++i) chain = bin(Token::ADD, std::move(chain), ref("x"));
    ExprPtr nested = CloneExpr(chain.get());
    for (int i = 0; i < 1'000; ++i) nested = paren(std::move(nested));
    const ValueMap values{{"x", I(1)}};
    EXPECT_TRUE(same(Eval(chain.get(), &values), I(9'999)));
    EXPECT_TRUE(same(Eval(nested.get(), &values), I(9'999)));
    MapValuer valuer(&values);
    // The chain has the integer value 9999, so this is false; what matters is that EvalBool copes
    // with the depth.
    EXPECT_FALSE((ValuerEval{&valuer, false}).EvalBool(chain.get()));
    EXPECT_EQ(Reduce(chain.get(), &valuer)->String(), "9999");
    EXPECT_EQ(Reduce(nested.get(), &valuer)->String(), "9999");
    // Without values nothing folds and the whole chain is rebuilt.
    EXPECT_EQ(Reduce(nested.get(), nullptr)->String(), chain->String());

    ExprPtr calls = ref("x");
    for (int i = 0; i < 10'000; ++i) calls = call("f", std::move(calls));
    // A plain map answers no calls, so the outermost call has no value and the 10,000 levels
    // beneath it are not evaluated.
    EXPECT_TRUE(Eval(calls.get(), &values).isNone());
    const std::string foldedCalls = Reduce(calls.get(), &valuer)->String();
    // Only the innermost x is replaced, by 1, and both are one character long, so the text keeps
    // its length while the calls stay.
    EXPECT_EQ(foldedCalls.size(), calls->String().size());
    EXPECT_NE(foldedCalls.find("f(1)"), std::string::npos);
  });
  // Required before the thread object is destroyed, since destroying a joinable std::thread
  // terminates the program.
  worker.join();
}

}  // namespace
}  // namespace korvand::korvanql
