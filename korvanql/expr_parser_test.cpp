/*
 * Checks the expression parser by writing each parsed tree as a compact text and comparing it with
 * the text a table row expects. `parseWith` runs one expression and returns either that text or
 * "error: " with the message, so successes and failures share one comparison; it also returns the
 * token left after the expression. `parse` feeds it plain text, while `parseBound` first hands the
 * parser parameters read from JSON. The last tests build long or deeply nested texts and try both
 * sides of each limit.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvanql/parser.h"

namespace korvand::korvanql {
namespace {

// The tree with every node's kind visible: binary expressions in round
// brackets, parenthesised ones in square brackets, literals by kind.
std::string shape(const Expr* e) {
  // A missing child is printed instead of dereferenced, so a broken tree shows as a mismatch, not
  // a crash.
  if (e == nullptr) return "<absent>";
  switch (e->type()) {
    case NodeType::BinaryExpr: {
      const auto* b = static_cast<const BinaryExpr*>(e);
      // Each binary node gets its own brackets, which is what tells left from right grouping: "a -
      // b - c" must give "((ref a - ref b) - ref c)".
      return fmt::format("({} {} {})", shape(b->LHS.get()), toString(b->Op), shape(b->RHS.get()));
    }
    // Square brackets mark parentheses written in the source. "(b - c)" becomes "[(ref b - ref
    // c)]": the outer pair is the ParenExpr, the inner one the binary node inside it.
    case NodeType::ParenExpr: return "[" + shape(static_cast<const ParenExpr*>(e)->Expr.get()) + "]";
    case NodeType::Call: {
      const auto* c = static_cast<const Call*>(e);
      std::vector<std::string> args;
      for (const auto& a : c->Args) args.push_back(shape(a.get()));
      return fmt::format("{}({})", c->Name, fmt::join(args, ", "));
    }
    case NodeType::IntegerLiteral: return fmt::format("int {}", static_cast<const IntegerLiteral*>(e)->Val);
    case NodeType::UnsignedLiteral: return fmt::format("uint {}", static_cast<const UnsignedLiteral*>(e)->Val);
    case NodeType::NumberLiteral: return fmt::format("num {}", static_cast<const NumberLiteral*>(e)->Val);
    // Durations print as a count of nanoseconds, so "90m" reads 90 * 60 * 10^9 = 5400000000000.
    case NodeType::DurationLiteral: return fmt::format("dur {}", static_cast<const DurationLiteral*>(e)->Val);
    case NodeType::StringLiteral: return "str " + static_cast<const StringLiteral*>(e)->Val;
    case NodeType::BooleanLiteral: return static_cast<const BooleanLiteral*>(e)->Val ? "bool true" : "bool false";
    case NodeType::RegexLiteral: return "re " + static_cast<const RegexLiteral*>(e)->Val->pattern();
    case NodeType::VarRef: {
      const auto* r = static_cast<const VarRef*>(e);
      return r->Type == DataType::Unknown ? "ref " + r->Val : fmt::format("ref {}::{}", r->Val, toString(r->Type));
    }
    case NodeType::Distinct: return "distinct " + static_cast<const Distinct*>(e)->Val;
    // Prints the enumerator as its number, 0 for a bare "*". The rows that expect 71 and 114
    // therefore change when the enum's values are renumbered.
    case NodeType::Wildcard: return fmt::format("wildcard {}", static_cast<int>(static_cast<const Wildcard*>(e)->Type));
    default: return "<" + e->String() + ">";
  }
}

// The shape of the expression and the token the expression stopped before.
struct Parsed {
  std::string shape;
  // Empty when parsing failed, which differs from the "EOF" of a text read to its end.
  std::string next;
};

Parsed parseWith(Parser& p) {
  auto e = p.ParseExpr();
  if (!e) return {"error: " + e.error().str(), {}};
  // Must run after ParseExpr on the same parser, as it reads the token at which that call stopped.
  // "a = 1 b" gives "b"; spaces before the token are skipped.
  const ScannedToken next = p.ScanIgnoreWhitespace();
  return {shape(e->get()), tokstr(next.tok, next.lit)};
}

Parsed parse(const std::string& text) {
  Parser p(text);
  return parseWith(p);
}

// ---- Trees ---------------------------------------------------------------------

TEST(ExprParser, BuildsTheTreeEachTextDescribes) {
  struct Case {
    const char* text;
    const char* shape;
    // Rows that name no token demand that the whole text was used; "x ::float" names "::" because
    // the space keeps the cast from joining the reference.
    const char* next = "EOF";
  };
  // A sign folds into a numeric or duration literal but becomes a multiplication before other
  // operands: "-5" is "int -5", "-a * b" is "((int -1 * ref a) * ref b)". The range has to be
  // judged with the sign, since 9223372036854775808 alone is too big for int64 yet
  // "-9223372036854775808" is expected as an int.
  const Case cases[] = {
      // Precedence and grouping.
      {"a - b - c", "((ref a - ref b) - ref c)"},
      {"a - (b - c)", "(ref a - [(ref b - ref c)])"},
      {"a AND b OR c AND d", "((ref a AND ref b) OR (ref c AND ref d))"},
      {"a OR b AND c", "(ref a OR (ref b AND ref c))"},
      {"a + b * c - d", "((ref a + (ref b * ref c)) - ref d)"},
      {"a = b + 1", "(ref a = (ref b + int 1))"},
      {"5 % 3 & 1 | 2 ^ 4", "((((int 5 % int 3) & int 1) | int 2) ^ int 4)"},
      {"a < b OR c >= d AND e != f", "((ref a < ref b) OR ((ref c >= ref d) AND (ref e != ref f)))"},
      {"((a))", "[[ref a]]"},
      {"a /* c */ + -- to the end\n b", "(ref a + ref b)"},
      // Signs.
      {"-5", "int -5"},
      {"-1.5", "num -1.5"},
      {"-0.0", "num -0"},
      {"-10s", "dur -10000000000"},
      {"+5", "int 5"},
      {"- 5", "int -5"},
      {"-x", "(int -1 * ref x)"},
      {"+x", "(int 1 * ref x)"},
      {"-mean(x)", "(int -1 * mean(ref x))"},
      {"-(x + 1)", "(int -1 * [(ref x + int 1)])"},
      {"-a * b", "((int -1 * ref a) * ref b)"},
      {"a - -1", "(ref a - int -1)"},
      // Integers at the edges of the signed and unsigned ranges.
      {"9223372036854775807", "int 9223372036854775807"},
      {"9223372036854775808", "uint 9223372036854775808"},
      {"+9223372036854775808", "uint 9223372036854775808"},
      {"-9223372036854775808", "int -9223372036854775808"},
      {"18446744073709551615", "uint 18446744073709551615"},
      // Literals.
      {"'it\\'s'", "str it's"},
      {"true AND FALSE", "(bool true AND bool false)"},
      {"1.5", "num 1.5"},
      {"90m", "dur 5400000000000"},
      {"host =~ /^a.*/", "(ref host =~ re ^a.*)"},
      {"host !~ /a\\/b/", "(ref host !~ re a/b)"},
      {"host =~/x/", "(ref host =~ re x)"},
      // Calls and DISTINCT.
      {"MEAN(value)", "mean(ref value)"},
      {"mean (value)", "ref mean", "("},
      {"count(distinct host)", "count(distinct host)"},
      {"count(distinct(host))", "count(distinct(ref host))"},
      {"distinct(host)", "distinct(ref host)"},
      {"DISTINCT host", "distinct host"},
      {"f()", "f()"},
      {"f( )", "f()"},
      {"f(/^a/, 1)", "f(re ^a, int 1)"},
      {"f(a, /b/, c + 1)", "f(ref a, re b, (ref c + int 1))"},
      {"f(*)", "f(wildcard 0)"},
      {"percentile(f(g(x)), 95)", "percentile(f(g(ref x)), int 95)"},
      // Variable references, casts and wildcards.
      {"x::integer", "ref x::integer"},
      {"x::INTEGER", "ref x::integer"},
      {"x::Float", "ref x::float"},
      {"x::unsigned", "ref x::unsigned"},
      {"x::string", "ref x::string"},
      {"x::boolean", "ref x::boolean"},
      {"x::tag", "ref x::tag"},
      {"x::field", "ref x::field"},
      {"x ::float", "ref x", "::"},
      {"\"my field\" + 1", "(ref my field + int 1)"},
      {"db.rp.m", "ref db.rp.m"},
      {"\"db\".\"rp\".m", "ref db.rp.m"},
      {"db..m", "ref db..m"},
      {"*", "wildcard 0"},
      {"*::field", "wildcard 71"},
      {"*::tag", "wildcard 114"},
      {"* ::tag", "wildcard 0", "::"},
      // The expression ends at the first token that is no binary operator.
      {"a = 1 b", "(ref a = int 1)", "b"},
      {"value > 1)", "(ref value > int 1)", ")"},
      {"a, b", "ref a", ","},
  };
  for (const Case& c : cases) {
    const Parsed got = parse(c.text);
    EXPECT_EQ(got.shape, c.shape) << c.text;
    EXPECT_EQ(got.next, c.next) << c.text;
  }
}

