/*
 * Tests parsing, printing, error messages, required privileges and child traversal of the
 * statements on retention policies, continuous queries, subscriptions and deletion. Most tests
 * hand rows to checkRows: a row pairs a query text with its printed form or, when its third value
 * is true, with the error message. What a printed form can't show is read from the outcome of
 * parseOne, which holds either a statement or an error text. Inputs that differ from the printed
 * form in case, spacing or option order also pin the one form the printer chooses.
 */
#include "korvanql/policy_statements.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "korvanql/parser.h"
#include "korvanql/testing/statements.h"

namespace korvand::korvanql {
namespace {

using testing::checkRows;
using testing::parseOne;
using testing::privileges;
using testing::Row;
using testing::walked;

// kRp ends in a space and kAlter does not, so a text joined to kAlter has to bring its own leading
// space, or the words would run together as in dbDURATION.
constexpr const char* kRp = "CREATE RETENTION POLICY rp ON db ";
constexpr const char* kAlter = "ALTER RETENTION POLICY rp ON db";

// Two C string pointers can't be added, so the first becomes a std::string before the second is
// appended.
std::string cat(const char* a, const char* b) { return std::string(a) + b; }

// ---- Retention policies ------------------------------------------------------------

TEST(RetentionPolicyStatements, CreateReadsOptionsInTheirOrder) {
  // INF is stored as 0 and therefore prints as 0s, while a shard duration refuses INF. The
  // replication rows sit on both edges of the range: 2147483647 passes, 0 and 2147483648 fail.
  // Positions count from 1: 33 characters stand before the options, so a REPLICATION in the place
  // of DURATION is reported at char 34.
  checkRows({
      {"CREATE RETENTION POLICY rp ON db DURATION INF REPLICATION 1",
       "CREATE RETENTION POLICY rp ON db DURATION 0s REPLICATION 1"},
      {"create retention policy \"my rp\" on \"select\" duration 2h replication 3 shard duration 30m default",
       "CREATE RETENTION POLICY \"my rp\" ON \"select\" DURATION 2h REPLICATION 3 SHARD DURATION 30m DEFAULT"},
      {"CREATE RETENTION POLICY rp ON db DURATION 1d REPLICATION 2147483647 DEFAULT",
       "CREATE RETENTION POLICY rp ON db DURATION 1d REPLICATION 2147483647 DEFAULT"},
      {"CREATE RETENTION POLICY rp ON db DURATION 1h REPLICATION 0",
       "invalid value 0: must be 1 <= n <= 2147483647 at line 1, char 58", true},
      {"CREATE RETENTION POLICY rp ON db DURATION 1h REPLICATION 2147483648",
       "invalid value 2147483648: must be 1 <= n <= 2147483647 at line 1, char 58", true},
      {"CREATE RETENTION POLICY rp ON db DURATION 1h REPLICATION 1 SHARD DURATION INF",
       "invalid duration INF for shard duration at line 1, char 75", true},
      {"CREATE RETENTION POLICY rp ON db DURATION 1h REPLICATION 1 SHARD 1h",
       "found 1h, expected DURATION at line 1, char 66", true},
      {"CREATE RETENTION POLICY rp ON db REPLICATION 1 DURATION 1h",
       "found REPLICATION, expected DURATION at line 1, char 34", true},
      {"CREATE RETENTION POLICY rp db", "found db, expected ON at line 1, char 28", true},
      {"CREATE RETENTION POLICY rp ON db DURATION 1h", "found EOF, expected REPLICATION at line 1, char 45", true},
      {"CREATE RETENTION POLICY rp ON db DURATION 5 REPLICATION 1",
       "found 5, expected duration at line 1, char 43", true},
  });
}

// CREATE reads its options in a fixed order with DEFAULT last, so the complaint is about a missing
// separator and not about a wrong option. kRp has 33 characters and the options up to SHARD
// another 34, which puts SHARD at char 68.
TEST(RetentionPolicyStatements, CreateLeavesAnOptionOutOfPlaceToTheCaller) {
  // DEFAULT before SHARD ends the statement at SHARD.
  EXPECT_EQ(parseOne(cat(kRp, "DURATION 1h REPLICATION 1 DEFAULT SHARD DURATION 1h")).error,
            "found SHARD, expected ; at line 1, char 68");
}

TEST(RetentionPolicyStatements, AlterTakesOptionsInAnyOrderAndPrintsThemInOne) {
  // The order of the input is free, but a repeated option is an error and at least one option is
  // required. The printed order is DURATION, REPLICATION, SHARD DURATION, DEFAULT whatever the
  // input order. The first row uses the keyword DEFAULT as the policy name, which comes out in
  // lower case and quoted.
  checkRows({
      {"ALTER RETENTION POLICY DEFAULT ON db REPLICATION 2",
       "ALTER RETENTION POLICY \"default\" ON db REPLICATION 2"},
      {"ALTER RETENTION POLICY rp ON db DEFAULT SHARD DURATION 1h REPLICATION 3 DURATION 2d",
       "ALTER RETENTION POLICY rp ON db DURATION 2d REPLICATION 3 SHARD DURATION 1h DEFAULT"},
      {"ALTER RETENTION POLICY rp ON db DURATION INF", "ALTER RETENTION POLICY rp ON db DURATION 0s"},
      {"ALTER RETENTION POLICY rp ON db DURATION 1h DURATION 2h",
       "found duplicate DURATION option at line 1, char 45", true},
      {"ALTER RETENTION POLICY rp ON db DEFAULT DEFAULT", "found duplicate DEFAULT option at line 1, char 41", true},
      {"ALTER RETENTION POLICY rp ON db",
       "found EOF, expected DURATION, REPLICATION, SHARD, DEFAULT at line 1, char 33", true},
      {"ALTER RETENTION POLICY rp ON db NAME x",
       "found NAME, expected DURATION, REPLICATION, SHARD, DEFAULT at line 1, char 33", true},
      {"ALTER RETENTION POLICY rp ON db SHARD DURATION INF",
       "invalid duration INF for shard duration at line 1, char 48", true},
      {"ALTER RETENTION POLICY rp ON db REPLICATION 0",
       "invalid value 0: must be 1 <= n <= 2147483647 at line 1, char 45", true},
      {"ALTER RETENTION POLICY 'rp' ON db DEFAULT", "found rp, expected identifier at line 1, char 24", true},
  });
  // The optional fields tell what was given, also a zero duration.
  const auto o = parseOne(cat(kAlter, " DURATION INF"));
  const auto& s = testing::typed<AlterRetentionPolicyStatement>(o);
  // An empty optional is unequal to every value, so this one comparison checks both that DURATION
  // was recorded as given and that INF became 0.
  EXPECT_EQ(s.Duration, 0);
  EXPECT_FALSE(s.Replication.has_value());
  EXPECT_FALSE(s.ShardGroupDuration.has_value());
  EXPECT_FALSE(s.Default);
}

// After one option has been read, an unknown word ends the option list, and the missing separator
// is reported. The same word NAME directly after the database gives the list of expected options
// instead, as a row of the previous test shows.
TEST(RetentionPolicyStatements, AlterStopsBeforeTheFirstWordThatIsNoOption) {
  EXPECT_EQ(parseOne(cat(kAlter, " DEFAULT NAME x")).error, "found NAME, expected ; at line 1, char 41");
}

TEST(RetentionPolicyStatements, Drop) {
  // After a word, the end of the text is reported two places past the last character: the 24
  // characters of DROP RETENTION POLICY rp give char 26. Tests that spell out EOF positions depend
  // on this.
  checkRows({
      {"drop retention policy rp on db", "DROP RETENTION POLICY rp ON db"},
      {"DROP RETENTION POLICY \"a b\" ON \"c-d\"", "DROP RETENTION POLICY \"a b\" ON \"c-d\""},
      {"DROP RETENTION POLICY rp", "found EOF, expected ON at line 1, char 26", true},
      {"DROP RETENTION POLICY rp ON", "found EOF, expected identifier at line 1, char 29", true},
  });
}

// ---- Continuous queries --------------------------------------------------------------

TEST(ContinuousQueryStatements, ParseAndPrint) {
  // EVERY and FOR may each stand alone, and the printer writes just the parts that were given.
  // With EVERY 2h the smallest FOR is 2h, so the row with both at 2h sits exactly on the accepted
  // limit.
  checkRows({
      {"CREATE CONTINUOUS QUERY cq ON db BEGIN SELECT mean(v) INTO m2 FROM m GROUP BY time(10m) END",
       "CREATE CONTINUOUS QUERY cq ON db BEGIN SELECT mean(v) INTO m2 FROM m GROUP BY time(10m) END"},
      {"create continuous query \"my cq\" on db resample for 1h begin select mean(v) into m2 from m group by "
       "time(30m) end",
       "CREATE CONTINUOUS QUERY \"my cq\" ON db RESAMPLE FOR 1h BEGIN SELECT mean(v) INTO m2 FROM m GROUP BY "
       "time(30m) END"},
      {"CREATE CONTINUOUS QUERY cq ON db RESAMPLE EVERY 1h BEGIN SELECT mean(v) INTO m2 FROM m GROUP BY time(30m) "
       "END",
       "CREATE CONTINUOUS QUERY cq ON db RESAMPLE EVERY 1h BEGIN SELECT mean(v) INTO m2 FROM m GROUP BY time(30m) "
       "END"},
      {"CREATE CONTINUOUS QUERY cq ON db RESAMPLE EVERY 2h FOR 2h BEGIN SELECT mean(v) INTO m2 FROM m GROUP BY "
       "time(30m) END",
       "CREATE CONTINUOUS QUERY cq ON db RESAMPLE EVERY 2h FOR 2h BEGIN SELECT mean(v) INTO m2 FROM m GROUP BY "
       "time(30m) END"},
      // A raw query needs no GROUP BY.
      {"CREATE CONTINUOUS QUERY cq ON db BEGIN SELECT v INTO m2 FROM m END",
       "CREATE CONTINUOUS QUERY cq ON db BEGIN SELECT v INTO m2 FROM m END"},
  });
}

TEST(ContinuousQueryStatements, Failures) {
  // An aggregate needs a GROUP BY time interval above zero. RESAMPLE EVERY 0s counts as no EVERY,
  // so at BEGIN the parser still asks for EVERY or FOR. The least FOR allowed is the larger of
  // EVERY and the interval: EVERY 2h with time(30m) demands 2h and refuses 1h, while without EVERY
  // a FOR of 10m fails against 30m. Those two messages compare durations and carry no position.
  checkRows({
      {"CREATE CONTINUOUS QUERY cq ON db BEGIN SELECT mean(v) INTO m2 FROM m END",
       "found m, expected GROUP BY time(...) at line 1, char 68", true},
      {"CREATE CONTINUOUS QUERY cq ON db BEGIN SELECT mean(v) INTO m2 FROM m GROUP BY time(0s) END",
       "found ), expected GROUP BY time(...) at line 1, char 86", true},
      {"CREATE CONTINUOUS QUERY cq ON db BEGIN SELECT mean(v) INTO m2 FROM m GROUP BY time(v) END",
       "found ), expected GROUP BY time(...), time dimension must have duration argument at line 1, char 85", true},
      {"CREATE CONTINUOUS QUERY cq ON db BEGIN SELECT mean(v) FROM m GROUP BY time(1m) END",
       "found FROM, expected INTO at line 1, char 55", true},
      {"CREATE CONTINUOUS QUERY cq ON db BEGIN SELECT v INTO m2 FROM m GROUP BY time(v) END",
       "time dimension must have duration argument", true},
      {"CREATE CONTINUOUS QUERY cq ON db RESAMPLE BEGIN SELECT v INTO m2 FROM m END",
       "found BEGIN, expected EVERY, FOR at line 1, char 43", true},
      {"CREATE CONTINUOUS QUERY cq ON db RESAMPLE EVERY 0s BEGIN SELECT v INTO m2 FROM m END",
       "found BEGIN, expected EVERY, FOR at line 1, char 52", true},
      {"CREATE CONTINUOUS QUERY cq ON db RESAMPLE EVERY INF BEGIN SELECT v INTO m2 FROM m END",
       "found INF, expected duration at line 1, char 49", true},
      {"CREATE CONTINUOUS QUERY cq ON db RESAMPLE EVERY 5 BEGIN SELECT v INTO m2 FROM m END",
       "found 5, expected duration at line 1, char 49", true},
      {"CREATE CONTINUOUS QUERY cq ON db RESAMPLE FOR 1h EVERY 1h BEGIN SELECT v INTO m2 FROM m END",
       "found EVERY, expected BEGIN at line 1, char 50", true},
      {"CREATE CONTINUOUS QUERY cq ON db RESAMPLE EVERY 2h FOR 1h BEGIN SELECT mean(v) INTO m2 FROM m GROUP BY "
       "time(30m) END",
       "FOR duration must be >= GROUP BY time duration: must be a minimum of 2h, got 1h", true},
      {"CREATE CONTINUOUS QUERY cq ON db RESAMPLE FOR 10m BEGIN SELECT mean(v) INTO m2 FROM m GROUP BY "
       "time(30m) END",
       "FOR duration must be >= GROUP BY time duration: must be a minimum of 30m, got 10m", true},
      {"CREATE CONTINUOUS QUERY cq ON db SELECT v INTO m2 FROM m END",
       "found SELECT, expected BEGIN at line 1, char 34", true},
      {"CREATE CONTINUOUS QUERY cq ON db BEGIN SELECT v INTO m2 FROM m", "found EOF, expected END at line 1, char 64",
       true},
  });
}

TEST(ContinuousQueryStatements, PrivilegesCoverWhatTheQueryReadsAndWrites) {
  struct Case {
    const char* query;
    const char* privileges;
  };
  // An entry reads as the kind of user, the database and the privilege, joined by slashes. A
  // source or target without a database counts as db. In the fourth row db.rp.m and m add nothing
  // to the READ on db, and x, named twice, gives a single entry. The last row shows that the
  // sources of a subquery count as well.
  const std::vector<Case> cases = {
      {"SELECT mean(v) INTO other.rp.m2 FROM m GROUP BY time(1m)", "user/db/READ; user/other/WRITE"},
      {"SELECT mean(v) INTO db.rp.m2 FROM m GROUP BY time(1m)", "user/db/READ; user/db/WRITE"},
      {"SELECT mean(v) INTO m2 FROM m GROUP BY time(1m)", "user/db/READ; user/db/WRITE"},
      {"SELECT mean(v) INTO m2 FROM db.rp.m, x.rp.a, m, y..b, x..c GROUP BY time(1m)",
       "user/db/READ; user/db/WRITE; user/x/READ; user/y/READ"},
      {"SELECT mean(v) INTO w.rp.m2 FROM (SELECT v FROM z.rp.m), m GROUP BY time(1m)",
       "user/db/READ; user/w/WRITE; user/z/READ"},
  };
  for (const auto& c : cases) {
    // The wrapping text supplies the ON db to which the unqualified names in the SELECT fall back.
    const std::string text = std::string("CREATE CONTINUOUS QUERY cq ON db BEGIN ") + c.query + " END";
    const auto o = parseOne(text);
    // The statement is dereferenced next, so a failed parse has to end the test here, with the
    // parser's message in the output.
    ASSERT_NE(o.statement, nullptr) << text << ": " << o.error;
    EXPECT_EQ(privileges(*o.statement), c.privileges) << text;
  }
}

// ---- Subscriptions -------------------------------------------------------------------

TEST(SubscriptionStatements, ParseAndPrint) {
  // The database and the policy are joined by a dot with no space before it, while a space after
  // the dot is accepted and dropped in print. The quote inside 'it\'s' must be escaped again when
  // printed, or the text would not parse back to the same destination. A trailing comma demands
  // another string.
  checkRows({
      {"CREATE SUBSCRIPTION s ON db.rp DESTINATIONS any 'udp://a:1'",
       "CREATE SUBSCRIPTION s ON db.rp DESTINATIONS ANY 'udp://a:1'"},
      {"CREATE SUBSCRIPTION \"my s\" ON db. \"r p\" DESTINATIONS ALL 'http://a', 'it\\'s'",
       "CREATE SUBSCRIPTION \"my s\" ON db.\"r p\" DESTINATIONS ALL 'http://a', 'it\\'s'"},
      {"DROP SUBSCRIPTION s ON db.rp", "DROP SUBSCRIPTION s ON db.rp"},
      {"DROP SUBSCRIPTION \"all\" ON db.\"x-y\"", "DROP SUBSCRIPTION \"all\" ON db.\"x-y\""},
      {"SHOW SUBSCRIPTIONS", "SHOW SUBSCRIPTIONS"},
      {"CREATE SUBSCRIPTION s ON db .rp DESTINATIONS ALL 'a'", "found  , expected . at line 1, char 28", true},
      {"DROP SUBSCRIPTION s ON db", "found EOF, expected . at line 1, char 27", true},
      {"CREATE SUBSCRIPTION s ON db.rp ALL 'a'", "found ALL, expected DESTINATIONS at line 1, char 32", true},
      {"CREATE SUBSCRIPTION s ON db.rp DESTINATIONS SOME 'a'",
       "found SOME, expected ALL, ANY at line 1, char 45", true},
      {"CREATE SUBSCRIPTION s ON db.rp DESTINATIONS ALL", "found EOF, expected string at line 1, char 49", true},
      {"CREATE SUBSCRIPTION s ON db.rp DESTINATIONS ALL 'a',", "found EOF, expected string at line 1, char 53", true},
  });
  // The mode is stored in upper case however it was typed, and the destinations keep their input
  // order without the quotes. The printed form alone would not show what the fields hold.
  const auto o = parseOne("CREATE SUBSCRIPTION s ON db.rp DESTINATIONS Any 'a', 'b'");
  const auto& s = testing::typed<CreateSubscriptionStatement>(o);
  EXPECT_EQ(s.Mode, "ANY");
  EXPECT_EQ(s.Destinations, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.RetentionPolicy, "rp");
}

// ---- Deletion -----------------------------------------------------------------------------

TEST(DeletionStatements, ParseAndPrint) {
  // FROM or WHERE alone is enough, and the printer leaves out the absent part. Regular expressions
  // may stand in for measurement names in DELETE and DROP SERIES. A name that is a keyword or
  // contains a space or hyphen has to keep its quotes to be read back as one identifier.
  checkRows({
      {"DELETE WHERE host = 'a'", "DELETE WHERE host = 'a'"},
      {"delete from cpu", "DELETE FROM cpu"},
      {"DELETE FROM cpu, /^m/ WHERE time < 10", "DELETE FROM cpu, /^m/ WHERE time < 10"},
      {"DROP SERIES FROM cpu, mem", "DROP SERIES FROM cpu, mem"},
      {"DROP SERIES FROM /c.*/ WHERE host = 'a'", "DROP SERIES FROM /c.*/ WHERE host = 'a'"},
      {"DROP SERIES WHERE x", "DROP SERIES WHERE x"},
      {"DROP MEASUREMENT cpu", "DROP MEASUREMENT cpu"},
      {"DROP MEASUREMENT \"select\"", "DROP MEASUREMENT \"select\""},
      {"DROP MEASUREMENT \"a b\"", "DROP MEASUREMENT \"a b\""},
      {"DROP MEASUREMENT \"a-b\"", "DROP MEASUREMENT \"a-b\""},
  });
}

TEST(DeletionStatements, Failures) {
  // Sources must be bare measurements. A source with both a database and a policy is reported for
  // the policy, and with rp.cpu followed by db..mem the message is about the database of the
  // second. These messages point at char 1, not at the source. The row ending in an open
  // parenthesis shows that sources are checked before the condition is parsed.
  checkRows({
      {"DELETE", "found EOF, expected FROM, WHERE at line 1, char 8", true},
      {"DELETE cpu", "found cpu, expected FROM, WHERE at line 1, char 8", true},
      {"DROP SERIES", "found EOF, expected FROM, WHERE at line 1, char 13", true},
      {"DELETE FROM db..cpu", "database not supported at line 1, char 1", true},
      {"DELETE FROM rp.cpu", "retention policy not supported at line 1, char 1", true},
      {"DROP SERIES FROM db.rp.cpu", "retention policy not supported at line 1, char 1", true},
      {"DROP SERIES FROM rp.cpu, db..mem", "database not supported at line 1, char 1", true},
      {"DELETE FROM db..cpu WHERE (", "database not supported at line 1, char 1", true},
      {"DELETE FROM (SELECT v FROM m)", "found (, expected identifier at line 1, char 13", true},
      {"DELETE FROM", "found EOF, expected identifier at line 1, char 13", true},
      {"DROP MEASUREMENT /cpu/", "found /, expected identifier at line 1, char 18", true},
      {"DROP MEASUREMENT", "found EOF, expected identifier at line 1, char 18", true},
      {"DROP MEASUREMENT db.cpu", "found ., expected ; at line 1, char 20", true},
  });
}

TEST(DeletionStatements, Privileges) {
  // These statements name no database, so the middle part of the entry is empty and two slashes
  // meet.
  for (const char* text : {"DELETE FROM cpu", "DELETE WHERE x = 1", "DROP SERIES FROM cpu WHERE a = 'b'"}) {
    const auto o = parseOne(text);
    ASSERT_NE(o.statement, nullptr) << text;
    EXPECT_EQ(privileges(*o.statement), "user//WRITE") << text;
  }
  // DROP MEASUREMENT needs an admin, unlike the deletions above, for which WRITE is enough. The
  // temporary outcome lives until the end of the full expression, so its statement can be used
  // inside it.
  EXPECT_EQ(privileges(*parseOne("DROP MEASUREMENT cpu").statement), "admin//ALL PRIVILEGES");
}

// ---- Shared: privileges, default database, traversal ------------------------------------

TEST(PolicyStatements, PrivilegesAndDefaultDatabase) {
  struct Case {
    const char* text;
    const char* privileges;
    const char* database;  // nullptr: the statement names none
  };
  // Dropping a retention policy or a continuous query takes WRITE on its database, while creating
  // or altering a policy and all the subscription statements take an admin. SHOW SUBSCRIPTIONS
  // derives from Statement alone and so has no default database.
  const std::vector<Case> cases = {
      {"CREATE RETENTION POLICY rp ON db1 DURATION 1h REPLICATION 1", "admin//ALL PRIVILEGES", "db1"},
      {"ALTER RETENTION POLICY rp ON db1 DEFAULT", "admin//ALL PRIVILEGES", "db1"},
      {"DROP RETENTION POLICY rp ON db1", "user/db1/WRITE", "db1"},
      {"DROP CONTINUOUS QUERY cq ON db1", "user/db1/WRITE", "db1"},
      {"CREATE SUBSCRIPTION s ON db1.rp DESTINATIONS ALL 'a'", "admin//ALL PRIVILEGES", "db1"},
      {"DROP SUBSCRIPTION s ON db1.rp", "admin//ALL PRIVILEGES", "db1"},
      {"SHOW SUBSCRIPTIONS", "admin//ALL PRIVILEGES", nullptr},
      {"CREATE CONTINUOUS QUERY cq ON db1 BEGIN SELECT v INTO m2 FROM m END", "user/db1/READ; user/db1/WRITE",
       "db1"},
  };
  for (const auto& c : cases) {
    const auto o = parseOne(c.text);
    ASSERT_NE(o.statement, nullptr) << c.text << ": " << o.error;
    EXPECT_EQ(privileges(*o.statement), c.privileges) << c.text;
    // Statement and HasDefaultDatabase are separate bases, so this casts sideways through the
    // object's dynamic type and gives null when the statement lacks the second base.
    const auto* named = dynamic_cast<const HasDefaultDatabase*>(o.statement.get());
    if (c.database == nullptr) {
      EXPECT_EQ(named, nullptr) << c.text;
    } else {
      // Must stop the test on null, since the next line calls through the pointer.
      ASSERT_NE(named, nullptr) << c.text;
      EXPECT_EQ(named->DefaultDatabase(), c.database) << c.text;
    }
  }
}

TEST(PolicyStatements, WalkVisitsTheListedChildrenAndRewriteEntersNone) {
  // Only the continuous query and the series deletions have children.
  for (const char* text : {"CREATE RETENTION POLICY rp ON db DURATION 1h REPLICATION 1",
                           "ALTER RETENTION POLICY rp ON db DEFAULT", "DROP RETENTION POLICY rp ON db",
                           "DROP CONTINUOUS QUERY cq ON db", "CREATE SUBSCRIPTION s ON db.rp DESTINATIONS ALL 'a'",
                           "DROP SUBSCRIPTION s ON db.rp", "SHOW SUBSCRIPTIONS", "DROP MEASUREMENT m"}) {
    auto o = parseOne(text);
    ASSERT_NE(o.statement, nullptr) << text;
    // The walk reports the statement itself too, so one without children gives exactly one entry
    // and not an empty list.
    EXPECT_EQ(walked(o.statement.get()), std::vector<NodeType>{NodeType::Statement}) << text;
  }

  auto cq = parseOne("CREATE CONTINUOUS QUERY cq ON db BEGIN SELECT v INTO m2 FROM m END");
  const auto cqTypes = walked(cq.statement.get());
  // Guards the two index reads below, which would run past the end if the SELECT were not visited.
  ASSERT_GE(cqTypes.size(), 2U);
  EXPECT_EQ(cqTypes[0], NodeType::Statement);
  EXPECT_EQ(cqTypes[1], NodeType::Statement);  // the SELECT
  // Shows that the walk goes on into the SELECT and reaches its sources. The remaining nodes are
  // left open, so this test does not fix the order in which a SELECT lists its children.
  EXPECT_NE(std::find(cqTypes.begin(), cqTypes.end(), NodeType::Measurement), cqTypes.end());

  auto del = parseOne("DELETE FROM cpu WHERE host = 'a'");
  // A parent comes before its children, and the sources come before the condition, in the order in
  // which walkChildren pushes them.
  EXPECT_EQ(walked(del.statement.get()),
            (std::vector<NodeType>{NodeType::Statement, NodeType::Sources, NodeType::Measurement,
                                   NodeType::BinaryExpr, NodeType::VarRef, NodeType::StringLiteral}));
  auto bare = parseOne("DROP SERIES WHERE host = 'a'");
  // Without FROM the Sources node is still visited: it is a member held by value, so its address
  // is never null. It merely has no measurement below it.
  EXPECT_EQ(walked(bare.statement.get()),
            (std::vector<NodeType>{NodeType::Statement, NodeType::Sources, NodeType::BinaryExpr, NodeType::VarRef,
                                   NodeType::StringLiteral}));

  // Rewrite offers the statement alone: its parts stay untouched.
  for (auto* o : {&cq, &del}) {
    std::vector<NodeType> seen;
    // The text has to be taken before the next line moves the statement out and leaves
    // o->statement empty. For the same reason the walks of cq and del stand before this loop.
    const std::string before = o->statement->String();
    auto back = RewriteFunc(std::move(o->statement), [&](std::unique_ptr<Node> n) {
      // Each node is handed back as it came, so a change in the printed text could only come from
      // the rewriting itself.
      if (n != nullptr) seen.push_back(n->type());
      return n;
    });
    EXPECT_EQ(seen, std::vector<NodeType>{NodeType::Statement});
    EXPECT_EQ(back->String(), before);
  }
}

}  // namespace
}  // namespace korvand::korvanql
