/*
 * Feeds query texts through the parser, applies one rewriting step of SelectStatement and compares
 * the printed result with the expected text, so a change in parsing or printing can fail these
 * tables too. The RewriteFields cases resolve names against TestFieldMapper, a small in-memory
 * schema. RewriteFields and Reduce return a copy, and their tests also check that the source
 * statement still prints as before; the other rewriting steps change the statement in place.
 * Shapes that a test wants without going through the parser are built by hand from nodes.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvanql/eval.h"
#include "korvanql/select_statement.h"
#include "korvanql/testing/ast.h"
#include "korvanql/testing/statements.h"
#include "korvanql/type_inference.h"

namespace korvand::korvanql {
namespace {

using testing::parseOne;
using testing::typed;

// The result is a clone, so it outlives the local parse outcome that owns the parsed tree. A parse
// error is recorded as a non-fatal failure and an empty statement comes back, which lets callers
// dereference the pointer unchecked and a table loop go on with its next case.
std::unique_ptr<SelectStatement> select(const std::string& text) {
  auto o = parseOne(text);
  EXPECT_TRUE(o.error.empty()) << text << ": " << o.error;
  if (!o.error.empty()) return std::make_unique<SelectStatement>();
  return typed<SelectStatement>(o).Clone();
}

// A statement's text and what comes of it.
struct TextCase {
  const char* text;
  const char* want;
};

// Fields and tag keys by measurement name; "broken" fails. Knows mean
// (float) and count (integer) among calls, as the engine would.
class TestFieldMapper final : public FieldMapper, public CallTypeMapper {
 public:
  TestFieldMapper() {
    measurements["m"] = {{{"a", DataType::Float}, {"b", DataType::String}}, {"host", "region"}};
    // The names are picked for /^c/, which matches the tag cluster and the fields cold, cpu and
    // count_s. One pattern thus meets a tag, an integer, a float and a string, and the result
    // shows which of them a function accepts.
    measurements["nums"] = {{{"cold", DataType::Integer},
                             {"cpu", DataType::Float},
                             {"count_s", DataType::String},
                             {"flag", DataType::Boolean},
                             {"u", DataType::Unsigned},
                             {"x", DataType::Float}},
                            {"cluster", "host"}};
    measurements["tagsonly"] = {{}, {"host", "zone"}};
    measurements["strings"] = {{{"s", DataType::String}}, {}};
    // Here host is a field and a tag at once. MapType can report only one of the two, while
    // FieldDimensions hands out both.
    measurements["both"] = {{{"host", DataType::Integer}, {"v", DataType::Float}}, {"host"}};
  }

  // Fields are looked up before tags, so host in "both" maps to Integer and not to Tag. An unknown
  // measurement or name is no error but Unknown, which leaves the variable printed without a type.
  DataType MapType(const Measurement* m, std::string_view field) const override {
    auto it = measurements.find(m->Name);
    if (it == measurements.end()) return DataType::Unknown;
    if (auto f = it->second.fields.find(field); f != it->second.fields.end()) return f->second;
    return it->second.dimensions.contains(field) ? DataType::Tag : DataType::Unknown;
  }
  // Only this lookup fails for "broken"; MapType answers Unknown for it. The error therefore shows
  // up when a rewrite needs a measurement's whole field set. A measurement that is merely absent
  // gives an empty set instead.
  Result<FieldDimensionSet> FieldDimensions(const Measurement* m) const override {
    if (m->Name == "broken") return fail(Error::message("shard is offline"));
    auto it = measurements.find(m->Name);
    return it == measurements.end() ? FieldDimensionSet{} : it->second;
  }
  // Argument types are ignored. The Float for mean is what gives the subquery column mx its type
  // when an outer SELECT * expands it to mx::float.
  Result<DataType> CallType(std::string_view name, const std::vector<DataType>&) const override {
    if (name == "mean") return DataType::Float;
    if (name == "count") return DataType::Integer;
    return DataType::Unknown;
  }

  std::map<std::string, FieldDimensionSet, std::less<>> measurements;
};

// The rewritten statement's text, or its error.
std::string rewritten(const std::string& text) {
  const TestFieldMapper mapper;
  auto stmt = select(text);
  // The text is taken before the rewrite because the copy must not share nodes with the original:
  // an expansion that leaked into a shared node would show up as a difference afterwards.
  const std::string before = stmt->String();
  auto out = stmt->RewriteFields(mapper);
  EXPECT_EQ(stmt->String(), before) << "the original changed: " << text;
  // Failures are turned into text with the prefix "error: ", so that successful and failing cases
  // fit the same table and the same comparison.
  return out ? (*out)->String() : "error: " + out.error().str();
}

void expectRewritten(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) EXPECT_EQ(rewritten(c.text), c.want) << c.text;
}

// ---- RewriteFields -------------------------------------------------------------------------

TEST(RewriteFields, ExpandsWildcardsOfFieldsAndGroupBy) {
  // Expanded columns come out sorted by name, tags mixed in among the fields. A tag that is
  // already grouped by is left out of a field wildcard: GROUP BY host leaves region::tag, and
  // GROUP BY * leaves no tag at all. Names written out by hand are not merged with expanded ones,
  // so "b, *" selects b twice and "GROUP BY host, *" groups by host twice.
  const std::vector<TextCase> cases{
      {"SELECT * FROM m", "SELECT a::float, b::string, host::tag, region::tag FROM m"},
      {"SELECT * FROM m GROUP BY host", "SELECT a::float, b::string, region::tag FROM m GROUP BY host"},
      {"SELECT * FROM m GROUP BY *", "SELECT a::float, b::string FROM m GROUP BY host, region"},
      {"SELECT * FROM m GROUP BY host, *", "SELECT a::float, b::string FROM m GROUP BY host, host, region"},
      {"SELECT a FROM m GROUP BY /o/", "SELECT a::float FROM m GROUP BY host, region"},
      {"SELECT a FROM m GROUP BY /^h/, time(1m)", "SELECT a::float FROM m GROUP BY host, time(1m)"},
      {"SELECT *::tag FROM m", "SELECT host::tag, region::tag FROM m"},
      {"SELECT *::field FROM m", "SELECT a::float, b::string FROM m"},
      {"SELECT b, * FROM m", "SELECT b::string, a::float, b::string, host::tag, region::tag FROM m"},
      // Without fields nothing expands, but GROUP BY * still sees the tags.
      {"SELECT * FROM tagsonly", "SELECT  FROM tagsonly"},
      {"SELECT * FROM tagsonly GROUP BY *", "SELECT  FROM tagsonly GROUP BY host, zone"},
      // A field and a tag of one name both appear, the field first.
      {"SELECT * FROM both", "SELECT host::integer, host::tag, v::float FROM both"},
      // Regular expressions search names, fields and tags alike.
      {"SELECT /^c/ FROM nums", "SELECT cluster::tag, cold::integer, count_s::string, cpu::float FROM nums"},
      {"SELECT /x/ FROM m", "SELECT  FROM m"},
      // Sources merge: the union of their fields and tags.
      {"SELECT * FROM m, strings", "SELECT a::float, b::string, host::tag, region::tag, s::string FROM m, strings"},
      // A subquery is rewritten first and then supplies its own columns.
      {"SELECT * FROM (SELECT mean(x) AS mx FROM nums GROUP BY host)",
       "SELECT host::tag, mx::float FROM (SELECT mean(x::float) AS mx FROM nums GROUP BY host)"},
      {"SELECT * FROM (SELECT * FROM m)",
       "SELECT a::float, b::string, host::tag, region::tag FROM (SELECT a::float, b::string, host::tag, region::tag "
       "FROM m)"},
  };
  expectRewritten(cases);
}

TEST(RewriteFields, ExpandsTheFirstArgumentOfTheInnermostCall) {
  // Each new column is named after the outermost call, or its alias if it has one, plus an
  // underscore and the field: count(/^c/) AS c gives c_cold, c_count_s and c_cpu. Which fields
  // qualify is decided by the call that directly holds the wildcard: holt_winters alone drops the
  // string count_s, but around first() it keeps it, because first accepts strings. The tag cluster
  // matches /^c/ too and is dropped in all of these cases.
  const std::vector<TextCase> cases{
      // mean takes numbers only; max takes booleans too; last takes everything but tags.
      {"SELECT mean(*) FROM nums",
       "SELECT mean(cold::integer) AS mean_cold, mean(cpu::float) AS mean_cpu, mean(u::unsigned) AS mean_u, "
       "mean(x::float) AS mean_x FROM nums"},
      {"SELECT max(*) FROM nums",
       "SELECT max(cold::integer) AS max_cold, max(cpu::float) AS max_cpu, max(flag::boolean) AS max_flag, "
       "max(u::unsigned) AS max_u, max(x::float) AS max_x FROM nums"},
      {"SELECT last(*::field) FROM m", "SELECT last(a::float) AS last_a, last(b::string) AS last_b FROM m"},
      {"SELECT mean(/^c/) FROM nums", "SELECT mean(cold::integer) AS mean_cold, mean(cpu::float) AS mean_cpu FROM nums"},
      {"SELECT count(/^c/) AS c FROM nums",
       "SELECT count(cold::integer) AS c_cold, count(count_s::string) AS c_count_s, count(cpu::float) AS c_cpu FROM "
       "nums"},
      // The types follow the innermost call, the alias the field.
      {"SELECT derivative(mean(/^c/), 1s) FROM nums",
       "SELECT derivative(mean(cold::integer), 1s) AS derivative_cold, derivative(mean(cpu::float), 1s) AS "
       "derivative_cpu FROM nums"},
      {"SELECT holt_winters(first(/^c/), 10, 4) FROM nums",
       "SELECT holt_winters(first(cold::integer), 10, 4) AS holt_winters_cold, holt_winters(first(count_s::string), "
       "10, 4) AS holt_winters_count_s, holt_winters(first(cpu::float), 10, 4) AS holt_winters_cpu FROM nums"},
      {"SELECT holt_winters(/^c/, 10, 4) FROM nums",
       "SELECT holt_winters(cold::integer, 10, 4) AS holt_winters_cold, holt_winters(cpu::float, 10, 4) AS "
       "holt_winters_cpu FROM nums"},
      // Nothing qualifies: the field disappears, without error.
      {"SELECT mean(*) FROM strings", "SELECT  FROM strings"},
      {"SELECT mean(*), s FROM strings", "SELECT s::string FROM strings"},
      // Only the first argument expands; other calls are kept, typed.
      {"SELECT top(x, *) FROM nums", "SELECT top(x::float, *) FROM nums"},
      {"SELECT mean(x), * FROM strings", "SELECT mean(x), s::string FROM strings"},
  };
  expectRewritten(cases);
}

TEST(RewriteFields, TypesVariablesWithoutWildcards) {
  // A concrete cast wins over the schema: a::integer stays although a is a float in m, and b::tag
  // stays although b is a string field. The cast ::field only narrows the lookup, so a::field is
  // replaced by the type found. Variables inside calls, operators and the condition are typed as
  // well.
  const std::vector<TextCase> cases{
      {"SELECT a, host FROM m WHERE region = 'eu' AND a > 1",
       "SELECT a::float, host::tag FROM m WHERE region::tag = 'eu' AND a::float > 1"},
      {"SELECT mean(a) + 1 FROM m", "SELECT mean(a::float) + 1 FROM m"},
      // ::field keeps its cast on a tag, loses it on nothing; other casts stay.
      {"SELECT host::field, nothing::field, a::integer, b::tag FROM m",
       "SELECT host::field, nothing, a::integer, b::tag FROM m"},
      {"SELECT a::field FROM m", "SELECT a::float FROM m"},
      // Dimensions are not typed.
      {"SELECT a FROM m GROUP BY host", "SELECT a::float FROM m GROUP BY host"},
  };
  expectRewritten(cases);
}

TEST(RewriteFields, Errors) {
  // The message for a tag wildcard names the call that holds it, so derivative(count(*::tag))
  // complains about count(). When an expression has both a wildcard and a regular expression, the
  // wildcard is the one reported. One failing source fails the whole statement even if the others
  // resolve, and a subquery's error is passed on without added context.
  const std::vector<TextCase> cases{
      {"SELECT count(*::tag) FROM m", "error: unable to use tag wildcard in count()"},
      {"SELECT derivative(count(*::tag)) FROM m", "error: unable to use tag wildcard in count()"},
      {"SELECT count(*) + 1 FROM m", "error: unsupported expression with wildcard: count(*) + 1"},
      {"SELECT mean(/x/) + 1 FROM m", "error: unsupported expression with regex field: mean(/x/) + 1"},
      {"SELECT count(*) + mean(/x/) FROM m", "error: unsupported expression with wildcard: count(*) + mean(/x/)"},
      {"SELECT * FROM broken", "error: shard is offline"},
      {"SELECT a FROM m, broken GROUP BY *", "error: shard is offline"},
      // A subquery's failure is the statement's failure.
      {"SELECT a FROM (SELECT count(*::tag) FROM m)", "error: unable to use tag wildcard in count()"},
  };
  expectRewritten(cases);
}

TEST(RewriteFields, NestingDeeperThanTheParserAllowsIsRefused) {
  auto stmt = std::make_unique<SelectStatement>();
  // Each round moves the statement so far into a subquery of a new outer one, so ownership passes
  // outwards and the empty statement ends up innermost. After kMaxNestingDepth + 1 rounds the tree
  // is exactly one level too deep.
  for (int i = 0; i < kMaxNestingDepth + 1; ++i) {
    auto outer = std::make_unique<SelectStatement>();
    outer->Sources.push_back(std::make_unique<SubQuery>(std::move(stmt)));
    stmt = std::move(outer);
  }
  auto out = stmt->RewriteFields(TestFieldMapper());
  // This has to be an ASSERT: error() may only be read when there is no value, so the test must
  // stop here if the rewrite succeeded.
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().str(), kNestedTooDeeply);
}

// ---- RewriteRegexConditions -----------------------------------------------------------------

std::string conditionAfterRegexRewrite(const std::string& where) {
  auto stmt = select("SELECT v FROM m WHERE " + where);
  stmt->RewriteRegexConditions();
  // "none" stands for an absent condition, which keeps a lost condition distinguishable from one
  // that prints as empty text.
  return stmt->Condition == nullptr ? "none" : stmt->Condition->String();
}

// Builds a fully anchored pattern with n distinct alternatives; n = 3 gives ^(v0|v1|v2)$.
std::string alternation(int n) {
  std::string out = "^(";
  for (int i = 0; i < n; ++i) out += fmt::format("{}v{}", i > 0 ? "|" : "", i);
  return out + ")$";
}

TEST(RewriteRegexConditions, ExactPatternsBecomeComparisons) {
  struct Case {
    std::string where;
    std::string want;
  };
  // A pattern qualifies when it matches a short, fixed list of whole strings. "=~" joins the
  // comparisons with OR, while "!~" needs AND, since the value must differ from every text. As an
  // operand of AND the OR chain gets parentheses, because AND binds tighter. The counterexamples
  // each break the rule: /^a/ is open at the end, [a-z]{3} stands for 26 * 26 * 26 = 17576 texts,
  // (?i) also matches "A", and (?m) lets the anchors match at line breaks.
  const std::vector<Case> cases{
      {"host =~ /^(a|b|c)$/", "host = 'a' OR host = 'b' OR host = 'c'"},
      {"host !~ /^[ab]$/", "host != 'a' AND host != 'b'"},
      {"x > 1 AND host =~ /^(a|b)$/", "x > 1 AND (host = 'a' OR host = 'b')"},
      {"host =~ /^a$/ AND x > 1", "host = 'a' AND x > 1"},
      {"host !~ /^a$/", "host != 'a'"},
      {"host =~ /^$/", "host = ''"},
      {"host =~ /^it's$/", "host = 'it\\'s'"},
      // Parentheses around the whole condition go, one level only.
      {"(host =~ /^a$/)", "host = 'a'"},
      {"((host =~ /^a$/))", "(host = 'a')"},
      {"(x > 1 OR host =~ /^(a|b)$/)", "x > 1 OR (host = 'a' OR host = 'b')"},
      // What is not exact stays as written.
      {"host =~ /^a/", "host =~ /^a/"},
      {"host =~ /^[a-z]{3}$/", "host =~ /^[a-z]{3}$/"},
      {"host =~ /(?i)^a$/", "host =~ /(?i)^a$/"},
      {"host =~ /^a.$/", "host =~ /^a.$/"},
      {"host =~ /(?m)^a$/", "host =~ /(?m)^a$/"},
      {"x = 1", "x = 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(conditionAfterRegexRewrite(c.where), c.want) << c.where;
}

TEST(RewriteRegexConditions, AtMostOneHundredComparisons) {
  // The limit is inclusive: 100 alternatives are still expanded, as one flat chain without inner
  // parentheses, while 101 leave the pattern as written instead of expanding part of it.
  const std::string hundred = conditionAfterRegexRewrite("host =~ /" + alternation(100) + "/");
  std::string want;
  for (int i = 0; i < 100; ++i) want += fmt::format("{}host = 'v{}'", i > 0 ? " OR " : "", i);
  EXPECT_EQ(hundred, want);
  const std::string tooMany = "host =~ /" + alternation(101) + "/";
  EXPECT_EQ(conditionAfterRegexRewrite(tooMany), tooMany);
}

TEST(RewriteRegexConditions, LeavesOtherShapesAlone) {
  using namespace testing;
  // A statement without WHERE has a null condition, which the rewrite must accept and leave null.
  SelectStatement stmt;
  stmt.RewriteRegexConditions();
  EXPECT_EQ(stmt.Condition, nullptr);

  // A tree built by hand may compare against something other than a pattern.
  stmt.Condition = bin(Token::EQREGEX, ref("host"), str("a"));
  stmt.RewriteRegexConditions();
  EXPECT_EQ(stmt.Condition->String(), "host =~ 'a'");
  // A default-built RegexLiteral prints as nothing, which is why the expected text below ends in a
  // space. The rewrite has no pattern to work with and keeps the comparison.
  stmt.Condition = bin(Token::NEQREGEX, ref("host"), std::make_unique<RegexLiteral>());
  stmt.RewriteRegexConditions();
  EXPECT_EQ(stmt.Condition->String(), "host !~ ");
}

// ---- RewriteDistinct and RewriteTimeFields --------------------------------------------------

TEST(RewriteDistinct, DistinctTermsBecomeCalls) {
  auto plain = select("SELECT DISTINCT value FROM m");
  ASSERT_TRUE(plain->IsRawQuery);
  plain->RewriteDistinct();
  EXPECT_EQ(plain->String(), "SELECT distinct(value) FROM m");
  // The field now holds a call, so the statement no longer counts as raw and the rewrite has to
  // clear the flag itself.
  EXPECT_FALSE(plain->IsRawQuery);

  auto inCall = select("SELECT count(DISTINCT value), max(x) FROM m");
  inCall->IsRawQuery = true;  // to show that a call argument leaves it alone
  inCall->RewriteDistinct();
  EXPECT_EQ(inCall->String(), "SELECT count(distinct(value)), max(x) FROM m");
  EXPECT_TRUE(inCall->IsRawQuery);

  // Inside an operator the term is not the call's argument and stays.
  using namespace testing;
  SelectStatement stmt;
  // The rewrite goes down through nested call arguments, so the term two calls deep in the second
  // field is replaced, but it does not look below an operator, so the first field keeps its
  // DISTINCT.
  stmt.Fields.push_back(field(bin(Token::ADD, std::make_unique<Distinct>("v"), integer(1))));
  stmt.Fields.push_back(field(call("sum", call("count", std::make_unique<Distinct>("w")))));
  stmt.RewriteDistinct();
  EXPECT_EQ(stmt.Fields.String(), "DISTINCT v + 1, sum(count(distinct(w)))");
}

TEST(RewriteTimeFields, TakesTimeOutOfTheFields) {
  struct Case {
    const char* text;
    const char* fields;
    const char* alias;
  };
  // The last time field decides the alias even when it has none: "time AS a, time" ends with an
  // empty TimeAlias, not "a". Two time fields in a row check that removing one does not skip the
  // next. Names match case-sensitively, a cast makes no difference, and time inside a call such as
  // max(time) is not a time field.
  const std::vector<Case> cases{
      {"SELECT time, value FROM m", "value", ""},
      {"SELECT time AS t, value FROM m", "value", "t"},
      {"SELECT time, time, value FROM m", "value", ""},
      {"SELECT time AS a, value, time AS b FROM m", "value", "b"},
      {"SELECT time AS a, time FROM m", "", ""},
      {"SELECT time::integer AS t, value FROM m", "value", "t"},
      {"SELECT \"Time\", value FROM m", "Time, value", ""},
      {"SELECT max(time), value FROM m", "max(time), value", ""},
  };
  for (const Case& c : cases) {
    auto stmt = select(c.text);
    stmt->RewriteTimeFields();
    EXPECT_EQ(stmt->Fields.String(), c.fields) << c.text;
    EXPECT_EQ(stmt->TimeAlias, c.alias) << c.text;
  }
}

// ---- ColumnNames ---------------------------------------------------------------------------

std::string columns(const SelectStatement& stmt) {
  std::string out;
  for (const std::string& n : stmt.ColumnNames()) out += (out.empty() ? "" : ",") + n;
  return out;
}

TEST(ColumnNames, NamesAndDeduplication) {
  // Aliases claim their names before unnamed fields get theirs, even when they come later: in
  // "mean(value), mean(value) AS mean" the first column has to become mean_1. A suffix that is
  // taken is skipped, so with value_1 as an alias the second plain value becomes value_2. An alias
  // itself is never altered, hence "time,time". A literal has an empty name, and the second one
  // becomes "_1".
  const std::vector<TextCase> cases{
      {"SELECT value, value, value FROM m", "time,value,value_1,value_2"},
      {"SELECT value AS value_1, value, value FROM m", "time,value_1,value,value_2"},
      {"SELECT value, value_1, value FROM m", "time,value,value_1,value_2"},
      {"SELECT mean(value), mean(value) AS mean FROM m", "time,mean_1,mean"},
      {"SELECT value AS time FROM m", "time,time"},
      {"SELECT a + b, a + b FROM m", "time,a_b,a_b_1"},
      {"SELECT 'x', 1 FROM m", "time,,_1"},
      // top() and bottom() also return their reference arguments, unless writing INTO.
      {"SELECT top(value, host, 3) FROM m", "time,top,host"},
      {"SELECT bottom(value, host, region, 3), host FROM m", "time,bottom,host,region,host_1"},
      {"SELECT top(value, host, 3) INTO t FROM m", "time,top"},
      {"SELECT time AS t, value FROM m", "time,t,value"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(columns(*select(c.text)), c.want) << c.text;
}

TEST(ColumnNames, TimeColumn) {
  auto aliased = select("SELECT time AS t, value FROM m");
  // ColumnNames relies on this step having run. Without it the field counts as an ordinary column
  // and the result would be "time,t,value", as in the last case of the table above.
  aliased->RewriteTimeFields();
  EXPECT_EQ(columns(*aliased), "t,value");
  // OmitTime drops the time column altogether, whether or not it has an alias.
  aliased->OmitTime = true;
  EXPECT_EQ(columns(*aliased), "value");

  // top() without arguments adds no column.
  using namespace testing;
  SelectStatement bare;
  bare.Fields.push_back(field(call("top")));
  EXPECT_EQ(columns(bare), "time,top");
}

// ---- Reduce ----------------------------------------------------------------------------------

TEST(ReduceStatement, FoldsConditionDimensionsAndSubqueries) {
  auto stmt = select("SELECT 1 + 2 FROM m, (SELECT v FROM n WHERE x > 1 + 2) WHERE (time > now() - 1h)");
  stmt->Dimensions.push_back(std::make_unique<Dimension>(testing::bin(Token::MUL, testing::integer(2), testing::integer(3))));
  const std::string before = stmt->String();
  // Without a valuer only constants fold: 1 + 2 in the subquery's condition becomes 3 and the
  // dimension 2 * 3 becomes 6, while now() stays a call. The parentheses around the whole
  // condition go, and the field 1 + 2 is kept because fields are not folded.
  auto folded = stmt->Reduce(nullptr);
  EXPECT_EQ(folded->String(), "SELECT 1 + 2 FROM m, (SELECT v FROM n WHERE x > 3) WHERE time > now() - 1h GROUP BY 6");
  // The subquery was folded too, so this also shows that the copy holds its own nested statement.
  EXPECT_EQ(stmt->String(), before);

  const ValueMap values{{"x", Datum(int64_t{5})}};
  MapValuer valuer(&values);
  // With x = 5 the inner x > 1 becomes true and the outer x < 3 becomes false. The false side
  // decides the AND, so the condition folds to false although v has no value.
  auto withValues = select("SELECT v FROM (SELECT v FROM n WHERE x > 1) WHERE x < 3 AND v > 0")->Reduce(&valuer);
  EXPECT_EQ(withValues->String(), "SELECT v FROM (SELECT v FROM n WHERE true) WHERE false");
}

}  // namespace
}  // namespace korvand::korvanql