// Compares String() instead of the shape. Spacing, function name case and needless quotes are
// normalised, while "select" keeps its quotes because a bare one would read as the keyword.
TEST(ExprParser, CanonicalTextOfParsedExpressions) {
  const std::pair<const char*, const char*> cases[] = {
      {"a+b*(c-d)", "a + b * (c - d)"},
      {"MEAN( \"value\" )", "mean(value)"},
      {"-x", "-1 * x"},
      {"host =~ /^a.*/ AND \"select\" = 'x'", "host =~ /^a.*/ AND \"select\" = 'x'"},
      {"count(distinct host)", "count(DISTINCT host)"},
  };
  for (const auto& [text, canonical] : cases) {
    auto e = ParseExpr(text);
    ASSERT_TRUE(e) << text << ": " << e.error().str();
    EXPECT_EQ((*e)->String(), canonical) << text;
  }
}

// The free function gives no access to the parser afterwards, so the ")" left over from "value >
// 1)" goes unreported and the call still succeeds. No parameters are passed, which makes "$h" a
// missing one.
TEST(ExprParser, PackageLevelParseExprReadsOneCondition) {
  auto whole = ParseExpr("host = 'a' AND value > 1");
  ASSERT_TRUE(whole);
  EXPECT_EQ(shape(whole->get()), "((ref host = str a) AND (ref value > int 1))");
  auto trailing = ParseExpr("value > 1)");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(shape(trailing->get()), "(ref value > int 1)");
  auto param = ParseExpr("host = $h");
  ASSERT_FALSE(param);
  EXPECT_EQ(param.error().str(), "missing parameter: h");
}

