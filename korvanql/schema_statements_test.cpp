/*
 * Checks the schema SHOW statements by parsing query text and comparing what comes out: the text
 * printed back, the error message, the privileges, the stored fields and the nodes offered to a
 * walk. The tests are driven by tables, where a row pairs an input with the result wanted, so a
 * new case is usually one more row. Parsing yields an outcome that owns the statement and carries
 * the error text; anything taken by reference from the statement is valid just as long as that
 * outcome lives. The tests share no state and can run in any order.
 */
#include "korvanql/schema_statements.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "korvanql/parser.h"
#include "korvanql/testing/statements.h"

namespace korvand::korvanql {
namespace {

using testing::checkRows;
using testing::parseOne;
using testing::privileges;
using testing::typed;
using testing::walked;

// The second string of a row is the canonical print, which can differ from the input. Keywords
// come back in capitals, and a missing sort direction is printed as ASC. LIMIT 0 and OFFSET 0
// vanish because zero is also the value of an absent clause, while OFFSET 5 stays without any
// LIMIT before it. EXACT is accepted without CARDINALITY but not printed then.
TEST(ShowSchemaStatements, ClausesInTheirOrder) {
  // The operator after WITH MEASUREMENT is printed from the kind of source, not from what was
  // typed: `=~ cpu` comes back as `= cpu`, and `= /cpu/` as `=~ /cpu/`. WITH KEY does keep its
  // operator. Names such as "my db", "select" and "where" keep their quotes, since without them
  // the printed text would not read back as the same name.
  checkRows({
      {"show series on mydb from cpu where host = 'a' limit 10",
       "SHOW SERIES ON mydb FROM cpu WHERE host = 'a' LIMIT 10"},
      {"SHOW SERIES ON db FROM cpu, /m/ WHERE a = 'b' ORDER BY time DESC LIMIT 2 OFFSET 3",
       "SHOW SERIES ON db FROM cpu, /m/ WHERE a = 'b' ORDER BY time DESC LIMIT 2 OFFSET 3"},
      {"SHOW TAG KEYS ON db FROM cpu WHERE a = 1 ORDER BY time DESC LIMIT 5 OFFSET 1 SLIMIT 2 SOFFSET 3",
       "SHOW TAG KEYS ON db FROM cpu WHERE a = 1 ORDER BY time DESC LIMIT 5 OFFSET 1 SLIMIT 2 SOFFSET 3"},
      {"show tag keys on mydb from cpu order by time desc limit 5 offset 1 slimit 2 soffset 3",
       "SHOW TAG KEYS ON mydb FROM cpu ORDER BY time DESC LIMIT 5 OFFSET 1 SLIMIT 2 SOFFSET 3"},
      {"SHOW SERIES LIMIT 0 OFFSET 0", "SHOW SERIES"},
      {"SHOW SERIES OFFSET 5", "SHOW SERIES OFFSET 5"},
      {"SHOW SERIES EXACT FROM cpu", "SHOW SERIES FROM cpu"},
      {"SHOW MEASUREMENTS ON mydb", "SHOW MEASUREMENTS ON mydb"},
      {"SHOW MEASUREMENTS ON db WITH MEASUREMENT = cpu WHERE a = 1 ORDER BY time LIMIT 1 OFFSET 2",
       "SHOW MEASUREMENTS ON db WITH MEASUREMENT = cpu WHERE a = 1 ORDER BY time ASC LIMIT 1 OFFSET 2"},
      {"SHOW MEASUREMENTS WITH MEASUREMENT =~ cpu", "SHOW MEASUREMENTS WITH MEASUREMENT = cpu"},
      {"SHOW MEASUREMENTS WITH MEASUREMENT = /cpu/", "SHOW MEASUREMENTS WITH MEASUREMENT =~ /cpu/"},
      {"SHOW MEASUREMENTS WITH MEASUREMENT = db.rp.cpu", "SHOW MEASUREMENTS WITH MEASUREMENT = db.rp.cpu"},
      {"SHOW FIELD KEYS ON db FROM cpu ORDER BY time DESC LIMIT 1 OFFSET 2",
       "SHOW FIELD KEYS ON db FROM cpu ORDER BY time DESC LIMIT 1 OFFSET 2"},
      {"SHOW TAG VALUES ON db1 FROM cpu WITH KEY IN (host, region) WHERE region = 'us'",
       "SHOW TAG VALUES ON db1 FROM cpu WITH KEY IN (host, region) WHERE region = 'us'"},
      {"SHOW TAG VALUES ON db FROM cpu WITH KEY = host WHERE a = 'b' ORDER BY time DESC LIMIT 1 OFFSET 2",
       "SHOW TAG VALUES ON db FROM cpu WITH KEY = host WHERE a = 'b' ORDER BY time DESC LIMIT 1 OFFSET 2"},
      {"SHOW TAG VALUES WITH KEY =~ /ho.*/", "SHOW TAG VALUES WITH KEY =~ /ho.*/"},
      {"SHOW TAG VALUES WITH KEY != host", "SHOW TAG VALUES WITH KEY != host"},
      {"SHOW TAG VALUES WITH KEY !~ /h/", "SHOW TAG VALUES WITH KEY !~ /h/"},
      {"SHOW TAG VALUES ON \"my db\" WITH KEY = \"select\"", "SHOW TAG VALUES ON \"my db\" WITH KEY = \"select\""},
      {"SHOW TAG VALUES WITH KEY IN (\"a b\", c)", "SHOW TAG VALUES WITH KEY IN (\"a b\", c)"},
      {"SHOW SERIES ON \"where\"", "SHOW SERIES ON \"where\""},
  });
}

// Here EXACT must survive printing, unlike in the listing form, and GROUP BY takes the place that
// ORDER BY has there. The long rows carry each clause a counting statement takes, in its one
// accepted order, so a clause dropped or moved in a clause list shows up as a different text.
// Counting tag values puts WITH KEY between FROM and WHERE.
TEST(ShowSchemaStatements, CountingStatements) {
  checkRows({
      {"SHOW SERIES CARDINALITY", "SHOW SERIES CARDINALITY"},
      {"SHOW SERIES EXACT CARDINALITY ON db FROM cpu WHERE a = 'b' GROUP BY host LIMIT 1 OFFSET 2",
       "SHOW SERIES EXACT CARDINALITY ON db FROM cpu WHERE a = 'b' GROUP BY host LIMIT 1 OFFSET 2"},
      {"SHOW MEASUREMENT EXACT CARDINALITY ON db1 GROUP BY host LIMIT 3",
       "SHOW MEASUREMENT EXACT CARDINALITY ON db1 GROUP BY host LIMIT 3"},
      {"show measurement cardinality", "SHOW MEASUREMENT CARDINALITY"},
      {"SHOW TAG KEY CARDINALITY FROM cpu", "SHOW TAG KEY CARDINALITY FROM cpu"},
      {"SHOW TAG KEY EXACT CARDINALITY ON db", "SHOW TAG KEY EXACT CARDINALITY ON db"},
      {"SHOW TAG VALUES CARDINALITY WITH KEY = host", "SHOW TAG VALUES CARDINALITY WITH KEY = host"},
      {"SHOW TAG VALUES EXACT CARDINALITY ON db FROM cpu WITH KEY = k WHERE a = 1 GROUP BY h LIMIT 1 OFFSET 2",
       "SHOW TAG VALUES EXACT CARDINALITY ON db FROM cpu WITH KEY = k WHERE a = 1 GROUP BY h LIMIT 1 OFFSET 2"},
      {"SHOW FIELD KEY CARDINALITY", "SHOW FIELD KEY CARDINALITY"},
      {"SHOW MEASUREMENT CARDINALITY ON db FROM cpu WHERE a = 1 GROUP BY h LIMIT 1 OFFSET 2",
       "SHOW MEASUREMENT CARDINALITY ON db FROM cpu WHERE a = 1 GROUP BY h LIMIT 1 OFFSET 2"},
      {"SHOW TAG KEY EXACT CARDINALITY ON db FROM cpu WHERE a = 1 GROUP BY h LIMIT 1 OFFSET 2",
       "SHOW TAG KEY EXACT CARDINALITY ON db FROM cpu WHERE a = 1 GROUP BY h LIMIT 1 OFFSET 2"},
      {"SHOW FIELD KEY CARDINALITY ON db FROM cpu WHERE a = 1 GROUP BY h LIMIT 1 OFFSET 2",
       "SHOW FIELD KEY CARDINALITY ON db FROM cpu WHERE a = 1 GROUP BY h LIMIT 1 OFFSET 2"},
      {"SHOW FIELD KEY EXACT CARDINALITY ON db FROM cpu", "SHOW FIELD KEY EXACT CARDINALITY ON db FROM cpu"},
  });
  // Exact also decides how the series and measurement counts work out their privileges, so the
  // flag is checked on the record and not just through the printed text.
  EXPECT_FALSE(typed<ShowSeriesCardinalityStatement>(parseOne("SHOW SERIES CARDINALITY")).Exact);
  EXPECT_TRUE(typed<ShowSeriesCardinalityStatement>(parseOne("SHOW SERIES EXACT CARDINALITY")).Exact);
  EXPECT_TRUE(typed<ShowTagValuesCardinalityStatement>(parseOne("SHOW TAG VALUES EXACT CARDINALITY WITH KEY = k")).Exact);
}

// The third member, true, marks the second string as an error message instead of printed text.
// Characters are counted from one: in `SHOW TAG KEY FOO` thirteen characters come before FOO, so
// it is reported at char 14. The end of input is reported at the text length plus two: `SHOW
// SERIES ON` has 14 characters and gives char 16.
TEST(ShowSchemaStatements, Failures) {
  // The early rows break off inside a clause, where the parser knows which token it needs. The
  // later ones hold a clause that is valid elsewhere; the statement has ended by then, so the
  // complaint is about a missing semicolon and names the first token left over.
  checkRows({
      {"SHOW TAG KEY FOO", "found FOO, expected EXACT, CARDINALITY at line 1, char 14", true},
      {"SHOW TAG KEY EXACT FOO", "found FOO, expected CARDINALITY at line 1, char 20", true},
      {"SHOW FIELD KEY FOO", "found FOO, expected EXACT, CARDINALITY at line 1, char 16", true},
      {"SHOW FIELD KEY EXACT FOO", "found FOO, expected CARDINALITY at line 1, char 22", true},
      {"SHOW MEASUREMENT EXACT FOO", "found FOO, expected CARDINALITY at line 1, char 24", true},
      {"SHOW MEASUREMENT FOO", "found FOO, expected EXACT, CARDINALITY at line 1, char 18", true},
      {"SHOW TAG VALUES EXACT WITH KEY = host", "found WITH, expected CARDINALITY at line 1, char 23", true},
      {"SHOW TAG VALUES", "found EOF, expected WITH at line 1, char 17", true},
      {"SHOW TAG VALUES WITH host", "found host, expected KEY at line 1, char 22", true},
      {"SHOW TAG VALUES WITH KEY > host", "found >, expected IN, =, =~ at line 1, char 26", true},
      {"SHOW TAG VALUES WITH KEY = 'host'", "found host, expected identifier at line 1, char 28", true},
      {"SHOW TAG VALUES WITH KEY =~ host", "found host, expected regex at line 1, char 29", true},
      {"SHOW TAG VALUES WITH KEY IN ()", "found ), expected identifier at line 1, char 30", true},
      {"SHOW TAG VALUES WITH KEY IN host", "found host, expected ( at line 1, char 29", true},
      {"SHOW TAG VALUES WITH KEY IN (a, b", "found EOF, expected ) at line 1, char 35", true},
      {"SHOW TAG VALUES CARDINALITY", "found EOF, expected WITH at line 1, char 29", true},
      {"SHOW MEASUREMENTS WITH cpu", "found cpu, expected MEASUREMENT at line 1, char 24", true},
      {"SHOW MEASUREMENTS WITH MEASUREMENT != cpu", "found !=, expected =, =~ at line 1, char 36", true},
      {"SHOW SERIES ON", "found EOF, expected identifier at line 1, char 16", true},
      {"SHOW SERIES ORDER time", "found time, expected BY at line 1, char 19", true},
      {"SHOW SERIES LIMIT x", "found x, expected integer at line 1, char 19", true},
      {"SHOW SERIES CARDINALITY GROUP host", "found host, expected BY at line 1, char 31", true},
      {"SHOW TAG KEYS SOFFSET", "found EOF, expected integer at line 1, char 23", true},
      // A clause out of place or not taken ends the statement before it.
      {"SHOW MEASUREMENTS FROM cpu", "found FROM, expected ; at line 1, char 19", true},
      {"SHOW FIELD KEYS WHERE x = 1", "found WHERE, expected ; at line 1, char 17", true},
      {"SHOW SERIES CARDINALITY ORDER BY time", "found ORDER, expected ; at line 1, char 25", true},
      {"SHOW TAG KEYS SLIMIT 2 LIMIT 1", "found LIMIT, expected ; at line 1, char 24", true},
      {"SHOW SERIES WHERE a = 1 FROM cpu", "found FROM, expected ; at line 1, char 25", true},
      {"SHOW SERIES GROUP BY host", "found GROUP, expected ; at line 1, char 13", true},
      {"SHOW TAG VALUES WITH KEY = k FROM cpu", "found FROM, expected ; at line 1, char 30", true},
      {"SHOW MEASUREMENT CARDINALITY LIMIT 1 ON db", "found ON, expected ; at line 1, char 38", true},
      {"SHOW FIELD KEY CARDINALITY OFFSET 1 LIMIT 1", "found LIMIT, expected ; at line 1, char 37", true},
      {"SHOW TAG KEY CARDINALITY WHERE a = 1 FROM cpu", "found FROM, expected ; at line 1, char 38", true},
      {"SHOW TAG VALUES CARDINALITY WITH KEY = k GROUP BY h WHERE a = 1",
       "found WHERE, expected ; at line 1, char 53", true},
      {"SHOW MEASUREMENTS ORDER BY time WHERE a = 1", "found WHERE, expected ; at line 1, char 33", true},
  });
}

// A privilege is written as user, database and right, so `user//READ` is one with an empty
// database name. The listing statements ask for READ on the ON database even when FROM names
// another. The tag key, tag value and field key counts go by their FROM list, the series and
// measurement counts do so only with EXACT, and without a FROM list all of them fall back to ON.
TEST(ShowSchemaStatements, PrivilegesAndDefaultDatabase) {
  // In the row with `db2.rp.cpu, mem` each source gives its own entry, and mem, which names no
  // database, gives an empty one and not db1.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"SHOW SERIES", "user//READ"},
      {"SHOW TAG KEYS ON db1 FROM db2.rp.cpu", "user/db1/READ"},
      {"SHOW MEASUREMENTS ON db1 WITH MEASUREMENT = db2.rp.cpu", "user/db1/READ"},
      {"SHOW FIELD KEYS ON db1 FROM db2.rp.cpu", "user/db1/READ"},
      {"SHOW TAG VALUES ON db1 FROM db2.rp.cpu WITH KEY = k", "user/db1/READ"},
      {"SHOW SERIES CARDINALITY ON db1 FROM db2.rp.cpu", "user/db1/READ"},
      {"SHOW MEASUREMENT CARDINALITY ON db1 FROM db2.rp.cpu", "user/db1/READ"},
      {"SHOW SERIES EXACT CARDINALITY ON db1 FROM db2.rp.cpu, mem", "user/db2/READ; user//READ"},
      {"SHOW MEASUREMENT EXACT CARDINALITY ON db1 FROM db2.rp.cpu", "user/db2/READ"},
      {"SHOW SERIES EXACT CARDINALITY ON db1", "user/db1/READ"},
      {"SHOW TAG KEY CARDINALITY ON db1", "user/db1/READ"},
      {"SHOW TAG KEY CARDINALITY ON db1 FROM db2.rp.cpu", "user/db2/READ"},
      {"SHOW TAG VALUES CARDINALITY ON db1 FROM x..cpu WITH KEY = k", "user/x/READ"},
      {"SHOW FIELD KEY EXACT CARDINALITY ON db1 FROM cpu", "user//READ"},
  };
  for (const auto& [text, want] : cases) {
    const auto o = parseOne(text);
    // A failed parse leaves no statement to dereference below, so this has to end the test and not
    // merely record a failure.
    ASSERT_NE(o.statement, nullptr) << text << ": " << o.error;
    EXPECT_EQ(privileges(*o.statement), want) << text;
  }
  // DefaultDatabase hands back the ON name unchanged, and the empty string when there was no ON;
  // the counting statements inherit the same behaviour.
  EXPECT_EQ(typed<ShowFieldKeysStatement>(parseOne("SHOW FIELD KEYS ON db1")).DefaultDatabase(), "db1");
  EXPECT_EQ(typed<ShowFieldKeysStatement>(parseOne("SHOW FIELD KEYS")).DefaultDatabase(), "");
  EXPECT_EQ(typed<ShowTagValuesCardinalityStatement>(parseOne("SHOW TAG VALUES CARDINALITY ON d WITH KEY = k"))
                .DefaultDatabase(),
            "d");
}

// A single key is kept as a StringLiteral and an IN list as a ListLiteral, so code that reads
// TagKeyExpr has to look at the node kind or at Op first.
TEST(ShowSchemaStatements, TagKeyOperandIsStoredByKind) {
  const auto eq = parseOne("SHOW TAG VALUES WITH KEY = host");
  // The statement holds unique_ptr members and cannot be copied, so s refers into eq. That is why
  // eq is a named local and not a temporary.
  const auto& s = typed<ShowTagValuesStatement>(eq);
  EXPECT_EQ(s.Op, Token::EQ);
  // The next check dereferences the same cast, so a wrong node kind must stop the test here.
  ASSERT_NE(nodeAs<StringLiteral>(s.TagKeyExpr.get()), nullptr);
  EXPECT_EQ(nodeAs<StringLiteral>(s.TagKeyExpr.get())->Val, "host");
  const auto in = parseOne("SHOW TAG VALUES WITH KEY IN (b, a)");
  const auto* list = nodeAs<ListLiteral>(typed<ShowTagValuesStatement>(in).TagKeyExpr.get());
  ASSERT_NE(list, nullptr);
  // The keys stay in the order written; sorting them would give a, b and fail.
  EXPECT_EQ(list->Vals, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(typed<ShowTagValuesStatement>(in).Op, Token::IN);
  // Built in code without an operand, the clause prints without one.
  ShowTagValuesStatement bare;
  // TagKeyExpr is still null at this point, so printing has to test the operand before using it.
  // The text then ends directly after the operator, with no trailing space.
  bare.Op = Token::EQ;
  EXPECT_EQ(bare.String(), "SHOW TAG VALUES WITH KEY =");
}

// What a walk reaches differs by statement: measurements offer nothing below themselves, series
// leave out the sort fields, and field keys have no condition to offer. The WITH KEY operand and
// the GROUP BY dimensions do not appear in any list. Sources is offered even when FROM is absent
// and the list is empty, whereas an absent condition adds no node.
TEST(ShowSchemaStatements, WalkOffersTheListedChildrenAndRewriteEntersNone) {
  using N = NodeType;
  const std::vector<std::pair<const char*, std::vector<N>>> cases = {
      {"SHOW MEASUREMENTS WITH MEASUREMENT = cpu WHERE a = 1 ORDER BY time", {N::Statement}},
      {"SHOW SERIES FROM cpu WHERE a = 1 ORDER BY time",
       {N::Statement, N::Sources, N::Measurement, N::BinaryExpr, N::VarRef, N::IntegerLiteral}},
      {"SHOW SERIES", {N::Statement, N::Sources}},
      {"SHOW TAG VALUES FROM cpu WITH KEY = k WHERE a = 1 ORDER BY time",
       {N::Statement, N::Sources, N::Measurement, N::BinaryExpr, N::VarRef, N::IntegerLiteral, N::SortFields,
        N::SortField}},
      {"SHOW TAG KEYS ORDER BY time", {N::Statement, N::Sources, N::SortFields, N::SortField}},
      {"SHOW FIELD KEYS FROM cpu ORDER BY time",
       {N::Statement, N::Sources, N::Measurement, N::SortFields, N::SortField}},
      {"SHOW TAG VALUES CARDINALITY FROM cpu WITH KEY IN (k) WHERE a = 1 GROUP BY h",
       {N::Statement, N::Sources, N::Measurement, N::BinaryExpr, N::VarRef, N::IntegerLiteral}},
      {"SHOW FIELD KEY CARDINALITY GROUP BY h", {N::Statement, N::Sources}},
  };
  for (const auto& [text, want] : cases) {
    // The outcome is not const because its statement is moved into the rewrite further down.
    auto o = parseOne(text);
    ASSERT_NE(o.statement, nullptr) << text << ": " << o.error;
    // The walk has to come before the rewrite, since the move leaves o.statement null.
    EXPECT_EQ(walked(o.statement.get()), want) << text;
    std::vector<N> seen;
    auto back = RewriteFunc(std::move(o.statement), [&](std::unique_ptr<Node> n) {
      // A null node is passed through untouched, so the callback never asks it for its type.
      if (n != nullptr) seen.push_back(n->type());
      return n;
    });
    // Rewriting hands over the statement alone, even for the SHOW TAG VALUES row, where the walk
    // lists eight nodes. A rewrite function therefore cannot replace the sources or condition of
    // these statements.
    EXPECT_EQ(seen, std::vector<N>{N::Statement}) << text;
  }
}

}  // namespace
}  // namespace korvand::korvanql
