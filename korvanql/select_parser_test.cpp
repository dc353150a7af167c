/*
 * Feeds query texts to the parser and checks three things: the text a statement prints back, the
 * exact error message, and the members of the parsed tree. The first test runs a table of texts
 * through checkRows; the later ones hold the Outcome from parseOne and read its statement through
 * sel or typed. Two tests drive a Parser directly, one to parse a source list on its own and one
 * to bind parameters before parsing. No state is shared between tests, and nothing here runs the
 * rewrites, so wildcards, regular expressions and DISTINCT are seen as the parser leaves them.
 */
#include <gtest/gtest.h>

#include <string>
#include <cstring>
#include <variant>

#include <date/tz.h>

#include "korvanql/select_statement.h"
#include "korvanql/testing/statements.h"

namespace korvand::korvanql {
namespace {

using testing::checkRows;
using testing::Outcome;
using testing::parseOne;
using testing::privileges;
using testing::typed;

// Tests that read several members keep the Outcome in a local; inline uses on a temporary parseOne
// result read what they need before the full expression ends.
const SelectStatement& sel(const Outcome& o) { return typed<SelectStatement>(o); }

// Each row pairs an input with the text its statement prints; a trailing true marks a row whose
// second string is the error instead. Printing normalizes keyword case and spacing, so "select a ,
// b from m" comes back as "SELECT a, b FROM m". Keyword case is ignored, but the arguments none
// and time are matched exactly, which is why fill(NONE) and ORDER BY Time fail.
TEST(SelectParser, TextsAndErrors) {
  // Positions count from 1 and name the start of the offending token: in "SELECT a b FROM m" the b
  // is char 10. End of input is reported two past the length, so the 12 characters of "SELECT
  // value" give char 14. An operator refused in the SELECT clause is placed at the start of its
  // field, not at the operator: the AND row says char 11, where mean begins.
  checkRows({
      {"SELECT value FROM cpu", "SELECT value FROM cpu"},
      {"select a , b from m", "SELECT a, b FROM m"},
      {"SELECT a,b FROM m", "SELECT a, b FROM m"},
      {"SELECT a + 1 FROM m", "SELECT a + 1 FROM m"},
      {"SELECT a AS b FROM m", "SELECT a AS b FROM m"},
      {"SELECT /^cpu/ AS c FROM m", "SELECT /^cpu/ AS c FROM m"},
      {"SELECT * INTO db.rp.:MEASUREMENT FROM /.*/", "SELECT * INTO db.rp.:MEASUREMENT FROM /.*/"},
      {"SELECT * INTO db..:MEASUREMENT FROM m", "SELECT * INTO db..:MEASUREMENT FROM m"},
      {"SELECT * INTO rp.:MEASUREMENT FROM m", "SELECT * INTO rp.:MEASUREMENT FROM m"},
      {"SELECT * INTO db..m2 FROM db..cpu, db.rp./^c/, rp./x/, rp.m", "SELECT * INTO db..m2 FROM db..cpu, db.rp./^c/, rp./x/, rp.m"},
      {"SELECT * FROM (SELECT mean(v) FROM m GROUP BY time(1m))", "SELECT * FROM (SELECT mean(v) FROM m GROUP BY time(1m))"},
      {"SELECT * FROM m WHERE a = 1 GROUP BY time(1h), host fill(none) ORDER BY time DESC LIMIT 10 OFFSET 5 SLIMIT 2 "
       "SOFFSET 1 tz('America/New_York')",
       "SELECT * FROM m WHERE a = 1 GROUP BY time(1h), host fill(none) ORDER BY time DESC LIMIT 10 OFFSET 5 SLIMIT 2 "
       "SOFFSET 1 TZ('America/New_York')"},
      {"SELECT v FROM m GROUP BY /t/ , host", "SELECT v FROM m GROUP BY /t/, host"},
      {"SELECT v FROM m FILL(none)", "SELECT v FROM m fill(none)"},
      {"SELECT v FROM m ORDER BY DESC", "SELECT v FROM m ORDER BY DESC"},
      {"SELECT v FROM m OFFSET 99999999999999999999", "SELECT v FROM m OFFSET 9223372036854775807"},
      {"EXPLAIN SELECT v FROM m", "EXPLAIN SELECT v FROM m"},
      {"explain analyze SELECT v INTO x FROM m", "EXPLAIN ANALYZE SELECT v INTO x FROM m"},
      // Errors, row by row.
      {"SELECT value", "found EOF, expected FROM at line 1, char 14", true},
      {"SELECT FROM m", "found FROM, expected identifier, string, number, bool at line 1, char 8", true},
      {"SELECT * FROM", "found EOF, expected identifier at line 1, char 15", true},
      {"SELECT * FROM select", "found SELECT, expected identifier at line 1, char 15", true},
      {"SELECT a b FROM m", "found b, expected FROM at line 1, char 10", true},
      {"SELECT a AS FROM m", "found FROM, expected identifier at line 1, char 13", true},
      {"SELECT a = 1 FROM m",
       "invalid operator = in SELECT clause at line 1, char 8; operator is intended for WHERE clause", true},
      {"SELECT x, mean(a > 1) + (b AND c) FROM m",
       "invalid operator AND in SELECT clause at line 1, char 11; operator is intended for WHERE clause", true},
      {"SELECT a =~ /x/ FROM m",
       "invalid operator =~ in SELECT clause at line 1, char 8; operator is intended for WHERE clause", true},
      {"SELECT * INTO :MEASUREMENT FROM m", "found :, expected identifier at line 1, char 15", true},
      {"SELECT * INTO db.rp.: FROM m", "found FROM, expected MEASUREMENT at line 1, char 23", true},
      {"SELECT * FROM a.b.c.d", "too many segments in \"a\".\"b\".\"c\".d at line 1, char 1", true},
      {"SELECT * FROM (SHOW DATABASES)", "found SHOW, expected SELECT at line 1, char 16", true},
      {"SELECT * FROM (SELECT v FROM m", "found EOF, expected ) at line 1, char 32", true},
      {"SELECT v FROM m GROUP host", "found host, expected BY at line 1, char 23", true},
      {"SELECT v FROM m ORDER time", "found time, expected BY at line 1, char 23", true},
      {"SELECT v FROM m fill", "fill must be a function call", true},
      {"SELECT v FROM m fill()", "fill requires an argument, e.g.: 0, null, none, previous, linear", true},
      {"SELECT v FROM m fill(1, 2)", "fill requires an argument, e.g.: 0, null, none, previous, linear", true},
      {"SELECT v FROM m fill('x')", "expected number argument in fill()", true},
      {"SELECT v FROM m fill(NONE)", "expected number argument in fill()", true},
      {"SELECT v FROM m ORDER BY value", "only ORDER BY time supported at this time", true},
      {"SELECT v FROM m ORDER BY Time", "only ORDER BY time supported at this time", true},
      {"SELECT v FROM m ORDER BY time, value", "only ORDER BY time supported at this time", true},
      {"SELECT v FROM m ORDER BY 5", "found 5, expected identifier, ASC, DESC at line 1, char 26", true},
      {"SELECT v FROM m LIMIT 1.5", "found 1.5, expected integer at line 1, char 23", true},
      {"SELECT v FROM m SOFFSET x", "found x, expected integer at line 1, char 25", true},
      {"SELECT v FROM m tz", "tz must be a function call", true},
      {"SELECT v FROM m tz()", "tz requires exactly one argument", true},
      {"SELECT v FROM m tz('UTC', 'UTC')", "tz requires exactly one argument", true},
      {"SELECT v FROM m tz(5)", "expected string argument in tz()", true},
      {"SELECT v FROM m tz('Mars/Base')", "unable to find time zone Mars/Base", true},
      {"SELECT v FROM m tz('/etc/localtime')", "unable to find time zone /etc/localtime", true},
      {"SELECT v FROM m LIMIT 1 ORDER BY time", "found ORDER, expected ; at line 1, char 25", true},
      {"SELECT v FROM m GROUP BY host WHERE a = 1", "found WHERE, expected ; at line 1, char 31", true},
      {"EXPLAIN SHOW DATABASES", "found SHOW, expected SELECT at line 1, char 9", true},
      {"EXPLAIN ANALYZE DELETE", "found DELETE, expected SELECT at line 1, char 17", true},
  });
}

TEST(SelectParser, FieldsSourcesAndRawness) {
  const auto plain = parseOne("SELECT value FROM cpu");
  ASSERT_EQ(sel(plain).Fields.size(), 1U);
  ASSERT_EQ(sel(plain).Sources.size(), 1U);
  EXPECT_EQ(nodeAs<Measurement>(sel(plain).Sources[0])->Name, "cpu");
  EXPECT_TRUE(sel(plain).IsRawQuery);
  // A call clears the raw flag even when it is only one operand of a larger expression, as in
  // value + mean(x).
  for (const char* text : {"SELECT mean(value) FROM cpu", "SELECT value + mean(x) FROM cpu"}) {
    EXPECT_FALSE(sel(parseOne(text)).IsRawQuery) << text;
  }
  // The parser leaves DISTINCT host flagged as raw; RewriteDistinct later swaps the node for a
  // call and clears the flag.
  EXPECT_TRUE(sel(parseOne("SELECT DISTINCT host FROM m")).IsRawQuery);

  const auto regex = parseOne("SELECT /^cpu/ FROM m");
  EXPECT_NE(nodeAs<RegexLiteral>(sel(regex).Fields[0]->Expr.get()), nullptr);
  EXPECT_EQ(sel(parseOne("SELECT a AS b FROM m")).Fields[0]->Alias, "b");

  const auto into = parseOne("SELECT * INTO db.rp.:MEASUREMENT FROM /.*/");
  // With :MEASUREMENT the database and retention policy are filled in but Name stays empty.
  // IsTarget tells this INTO measurement apart from one used as a source.
  const Measurement& target = *sel(into).Target->Measurement;
  EXPECT_EQ(target.Database, "db");
  EXPECT_EQ(target.RetentionPolicy, "rp");
  EXPECT_EQ(target.Name, "");
  EXPECT_TRUE(target.IsTarget);
  const auto* only = nodeAs<Measurement>(sel(into).Sources[0]);
  EXPECT_NE(only->Regex, nullptr);
  // The joined string is empty only if all three parts are, so one check covers them.
  EXPECT_EQ(only->Database + only->RetentionPolicy + only->Name, "");
  EXPECT_FALSE(only->IsTarget);

  // Segments are assigned from the right: the last is the name or regex, the one before it the
  // retention policy, then the database. So rp.m has no database, while the empty middle segment
  // of db..cpu keeps db as the database and leaves the policy empty.
  struct Case {
    const char* from;
    const char* db;
    const char* rp;
    const char* name;
    bool regex;
  } cases[] = {
      {"db..cpu", "db", "", "cpu", false}, {"db.rp./^c/", "db", "rp", "", true}, {"db../^c/", "db", "", "", true},
      {"rp./^c/", "", "rp", "", true},     {"rp.m", "", "rp", "m", false},       {"\"My M\"", "", "", "My M", false},
  };
  for (const Case& c : cases) {
    const auto o = parseOne(std::string("SELECT v FROM ") + c.from);
    // Stops before sel reads a statement that failed to parse, and shows which source text caused
    // it.
    ASSERT_NE(o.statement, nullptr) << c.from << ": " << o.error;
    const auto* m = nodeAs<Measurement>(sel(o).Sources[0]);
    EXPECT_EQ(m->Database, c.db) << c.from;
    EXPECT_EQ(m->RetentionPolicy, c.rp) << c.from;
    EXPECT_EQ(m->Name, c.name) << c.from;
    EXPECT_EQ(m->Regex != nullptr, c.regex) << c.from;
  }

  const auto sub = parseOne("SELECT * FROM (SELECT mean(v) INTO x FROM (SELECT v FROM m) GROUP BY time(1m))");
  const auto* outer = nodeAs<SubQuery>(sel(sub).Sources[0]);
  ASSERT_NE(outer, nullptr);
  // An INTO inside a subquery is accepted and kept on the inner statement, not moved to the outer
  // one.
  ASSERT_NE(outer->Statement->Target, nullptr);
  EXPECT_NE(nodeAs<SubQuery>(outer->Statement->Sources[0]), nullptr);
  // The time(1h) interval is stored as a dimension beside the tags, hence two.
  EXPECT_EQ(sel(parseOne("SELECT v FROM m GROUP BY time(1h), host")).Dimensions.size(), 2U);
  EXPECT_EQ(sel(parseOne("SELECT v FROM m GROUP BY /t/ , host")).Dimensions.size(), 2U);
}

TEST(SelectParser, SourcesWithoutSubqueries) {
  // Passing false turns subqueries off, so the opening parenthesis is refused at char 1 as if it
  // were any other token that is not an identifier.
  Parser p("(SELECT v FROM m)");
  auto sources = p.parseSources(false);
  ASSERT_FALSE(sources);
  EXPECT_EQ(sources.error().str(), "found (, expected identifier at line 1, char 1");
  Parser q("a, b./x/");
  auto ok = q.parseSources(false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->String(), "a, b./x/");
}

TEST(SelectParser, FillOptions) {
  struct Case {
    const char* fill;
    FillOption option;
    // Whole numbers are expected as int64_t and -1.5 as a double; options without a number leave
    // the value default-constructed.
    FillValue value;
  } cases[] = {
      {"fill(none)", FillOption::NoFill, {}},
      {"fill(null)", FillOption::NullFill, {}},
      {"fill(previous)", FillOption::PreviousFill, {}},
      {"fill(linear)", FillOption::LinearFill, {}},
      {"fill(0)", FillOption::NumberFill, int64_t{0}},
      {"fill(-1)", FillOption::NumberFill, int64_t{-1}},
      {"fill(-1.5)", FillOption::NumberFill, -1.5},
      {"FILL(none)", FillOption::NoFill, {}},
  };
  for (const Case& c : cases) {
    const auto o = parseOne(std::string("SELECT mean(v) FROM m GROUP BY time(1m) ") + c.fill);
    ASSERT_NE(o.statement, nullptr) << c.fill << ": " << o.error;
    EXPECT_EQ(sel(o).Fill, c.option) << c.fill;
    EXPECT_EQ(sel(o).FillValue, c.value) << c.fill;
  }
}

TEST(SelectParser, OrderCountsAndZone) {
  const auto desc = parseOne("SELECT v FROM m ORDER BY time DESC");
  ASSERT_EQ(sel(desc).SortFields.size(), 1U);
  EXPECT_FALSE(sel(desc).SortFields[0]->Ascending);
  EXPECT_EQ(sel(desc).SortFields[0]->Name, "time");
  // A direction without a name still yields a sort field, with an empty Name, so printing can
  // reproduce ORDER BY DESC.
  const auto bare = parseOne("SELECT v FROM m ORDER BY DESC");
  EXPECT_EQ(sel(bare).SortFields[0]->Name, "");
  EXPECT_FALSE(sel(bare).SortFields[0]->Ascending);
  // A quoted "time" passes the time-only check, and leaving out the direction means ascending.
  EXPECT_TRUE(sel(parseOne("SELECT v FROM m ORDER BY \"time\"")).SortFields[0]->Ascending);

  const auto counts = parseOne("SELECT v FROM m LIMIT 10 OFFSET 5 SLIMIT 2 SOFFSET 1");
  EXPECT_EQ(sel(counts).Limit, 10);
  EXPECT_EQ(sel(counts).Offset, 5);
  EXPECT_EQ(sel(counts).SLimit, 2);
  EXPECT_EQ(sel(counts).SOffset, 1);
  // A count too large for int64_t is clamped to the maximum rather than rejected.
  EXPECT_EQ(sel(parseOne("SELECT v FROM m OFFSET 99999999999999999999")).Offset, INT64_MAX);

  for (const char* keyword : {"LIMIT", "OFFSET", "SLIMIT", "SOFFSET"}) {
    const std::string text = std::string("SELECT v FROM m ") + keyword + " $n";
    Parser p(text);
    auto params = ParseParams(R"({"n": -1})");
    ASSERT_TRUE(params);
    // Parameters must be bound before ParseQuery, since the range check on the count happens while
    // parsing.
    p.SetParams(*params);
    auto q = p.ParseQuery();
    ASSERT_FALSE(q) << keyword;
    // The expected position is where $n starts: the 16-character prefix, the keyword, one space,
    // and one more because counting starts at 1. For LIMIT that is 16 + 5 + 2 = 23.
    EXPECT_EQ(q.error().str(), std::string(keyword) + " must be >= 0 at line 1, char " +
                                   std::to_string(std::string("SELECT v FROM m ").size() + std::strlen(keyword) + 2));
  }

  const auto zone = parseOne("SELECT v FROM m tz('America/New_York')");
  // Compares pointers: locate_zone returns the address of the entry in the loaded time zone
  // database, so the same zone gives the same pointer.
  EXPECT_EQ(sel(zone).Location, date::locate_zone("America/New_York"));
}

TEST(SelectParser, ExplainNeedsThePrivilegesOfItsSelect) {
  const auto o = parseOne("EXPLAIN ANALYZE SELECT v INTO db1..x FROM db0..m");
  const auto& explain = typed<ExplainStatement>(o);
  EXPECT_TRUE(explain.Analyze);
  // Reading needs READ on the source database and INTO needs WRITE on the target's, even though
  // the statement is wrapped in EXPLAIN.
  EXPECT_EQ(privileges(explain), "user/db0/READ; user/db1/WRITE");
  EXPECT_EQ(privileges(explain), privileges(*explain.Statement));
  EXPECT_FALSE(typed<ExplainStatement>(parseOne("EXPLAIN SELECT v FROM m")).Analyze);
}

TEST(SelectParser, SubqueriesCountTowardTheNestingLimit) {
  // The depth counts subqueries, not statements: nested(1) is "SELECT v FROM (SELECT v FROM m)".
  // The text is already in printed form, so it can be compared directly with String().
  const auto nested = [](int depth) {
    std::string text = "SELECT v FROM ";
    for (int i = 0; i < depth; ++i) text += "(SELECT v FROM ";
    text += "m";
    for (int i = 0; i < depth; ++i) text += ")";
    return text;
  };
  const auto ok = parseOne(nested(50));
  ASSERT_NE(ok.statement, nullptr) << ok.error;
  EXPECT_EQ(ok.statement->String(), nested(50));
  // Only the message fragment is matched, leaving the text around it free to change. The field
  // rewrite stops its own recursion with the same constant and message.
  const auto deep = parseOne(nested(kMaxNestingDepth + 1));
  EXPECT_NE(deep.error.find(kNestedTooDeeply), std::string::npos) << deep.error;
}

}  // namespace
}  // namespace korvand::korvanql