// ---- Failures ------------------------------------------------------------------

TEST(ExprParser, ReportsEachFailureWithItsPosition) {
  // About 10^400, past the largest double (about 1.8 * 10^308), so the number is well formed but
  // can't be converted.
  const std::string tooLong = "1" + std::string(400, '0') + ".5";
  const std::pair<std::string, std::string> cases[] = {
      {"(a b", "found b, expected ) at line 1, char 4"},
      {"", "found EOF, expected identifier, string, number, bool at line 1, char 1"},
      {"a + )", "found ), expected identifier, string, number, bool at line 1, char 5"},
      {"a AND", "found EOF, expected identifier, string, number, bool at line 1, char 7"},
      {"- 'a'", "found a, expected identifier, number, duration, ( at line 1, char 3"},
      {"-true", "found TRUE, expected identifier, number, duration, ( at line 1, char 2"},
      {"--5", "found EOF, expected identifier, string, number, bool at line 1, char 5"},
      {"-9223372036854775809", "constant -9223372036854775809 underflows int64"},
      {"-18446744073709551615", "constant -18446744073709551615 underflows int64"},
      {"18446744073709551616", "unable to parse integer at line 1, char 1"},
      {"x > " + tooLong, "unable to parse number at line 1, char 5"},
      {"1x", "invalid duration"},
      // A regular expression is placed at the character before its "/".
      {"x =~ /(/", "missing ): ( at line 1, char 5"},
      {"*::float", "found float, expected field, tag at line 1, char 4"},
      {"*::5", "found 5, expected field, tag at line 1, char 4"},
      {"DISTINCT 5", "found 5, expected identifier at line 1, char 10"},
      {"DISTINCT", "found EOF, expected (, identifier at line 1, char 10"},
      {"DISTINCT,", "found ,, expected (, identifier at line 1, char 9"},
      {"$", "empty bound parameter"},
      {"a + $y", "missing parameter: y"},
      {"host =~ 'a'", "found a, expected regex at line 1, char 9"},
      {"host !~ x", "found x, expected regex at line 1, char 9"},
      {"x =~ /abc", "bad regex:  at line 1, char 5"},
      {"f(a", "found EOF, expected ) at line 1, char 5"},
      {"f(a b)", "found b, expected ) at line 1, char 5"},
      {"x::int", "found int, expected float, integer, unsigned, string, boolean, field, tag at line 1, char 4"},
      {"x::5", "found 5, expected float, integer, unsigned, string, boolean, field, tag at line 1, char 4"},
      {"x:: float", "found  , expected float, integer, unsigned, string, boolean, field, tag at line 1, char 4"},
      {"a.b.c.d", "too many segments in \"a\".\"b\".\"c\".d at line 1, char 1"},
      {"a.", "found EOF, expected identifier at line 1, char 4"},
      {"a\n AND )", "found ), expected identifier, string, number, bool at line 2, char 6"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(parse(text).shape, "error: " + message) << text;
}

// ---- Bound parameters ----------------------------------------------------------

ParamMap params(std::string_view json) {
  // A helper that returns a value can't use ASSERT, so bad JSON is recorded as a test failure and
  // an empty map lets the caller go on.
  auto parsed = ParseParams(json);
  EXPECT_TRUE(parsed) << json;
  return parsed ? *parsed : ParamMap{};
}

Parsed parseBound(const std::string& text, std::string_view json) {
  Parser p(text);
  // Has to come before parsing: a "$name" with no parameter set makes ParseExpr fail with "missing
  // parameter".
  p.SetParams(params(json));
  return parseWith(p);
}

TEST(ExprParser, BoundParametersStandWhereTheirTokensMay) {
  struct Case {
    const char* text;
    const char* json;
    const char* shape;
  };
  // Parameters take the kind they were bound as, not the one their digits suggest: {"number": 3}
  // gives "num 3", though a plain 3 would be an int. A sign acts on the bound value, so 7 becomes
  // -7; the int64 minimum has no positive counterpart in that type and is expected back unchanged.
  const Case cases[] = {
      {"$x + 1", R"({"x": 10})", "(int 10 + int 1)"},
      {"$x", R"({"x": -5})", "int -5"},
      {"-$x", R"({"x": -9223372036854775808})", "int -9223372036854775808"},
      {"-$x", R"({"x": 7})", "int -7"},
      {"$x", R"({"x": 4.5})", "num 4.5"},
      {"$x", R"({"x": {"number": 3}})", "num 3"},
      {"$x", R"({"x": true})", "bool true"},
      {"$x", R"({"x": "cpu"})", "str cpu"},
      {"$x + 1", R"({"x": {"identifier": "cpu"}})", "(ref cpu + int 1)"},
      {"$fn(x)", R"({"fn": {"ident": "MEAN"}})", "mean(ref x)"},
      {"$x", R"({"x": {"duration": 3600000000000}})", "dur 3600000000000"},
      {"host =~ $re", R"({"re": {"regex": "^a"}})", "(ref host =~ re ^a)"},
      {"f($re, $re)", R"({"re": {"regex": "b"}})", "f(re b, re b)"},
      {"$re", R"({"re": {"regex": "c"}})", "re c"},
      // Unused parameters are never reported.
      {"a", R"({"bad": null})", "ref a"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseBound(c.text, c.json).shape, c.shape) << c.text << " " << c.json;
}

TEST(ExprParser, BoundParameterFailures) {
  struct Case {
    const char* text;
    const char* json;
    const char* message;
  };
  // The messages come from two stages. Binding rejects {"integer": "5"} and 1e5, which lacks a "."
  // and so is read as an integer; the parser rejects the duration "xyz" and the pattern "(" when
  // it reads them. Positions are those of the "$", as in char 9 of "host =~ $x".
  const Case cases[] = {
      {"$y", R"({"x": 1})", "missing parameter: y"},
      {"$x", R"({"x": {"integer": "5"}})", "integer literal must be an integer value"},
      {"$x", R"({"x": 1e5})", "strconv.ParseInt: parsing \"1e5\": invalid syntax"},
      {"$x", R"({"x": {"duration": "xyz"}})", "invalid duration"},
      {"host =~ $x", R"({"x": "a"})", "found a, expected regex at line 1, char 9"},
      {"host =~ $re", R"({"re": {"regex": "("}})", "missing ): ( at line 1, char 9"},
      {"-$x", R"({"x": "a"})", "found a, expected identifier, number, duration, ( at line 1, char 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseBound(c.text, c.json).shape, std::string("error: ") + c.message) << c.text << " " << c.json;
  }
  const Parsed list = parseBound("$x", R"({"x": [1]})");
  EXPECT_TRUE(list.shape.starts_with("error: unable to bind parameter with type ")) << list.shape;
}

// ---- Limits --------------------------------------------------------------------

TEST(ExprParser, RefusesTextsNestedTooDeeply) {
  const auto nested = [](int levels, const char* open, const char* close) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    text += "x";
    for (int i = 0; i < levels; ++i) text += close;
    return text;
  };
  // A text exactly at the limit parses. Testing `next` proves it, since a failed parse leaves that
  // field empty.
  EXPECT_EQ(parse(nested(kMaxNestingDepth, "(", ")")).next, "EOF");
  // The columns in this test belong to a limit of 1000: the 1001st "(" stands at char 1001, while
  // "f(" spends two characters per level and the bracket of the 1001st call stands at 2 * 1001 =
  // 2002. A new limit needs new columns.
  EXPECT_EQ(parse(nested(kMaxNestingDepth + 1, "(", ")")).shape,
            "error: query nested too deeply at line 1, char 1001");
  EXPECT_EQ(parse(nested(kMaxNestingDepth, "f(", ")")).next, "EOF");
  EXPECT_EQ(parse(nested(kMaxNestingDepth + 1, "f(", ")")).shape,
            "error: query nested too deeply at line 1, char 2002");
  // A sign and its parenthesis are two levels.
  EXPECT_EQ(parse(nested(kMaxNestingDepth / 2, "-(", ")")).next, "EOF");
  // 500 pairs use up all 1000 levels, so the next sign is level 1001; at two characters per pair
  // it stands at char 2 * 500 + 1 = 1001.
  EXPECT_EQ(parse(nested(kMaxNestingDepth / 2 + 1, "-(", ")")).shape,
            "error: query nested too deeply at line 1, char 1001");
}

// Joins a0, a1 and so on with the operator: `chain(3, "OR")` is "a0 OR a1 OR a2".
std::string chain(int terms, const char* op) {
  std::string text = "a0";
  for (int i = 1; i < terms; ++i) text += fmt::format(" {} a{}", op, i);
  return text;
}

TEST(ExprParser, RefusesExpressionTreesTallerThanTheLimit) {
  // The chain groups to the left, so every further term puts one more node on top: "((a0 OR a1) OR
  // a2)" has three levels with the leaf. A chain is as tall as it has terms, and
  // kMaxExpressionHeight terms are the most that fit.
  auto longest = ParseExpr(chain(kMaxExpressionHeight, "OR"));
  ASSERT_TRUE(longest) << longest.error().str();
  EXPECT_TRUE(longest->get()->String().starts_with("a0 OR a1 OR a2"));
  auto tooLong = ParseExpr(chain(kMaxExpressionHeight + 1, "OR"));
  ASSERT_FALSE(tooLong);
  // The char moves with kMaxExpressionHeight, so only the text before it is compared.
  EXPECT_TRUE(tooLong.error().str().starts_with("query nested too deeply at line 1, char ")) << tooLong.error().str();
  // Operators that bind tighter on the right make the tree grow the same way.
  auto rising = ParseExpr(chain(kMaxExpressionHeight + 1, "-") + " * b");
  EXPECT_FALSE(rising);
  // A long chain of parenthesised terms is as tall as it is long, not more.
  std::string terms = "(a = 1)";
  // With n terms the leftmost one lies under n - 1 ORs and adds its bracket, comparison and leaf,
  // n + 2 levels in all, so half the limit leaves ample room.
  for (int i = 1; i < kMaxExpressionHeight / 2; ++i) terms += " OR (a = 1)";
  EXPECT_TRUE(ParseExpr(terms));
}

}  // namespace
}  // namespace korvand::korvanql
